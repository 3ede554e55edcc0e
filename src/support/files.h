// Files by path: the rules an open, a create, a check, a rename or a
// directory sync follows on the real path a ResolvedPath reached (regular
// files only, which links are followed, the exclusive TALOX.TMP, renames in
// a directory held open), and whose the working directory is and taking a
// user on. What is read or written through the handle is text_file.h's and
// byte_file.h's; how a path is looked up is paths.h's.
#pragma once

#include <cstdint>
#include <vector>

#include "support/byte_file.h"
#include "support/paths.h"
#include "support/status.h"
#include "support/text_file.h"

namespace talox {

// ---------------------------------------------------------------------------
// Opening and creating

// Every open and create takes a ResolvedPath. Only a regular file is opened
// (links followed): a directory gives EISDIR, a FIFO, socket or device
// ioNotRegular, without the open ever waiting and without a device being
// opened at all.

// Opens an existing file for reading, without locking other processes out.
// On failure the file stays closed and the system's code comes back.
[[nodiscard]] IoStatus openText(TextFile& file, const ResolvedPath& name);

// openText for a description file, which others may be able to replace by a
// symbolic link: a link met on the way from the file's own name (the last
// name of the path, the links it leads to and the links in the paths those
// name) is followed only when root, the user the program runs as, or the
// owner of the file finally reached owns it; any other link gives
// ioLinkRefused before a byte is read. Links in the directories in front of
// the last name (the area's own path) are the configuration's and followed.
// The handle may also write where the file allows it (as openTextForLocking),
// so that a lock on the list is granted also by NFS; nothing is written
// through it.
[[nodiscard]] IoStatus openList(TextFile& file, const ResolvedPath& name);
// Opens an existing file for reading through a handle that may also write
// where the file allows it, else read-only: a lock (lockText) is granted on
// such a handle also by NFS, which locks exclusively only files open for
// writing. Nothing is ever written through it.
[[nodiscard]] IoStatus openTextForLocking(TextFile& file, const ResolvedPath& name);
// openTextForLocking for talox.cfg in a run by root: a symbolic link under
// the name is followed only as openList follows one (`throughLink` then
// says so), and a file under it is opened without following a link, so a
// link put there after the look gives ELOOP.
[[nodiscard]] IoStatus openConfigurationAsRoot(TextFile& file, const ResolvedPath& name, bool& throughLink);
// Creates a new file for writing in the place of what the name reaches (for
// temporary files in directories others may write to): a file or link
// standing there is removed, then the file is created exclusively and never
// through a link. A directory there is left alone and the create fails; so
// does a create that meets a link or file planted after the removal.
[[nodiscard]] IoStatus createTextExclusive(TextFile& file, const ResolvedPath& name);
// Whether createTextExclusive could make `name` now, without making it: the
// directory that holds it may be written and searched by the user running,
// no directory stands under the name, and a file or link there may be
// removed (in a directory with the sticky bit only its owner, the
// directory's owner or root may). 0, or the code that shows why not.
[[nodiscard]] IoStatus temporaryCanBeMade(const ResolvedPath& name);
// Whether createBytesNew could make `name` now, without making it: nothing
// stands under the name (EEXIST), and the directory that would hold it may
// be written and searched by the user running.
[[nodiscard]] IoStatus newFileCanBeMade(const ResolvedPath& name);
// Whether the user running may write the file `name` reaches: 0, or why not.
[[nodiscard]] IoStatus fileWritable(const ResolvedPath& name);

// Opens an existing file for reading and writing, or for reading alone where
// that is all the file allows (`writable` tells), at offset 0, following a
// symbolic link only as openList does: for a file in a directory others may
// write, such as the state file.
[[nodiscard]] IoStatus openBytesGuarded(ByteFile& file, const ResolvedPath& name);
// Creates a new file of the usual mode (0666 less the umask) for reading and
// writing; EEXIST when anything, a link included, stands under the name, so
// it is never made at the end of a link.
[[nodiscard]] IoStatus createBytesNew(ByteFile& file, const ResolvedPath& name);

// ---------------------------------------------------------------------------
// Looking at files, and their directories

// The status of the file that `name` reaches, links followed.
[[nodiscard]] IoStatus fileStatus(const ResolvedPath& name, FileInfo& info);
// Makes the entries of the directory that holds `name` durable.
[[nodiscard]] IoStatus syncDirectoryOf(const ResolvedPath& name);
// The status of the directory that holds the entry `name` reaches.
[[nodiscard]] IoStatus directoryStatus(const ResolvedPath& name, FileInfo& info);
// Opens the directory that holds the entry `name` reaches, for syncDirectory
// and replaceNameIn; `info` receives its status.
[[nodiscard]] IoStatus openDirectoryOf(const ResolvedPath& name, int& handle, FileInfo& info);
// Puts `source` in the place of `target`, both entries of the directory open
// as `directory`, in one atomic rename relative to that handle, wherever the
// directory has been moved meanwhile.
[[nodiscard]] IoStatus replaceNameIn(int directory, const ResolvedPath& source, const ResolvedPath& target);
// Makes the entries of the directory open as `handle` durable.
[[nodiscard]] IoStatus syncDirectory(int handle);
// Releases a handle that openDirectoryOf gave.
void closeDirectory(int handle);
// True when the open file is still the one `name` reaches (links followed):
// the same device and inode. False when `name` reaches nothing or the file is
// not open.
bool isSameFile(const TextFile& file, const ResolvedPath& name);
// True when the entry `name` reaches is a symbolic link.
bool isSymbolicLink(const ResolvedPath& name);

// ---------------------------------------------------------------------------
// Kept and tested, though the program calls them nowhere: a list is replaced
// by replaceNameIn in the directory held open.

// Puts `source` in the place of the entry that `target` resolves to, in one
// atomic rename.
[[nodiscard]] IoStatus replaceName(const ResolvedPath& source, const ResolvedPath& target);
// Deletes the file (or link) the name reaches.
[[nodiscard]] IoStatus eraseFile(const ResolvedPath& name);

// ---------------------------------------------------------------------------
// Owners and users

// The status of the working directory, seen through a handle opened on it.
[[nodiscard]] IoStatus workingDirectoryStatus(FileInfo& info);

// What a run by root passes on its way to the directory it works in, each
// seen through a handle opened from the one before, so that what is judged is
// what is entered and no name can be swapped in between.
struct WayIn {
  // Every directory and link passed: the directory a relative path starts
  // from, each directory entered, each link followed (its own status), and
  // (recordAbove) every directory above the working one up to the root.
  std::vector<FileInfo> steps;
  FileInfo working;  // the working directory itself (recordAbove)

  // Enters `path` (names exactly as written, "/" between them) name by name
  // from the working directory, or from the root for an absolute one,
  // following links (at most 40), and makes the directory reached the
  // working one through its handle. The code of the step that failed, the
  // working directory then unchanged.
  [[nodiscard]] IoStatus enter(const char* path);
  // Records the working directory and the directories above it, up to the
  // root, reached by ".." from a handle on it.
  [[nodiscard]] IoStatus recordAbove();
};
// Takes on `user` with the groups of `entry` for the rest of the process:
// its groups, its primary group, then its id, real, effective and saved, so
// that no way back is left. What was kept of earlier lookups is dropped,
// also when a step failed; that step's code comes back.
[[nodiscard]] IoStatus becomeUser(uint32_t user, const UserEntry& entry);

}  // namespace talox
