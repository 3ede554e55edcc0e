// Byte files on open handles, read and written as they stand, and the write
// of bytes to a handle that turns no room into a short write. Nothing here
// looks a path up: files.cpp opens by path and hands the handle over.
#include "support/byte_file.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "support/opening.h"
#include "support/platform.h"
#include "support/status.h"

namespace talox {

IoStatus writeToHandle(int handle, const void* bytes, int32_t length, int32_t& written) {
  const IoStatus st = platform->write(handle, bytes, length, written);
  // No room (a full disk, a quota, a file-size limit) is a short write, as a
  // full disk reports it; the system's side kept its reason.
  if (st == ENOSPC || st == EFBIG || st == EDQUOT) return ioShortWrite;
  if (st == 0 && written != length) return ioShortWrite;
  return st;
}

void startOpening(ByteFile& file, std::string_view name) {
  if (file.open) (void)closeBytes(file);  // a file opened anew starts a new sequence
  file.name.assign(name);
  file.status = 0;
}

IoStatus adopt(ByteFile& file, int handle, bool writable) {
  file.handle = handle;
  file.open = true;
  file.writable = writable;
  return 0;
}

namespace {

// One step of a byte file's sequence: nothing on a file that is not open or
// whose sequence failed already; else `step`'s status, its failure kept.
template <typename Step>
IoStatus stepOf(ByteFile& file, Step step) {
  if (!file.open) return ioNotOpen;
  if (file.status != 0) return file.status;
  return remember(file.status, step());
}

}  // namespace

IoStatus readBytes(ByteFile& file, void* destination, int32_t count) {
  return stepOf(file, [&]() -> IoStatus {
    char* to = static_cast<char*>(destination);
    while (count > 0) {
      int32_t got = 0;
      if (IoStatus st = platform->read(file.handle, to, count, got); st != 0) return st;
      if (got == 0) return ioShortRead;
      to += got;
      count -= got;
    }
    return 0;
  });
}

IoStatus writeBytes(ByteFile& file, const void* source, int32_t count) {
  return stepOf(file, [&] {
    int32_t written = 0;
    return writeToHandle(file.handle, source, count, written);
  });
}

IoStatus truncateAndSyncBytes(ByteFile& file, int64_t length) {
  return stepOf(file, [&] {
    IoStatus st = platform->truncate(file.handle, length);
    return st != 0 ? st : platform->sync(file.handle);
  });
}

IoStatus readRestBytes(ByteFile& file, std::string& out) {
  out.clear();
  return stepOf(file, [&]() -> IoStatus {
    char block[4096];
    while (true) {
      int32_t got = 0;
      if (IoStatus st = platform->read(file.handle, block, sizeof block, got); st != 0) return st;
      if (got == 0) return 0;
      out.append(block, static_cast<size_t>(got));
    }
  });
}

IoStatus syncBytes(ByteFile& file) {
  return stepOf(file, [&] { return platform->sync(file.handle); });
}

IoStatus seekBytes(ByteFile& file, int64_t offset) {
  return stepOf(file, [&] { return platform->seek(file.handle, offset); });
}

IoStatus closeBytes(ByteFile& file) {
  if (!file.open) return ioNotOpen;
  remember(file.status, platform->close(file.handle));
  file.open = false;
  file.writable = false;
  file.handle = -1;
  return file.status;
}

}  // namespace talox
