// Whose a file or the working directory is, handing a file to another user,
// and taking a user on. Which user a run takes on, and what it does first,
// is decided above; here are the steps, each through the platform table.
#include <cerrno>

#include "support/paths.h"
#include "support/platform.h"
#include "support/support.h"

namespace talox {

IoStatus workingDirectoryStatus(FileInfo& info) {
  int handle = -1;
  IoStatus st = platform->openDirectory(".", handle);
  if (st != 0) return st;
  st = platform->statHandle(handle, info);
  IoStatus closing = platform->close(handle);
  return st != 0 ? st : closing;
}

IoStatus giveFile(const ResolvedPath& name, uint32_t owner, uint32_t group, bool (*fits)(const FileInfo&)) {
  if (name.status() != 0) return name.status();
  const std::string& real = name.real();
  // The status in front of the open keeps a device from being opened at all.
  FileInfo entry;
  IoStatus st = platform->linkStatus(real.c_str(), entry);
  if (st != 0) return st;
  if (entry.isLink) return ELOOP;
  if (!entry.isRegular) return entry.isDirectory ? EISDIR : ioNotRegular;
  int handle = -1;
  if ((st = platform->openReadNoFollow(real.c_str(), handle)) != 0) return st;
  // Whoever may write the directory may have put something else under the
  // name since: what is judged and given is what the handle holds.
  FileInfo info;
  st = platform->statHandle(handle, info);
  if (st == 0 && !info.isRegular) st = info.isDirectory ? EISDIR : ioNotRegular;
  if (st == 0) st = fits(info) ? platform->changeOwner(handle, owner, group) : EPERM;
  IoStatus closing = platform->close(handle);
  return st != 0 ? st : closing;
}

IoStatus becomeUser(uint32_t user, const UserEntry& entry) {
  IoStatus st = platform->switchUser(user, entry.group, entry.groups);
  // The listings kept so far were taken with the rights the run had before:
  // a directory those rights could list and the user cannot would still
  // answer.
  forgetAllDirectories();
  return st;
}

}  // namespace talox
