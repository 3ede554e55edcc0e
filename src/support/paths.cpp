// The mapping of the system's paths to real ones, and the listings kept
// between lookups.
//
// Looking a name up in any case may mean listing a directory of hundreds of
// entries, and the same few paths are resolved again for every list that is
// rewritten. So a directory's listing is kept, together with what one stat of
// the directory showed when it was taken (device, inode, size, modification
// and change times). Before a kept listing answers, the directory is stat'ed
// again: any entry created, removed or renamed in it changes its times, so an
// answer is used only while those five values are all the same. This needs no
// report from the kernel, which a network or user-space file system does not
// send for changes made by other machines; and a stat there is answered from
// the same attributes by which the client judges its own cached entries, so a
// kept answer is never staler than a fresh lookup. A listing taken while the
// directory's times were still too fresh to tell two changes apart (within
// racyWindowNs) is never kept.
#include "support/paths.h"

#include <algorithm>
#include <unordered_map>

#include "support/fold.h"
#include "support/platform.h"

namespace talox {

namespace {

// More directories than this and all kept listings are dropped.
constexpr size_t maxKeptDirectories = 4096;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string folded(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = foldAscii(c);
  return key;
}

struct Listing {
  FileInfo directory;                                     // the stat it rests on
  std::vector<std::string> names;                         // ascending byte order
  std::unordered_map<std::string, std::string> smallest;  // folded name -> its smallest entry
};

std::unordered_map<std::string, Listing> kept;  // by real directory path
std::unordered_map<uint64_t, int64_t> windowOfDevice;

// The file systems whose times come from this machine's clock in fine steps.
bool stampsFinely(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
      return true;
    default:
      return false;
  }
}

bool sameDirectory(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// The directory reached so far in a resolution ("" or ending in "/") as the
// key of its listing.
std::string keyOf(const std::string& prefix) {
  if (prefix.empty()) return ".";
  if (prefix.size() == 1) return prefix;  // "/"
  return prefix.substr(0, prefix.size() - 1);
}

// A real directory path as the key of its listing: no trailing "/", "." for
// the current directory.
std::string normalized(std::string_view directory) {
  std::string key(directory);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key.empty() ? std::string(".") : key;
}

// The kept listing of `directory` when one stat shows the directory unchanged
// since it was taken; null otherwise (and a stale one is dropped).
const Listing* keptListing(const std::string& directory) {
  auto found = kept.find(directory);
  if (found == kept.end()) return nullptr;
  FileInfo now;
  if (platform->statPath(directory.c_str(), now) == 0 && sameDirectory(now, found->second.directory)) {
    return &found->second;
  }
  kept.erase(found);
  return nullptr;
}

// Lists `directory` afresh and keeps the listing when its times were old
// enough. Null, with the directory's error code in `status`, when it cannot
// be listed; `scratch` holds a listing that is not kept.
const Listing* listAfresh(const std::string& directory, Listing& scratch, IoStatus& status) {
  // The clock first, then the stat, then the listing: a change after the
  // stat gives the directory other times than the stat showed, and a change
  // before it shows in the stat's times, which then are too fresh to keep.
  const int64_t takenNs = platform->clockNs();
  const bool known = platform->statPath(directory.c_str(), scratch.directory) == 0;
  status = platform->listDirectory(directory.c_str(), scratch.names);
  if (status != 0) return nullptr;
  std::sort(scratch.names.begin(), scratch.names.end());
  scratch.smallest.clear();
  for (const std::string& name : scratch.names) scratch.smallest.emplace(folded(name), name);  // first is smallest
  if (!known || !stampsSettled(scratch.directory, takenNs, timeWindowOf(directory, scratch.directory.device))) {
    return &scratch;
  }
  if (kept.size() >= maxKeptDirectories) kept.clear();
  return &(kept[directory] = std::move(scratch));
}

// What `component` finds in a listing: the exact entry, else the smallest
// that equals it in any case; empty when neither is there.
std::string answerOf(const Listing& listing, std::string_view component) {
  if (std::binary_search(listing.names.begin(), listing.names.end(), component)) return std::string(component);
  auto variant = listing.smallest.find(folded(component));
  return variant == listing.smallest.end() ? std::string() : variant->second;
}

// `prefix` is a real directory path that is empty (the current directory) or
// ends in "/".
std::string lookupName(const std::string& prefix, std::string_view component) {
  const std::string directory = keyOf(prefix);
  if (const Listing* listing = keptListing(directory)) return answerOf(*listing, component);
  // An exact entry needs no listing.
  std::string exact = prefix;
  exact.append(component);
  FileInfo info;
  if (platform->linkStatus(exact.c_str(), info) == 0) return std::string(component);
  Listing scratch;
  IoStatus status = 0;
  const Listing* listing = listAfresh(directory, scratch, status);
  return listing == nullptr ? std::string() : answerOf(*listing, component);
}

}  // namespace

bool realPath(std::string_view path, std::string& real) {
  real.clear();
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && isSeparator(path[0])) real.assign(1, '/');
  bool literal = false;  // once a name is not found, the rest is used as written
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i])) ++i;
    size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    if (end == i) break;
    std::string_view component = path.substr(i, end - i);
    i = end;
    if (!real.empty() && real.back() != '/') real.push_back('/');
    if (literal || component == "." || component == "..") {
      real.append(component);
      continue;
    }
    std::string found = lookupName(real, component);
    if (found.empty()) {
      literal = true;
      real.append(component);
    } else {
      real.append(found);
    }
  }
  if (real.empty()) real.assign(1, '.');
  return true;
}

std::string resolvePath(std::string_view path) {
  std::string real;
  realPath(path, real);
  return real;
}

std::string directoryOf(std::string_view real) {
  size_t slash = real.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(real.substr(0, slash));
}

IoStatus directoryNames(std::string_view directory, std::string_view mask,
                        bool (*fits)(std::string_view mask, std::string_view name),
                        std::vector<std::string>& names) {
  names.clear();
  const std::string key = normalized(directory);
  const Listing* listing = keptListing(key);
  Listing scratch;
  IoStatus status = 0;
  if (listing == nullptr) listing = listAfresh(key, scratch, status);
  if (listing == nullptr) return status;
  for (const std::string& name : listing->names) {
    if (fits == nullptr || fits(mask, name)) names.push_back(name);
  }
  return 0;
}

int64_t timeWindowOf(std::string_view real, uint64_t device) {
  auto known = windowOfDevice.find(device);
  if (known != windowOfDevice.end()) return known->second;
  int64_t type = 0;
  const bool told = platform->fileSystemType(std::string(real).c_str(), type) == 0;
  const int64_t window = told && stampsFinely(type) ? localWindowNs : racyWindowNs;
  if (told) windowOfDevice.emplace(device, window);
  return window;
}

void forgetDirectory(std::string_view directory) { kept.erase(normalized(directory)); }

void forgetAllDirectories() {
  kept.clear();
  windowOfDevice.clear();
}

}  // namespace talox
