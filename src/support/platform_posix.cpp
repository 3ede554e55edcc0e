// The POSIX side of the seam: the only place that makes system calls, turns
// errno into an IoStatus and maps the system's paths (either separator, names
// in any case) to real ones.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>

#include "support/platform.h"

namespace talox {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char foldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

IoStatus lastError() { return errno != 0 ? errno : EIO; }

// What a directory holds under one name, ASCII case ignored: whether the
// exact entry exists, how many entries fold to the name (-1 when not
// counted) and the smallest of them in byte order.
struct NameMatch {
  bool exact = false;
  int variants = 0;
  std::string smallest;
};

// The name under which a component is found: the exact entry when there is
// one, else the smallest entry in byte order that equals it with ASCII case
// ignored. Empty when neither exists.
std::string answerOf(const NameMatch& match, std::string_view component) {
  return match.exact ? std::string(component) : match.smallest;
}

// `directory` is a real path that is empty (the current directory) or ends in
// "/".
NameMatch findName(const std::string& directory, std::string_view component) {
  NameMatch match;
  std::string exact = directory;
  exact.append(component);
  struct stat st;
  if (lstat(exact.c_str(), &st) == 0) {
    match.exact = true;
    match.variants = -1;
    return match;
  }
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return match;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!equalFolded(name, component)) continue;
    ++match.variants;
    if (match.smallest.empty() || name < match.smallest) match.smallest = name;
  }
  closedir(dir);
  return match;
}

// Looking a name up may mean listing a directory of hundreds of entries, and
// the same few paths are resolved again for every list that is rewritten. So
// the answers are kept per directory, and the kernel tells of every change to
// a directory whose answers are kept (inotify): an entry created, removed or
// renamed updates or drops the answers for its name, and anything larger (a
// directory moved, the event queue overflowing) drops everything. Events are
// taken in before every resolution, so an answer is never older than the
// last change that completed before it was asked for. Where the kernel
// cannot watch a directory, its names are looked up afresh every time.
struct DirAnswers {
  int watch = -1;
  std::unordered_map<std::string, NameMatch> names;  // component -> what it finds
};

// A file whose changes a caller wants to know of (the mailer's control file).
struct FileWatch {
  int directoryWatch = -1;  // the watch of the directory holding it
  std::string name;         // its name there
  int watch = -1;         // the file's own watch
  bool changed = false;
};

class ChangeWatcher {
 public:
  // Takes in the events that are waiting.
  void takeEvents() {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buffer[16384];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;  // nothing waiting (EAGAIN) or the watcher broke
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(at);
        at += sizeof(struct inotify_event) + event->len;
        if (!apply(*event)) {
          restart();
          return;
        }
      }
    }
  }

  // The kept answers of `directory`, watched from now on; null when it cannot
  // be watched. Call takeEvents first. A directory reached under several
  // spellings (relative and absolute, through "." or a link) is one watch
  // with one set of answers.
  DirAnswers* answersFor(const std::string& directory) {
    auto known = watchOfPath_.find(directory);
    if (known != watchOfPath_.end()) return &dirs_[known->second];
    if (!start() || watchOfPath_.size() >= maxDirectories) return nullptr;
    int watch = inotify_add_watch(fd_, directory.empty() ? "." : directory.c_str(), dirEvents);
    if (watch < 0) return nullptr;
    watchOfPath_[directory] = watch;
    pathsOfWatch_[watch].push_back(directory);
    DirAnswers& answers = dirs_[watch];
    answers.watch = watch;
    return &answers;
  }

  // Counts the events seen for a directory, to tell whether any came in
  // while an answer was being found.
  uint64_t eventCount(int watch) const {
    auto seen = eventsOf_.find(watch);
    return seen == eventsOf_.end() ? 0 : seen->second;
  }

  int watchFile(const std::string& real) {
    if (files_.size() >= maxWatchedFiles) restart();
    if (!start()) return -1;
    size_t slash = real.find_last_of('/');
    FileWatch file;
    DirAnswers* directory =
        answersFor(slash == std::string::npos ? std::string() : real.substr(0, slash + 1));
    if (directory == nullptr) return -1;
    file.directoryWatch = directory->watch;
    file.name = real.substr(slash == std::string::npos ? 0 : slash + 1);
    file.watch = inotify_add_watch(fd_, real.c_str(), fileEvents);
    if (file.watch < 0) return -1;
    files_.push_back(file);
    return static_cast<int>(files_.size()) - 1 + generation_ * maxFiles;
  }

  bool unchangedSince(int token) {
    takeEvents();
    if (token < 0 || token / maxFiles != generation_) return false;
    size_t index = static_cast<size_t>(token % maxFiles);
    return index < files_.size() && !files_[index].changed;
  }

 private:
  static constexpr uint32_t dirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  static constexpr uint32_t fileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                         IN_MOVE_SELF;
  static constexpr size_t maxDirectories = 8192;
  static constexpr int maxFiles = 1 << 20;
  static constexpr size_t maxWatchedFiles = 1024;

  bool start() {
    if (fd_ >= 0) return true;
    if (failed_) return false;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    failed_ = fd_ < 0;
    return !failed_;
  }

  // Forgets everything; later answers are found afresh.
  void restart() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dirs_.clear();
    watchOfPath_.clear();
    pathsOfWatch_.clear();
    eventsOf_.clear();
    files_.clear();
    ++generation_;
  }

  // False when the event is too large to apply name by name.
  bool apply(const struct inotify_event& event) {
    if (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // A watched file going away only concerns that file's watchers.
      bool fileWatch = false;
      for (FileWatch& file : files_) {
        if (file.watch == event.wd && !(event.mask & IN_Q_OVERFLOW)) file.changed = fileWatch = true;
      }
      return fileWatch;
    }
    for (FileWatch& file : files_) {
      if (file.watch == event.wd) file.changed = true;
    }
    auto dir = dirs_.find(event.wd);
    if (dir == dirs_.end()) return true;  // a file's own watch
    ++eventsOf_[event.wd];
    if (event.len == 0) return !(event.mask & IN_ATTRIB);  // the directory's own access rights
    std::string_view name(event.name);
    for (FileWatch& file : files_) {
      if (file.directoryWatch == event.wd && equalFolded(file.name, name)) file.changed = true;
    }
    // A kept path that goes through this entry (a directory, or a link to
    // one) may now lead elsewhere.
    for (const std::string& path : pathsOfWatch_[event.wd]) {
      std::string below = path + std::string(name) + "/";
      auto next = watchOfPath_.lower_bound(below);
      if (next != watchOfPath_.end() && next->first.compare(0, below.size(), below) == 0) return false;
    }
    // Paths below a directory entry that changed may now lead elsewhere.
    if (event.mask & IN_ISDIR) return !(event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO));
    if (event.mask & IN_ATTRIB) return true;
    DirAnswers& answers = dir->second;
    bool appeared = event.mask & (IN_CREATE | IN_MOVED_TO);
    bool certainlyNew = event.mask & IN_CREATE;
    for (auto it = answers.names.begin(); it != answers.names.end();) {
      bool keep = !equalFolded(it->first, name) ||
                  update(it->second, it->first, name, appeared, certainlyNew);
      it = keep ? std::next(it) : answers.names.erase(it);
    }
    return true;
  }

  // Brings what `component` finds up to date with `name` appearing or going
  // away; false when the new answer cannot be known without a listing.
  static bool update(NameMatch& match, std::string_view component, std::string_view name,
                     bool appeared, bool certainlyNew) {
    if (match.variants < 0) return name != component || appeared;  // exact known, not counted
    bool isExact = name == component;
    if (appeared) {
      bool known = (isExact && match.exact) || name == match.smallest;
      if (known) return true;  // replaced by a rename: still there
      if (!certainlyNew && match.variants > 0) return false;  // maybe an entry not tracked
      if (isExact) match.exact = true;
      ++match.variants;
      if (match.smallest.empty() || name < match.smallest) match.smallest = name;
      return true;
    }
    if (isExact) match.exact = false;
    if (--match.variants <= 0) {
      match.variants = 0;
      match.smallest.clear();
      return true;
    }
    return name != match.smallest;
  }

  int fd_ = -1;
  bool failed_ = false;
  int generation_ = 0;
  std::unordered_map<int, DirAnswers> dirs_;                  // by watch
  std::map<std::string, int> watchOfPath_;                     // real path -> watch
  std::unordered_map<int, std::vector<std::string>> pathsOfWatch_;
  std::unordered_map<int, uint64_t> eventsOf_;
  std::vector<FileWatch> files_;
};

ChangeWatcher watcher;

std::string lookupName(const std::string& directory, std::string_view component) {
  DirAnswers* answers = watcher.answersFor(directory);
  if (answers == nullptr) return answerOf(findName(directory, component), component);
  auto kept = answers->names.find(std::string(component));
  if (kept != answers->names.end()) return answerOf(kept->second, component);
  uint64_t before = watcher.eventCount(answers->watch);
  NameMatch match = findName(directory, component);
  // Keep the answer only if no change came in while it was being found.
  int watch = answers->watch;
  watcher.takeEvents();
  DirAnswers* still = watcher.answersFor(directory);
  if (still != nullptr && still->watch == watch && watcher.eventCount(watch) == before) {
    still->names.emplace(std::string(component), match);
  }
  return answerOf(match, component);
}


// False when the path can name no file (a NUL byte in it).
bool resolve(std::string_view path, std::string& real) {
  real.clear();
  if (path.find('\0') != std::string_view::npos) return false;
  watcher.takeEvents();
  if (!path.empty() && isSeparator(path[0])) real.assign(1, '/');
  bool literal = false;  // once a name is not found, the rest is used as written
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i])) ++i;
    size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    if (end == i) break;
    std::string_view component = path.substr(i, end - i);
    i = end;
    if (!real.empty() && real.back() != '/') real.push_back('/');
    if (literal || component == "." || component == "..") {
      real.append(component);
      continue;
    }
    std::string found = lookupName(real, component);
    if (found.empty()) {
      literal = true;
      real.append(component);
    } else {
      real.append(found);
    }
  }
  if (real.empty()) real.assign(1, '.');
  return true;
}

IoStatus openResolved(std::string_view path, int flags, mode_t mode, int& handle) {
  std::string real;
  if (!resolve(path, real)) return ENOENT;
  int fd = ::open(real.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return lastError();
  handle = fd;
  return 0;
}

IoStatus posixOpenRead(std::string_view path, int& handle) {
  int fd = -1;
  IoStatus st = openResolved(path, O_RDONLY, 0, fd);
  if (st != 0) return st;
  // A directory is not a file, as on the systems the lists come from.
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  handle = fd;
  return 0;
}

IoStatus posixCreateTruncate(std::string_view path, int& handle) {
  return openResolved(path, O_RDWR | O_CREAT | O_TRUNC, 0666, handle);
}

IoStatus posixCreateFresh(std::string_view path, int& handle) {
  std::string real;
  if (!resolve(path, real)) return ENOENT;
  struct stat info;
  if (lstat(real.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    if (unlink(real.c_str()) != 0 && errno != ENOENT) return lastError();
  }
  int fd = ::open(real.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  handle = fd;
  return 0;
}

IoStatus posixOpenUpdate(std::string_view path, int& handle) {
  return openResolved(path, O_WRONLY | O_CREAT, 0666, handle);
}

IoStatus posixRead(int handle, void* buffer, int32_t want, int32_t& got) {
  got = 0;
  while (true) {
    ssize_t n = ::read(handle, buffer, static_cast<size_t>(want));
    if (n >= 0) {
      got = static_cast<int32_t>(n);
      return 0;
    }
    if (errno != EINTR) return lastError();
  }
}

IoStatus posixWrite(int handle, const void* buffer, int32_t length, int32_t& written) {
  written = 0;
  const char* from = static_cast<const char*>(buffer);
  while (written < length) {
    ssize_t n = ::write(handle, from + written, static_cast<size_t>(length - written));
    if (n > 0) {
      written += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No room (a full disk, a quota, a file-size limit): the caller sees a
    // short write, as a full disk reports it.
    if (n == 0 || errno == ENOSPC || errno == EFBIG || errno == EDQUOT) return 0;
    return lastError();
  }
  return 0;
}

IoStatus posixSeek(int handle, int64_t offset) {
  return lseek(handle, static_cast<off_t>(offset), SEEK_SET) < 0 ? lastError() : 0;
}

IoStatus posixTell(int handle, int64_t& offset) {
  off_t at = lseek(handle, 0, SEEK_CUR);
  if (at < 0) return lastError();
  offset = at;
  return 0;
}

void fillInfo(const struct stat& st, FileInfo& info) {
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.size = st.st_size;
  info.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.isDirectory = S_ISDIR(st.st_mode);
}

IoStatus posixStatHandle(int handle, FileInfo& info) {
  struct stat st;
  if (fstat(handle, &st) != 0) return lastError();
  fillInfo(st, info);
  return 0;
}

IoStatus posixStatPath(std::string_view path, FileInfo& info) {
  std::string real;
  if (!resolve(path, real)) return ENOENT;
  struct stat st;
  if (stat(real.c_str(), &st) != 0) return lastError();
  fillInfo(st, info);
  return 0;
}

IoStatus posixTruncate(int handle, int64_t length) {
  return ftruncate(handle, static_cast<off_t>(length)) != 0 ? lastError() : 0;
}

IoStatus posixAppendOnly(int handle) {
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fcntl(handle, F_SETFL, flags | O_APPEND) != 0) return lastError();
  return 0;
}

IoStatus posixSync(int handle) { return fsync(handle) != 0 ? lastError() : 0; }

IoStatus posixClose(int handle) { return ::close(handle) != 0 ? lastError() : 0; }

IoStatus posixCopyOwnership(int handle, const FileInfo& info) {
  // Owner and group only where the process may give them; the bits always.
  // The owner goes first, since changing it may clear set-id bits.
  if (fchown(handle, info.owner, info.group) != 0) {
    if (fchown(handle, static_cast<uid_t>(-1), info.group) != 0) errno = 0;
  }
  return fchmod(handle, info.mode) != 0 ? lastError() : 0;
}

IoStatus posixRemove(std::string_view path) {
  std::string real;
  if (!resolve(path, real)) return ENOENT;
  return unlink(real.c_str()) != 0 ? lastError() : 0;
}

IoStatus posixRenameNoReplace(std::string_view from, std::string_view to) {
  std::string realFrom, realTo;
  if (!resolve(from, realFrom) || !resolve(to, realTo)) return ENOENT;
  if (renameat2(AT_FDCWD, realFrom.c_str(), AT_FDCWD, realTo.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return lastError();
  // A file system without the flag: a hard link also refuses an existing
  // name, and the old name goes once the new one stands.
  if (link(realFrom.c_str(), realTo.c_str()) != 0) return lastError();
  return unlink(realFrom.c_str()) != 0 ? lastError() : 0;
}

IoStatus posixRenameReplace(std::string_view from, std::string_view to) {
  std::string realFrom, realTo;
  if (!resolve(from, realFrom) || !resolve(to, realTo)) return ENOENT;
  return ::rename(realFrom.c_str(), realTo.c_str()) != 0 ? lastError() : 0;
}

IoStatus posixSyncDirectoryOf(std::string_view path) {
  std::string real;
  if (!resolve(path, real)) return ENOENT;
  size_t slash = real.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  IoStatus st = fsync(fd) != 0 ? lastError() : 0;
  ::close(fd);
  return st;
}

void posixListDirectory(std::string_view directory, std::string_view mask,
                        bool (*fits)(std::string_view mask, std::string_view name),
                        std::vector<std::string>& names) {
  names.clear();
  std::string real;
  if (!resolve(directory, real)) return;
  DIR* dir = opendir(real.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && fits(mask, name)) names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
}

int posixWatchFile(std::string_view path) {
  std::string real;
  if (!resolve(path, real)) return -1;
  return watcher.watchFile(real);
}

bool posixUnchangedSince(int watch) { return watcher.unchangedSince(watch); }

const Platform posixTable = {
    posixOpenRead,     posixCreateTruncate,  posixCreateFresh,   posixOpenUpdate,
    posixRead,         posixWrite,           posixSeek,          posixTell,
    posixStatHandle,   posixStatPath,        posixTruncate,      posixAppendOnly,    posixSync,
    posixClose,        posixCopyOwnership,   posixRemove,        posixRenameNoReplace,
    posixRenameReplace, posixSyncDirectoryOf, posixListDirectory, posixWatchFile,
    posixUnchangedSince,
};

}  // namespace

const Platform* platform = &posixTable;

const Platform& posixPlatform() { return posixTable; }

std::string resolvePath(std::string_view path) {
  std::string real;
  resolve(path, real);
  return real;
}

}  // namespace talox
