// Loaded into the real binary with LD_PRELOAD: a file system whose flock
// does not hold between machines, as TALOX_LOCK_SHIM says. "refused": every
// flock fails with ENOLCK, as where the file system refuses locks.
// "nolock": every flock is granted at once, as NFS mounted without locks
// grants it on each machine alone, and statfs and fstatfs give the type of
// NFS. With TALOX_LOCK_SHIM_RELEASE set, the first pause of the process
// (nanosleep: a wait for a lock file) removes the file it names, as the
// holder of that lock file would at its end.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace {

enum class Mode { asTheSystem, refused, nolock };

Mode mode() {
  const char* m = getenv("TALOX_LOCK_SHIM");
  if (m != nullptr && strcmp(m, "refused") == 0) return Mode::refused;
  if (m != nullptr && strcmp(m, "nolock") == 0) return Mode::nolock;
  return Mode::asTheSystem;
}

constexpr long nfsType = 0x6969;  // NFS_SUPER_MAGIC

bool released = false;

}  // namespace

extern "C" {

int flock(int fd, int operation) {
  switch (mode()) {
    case Mode::refused: errno = ENOLCK; return -1;
    case Mode::nolock: return 0;
    default: return static_cast<int>(syscall(SYS_flock, fd, operation));
  }
}

int statfs(const char* path, struct statfs* info) {
  const int r = static_cast<int>(syscall(SYS_statfs, path, info));
  if (r == 0 && mode() == Mode::nolock) info->f_type = nfsType;
  return r;
}

int fstatfs(int fd, struct statfs* info) {
  const int r = static_cast<int>(syscall(SYS_fstatfs, fd, info));
  if (r == 0 && mode() == Mode::nolock) info->f_type = nfsType;
  return r;
}

int nanosleep(const struct timespec* wanted, struct timespec* left) {
  const char* release = getenv("TALOX_LOCK_SHIM_RELEASE");
  if (!released && release != nullptr) {
    released = true;
    unlink(release);
  }
  return static_cast<int>(syscall(SYS_nanosleep, wanted, left));
}

}  // extern "C"
