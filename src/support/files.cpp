// Text files read and written through a block buffer whose read position is
// always known as a byte offset, byte files, and file names. Every system call
// goes through the platform table.
#include <algorithm>
#include <cstring>

#include "support/platform.h"
#include "support/support.h"

namespace talox {

namespace {

constexpr char cr = 0x0D;
constexpr char lf = 0x0A;
constexpr char stopByte = 0x1A;

// Keeps the first failure of a file's sequence of steps.
IoStatus remember(IoStatus& kept, IoStatus st) {
  if (kept == 0) kept = st;
  return st;
}

// The number of bytes from pos in front of the first CR or 0x1A among the
// next `n`. The first 0x1A of the block is searched for once, not per line.
int lineSpan(TextFile& file, int n) {
  const char* bytes = file.buffer.get() + file.pos;
  if (n > 0 && bytes[0] == cr) return 0;  // the common end of a line just read
  if (file.stopAt < file.pos) {
    const void* stop = std::memchr(bytes, stopByte, static_cast<size_t>(file.fill - file.pos));
    file.stopAt = stop ? static_cast<int>(static_cast<const char*>(stop) - file.buffer.get()) : file.fill;
  }
  if (file.stopAt - file.pos < n) n = file.stopAt - file.pos;
  const void* end = std::memchr(bytes, cr, static_cast<size_t>(n));
  return end ? static_cast<int>(static_cast<const char*>(end) - bytes) : n;
}

// Loads the next block when the buffer is exhausted. False at the physical
// end or on a failed read (then recorded in the file's status).
bool refill(TextFile& file) {
  if (file.pos < file.fill) return true;
  if (file.status != 0) return false;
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
  int32_t written = 0;
  IoStatus st = platform->write(file.handle, file.buffer.get(), file.pos, written);
  if (st == 0 && written != file.pos) st = ioShortWrite;
  file.base += written;
  file.pos = 0;
  return st;
}

IoStatus openWith(TextFile& file, const BoundedString& name, FileMode mode,
                  IoStatus (*opener)(std::string_view, int&)) {
  if (file.mode != FileMode::closed) closeText(file);
  file.name = name;
  file.status = 0;
  file.fill = file.pos = 0;
  file.stopAt = -1;
  file.base = 0;
  int handle = -1;
  IoStatus st = opener(name.view(), handle);
  if (st != 0) return st;
  file.handle = handle;
  file.mode = mode;
  return 0;
}

}  // namespace

TextFile::TextFile(int size)
    : blockSize(size < 1 ? 1 : size), buffer(new char[blockSize < 1 ? 1 : blockSize]) {}

TextFile::~TextFile() {
  if (mode != FileMode::closed) platform->close(handle);
}

IoStatus openText(TextFile& file, const BoundedString& name) {
  return openWith(file, name, FileMode::reading, platform->openRead);
}

IoStatus createText(TextFile& file, const BoundedString& name) {
  return openWith(file, name, FileMode::writing, platform->createTruncate);
}

IoStatus createTextExclusive(TextFile& file, const BoundedString& name) {
  return openWith(file, name, FileMode::writing, platform->createFresh);
}

IoStatus closeText(TextFile& file) {
  if (file.mode == FileMode::closed) return ioNotOpen;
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
  return file.buffer[file.pos] == stopByte;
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
    if (n < take) return 0;  // stopped at CR or 0x1A
    if (target.size() == capacity) {
      // Full: tell the caller whether the line goes on.
      more = refill(file) && file.buffer[file.pos] != cr && file.buffer[file.pos] != stopByte;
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
    if (out && n > 0) writeText(*out, std::string_view(begin, n));
    file.pos += n;
    if (n == span) continue;
    if (begin[n] == stopByte) {
      if (ending) *ending = LineEnd::stopByte;
      return 0;
    }
    ++file.pos;  // the CR
    if (ending) *ending = LineEnd::lineEnd;
    // One LF right behind the CR belongs to the line end, also when it is the
    // first byte of the next block.
    if (refill(file) && file.buffer[file.pos] == lf) ++file.pos;
    return file.status;
  }
  return file.status;
}

bool peekLine(TextFile& file, int capacity, std::string_view& line) {
  if (file.mode != FileMode::reading || file.status != 0) return false;
  const char* begin = file.buffer.get() + file.pos;
  int span = file.fill - file.pos;
  int window = span - 1 < capacity ? span - 1 : capacity;  // room for the LF behind the CR
  if (window < 0) return false;
  int n = lineSpan(file, window + 1 < span ? window + 1 : span);
  if (n > capacity || n + 1 >= span || begin[n] != cr || begin[n + 1] != lf) return false;
  line = std::string_view(begin, static_cast<size_t>(n));
  return true;
}

void consumePeeked(TextFile& file, const std::string_view& line) {
  file.pos += static_cast<int>(line.size()) + 2;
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
  if (file.status != 0) return file.status;
  IoStatus st = flush(file);
  if (st == 0) st = platform->sync(file.handle);
  return remember(file.status, st);
}

IoStatus textStatus(const TextFile& file, FileInfo& info) {
  if (file.mode == FileMode::closed) return ioNotOpen;
  return platform->statHandle(file.handle, info);
}

IoStatus fileStatus(const BoundedString& name, FileInfo& info) {
  return platform->statPath(name.view(), info);
}

int64_t readOffset(const TextFile& file) { return file.base + file.pos; }

IoStatus copyOwnership(TextFile& file, const FileInfo& info) {
  if (file.mode != FileMode::writing) return ioNotWriting;
  return platform->copyOwnership(file.handle, info);
}

IoStatus appendRest(TextFile& from, int64_t offset, TextFile& to) {
  if (from.mode != FileMode::reading) return ioNotReading;
  if (to.mode != FileMode::writing) return ioNotWriting;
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

IoStatus replaceName(const BoundedString& source, const BoundedString& target) {
  return platform->renameReplace(source.view(), target.view());
}

IoStatus syncDirectoryOf(const BoundedString& name) { return platform->syncDirectoryOf(name.view()); }

// --- byte files ------------------------------------------------------------

namespace {

IoStatus openBytesWith(ByteFile& file, const BoundedString& name,
                       IoStatus (*opener)(std::string_view, int&)) {
  if (file.open) closeBytes(file);
  file.name = name;
  file.status = 0;
  int handle = -1;
  IoStatus st = opener(name.view(), handle);
  if (st != 0) return st;
  file.handle = handle;
  file.open = true;
  return 0;
}

}  // namespace

IoStatus openBytes(ByteFile& file, const BoundedString& name) {
  return openBytesWith(file, name, platform->openRead);
}

IoStatus createBytes(ByteFile& file, const BoundedString& name) {
  return openBytesWith(file, name, platform->createTruncate);
}

IoStatus openBytesForUpdate(ByteFile& file, const BoundedString& name) {
  return openBytesWith(file, name, platform->openUpdate);
}

IoStatus readBytes(ByteFile& file, void* destination, int32_t count) {
  if (!file.open) return ioNotOpen;
  if (file.status != 0) return file.status;
  char* to = static_cast<char*>(destination);
  while (count > 0) {
    int32_t got = 0;
    IoStatus st = platform->read(file.handle, to, count, got);
    if (st != 0) return remember(file.status, st);
    if (got == 0) return remember(file.status, ioShortRead);
    to += got;
    count -= got;
  }
  return 0;
}

IoStatus writeBytes(ByteFile& file, const void* source, int32_t count) {
  if (!file.open) return ioNotOpen;
  if (file.status != 0) return file.status;
  int32_t written = 0;
  IoStatus st = platform->write(file.handle, source, count, written);
  if (st == 0 && written != count) st = ioShortWrite;
  if (st != 0) remember(file.status, st);
  return st;
}

IoStatus truncateAndSyncBytes(ByteFile& file, int64_t length) {
  if (!file.open) return ioNotOpen;
  if (file.status != 0) return file.status;
  IoStatus st = platform->truncate(file.handle, length);
  if (st == 0) st = platform->sync(file.handle);
  if (st != 0) remember(file.status, st);
  return st;
}

IoStatus seekBytes(ByteFile& file, int64_t offset) {
  if (!file.open) return ioNotOpen;
  if (file.status != 0) return file.status;
  IoStatus st = platform->seek(file.handle, offset);
  if (st != 0) remember(file.status, st);
  return st;
}

IoStatus closeBytes(ByteFile& file) {
  if (!file.open) return ioNotOpen;
  remember(file.status, platform->close(file.handle));
  file.open = false;
  file.handle = -1;
  return file.status;
}

IoStatus eraseFile(const BoundedString& name) { return platform->remove(name.view()); }

IoStatus renameFile(const BoundedString& oldName, const BoundedString& newName) {
  return platform->renameNoReplace(oldName.view(), newName.view());
}

}  // namespace talox
