// The mapping of the system's paths to real ones while directories change
// under it. Names are looked up in any case and listings are kept between
// lookups, so every answer must still be the one a fresh listing gives: the
// exact entry, else the smallest entry in byte order that equals the name
// with ASCII case ignored, else the name as written (and the rest with it).
//
// Input: a list of three-byte steps. Each creates, removes or renames files
// and directories whose names differ only in case (by system calls of its
// own, or through the program's own create and rename), or asks for a path
// written with either separator, "." and "..", relative or absolute. After
// the last step every path of one and two names is asked for as well.
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "memfs.h"
#include "model.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/text_file.h"

namespace {

const char* const pool[] = {"a", "A", "b", "B", "ab", "aB", "Ab", "AB"};
constexpr int poolSize = 8;

int64_t inputNumber = 0;
std::string root;      // this input's directory, relative to the working one
std::string absolute;  // the working directory
std::string trail;     // what the input did, for failure messages

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (model::upper(a[i]) != model::upper(b[i])) return false;
  }
  return true;
}

// Byte by byte: a memcmp would be traced by the fuzzer as if the program had
// made it.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

using fuzzing::memfs::Node;

// A fresh lookup of `component` among the entries of `directory` (null when
// what the path reached so far is no directory): the exact entry, else the
// smallest in byte order that equals it in any case; empty when neither is
// there.
std::string_view lookup(const Node* directory, std::string_view component) {
  if (directory == nullptr) return {};
  std::string_view smallest;
  for (const auto& [name, node] : directory->entries) {
    if (same(name, component)) return name;
    if (smallest.empty() && sameIgnoringCase(name, component)) smallest = name;  // the entries come in byte order
  }
  return smallest;
}

// The directory that `name` (an entry of `directory`, a link followed) is, or
// null when it is none.
const Node* directoryUnder(const Node* directory, std::string_view name) {
  auto found = directory->entries.find(name);
  if (found == directory->entries.end()) return nullptr;
  const Node* node = found->second.get();
  if (node->kind == fuzzing::memfs::Kind::link) {
    auto reached = fuzzing::memfs::walkFrom(const_cast<Node*>(directory), node->data, true);
    node = reached.status == 0 ? reached.node : nullptr;
  }
  return node != nullptr && node->kind == fuzzing::memfs::Kind::directory ? node : nullptr;
}

// What a fresh listing of every directory on the way gives. The walk keeps
// the directory it reached, so that each name is looked up once.
std::string resolveFresh(std::string_view path) {
  namespace memfs = fuzzing::memfs;
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  // A relative path is resolved from the working directory's own path.
  std::string real = memfs::state().cwdPath;
  const Node* directory = memfs::state().cwd.get();
  if (!path.empty() && separator(path[0])) {
    real = "/";
    directory = memfs::state().root.get();
  }
  bool literal = false;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && separator(path[i])) ++i;
    size_t end = i;
    while (end < path.size() && !separator(path[end])) ++end;
    if (end == i) break;
    std::string_view component = path.substr(i, end - i);
    i = end;
    if (!real.empty() && real.back() != '/') real.push_back('/');
    if (literal) {
      real.append(component);
      continue;
    }
    if (same(component, ".") || same(component, "..")) {
      real.append(component);
      if (directory != nullptr && same(component, "..") && directory->parent != nullptr) directory = directory->parent;
      continue;
    }
    std::string_view found = lookup(directory, component);
    if (found.empty()) {
      literal = true;
      real.append(component);
    } else {
      real.append(found);
      directory = directoryUnder(directory, found);
    }
  }
  return real.empty() ? "." : real;
}

void ask(const std::string& path) {
  std::string got = talox::resolvePath(path);
  std::string want = resolveFresh(path);
  if (got != want) {
    fuzzing::fail("'%s' maps to '%s', a fresh lookup gives '%s'\nsteps:\n%s", path.c_str(), got.c_str(), want.c_str(),
                  trail.c_str());
  }
}

// The real path of one or two names below the root.
std::string placeOf(uint8_t x) {
  std::string path = root + "/" + pool[x % poolSize];
  if (x & 64) path += std::string("/") + pool[(x / poolSize) % poolSize];
  return path;
}

// The same place as the system writes it: the names in another case, with
// backslashes.
std::string systemPathOf(uint8_t x, uint8_t y) {
  std::string path = placeOf(x);
  for (size_t i = root.size(); i < path.size(); ++i) {
    if (path[i] == '/') path[i] = '\\';
    bool letter = (path[i] >= 'a' && path[i] <= 'z') || (path[i] >= 'A' && path[i] <= 'Z');
    if (letter && ((y >> (i % 8)) & 1)) path[i] = static_cast<char>(path[i] ^ 0x20);
  }
  return path;
}

// A path to ask for: a prefix leading to the root, then up to four parts.
std::string queryOf(uint8_t x, uint8_t y) {
  std::string path;
  switch (x & 3) {
    case 0: path = root; break;
    case 1: path = "./" + root; break;
    case 2: path = absolute + "/" + root; break;
    case 3: path = root + "\\..\\" + root; break;
  }
  uint32_t bits = static_cast<uint32_t>(y) << 8 | x;
  int parts = 1 + ((bits >> 2) & 3);
  bits >>= 4;
  for (int i = 0; i < parts; ++i) {
    path += (bits & 1) ? "\\" : "/";
    int v = static_cast<int>((bits >> 1) % 10);
    path += v < poolSize ? pool[v] : v == poolSize ? "." : "..";
    bits = (bits >> 2) * 7 + 3;  // keep going once the input bits run out
  }
  return path;
}

void note(const char* what, const std::string& a, const std::string& b = std::string()) {
  if (trail.size() > 4000) return;
  trail += std::string("  ") + what + " " + a;
  if (!b.empty()) trail += " -> " + b;
  trail += "\n";
}

// Every path of one and two names below each of the roots an input may
// have, in four spellings: made once, they are asked after every input.
constexpr int rootCount = 4;
std::vector<std::string> everyPathBelow[rootCount];

std::string rootOf(int64_t input) { return "T" + std::to_string(input % rootCount); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::memfs::setUpInMemory();
  absolute = fuzzing::memfs::state().cwdPath;
  for (int r = 0; r < rootCount; ++r) {
    root = rootOf(r);
    for (int x = 0; x < 128; ++x) {
      if ((x & 64) == 0 && x >= poolSize) continue;
      everyPathBelow[r].push_back(placeOf(static_cast<uint8_t>(x)));
      everyPathBelow[r].push_back(systemPathOf(static_cast<uint8_t>(x), 0x55));
      everyPathBelow[r].push_back("./" + placeOf(static_cast<uint8_t>(x)));
      everyPathBelow[r].push_back(absolute + "/" + placeOf(static_cast<uint8_t>(x)));
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace memfs = fuzzing::memfs;
  root = rootOf(++inputNumber);
  memfs::makeDirectory(root);
  trail.clear();

  fuzzing::InputReader in(data, size);
  for (int step = 0; step < 64 && in.left() >= 3; ++step) {
    uint8_t op = in.byte(), x = in.byte(), y = in.byte();
    std::string place = placeOf(x), other = placeOf(y);
    switch (op % 8) {
      case 0:
        note("create", place);
        // Another program opens the name for writing, making it when missing.
        if (int handle = -1; memfs::createNew(place.c_str(), handle) == 0 || memfs::openReadWrite(place.c_str(), handle) == 0) {
          memfs::close(handle);
        }
        break;
      case 1:
        note("mkdir", place);
        memfs::makeDirectory(place);
        break;
      case 2:
        note("unlink", place);
        memfs::remove(place.c_str());
        break;
      case 3:
        note("rmdir", place);
        memfs::removeDirectory(place);
        break;
      case 4:
        note("rename", place, other);
        memfs::rename(place.c_str(), other.c_str());
        break;
      case 5: {
        std::string path = systemPathOf(x, y);
        note("program creates", path);
        talox::TextFile file(16);
        // Only the names the program's change leaves matter, not what it returns.
        if (talox::createTextExclusive(file, talox::BoundedString(path)) == 0) (void)talox::closeText(file);
        break;
      }
      case 6: {
        std::string from = systemPathOf(x, op), to = systemPathOf(y, op);
        note("program renames", from, to);
        (void)talox::replaceName(talox::BoundedString(from), talox::BoundedString(to));  // as above
        break;
      }
      default: {
        std::string path = queryOf(x, y);
        note("ask", path);
        ask(path);
        break;
      }
    }
  }
  for (const std::string& path : everyPathBelow[inputNumber % rootCount]) ask(path);
  // Everything this input made goes with it, what the program keeps too: an
  // input that leaves memory behind has the fuzzer look for a leak.
  memfs::removeTree(root);
  talox::forgetAllDirectories();
  std::string().swap(trail);
  return 0;
}
