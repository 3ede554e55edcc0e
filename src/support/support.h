// Text and file support: bounded strings with their word and number helpers,
// line-oriented text files whose read position is a byte offset, byte files,
// deleting and renaming files, and the owners of files and the user the
// process runs as. Nothing here prints or ends the run; every failure comes
// back as an IoStatus for the caller to judge.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talox {

// ---------------------------------------------------------------------------
// Bounded strings

// A byte string whose capacity (1 to 255) is fixed when it is declared.
// Assigning a longer text keeps its first `capacity` bytes without notice; any
// byte may stand in it, there is no terminator. Positions count from 1.
class BoundedString {
 public:
  static constexpr int maxCapacity = 255;

  explicit BoundedString(int capacity = maxCapacity);
  // A text of capacity `capacity` holding the first bytes of `text`.
  BoundedString(std::string_view text, int capacity = maxCapacity);
  BoundedString(const char* text) : BoundedString(std::string_view(text)) {}

  // Copies keep the source's capacity; assignment keeps the target's.
  BoundedString(const BoundedString& other) = default;
  BoundedString& operator=(const BoundedString& other);
  BoundedString& operator=(std::string_view text);
  BoundedString& operator=(const char* text) { return *this = std::string_view(text); }

  int capacity() const { return capacity_; }
  int size() const { return length_; }
  bool empty() const { return length_ == 0; }
  const char* data() const { return bytes_; }
  std::string_view view() const { return {bytes_, static_cast<size_t>(length_)}; }
  // The byte at position `index` (1-based); 0 outside the text.
  char at(int index) const { return index >= 1 && index <= length_ ? bytes_[index - 1] : '\0'; }
  // Appends what still fits; returns the number of bytes taken.
  int append(std::string_view text);
  // Assigns upperAscii(text) without a text in between.
  void assignUpper(const BoundedString& text);
  // Becomes upperAscii of itself.
  void upperInPlace();

  friend bool operator==(const BoundedString& a, const BoundedString& b) {
    return a.view() == b.view();
  }

 private:
  uint8_t capacity_;
  uint8_t length_ = 0;
  char bytes_[maxCapacity];
};

// A BoundedString whose capacity is part of its type, for tables of texts
// that all have the same capacity.
template <int Capacity>
class FixedString : public BoundedString {
 public:
  FixedString() : BoundedString(Capacity) {}
  FixedString(const FixedString&) = default;
  using BoundedString::operator=;
  FixedString& operator=(const FixedString& other) {
    BoundedString::operator=(other);
    return *this;
  }
};

// Concatenation; the result has capacity 255 and keeps a's bytes first.
BoundedString operator+(const BoundedString& a, const BoundedString& b);
BoundedString operator+(const BoundedString& a, std::string_view b);
BoundedString operator+(const BoundedString& a, const char* b);
BoundedString operator+(const BoundedString& a, char b);

// Position of the first occurrence of `sub` in `s` (1 = at the start); 0 when
// it does not occur, when `sub` is empty or when it is longer than `s`.
int findText(const BoundedString& sub, const BoundedString& s);
// Up to `count` bytes of `s` from `index` on. An index below 1 counts as 1, a
// negative count as 0; empty when `index` lies beyond the end.
BoundedString subText(const BoundedString& s, int64_t index, int64_t count);
// Removes `count` bytes from `index` on; nothing for a count of 0 or less or an
// index beyond the end.
void deleteText(BoundedString& s, int64_t index, int64_t count);
// Puts `source` in front of position `index` of `s` (an index below 1 counts
// as 1, one beyond the end appends); what exceeds the capacity of `s` goes.
void insertText(const BoundedString& source, BoundedString& s, int64_t index);
// The bytes a..z become A..Z; every other byte stays.
BoundedString upperAscii(const BoundedString& s);
// `s` without its leading and trailing blanks; TABs are not blanks here.
BoundedString trimSpaces(const BoundedString& s);
// Words are runs of bytes other than blank, TAB and semicolon.
int wordCount(const BoundedString& s);
// The n-th word (from 1), with a semicolon in front when the byte before the
// word is a semicolon; empty when there are fewer words.
BoundedString extractWord(int n, const BoundedString& s);
// A decimal number, or hexadecimal after "$", with an optional sign and blanks
// around it; 0 for anything else and for magnitudes beyond 32 bits.
int32_t parseInt(const BoundedString& s);
// `n` in decimal, with a minus sign when negative.
BoundedString formatInt(int64_t n);

// Whether `c` is a byte of a file name as boards write them: ASCII letters
// and digits, the bytes 128-255, and ! # $ % & ' ( ) - @ ^ _ ` { } ~.
bool isNameByte(char c);
// Whether the `length` bytes of `text` at `at` stand there as a whole name:
// the byte in front is no name byte, and the byte behind is none either,
// nor, for a name holding a dot, a "." (so ALLFILES stands whole in
// ALLFILES.ZIP, KEYS.ZIP not in GL_KEYS.ZIP, LS.C not in LS.COM).
bool standsWhole(std::string_view text, size_t at, size_t length, bool holdsDot);

// Which of many names occur in a text, ASCII case ignored, in one pass over
// the text: at each place of the text only the names that begin with its two
// bytes there are compared (found by the first byte's range and a binary
// search for the second). For the names a commit counts in the lines of a
// list.
class NameSearch {
 public:
  // The names are given in upper case; an empty one never occurs. With
  // `whole`, a name occurs only where it stands whole (standsWhole).
  explicit NameSearch(std::vector<std::string> names, bool whole = false);
  size_t size() const { return names_.size(); }
  const std::string& name(size_t i) const { return names_[i]; }
  // Sets found[i] (sized to size()) for every name i that occurs in `text`;
  // the other flags are cleared.
  void find(std::string_view text, std::vector<char>& found) const;
  // Whether any name occurs in `text`.
  bool any(std::string_view text) const;
  // Calls `at(i, position)` for every place of `text` where name i occurs,
  // in the order of the places.
  void each(std::string_view text, const std::function<void(size_t, size_t)>& at) const;

 private:
  template <typename Hit>
  bool scan(std::string_view text, Hit hit) const;
  std::vector<std::string> names_;
  bool whole_ = false;
  std::vector<char> holdsDot_;     // by name, for the test of a whole name
  std::vector<uint32_t> byFirst_;  // where the names of one byte begin in oneByte_, by that byte
  std::vector<uint32_t> oneByte_;
  std::vector<uint32_t> byPair_;   // where the longer names begin in paired_, by their first byte
  std::vector<uint32_t> paired_;   // sorted by their first two bytes
};

// ---------------------------------------------------------------------------
// Files on open handles (handles.cpp): text files read and written line by
// line, byte files, and what is done through a handle.

// The result of a file operation: 0 for success, one of the codes below, or
// the system's error number.
using IoStatus = int32_t;
constexpr IoStatus ioShortRead = 100;    // fewer bytes could be read than asked for
constexpr IoStatus ioShortWrite = 101;   // fewer bytes could be written (disk full)
constexpr IoStatus ioNotOpen = 103;      // the file is not open
constexpr IoStatus ioNotReading = 104;   // the file is not open for reading
constexpr IoStatus ioNotWriting = 105;   // the file is not open for writing
// What an open gives for a FIFO, a socket or a device where a file is
// expected (a directory gives EISDIR): the system's "no such device or
// address", which it also gives for a socket opened as a file.
constexpr IoStatus ioNotRegular = ENXIO;
// What openList gives for a symbolic link it does not follow.
constexpr IoStatus ioLinkRefused = EACCES;

// The program's own block; tests pass tiny ones to reach the block edges.
constexpr int defaultBlockSize = 64 * 1024;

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
};

// A user as the user database gives it.
struct UserEntry {
  std::string name;
  uint32_t group = 0;            // the primary group
  std::vector<uint32_t> groups;  // every group it belongs to, the primary one included
};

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
IoStatus closeText(TextFile& file);
// True at the physical end, or (TextEnd::stopByte) in front of a 0x1A byte,
// which stays unread. On a file not open for reading: true, with `status`
// set to 104.
bool atEnd(TextFile& file, IoStatus& status);
// Reads one line into `target`, at most `capacity` bytes of it, and skips the
// rest of the line and its line end: a line ends at CR LF, at a lone CR or at
// a lone LF, also when the CR ends one block and the LF begins the next; a CR
// that is the last byte of the file ends its line. At the end of the text
// yields the empty line with status 0. `ending` (when given) tells how the
// line ended. 104 when not reading.
IoStatus readLine(TextFile& file, BoundedString& target, int capacity, LineEnd* ending = nullptr);
// Like readLine, but leaves the rest of an overlong line unread: `more` says
// whether bytes of the line follow. Use copyLineRest to consume them.
IoStatus readLineHead(TextFile& file, BoundedString& target, int capacity, bool& more);
// The next line, when it lies whole in the loaded block with its line end
// (a CR as the block's last byte does not count: an LF may follow it) and
// holds at most `capacity` bytes, and does not end in front of a 0x1A that
// ends the text. False otherwise. Nothing is consumed or read from the file.
bool peekLine(TextFile& file, int capacity, PeekedLine& line);
// Consumes a peeked line and its line end.
void consumePeeked(TextFile& file, const PeekedLine& line);
// Consumes the rest of the current line and its line end; the line's bytes
// (not the line end) are appended to `out` when it is given.
IoStatus copyLineRest(TextFile& file, TextFile* out, LineEnd* ending = nullptr);
// Appends text; the buffer goes out whenever it is full. 105 when not writing.
IoStatus writeText(TextFile& file, std::string_view text);
IoStatus writeText(TextFile& file, const BoundedString& text);
inline IoStatus writeText(TextFile& file, const char* text) { return writeText(file, std::string_view(text)); }
// writeText, then CR LF (the console's and the program's own line end).
IoStatus writeLine(TextFile& file, std::string_view text);
IoStatus writeLine(TextFile& file, const BoundedString& text);
inline IoStatus writeLine(TextFile& file, const char* text) { return writeLine(file, std::string_view(text)); }
// Positions a file open for reading so that the next byte read is the one at
// `offset`; a jump inside the loaded block moves nothing. False for a file not
// open for reading and for a negative offset. The status stays untouched.
bool textSeek(TextFile& file, int64_t offset);
// The next unread byte (0 to 255) without consuming it; -1 at the physical
// end, on a failed read or for a file not open for reading.
int nextByte(TextFile& file);
// The offset of the next byte to be read (or written); -1 for a closed file, a
// failed position query, or an offset beyond the signed 32-bit range.
int32_t textPos(const TextFile& file);
// The file's size in bytes, or -1.
int64_t textSize(const TextFile& file);
// Writes the waiting bytes and makes the file's content durable (fsync).
IoStatus syncText(TextFile& file);

// The status of the open file (what it is now, seen through its handle);
// right after the open, before anything else is done with the file, what
// the open itself saw.
IoStatus textStatus(const TextFile& file, FileInfo& info);
// Where reading stopped: the offset of the next unread byte, 64 bits wide.
int64_t readOffset(const TextFile& file);
// Gives the file open for writing what the open file `original`, whose
// status is `info`, has: its owner and group where the process may (else its
// group alone where it may), then its access ACL (none where `original` has
// none), then its permission bits. Owner and group are best effort; a failure
// to read or set the ACL or to set the bits is returned, the later steps left
// undone. 105 when `file` is not open for writing, 103 when `original` is
// not open.
IoStatus copyOwnership(TextFile& file, const TextFile& original, const FileInfo& info);
// Appends the bytes of `from` (open for reading) from `offset` to its end at
// the end of `to`'s file, wherever that end is by then, and makes `to`
// durable. Nothing happens when `from` holds no byte at `offset`.
IoStatus appendRest(TextFile& from, int64_t offset, TextFile& to);
// Makes the entries of the directory open as `handle` durable.
IoStatus syncDirectory(int handle);
// Releases a handle that openDirectoryOf gave.
void closeDirectory(int handle);
// Raises the soft limit of open files to the hard one; the limit then in
// force, or -1 when it cannot be told.
int64_t raiseOpenFilesLimit();
// The time of day in nanoseconds on the clock the files' times come from.
int64_t fileClockNs();
// True when the modification and change times of `info` lie more than
// `windowNs` before `momentNs` (a moment taken before `info` was), so that
// any later change of the file is bound to give it other times; a status
// this fresh or fresher proves nothing.
bool stampsSettled(const FileInfo& info, int64_t momentNs, int64_t windowNs);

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
LockResult lockText(TextFile& file, bool wait);
// Keeps the lock of the open file until the process ends (or releaseKeptLock),
// through a copy of its handle: the file itself may be closed as usual. Its
// lock file, if any, is kept too: refreshed at most once a minute while the
// process takes or waits for other lock files, so that a long run never
// looks stale, and removed at the end. A process keeps one such lock;
// keeping another releases the first.
IoStatus keepLockToTheEnd(TextFile& file);
// Releases the kept lock, if any, and removes its lock file.
void releaseKeptLock();
// Removes every lock file the process holds (the kept lock's and those of
// files still open), for a process about to end without closing its files;
// the normal end of the process removes them too.
void releaseLockFiles();

// A file read or written as raw bytes.
struct ByteFile {
  std::string name;  // the path it was opened by, whole
  bool open = false;
  bool writable = false;  // the handle may also write
  int handle = -1;
  IoStatus status = 0;
};
// Reads exactly `count` bytes; 100 when fewer are there, 103 when not open.
IoStatus readBytes(ByteFile& file, void* destination, int32_t count);
// Writes exactly `count` bytes; 101 when fewer are written, 103 when not open.
IoStatus writeBytes(ByteFile& file, const void* source, int32_t count);
// Cuts the file to `length` bytes and makes its content durable.
IoStatus truncateAndSyncBytes(ByteFile& file, int64_t length);
// Moves to `offset` from the start; 103 when not open.
IoStatus seekBytes(ByteFile& file, int64_t offset);
// Reads every byte from the position to the end into `out`.
IoStatus readRestBytes(ByteFile& file, std::string& out);
// Makes the file's content durable (fsync).
IoStatus syncBytes(ByteFile& file);
// Releases the handle; 103 when not open. Returns the first failure.
IoStatus closeBytes(ByteFile& file);

// ---------------------------------------------------------------------------
// Files by path (files.cpp): the open, create, check, rename and directory
// search that take a path, each given it resolved once.

// A path as the system writes it, of any length, as the caller holds it (a
// BoundedString, a std::string or a literal), mapped once to the real path it
// reaches: "\" or "/" between names, each name found in any case (see
// paths.h). The file operations below take one and never look its names up
// again, so an operation on one file (a rewrite opens, checks and replaces
// the same list and TALOX.TMP) resolves each path once and hands it on; a
// call given the path itself resolves it for that call. Made from the path, it resolves it
// at once: `status` is 0, or why the path reaches no real one (a NUL byte in
// it names no file: ENOENT; a directory on the way that cannot be listed
// gives its code), and every operation given it fails with that code.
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

// Every open and create takes a ResolvedPath. Only a regular file is opened
// (links followed): a directory gives EISDIR, a FIFO, socket or device
// ioNotRegular, without the open ever waiting and without a device being
// opened at all.

// Opens an existing file for reading, without locking other processes out.
// On failure the file stays closed and the system's code comes back.
IoStatus openText(TextFile& file, const ResolvedPath& name);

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
IoStatus openList(TextFile& file, const ResolvedPath& name);
// Opens an existing file for reading through a handle that may also write
// where the file allows it, else read-only: a lock (lockText) is granted on
// such a handle also by NFS, which locks exclusively only files open for
// writing. Nothing is ever written through it.
IoStatus openTextForLocking(TextFile& file, const ResolvedPath& name);
// openTextForLocking for talox.cfg in a run by root: a symbolic link under
// the name is followed only as openList follows one (`throughLink` then
// says so), and a file under it is opened without following a link, so a
// link put there after the look gives ELOOP.
IoStatus openConfigurationAsRoot(TextFile& file, const ResolvedPath& name, bool& throughLink);
// Creates the file, or truncates an existing one, and opens it for writing.
IoStatus createText(TextFile& file, const ResolvedPath& name);
// Creates a new file for writing in the place of what the name reaches (for
// temporary files in directories others may write to): a file or link
// standing there is removed, then the file is created exclusively and never
// through a link. A directory there is left alone and the create fails; so
// does a create that meets a link or file planted after the removal.
IoStatus createTextExclusive(TextFile& file, const ResolvedPath& name);
// Whether createTextExclusive could make `name` now, without making it: the
// directory that holds it may be written and searched by the user running,
// no directory stands under the name, and a file or link there may be
// removed (in a directory with the sticky bit only its owner, the
// directory's owner or root may). 0, or the code that shows why not.
IoStatus temporaryCanBeMade(const ResolvedPath& name);
// Whether createBytesNew could make `name` now, without making it: nothing
// stands under the name (EEXIST), and the directory that would hold it may
// be written and searched by the user running.
IoStatus newFileCanBeMade(const ResolvedPath& name);
// Whether the user running may write the file `name` reaches: 0, or why not.
IoStatus fileWritable(const ResolvedPath& name);
// A watch on a file the kernel reports changes of (see watchText).
struct TextWatch {
  std::string real;   // the real path it was set on
  uint64_t ticket = 0;
  uint64_t device = 0;  // the file that stood there when it was set
  uint64_t inode = 0;
};
// Watches the regular file that `name` reaches (not through a link) and the
// directories on the way to it, where the kernel reports every change (local
// file systems); false, with nothing watched, elsewhere. Set it before the
// file is opened, then compare the opened file's device and inode with the
// watch's.
bool watchText(const ResolvedPath& name, TextWatch& watch);
// True when `name` still reaches the file of `watch` and no change to that
// file or to the directories on the way to it has been reported since the
// watch was set.
bool unchangedSince(const ResolvedPath& name, const TextWatch& watch);
// The status of the file that `name` reaches, links followed.
IoStatus fileStatus(const ResolvedPath& name, FileInfo& info);
// Puts `source` in the place of the entry that `target` resolves to, in one
// atomic rename.
IoStatus replaceName(const ResolvedPath& source, const ResolvedPath& target);
// Makes the entries of the directory that holds `name` durable.
IoStatus syncDirectoryOf(const ResolvedPath& name);
// The status of the directory that holds the entry `name` reaches.
IoStatus directoryStatus(const ResolvedPath& name, FileInfo& info);
// Opens the directory that holds the entry `name` reaches, for syncDirectory
// and replaceNameIn; `info` receives its status.
IoStatus openDirectoryOf(const ResolvedPath& name, int& handle, FileInfo& info);
// Puts `source` in the place of `target`, both entries of the directory open
// as `directory`, in one atomic rename relative to that handle, wherever the
// directory has been moved meanwhile.
IoStatus replaceNameIn(int directory, const ResolvedPath& source, const ResolvedPath& target);
// The window of the file system that holds the file `name` reaches, whose
// status is `info`: short where the times come from this machine's clock in
// fine steps and the file system has shown it stores them, seconds elsewhere.
int64_t timeWindowOf(const ResolvedPath& name, const FileInfo& info);

// The names in the directory `directory` (a path as the system writes it)
// that `fits` accepts for `mask`, in ascending byte order; every kind of
// entry, "." and ".." left out. A directory that is missing, is no directory
// or may not be read lists nothing, with status 0. Any other failure to list
// it or a directory on the way to it (an I/O error, no handle or memory
// left) gives its code, with no names: the directory's content is unknown
// then, not empty.
IoStatus listDirectory(const ResolvedPath& directory, std::string_view mask,
                       bool (*fits)(std::string_view mask, std::string_view name), std::vector<std::string>& names);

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
// Makes the real directory `path` (as the user gives it, not looked up in any
// case) the current one; what was kept of relative paths is dropped.
IoStatus enterDirectory(const char* path);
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
// True when the open file is still the one `name` reaches (links followed):
// the same device and inode. False when `name` reaches nothing or the file is
// not open.
bool isSameFile(const TextFile& file, const ResolvedPath& name);
// True when the entry `name` reaches is a symbolic link.
bool isSymbolicLink(const ResolvedPath& name);

// Opens an existing file for reading and writing, or for reading alone where
// that is all the file allows (`writable` tells), at offset 0, following a
// symbolic link only as openList does: for a file in a directory others may
// write, such as the state file.
IoStatus openBytesGuarded(ByteFile& file, const ResolvedPath& name);
// Creates a new file of the usual mode (0666 less the umask) for reading and
// writing; EEXIST when anything, a link included, stands under the name, so
// it is never made at the end of a link.
IoStatus createBytesNew(ByteFile& file, const ResolvedPath& name);

// Opens an existing file for reading at offset 0.
IoStatus openBytes(ByteFile& file, const ResolvedPath& name);
// Creates the file or truncates an existing one; read and write access. One
// of the byte file's own operations, kept and tested, though the program
// creates its state file as a text file and writes it with
// openBytesForUpdate.
IoStatus createBytes(ByteFile& file, const ResolvedPath& name);
// Opens the file for writing at offset 0, creating it when missing but never
// truncating it, so that rewriting it in place never leaves it short.
IoStatus openBytesForUpdate(ByteFile& file, const ResolvedPath& name);

// The file-name operations of the text-file module, kept and tested though
// the program no longer uses them: a description file is replaced in one
// atomic rename (replaceName), with no erase in front of it.

// Deletes the file (or link) the name reaches.
IoStatus eraseFile(const ResolvedPath& name);
// Gives the file a new name; an existing file of that name is never replaced
// (the rename fails and both files stay as they were).
IoStatus renameFile(const ResolvedPath& oldName, const ResolvedPath& newName);

// ---------------------------------------------------------------------------
// What the system refused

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

// ---------------------------------------------------------------------------
// Owners and users

// The status of the working directory, seen through a handle opened on it.
IoStatus workingDirectoryStatus(FileInfo& info);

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
  IoStatus enter(const char* path);
  // Records the working directory and the directories above it, up to the
  // root, reached by ".." from a handle on it.
  IoStatus recordAbove();
};
// Takes on `user` with the groups of `entry` for the rest of the process:
// its groups, its primary group, then its id, real, effective and saved, so
// that no way back is left. What was kept of earlier lookups is dropped,
// also when a step failed; that step's code comes back.
IoStatus becomeUser(uint32_t user, const UserEntry& entry);

}  // namespace talox
