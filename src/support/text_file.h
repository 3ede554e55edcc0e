// Text files on open handles: a file read or written line by line through a
// block buffer whose read position is always a byte offset, what is done
// through its handle (status, sync, ownership and ACL, the carried tail) and
// the run locks taken on it. Nothing here looks a path up: files.h opens by
// path and hands the handle over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/status.h"
#include "support/text.h"

namespace talox {

// The program's own block; tests pass tiny ones to reach the block edges.
constexpr int defaultBlockSize = 64 * 1024;

enum class FileMode { closed, reading, writing };

// How the last line read ended.
enum class LineEnd {
  crLf,      // CR LF
  cr,        // a CR without an LF behind it
  lf,        // an LF without a CR in front of it
  fileEnd,   // at the physical end, without a line end
  stopByte,  // in front of a 0x1A byte, which stays unread (TextEnd::stopByte only)
};

// The bytes of a line end as they stood in the file ("" for none).
std::string_view lineEndBytes(LineEnd ending);

// Where the text of a file ends. talox.cfg and the control file end at their
// first 0x1A; for a description file and the log it is an ordinary byte.
enum class TextEnd { stopByte, physical };

// A file read or written line by line through a block buffer. While reading,
// the bytes at offsets base .. base+fill-1 are in the buffer and pos is the
// next unread one; while writing, pos bytes wait in the buffer. The handle is
// the system's, for the file operations below; nothing else uses it.
struct TextFile {
  explicit TextFile(int blockSize = defaultBlockSize, TextEnd end = TextEnd::stopByte);
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  std::string name;       // the path it was opened by, whole
  std::string real;       // the real path it was opened at, for a lock file beside it
  std::string lockFile;   // the lock file its lock holds, removed when it is closed; empty: none
  FileMode mode = FileMode::closed;
  int handle = -1;
  int blockSize;
  TextEnd end;            // what ends the text when reading
  std::unique_ptr<char[]> buffer;
  int fill = 0;
  int pos = 0;
  int stopAt = -1;        // reading: the first 0x1A in the buffer at or behind it was searched from; -1 unknown
  int64_t base = 0;       // file offset of buffer[0] (reading), or of the waiting bytes (writing)
  IoStatus status = 0;    // the first failure since the file was opened
  FileInfo opened;        // the handle's status as the open saw it
  bool openedKnown = false;  // `opened` holds, and nothing was done with the file since
  std::string* capture = nullptr;  // when set, receives every block read from the file (the program sets it nowhere)
};

// A line that lies whole in the loaded block, as peekLine finds it.
struct PeekedLine {
  std::string_view text;   // the line without its line end
  std::string_view whole;  // the line with its line end, as it stands in the file
};

// Writes the waiting bytes out, then releases the handle, also when that
// write failed. 103 when the file is not open. Returns the first failure of
// the file's sequence of steps, so one test after closing covers them all.
[[nodiscard]] IoStatus closeText(TextFile& file);
// True at the physical end, or (TextEnd::stopByte) in front of a 0x1A byte,
// which stays unread. On a file not open for reading: true, with `status`
// set to 104.
[[nodiscard]] bool atEnd(TextFile& file, IoStatus& status);
// Reads one line into `target`, at most `capacity` bytes of it, and skips the
// rest of the line and its line end: a line ends at CR LF, at a lone CR or at
// a lone LF, also when the CR ends one block and the LF begins the next; a CR
// that is the last byte of the file ends its line. At the end of the text
// yields the empty line with status 0. `ending` (when given) tells how the
// line ended. 104 when not reading.
[[nodiscard]] IoStatus readLine(TextFile& file, BoundedString& target, int capacity, LineEnd* ending = nullptr);
// Like readLine, but leaves the rest of an overlong line unread: `more` says
// whether bytes of the line follow. Use copyLineRest to consume them.
[[nodiscard]] IoStatus readLineHead(TextFile& file, BoundedString& target, int capacity, bool& more);
// The next line, when it lies whole in the loaded block with its line end
// (a CR as the block's last byte does not count: an LF may follow it) and
// holds at most `capacity` bytes, and does not end in front of a 0x1A that
// ends the text. False otherwise. Nothing is consumed or read from the file.
[[nodiscard]] bool peekLine(TextFile& file, int capacity, PeekedLine& line);
// Consumes a peeked line and its line end.
void consumePeeked(TextFile& file, const PeekedLine& line);
// Consumes the rest of the current line and its line end; the line's bytes
// (not the line end) are appended to `out` when it is given.
[[nodiscard]] IoStatus copyLineRest(TextFile& file, TextFile* out, LineEnd* ending = nullptr);
// Appends text; the buffer goes out whenever it is full. 105 when not writing.
[[nodiscard]] IoStatus writeText(TextFile& file, std::string_view text);
[[nodiscard]] IoStatus writeText(TextFile& file, const BoundedString& text);
[[nodiscard]] inline IoStatus writeText(TextFile& file, const char* text) {
  return writeText(file, std::string_view(text));
}
// writeText, then CR LF (the console's and the program's own line end).
[[nodiscard]] IoStatus writeLine(TextFile& file, std::string_view text);
[[nodiscard]] IoStatus writeLine(TextFile& file, const BoundedString& text);
[[nodiscard]] inline IoStatus writeLine(TextFile& file, const char* text) {
  return writeLine(file, std::string_view(text));
}
// Positions a file open for reading so that the next byte read is the one at
// `offset`; a jump inside the loaded block moves nothing. False for a file not
// open for reading and for a negative offset. The status stays untouched.
[[nodiscard]] bool textSeek(TextFile& file, int64_t offset);
// The next unread byte (0 to 255) without consuming it; -1 at the physical
// end, on a failed read or for a file not open for reading.
int nextByte(TextFile& file);
// The offset of the next byte to be read (or written); -1 for a closed file, a
// failed position query, or an offset beyond the signed 32-bit range.
int32_t textPos(const TextFile& file);
// The file's size in bytes, or -1.
int64_t textSize(const TextFile& file);
// Writes the waiting bytes and makes the file's content durable (fsync).
[[nodiscard]] IoStatus syncText(TextFile& file);

// The status of the open file (what it is now, seen through its handle);
// right after the open, before anything else is done with the file, what
// the open itself saw.
[[nodiscard]] IoStatus textStatus(const TextFile& file, FileInfo& info);
// Where reading stopped: the offset of the next unread byte, 64 bits wide.
int64_t readOffset(const TextFile& file);
// Gives the file open for writing what the open file `original`, whose
// status is `info`, has: its owner and group where the process may (else its
// group alone where it may), then its access ACL (none where `original` has
// none), then its permission bits. Owner and group are best effort; a failure
// to read or set the ACL or to set the bits is returned, the later steps left
// undone. 105 when `file` is not open for writing, 103 when `original` is
// not open.
[[nodiscard]] IoStatus copyOwnership(TextFile& file, const TextFile& original, const FileInfo& info);
// Appends the bytes of `from` (open for reading) from `offset` to its end at
// the end of `to`'s file, wherever that end is by then, and makes `to`
// durable. Nothing happens when `from` holds no byte at `offset`.
[[nodiscard]] IoStatus appendRest(TextFile& from, int64_t offset, TextFile& to);
// Raises the soft limit of open files to the hard one; the limit then in
// force, or -1 when it cannot be told.
int64_t raiseOpenFilesLimit();

// Run locking: exclusive advisory locks (flock) that other runs honour. A
// lock lasts while its handle is open; closing releases it. Where flock
// does not hold between machines (a file system of type NFS, which may be
// mounted without locks, and any that refuses flock) the lock on a file
// opened for reading is also taken as a lock file beside it, its real path
// and ".lock" ("talox.cfg.lock", "files.bbs.lock"), which runs on every
// machine that sees the directory honour; it goes when the lock ends. A
// file open for writing (one this process made) gets none: nobody else
// opens it by its name.
enum class LockResult {
  locked,     // the lock is held
  held,       // another holder has it (only when not waiting); a flock got meanwhile lasts until the close
  refused,    // the file system does not lock, and no lock file can be made: go on without it
  abandoned,  // a wait given up because waitAbandoned said so
};
// Asked when a wait for a lock is interrupted by a signal, and between the
// steps of a wait for a lock file: true gives the wait up (abandoned).
// Unset, waits go on.
extern bool (*waitAbandoned)();
// Takes the lock on an open text file (open for reading, preferably through
// openTextForLocking); waits for another holder when `wait`, else returns
// `held` at once. `refused` for any failure other than the lock being held
// or a wait interrupted (which is tried again), where no lock file stands in.
// A lock file whose holder is gone is taken over: when its times lie more
// than 5 minutes back and it names a process of this machine that is gone,
// or more than 30 minutes back. After a lock that did not wait, textStatus
// still answers what the open saw; after one that may have waited, the
// handle is asked again.
[[nodiscard]] LockResult lockText(TextFile& file, bool wait);
// Keeps the lock of the open file until the process ends (or releaseKeptLock),
// through a copy of its handle: the file itself may be closed as usual. Its
// lock file, if any, is kept too: refreshed at most once a minute while the
// process takes or waits for other lock files, so that a long run never
// looks stale, and removed at the end. A process keeps one such lock;
// keeping another releases the first.
[[nodiscard]] IoStatus keepLockToTheEnd(TextFile& file);
// Releases the kept lock, if any, and removes its lock file.
void releaseKeptLock();
// Removes every lock file the process holds (the kept lock's and those of
// files still open), for a process about to end without closing its files;
// the normal end of the process removes them too.
void releaseLockFiles();

}  // namespace talox
