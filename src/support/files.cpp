// Files by path: what an open, a create, a check or a rename does with the
// real path a ResolvedPath reached (which files it refuses, which links it
// follows, what it removes first, what it falls back to), before it hands the
// handle to text_file.cpp or byte_file.cpp. A path is looked up once, when
// its ResolvedPath is made; nothing below looks a name up again. Every system
// call goes through the platform table.
#include <cerrno>
#include <string>
#include <vector>

#include "support/files.h"

#include "support/byte_file.h"
#include "support/opening.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text_file.h"

namespace talox {

namespace {

// How a file is opened at its real path: the handle, and what the handle's
// status showed right after the open (isRegular set only when it was taken).
using Opener = IoStatus (*)(const std::string& real, int&, FileInfo&);

IoStatus openWith(TextFile& file, const ResolvedPath& name, FileMode mode, Opener opener) {
  startOpening(file, name.written());
  if (name.status() != 0) return name.status();
  int handle = -1;
  FileInfo info;
  IoStatus st = opener(name.real(), handle, info);
  if (st != 0) return st;
  adopt(file, mode, handle, info);
  file.real = name.real();
  return 0;
}

// How a file that must be a regular file is opened.
enum class Access { read, readWrite, readNoFollow, readWriteNoFollow };

IoStatus openAccess(Access how, const char* real, int& handle) {
  switch (how) {
    case Access::read: return platform->openRead(real, handle);
    case Access::readWrite: return platform->openReadWrite(real, handle);
    case Access::readNoFollow: return platform->openReadNoFollow(real, handle);
    case Access::readWriteNoFollow: return platform->openReadWriteNoFollow(real, handle);
  }
  return EINVAL;
}

// Why a file that is not a regular one is refused: a directory as "is a
// directory", anything else (a FIFO, a socket, a device) as no such device.
IoStatus refusalOf(const FileInfo& info) {
  if (info.isRegular) return 0;
  return info.isDirectory ? EISDIR : ioNotRegular;
}

// Opens the regular file that the real path reaches, links followed; `info`
// receives the handle's status. A FIFO, socket, device or directory is
// refused: the stat in front of the open keeps a device from being opened at
// all, the open never waits (for a FIFO's other end), and the stat of the
// handle catches what was put in the file's place in between. The handle
// stays non-blocking: on a regular file that changes no read or write.
// `entry`, when given, is what a stat of the path (a link status of what is
// no link) showed just now, and stands for the stat in front of the open.
IoStatus openRegularReal(const std::string& real, Access how, int& handle, FileInfo& info,
                         const FileInfo* entry = nullptr) {
  if (entry != nullptr) info = *entry;
  const IoStatus seen = entry != nullptr ? 0 : platform->statPath(real.c_str(), info);
  // A stat that fails for another reason than a missing file says nothing
  // of what stands there: the open never goes ahead blind.
  if (seen != 0 && seen != ENOENT) return seen;
  if (seen == 0 && !info.isRegular) return refusalOf(info);
  int fd = -1;
  IoStatus st = openAccess(how, real.c_str(), fd);
  if (st != 0) return st;
  st = platform->statHandle(fd, info);
  if (st == 0) st = refusalOf(info);
  if (st != 0) {
    info = FileInfo();
    platform->close(fd);
    return st;
  }
  handle = fd;
  return 0;
}

IoStatus openForReading(const std::string& real, int& handle, FileInfo& info) {
  return openRegularReal(real, Access::read, handle, info);
}

// Whether an open for writing failed only because the file may not be
// written (its mode, a read-only mount, a program running from it).
bool writingRefused(IoStatus st) { return st == EACCES || st == EROFS || st == EPERM || st == ETXTBSY; }

// Read and write where the file allows it, else read only: a lock on it is
// then granted everywhere it can be (NFS grants an exclusive lock only on a
// file open for writing). `writable` tells which.
IoStatus openLockableReal(const std::string& real, int& handle, FileInfo& info, bool& writable,
                          const FileInfo* entry = nullptr) {
  writable = true;
  IoStatus st = openRegularReal(real, Access::readWrite, handle, info, entry);
  if (writingRefused(st)) {
    writable = false;
    st = openRegularReal(real, Access::read, handle, info, entry);
  }
  return st;
}

IoStatus openForLocking(const std::string& real, int& handle, FileInfo& info) {
  bool writable = false;
  return openLockableReal(real, handle, info, writable);
}

// Follows the links met from the last name of the real path `real` on, name
// by name, as the system would: each link's target is read, and its names are
// walked in turn (from the root when it is absolute). `owners` receives the
// owner of every link met; `reached` the link-free path walked to. ELOOP
// after too many links.
IoStatus walkLinks(const std::string& real, std::vector<uint32_t>& owners, std::string& reached) {
  constexpr int maxLinks = 40;
  reached = directoryOf(real);
  size_t slash = real.find_last_of('/');
  std::vector<std::string> todo;  // names still to walk, the next one last
  todo.emplace_back(slash == std::string::npos ? real : real.substr(slash + 1));
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    std::string path = entryPath(reached, name);
    FileInfo info;
    const IoStatus seen = name == ".." ? 0 : platform->linkStatus(path.c_str(), info);
    // Only a missing name is no link; any other failure leaves it unknown.
    if (seen != 0 && seen != ENOENT) return seen;
    if (name == ".." || seen != 0 || !info.isLink) {
      reached = std::move(path);  // a missing name fails at the open
      continue;
    }
    owners.push_back(info.owner);
    if (owners.size() > maxLinks) return ELOOP;
    std::string target;
    IoStatus st = platform->readLink(path.c_str(), target);
    if (st != 0) return st;
    if (!target.empty() && target[0] == '/') reached.assign(1, '/');
    for (size_t end = target.size(); end > 0;) {
      size_t begin = target.find_last_of('/', end - 1);
      begin = begin == std::string::npos ? 0 : begin + 1;
      if (end > begin) todo.emplace_back(target.substr(begin, end - begin));
      end = begin == 0 ? 0 : begin - 1;
    }
  }
  return 0;
}

// openLockableReal for a file that others may be able to replace by a link
// (a description file, talox.ini): the links met from its own name on must
// be owned by root, by the user the program runs as, or by the owner of the
// file they lead to; the file opened must be the one they led to.
IoStatus openOwnedLinksReal(const std::string& real, int& handle, FileInfo& info, bool& writable) {
  FileInfo entry;
  const IoStatus there = platform->linkStatus(real.c_str(), entry);
  if (there != 0 && there != ENOENT) return there;  // a link there or not: unknown
  if (there != 0 || !entry.isLink) {
    return openLockableReal(real, handle, info, writable, there == 0 ? &entry : nullptr);
  }
  std::vector<uint32_t> owners;
  std::string reached;
  IoStatus st = walkLinks(real, owners, reached);
  FileInfo target;
  if (st == 0) st = platform->statPath(reached.c_str(), target);
  if (st != 0) return st;
  const uint32_t self = platform->effectiveUser();
  for (uint32_t owner : owners) {
    if (owner != 0 && owner != self && owner != target.owner) return ioLinkRefused;
  }
  int fd = -1;
  if ((st = openLockableReal(real, fd, info, writable)) != 0) return st;
  // A link changed between the walk and the open may lead elsewhere.
  if (!info.sameFile(target)) {
    info = FileInfo();
    platform->close(fd);
    return ioLinkRefused;
  }
  handle = fd;
  return 0;
}

IoStatus openListForLocking(const std::string& real, int& handle, FileInfo& info) {
  bool writable = false;
  return openOwnedLinksReal(real, handle, info, writable);
}

// The file or link that the temporary path resolves to is removed (a
// directory is not: the create then fails), then the file is created anew,
// exclusively and never through a link, so that nobody who can write the
// directory can make the program write to another file.
IoStatus openFresh(const std::string& real, int& handle, FileInfo&) {
  FileInfo there;
  if (platform->linkStatus(real.c_str(), there) == 0 && !there.isDirectory) {
    IoStatus st = platform->remove(real.c_str());
    if (st != 0 && st != ENOENT) return st;
  }
  forgetDirectory(directoryOf(real));
  IoStatus st = platform->createExclusive(real.c_str(), handle);
  forgetDirectory(directoryOf(real));
  return st;
}

}  // namespace

namespace {

// talox.cfg as a run by root opens it: a link met from its name on as
// openList follows it, anything else never through a link (what stands
// under the name is what was looked at). `throughLink` tells which.
IoStatus openConfigurationReal(const std::string& real, int& handle, FileInfo& info, bool& throughLink) {
  FileInfo entry;
  IoStatus st = platform->linkStatus(real.c_str(), entry);
  if (st != 0) return st;
  bool writable = false;
  throughLink = entry.isLink;
  if (entry.isLink) return openOwnedLinksReal(real, handle, info, writable);
  st = openRegularReal(real, Access::readWriteNoFollow, handle, info, &entry);
  if (writingRefused(st)) st = openRegularReal(real, Access::readNoFollow, handle, info, &entry);
  return st;
}

}  // namespace

IoStatus openConfigurationAsRoot(TextFile& file, const ResolvedPath& name, bool& throughLink) {
  throughLink = false;
  startOpening(file, name.written());
  if (name.status() != 0) return name.status();
  int handle = -1;
  FileInfo info;
  IoStatus st = openConfigurationReal(name.real(), handle, info, throughLink);
  if (st != 0) return st;
  adopt(file, FileMode::reading, handle, info);
  file.real = name.real();
  return 0;
}

IoStatus openText(TextFile& file, const ResolvedPath& name) {
  return openWith(file, name, FileMode::reading, openForReading);
}

IoStatus openList(TextFile& file, const ResolvedPath& name) {
  return openWith(file, name, FileMode::reading, openListForLocking);
}

IoStatus openTextForLocking(TextFile& file, const ResolvedPath& name) {
  return openWith(file, name, FileMode::reading, openForLocking);
}

IoStatus createTextExclusive(TextFile& file, const ResolvedPath& name) {
  return openWith(file, name, FileMode::writing, openFresh);
}

IoStatus temporaryCanBeMade(const ResolvedPath& name) {
  if (name.status() != 0) return name.status();
  const std::string& real = name.real();
  const std::string directory = directoryOf(real);
  IoStatus st = platform->accessible(directory.c_str(), accessWrite | accessSearch);
  if (st != 0) return st;
  FileInfo there;
  st = platform->linkStatus(real.c_str(), there);
  if (st == ENOENT) return 0;  // nothing to remove
  if (st != 0) return st;
  if (there.isDirectory) return EISDIR;
  FileInfo holder;
  if ((st = platform->statPath(directory.c_str(), holder)) != 0) return st;
  const uint32_t self = platform->effectiveUser();
  constexpr uint32_t sticky = 01000;
  if ((holder.mode & sticky) != 0 && self != 0 && there.owner != self && holder.owner != self) return EPERM;
  return 0;
}

IoStatus newFileCanBeMade(const ResolvedPath& name) {
  if (name.status() != 0) return name.status();
  const std::string& real = name.real();
  FileInfo there;
  // Anything under the name, a link to nothing included, stops the create;
  // a name that cannot be looked at may hide anything.
  const IoStatus st = platform->linkStatus(real.c_str(), there);
  if (st == 0) return EEXIST;
  if (st != ENOENT) return st;
  return platform->accessible(directoryOf(real).c_str(), accessWrite | accessSearch);
}

IoStatus fileWritable(const ResolvedPath& name) {
  if (name.status() != 0) return name.status();
  return platform->accessible(name.real().c_str(), accessWrite);
}

IoStatus fileStatus(const ResolvedPath& name, FileInfo& info) {
  if (name.status() != 0) return name.status();
  return platform->statPath(name.real().c_str(), info);
}

IoStatus replaceName(const ResolvedPath& source, const ResolvedPath& target) {
  if (IoStatus st = source.status() != 0 ? source.status() : target.status(); st != 0) return st;
  const std::string &from = source.real(), &to = target.real();
  IoStatus st = platform->rename(from.c_str(), to.c_str());
  forgetDirectory(directoryOf(from));
  forgetDirectory(directoryOf(to));
  return st;
}

IoStatus syncDirectoryOf(const ResolvedPath& name) {
  if (name.status() != 0) return name.status();
  const std::string& real = name.real();
  int handle = -1;
  IoStatus st = platform->openDirectory(directoryOf(real).c_str(), handle);
  if (st != 0) return st;
  st = platform->sync(handle);
  IoStatus closing = platform->close(handle);
  return st != 0 ? st : closing;
}

IoStatus directoryStatus(const ResolvedPath& name, FileInfo& info) {
  if (name.status() != 0) return name.status();
  return platform->statPath(directoryOf(name.real()).c_str(), info);
}

IoStatus openDirectoryOf(const ResolvedPath& name, int& handle, FileInfo& info) {
  if (name.status() != 0) return name.status();
  const std::string& real = name.real();
  int fd = -1;
  IoStatus st = platform->openDirectory(directoryOf(real).c_str(), fd);
  if (st != 0) return st;
  if ((st = platform->statHandle(fd, info)) != 0) {
    platform->close(fd);
    return st;
  }
  handle = fd;
  return 0;
}

IoStatus syncDirectory(int handle) { return platform->sync(handle); }

void closeDirectory(int handle) { platform->close(handle); }

namespace {
// The last name of a real path.
std::string_view lastName(std::string_view real) {
  const size_t slash = real.find_last_of('/');
  return slash == std::string_view::npos ? real : real.substr(slash + 1);
}
}  // namespace

IoStatus replaceNameIn(int directory, const ResolvedPath& source, const ResolvedPath& target) {
  if (IoStatus st = source.status() != 0 ? source.status() : target.status(); st != 0) return st;
  const std::string &from = source.real(), &to = target.real();
  const std::string fromName(lastName(from)), toName(lastName(to));
  IoStatus st = platform->renameAt(directory, fromName.c_str(), toName.c_str());
  forgetDirectory(directoryOf(from));
  forgetDirectory(directoryOf(to));
  return st;
}

bool isSymbolicLink(const ResolvedPath& name) {
  FileInfo entry;
  return name.status() == 0 && platform->linkStatus(name.real().c_str(), entry) == 0 && entry.isLink;
}

bool isSameFile(const TextFile& file, const ResolvedPath& name) {
  FileInfo open, named;
  return textStatus(file, open) == 0 && fileStatus(name, named) == 0 && open.sameFile(named);
}

IoStatus openBytesGuarded(ByteFile& file, const ResolvedPath& name) {
  startOpening(file, name.written());
  if (name.status() != 0) return name.status();
  const std::string& real = name.real();
  int handle = -1;
  FileInfo info;
  bool writable = false;
  IoStatus st = openOwnedLinksReal(real, handle, info, writable);
  return st != 0 ? st : adopt(file, handle, writable);
}

IoStatus createBytesNew(ByteFile& file, const ResolvedPath& name) {
  startOpening(file, name.written());
  if (name.status() != 0) return name.status();
  const std::string& real = name.real();
  int handle = -1;
  IoStatus st = platform->createNew(real.c_str(), handle);
  forgetDirectory(directoryOf(real));
  return st != 0 ? st : adopt(file, handle, true);
}

IoStatus eraseFile(const ResolvedPath& name) {
  if (name.status() != 0) return name.status();
  const std::string& real = name.real();
  IoStatus st = platform->remove(real.c_str());
  forgetDirectory(directoryOf(real));
  return st;
}

}  // namespace talox
