// The paths the system holds, mapped to real ones: "\" and "/" both separate
// names, and each name is looked up in the directory reached so far, in any
// case. The system calls go through the platform table; what each file
// operation does with the real path is left to files.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/support.h"

namespace talox {

// A directory's listing that rests on a stat of the directory (it is not
// watched) is kept only when the directory's modification and change times
// lie more than this before the moment the listing was taken.
// A later change then always gets other times, even on a file system that
// stamps times in 2-second ticks (FAT) and from a file server whose clock lags
// ours by up to a second; a fresher listing may have missed a change made in
// the same tick and is never kept.
constexpr int64_t racyWindowNs = 3'000'000'000;
// On a local file system that stamps times from this machine's clock in fine
// steps (ext4, xfs, btrfs, tmpfs and the like) a change is stamped with the
// kernel's clock, which lags ours by at most a tick of a few milliseconds:
// there a listing that cannot be watched is kept once its times lie this far
// behind it.
constexpr int64_t localWindowNs = 100'000'000;

// The window for times of the file system that holds the real path `real`,
// whose status is `info`: localWindowNs for the local file systems named
// above once they have shown times with a fraction of a second (ext4 with
// small inodes and ext3 store whole seconds, FAT two), racyWindowNs for
// every other (network and user-space file systems, FAT) and where the type
// cannot be told.
int64_t timeWindowOfReal(std::string_view real, const FileInfo& info);

// Whether a directory that cannot be listed, with `status`, holds no entry
// to be found: it is missing (ENOENT), is no directory (ENOTDIR) or may not
// be read (EACCES). Any other failure (an I/O error, no handle or memory
// left) leaves its content unknown.
inline bool listsNothing(IoStatus status) {
  return status == 0 || status == ENOENT || status == ENOTDIR || status == EACCES;
}

// Called by a lookup that must list a directory and cannot, for a reason
// other than those listsNothing names, with the status and the real
// directory: the lookup cannot tell which entry a name reaches. The driver
// installs the report that ends the run; unset, or when it returns, the
// lookup fails with that status.
using LookupFailureHook = void (*)(IoStatus status, std::string_view directory);
extern LookupFailureHook lookupFailureHook;

// The real path that a system path reaches: a leading separator makes it
// absolute, empty names are skipped, "." and ".." pass through, and each
// other name is looked up in the directory reached so far: the entry of
// exactly that name, else the first entry in byte order that equals it with
// ASCII case ignored, else the name as written (and so are all the names
// behind it); a directory that lists nothing (listsNothing) finds only the
// exact name. 0 on success. With `real` empty: ENOENT when the path holds a
// NUL byte (such a path names no file), and the code of a directory on the
// way that cannot be listed otherwise, after lookupFailureHook. An empty
// path reaches ".".
IoStatus realPath(std::string_view path, std::string& real);
// realPath's answer, empty when realPath fails.
std::string resolvePath(std::string_view path);
// The real directory that holds the entry `real` names: "." for a bare name,
// "/" for an entry of the root.
std::string directoryOf(std::string_view real);
// The names in the real directory `directory` that `fits` accepts for `mask`
// (all of them when `fits` is null), in ascending byte order, "." and ".."
// left out, as far as the reports taken in by the last realPath tell (the
// one that found `directory`). The directory's error code, and no names,
// when it cannot be listed.
IoStatus directoryNames(std::string_view directory, std::string_view mask,
                        bool (*fits)(std::string_view mask, std::string_view name),
                        std::vector<std::string>& names);
// Watches the regular file that the real path `real` names (not a link), and
// every directory on the way to it, for changes reported by the kernel; only
// on the local file systems named above. Returns the watch's ticket, 0 when
// the file cannot be watched. Call it before the file is opened: a change
// made after it returns is bound to be reported.
uint64_t watchFile(std::string_view real);
// True while no change has been reported to the file watched under `ticket`
// at `real`, nor to any directory on the way to it, as far as the reports
// taken in by the last realPath tell. False for ticket 0.
bool fileUnchanged(std::string_view real, uint64_t ticket);
// Drops what is kept for the real directory `directory`, to be called when
// this program creates, removes or renames an entry in it.
void forgetDirectory(std::string_view directory);
// Drops everything kept, and every watch.
void forgetAllDirectories();

}  // namespace talox
