// The paths the system holds, mapped to real ones: "\" and "/" both separate
// names, and each name is looked up in the directory reached so far, in any
// case. Listings are kept between lookups, and so is the proof that a file
// read before is unchanged; the head of paths.cpp says what proves each kept
// answer. What a file operation does with the real path is files.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"
#include "support/text.h"

namespace talox {

// A path as the system writes it, of any length, as the caller holds it (a
// BoundedString, a std::string or a literal), mapped once to the real path it
// reaches (realPath). The file operations take one and never look its names
// up again, so an operation on one file (a rewrite opens, checks and
// replaces the same list and TALOX.TMP) resolves each path once and hands it
// on; a call given the path itself resolves it for that call. Made from the
// path, it resolves it at once: `status` is 0, or why the path reaches no
// real one (a NUL byte in it names no file: ENOENT; a directory on the way
// that cannot be listed gives its code), and every operation given it fails
// with that code.
class ResolvedPath {
 public:
  // Names nothing (ENOENT) until resolve() is called.
  ResolvedPath() = default;
  ResolvedPath(std::string_view path) { resolve(path); }
  ResolvedPath(const std::string& path) { resolve(path); }
  ResolvedPath(const char* path) { resolve(path); }
  ResolvedPath(const BoundedString& path) { resolve(path.view()); }

  // The path as the caller wrote it, whole.
  const std::string& written() const { return written_; }
  // The real path; empty unless status() is 0.
  const std::string& real() const { return real_; }
  IoStatus status() const { return status_; }
  // Resolves `path` afresh in the place of what this held, in its room: for
  // a path resolved again at every request.
  void resolve(std::string_view path);

 private:
  std::string written_;
  std::string real_;
  IoStatus status_ = ENOENT;
};

// The real path that a system path reaches: a leading separator makes it
// absolute, empty names are skipped, "." and ".." pass through, and each
// other name is looked up in the directory reached so far: the entry of
// exactly that name, else the first entry in byte order that equals it with
// ASCII case ignored, else the name as written (and so are all the names
// behind it); a directory that is missing, is no directory or may not be
// read finds only the exact name. 0 on success. With `real` empty: ENOENT
// when the path holds a NUL byte (such a path names no file), and the code
// of a directory on the way that cannot be listed otherwise, after
// lookupFailureHook. An empty path reaches ".".
[[nodiscard]] IoStatus realPath(std::string_view path, std::string& real);
// realPath's answer, empty when realPath fails.
std::string resolvePath(std::string_view path);
// Called by a lookup that must list a directory and cannot, for a reason
// other than that it is missing, is no directory or may not be read, with
// the status and the real directory: the lookup cannot tell which entry a
// name reaches. The driver installs the report that ends the run; unset, or
// when it returns, the lookup fails with that status.
using LookupFailureHook = void (*)(IoStatus status, std::string_view directory);
extern LookupFailureHook lookupFailureHook;

// The real directory that holds the entry `real` names: "." for a bare name,
// "/" for an entry of the root.
std::string directoryOf(std::string_view real);
// The real path of the entry `name` in the real directory `directory`.
std::string entryPath(std::string_view directory, std::string_view name);

// The names in the directory `directory` that `fits` accepts for `mask`
// (all of them when `fits` is null), in ascending byte order; every kind of
// entry, "." and ".." left out. A directory that is missing, is no directory
// or may not be read lists nothing, with status 0. Any other failure to list
// it or a directory on the way to it (an I/O error, no handle or memory
// left) gives its code, with no names: the directory's content is unknown
// then, not empty.
[[nodiscard]] IoStatus listDirectory(const ResolvedPath& directory, std::string_view mask,
                                     bool (*fits)(std::string_view mask, std::string_view name),
                                     std::vector<std::string>& names);

// For as long as one lives, the change reports are taken in at the first
// resolution only, and every lookup answers as things stood then, changes
// made since by others included where a directory is listed afresh: for a
// stretch of lookups in which the program changes nothing itself, such as a
// send line's search of every area for a mask, which makes one read of the
// reports instead of one for each area.
class LookupStretch {
 public:
  LookupStretch();
  ~LookupStretch();
  LookupStretch(const LookupStretch&) = delete;
  LookupStretch& operator=(const LookupStretch&) = delete;
};

// A listing of a directory that is not watched is kept only when the
// directory's modification and change times lie more than a window before
// the moment it was listed: a later change then always gets other times. The
// long window holds even on a file system that stamps times in 2-second
// ticks (FAT) and from a file server whose clock lags ours by up to a second;
// the short one on a local file system (ext4, xfs, btrfs, tmpfs and the
// like) once it has shown times with a fraction of a second, where a change
// is stamped by the kernel's clock, a tick of a few milliseconds behind ours.
constexpr int64_t racyWindowNs = 3'000'000'000;
constexpr int64_t localWindowNs = 100'000'000;

// Drops what is kept for the real directory `directory`, to be called when
// this program creates, removes or renames an entry in it.
void forgetDirectory(std::string_view directory);
// Drops everything kept, and every watch.
void forgetAllDirectories();
// Makes the real directory `path` (as the user gives it, not looked up in any
// case) the current one; what was kept of relative paths is dropped.
[[nodiscard]] IoStatus enterDirectory(const char* path);
// From now on a relative path is resolved by the system from the working
// directory itself (the directory the process is in, whatever its path's
// names reach meanwhile), never from the text of the working directory's
// path: for a run by root, which another user must not redirect by
// swapping a directory above it. With false, relative paths are resolved
// from the working directory's absolute path again (their lookups can then
// be kept on watches): for a run that has become a user who could change
// nothing but what is the user's anyway. What was kept of relative paths is
// dropped.
void resolveRelativePathsAsTheyStand(bool asTheyStand = true);

// What proves that a file read before is still the file read, so that what
// was made of its bytes may be used again (the control file, asked at every
// request): a watch set before the file was opened for the reading, where
// the kernel reports every change, or else the opened file's status, the
// same as at the reading with times that had settled before it began. A new
// one proves nothing; a reading of another path starts from a new one.
class ReadingProof {
 public:
  // Before the file is opened, with `name` resolved for this request: true
  // when the reading stands without opening the file. False otherwise, with
  // a watch set where one can be: then open the file and ask holdsOpened.
  [[nodiscard]] bool holdsUnopened(const ResolvedPath& name);
  // With `opened`, the status of the file `name` reaches as it was just
  // opened: true when the reading stands; false when the file must be read
  // again, the proof from now on resting on this opening.
  [[nodiscard]] bool holdsOpened(const ResolvedPath& name, const FileInfo& opened);

 private:
  std::string watchedReal_;  // the real path the watch was set on
  uint64_t ticket_ = 0;      // the watch; 0: none
  FileInfo watchedFile_;     // the file that stood there when it was set
  bool watchSet_ = false;    // a watch was set before this opening
  bool watched_ = false;     // ... and the file opened is the one watched
  int64_t startedNs_ = 0;    // the clock before this opening
  FileInfo read_;            // the file as it was opened for the reading
  bool settled_ = false;     // read_'s times had settled when it was read
};

}  // namespace talox
