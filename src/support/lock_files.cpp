// Lock files beside a locked file. flock does not hold between machines
// everywhere: NFS mounted without locks grants every lock on each machine
// alone, and some file systems refuse it. There the lock is also taken as a
// lock file, "<file>.lock", made as liblockfile makes it (a unique file,
// then link(2), which NFS makes atomic), so that runs on machines that see
// one export take turns. A holder that is gone cannot remove its lock file:
// one whose times lie more than 5 minutes back and that names a process of
// this machine that is gone, or any whose times lie more than 30 minutes
// back, is taken over. liblockfile would take over any lock file older than
// 5 minutes by itself, so every lock file found is judged here first, and
// liblockfile is asked only where none stands or a stale one was moved away.
#include "support/lock_files.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/platform.h"
#include "support/status.h"

namespace talox {

namespace {

// The steps in which a lock file that another holder has is asked for
// again: short at first, since a rewrite holds its list for moments, then
// no longer than this.
constexpr int64_t firstStepNs = 10'000'000;
constexpr int64_t longestStepNs = 250'000'000;
// How often a lock file this process holds is refreshed while it takes or
// waits for another.
constexpr int64_t refreshEveryNs = 60'000'000'000LL;

// Who holds a lock file, as it says: "<process id> <host name>\n".
struct Holder {
  int64_t process = 0;
  std::string host;
};

std::string identityText(const Holder& holder) {
  return std::to_string(holder.process) + " " + holder.host + "\n";
}

// False when the text says no holder (liblockfile's "0\n", a file cut short).
bool parseIdentity(std::string_view text, Holder& holder) {
  size_t at = 0;
  int64_t process = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && process <= INT32_MAX) {
    process = process * 10 + (text[at++] - '0');
  }
  if (at == 0 || process <= 0 || process > INT32_MAX || at == text.size() || text[at] != ' ') return false;
  const size_t end = text.find('\n', at + 1);
  if (end == std::string_view::npos || end == at + 1) return false;
  holder.process = process;
  holder.host.assign(text.substr(at + 1, end - at - 1));
  return true;
}

// This process, as a lock file it holds names it.
Holder self() {
  Holder me;
  me.process = platform->processId();
  if (platform->hostName(me.host) != 0) me.host.clear();
  return me;
}

// A lock file this process took: removed when its lock ends, or when the
// process ends without ending it. A child of a fork inherits the record
// but not the lock file.
struct HeldFile {
  std::string path;
  int64_t process = 0;  // the process that took it
  FileInfo made;        // the file it made: one made by another after a takeover is never removed
  int64_t refreshedNs = 0;
};

class HeldFiles {
 public:
  // A process that ends normally removes what it still holds.
  ~HeldFiles() { releaseAll(); }

  std::vector<HeldFile> files;

  bool holds(const std::string& path) const {
    const int64_t me = platform->processId();
    return std::any_of(files.begin(), files.end(),
                       [&](const HeldFile& f) { return f.process == me && f.path == path; });
  }
  void releaseAll() {
    const int64_t me = platform->processId();
    while (!files.empty()) {
      HeldFile last = std::move(files.back());
      files.pop_back();
      if (last.process == me) removeOwn(last);
    }
  }
  static void removeOwn(const HeldFile& file) {
    FileInfo there;
    if (platform->linkStatus(file.path.c_str(), there) != 0) return;
    // Taken over, it is another's now (unless what was made could not be told).
    if (file.made.inode != 0 && !there.sameFile(file.made)) return;
    // A lock file that cannot be removed is taken over once it is stale.
    (void)platform->remove(file.path.c_str());
    forgetDirectory(directoryOf(file.path));
  }
};

// Made on first use; at the normal end of the process it removes what is
// still held.
HeldFiles& heldFiles() {
  static HeldFiles held;
  return held;
}

// Refreshes the times of the lock files this process holds, at most once
// in refreshEveryNs each: a run that lasts longer than a lock file may
// stand unrefreshed keeps its own.
void refreshHeld() {
  const int64_t me = platform->processId();
  const int64_t now = platform->clockNs();
  for (HeldFile& file : heldFiles().files) {
    if (file.process != me || now - file.refreshedNs < refreshEveryNs) continue;
    file.refreshedNs = now;
    // Not refreshed, it is only taken over sooner.
    (void)platform->touchLockFile(file.path.c_str());
  }
}

// Who the lock file `path` says holds it; false when it says nobody or
// cannot be read.
bool readHolder(const std::string& path, Holder& holder) {
  int handle = -1;
  if (platform->openReadNoFollow(path.c_str(), handle) != 0) return false;
  char text[256];
  int32_t got = 0;
  const IoStatus st = platform->read(handle, text, sizeof text, got);
  platform->close(handle);
  return st == 0 && parseIdentity(std::string_view(text, static_cast<size_t>(got)), holder);
}

// Whether the lock file `path`, whose status is `there`, is stale.
bool isStale(const std::string& path, const FileInfo& there, const Holder& me) {
  const int64_t age = platform->clockNs() - there.modifiedNs;
  if (age > staleAfterNs) return true;
  if (age <= staleWhenGoneAfterNs) return false;
  Holder holder;
  if (!readHolder(path, holder) || me.host.empty() || holder.host != me.host) return false;
  // This process's own id in a lock file it does not hold: an earlier
  // process of that id (ids come round again) left it.
  if (holder.process == me.process) return !heldFiles().holds(path);
  return platform->probeProcess(holder.process) == ESRCH;
}

// Moves the stale lock file `path`, whose status was `stale`, out of the
// way under a name of this process's own and removes it there. What was
// moved may be another's: a process that took the stale one over first and
// made its own. That one goes back (EWOULDBLOCK), unless a third has made
// one meanwhile.
IoStatus takeOver(const std::string& path, const FileInfo& stale, const Holder& me) {
  const std::string aside = path + "." + std::to_string(me.process) + "." + me.host + ".stale";
  IoStatus st = platform->rename(path.c_str(), aside.c_str());
  if (st == ENOENT) return 0;  // another process removed it first
  if (st != 0) return st;
  FileInfo moved;
  st = platform->linkStatus(aside.c_str(), moved);
  const bool judged = st == 0 && moved.sameFile(stale) && moved.modifiedNs == stale.modifiedNs;
  // A third holder's own lock file stands where it was: this one is lost.
  if (!judged) (void)platform->link(aside.c_str(), path.c_str());
  st = platform->remove(aside.c_str());
  if (!judged) return EWOULDBLOCK;
  return st == ENOENT ? 0 : st;
}

// Writes who holds the lock file just made, never through a link planted
// in its place. The status of what was written to comes back in `made`.
void sayWhoHolds(const std::string& path, const Holder& me, FileInfo& made) {
  int handle = -1;
  if (platform->openReadWriteNoFollow(path.c_str(), handle) != 0) {
    (void)platform->linkStatus(path.c_str(), made);
    return;
  }
  if (platform->statHandle(handle, made) == 0 && made.isRegular) {
    const std::string text = identityText(me);
    int32_t written = 0;
    // A lock file that does not say who holds it is still held; it is
    // taken over only once its times lie 30 minutes back.
    (void)platform->write(handle, text.data(), static_cast<int32_t>(text.size()), written);
  }
  platform->close(handle);
}

// One attempt: a stale lock file is moved away, then the lock file is made.
// 0, EWOULDBLOCK while another holder has it, or why it cannot be made
// (EEXIST when what stands under the name is no file).
IoStatus attempt(const std::string& path, const Holder& me, FileInfo& made) {
  FileInfo there;
  IoStatus st = platform->linkStatus(path.c_str(), there);
  if (st == 0) {
    if (!there.isRegular) return EEXIST;
    if (!isStale(path, there, me)) return EWOULDBLOCK;
    if ((st = takeOver(path, there, me)) != 0) return st;
  } else if (st != ENOENT) {
    return st;
  }
  if ((st = platform->createLockFile(path.c_str())) != 0) return st;
  sayWhoHolds(path, me, made);
  return 0;
}

}  // namespace

std::string lockFileOf(std::string_view real) { return std::string(real).append(".lock"); }

LockFileResult takeLockFile(const std::string& path, bool wait, bool (*abandoned)()) {
  const Holder me = self();
  const std::string directory = directoryOf(path);
  for (int64_t step = firstStepNs;; step = std::min(2 * step, longestStepNs)) {
    refreshHeld();
    FileInfo made;
    const IoStatus st = attempt(path, me, made);
    forgetDirectory(directory);  // the lock file, liblockfile's unique file, a stale one moved away
    if (st == 0) {
      heldFiles().files.push_back({path, me.process, made, platform->clockNs()});
      return LockFileResult::taken;
    }
    if (st != EWOULDBLOCK) return LockFileResult::failed;
    if (!wait) return LockFileResult::held;
    if (abandoned != nullptr && abandoned()) return LockFileResult::abandoned;
    platform->pause(step);
  }
}

void dropLockFile(const std::string& path) {
  std::vector<HeldFile>& files = heldFiles().files;
  const int64_t me = platform->processId();
  auto found = std::find_if(files.begin(), files.end(),
                            [&](const HeldFile& f) { return f.process == me && f.path == path; });
  if (found == files.end()) return;
  const HeldFile file = std::move(*found);
  files.erase(found);
  HeldFiles::removeOwn(file);
}

void dropAllLockFiles() { heldFiles().releaseAll(); }

}  // namespace talox
