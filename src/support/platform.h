// The seam between the program and the operating system: every system call
// goes through the table below, on real paths and open handles. What a path
// of the system means (either separator, names in any case), what is kept
// between lookups and every policy live above it, in paths.cpp and files.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/support.h"

namespace talox {

// What a watcher reports: a change to an entry of a watched directory (its
// name given), or to the watched file or directory itself (no name: its
// content or status changed, it was moved or removed, or its watch ended).
// `overflow` says events were lost: anything may have changed.
struct WatchEvent {
  // What became of the named entry: it came (created, or moved in), it went
  // (removed, or moved away), or only its status changed.
  enum class Entry { added, removed, changed };
  int watch = -1;
  bool overflow = false;
  Entry entry = Entry::changed;
  std::string name;
};

// A local time of day as the system's time zone gives it.
struct TimeOfDay {
  int32_t hour = 0;    // 0 to 23
  int32_t minute = 0;  // 0 to 59
  int32_t second = 0;  // 0 to 60, a leap second being 60
};

// What a watch is for.
enum class WatchKind {
  directory,  // entries created, removed or renamed in it; its own status, move or removal
  file,       // its content written, its status changed, it moved or was removed
};

// Each entry is one system call (or the few that one operation needs, such as
// opendir and readdir) and returns the system's error code, 0 for success.
// Paths are real paths; a handle is the system's file descriptor.
struct Platform {
  // open(2) with O_RDONLY|O_NONBLOCK: never waits for a FIFO's writer.
  IoStatus (*openRead)(const char* path, int& handle);
  // open(2) with O_RDWR|O_NONBLOCK, the file not created.
  IoStatus (*openReadWrite)(const char* path, int& handle);
  // open(2) with O_RDWR|O_CREAT|O_TRUNC|O_NONBLOCK, mode 0666 less the umask.
  IoStatus (*createTruncate)(const char* path, int& handle);
  // open(2) with O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600: fails when
  // anything, a link included, stands under the name.
  IoStatus (*createExclusive)(const char* path, int& handle);
  // open(2) with O_WRONLY|O_CREAT|O_NONBLOCK, never truncating.
  IoStatus (*openUpdate)(const char* path, int& handle);
  // open(2) with O_RDONLY|O_DIRECTORY.
  IoStatus (*openDirectory)(const char* path, int& handle);
  IoStatus (*read)(int handle, void* buffer, int32_t want, int32_t& got);
  // Writes all bytes unless the file has no room: then `written` tells how
  // many went out and the status is 0, as a full disk reports it.
  IoStatus (*write)(int handle, const void* buffer, int32_t length, int32_t& written);
  IoStatus (*seek)(int handle, int64_t offset);
  IoStatus (*statHandle)(int handle, FileInfo& info);
  // stat(2): links followed.
  IoStatus (*statPath)(const char* path, FileInfo& info);
  // lstat(2): a link is described itself.
  IoStatus (*linkStatus)(const char* path, FileInfo& info);
  // readlink(2).
  IoStatus (*readLink)(const char* path, std::string& target);
  IoStatus (*truncate)(int handle, int64_t length);
  // Sets O_APPEND: from now on every write goes to the end of the file.
  IoStatus (*appendOnly)(int handle);
  IoStatus (*sync)(int handle);
  IoStatus (*close)(int handle);
  // fchown(2); -1 leaves that id as it is.
  IoStatus (*changeOwner)(int handle, int64_t owner, int64_t group);
  // fchmod(2).
  IoStatus (*changeMode)(int handle, uint32_t mode);
  // unlink(2).
  IoStatus (*remove)(const char* path);
  // renameat2(2) with RENAME_NOREPLACE; EINVAL or ENOSYS where the file
  // system or the kernel lacks the flag.
  IoStatus (*renameNoReplace)(const char* from, const char* to);
  // link(2).
  IoStatus (*link)(const char* from, const char* to);
  // rename(2).
  IoStatus (*rename)(const char* from, const char* to);
  // The names in a directory, "." and ".." left out, in the order the system
  // gives them. A directory that cannot be opened gives its error code.
  IoStatus (*listDirectory)(const char* path, std::vector<std::string>& names);
  // flock(2) with LOCK_EX, and LOCK_NB unless `wait`.
  IoStatus (*lockExclusive)(int handle, bool wait);
  // geteuid(2).
  uint32_t (*effectiveUser)();
  // The time of day (CLOCK_REALTIME) in nanoseconds since 1970, the base of
  // the files' time stamps.
  int64_t (*clockNs)();
  // chdir(2).
  IoStatus (*changeDirectory)(const char* path);
  // dup(2), the copy closed on exec.
  IoStatus (*duplicate)(int handle, int& copy);
  // statfs(2): the type of the file system that holds `path` (f_type).
  IoStatus (*fileSystemType)(const char* path, int64_t& type);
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
  // open(2) with O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK, mode 0666 less
  // the umask: a new file of the usual mode, never made at the end of a link.
  IoStatus (*createNew)(const char* path, int& handle);
  // faccessat(2) with AT_EACCESS: whether the effective user may do what
  // `mode` (R_OK, W_OK, X_OK, as accessWrite and accessSearch below) asks.
  IoStatus (*accessible)(const char* path, int mode);
  // renameat(2) of the entry `from` to `to`, both in the directory open as
  // `directory`: atomic, an existing `to` replaced.
  IoStatus (*renameAt)(int directory, const char* from, const char* to);
  // setrlimit(2) of RLIMIT_NOFILE: the soft limit raised to the hard one;
  // `limit` receives the soft limit in force afterwards.
  IoStatus (*raiseOpenFiles)(int64_t& limit);
  // fgetxattr(2) of "system.posix_acl_access": the file's access ACL in the
  // kernel's encoding. ENODATA when it has none, ENOTSUP where the file
  // system keeps none.
  IoStatus (*readAcl)(int handle, std::string& value);
  // fsetxattr(2) of that attribute to `value`, as readAcl gave it; the
  // kernel sets the permission bits to match.
  IoStatus (*writeAcl)(int handle, const std::string& value);
  // fremovexattr(2) of that attribute; ENODATA when the file has none.
  IoStatus (*removeAcl)(int handle);
  // open(2) with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY: a link as the last
  // name gives ELOOP, and the open never waits for a FIFO's writer.
  IoStatus (*openReadNoFollow)(const char* path, int& handle);
  // getuid(2).
  uint32_t (*realUser)();
  // getpwuid_r(3) for `user`, then getgrouplist(3) for its name and primary
  // group: ENOENT when the user database has no entry for it.
  IoStatus (*lookUpUser)(uint32_t user, UserEntry& entry);
  // setgroups(2) with `groups`, setresgid(2) with `group` and setresuid(2)
  // with `user` (real, effective and saved ids alike), in that order; the
  // first failure stops it and gives its code.
  IoStatus (*switchUser)(uint32_t user, uint32_t group, const std::vector<uint32_t>& groups);
  // getcwd(3): the absolute path of the working directory.
  IoStatus (*currentDirectory)(std::string& path);

  // The way into a directory, name by name through handles, for a run by
  // root that must see what it passes. `directory` is an open directory's
  // handle, or workingDirectoryHandle for the working directory itself.
  // openat(2) of `name` with O_RDONLY|O_DIRECTORY|O_NOFOLLOW: a link gives
  // ELOOP (or ENOTDIR), anything but a directory ENOTDIR.
  IoStatus (*openDirectoryAt)(int directory, const char* name, int& handle);
  // fstatat(2) with AT_SYMLINK_NOFOLLOW: a link is described itself.
  IoStatus (*linkStatusAt)(int directory, const char* name, FileInfo& info);
  // readlinkat(2).
  IoStatus (*readLinkAt)(int directory, const char* name, std::string& target);
  // fchdir(2): the directory open as `handle` becomes the working directory.
  IoStatus (*enterDirectoryHandle)(int handle);
  // open(2) with O_RDWR|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY: openReadNoFollow
  // with write access too.
  IoStatus (*openReadWriteNoFollow)(const char* path, int& handle);
  // localtime_r(3): the local time of day at `seconds` since 1970 (as clockNs
  // counts them). EOVERFLOW, and `time` left as it was, when the system
  // cannot convert it.
  IoStatus (*localTimeOfDay)(int64_t seconds, TimeOfDay& time);

  // Lock files beside a locked file, for the file systems on which flock
  // does not hold between machines (lock_files.cpp).
  // fstatfs(2): the type of the file system that holds the open file (f_type).
  IoStatus (*handleFileSystemType)(int handle, int64_t& type);
  // liblockfile's lockfile_create(3) of `path` with no retry and no flags: a
  // unique file linked to `path` (link(2), atomic also over NFS), holding
  // "0\n". EWOULDBLOCK when another lock file stands there. Beware that it
  // removes one whose time lies more than 5 minutes back by itself.
  IoStatus (*createLockFile)(const char* path);
  // liblockfile's lockfile_touch(3): the lock file's times become now.
  IoStatus (*touchLockFile)(const char* path);
  // getpid(2).
  int64_t (*processId)();
  // gethostname(2): the name of this machine.
  IoStatus (*hostName)(std::string& name);
  // kill(2) of `process` with signal 0: 0 when it exists and may be
  // signalled, EPERM when it exists and may not, ESRCH when there is none.
  IoStatus (*probeProcess)(int64_t process);
  // nanosleep(2) for `ns` nanoseconds, again for what is left when a signal
  // interrupts it.
  void (*pause)(int64_t ns);

  // sigaction(2) for `signal` with `handler`, the handler left in place
  // after it ran and without SA_RESTART, so that a wait for a lock returns
  // EINTR; a null handler restores the default action. raise(3) of it.
  IoStatus (*catchSignal)(int signal, void (*handler)(int));
  void (*raiseSignal)(int signal);

  // isatty(3): whether the handle is a terminal.
  bool (*isTerminal)(int handle);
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
