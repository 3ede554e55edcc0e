// The POSIX side of the seam: the only place that makes system calls and
// turns errno into an IoStatus. Each entry is the plain call; what to do when
// it fails is decided above.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <lockfile.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/platform.h"
#include "support/status.h"

namespace talox {

namespace {

// A call that failed without setting errno becomes EIO, because 0 would read as success to the
// caller.
IoStatus lastError() { return errno != 0 ? errno : EIO; }

// --- what the system refused ------------------------------------------------

// The refusals kept, and the path each open handle was opened at (by its
// number; empty for the handles the process was started with).
std::vector<Refusal> refused;
// Indexed by descriptor number and only ever grown; closeHandle empties an entry, since the system
// hands a closed number out again for another file.
std::vector<std::string> handlePaths;
// More than a run's looks at 1,000 areas can leave behind one failure.
constexpr size_t refusalsKept = 1024;

// The reference points into handlePaths and is good only until setPathOf changes that entry or
// makes the vector grow; posixClose and posixDuplicate take a copy for this reason.
const std::string& pathOf(int handle) {
  static const std::string unknown;
  return handle >= 0 && static_cast<size_t>(handle) < handlePaths.size() ? handlePaths[handle] : unknown;
}

// Grows the table to reach the handle: with 3 entries, handle 7 makes it 8 long and leaves 3 to 6
// empty, which pathOf reports like unknown handles.
void setPathOf(int handle, std::string_view path) {
  if (handle < 0) return;
  if (handlePaths.size() <= static_cast<size_t>(handle)) handlePaths.resize(static_cast<size_t>(handle) + 1);
  handlePaths[static_cast<size_t>(handle)].assign(path);
}

// `status` (when not 0) refused an operation on `path`.
IoStatus onPath(std::string_view path, IoStatus status, bool writing) {
  // The status passes through unchanged, so a call can be wrapped in a return statement; success
  // leaves the list as it is.
  if (status != 0) noteRefusal(path, status, writing);
  return status;
}

// A handle without a known path gives an empty one, which noteRefusal drops, so such a failure
// reaches the caller but not the list.
IoStatus onHandle(int handle, IoStatus status, bool writing) { return onPath(pathOf(handle), status, writing); }

// A status or link status: a missing name is what it asks about.
IoStatus onLook(std::string_view path, IoStatus status) {
  // Other failures, such as EACCES on a directory along the way, are recorded as refusals to read.
  return status == ENOENT ? status : onPath(path, status, false);
}

// `path` was opened as `handle`: the handle is known by it, and what kept
// the path from being opened so is past.
void opened(int handle, std::string_view path, bool writing) {
  setPathOf(handle, path);
  // An open for writing clears any refusal of the path, while one for reading leaves a refused
  // write standing: a file that opens read-only may still be refused for writing.
  std::erase_if(refused, [&](const Refusal& r) { return r.path == path && (writing || !r.writing); });
}

IoStatus closeHandle(int handle) {
  // The path goes before the descriptor does, so that the number never carries an old name once
  // the system can reuse it. close is not repeated after EINTR, as Linux has freed the number by
  // then and a second close could hit another file.
  setPathOf(handle, {});
  return ::close(handle) != 0 ? lastError() : 0;
}

// The path an entry `name` of the directory open as `directory` has; empty
// when the directory's path is unknown.
std::string pathAt(int directory, const char* name) {
  // A name relative to the working directory, or an absolute one, is already the path that the
  // other entries would record.
  if (directory == AT_FDCWD || name[0] == '/') return name;
  const std::string& holder = pathOf(directory);
  if (holder.empty()) return {};
  // The root needs no second slash: "/" and "etc" give "/etc", while "/usr" and "lib" give
  // "/usr/lib".
  return holder == "/" ? holder + name : holder + "/" + name;
}

// open(2), again as long as a signal interrupts it; a file it creates gets
// `mode` less the umask.
IoStatus openWithFlags(const char* path, int flags, int& handle, mode_t mode = 0666) {
  // Creating counts as writing whatever the access mode, because it needs write permission in the
  // directory.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0;
  while (true) {
    // O_CLOEXEC is added here so that no caller can forget it; the mode has an effect only when
    // the flags create a file.
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      opened(fd, path, writing);
      handle = fd;
      return 0;
    }
    if (errno != EINTR) return onPath(path, lastError(), writing);
  }
}

IoStatus posixOpenRead(const char* path, int& handle) {
  // O_NONBLOCK stays set on the handle, so a later read from an empty FIFO that has a writer gives
  // EAGAIN instead of waiting.
  return openWithFlags(path, O_RDONLY | O_NONBLOCK, handle);
}

IoStatus posixOpenReadWrite(const char* path, int& handle) {
  return openWithFlags(path, O_RDWR | O_NONBLOCK, handle);
}

IoStatus posixCreateExclusive(const char* path, int& handle) {
  return openWithFlags(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, handle, 0600);
}

IoStatus posixCreateNew(const char* path, int& handle) {
  // The mode is the default 0666 of openWithFlags: a umask of 022 makes it 0644.
  return openWithFlags(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, handle);
}

IoStatus posixAccessible(const char* path, int mode) {
  // The header spells these values as plain numbers; the build stops here if the system's differ.
  static_assert(accessWrite == W_OK && accessSearch == X_OK);
  return onPath(path, faccessat(AT_FDCWD, path, mode, AT_EACCESS) != 0 ? lastError() : 0, (mode & W_OK) != 0);
}

IoStatus posixRenameAt(int directory, const char* from, const char* to) {
  // The code is saved before anything is noted, since building the paths and the list may change
  // errno.
  const IoStatus st = renameat(directory, from, directory, to) != 0 ? lastError() : 0;
  // The system does not tell which of the two names it refused, so both are recorded; on success
  // neither is.
  onPath(pathAt(directory, from), st, true);
  return onPath(pathAt(directory, to), st, true);
}

IoStatus posixRaiseOpenFiles(int64_t& limit) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return lastError();
  if (files.rlim_cur != files.rlim_max) {
    rlim_t wanted = files.rlim_max;
    files.rlim_cur = wanted;
    // The failed call leaves the wanted value in `files`, so the limits are read again to report
    // the one really in force. A limit that could not be raised is thus still a success, with the
    // old number in `limit`.
    if (setrlimit(RLIMIT_NOFILE, &files) != 0 && getrlimit(RLIMIT_NOFILE, &files) != 0) return lastError();
  }
  // RLIM_INFINITY is the largest unsigned value and would turn into -1 in a plain cast, so it is
  // mapped to the largest signed one.
  limit = files.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(files.rlim_cur);
  return 0;
}

IoStatus posixOpenDirectory(const char* path, int& handle) {
  return openWithFlags(path, O_RDONLY | O_DIRECTORY, handle);
}

IoStatus posixRead(int handle, void* buffer, int32_t want, int32_t& got) {
  // Set first so that a failure reports no bytes; 0 bytes together with status 0 is the end of the
  // file when something was asked for.
  got = 0;
  while (true) {
    ssize_t n = ::read(handle, buffer, static_cast<size_t>(want));
    if (n >= 0) {
      got = static_cast<int32_t>(n);
      return 0;
    }
    if (errno != EINTR) return onHandle(handle, lastError(), false);
  }
}

IoStatus posixWrite(int handle, const void* buffer, int32_t length, int32_t& written) {
  written = 0;
  const char* from = static_cast<const char*>(buffer);
  // Each round goes on where the last one stopped: if 60 of 100 bytes were taken, the next write
  // starts at offset 60 with 40 left. A length of 0 makes no system call.
  while (written < length) {
    ssize_t n = ::write(handle, from + written, static_cast<size_t>(length - written));
    if (n > 0) {
      written += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return 0;  // no byte taken and no reason given: `written` says so
    // `written` keeps what went out in earlier rounds, so a caller can see a partial write next to
    // the error.
    return onHandle(handle, lastError(), true);
  }
  return 0;
}

IoStatus posixSeek(int handle, int64_t offset) {
  // The new offset is not handed back; a pipe or FIFO has none and gives ESPIPE.
  return onHandle(handle, lseek(handle, static_cast<off_t>(offset), SEEK_SET) < 0 ? lastError() : 0, false);
}

// Shared by the four status calls, so that a file described by path, by handle or by directory
// entry compares equal field by field.
void fillInfo(const struct stat& st, FileInfo& info) {
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.size = st.st_size;
  info.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644. The type lives on in the three flags below, which are all false for a FIFO, socket or
  // device.
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.isLink = S_ISLNK(st.st_mode);
  info.links = st.st_nlink;
}

IoStatus posixStatHandle(int handle, FileInfo& info) {
  struct stat st;
  if (fstat(handle, &st) != 0) return onHandle(handle, lastError(), false);
  fillInfo(st, info);
  return 0;
}

IoStatus posixStatPath(const char* path, FileInfo& info) {
  struct stat st;
  // stat follows links, so a link whose target is gone gives ENOENT here, though posixLinkStatus
  // still describes the link itself.
  if (stat(path, &st) != 0) return onLook(path, lastError());
  fillInfo(st, info);
  return 0;
}

IoStatus posixLinkStatus(const char* path, FileInfo& info) {
  struct stat st;
  if (lstat(path, &st) != 0) return onLook(path, lastError());
  fillInfo(st, info);
  return 0;
}

IoStatus posixReadLink(const char* path, std::string& target) {
  char buffer[4096];
  ssize_t n = readlink(path, buffer, sizeof buffer);
  if (n < 0) return onPath(path, lastError(), false);
  // readlink cuts a long target without an error, so a full buffer cannot be told from a cut one:
  // 4095 bytes are accepted, 4096 are not.
  if (static_cast<size_t>(n) == sizeof buffer) return ENAMETOOLONG;
  target.assign(buffer, static_cast<size_t>(n));
  return 0;
}

IoStatus posixTruncate(int handle, int64_t length) {
  // The handle's offset does not move with the length; a writer that shortens a file must seek, or
  // its next write leaves a gap of zeros.
  return onHandle(handle, ftruncate(handle, static_cast<off_t>(length)) != 0 ? lastError() : 0, true);
}

IoStatus posixAppendOnly(int handle) {
  int flags = fcntl(handle, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the present ones are read first; otherwise
  // O_NONBLOCK would be lost.
  if (flags < 0 || fcntl(handle, F_SETFL, flags | O_APPEND) != 0) return onHandle(handle, lastError(), true);
  return 0;
}

// Errors of earlier writes may surface only here, which is why a failure counts as a refused
// write.
IoStatus posixSync(int handle) { return onHandle(handle, fsync(handle) != 0 ? lastError() : 0, true); }

IoStatus posixClose(int handle) {
  // A copy, because closeHandle empties the entry before the result is recorded under this path.
  const std::string path = pathOf(handle);
  return onPath(path, closeHandle(handle), true);
}

IoStatus posixChangeOwner(int handle, int64_t owner, int64_t group) {
  // An id of -1 becomes the all-ones value that fchown takes as "leave unchanged". A failure is
  // returned without being recorded as a refusal.
  return fchown(handle, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0 ? lastError() : 0;
}

IoStatus posixChangeMode(int handle, uint32_t mode) {
  // Unlike the mode given to open, this one is not reduced by the umask.
  return onHandle(handle, fchmod(handle, static_cast<mode_t>(mode)) != 0 ? lastError() : 0, true);
}

// The refusal is noted under the file's own name, although unlink needs write permission in the
// directory that holds it.
IoStatus posixRemove(const char* path) { return onPath(path, unlink(path) != 0 ? lastError() : 0, true); }

// Either name of a rename may be the one refused.
IoStatus onBoth(const char* from, const char* to, IoStatus status) {
  onPath(from, status, true);
  return onPath(to, status, true);
}

IoStatus posixLink(const char* from, const char* to) { return onBoth(from, to, ::link(from, to) != 0 ? lastError() : 0); }

// An existing `to` is replaced, where link would fail with EEXIST.
IoStatus posixRename(const char* from, const char* to) { return onBoth(from, to, ::rename(from, to) != 0 ? lastError() : 0); }

// getdents64(2) into a buffer of its own: opendir's buffer would come from
// the heap and go back to it for every listing.
IoStatus posixListDirectory(const char* path, std::vector<std::string>& names) {
  // Cleared before the open, so a directory that cannot be opened leaves no old names; an error
  // midway leaves those read so far.
  names.clear();
  int fd = -1;
  IoStatus st = openWithFlags(path, O_RDONLY | O_DIRECTORY, fd);
  if (st != 0) return st;
  // The records are read in place through a cast, so the buffer needs their alignment.
  alignas(struct dirent64) char buffer[16384];
  while (true) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = n < 0 ? onPath(path, lastError(), false) : 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length, and d_reclen, padding included, leads to the next one; `entry`
      // still points at the current one after the step.
      at += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  // The listing's own status is what counts, so the result of the close is dropped.
  closeHandle(fd);
  return st;
}

IoStatus posixLockExclusive(int handle, bool wait) {
  // EINTR is passed on rather than retried, so a signal caught through posixCatchSignal can end
  // the wait. The lock belongs to the open file, shared by copies made with posixDuplicate, and
  // lasts until the last of them is closed.
  return flock(handle, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0 ? lastError() : 0;
}

uint32_t posixEffectiveUser() { return geteuid(); }

int64_t posixClockNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // This clock can be set back, so a later call may give a smaller number.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Relative paths name other files from a new working directory: what was
// refused before is forgotten.
IoStatus posixChangeDirectory(const char* path) {
  if (::chdir(path) != 0) return onPath(path, lastError(), false);
  // Absolute paths are dropped along with relative ones. A failed chdir keeps the list, as the
  // paths still mean the same files.
  forgetRefusals();
  return 0;
}

IoStatus posixDuplicate(int handle, int& copy) {
  // Plain dup would leave the copy open across exec. The copy shares the offset and status flags
  // with the original.
  int fd = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return onHandle(handle, lastError(), false);
  // The temporary string is needed: setPathOf may grow handlePaths and move the very string that
  // pathOf refers to.
  setPathOf(fd, std::string(pathOf(handle)));
  copy = fd;
  return 0;
}

IoStatus posixFileSystemType(const char* path, int64_t& type) {
  struct statfs info;
  if (statfs(path, &info) != 0) return lastError();
  type = static_cast<int64_t>(info.f_type);
  return 0;
}

IoStatus posixWatchOpen(int& handle) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return lastError();
  // An inotify descriptor has no path, so failures on it are not recorded as refusals.
  setPathOf(fd, {});
  handle = fd;
  return 0;
}

IoStatus posixWatchAdd(int handle, const char* path, WatchKind kind, int& watch) {
  // Content changes of the entries are not asked for, only their coming, going and attributes.
  // IN_ONLYDIR and IN_EXCL_UNLINK are options rather than events; the latter silences entries
  // already unlinked but still open.
  const uint32_t directoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
  const uint32_t fileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  const uint32_t events = (kind == WatchKind::directory ? directoryEvents : fileEvents) | IN_DONT_FOLLOW;
  // Watching the same object again replaces its event mask, so the kind given last holds. ENOSPC
  // here speaks of the limit on watches, not of a full disk.
  int wd = inotify_add_watch(handle, path, events);
  if (wd < 0) return lastError();
  watch = wd;
  return 0;
}

IoStatus posixWatchRead(int handle, std::vector<WatchEvent>& events) {
  events.clear();
  alignas(struct inotify_event) char buffer[16384];
  // A read that leaves room for the largest event took every one waiting.
  constexpr ssize_t roomForOneMore = sizeof(struct inotify_event) + NAME_MAX + 1;
  while (true) {
    ssize_t n;
    do {
      n = ::read(handle, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // EAGAIN after an earlier full read only means that the queue is now drained, so the events
    // gathered count as success.
    if (n < 0) return errno == EAGAIN && !events.empty() ? 0 : lastError();
    if (n == 0) return EIO;
    for (const char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(at);
      // `len` includes the padding after the name, so this step lands exactly on the next event.
      at += sizeof(struct inotify_event) + event->len;
      WatchEvent& out = events.emplace_back();
      out.watch = event->wd;
      // The kernel's queue ran over and events were lost; such an event has watch number -1 and no
      // name.
      out.overflow = (event->mask & IN_Q_OVERFLOW) != 0;
      // A rename arrives as two events, a removal under the old name and an addition under the new
      // one. An event of another sort leaves `entry` at its default.
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) out.entry = WatchEvent::Entry::added;
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) out.entry = WatchEvent::Entry::removed;
      if (event->len > 0) out.name = event->name;  // NUL-padded
    }
    // The largest event takes 16 + 255 + 1 = 272 bytes, so a read of at most 16384 - 272 = 16112
    // bytes ends the loop; a longer one may have left events behind.
    if (n <= static_cast<ssize_t>(sizeof buffer) - roomForOneMore) return 0;
  }
}

// Where the kernel keeps a file's access ACL.
constexpr const char* accessAcl = "system.posix_acl_access";

// No ACL, or a file system that keeps none, is an answer, not a refusal.
IoStatus onAcl(int handle, IoStatus status) {
  return status == ENODATA || status == ENOTSUP || status == EOPNOTSUPP ? status : onHandle(handle, status, true);
}

IoStatus posixReadAcl(int handle, std::string& value) {
  value.clear();
  while (true) {
    // A call with no room returns only the size, which sets the buffer for the real read.
    ssize_t size = fgetxattr(handle, accessAcl, nullptr, 0);
    if (size < 0) return onAcl(handle, lastError());
    value.resize(static_cast<size_t>(size));
    ssize_t got = fgetxattr(handle, accessAcl, value.data(), value.size());
    if (got >= 0 && static_cast<size_t>(got) <= value.size()) {
      value.resize(static_cast<size_t>(got));
      return 0;
    }
    // Another process set a longer ACL between the two calls (asked with no
    // room at all, the call gives the size again): ask anew.
    if (got >= 0 || errno == ERANGE) continue;
    // The string was already resized, so it is emptied to keep filler bytes from passing for an
    // ACL.
    value.clear();
    return onAcl(handle, lastError());
  }
}

IoStatus posixWriteAcl(int handle, const std::string& value) {
  // Flags of 0 create the attribute or replace it. Here a file system without ACLs does count as a
  // refusal, since onHandle is used and not onAcl.
  return onHandle(handle, fsetxattr(handle, accessAcl, value.data(), value.size(), 0) != 0 ? lastError() : 0, true);
}

IoStatus posixRemoveAcl(int handle) { return onAcl(handle, fremovexattr(handle, accessAcl) != 0 ? lastError() : 0); }
IoStatus posixOpenReadNoFollow(const char* path, int& handle) {
  // O_NOFOLLOW guards only the last name; links in the directories before it are followed.
  // O_NOCTTY keeps a terminal opened this way from becoming the controlling one.
  return openWithFlags(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, handle);
}

uint32_t posixRealUser() { return getuid(); }

IoStatus posixLookUpUser(uint32_t user, UserEntry& entry) {
  struct passwd record;
  struct passwd* found = nullptr;
  std::vector<char> buffer(1024);
  int rc;
  // The buffer grows fourfold from 1024 to 1048576 bytes, six tries in all; ERANGE at the last
  // size is returned.
  while ((rc = getpwuid_r(static_cast<uid_t>(user), &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 4);
  }
  if (rc != 0) return rc;
  // getpwuid_r reports a missing user as success with a null result.
  if (found == nullptr) return ENOENT;
  // The record's strings lie in `buffer`, which must stay alive and unchanged until getgrouplist
  // has used the name.
  entry.name = record.pw_name;
  entry.group = record.pw_gid;
  std::vector<gid_t> groups(16);
  while (true) {
    int count = static_cast<int>(groups.size());
    // For a user in 40 groups the first call, with room for 16, fails and sets count to 40; the
    // second one fits.
    if (getgrouplist(record.pw_name, record.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // Too small: count now says how many there are.
    if (count <= static_cast<int>(groups.size())) return EOVERFLOW;
    groups.resize(static_cast<size_t>(count));
  }
  entry.groups.assign(groups.begin(), groups.end());
  return 0;
}

IoStatus posixSwitchUser(uint32_t user, uint32_t group, const std::vector<uint32_t>& groups) {
  std::vector<gid_t> list(groups.begin(), groups.end());
  // Groups go first and the user last, because giving up root also gives up the right to change
  // the groups. A failure midway leaves the earlier steps in force, so the caller must not carry
  // on as if nothing had changed.
  if (setgroups(list.size(), list.data()) != 0) return lastError();
  const gid_t g = static_cast<gid_t>(group);
  if (setresgid(g, g, g) != 0) return lastError();
  const uid_t u = static_cast<uid_t>(user);
  if (setresuid(u, u, u) != 0) return lastError();
  return 0;
}

IoStatus posixCurrentDirectory(std::string& path) {
  std::vector<char> buffer(PATH_MAX);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // A deep directory can have a path longer than PATH_MAX, so the buffer doubles up to 1 MiB;
    // other errors end the search at once.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return lastError();
    buffer.resize(buffer.size() * 2);
  }
  path = buffer.data();
  return 0;
}

// Lets the header's constant go straight into the calls below and be recognised by pathAt.
static_assert(workingDirectoryHandle == AT_FDCWD);

IoStatus posixOpenDirectoryAt(int directory, const char* name, int& handle) {
  while (true) {
    // O_NOFOLLOW covers only the last component, so a walk that must see each link has to pass one
    // name at a time.
    int fd = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      opened(fd, pathAt(directory, name), false);
      handle = fd;
      return 0;
    }
    if (errno != EINTR) return onPath(pathAt(directory, name), lastError(), false);
  }
}

IoStatus posixLinkStatusAt(int directory, const char* name, FileInfo& info) {
  struct stat st;
  if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return onLook(pathAt(directory, name), lastError());
  fillInfo(st, info);
  return 0;
}

IoStatus posixReadLinkAt(int directory, const char* name, std::string& target) {
  char buffer[4096];
  ssize_t n = readlinkat(directory, name, buffer, sizeof buffer);
  if (n < 0) return onPath(pathAt(directory, name), lastError(), false);
  if (static_cast<size_t>(n) == sizeof buffer) return ENAMETOOLONG;
  target.assign(buffer, static_cast<size_t>(n));
  return 0;
}

IoStatus posixEnterDirectoryHandle(int handle) {
  if (::fchdir(handle) != 0) return onHandle(handle, lastError(), false);
  // As after chdir, relative paths now name other files.
  forgetRefusals();
  return 0;
}

IoStatus posixOpenReadWriteNoFollow(const char* path, int& handle) {
  return openWithFlags(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, handle);
}

IoStatus posixLocalTimeOfDay(int64_t seconds, TimeOfDay& time) {
  const time_t at = static_cast<time_t>(seconds);
  struct tm local;
  // Null when the year does not fit the field of struct tm.
  if (localtime_r(&at, &local) == nullptr) return EOVERFLOW;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  return 0;
}

IoStatus posixHandleFileSystemType(int handle, int64_t& type) {
  struct statfs info;
  if (fstatfs(handle, &info) != 0) return lastError();
  type = static_cast<int64_t>(info.f_type);
  return 0;
}

IoStatus posixCreateLockFile(const char* path) {
  // The library may fail without setting errno; cleared here, it then yields EIO and not the code
  // of some earlier call.
  errno = 0;
  const int made = lockfile_create(path, 0, 0);
  const IoStatus why = lastError();
  switch (made) {
    case L_SUCCESS: return 0;
    case L_MAXTRYS: return EWOULDBLOCK;  // another lock file stands there
    case L_NAMELEN: return ENAMETOOLONG;
    // The unique file's name holds the process id, a clock nibble and the
    // host's name: one left by a process of the same id is gone in a second.
    case L_TMPLOCK: return why == EEXIST ? EWOULDBLOCK : why;
    default: return why;
  }
}

// Renews the age by which createLockFile judges a lock file abandoned, so a long-time holder must
// call it regularly.
IoStatus posixTouchLockFile(const char* path) { return lockfile_touch(path) != 0 ? lastError() : 0; }

int64_t posixProcessId() { return getpid(); }

IoStatus posixHostName(std::string& name) {
  char buffer[HOST_NAME_MAX + 1];
  if (gethostname(buffer, sizeof buffer) != 0) return lastError();
  // A name that was cut to fit may come without its terminator.
  buffer[sizeof buffer - 1] = '\0';
  name = buffer;
  return 0;
}

IoStatus posixProbeProcess(int64_t process) {
  // kill takes 0 as the caller's own group and -1 as every process it may signal, and the cast
  // would turn 4294967301 into process 5.
  if (process <= 0 || process > INT32_MAX) return ESRCH;  // never a group, never every process
  return ::kill(static_cast<pid_t>(process), 0) != 0 ? lastError() : 0;
}

void posixPause(int64_t ns) {
  // 1500000000 ns become 1 second and 500000000 ns, as tv_nsec must stay below one second.
  struct timespec left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // The remaining time is written back into `left`, so signals do not shorten the pause, and a
  // caller sees them only after it.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

IoStatus posixCatchSignal(int signal, void (*handler)(int)) {
  struct sigaction action;
  // Zeroed flags mean neither SA_RESTART nor SA_RESETHAND: waits are interrupted, and the handler
  // stays for the next signal.
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler != nullptr ? handler : SIG_DFL;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) != 0 ? lastError() : 0;
}

// With the default action restored first, a signal such as SIGTERM raised here ends the process as
// killed by that signal.
void posixRaiseSignal(int signal) { raise(signal); }

// A handle that cannot be asked counts as no terminal.
bool posixIsTerminal(int handle) { return isatty(handle) == 1; }

// The initialisers must follow the order of the members in Platform. An entry left out would be a
// null pointer and still compile, so each new member needs its line here.
const Platform posixTable = {
    .openRead = posixOpenRead,
    .openReadWrite = posixOpenReadWrite,
    .openReadNoFollow = posixOpenReadNoFollow,
    .openReadWriteNoFollow = posixOpenReadWriteNoFollow,
    .createExclusive = posixCreateExclusive,
    .createNew = posixCreateNew,
    .openDirectory = posixOpenDirectory,
    .read = posixRead,
    .write = posixWrite,
    .seek = posixSeek,
    .truncate = posixTruncate,
    .appendOnly = posixAppendOnly,
    .sync = posixSync,
    .close = posixClose,
    .duplicate = posixDuplicate,
    .statHandle = posixStatHandle,
    .handleFileSystemType = posixHandleFileSystemType,
    .changeOwner = posixChangeOwner,
    .changeMode = posixChangeMode,
    .readAcl = posixReadAcl,
    .writeAcl = posixWriteAcl,
    .removeAcl = posixRemoveAcl,
    .lockExclusive = posixLockExclusive,
    .isTerminal = posixIsTerminal,
    .statPath = posixStatPath,
    .linkStatus = posixLinkStatus,
    .readLink = posixReadLink,
    .accessible = posixAccessible,
    .fileSystemType = posixFileSystemType,
    .listDirectory = posixListDirectory,
    .remove = posixRemove,
    .link = posixLink,
    .rename = posixRename,
    .renameAt = posixRenameAt,
    .changeDirectory = posixChangeDirectory,
    .currentDirectory = posixCurrentDirectory,
    .openDirectoryAt = posixOpenDirectoryAt,
    .linkStatusAt = posixLinkStatusAt,
    .readLinkAt = posixReadLinkAt,
    .enterDirectoryHandle = posixEnterDirectoryHandle,
    .watchOpen = posixWatchOpen,
    .watchAdd = posixWatchAdd,
    .watchRead = posixWatchRead,
    .createLockFile = posixCreateLockFile,
    .touchLockFile = posixTouchLockFile,
    .effectiveUser = posixEffectiveUser,
    .realUser = posixRealUser,
    .lookUpUser = posixLookUpUser,
    .switchUser = posixSwitchUser,
    .raiseOpenFiles = posixRaiseOpenFiles,
    .processId = posixProcessId,
    .hostName = posixHostName,
    .probeProcess = posixProbeProcess,
    .catchSignal = posixCatchSignal,
    .raiseSignal = posixRaiseSignal,
    .clockNs = posixClockNs,
    .localTimeOfDay = posixLocalTimeOfDay,
    .pause = posixPause,
};

}  // namespace

const Platform* platform = &posixTable;

// Gives the real table even while `platform` points to a fake, so a fake can pass calls on to it.
const Platform& posixPlatform() { return posixTable; }

// The live list, oldest first; later calls through the table change it, so copy what must be kept.
const std::vector<Refusal>& systemRefusals() { return refused; }

void noteRefusal(std::string_view path, IoStatus status, bool writing) {
  if (path.empty()) return;
  // One refusal per path: the new one replaces the old, whether that was for reading or writing,
  // and moves to the end. `path` must therefore not point into the list itself.
  std::erase_if(refused, [&](const Refusal& r) { return r.path == path; });
  // At 1024 entries the oldest makes room.
  if (refused.size() >= refusalsKept) refused.erase(refused.begin());
  refused.push_back({std::string(path), status, writing});
}

// Only the refusals go; the paths of open handles stay known.
void forgetRefusals() { refused.clear(); }

}  // namespace talox
