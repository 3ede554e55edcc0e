// Lock files beside a locked file ("<file>.lock"), for where flock does not
// hold between machines: made as liblockfile makes them, which NFS makes
// atomic, taken over when their holder is gone, removed when the lock ends.
// What a lock is taken on, and when, is the lock functions' part
// (text_file.cpp). Internal: only the support files include this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talox {

// A lock file is stale, and is taken over, when its times lie more than
// staleAfterNs back, or more than staleWhenGoneAfterNs back and it names a
// process of this machine that is gone.
constexpr int64_t staleWhenGoneAfterNs = 5 * 60 * 1'000'000'000LL;
constexpr int64_t staleAfterNs = 30 * 60 * 1'000'000'000LL;

// The name of the lock file that stands for a lock on the file whose real
// path is `real`.
std::string lockFileOf(std::string_view real);

// The type of file system on which flock does not hold between machines
// (NFS_SUPER_MAGIC): only this machine's holders see each other's locks
// where it is mounted without them, and the lock file is taken as well.
constexpr int64_t networkFileSystem = 0x6969;

enum class LockFileResult {
  taken,   // the lock file is this process's now
  held,    // another holder has it (only when not waiting)
  failed,  // it cannot be made: the directory may not be written, the path is too long, ...
  abandoned,  // a wait given up because `abandoned` said so
};
// Takes the lock file `path`: a stale one is taken over first; while
// another holder has it, waits in short steps when `wait`, else gives
// `held` at once; between the steps `abandoned` (when set) is asked whether
// to give the wait up. A lock file taken holds "<process id> <host name>"
// and is this process's until dropLockFile or dropAllLockFiles; while the
// process holds another, that one's times are refreshed now and then, so
// that a long run never looks stale.
[[nodiscard]] LockFileResult takeLockFile(const std::string& path, bool wait, bool (*abandoned)());
// Removes the lock file `path` that takeLockFile gave this process.
void dropLockFile(const std::string& path);
// Removes every lock file the process holds.
void dropAllLockFiles();

}  // namespace talox
