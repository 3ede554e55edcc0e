// Text files on open handles: read and written line by line through a block
// buffer whose read position is always known as a byte offset, and what is
// done through the handle (status, sync, ownership, the carried tail, locks).
// Nothing here looks a path up: files.cpp opens by path and hands the handle
// over.
#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "support/byte_file.h"
#include "support/lock_files.h"
#include "support/opening.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"


namespace talox {

namespace {

constexpr char cr = 0x0D;
constexpr char lf = 0x0A;
constexpr char stopByte = 0x1A;


bool endsLine(char c) { return c == cr || c == lf; }

// The number of bytes in front of the first CR or LF among bytes[0..n), n
// when there is none, from byte `i` on (none in front of it). Eight bytes at a
// time: a byte from 0x08 to 0x0F (CR and LF among them, and TAB) makes a word
// a candidate, then looked at byte by byte. Text holds few such bytes, so
// most words go by with four operations.
int lineEndSpanFrom(const char* bytes, int i, int n) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highBits = ones * 0x80;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    uint64_t x = word ^ (ones * 0x08);         // bytes 0x08..0x0F become 0..7
    if (((x - ones * 0x08) & ~x & highBits) == 0) continue;  // none below 8
    for (int k = i; k < i + 8; ++k) {
      if (endsLine(bytes[k])) return k;
    }
  }
  for (; i < n; ++i) {
    if (endsLine(bytes[i])) return i;
  }
  return n;
}

#if defined(__x86_64__)
// The same, 32 bytes at a time where the processor compares them at once
// (AVX2), else 16 (SSE2, which every x86-64 has).
__attribute__((target("avx2"))) int lineEndSpanWide(const char* bytes, int n) {
  const __m256i crs = _mm256_set1_epi8(cr);
  const __m256i lfs = _mm256_set1_epi8(lf);
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    const unsigned hits = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, crs), _mm256_cmpeq_epi8(v, lfs))));
    if (hits != 0) return i + __builtin_ctz(hits);
  }
  return lineEndSpanFrom(bytes, i, n);
}

int lineEndSpanNarrow(const char* bytes, int n) {
  const __m128i crs = _mm_set1_epi8(cr);
  const __m128i lfs = _mm_set1_epi8(lf);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, crs), _mm_cmpeq_epi8(v, lfs))));
    if (hits != 0) return i + __builtin_ctz(hits);
  }
  return lineEndSpanFrom(bytes, i, n);
}

const bool wideCompares = __builtin_cpu_supports("avx2");

int lineEndSpan(const char* bytes, int n) {
  return wideCompares ? lineEndSpanWide(bytes, n) : lineEndSpanNarrow(bytes, n);
}
#else
int lineEndSpan(const char* bytes, int n) { return lineEndSpanFrom(bytes, 0, n); }
#endif

// The number of bytes from pos in front of the first line end (or 0x1A, when
// it ends the text) among the next `n`. The first 0x1A of a block is
// searched for once, not per line.
int lineSpan(TextFile& file, int n) {
  const char* bytes = file.buffer.get() + file.pos;
  if (n > 0 && endsLine(bytes[0])) return 0;  // the common end of a line just read
  if (file.end == TextEnd::stopByte) {
    if (file.stopAt < file.pos) {
      const void* stop = std::memchr(bytes, stopByte, static_cast<size_t>(file.fill - file.pos));
      file.stopAt = stop ? static_cast<int>(static_cast<const char*>(stop) - file.buffer.get()) : file.fill;
    }
    if (file.stopAt - file.pos < n) n = file.stopAt - file.pos;
  }
  return lineEndSpan(bytes, n);
}

// Whether the next unread byte ends the text (a 0x1A, when it does).
bool atStopByte(const TextFile& file) {
  return file.end == TextEnd::stopByte && file.buffer[file.pos] == stopByte;
}

// Loads the next block when the buffer is exhausted. False at the physical
// end or on a failed read (then recorded in the file's status).
bool loadBlock(TextFile& file);
inline bool refill(TextFile& file) { return file.pos < file.fill || loadBlock(file); }

bool loadBlock(TextFile& file) {
  if (file.status != 0) return false;
  file.openedKnown = false;
  file.base += file.fill;
  file.fill = file.pos = 0;
  file.stopAt = -1;
  int32_t got = 0;
  IoStatus st = platform->read(file.handle, file.buffer.get(), file.blockSize, got);
  if (st != 0) {
    remember(file.status, st);
    return false;
  }
  file.fill = got;
  if (file.capture != nullptr) file.capture->append(file.buffer.get(), got);
  return got > 0;
}

IoStatus flush(TextFile& file) {
  if (file.pos == 0) return 0;
  file.openedKnown = false;
  int32_t written = 0;
  IoStatus st = writeToHandle(file.handle, file.buffer.get(), file.pos, written);
  file.base += written;
  file.pos = 0;
  return st;
}

LockResult lockHandle(int handle, bool wait) {
  while (true) {
    IoStatus st = platform->lockExclusive(handle, wait);
    if (st == 0) return LockResult::locked;
    if (st == EINTR && waitAbandoned != nullptr && waitAbandoned()) return LockResult::abandoned;
    if (st == EINTR) continue;  // a signal while waiting: wait on
    if (st == EWOULDBLOCK) return LockResult::held;
    return LockResult::refused;
  }
}

// The blocks of files closed, kept for the next files of the same block
// size: a run opens two files for every list it rewrites and the control
// file for every request.
class SpareBlocks {
 public:
  std::unique_ptr<char[]> take(int size) {
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->first != size) continue;
      std::unique_ptr<char[]> block = std::move(it->second);
      blocks_.erase(it);
      return block;
    }
    return std::unique_ptr<char[]>(new char[size]);
  }
  // The oldest block goes when there are too many.
  void giveBack(int size, std::unique_ptr<char[]> block) {
    if (block == nullptr) return;
    if (blocks_.size() == maxBlocks) blocks_.erase(blocks_.begin());
    blocks_.emplace_back(size, std::move(block));
  }

 private:
  static constexpr size_t maxBlocks = 4;
  std::vector<std::pair<int, std::unique_ptr<char[]>>> blocks_;
};

// Never destroyed, so that a file destroyed late still finds it.
SpareBlocks& spareBlocks() {
  static SpareBlocks* blocks = new SpareBlocks;
  return *blocks;
}

}  // namespace

TextFile::TextFile(int size, TextEnd textEnd)
    : blockSize(size < 1 ? 1 : size), end(textEnd), buffer(spareBlocks().take(blockSize)) {}

TextFile::~TextFile() {
  if (!lockFile.empty()) dropLockFile(lockFile);
  if (mode != FileMode::closed) platform->close(handle);
  spareBlocks().giveBack(blockSize, std::move(buffer));
}

void startOpening(TextFile& file, std::string_view name) {
  if (file.mode != FileMode::closed) (void)closeText(file);  // a file opened anew starts a new sequence
  file.name.assign(name);
  file.real.clear();
  file.status = 0;
  file.fill = file.pos = 0;
  file.stopAt = -1;
  file.base = 0;
  file.openedKnown = false;
}

void adopt(TextFile& file, FileMode mode, int handle, const FileInfo& info) {
  file.handle = handle;
  file.mode = mode;
  file.opened = info;
  file.openedKnown = info.isRegular;
}

IoStatus closeText(TextFile& file) {
  if (file.mode == FileMode::closed) return ioNotOpen;
  if (!file.lockFile.empty()) {
    dropLockFile(file.lockFile);
    file.lockFile.clear();
  }
  IoStatus st = file.mode == FileMode::writing && file.status == 0 ? flush(file) : 0;
  remember(file.status, st);
  remember(file.status, platform->close(file.handle));
  file.mode = FileMode::closed;
  file.handle = -1;
  file.fill = file.pos = 0;
  file.stopAt = -1;
  return file.status;
}

bool atEnd(TextFile& file, IoStatus& status) {
  if (file.mode != FileMode::reading) {
    status = ioNotReading;
    return true;
  }
  if (!refill(file)) {
    status = file.status;
    return true;
  }
  status = 0;
  return atStopByte(file);
}

IoStatus readLineHead(TextFile& file, BoundedString& target, int capacity, bool& more) {
  target = std::string_view();
  more = false;
  if (file.mode != FileMode::reading) return ioNotReading;
  if (file.status != 0) return file.status;
  capacity = std::clamp(capacity, 0, target.capacity());
  while (refill(file)) {
    const char* begin = file.buffer.get() + file.pos;
    int span = file.fill - file.pos;
    int room = capacity - target.size();
    int take = span < room ? span : room;
    int n = lineSpan(file, take);
    target.append(std::string_view(begin, n));
    file.pos += n;
    if (n < take) return 0;  // stopped at a line end or 0x1A
    if (target.size() == capacity) {
      // Full: tell the caller whether the line goes on.
      more = refill(file) && !endsLine(file.buffer[file.pos]) && !atStopByte(file);
      return file.status;
    }
  }
  return file.status;
}

IoStatus copyLineRest(TextFile& file, TextFile* out, LineEnd* ending) {
  if (ending) *ending = LineEnd::fileEnd;
  if (file.mode != FileMode::reading) return ioNotReading;
  while (refill(file)) {
    const char* begin = file.buffer.get() + file.pos;
    int span = file.fill - file.pos;
    int n = lineSpan(file, span);
    // A failed write stays in `out`'s status, for the caller's close or sync.
    if (out && n > 0) (void)writeText(*out, std::string_view(begin, n));
    file.pos += n;
    if (n == span) continue;
    if (begin[n] == lf) {
      ++file.pos;
      if (ending) *ending = LineEnd::lf;
      return 0;
    }
    if (begin[n] != cr) {
      if (ending) *ending = LineEnd::stopByte;
      return 0;
    }
    ++file.pos;
    if (ending) *ending = LineEnd::cr;
    // An LF right behind the CR belongs to the line end, also when it is the
    // first byte of the next block. A CR at the physical end ends its line:
    // an LF written behind it later is a line of its own.
    if (refill(file) && file.buffer[file.pos] == lf) {
      ++file.pos;
      if (ending) *ending = LineEnd::crLf;
    }
    return file.status;
  }
  return file.status;
}

bool peekLine(TextFile& file, int capacity, PeekedLine& line) {
  if (file.mode != FileMode::reading || file.status != 0) return false;
  const char* begin = file.buffer.get() + file.pos;
  int span = file.fill - file.pos;
  if (span <= 0 || capacity < 0) return false;
  int n = lineSpan(file, capacity < span ? capacity + 1 : span);
  if (n > capacity || n >= span) return false;
  int endSize = 1;
  if (begin[n] == cr) {
    if (n + 1 >= span) return false;  // the LF that may follow is not loaded yet
    if (begin[n + 1] == lf) endSize = 2;
  } else if (begin[n] != lf) {
    return false;  // in front of a 0x1A that ends the text
  }
  line.text = std::string_view(begin, static_cast<size_t>(n));
  line.whole = std::string_view(begin, static_cast<size_t>(n + endSize));
  return true;
}

void consumePeeked(TextFile& file, const PeekedLine& line) {
  file.pos += static_cast<int>(line.whole.size());
}

IoStatus readLine(TextFile& file, BoundedString& target, int capacity, LineEnd* ending) {
  bool more = false;
  IoStatus st = readLineHead(file, target, capacity, more);
  if (st != 0) {
    if (ending) *ending = LineEnd::fileEnd;
    return st;
  }
  return copyLineRest(file, nullptr, ending);
}

std::string_view lineEndBytes(LineEnd ending) {
  switch (ending) {
    case LineEnd::crLf: return std::string_view("\r\n", 2);
    case LineEnd::cr: return std::string_view("\r", 1);
    case LineEnd::lf: return std::string_view("\n", 1);
    default: return std::string_view();
  }
}

IoStatus writeText(TextFile& file, std::string_view text) {
  if (file.mode != FileMode::writing) return ioNotWriting;
  if (file.status != 0) return file.status;
  while (!text.empty()) {
    size_t room = static_cast<size_t>(file.blockSize - file.pos);
    size_t n = text.size() < room ? text.size() : room;
    std::memcpy(file.buffer.get() + file.pos, text.data(), n);
    file.pos += static_cast<int>(n);
    text.remove_prefix(n);
    if (file.pos == file.blockSize) {
      IoStatus st = flush(file);
      if (st != 0) return remember(file.status, st);
    }
  }
  return 0;
}

IoStatus writeText(TextFile& file, const BoundedString& text) { return writeText(file, text.view()); }

IoStatus writeLine(TextFile& file, std::string_view text) {
  IoStatus st = writeText(file, text);
  if (st == 0) st = writeText(file, std::string_view("\r\n", 2));
  return st;
}

IoStatus writeLine(TextFile& file, const BoundedString& text) { return writeLine(file, text.view()); }

bool textSeek(TextFile& file, int64_t offset) {
  if (file.mode != FileMode::reading || offset < 0) return false;
  file.openedKnown = false;
  int64_t d = offset - file.base;
  if (d >= 0 && d < file.fill) {
    file.pos = static_cast<int>(d);
    file.stopAt = -1;
    return true;
  }
  if (platform->seek(file.handle, offset) != 0) return false;
  file.base = offset;
  file.fill = file.pos = 0;
  file.stopAt = -1;
  return true;
}

int nextByte(TextFile& file) {
  if (file.mode != FileMode::reading || !refill(file)) return -1;
  return static_cast<unsigned char>(file.buffer[file.pos]);
}

int32_t textPos(const TextFile& file) {
  if (file.mode == FileMode::closed) return -1;
  // The buffer knows where it stands in the file, so no position query is
  // needed: base is the system's offset of its first byte.
  int64_t at = file.base + file.pos;
  return at < 0 || at > INT32_MAX ? -1 : static_cast<int32_t>(at);
}

int64_t textSize(const TextFile& file) {
  if (file.mode == FileMode::closed) return -1;
  FileInfo info;
  return platform->statHandle(file.handle, info) == 0 ? info.size : -1;
}

IoStatus syncText(TextFile& file) {
  if (file.mode != FileMode::writing) return ioNotWriting;
  file.openedKnown = false;
  if (file.status != 0) return file.status;
  IoStatus st = flush(file);
  if (st == 0) st = platform->sync(file.handle);
  return remember(file.status, st);
}

IoStatus textStatus(const TextFile& file, FileInfo& info) {
  if (file.mode == FileMode::closed) return ioNotOpen;
  // Nothing was done with the file since the open looked at its handle.
  if (file.openedKnown) {
    info = file.opened;
    return 0;
  }
  return platform->statHandle(file.handle, info);
}

int64_t readOffset(const TextFile& file) { return file.base + file.pos; }

IoStatus copyOwnership(TextFile& file, const TextFile& original, const FileInfo& info) {
  if (file.mode != FileMode::writing) return ioNotWriting;
  if (original.mode == FileMode::closed) return ioNotOpen;
  file.openedKnown = false;
  // Owner and group only where the process may give them, else the group
  // alone where it may; the ACL and the bits always. The owner goes first,
  // since changing it may clear set-id bits; the bits go last, since setting
  // an ACL sets them from its entries.
  if (platform->changeOwner(file.handle, info.owner, info.group) != 0) {
    platform->changeOwner(file.handle, -1, info.group);
  }
  // The new list keeps the old one's access ACL, and has none where the old
  // had none, even where the directory hands a default ACL down to every new
  // file: as sed -i keeps them. A file system that keeps no ACLs has none to
  // copy or to remove (ENOTSUP and EOPNOTSUPP are one code on Linux, not
  // everywhere).
  std::string acl;
  IoStatus st = platform->readAcl(original.handle, acl);
  if (st == 0) {
    st = platform->writeAcl(file.handle, acl);
  } else if (st == ENODATA || st == ENOTSUP || st == EOPNOTSUPP) {
    st = platform->removeAcl(file.handle);
    if (st == ENODATA || st == ENOTSUP || st == EOPNOTSUPP) st = 0;
  }
  if (st != 0) return st;
  return platform->changeMode(file.handle, info.mode);
}

IoStatus appendRest(TextFile& from, int64_t offset, TextFile& to) {
  if (from.mode != FileMode::reading) return ioNotReading;
  if (to.mode != FileMode::writing) return ioNotWriting;
  from.openedKnown = to.openedKnown = false;
  FileInfo info;
  IoStatus st = platform->statHandle(from.handle, info);
  if (st != 0 || info.size <= offset) return st;
  // The reading buffer no longer says where the file stands.
  from.fill = from.pos = 0;
  from.stopAt = -1;
  from.base = offset;
  if ((st = platform->seek(from.handle, offset)) != 0) return st;
  if ((st = syncText(to)) != 0) return st;
  if ((st = platform->appendOnly(to.handle)) != 0) return remember(to.status, st);
  char block[4096];
  int32_t got = 0;
  do {
    if ((st = platform->read(from.handle, block, sizeof block, got)) != 0) return st;
    from.base += got;
    if ((st = writeText(to, std::string_view(block, static_cast<size_t>(got)))) != 0) return st;
  } while (got > 0);
  return syncText(to);
}

int64_t raiseOpenFilesLimit() {
  int64_t limit = -1;
  return platform->raiseOpenFiles(limit) == 0 ? limit : -1;
}

namespace {

// Whether flock on the open file may hold on this machine alone: NFS
// mounted without locks grants every lock on each machine by itself.
bool onNetworkFileSystem(int handle) {
  int64_t type = 0;
  return platform->handleFileSystemType(handle, type) == 0 && type == networkFileSystem;
}

}  // namespace

LockResult lockText(TextFile& file, bool wait) {
  if (file.mode == FileMode::closed) return LockResult::refused;
  // A wait for the lock may be long; a lock granted at once leaves what the
  // open saw as it was.
  if (wait) file.openedKnown = false;
  const LockResult flocked = lockHandle(file.handle, wait);
  if (flocked == LockResult::held || flocked == LockResult::abandoned) return flocked;
  if (!file.lockFile.empty()) return LockResult::locked;
  // Where flock holds everywhere the file is seen, it is the whole lock. A
  // file this process made and holds open for writing is named by nobody
  // else, and a file whose real path is not known has no place for one.
  if (file.mode != FileMode::reading || file.real.empty()) return flocked;
  if (flocked == LockResult::locked && !onNetworkFileSystem(file.handle)) return flocked;
  const std::string lockFile = lockFileOf(file.real);
  switch (takeLockFile(lockFile, wait, waitAbandoned)) {
    case LockFileResult::taken:
      file.lockFile = lockFile;
      return LockResult::locked;
    case LockFileResult::held: return LockResult::held;
    case LockFileResult::abandoned: return LockResult::abandoned;
    case LockFileResult::failed: break;
  }
  return flocked;  // without a lock file, what flock gave
}

bool (*waitAbandoned)() = nullptr;

void releaseLockFiles() { dropAllLockFiles(); }

namespace {
int keptLock = -1;         // the copy of a handle whose lock lasts to the end
std::string keptLockFile;  // its lock file; empty: none
}  // namespace

IoStatus keepLockToTheEnd(TextFile& file) {
  if (file.mode == FileMode::closed) return ioNotOpen;
  releaseKeptLock();
  IoStatus st = platform->duplicate(file.handle, keptLock);
  if (st == 0) keptLockFile.swap(file.lockFile);
  return st;
}

void releaseKeptLock() {
  if (keptLock >= 0) platform->close(keptLock);
  keptLock = -1;
  if (!keptLockFile.empty()) dropLockFile(keptLockFile);
  keptLockFile.clear();
}

}  // namespace talox
