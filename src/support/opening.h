// What the path rules (files.cpp) hand to the handle side (text_file.cpp,
// byte_file.cpp): a file made ready for an open, then given the handle the
// open made. Internal: only the support files include this.
#pragma once

#include <string_view>

#include "support/status.h"

namespace talox {

// The files themselves are text_file.h's and byte_file.h's.
struct TextFile;
struct ByteFile;
enum class FileMode;

// Keeps the first failure of a file's sequence of steps.
inline IoStatus remember(IoStatus& kept, IoStatus st) {
  if (kept == 0) kept = st;
  return st;
}

// The file about to be opened as `name` (the path as the caller wrote it):
// closed if it was open, its position and status cleared.
void startOpening(TextFile& file, std::string_view name);
void startOpening(ByteFile& file, std::string_view name);
// The file takes on `handle`, just opened in `mode`; `info` is what the
// handle's status showed right after the open (isRegular set only when it
// was taken).
void adopt(TextFile& file, FileMode mode, int handle, const FileInfo& info);
[[nodiscard]] IoStatus adopt(ByteFile& file, int handle, bool writable);

}  // namespace talox
