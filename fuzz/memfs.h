// A file system in memory behind the platform table, for the targets whose
// inputs would otherwise spend their time in system calls. It keeps a tree of
// directories, regular files and symbolic links with the POSIX meaning of
// every entry the program uses: paths absolute or relative to a working
// directory, "." and "..", links followed where the call follows them,
// inode numbers, link counts, owner and mode bits, flock-style locks per
// open file description, and the errors a call gives (ENOENT, ENOTDIR,
// EISDIR, EEXIST, ENOTEMPTY, EINVAL, EBADF, ELOOP).
//
// Time is a fake clock. A change advances it by a millisecond and is stamped
// in 4 ms ticks, as a local file system stamps changes from a coarse kernel
// clock: several changes in one tick get the same times. A reading of the
// clock advances it by 40 ms, so that a directory left alone for a few
// lookups is old enough for its listing to be kept, and kept listings are
// used as often as fresh ones.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "harness.h"
#include "support/platform.h"

namespace fuzzing::memfs {

using talox::FileInfo;
using talox::IoStatus;

enum class Kind { file, directory, link };

struct Node {
  Kind kind = Kind::file;
  uint64_t inode = 0;
  std::string data;                                     // a file's bytes, a link's target
  std::map<std::string, std::shared_ptr<Node>, std::less<>> entries;  // a directory's
  Node* parent = nullptr;                               // a directory's, for ".."
  int64_t modifiedNs = 0, changedNs = 0;
  uint32_t mode = 0644, owner = 0, group = 0;
  int links = 1;
  const void* lockedBy = nullptr;  // the open file description holding the lock
};
using NodePtr = std::shared_ptr<Node>;

struct Description {
  NodePtr node;
  int64_t offset = 0;
  bool readable = false, writable = false, append = false;
  ~Description() {
    if (node && node->lockedBy == this) node->lockedBy = nullptr;
  }
};

struct State {
  NodePtr root;
  NodePtr cwd;
  std::string cwdPath;
  std::unordered_map<int, std::shared_ptr<Description>> handles;
  int nextHandle = 1000;
  uint64_t nextInode = 2;
  int64_t clock = 0;
};

inline State& state() {
  static State s;
  return s;
}

constexpr int64_t stepNs = 1'000'000;      // a change
constexpr int64_t readingNs = 40'000'000;  // a reading of the clock
constexpr int64_t tickNs = 4'000'000;
constexpr int64_t dirEntrySize = 20;  // a directory's size grows by this per entry

inline int64_t stamp() {
  State& s = state();
  s.clock += stepNs;
  return s.clock - s.clock % tickNs;
}

inline void touch(Node& n) { n.modifiedNs = n.changedNs = stamp(); }
inline void touchStatus(Node& n) { n.changedNs = stamp(); }

inline NodePtr newNode(Kind kind, uint32_t mode) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->inode = state().nextInode++;
  n->mode = mode;
  touch(*n);
  return n;
}

// The next name of `path` from `at` on (empty at the end); `at` moves behind it.
inline std::string_view nextName(std::string_view path, size_t& at) {
  while (at < path.size() && path[at] == '/') ++at;
  size_t begin = at;
  while (at < path.size() && path[at] != '/') ++at;
  return path.substr(begin, at - begin);
}

// Where a path leads: the directory that holds its last name, that name, and
// the node under it (null when there is none).
struct Place {
  IoStatus status = 0;
  NodePtr directory;
  std::string name;
  NodePtr node;
};

inline NodePtr shared(Node* n) {
  // A directory's node is owned by its parent's entry (or is the root).
  State& s = state();
  if (n == s.root.get()) return s.root;
  for (auto& [name, child] : n->parent->entries) {
    if (child.get() == n) return child;
  }
  return nullptr;
}

inline Place walkFrom(const NodePtr& directory, std::string_view target, bool followLast, int depth);

// Walks `path`; links are followed on the way, and on the last name when
// `followLast`.
inline Place walk(std::string_view path, bool followLast, int depth = 0) {
  State& s = state();
  Place p;
  if (depth > 40) {
    p.status = ELOOP;
    return p;
  }
  if (path.empty()) {
    p.status = ENOENT;
    return p;
  }
  NodePtr dir = path[0] == '/' ? s.root : s.cwd;
  size_t at = 0;
  std::string_view name = nextName(path, at);
  if (name.empty()) {
    p.directory = dir;
    p.name = ".";
    p.node = dir;
    return p;
  }
  while (!name.empty()) {
    std::string_view following = nextName(path, at);
    const bool last = following.empty();
    if (dir->kind != Kind::directory) {
      p.status = ENOTDIR;
      return p;
    }
    NodePtr next;
    if (name == ".") {
      next = dir;
    } else if (name == "..") {
      next = dir->parent != nullptr ? shared(dir->parent) : dir;
    } else if (auto found = dir->entries.find(name); found != dir->entries.end()) {
      next = found->second;
    }
    if (last) {
      p.directory = dir;
      p.name = std::string(name);
      p.node = next;
      if (next && next->kind == Kind::link && followLast) {
        return walkFrom(dir, next->data, true, depth + 1);
      }
      return p;
    }
    if (!next) {
      p.status = ENOENT;
      return p;
    }
    if (next->kind == Kind::link) {
      Place reached = walkFrom(dir, next->data, true, depth + 1);
      if (reached.status != 0) return reached;
      if (!reached.node) {
        p.status = ENOENT;
        return p;
      }
      next = reached.node;
    }
    dir = std::move(next);
    name = following;
  }
  return p;
}

// walk() for a link's target, relative to the directory that holds the link.
inline Place walkFrom(const NodePtr& directory, std::string_view target, bool followLast, int depth) {
  State& s = state();
  NodePtr saved = s.cwd;
  s.cwd = directory;
  Place p = walk(target, followLast, depth);
  s.cwd = saved;
  return p;
}

inline void describe(const Node& n, FileInfo& info) {
  info = FileInfo();
  info.device = 77;
  info.inode = n.inode;
  info.size = n.kind == Kind::directory ? dirEntrySize * static_cast<int64_t>(n.entries.size() + 2)
                                        : static_cast<int64_t>(n.data.size());
  info.modifiedNs = n.modifiedNs;
  info.changedNs = n.changedNs;
  info.mode = n.mode;
  info.owner = n.owner;
  info.group = n.group;
  info.isDirectory = n.kind == Kind::directory;
  info.isRegular = n.kind == Kind::file;
  info.isLink = n.kind == Kind::link;
}

inline Description* description(int handle) {
  auto found = state().handles.find(handle);
  return found == state().handles.end() ? nullptr : found->second.get();
}

inline int addHandle(const NodePtr& node, bool readable, bool writable) {
  auto d = std::make_shared<Description>();
  d->node = node;
  d->readable = readable;
  d->writable = writable;
  int handle = state().nextHandle++;
  state().handles[handle] = std::move(d);
  return handle;
}

inline void addEntry(Node& directory, const std::string& name, const NodePtr& node) {
  directory.entries[name] = node;
  if (node->kind == Kind::directory) node->parent = &directory;
  touch(directory);
}

inline void dropEntry(Node& directory, const std::string& name) {
  auto found = directory.entries.find(name);
  if (found == directory.entries.end()) return;
  NodePtr node = found->second;
  directory.entries.erase(found);
  --node->links;
  touchStatus(*node);
  touch(directory);
}

enum class Open { read, readWrite, createTruncate, createExclusive, update, directory };

inline IoStatus open(const char* path, Open how, int& handle) {
  const bool creates = how == Open::createTruncate || how == Open::createExclusive || how == Open::update;
  Place p = walk(path, how != Open::createExclusive);
  if (p.status != 0) return p.status;
  if (how == Open::createExclusive && p.node) return EEXIST;
  if (!p.node) {
    if (!creates) return ENOENT;
    if (!p.directory || p.directory->kind != Kind::directory) return ENOTDIR;
    if (p.name == "." || p.name == "..") return EISDIR;
    NodePtr n = newNode(Kind::file, how == Open::createExclusive ? 0600 : 0644);
    addEntry(*p.directory, p.name, n);
    p.node = n;
  } else if (how == Open::directory) {
    if (p.node->kind != Kind::directory) return ENOTDIR;
  } else if (p.node->kind == Kind::directory && how != Open::read) {
    return EISDIR;
  } else if (how == Open::createTruncate) {
    p.node->data.clear();
    touch(*p.node);
  }
  const bool writable = how != Open::read && how != Open::directory;
  handle = addHandle(p.node, how != Open::update, writable);
  return 0;
}

inline IoStatus openRead(const char* path, int& handle) { return open(path, Open::read, handle); }
inline IoStatus openReadWrite(const char* path, int& handle) { return open(path, Open::readWrite, handle); }
inline IoStatus createTruncate(const char* path, int& handle) { return open(path, Open::createTruncate, handle); }
inline IoStatus createExclusive(const char* path, int& handle) { return open(path, Open::createExclusive, handle); }
inline IoStatus openUpdate(const char* path, int& handle) { return open(path, Open::update, handle); }
inline IoStatus openDirectory(const char* path, int& handle) { return open(path, Open::directory, handle); }

inline IoStatus setBlocking(int handle) { return description(handle) ? 0 : EBADF; }

inline IoStatus read(int handle, void* buffer, int32_t want, int32_t& got) {
  got = 0;
  Description* d = description(handle);
  if (!d || !d->readable) return EBADF;
  if (d->node->kind == Kind::directory) return EISDIR;
  const std::string& data = d->node->data;
  if (want < 0) return EINVAL;
  if (d->offset < static_cast<int64_t>(data.size())) {
    size_t n = std::min(static_cast<size_t>(want), data.size() - static_cast<size_t>(d->offset));
    std::memcpy(buffer, data.data() + d->offset, n);
    d->offset += static_cast<int64_t>(n);
    got = static_cast<int32_t>(n);
  }
  return 0;
}

inline IoStatus write(int handle, const void* buffer, int32_t length, int32_t& written) {
  written = 0;
  if (handle == 1) {
    console().append(static_cast<const char*>(buffer), static_cast<size_t>(length));
    written = length;
    return 0;
  }
  if (handle < 1000) return talox::posixPlatform().write(handle, buffer, length, written);
  Description* d = description(handle);
  if (!d || !d->writable) return EBADF;
  if (length < 0) return EINVAL;
  std::string& data = d->node->data;
  if (d->append) d->offset = static_cast<int64_t>(data.size());
  size_t at = static_cast<size_t>(d->offset);
  if (data.size() < at + static_cast<size_t>(length)) data.resize(at + static_cast<size_t>(length), '\0');
  std::memcpy(data.data() + at, buffer, static_cast<size_t>(length));
  d->offset += length;
  written = length;
  if (length > 0) touch(*d->node);
  return 0;
}

inline IoStatus seek(int handle, int64_t offset) {
  Description* d = description(handle);
  if (!d) return EBADF;
  if (offset < 0) return EINVAL;
  d->offset = offset;
  return 0;
}

inline IoStatus tell(int handle, int64_t& offset) {
  Description* d = description(handle);
  if (!d) return EBADF;
  offset = d->offset;
  return 0;
}

inline IoStatus statHandle(int handle, FileInfo& info) {
  Description* d = description(handle);
  if (!d) return EBADF;
  describe(*d->node, info);
  return 0;
}

inline IoStatus statPath(const char* path, FileInfo& info) {
  Place p = walk(path, true);
  if (p.status != 0) return p.status;
  if (!p.node) return ENOENT;
  describe(*p.node, info);
  return 0;
}

inline IoStatus linkStatus(const char* path, FileInfo& info) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (!p.node) return ENOENT;
  describe(*p.node, info);
  return 0;
}

inline IoStatus readLink(const char* path, std::string& target) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (!p.node) return ENOENT;
  if (p.node->kind != Kind::link) return EINVAL;
  target = p.node->data;
  return 0;
}

inline IoStatus truncate(int handle, int64_t length) {
  Description* d = description(handle);
  if (!d || !d->writable) return EBADF;
  if (length < 0 || d->node->kind != Kind::file) return EINVAL;
  d->node->data.resize(static_cast<size_t>(length), '\0');
  touch(*d->node);
  return 0;
}

inline IoStatus appendOnly(int handle) {
  Description* d = description(handle);
  if (!d) return EBADF;
  d->append = true;
  return 0;
}

inline IoStatus sync(int handle) { return description(handle) ? 0 : EBADF; }

inline IoStatus close(int handle) { return state().handles.erase(handle) == 1 ? 0 : EBADF; }

inline IoStatus changeOwner(int handle, int64_t owner, int64_t group) {
  Description* d = description(handle);
  if (!d) return EBADF;
  if (owner != -1) d->node->owner = static_cast<uint32_t>(owner);
  if (group != -1) d->node->group = static_cast<uint32_t>(group);
  touchStatus(*d->node);
  return 0;
}

inline IoStatus changeMode(int handle, uint32_t mode) {
  Description* d = description(handle);
  if (!d) return EBADF;
  d->node->mode = mode & 07777;
  touchStatus(*d->node);
  return 0;
}

inline IoStatus remove(const char* path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (!p.node) return ENOENT;
  if (p.node->kind == Kind::directory) return EISDIR;
  dropEntry(*p.directory, p.name);
  return 0;
}

inline bool isWithin(const Node* node, const Node* directory) {
  for (const Node* n = node; n != nullptr; n = n->parent) {
    if (n == directory) return true;
  }
  return false;
}

// rename(2); with `noReplace`, EEXIST when the new name is taken.
inline IoStatus renameEntry(const char* from, const char* to, bool noReplace) {
  Place a = walk(from, false);
  if (a.status != 0) return a.status;
  if (!a.node) return ENOENT;
  Place b = walk(to, false);
  if (b.status != 0) return b.status;
  if (!b.directory || b.directory->kind != Kind::directory) return ENOTDIR;
  if (a.name == "." || a.name == ".." || b.name == "." || b.name == "..") return a.node->kind == Kind::directory ? EBUSY : EISDIR;
  if (b.node == a.node) return noReplace ? EEXIST : 0;
  if (a.node->kind == Kind::directory && isWithin(b.directory.get(), a.node.get())) return EINVAL;
  if (b.node) {
    if (noReplace) return EEXIST;
    if (a.node->kind == Kind::directory) {
      if (b.node->kind != Kind::directory) return ENOTDIR;
      if (!b.node->entries.empty()) return ENOTEMPTY;
    } else if (b.node->kind == Kind::directory) {
      return EISDIR;
    }
    dropEntry(*b.directory, b.name);
  }
  NodePtr moving = a.node;
  a.directory->entries.erase(a.name);
  touch(*a.directory);
  addEntry(*b.directory, b.name, moving);
  touchStatus(*moving);
  return 0;
}

inline IoStatus rename(const char* from, const char* to) { return renameEntry(from, to, false); }
inline IoStatus renameNoReplace(const char* from, const char* to) { return renameEntry(from, to, true); }

inline IoStatus link(const char* from, const char* to) {
  Place a = walk(from, false);
  if (a.status != 0) return a.status;
  if (!a.node) return ENOENT;
  if (a.node->kind == Kind::directory) return EPERM;
  Place b = walk(to, false);
  if (b.status != 0) return b.status;
  if (b.node) return EEXIST;
  if (!b.directory || b.directory->kind != Kind::directory) return ENOTDIR;
  ++a.node->links;
  addEntry(*b.directory, b.name, a.node);
  touchStatus(*a.node);
  return 0;
}

inline IoStatus listDirectory(const char* path, std::vector<std::string>& names) {
  names.clear();
  Place p = walk(path, true);
  if (p.status != 0) return p.status;
  if (!p.node) return ENOENT;
  if (p.node->kind != Kind::directory) return ENOTDIR;
  // Not in byte order, as a real directory gives its names.
  for (const auto& [name, node] : p.node->entries) names.push_back(name);
  for (size_t i = 0; i + 1 < names.size(); i += 2) std::swap(names[i], names[i + 1]);
  return 0;
}

inline IoStatus lockExclusive(int handle, bool wait) {
  Description* d = description(handle);
  if (!d) return EBADF;
  if (d->node->lockedBy != nullptr && d->node->lockedBy != d) return wait ? EDEADLK : EWOULDBLOCK;
  d->node->lockedBy = d;
  return 0;
}

inline uint32_t effectiveUser() { return 0; }

inline int64_t clockNs() {
  State& s = state();
  s.clock += readingNs;
  return s.clock;
}

inline IoStatus duplicate(int handle, int& copy) {
  auto found = state().handles.find(handle);
  if (found == state().handles.end()) return EBADF;
  copy = state().nextHandle++;
  state().handles[copy] = found->second;
  return 0;
}

inline IoStatus fileSystemType(const char* path, int64_t& type) {
  Place p = walk(path, true);
  if (p.status != 0) return p.status;
  if (!p.node) return ENOENT;
  type = 0x01021994;  // tmpfs: times from this machine's clock
  return 0;
}

// --- for the targets' own use ---------------------------------------------

inline IoStatus makeDirectory(const std::string& path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node) return EEXIST;
  if (!p.directory || p.directory->kind != Kind::directory) return ENOTDIR;
  addEntry(*p.directory, p.name, newNode(Kind::directory, 0755));
  return 0;
}

inline IoStatus removeDirectory(const std::string& path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (!p.node) return ENOENT;
  if (p.node->kind != Kind::directory) return ENOTDIR;
  if (p.name == "." || p.name == "..") return EINVAL;
  if (!p.node->entries.empty()) return ENOTEMPTY;
  if (p.node == state().cwd || p.node == state().root) return EBUSY;
  dropEntry(*p.directory, p.name);
  return 0;
}

// Removes the entry and, for a directory, all below it.
inline void removeTree(const std::string& path) {
  Place p = walk(path, false);
  if (p.status != 0 || !p.node || p.node == state().cwd || p.node == state().root) return;
  dropEntry(*p.directory, p.name);
}

inline IoStatus makeLink(const std::string& target, const std::string& path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node) return EEXIST;
  if (!p.directory || p.directory->kind != Kind::directory) return ENOTDIR;
  NodePtr n = newNode(Kind::link, 0777);
  n->data = target;
  addEntry(*p.directory, p.name, n);
  return 0;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  int handle = -1;
  if (createTruncate(path.c_str(), handle) != 0) fail("cannot create %s", path.c_str());
  int32_t written = 0;
  write(handle, bytes.data(), static_cast<int32_t>(bytes.size()), written);
  close(handle);
}

// The file's bytes; false when there is no regular file under the path.
inline bool readFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  Place p = walk(path, true);
  if (p.status != 0 || !p.node || p.node->kind != Kind::file) return false;
  bytes = p.node->data;
  return true;
}

// The entries of the directory under the path, in byte order; null when
// there is none.
inline const std::map<std::string, NodePtr, std::less<>>* entriesOf(const std::string& path) {
  Place p = walk(path, true);
  if (p.status != 0 || !p.node || p.node->kind != Kind::directory) return nullptr;
  return &p.node->entries;
}

inline bool exists(const std::string& path) {
  Place p = walk(path, false);
  return p.status == 0 && p.node;
}

// The table with every entry on the file system in memory; console output is
// captured.
inline const talox::Platform& platform() {
  static talox::Platform table = [] {
    talox::Platform t = talox::posixPlatform();
    t.openRead = openRead;
    t.openReadWrite = openReadWrite;
    t.createTruncate = createTruncate;
    t.createExclusive = createExclusive;
    t.openUpdate = openUpdate;
    t.openDirectory = openDirectory;
    t.setBlocking = setBlocking;
    t.read = read;
    t.write = write;
    t.seek = seek;
    t.tell = tell;
    t.statHandle = statHandle;
    t.statPath = statPath;
    t.linkStatus = linkStatus;
    t.readLink = readLink;
    t.truncate = truncate;
    t.appendOnly = appendOnly;
    t.sync = sync;
    t.close = close;
    t.changeOwner = changeOwner;
    t.changeMode = changeMode;
    t.remove = remove;
    t.renameNoReplace = renameNoReplace;
    t.link = link;
    t.rename = rename;
    t.listDirectory = listDirectory;
    t.lockExclusive = lockExclusive;
    t.effectiveUser = effectiveUser;
    t.clockNs = clockNs;
    t.duplicate = duplicate;
    t.fileSystemType = fileSystemType;
    return t;
  }();
  return table;
}

// setUpProcess() for a target on the file system in memory: the working
// directory is /work in it, the clock starts at the real time of day.
inline void setUpInMemory() {
  setUpProcess();
  State& s = state();
  s.clock = talox::posixPlatform().clockNs();
  s.root = newNode(Kind::directory, 0755);
  NodePtr work = newNode(Kind::directory, 0755);
  addEntry(*s.root, "work", work);
  s.cwd = work;
  s.cwdPath = "/work";
  talox::platform = &platform();
}

}  // namespace fuzzing::memfs
