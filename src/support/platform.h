// The seam between the program and the operating system: every system call
// goes through the table below. Paths arrive as the system's own text, with
// "\" or "/" separating directories and names in any case; only the POSIX
// side of the seam turns them into real paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/support.h"

namespace talox {

struct Platform {
  // Opens an existing file read-only; a directory is refused.
  IoStatus (*openRead)(std::string_view path, int& handle);
  // Creates or truncates a file and opens it for reading and writing.
  IoStatus (*createTruncate)(std::string_view path, int& handle);
  // Removes the file or link the path resolves to (not a directory), then
  // creates a new file exclusively and never through a link.
  IoStatus (*createFresh)(std::string_view path, int& handle);
  // Opens a file for writing, creating it when missing, never truncating it.
  IoStatus (*openUpdate)(std::string_view path, int& handle);
  IoStatus (*read)(int handle, void* buffer, int32_t want, int32_t& got);
  IoStatus (*write)(int handle, const void* buffer, int32_t length, int32_t& written);
  IoStatus (*seek)(int handle, int64_t offset);
  IoStatus (*tell)(int handle, int64_t& offset);
  IoStatus (*statHandle)(int handle, FileInfo& info);
  IoStatus (*statPath)(std::string_view path, FileInfo& info);
  IoStatus (*truncate)(int handle, int64_t length);
  // From now on every write goes to the end of the file, wherever that is.
  IoStatus (*appendOnly)(int handle);
  IoStatus (*sync)(int handle);
  IoStatus (*close)(int handle);
  // Gives the open file the permission bits, and where allowed the owner and
  // group, of `info`.
  IoStatus (*copyOwnership)(int handle, const FileInfo& info);
  IoStatus (*remove)(std::string_view path);
  // Renames; fails when the new name exists, without touching either file.
  IoStatus (*renameNoReplace)(std::string_view from, std::string_view to);
  // Renames over the entry that `to` resolves to, atomically.
  IoStatus (*renameReplace)(std::string_view from, std::string_view to);
  // Makes the directory entries of the directory that holds `path` durable.
  IoStatus (*syncDirectoryOf)(std::string_view path);
  // The names in a directory that `fits` accepts for `mask`, "." and ".."
  // left out, in ascending byte order. A missing or unreadable directory
  // lists nothing.
  void (*listDirectory)(std::string_view directory, std::string_view mask,
                        bool (*fits)(std::string_view mask, std::string_view name),
                        std::vector<std::string>& names);
  // Starts watching the file that `path` reaches and the name that leads to
  // it. Returns a watch number, or -1 when the file cannot be watched.
  int (*watchFile)(std::string_view path);
  // True when neither the watched file nor the path to it has changed since
  // watchFile; false for -1 and whenever the system cannot tell.
  bool (*unchangedSince)(int watch);
};

// POSIX unless a test installs a fake.
extern const Platform* platform;
const Platform& posixPlatform();

// The real path that a system path reaches: each name is looked up in the
// directory reached so far, an exact entry first, else the first entry in
// byte order that equals it when ASCII case is ignored, else as written.
std::string resolvePath(std::string_view path);

}  // namespace talox
