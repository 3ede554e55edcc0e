// The seam between the program and the operating system: every system call
// goes through the table below, on real paths and open handles, and gives
// the system's answer as it is. What a path of the system means (either
// separator, names in any case), what is kept between lookups and every
// policy (a fallback, a full disk, a temporary file) live above it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/status.h"

namespace talox {

// Each entry is one system call (or the few that one operation needs, such as
// opendir and readdir) and returns the system's error code, 0 for success.
// Paths are real paths; a handle is the system's file descriptor.
struct Platform {
  // --- opening a file by its real path ------------------------------------
  // open(2) with O_RDONLY|O_NONBLOCK: never waits for a FIFO's writer.
  IoStatus (*openRead)(const char* path, int& handle);
  // open(2) with O_RDWR|O_NONBLOCK, the file not created.
  IoStatus (*openReadWrite)(const char* path, int& handle);
  // open(2) with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY: a link as the last
  // name gives ELOOP, and the open never waits for a FIFO's writer.
  IoStatus (*openReadNoFollow)(const char* path, int& handle);
  // open(2) with O_RDWR|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY: openReadNoFollow
  // with write access too.
  IoStatus (*openReadWriteNoFollow)(const char* path, int& handle);
  // open(2) with O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600: fails when
  // anything, a link included, stands under the name.
  IoStatus (*createExclusive)(const char* path, int& handle);
  // open(2) with O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK, mode 0666 less
  // the umask: a new file of the usual mode, never made at the end of a link.
  IoStatus (*createNew)(const char* path, int& handle);
  // open(2) with O_RDONLY|O_DIRECTORY.
  IoStatus (*openDirectory)(const char* path, int& handle);

  // --- an open handle -----------------------------------------------------
  IoStatus (*read)(int handle, void* buffer, int32_t want, int32_t& got);
  // write(2) until every byte went out, again after a signal; a write that
  // fails (ENOSPC, EFBIG, EDQUOT when there is no room) or takes no byte ends
  // it, and `written` tells how many went out before.
  IoStatus (*write)(int handle, const void* buffer, int32_t length, int32_t& written);
  IoStatus (*seek)(int handle, int64_t offset);
  IoStatus (*truncate)(int handle, int64_t length);
  // Sets O_APPEND: from now on every write goes to the end of the file.
  IoStatus (*appendOnly)(int handle);
  IoStatus (*sync)(int handle);
  IoStatus (*close)(int handle);
  // dup(2), the copy closed on exec.
  IoStatus (*duplicate)(int handle, int& copy);
  IoStatus (*statHandle)(int handle, FileInfo& info);
  // fstatfs(2): the type of the file system that holds the open file (f_type).
  IoStatus (*handleFileSystemType)(int handle, int64_t& type);
  // fchown(2); -1 leaves that id as it is.
  IoStatus (*changeOwner)(int handle, int64_t owner, int64_t group);
  // fchmod(2).
  IoStatus (*changeMode)(int handle, uint32_t mode);
  // fgetxattr(2) of "system.posix_acl_access": the file's access ACL in the
  // kernel's encoding. ENODATA when it has none, ENOTSUP where the file
  // system keeps none.
  IoStatus (*readAcl)(int handle, std::string& value);
  // fsetxattr(2) of that attribute to `value`, as readAcl gave it; the
  // kernel sets the permission bits to match.
  IoStatus (*writeAcl)(int handle, const std::string& value);
  // fremovexattr(2) of that attribute; ENODATA when the file has none.
  IoStatus (*removeAcl)(int handle);
  // flock(2) with LOCK_EX, and LOCK_NB unless `wait`.
  IoStatus (*lockExclusive)(int handle, bool wait);
  // isatty(3): whether the handle is a terminal.
  bool (*isTerminal)(int handle);

  // --- names and entries --------------------------------------------------
  // stat(2): links followed.
  IoStatus (*statPath)(const char* path, FileInfo& info);
  // lstat(2): a link is described itself.
  IoStatus (*linkStatus)(const char* path, FileInfo& info);
  // readlink(2).
  IoStatus (*readLink)(const char* path, std::string& target);
  // faccessat(2) with AT_EACCESS: whether the effective user may do what
  // `mode` (R_OK, W_OK, X_OK, as accessWrite and accessSearch below) asks.
  IoStatus (*accessible)(const char* path, int mode);
  // statfs(2): the type of the file system that holds `path` (f_type).
  IoStatus (*fileSystemType)(const char* path, int64_t& type);
  // The names in a directory, "." and ".." left out, in the order the system
  // gives them. A directory that cannot be opened gives its error code.
  IoStatus (*listDirectory)(const char* path, std::vector<std::string>& names);
  // unlink(2).
  IoStatus (*remove)(const char* path);
  // link(2).
  IoStatus (*link)(const char* from, const char* to);
  // rename(2).
  IoStatus (*rename)(const char* from, const char* to);
  // renameat(2) of the entry `from` to `to`, both in the directory open as
  // `directory`: atomic, an existing `to` replaced.
  IoStatus (*renameAt)(int directory, const char* from, const char* to);

  // --- the working directory, and the way into one through handles --------
  // chdir(2).
  IoStatus (*changeDirectory)(const char* path);
  // getcwd(3): the absolute path of the working directory.
  IoStatus (*currentDirectory)(std::string& path);
  // For a run by root that must see what it passes. `directory` is an open
  // directory's handle, or workingDirectoryHandle for the working directory.
  // openat(2) of `name` with O_RDONLY|O_DIRECTORY|O_NOFOLLOW: a link gives
  // ELOOP (or ENOTDIR), anything but a directory ENOTDIR.
  IoStatus (*openDirectoryAt)(int directory, const char* name, int& handle);
  // fstatat(2) with AT_SYMLINK_NOFOLLOW: a link is described itself.
  IoStatus (*linkStatusAt)(int directory, const char* name, FileInfo& info);
  // readlinkat(2).
  IoStatus (*readLinkAt)(int directory, const char* name, std::string& target);
  // fchdir(2): the directory open as `handle` becomes the working directory.
  IoStatus (*enterDirectoryHandle)(int handle);

  // --- change reports -----------------------------------------------------
  // inotify_init1(2), non-blocking: a handle that reports changes.
  IoStatus (*watchOpen)(int& handle);
  // inotify_add_watch(2) on what `path` names itself, a link not followed (a
  // directory watch fails with ENOTDIR on anything but a directory). The same
  // object watched again gives the same watch number.
  IoStatus (*watchAdd)(int handle, const char* path, WatchKind kind, int& watch);
  // read(2) of every event waiting at the call, decoded: as many reads as
  // come back full (the kernel fills a read with every whole event that
  // fits, so one that leaves room for another took all); EAGAIN when none
  // waits.
  IoStatus (*watchRead)(int handle, std::vector<WatchEvent>& events);

  // --- lock files, where flock does not hold between machines -------------
  // liblockfile's lockfile_create(3) of `path` with no retry and no flags: a
  // unique file linked to `path` (link(2), atomic also over NFS), holding
  // "0\n". EWOULDBLOCK when another lock file stands there. Beware that it
  // removes one whose time lies more than 5 minutes back by itself.
  IoStatus (*createLockFile)(const char* path);
  // liblockfile's lockfile_touch(3): the lock file's times become now.
  IoStatus (*touchLockFile)(const char* path);

  // --- the process, its user and its signals ------------------------------
  // geteuid(2) and getuid(2).
  uint32_t (*effectiveUser)();
  uint32_t (*realUser)();
  // getpwuid_r(3) for `user`, then getgrouplist(3) for its name and primary
  // group: ENOENT when the user database has no entry for it.
  IoStatus (*lookUpUser)(uint32_t user, UserEntry& entry);
  // setgroups(2) with `groups`, setresgid(2) with `group` and setresuid(2)
  // with `user` (real, effective and saved ids alike), in that order; the
  // first failure stops it and gives its code.
  IoStatus (*switchUser)(uint32_t user, uint32_t group, const std::vector<uint32_t>& groups);
  // setrlimit(2) of RLIMIT_NOFILE: the soft limit raised to the hard one;
  // `limit` receives the soft limit in force afterwards.
  IoStatus (*raiseOpenFiles)(int64_t& limit);
  // getpid(2) and gethostname(2).
  int64_t (*processId)();
  IoStatus (*hostName)(std::string& name);
  // kill(2) of `process` with signal 0: 0 when it exists and may be
  // signalled, EPERM when it exists and may not, ESRCH when there is none.
  IoStatus (*probeProcess)(int64_t process);
  // sigaction(2) for `signal` with `handler`, the handler left in place
  // after it ran and without SA_RESTART, so that a wait for a lock returns
  // EINTR; a null handler restores the default action. raise(3) of it.
  IoStatus (*catchSignal)(int signal, void (*handler)(int));
  void (*raiseSignal)(int signal);

  // --- time ---------------------------------------------------------------
  // The time of day (CLOCK_REALTIME) in nanoseconds since 1970, the base of
  // the files' time stamps.
  int64_t (*clockNs)();
  // localtime_r(3): the local time of day at `seconds` since 1970 (as clockNs
  // counts them). EOVERFLOW, and `time` left as it was, when the system
  // cannot convert it.
  IoStatus (*localTimeOfDay)(int64_t seconds, TimeOfDay& time);
  // nanosleep(2) for `ns` nanoseconds, again for what is left when a signal
  // interrupts it.
  void (*pause)(int64_t ns);
};

// The handle that stands for the working directory in the calls above
// that take a directory's handle (AT_FDCWD).
constexpr int workingDirectoryHandle = -100;

// The modes `accessible` asks about.
constexpr int accessWrite = 2;   // W_OK
constexpr int accessSearch = 1;  // X_OK

// POSIX unless a test installs a fake.
extern const Platform* platform;
const Platform& posixPlatform();

}  // namespace talox
