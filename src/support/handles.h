// What the path rules (files.cpp) hand to the handle side (handles.cpp): a
// file made ready for an open, then given the handle the open made. Only
// the support files include this.
#pragma once

#include <string_view>

#include "support/support.h"

namespace talox {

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
IoStatus adopt(ByteFile& file, int handle, bool writable);

}  // namespace talox
