// A file system in memory behind the platform table, for the targets whose
// inputs would otherwise spend their time in system calls. Every entry of the
// table but the console's is served here, so nothing these targets do reaches
// the machine's own files. It keeps a tree of directories, regular files and
// symbolic links with the POSIX meaning of every entry the program uses:
// paths absolute or relative to a working directory, "." and "..", links
// followed where the call follows them, inode numbers, link counts, owner and
// mode bits, flock-style locks per open file description, change reports as
// the kernel's watcher gives them for the events the program asks for, and
// the errors a call gives (ENOENT, ENOTDIR, EISDIR, EEXIST, ENOTEMPTY,
// EINVAL, EBADF, ELOOP).
//
// Time is a fake clock. A change advances it by a millisecond and is stamped
// in 4 ms ticks, as a local file system stamps changes from a coarse kernel
// clock: several changes in one tick get the same times. A reading of the
// clock advances it by 40 ms, so that a directory left alone for a few
// lookups is old enough for its listing to be kept, and kept listings are
// used as often as fresh ones.
//
// For the sweeps that stop a run after each of its calls in turn, it also
// keeps what a power loss would leave (only what a sync made durable), goes
// back to a snapshot of itself, and has a second table that counts the
// calls and makes every call after the first N fail without effect.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "harness.h"
#include "support/platform.h"
#include "support/status.h"

namespace fuzzing::memfs {

using talox::FileInfo;
using talox::IoStatus;
using talox::WatchEvent;
using talox::WatchKind;

enum class Kind { file, directory, link };

struct Node;
using NodePtr = std::shared_ptr<Node>;

// Names in byte order, compared byte by byte: a memcmp would be traced by the
// fuzzer as if the program had made it.
struct ByteLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
};
using Entries = std::map<std::string, NodePtr, ByteLess>;

struct Node : std::enable_shared_from_this<Node> {
  Kind kind = Kind::file;
  uint64_t inode = 0;
  std::string data;                                   // a file's bytes, a link's target
  Entries entries;                                    // a directory's
  Node* parent = nullptr;                             // a directory's, for ".."
  int64_t modifiedNs = 0, changedNs = 0;
  uint32_t mode = 0644, owner = 0, group = 0;
  int links = 1;
  const void* lockedBy = nullptr;  // the open file description holding the lock
  // What a power loss leaves (see "durability" below): a file's bytes, mode
  // and owner as its last sync found them, a directory's entries as the last
  // sync of a handle on it found them.
  std::string durableData;
  Entries durableEntries;
  uint32_t durableMode = 0644, durableOwner = 0, durableGroup = 0;
};

struct Description {
  NodePtr node;
  NodePtr directory;  // where it was opened, for the reports of a status change
  std::string name;
  int64_t offset = 0;
  bool writable = false, append = false;
  ~Description() {
    if (node && node->lockedBy == this) node->lockedBy = nullptr;
  }
};

// One watcher handle: its watches by number, each on a node (held, so that
// no other node takes its address while it is watched), and the reports
// waiting to be read.
struct Watcher {
  struct Watch {
    NodePtr node;
    WatchKind kind;
  };
  std::map<int, Watch> watches;
  std::vector<WatchEvent> waiting;
  int nextNumber = 1;
};

struct State {
  NodePtr root;
  NodePtr cwd;
  std::string cwdPath;
  std::unordered_map<int, std::shared_ptr<Description>> handles;
  std::map<int, Watcher> watchers;
  int nextHandle = 1000;
  uint64_t nextInode = 2;
  int64_t clock = 0;
  int64_t openFilesLimit = 1024;  // what raiseOpenFiles reports
};

inline State& state() {
  static State s;
  return s;
}

constexpr int64_t stepNs = 1'000'000;      // a change
constexpr int64_t readingNs = 40'000'000;  // a reading of the clock
constexpr int64_t tickNs = 4'000'000;
constexpr int64_t dirEntrySize = 20;  // a directory's size grows by this per entry
constexpr size_t maxWaiting = 16384;  // reports queued before they overflow, as the kernel's default

inline int64_t stamp() {
  State& s = state();
  s.clock += stepNs;
  return s.clock - s.clock % tickNs;
}

inline void touch(Node& n) { n.modifiedNs = n.changedNs = stamp(); }
inline void touchStatus(Node& n) { n.changedNs = stamp(); }

// --- change reports ---------------------------------------------------------
//
// The program watches a directory for entries created, removed or moved and
// for its own status, move and removal; a file for its content written, its
// status, its move and its removal. Each change below is reported to the
// watches that ask for it, the way the kernel reports it.

enum class Change {
  entry,     // an entry of the directory created, removed or moved (named)
  content,   // the file written, truncated, or closed after being open for writing
  status,    // mode or owner changed (also reported, named, to the directory it was reached through)
  links,     // the link count changed
  moved,     // the node itself moved
  removed,   // the node's last link is gone: the watch ends
};

inline bool asks(WatchKind kind, Change change) {
  switch (change) {
    case Change::entry: return kind == WatchKind::directory;
    case Change::content: return kind == WatchKind::file;
    default: return true;
  }
}

using Entry = WatchEvent::Entry;

inline void queue(Watcher& w, int number, std::string_view name, Entry entry) {
  if (w.waiting.size() >= maxWaiting) {
    if (!w.waiting.back().overflow) w.waiting.push_back(WatchEvent{-1, true, Entry::changed, std::string()});
    return;
  }
  w.waiting.push_back(WatchEvent{number, false, entry, std::string(name)});
}

// `entry` says what became of the named entry, as the kernel's masks tell
// it: created or moved in, removed or moved away, or only changed.
inline void report(const Node& node, Change change, std::string_view name = std::string_view(),
                   Entry entry = Entry::changed) {
  for (auto& [handle, w] : state().watchers) {
    for (auto it = w.watches.begin(); it != w.watches.end();) {
      if (it->second.node.get() != &node || !asks(it->second.kind, change)) {
        ++it;
        continue;
      }
      queue(w, it->first, name, entry);
      it = change == Change::removed ? w.watches.erase(it) : std::next(it);
    }
  }
}

inline NodePtr newNode(Kind kind, uint32_t mode) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->inode = state().nextInode++;
  n->mode = n->durableMode = mode;
  touch(*n);
  return n;
}

// --- paths --------------------------------------------------------------------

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
  Node* directory = nullptr;
  std::string_view name;  // in the path walked (or a link's target)
  Node* node = nullptr;
};

// Byte by byte, as ByteLess compares.
inline bool isDotName(std::string_view name) {
  return (name.size() == 1 && name[0] == '.') || (name.size() == 2 && name[0] == '.' && name[1] == '.');
}

// Walks `path` from `start` (for a relative path); links are followed on the
// way, and on the last name when `followLast`.
inline Place walkFrom(Node* start, std::string_view path, bool followLast, int depth = 0) {
  Place p;
  if (depth > 40) {
    p.status = ELOOP;
    return p;
  }
  if (path.empty()) {
    p.status = ENOENT;
    return p;
  }
  Node* dir = path[0] == '/' ? state().root.get() : start;
  size_t at = 0;
  std::string_view name = nextName(path, at);
  if (name.empty()) {  // the root itself
    p.directory = dir;
    p.name = ".";
    p.node = dir;
    return p;
  }
  while (true) {
    std::string_view following = nextName(path, at);
    if (dir->kind != Kind::directory) {
      p.status = ENOTDIR;
      return p;
    }
    Node* next = nullptr;
    if (name.size() == 1 && name[0] == '.') {
      next = dir;
    } else if (isDotName(name)) {
      next = dir->parent != nullptr ? dir->parent : dir;
    } else if (auto found = dir->entries.find(name); found != dir->entries.end()) {
      next = found->second.get();
    }
    if (following.empty()) {
      if (next != nullptr && next->kind == Kind::link && followLast) {
        return walkFrom(dir, next->data, true, depth + 1);
      }
      p.directory = dir;
      p.name = name;
      p.node = next;
      return p;
    }
    if (next == nullptr) {
      p.status = ENOENT;
      return p;
    }
    if (next->kind == Kind::link) {
      Place reached = walkFrom(dir, next->data, true, depth + 1);
      if (reached.status != 0) return reached;
      if (reached.node == nullptr) {
        p.status = ENOENT;
        return p;
      }
      next = reached.node;
    }
    dir = next;
    name = following;
  }
}

inline Place walk(std::string_view path, bool followLast) { return walkFrom(state().cwd.get(), path, followLast); }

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
  info.links = static_cast<uint64_t>(n.links);
}

inline void addEntry(Node& directory, std::string_view name, const NodePtr& node) {
  if (auto found = directory.entries.find(name); found != directory.entries.end()) {
    found->second = node;
  } else {
    directory.entries.emplace(std::string(name), node);
  }
  if (node->kind == Kind::directory) node->parent = &directory;
  touch(directory);
  report(directory, Change::entry, name, Entry::added);
}

// Takes the entry out of its directory; the node loses a link. An entry
// replaced by a rename is not reported as removed: the kernel reports only
// the name moved in.
inline void dropEntry(Node& directory, std::string_view name, bool replaced = false) {
  auto found = directory.entries.find(name);
  if (found == directory.entries.end()) return;
  NodePtr node = found->second;
  directory.entries.erase(found);
  touch(directory);
  if (!replaced) report(directory, Change::entry, name, Entry::removed);
  --node->links;
  touchStatus(*node);
  if (node->kind == Kind::directory || node->links == 0) {
    if (node->kind == Kind::directory) node->parent = nullptr;
    report(*node, Change::removed);
  } else {
    report(*node, Change::links);
  }
}

// --- the table's entries ------------------------------------------------------

inline Description* description(int handle) {
  auto found = state().handles.find(handle);
  return found == state().handles.end() ? nullptr : found->second.get();
}

// `truncating` is no entry of the table: it is writeFile's, which makes a
// file for a target as the test kits' plain write does.
enum class Open { read, readWrite, truncating, createExclusive, createNew, directory };

inline IoStatus open(const char* path, Open how, int& handle) {
  const bool exclusive = how == Open::createExclusive || how == Open::createNew;
  const bool creates = how == Open::truncating || exclusive;
  Place p = walk(path, !exclusive);
  if (p.status != 0) return p.status;
  if (exclusive && p.node != nullptr) return EEXIST;
  if (p.node == nullptr) {
    if (!creates) return ENOENT;
    if (p.directory->kind != Kind::directory) return ENOTDIR;
    if (isDotName(p.name)) return EISDIR;
    NodePtr n = newNode(Kind::file, how == Open::createExclusive ? 0600 : 0644);
    addEntry(*p.directory, p.name, n);
    p.node = n.get();
  } else if (how == Open::directory) {
    if (p.node->kind != Kind::directory) return ENOTDIR;
  } else if (p.node->kind == Kind::directory && how != Open::read) {
    return EISDIR;
  } else if (how == Open::truncating) {
    p.node->data.clear();
    touch(*p.node);
    report(*p.node, Change::content);
  }
  auto d = std::make_shared<Description>();
  d->node = p.node->shared_from_this();
  d->directory = p.directory->shared_from_this();
  d->name = std::string(p.name);
  d->writable = how != Open::read && how != Open::directory;
  handle = state().nextHandle++;
  state().handles[handle] = std::move(d);
  return 0;
}

inline IoStatus openRead(const char* path, int& handle) { return open(path, Open::read, handle); }
inline IoStatus openReadWrite(const char* path, int& handle) { return open(path, Open::readWrite, handle); }
inline IoStatus createExclusive(const char* path, int& handle) { return open(path, Open::createExclusive, handle); }
inline IoStatus createNew(const char* path, int& handle) { return open(path, Open::createNew, handle); }
// Every directory there may be written and searched: the targets run as
// their owner.
inline IoStatus accessible(const char* path, int) {
  Place p = walk(path, true);
  if (p.status != 0) return p.status;
  return p.node == nullptr ? ENOENT : 0;
}
inline IoStatus openDirectory(const char* path, int& handle) { return open(path, Open::directory, handle); }

inline IoStatus read(int handle, void* buffer, int32_t want, int32_t& got) {
  got = 0;
  Description* d = description(handle);
  if (!d) return EBADF;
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
  if (handle < 1000) return talox::posixPlatform().write(handle, buffer, length, written);  // standard error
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
  if (length > 0) {
    touch(*d->node);
    report(*d->node, Change::content);
  }
  return 0;
}

inline IoStatus seek(int handle, int64_t offset) {
  Description* d = description(handle);
  if (!d) return EBADF;
  if (offset < 0) return EINVAL;
  d->offset = offset;
  return 0;
}

inline IoStatus statHandle(int handle, FileInfo& info) {
  Description* d = description(handle);
  if (!d) return EBADF;
  describe(*d->node, info);
  return 0;
}

// The status of what `path` names, its last link followed when `followLast`.
inline IoStatus statWalked(const char* path, bool followLast, FileInfo& info) {
  Place p = walk(path, followLast);
  if (p.status != 0) return p.status;
  if (p.node == nullptr) return ENOENT;
  describe(*p.node, info);
  return 0;
}

inline IoStatus statPath(const char* path, FileInfo& info) { return statWalked(path, true, info); }
inline IoStatus linkStatus(const char* path, FileInfo& info) { return statWalked(path, false, info); }

inline IoStatus readLink(const char* path, std::string& target) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node == nullptr) return ENOENT;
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
  report(*d->node, Change::content);
  return 0;
}

inline IoStatus appendOnly(int handle) {
  Description* d = description(handle);
  if (!d) return EBADF;
  d->append = true;
  return 0;
}

// A file's bytes, mode and owner, or a directory's entries, become what a
// power loss leaves.
inline IoStatus sync(int handle) {
  Description* d = description(handle);
  if (!d) return EBADF;
  Node& n = *d->node;
  if (n.kind == Kind::directory) {
    n.durableEntries = n.entries;
  } else {
    n.durableData = n.data;
    n.durableMode = n.mode;
    n.durableOwner = n.owner;
    n.durableGroup = n.group;
  }
  return 0;
}

inline IoStatus close(int handle) {
  State& s = state();
  if (s.watchers.erase(handle) == 1) return 0;
  auto found = s.handles.find(handle);
  if (found == s.handles.end()) return EBADF;
  std::shared_ptr<Description> d = std::move(found->second);
  s.handles.erase(found);
  if (d.use_count() == 1 && d->writable) report(*d->node, Change::content);  // closed after writing
  return 0;
}

inline void statusChanged(Description& d) {
  touchStatus(*d.node);
  report(*d.node, Change::status);
  if (d.directory) report(*d.directory, Change::status, d.name);
}

inline IoStatus changeOwner(int handle, int64_t owner, int64_t group) {
  Description* d = description(handle);
  if (!d) return EBADF;
  if (owner != -1) d->node->owner = static_cast<uint32_t>(owner);
  if (group != -1) d->node->group = static_cast<uint32_t>(group);
  statusChanged(*d);
  return 0;
}

inline IoStatus changeMode(int handle, uint32_t mode) {
  Description* d = description(handle);
  if (!d) return EBADF;
  d->node->mode = mode & 07777;
  statusChanged(*d);
  return 0;
}

inline IoStatus remove(const char* path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node == nullptr) return ENOENT;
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

// rename(2): a file or empty directory under the new name is replaced.
inline IoStatus renameEntry(const char* from, const char* to, Node* start = nullptr) {
  if (start == nullptr) start = state().cwd.get();
  Place a = walkFrom(start, from, false);
  if (a.status != 0) return a.status;
  if (a.node == nullptr) return ENOENT;
  Place b = walkFrom(start, to, false);
  if (b.status != 0) return b.status;
  if (b.directory->kind != Kind::directory) return ENOTDIR;
  if (isDotName(a.name) || isDotName(b.name)) {
    return a.node->kind == Kind::directory ? EBUSY : EISDIR;
  }
  if (b.node == a.node) return 0;
  if (a.node->kind == Kind::directory && isWithin(b.directory, a.node)) return EINVAL;
  if (b.node != nullptr) {
    if (a.node->kind == Kind::directory) {
      if (b.node->kind != Kind::directory) return ENOTDIR;
      if (!b.node->entries.empty()) return ENOTEMPTY;
    } else if (b.node->kind == Kind::directory) {
      return EISDIR;
    }
    dropEntry(*b.directory, b.name, true);
  }
  NodePtr moving = a.node->shared_from_this();
  a.directory->entries.erase(a.directory->entries.find(a.name));
  touch(*a.directory);
  report(*a.directory, Change::entry, a.name, Entry::removed);
  addEntry(*b.directory, b.name, moving);
  touchStatus(*moving);
  report(*moving, Change::moved);
  return 0;
}

inline IoStatus rename(const char* from, const char* to) { return renameEntry(from, to); }
// The names are relative to the directory open as `directory`.
inline IoStatus renameAt(int directory, const char* from, const char* to) {
  Description* d = description(directory);
  if (d == nullptr) return EBADF;
  if (d->node->kind != Kind::directory) return ENOTDIR;
  return renameEntry(from, to, d->node.get());
}

inline IoStatus raiseOpenFiles(int64_t& limit) {
  limit = state().openFilesLimit;
  return 0;
}

inline IoStatus link(const char* from, const char* to) {
  Place a = walk(from, false);
  if (a.status != 0) return a.status;
  if (a.node == nullptr) return ENOENT;
  if (a.node->kind == Kind::directory) return EPERM;
  Place b = walk(to, false);
  if (b.status != 0) return b.status;
  if (b.node != nullptr) return EEXIST;
  if (b.directory->kind != Kind::directory) return ENOTDIR;
  ++a.node->links;
  addEntry(*b.directory, b.name, a.node->shared_from_this());
  touchStatus(*a.node);
  report(*a.node, Change::links);
  return 0;
}

inline IoStatus listDirectory(const char* path, std::vector<std::string>& names) {
  names.clear();
  Place p = walk(path, true);
  if (p.status != 0) return p.status;
  if (p.node == nullptr) return ENOENT;
  if (p.node->kind != Kind::directory) return ENOTDIR;
  // Not in byte order, as a real directory gives its names.
  names.reserve(p.node->entries.size());
  for (const auto& [name, node] : p.node->entries) names.push_back(name);
  for (size_t i = 0; i + 1 < names.size(); i += 2) std::swap(names[i], names[i + 1]);
  return 0;
}

inline IoStatus lockExclusive(int handle, bool wait) {
  Description* d = description(handle);
  if (!d) return EBADF;
  // One process: a lock held by another description would never be given up.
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

// The time zone in memory is UTC, so that a run's output does not depend on
// the machine's.
inline IoStatus localTimeOfDay(int64_t seconds, talox::TimeOfDay& time) {
  const int64_t ofDay = (seconds % 86400 + 86400) % 86400;
  time.hour = static_cast<int32_t>(ofDay / 3600);
  time.minute = static_cast<int32_t>(ofDay / 60 % 60);
  time.second = static_cast<int32_t>(ofDay % 60);
  return 0;
}

inline IoStatus changeDirectory(const char* path) {
  Place p = walk(path, true);
  if (p.status != 0) return p.status;
  if (p.node == nullptr) return ENOENT;
  if (p.node->kind != Kind::directory) return ENOTDIR;
  state().cwd = p.node->shared_from_this();
  return 0;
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
  if (p.node == nullptr) return ENOENT;
  type = 0x01021994;  // tmpfs: local, stamped from this machine's clock
  return 0;
}

inline IoStatus watchOpen(int& handle) {
  handle = state().nextHandle++;
  state().watchers[handle];
  return 0;
}

inline IoStatus watchAdd(int handle, const char* path, WatchKind kind, int& watch) {
  auto found = state().watchers.find(handle);
  if (found == state().watchers.end()) return EBADF;
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node == nullptr) return ENOENT;
  if (kind == WatchKind::directory && p.node->kind != Kind::directory) return ENOTDIR;
  Watcher& w = found->second;
  for (auto& [number, existing] : w.watches) {
    if (existing.node.get() == p.node) {
      existing.kind = kind;  // a second watch on the same object replaces what the first asked for
      watch = number;
      return 0;
    }
  }
  watch = w.nextNumber++;
  w.watches[watch] = Watcher::Watch{p.node->shared_from_this(), kind};
  return 0;
}

inline IoStatus watchRead(int handle, std::vector<WatchEvent>& events) {
  events.clear();
  auto found = state().watchers.find(handle);
  if (found == state().watchers.end()) return EBADF;
  if (found->second.waiting.empty()) return EAGAIN;
  events.swap(found->second.waiting);
  return 0;
}

inline IoStatus openReadNoFollow(const char* path, int& handle) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node != nullptr && p.node->kind == Kind::link) return ELOOP;
  return open(path, Open::read, handle);
}

inline IoStatus openReadWriteNoFollow(const char* path, int& handle) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node != nullptr && p.node->kind == Kind::link) return ELOOP;
  return open(path, Open::readWrite, handle);
}

// Runs `call` with the directory open as `directory` as the place relative
// names start from (workingDirectoryHandle: the working directory).
template <typename Call>
IoStatus fromDirectory(int directory, Call call) {
  if (directory == talox::workingDirectoryHandle) return call();
  Description* d = description(directory);
  if (!d) return EBADF;
  if (d->node->kind != Kind::directory) return ENOTDIR;
  NodePtr saved = state().cwd;
  state().cwd = d->node;
  IoStatus st = call();
  state().cwd = saved;
  return st;
}

inline IoStatus openDirectoryAt(int directory, const char* name, int& handle) {
  return fromDirectory(directory, [&] {
    Place p = walk(name, false);
    if (p.status != 0) return p.status;
    if (p.node != nullptr && p.node->kind == Kind::link) return ELOOP;
    return open(name, Open::directory, handle);
  });
}

inline IoStatus linkStatusAt(int directory, const char* name, FileInfo& info) {
  return fromDirectory(directory, [&] { return linkStatus(name, info); });
}

inline IoStatus readLinkAt(int directory, const char* name, std::string& target) {
  return fromDirectory(directory, [&] { return readLink(name, target); });
}

inline IoStatus enterDirectoryHandle(int handle) {
  Description* d = description(handle);
  if (!d) return EBADF;
  if (d->node->kind != Kind::directory) return ENOTDIR;
  state().cwd = d->node;
  return 0;
}

// The process in memory runs as root, as effectiveUser says, and knows no
// other user: the targets never switch.
inline uint32_t realUser() { return 0; }
inline IoStatus lookUpUser(uint32_t, talox::UserEntry&) { return ENOENT; }
inline IoStatus switchUser(uint32_t, uint32_t, const std::vector<uint32_t>&) { return EPERM; }

// The names from the root down to the working directory.
inline IoStatus currentDirectory(std::string& path) {
  std::vector<std::string> names;
  for (const Node* n = state().cwd.get(); n != state().root.get(); n = n->parent) {
    if (n->parent == nullptr) return ENOENT;  // removed
    const Node* child = n;
    auto named = std::find_if(n->parent->entries.begin(), n->parent->entries.end(),
                              [child](const auto& entry) { return entry.second.get() == child; });
    if (named == n->parent->entries.end()) return ENOENT;
    names.push_back(named->first);
  }
  path.clear();
  for (auto name = names.rbegin(); name != names.rend(); ++name) path += "/" + *name;
  if (path.empty()) path = "/";
  return 0;
}

// --- for the targets' own use ---------------------------------------------

inline IoStatus makeDirectory(const std::string& path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node != nullptr) return EEXIST;
  if (p.directory->kind != Kind::directory) return ENOTDIR;
  addEntry(*p.directory, p.name, newNode(Kind::directory, 0755));
  return 0;
}

inline IoStatus removeDirectory(const std::string& path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node == nullptr) return ENOENT;
  if (p.node->kind != Kind::directory) return ENOTDIR;
  if (isDotName(p.name)) return EINVAL;
  if (!p.node->entries.empty()) return ENOTEMPTY;
  if (p.node == state().cwd.get() || p.node == state().root.get()) return EBUSY;
  dropEntry(*p.directory, p.name);
  return 0;
}

// Removes the entry and, for a directory, everything below it first, as
// rm -r does.
inline void removeEntries(Node& directory) {
  while (!directory.entries.empty()) {
    auto last = std::prev(directory.entries.end());
    if (last->second->kind == Kind::directory) removeEntries(*last->second);
    dropEntry(directory, std::string(last->first));
  }
}

inline void removeTree(const std::string& path) {
  Place p = walk(path, false);
  if (p.status != 0 || p.node == nullptr || p.node == state().cwd.get() || p.node == state().root.get()) return;
  if (isDotName(p.name)) return;
  if (p.node->kind == Kind::directory) removeEntries(*p.node);
  dropEntry(*p.directory, p.name);
}

inline IoStatus makeLink(const std::string& target, const std::string& path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node != nullptr) return EEXIST;
  if (p.directory->kind != Kind::directory) return ENOTDIR;
  NodePtr n = newNode(Kind::link, 0777);
  n->data = n->durableData = target;  // a link is made with its target
  addEntry(*p.directory, p.name, n);
  return 0;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  int handle = -1;
  if (open(path.c_str(), Open::truncating, handle) != 0) fail("cannot create %s", path.c_str());
  int32_t written = 0;
  write(handle, bytes.data(), static_cast<int32_t>(bytes.size()), written);
  close(handle);
}

// The file's bytes; false when there is no regular file under the path.
inline bool readFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  Place p = walk(path, true);
  if (p.status != 0 || p.node == nullptr || p.node->kind != Kind::file) return false;
  bytes = p.node->data;
  return true;
}

// The entries of the directory under the path, in byte order; null when
// there is none.
inline const Entries* entriesOf(std::string_view path) {
  Place p = walk(path, true);
  if (p.status != 0 || p.node == nullptr || p.node->kind != Kind::directory) return nullptr;
  return &p.node->entries;
}

inline bool exists(const std::string& path) {
  Place p = walk(path, false);
  return p.status == 0 && p.node != nullptr;
}

// No file here has an access ACL, and no directory hands one down: reading
// or removing one finds none (ENODATA, as the kernel answers for such a
// file), and setting one is refused as where the file system keeps none. The
// program sets one only where the old list had one.
inline IoStatus readAcl(int handle, std::string& value) {
  value.clear();
  return description(handle) ? ENODATA : EBADF;
}
inline IoStatus writeAcl(int handle, const std::string&) { return description(handle) ? ENOTSUP : EBADF; }
inline IoStatus removeAcl(int handle) { return description(handle) ? ENODATA : EBADF; }

// Lock files as liblockfile makes them: the name taken at once or not at
// all. Another holder never lets go, since the process in memory is the only
// one; a lock file of any other process id is one whose holder is gone.
constexpr int64_t processInMemory = 1000;

inline IoStatus handleFileSystemType(int handle, int64_t& type) {
  if (!description(handle)) return EBADF;
  type = 0x01021994;  // tmpfs, as fileSystemType says
  return 0;
}

inline IoStatus createLockFile(const char* path) {
  Place p = walk(path, false);
  if (p.status != 0) return p.status;
  if (p.node != nullptr) return EWOULDBLOCK;
  if (p.directory->kind != Kind::directory) return ENOTDIR;
  if (isDotName(p.name)) return EEXIST;
  NodePtr n = newNode(Kind::file, 0644);
  n->data = "0\n";
  addEntry(*p.directory, p.name, n);
  return 0;
}

inline IoStatus touchLockFile(const char* path) {
  Place p = walk(path, true);
  if (p.status != 0) return p.status;
  if (p.node == nullptr) return ENOENT;
  touch(*p.node);
  report(*p.node, Change::status);
  return 0;
}

inline int64_t processId() { return processInMemory; }
inline IoStatus hostName(std::string& name) {
  name = "memory";
  return 0;
}
inline IoStatus probeProcess(int64_t process) { return process == processInMemory ? 0 : ESRCH; }
// Waiting moves the fake clock on.
inline void pause(int64_t ns) { state().clock += ns; }
// No signal reaches the process in memory.
inline IoStatus catchSignal(int, void (*)(int)) { return 0; }
inline void raiseSignal(int) {}
// The console in memory is no terminal.
inline bool isTerminal(int) { return false; }

// The table with every entry on the file system in memory; console output is
// captured.
inline const talox::Platform& platform() {
  static const talox::Platform table = {
      .openRead = openRead,
      .openReadWrite = openReadWrite,
      .openReadNoFollow = openReadNoFollow,
      .openReadWriteNoFollow = openReadWriteNoFollow,
      .createExclusive = createExclusive,
      .createNew = createNew,
      .openDirectory = openDirectory,
      .read = read,
      .write = write,
      .seek = seek,
      .truncate = truncate,
      .appendOnly = appendOnly,
      .sync = sync,
      .close = close,
      .duplicate = duplicate,
      .statHandle = statHandle,
      .handleFileSystemType = handleFileSystemType,
      .changeOwner = changeOwner,
      .changeMode = changeMode,
      .readAcl = readAcl,
      .writeAcl = writeAcl,
      .removeAcl = removeAcl,
      .lockExclusive = lockExclusive,
      .isTerminal = isTerminal,
      .statPath = statPath,
      .linkStatus = linkStatus,
      .readLink = readLink,
      .accessible = accessible,
      .fileSystemType = fileSystemType,
      .listDirectory = listDirectory,
      .remove = remove,
      .link = link,
      .rename = rename,
      .renameAt = renameAt,
      .changeDirectory = changeDirectory,
      .currentDirectory = currentDirectory,
      .openDirectoryAt = openDirectoryAt,
      .linkStatusAt = linkStatusAt,
      .readLinkAt = readLinkAt,
      .enterDirectoryHandle = enterDirectoryHandle,
      .watchOpen = watchOpen,
      .watchAdd = watchAdd,
      .watchRead = watchRead,
      .createLockFile = createLockFile,
      .touchLockFile = touchLockFile,
      .effectiveUser = effectiveUser,
      .realUser = realUser,
      .lookUpUser = lookUpUser,
      .switchUser = switchUser,
      .raiseOpenFiles = raiseOpenFiles,
      .processId = processId,
      .hostName = hostName,
      .probeProcess = probeProcess,
      .catchSignal = catchSignal,
      .raiseSignal = raiseSignal,
      .clockNs = clockNs,
      .localTimeOfDay = localTimeOfDay,
      .pause = pause,
  };
  return table;
}

// An empty file system in memory with /work as the working directory, the
// clock at `clockNs`, installed as the program's platform.
inline void startInMemory(int64_t clockNs) {
  State& s = state();
  s.clock = clockNs;
  s.root = newNode(Kind::directory, 0755);
  NodePtr work = newNode(Kind::directory, 0755);
  addEntry(*s.root, "work", work);
  s.cwd = work;
  s.cwdPath = "/work";
  talox::platform = &platform();
}

// setUpProcess() for a target on the file system in memory: the working
// directory is /work in it, the clock starts at the real time of day.
inline void setUpInMemory() {
  setUpProcess();
  startInMemory(talox::posixPlatform().clockNs());
}

// --- durability -------------------------------------------------------------
//
// What a power loss leaves is only what was flushed, on storage that honours
// flushes and promises nothing more: a file's bytes (and its mode and owner)
// as the last sync of a handle on it found them, a directory's entries
// (creates, removes, renames and links in it) as the last sync of a handle
// on that directory found them. A file made and never synced is empty after
// it; one whose directory was never synced is gone; a rename or a truncate
// not followed by the sync that makes it durable is undone. No ordering of a
// journaling file system is assumed.

// Everything as it stands is durable: a board that was set up long before.
inline void makeAllDurable() {
  std::vector<Node*> todo{state().root.get()};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    if (n->kind == Kind::directory) {
      n->durableEntries = n->entries;
      for (const auto& [name, child] : n->entries) todo.push_back(child.get());
    } else {
      n->durableData = n->data;
      n->durableMode = n->mode;
      n->durableOwner = n->owner;
      n->durableGroup = n->group;
    }
  }
}

// The process is gone: its handles, watches and locks with it. The files
// keep what it wrote (a kill).
inline void endProcess() {
  state().handles.clear();
  state().watchers.clear();
}

// The machine lost its power: the process is gone, and every file and
// directory reachable from the root as the last syncs left them is put back
// to its durable state; link counts follow the entries left.
inline void losePower() {
  endProcess();
  std::vector<Node*> todo{state().root.get()};
  std::vector<Node*> reached;
  std::unordered_map<Node*, int> links;
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    reached.push_back(n);
    if (n->kind == Kind::file) {
      n->data = n->durableData;
      n->mode = n->durableMode;
      n->owner = n->durableOwner;
      n->group = n->durableGroup;
    }
    if (n->kind != Kind::directory) continue;
    n->entries = n->durableEntries;
    for (const auto& [name, child] : n->entries) {
      if (links[child.get()]++ != 0) continue;  // reached already
      if (child->kind == Kind::directory) child->parent = n;
      todo.push_back(child.get());
    }
  }
  for (Node* n : reached) n->links = n->kind == Kind::directory ? 1 : links[n];
}

// The whole file system, to go back to: its tree with what is durable of
// it, the working directory and the clock. Handles are not kept: a
// snapshot is taken between runs. Inode and handle numbers go on counting
// after a restore, so that nothing from before it is taken for something
// made after.
struct Snapshot {
  NodePtr root, cwd;
  std::string cwdPath;
  int64_t clock = 0;
};

inline NodePtr copyTree(const Node* n, std::unordered_map<const Node*, NodePtr>& copies) {
  if (auto done = copies.find(n); done != copies.end()) return done->second;
  auto c = std::make_shared<Node>();
  copies.emplace(n, c);
  c->kind = n->kind;
  c->inode = n->inode;
  c->data = n->data;
  c->durableData = n->durableData;
  c->modifiedNs = n->modifiedNs;
  c->changedNs = n->changedNs;
  c->mode = n->mode;
  c->owner = n->owner;
  c->group = n->group;
  c->durableMode = n->durableMode;
  c->durableOwner = n->durableOwner;
  c->durableGroup = n->durableGroup;
  c->links = n->links;
  for (const auto& [name, child] : n->entries) c->entries.emplace(name, copyTree(child.get(), copies));
  for (const auto& [name, child] : n->durableEntries) c->durableEntries.emplace(name, copyTree(child.get(), copies));
  return c;
}

// Copies the tree under `root` with every node once (hard links stay
// links), and the node standing for `cwd`.
inline std::pair<NodePtr, NodePtr> copyFileSystem(const NodePtr& root, const NodePtr& cwd) {
  std::unordered_map<const Node*, NodePtr> copies;
  NodePtr newRoot = copyTree(root.get(), copies);
  for (const auto& [old, copy] : copies) {
    auto parent = old->parent != nullptr ? copies.find(old->parent) : copies.end();
    copy->parent = parent != copies.end() ? parent->second.get() : nullptr;
  }
  auto found = copies.find(cwd.get());
  return {newRoot, found != copies.end() ? found->second : newRoot};
}

inline Snapshot snapshot() {
  const State& s = state();
  Snapshot shot;
  std::tie(shot.root, shot.cwd) = copyFileSystem(s.root, s.cwd);
  shot.cwdPath = s.cwdPath;
  shot.clock = s.clock;
  return shot;
}

// The file system as `shot` holds it (which stays as it is), with no
// handle open.
inline void restore(const Snapshot& shot) {
  endProcess();
  State& s = state();
  std::tie(s.root, s.cwd) = copyFileSystem(shot.root, shot.cwd);
  s.cwdPath = shot.cwdPath;
  s.clock = shot.clock;
}

// --- counted calls ----------------------------------------------------------
//
// The table of gatedPlatform() counts the calls of the table above that can
// fail, while counting is on, and lets only the first `allowed` through:
// every later one fails with EIO and changes nothing, as if the process had
// been stopped at it. The entries that cannot fail (the user ids, the clock,
// the process id, a pause, a signal raised) pass uncounted.

struct CallGate {
  bool counting = false;
  int64_t calls = 0;
  int64_t allowed = -1;  // -1: every call passes
  bool trace = false;    // each counted call told on standard error: number, entry, path, status
};

inline CallGate& gate() {
  static CallGate g;
  return g;
}

// Counts the calls from now on, letting the first `allowed` through (every
// call when -1).
inline void countCalls(int64_t allowed = -1) { gate() = CallGate{true, 0, allowed, gate().trace}; }
// Stops counting; the calls made (those refused included).
inline int64_t stopCounting() {
  gate().counting = false;
  return gate().calls;
}

template <auto entry, typename Entry>
struct Gated;
template <auto entry, typename... Args>
struct Gated<entry, IoStatus (*)(Args...)> {
  static inline const char* name = "";
  static IoStatus call(Args... args) {
    CallGate& g = gate();
    if (!g.counting) return (platform().*entry)(args...);
    const int64_t number = ++g.calls;
    const IoStatus st = g.allowed >= 0 && number > g.allowed ? EIO : (platform().*entry)(args...);
    if (g.trace) tell(number, st, args...);
    return st;
  }
  template <typename First, typename... Rest>
  static void tell(int64_t number, IoStatus st, First first, Rest...) {
    if constexpr (std::is_same_v<First, const char*>) {
      fprintf(stderr, "%lld %s %s -> %d\n", static_cast<long long>(number), name, first, st);
    } else {
      fprintf(stderr, "%lld %s -> %d\n", static_cast<long long>(number), name, st);
    }
  }
  static void tell(int64_t number, IoStatus st) {
    fprintf(stderr, "%lld %s -> %d\n", static_cast<long long>(number), name, st);
  }
};

inline const talox::Platform& gatedPlatform() {
  // Every entry of the table: one added to the seam must be gated here too.
  static_assert(sizeof(talox::Platform) == 58 * sizeof(void (*)()), "gate the new entry of the platform table");
  static const talox::Platform table = [] {
    talox::Platform t = platform();
#define TALOX_GATED(entry)                                                              \
  using Gated_##entry = Gated<&talox::Platform::entry, decltype(talox::Platform::entry)>; \
  Gated_##entry::name = #entry;                                                           \
  t.entry = Gated_##entry::call
    TALOX_GATED(openRead);
    TALOX_GATED(openReadWrite);
    TALOX_GATED(createExclusive);
    TALOX_GATED(openDirectory);
    TALOX_GATED(read);
    TALOX_GATED(write);
    TALOX_GATED(seek);
    TALOX_GATED(statHandle);
    TALOX_GATED(statPath);
    TALOX_GATED(linkStatus);
    TALOX_GATED(readLink);
    TALOX_GATED(truncate);
    TALOX_GATED(appendOnly);
    TALOX_GATED(sync);
    TALOX_GATED(close);
    TALOX_GATED(changeOwner);
    TALOX_GATED(changeMode);
    TALOX_GATED(remove);
    TALOX_GATED(link);
    TALOX_GATED(rename);
    TALOX_GATED(listDirectory);
    TALOX_GATED(lockExclusive);
    TALOX_GATED(changeDirectory);
    TALOX_GATED(duplicate);
    TALOX_GATED(fileSystemType);
    TALOX_GATED(watchOpen);
    TALOX_GATED(watchAdd);
    TALOX_GATED(watchRead);
    TALOX_GATED(createNew);
    TALOX_GATED(accessible);
    TALOX_GATED(renameAt);
    TALOX_GATED(raiseOpenFiles);
    TALOX_GATED(readAcl);
    TALOX_GATED(writeAcl);
    TALOX_GATED(removeAcl);
    TALOX_GATED(openReadNoFollow);
    TALOX_GATED(lookUpUser);
    TALOX_GATED(switchUser);
    TALOX_GATED(currentDirectory);
    TALOX_GATED(openDirectoryAt);
    TALOX_GATED(linkStatusAt);
    TALOX_GATED(readLinkAt);
    TALOX_GATED(enterDirectoryHandle);
    TALOX_GATED(openReadWriteNoFollow);
    TALOX_GATED(localTimeOfDay);
    TALOX_GATED(handleFileSystemType);
    TALOX_GATED(createLockFile);
    TALOX_GATED(touchLockFile);
    TALOX_GATED(hostName);
    TALOX_GATED(probeProcess);
    TALOX_GATED(catchSignal);
#undef TALOX_GATED
    return t;
  }();
  return table;
}

}  // namespace fuzzing::memfs
