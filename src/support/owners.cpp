// Whose a file or the working directory is, the way into it, and taking a
// user on. Which user a run takes on, and what it does first,
// is decided above; here are the steps, each through the platform table.
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/status.h"

namespace talox {

IoStatus workingDirectoryStatus(FileInfo& info) {
  int handle = -1;
  IoStatus st = platform->openDirectory(".", handle);
  if (st != 0) return st;
  st = platform->statHandle(handle, info);
  IoStatus closing = platform->close(handle);
  return st != 0 ? st : closing;
}

namespace {

// The names of `path` with "/" between them, "." and empty ones left out,
// the first one last.
void pushNames(std::string_view path, std::vector<std::string>& todo) {
  for (size_t end = path.size(); end > 0;) {
    size_t begin = path.find_last_of('/', end - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view name = path.substr(begin, end - begin);
    if (!name.empty() && name != ".") todo.emplace_back(name);
    end = begin == 0 ? 0 : begin - 1;
  }
}

// Replaces the handle `held` (when it is one) by `next`.
void moveOn(int& held, int next) {
  if (held >= 0) platform->close(held);
  held = next;
}

}  // namespace

IoStatus WayIn::enter(const char* path) {
  constexpr int maxLinks = 40;
  int links = 0;
  std::string_view text(path);
  if (text.empty()) return ENOENT;
  int at = -1;  // the directory reached so far; -1: the working directory
  IoStatus st = 0;
  // The directory a relative path starts from is passed too.
  auto record = [&](int handle) {
    FileInfo info;
    IoStatus got = platform->statHandle(handle, info);
    if (got == 0) steps.push_back(info);
    return got;
  };
  auto startAtRoot = [&] {
    int root = -1;
    IoStatus got = platform->openDirectory("/", root);
    if (got != 0) return got;
    moveOn(at, root);
    return record(at);
  };
  std::vector<std::string> todo;  // names still to walk, the next one last
  pushNames(text, todo);
  if (text.front() == '/') {
    st = startAtRoot();
  } else {
    int here = -1;
    st = platform->openDirectory(".", here);
    if (st == 0) {
      moveOn(at, here);
      st = record(at);
    }
  }
  while (st == 0 && !todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    int next = -1;
    st = platform->openDirectoryAt(at, name.c_str(), next);
    if (st == 0) {
      moveOn(at, next);
      st = record(at);
      continue;
    }
    // A link is passed by its target, from where it stands.
    FileInfo entry;
    if (platform->linkStatusAt(at, name.c_str(), entry) != 0 || !entry.isLink) break;
    if (++links > maxLinks) {
      st = ELOOP;
      break;
    }
    steps.push_back(entry);
    std::string target;
    if ((st = platform->readLinkAt(at, name.c_str(), target)) != 0 || target.empty()) {
      if (st == 0) st = ENOENT;
      break;
    }
    pushNames(target, todo);
    st = target.front() == '/' ? startAtRoot() : 0;
  }
  if (st == 0) st = platform->enterDirectoryHandle(at);
  if (at >= 0) platform->close(at);
  return st;
}

IoStatus WayIn::recordAbove() {
  int at = -1;
  IoStatus st = platform->openDirectory(".", at);
  if (st != 0) return st;
  st = platform->statHandle(at, working);
  FileInfo below = working;
  // Up to the root, whose ".." is itself; a bound in case the system
  // never says so.
  for (int depth = 0; st == 0 && depth < 4096; ++depth) {
    int up = -1;
    if ((st = platform->openDirectoryAt(at, "..", up)) != 0) break;
    moveOn(at, up);
    FileInfo info;
    if ((st = platform->statHandle(at, info)) != 0) break;
    if (info.sameFile(below)) break;
    steps.push_back(info);
    below = info;
  }
  platform->close(at);
  return st;
}

IoStatus becomeUser(uint32_t user, const UserEntry& entry) {
  IoStatus st = platform->switchUser(user, entry.group, entry.groups);
  // The listings kept so far were taken with the rights the run had before:
  // a directory those rights could list and the user cannot would still
  // answer.
  forgetAllDirectories();
  return st;
}

}  // namespace talox
