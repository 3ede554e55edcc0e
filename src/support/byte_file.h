// Byte files on open handles: a file read and written as raw bytes, as the
// state file is, and the one write of bytes to a handle that says what a
// full disk means. Nothing here looks a path up: files.h opens by path.
#pragma once

#include <cstdint>
#include <string>

#include "support/status.h"

namespace talox {

// A file read or written as raw bytes.
struct ByteFile {
  std::string name;  // the path it was opened by, whole
  bool open = false;
  bool writable = false;  // the handle may also write
  int handle = -1;
  IoStatus status = 0;
};
// Reads exactly `count` bytes; 100 when fewer are there, 103 when not open.
[[nodiscard]] IoStatus readBytes(ByteFile& file, void* destination, int32_t count);
// Writes exactly `count` bytes; 101 when fewer are written, 103 when not open.
[[nodiscard]] IoStatus writeBytes(ByteFile& file, const void* source, int32_t count);
// Cuts the file to `length` bytes and makes its content durable.
[[nodiscard]] IoStatus truncateAndSyncBytes(ByteFile& file, int64_t length);
// Moves to `offset` from the start; 103 when not open.
[[nodiscard]] IoStatus seekBytes(ByteFile& file, int64_t offset);
// Reads every byte from the position to the end into `out`.
[[nodiscard]] IoStatus readRestBytes(ByteFile& file, std::string& out);
// Makes the file's content durable (fsync).
[[nodiscard]] IoStatus syncBytes(ByteFile& file);
// Releases the handle; 103 when not open. Returns the first failure.
[[nodiscard]] IoStatus closeBytes(ByteFile& file);
// Starts the file again after a failure it kept: the next operation is
// tried, and status tells of that one. For putting old bytes back over a
// write that failed half way.
inline void startAgain(ByteFile& file) { file.status = 0; }

// Writes the `length` bytes at `bytes` to the open handle `handle` (a text
// file's, a byte file's, the console's). Where the file has no room for them
// (a full disk, a quota, the file-size limit) or the system takes fewer
// without a reason, 101: a short write, `written` telling how many went
// out; the system's reason stays among its refusals. Any other failure gives
// the system's code.
[[nodiscard]] IoStatus writeToHandle(int handle, const void* bytes, int32_t length, int32_t& written);

}  // namespace talox
