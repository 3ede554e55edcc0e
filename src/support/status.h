// What the system says: the status an operation ends with, what a file is,
// who a user is, what the system refused on which real path, what a watch
// reports and the time of day. The words every layer speaks; the calls that
// give them are platform.h's, what a failure means is the caller's to judge.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talox {

// The result of a file operation: 0 for success, one of the codes below, or
// the system's error number.
using IoStatus = int32_t;
constexpr IoStatus ioShortRead = 100;    // fewer bytes could be read than asked for
constexpr IoStatus ioShortWrite = 101;   // fewer bytes could be written (no room)
constexpr IoStatus ioNotOpen = 103;      // the file is not open
constexpr IoStatus ioNotReading = 104;   // the file is not open for reading
constexpr IoStatus ioNotWriting = 105;   // the file is not open for writing
// What an open gives for a FIFO, a socket or a device where a file is
// expected (a directory gives EISDIR): the system's "no such device or
// address", which it also gives for a socket opened as a file.
constexpr IoStatus ioNotRegular = ENXIO;
// What openList gives for a symbolic link it does not follow.
constexpr IoStatus ioLinkRefused = EACCES;

// What a file is, as far as the program needs to know.
struct FileInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // modification time in nanoseconds
  int64_t changedNs = 0;   // status change time in nanoseconds
  uint32_t mode = 0;       // permission bits
  uint32_t owner = 0;
  uint32_t group = 0;
  bool isDirectory = false;
  bool isRegular = false;
  bool isLink = false;     // only from a status that does not follow links
  uint64_t links = 0;      // the number of names the file has (hard links)

  // The same file: the same device and inode.
  bool sameFile(const FileInfo& other) const { return device == other.device && inode == other.inode; }
  // The same file with the same size and modification time: what a write to
  // its bytes moves.
  bool sameContent(const FileInfo& other) const {
    return sameFile(other) && size == other.size && modifiedNs == other.modifiedNs;
  }
  // sameContent, and the same change time too: what any change of the file,
  // or of a directory's entries, moves.
  bool sameStamp(const FileInfo& other) const { return sameContent(other) && changedNs == other.changedNs; }
};

// A user as the user database gives it.
struct UserEntry {
  std::string name;
  uint32_t group = 0;            // the primary group
  std::vector<uint32_t> groups;  // every group it belongs to, the primary one included
};

// What the system refused on a file: the path as the program passed it to
// the system (a handle's is the path it was opened at), relative to the
// working directory unless absolute, and the system's code.
struct Refusal {
  std::string path;
  IoStatus status = 0;
  bool writing = false;  // the operation would have changed the file or its directory
};
// The refusals the system's side of the platform seam met, oldest first,
// one for each path (the last one met there), so that a message that ends
// the run can name the file as it is on disk and the system's reason. A
// missing file found by a status or link status is left out (the open
// behind it speaks for itself), and so are the answers of a lock, a watch, a
// lock file, a file system's type and a process probe: those are what the
// program asks, not what stops it. An open of a path that succeeds drops the
// refusals to read it (one for writing drops every refusal there); entering
// another working directory drops them all. The oldest go when more are kept
// than a run's looks at 1,000 areas could leave.
const std::vector<Refusal>& systemRefusals();
// Adds a refusal, as the system's side adds one (for a fake table).
void noteRefusal(std::string_view path, IoStatus status, bool writing);
void forgetRefusals();

// What a watch is for.
enum class WatchKind {
  directory,  // entries created, removed or renamed in it; its own status, move or removal
  file,       // its content written, its status changed, it moved or was removed
};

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

}  // namespace talox
