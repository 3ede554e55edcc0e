// The POSIX side of the seam: the only place that makes system calls, turns
// errno into an IoStatus and maps the system's paths (either separator, names
// in any case) to real ones.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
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
// the answers are kept per directory while the directory provably stays the
// same: same inode and times, last changed safely before the answers were
// found (a change within the same tick of the file system's clock would leave
// the times as they were). The program's own changes (TALOX.TMP created and
// renamed over the list) are applied to the kept answers.
struct DirStamp {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const DirStamp&) const = default;
};

struct DirAnswers {
  DirStamp stamp;
  bool trusted = false;
  std::unordered_map<std::string, NameMatch> names;  // component -> what it finds
};

constexpr size_t maxCachedDirectories = 4096;
std::unordered_map<std::string, DirAnswers> dirCache;

// Whole-second times betray a file system with a coarse clock.
int64_t racyWindowNs(int64_t modifiedNs) {
  return modifiedNs % 1'000'000'000 == 0 ? 2'000'000'000 : 50'000'000;
}

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool stampOf(const std::string& directory, DirStamp& stamp) {
  struct stat st;
  if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0) return false;
  stamp = {st.st_dev, st.st_ino, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  return true;
}

int64_t wallClockNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

std::string lookupName(const std::string& directory, std::string_view component) {
  DirStamp now;
  if (!stampOf(directory, now)) return answerOf(findName(directory, component), component);
  auto known = dirCache.find(directory);
  if (known != dirCache.end() && known->second.trusted && known->second.stamp == now) {
    auto answer = known->second.names.find(std::string(component));
    if (answer != known->second.names.end()) return answerOf(answer->second, component);
  }
  int64_t startedNs = wallClockNs();
  NameMatch match = findName(directory, component);
  if (dirCache.size() >= maxCachedDirectories) dirCache.clear();
  DirAnswers& answers = dirCache[directory];
  if (!answers.trusted || !(answers.stamp == now)) {
    answers.names.clear();
    answers.stamp = now;
    answers.trusted = now.modifiedNs < startedNs - racyWindowNs(now.modifiedNs) &&
                      now.changedNs < startedNs - racyWindowNs(now.changedNs);
  }
  if (answers.trusted) answers.names[std::string(component)] = match;
  return answerOf(match, component);
}

// Brackets a change the program makes itself in the directory of `real`: the
// kept answers are brought up to date and kept under the directory's new
// stamp, if they were valid just before; otherwise they are dropped.
class OwnChange {
 public:
  explicit OwnChange(const std::string& real) {
    size_t slash = real.find_last_of('/');
    directory_ = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
    auto known = dirCache.find(directory_);
    DirStamp before;
    valid_ = known != dirCache.end() && known->second.trusted && stampOf(directory_, before) &&
             known->second.stamp == before;
  }
  OwnChange(const OwnChange&) = delete;
  OwnChange& operator=(const OwnChange&) = delete;

  // The entry `name` of the directory was created or went away.
  void created(std::string_view name) { changes_.push_back({std::string(name), true}); }
  void removed(std::string_view name) { changes_.push_back({std::string(name), false}); }

  ~OwnChange() {
    auto known = dirCache.find(directory_);
    if (known == dirCache.end()) return;
    DirAnswers& answers = known->second;
    DirStamp after;
    if (!valid_ || !stampOf(directory_, after)) {
      answers.trusted = false;
      answers.names.clear();
      return;
    }
    answers.stamp = after;
    for (const Change& change : changes_) apply(answers, change);
  }

 private:
  struct Change {
    std::string name;
    bool created;
  };

  static void apply(DirAnswers& answers, const Change& change) {
    for (auto it = answers.names.begin(); it != answers.names.end();) {
      NameMatch& match = it->second;
      bool keep = true;
      if (equalFolded(it->first, change.name)) {
        if (change.name == it->first) match.exact = change.created;
        if (match.variants < 0) {
          keep = false;  // not counted: find out afresh
        } else if (change.created) {
          ++match.variants;
          if (match.smallest.empty() || change.name < match.smallest) match.smallest = change.name;
        } else if (--match.variants <= 0) {
          match.variants = 0;
          match.smallest.clear();
        } else if (change.name == match.smallest) {
          keep = false;  // the next smallest is not known
        }
      }
      it = keep ? std::next(it) : answers.names.erase(it);
    }
  }

  std::string directory_;
  bool valid_ = false;
  std::vector<Change> changes_;
};

std::string_view baseName(const std::string& real) {
  size_t slash = real.find_last_of('/');
  return slash == std::string::npos ? std::string_view(real) : std::string_view(real).substr(slash + 1);
}

// False when the path can name no file (a NUL byte in it).
bool resolve(std::string_view path, std::string& real) {
  real.clear();
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && isSeparator(path[0])) real = "/";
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
  if (real.empty()) real = ".";
  return true;
}

IoStatus openResolved(std::string_view path, int flags, mode_t mode, int& handle) {
  std::string real;
  if (!resolve(path, real)) return ENOENT;
  int fd;
  if (flags & O_CREAT) {
    // Creating may add the name; whether it did is not known here.
    struct stat before;
    bool existed = lstat(real.c_str(), &before) == 0;
    OwnChange change(real);
    fd = ::open(real.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 && !existed) change.created(baseName(real));
  } else {
    fd = ::open(real.c_str(), flags | O_CLOEXEC, mode);
  }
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
  OwnChange change(real);
  struct stat info;
  if (lstat(real.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    if (unlink(real.c_str()) == 0) change.removed(baseName(real));
    else if (errno != ENOENT) return lastError();
  }
  int fd = ::open(real.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  change.created(baseName(real));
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
  OwnChange change(real);
  if (unlink(real.c_str()) != 0) return lastError();
  change.removed(baseName(real));
  return 0;
}

IoStatus posixRenameNoReplace(std::string_view from, std::string_view to) {
  std::string realFrom, realTo;
  if (!resolve(from, realFrom) || !resolve(to, realTo)) return ENOENT;
  OwnChange leaving(realFrom), arriving(realTo);
  if (renameat2(AT_FDCWD, realFrom.c_str(), AT_FDCWD, realTo.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    // A file system without the flag: a hard link also refuses an existing
    // name, and the old name goes once the new one stands.
    if (link(realFrom.c_str(), realTo.c_str()) != 0) return lastError();
    arriving.created(baseName(realTo));
    if (unlink(realFrom.c_str()) != 0) return lastError();
    leaving.removed(baseName(realFrom));
    return 0;
  }
  arriving.created(baseName(realTo));
  leaving.removed(baseName(realFrom));
  return 0;
}

IoStatus posixRenameReplace(std::string_view from, std::string_view to) {
  std::string realFrom, realTo;
  if (!resolve(from, realFrom) || !resolve(to, realTo)) return ENOENT;
  struct stat target;
  bool replacing = lstat(realTo.c_str(), &target) == 0;
  OwnChange leaving(realFrom), arriving(realTo);
  if (::rename(realFrom.c_str(), realTo.c_str()) != 0) return lastError();
  if (!replacing) arriving.created(baseName(realTo));
  leaving.removed(baseName(realFrom));
  return 0;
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

void posixListDirectory(std::string_view directory, std::vector<std::string>& names) {
  names.clear();
  std::string real;
  if (!resolve(directory, real)) return;
  DIR* dir = opendir(real.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
}

const Platform posixTable = {
    posixOpenRead,     posixCreateTruncate,  posixCreateFresh,   posixOpenUpdate,
    posixRead,         posixWrite,           posixSeek,          posixTell,
    posixStatHandle,   posixStatPath,        posixTruncate,      posixSync,
    posixClose,        posixCopyOwnership,   posixRemove,        posixRenameNoReplace,
    posixRenameReplace, posixSyncDirectoryOf, posixListDirectory,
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
