// The mapping of the system's paths to real ones, and what is kept between
// lookups.
//
// A name is found in any case by listing its directory, and the same few
// paths come back at every request and every rewrite, so listings are kept,
// and a kept listing answers only while one of two proofs holds. Where every
// change goes through this machine's kernel (a local file system), the
// directory and each directory on the way to it are watched before it is
// listed, the reports waiting are taken in by one non-blocking read before
// every resolution, a report of an entry created, removed or renamed is
// applied to the listing, any other report drops what is kept under the
// path it concerns, and a path whose every name came from watched listings
// is remembered until one of them changes. Elsewhere (network and user-space
// file systems, a path through a link, no watch to be had) a listing answers
// only while a stat of the directory shows the device, inode, size and times
// it had when it was listed, and is kept only when those times lay further
// back than the time stamps' granularity, which is learnt from the stamps the
// file system stores, never from its type alone; the program's own changes
// drop it. A relative path is resolved from the working directory's absolute
// path, found once; in a run by root, from the working directory itself, the
// way from it watched from "." (the program never leaves it). A file read
// before (the control file) is proved unchanged by the same two proofs
// (ReadingProof), where an open rather than a stat asks for the times. No
// identity check (the name check after a list's lock, TALOX.TMP's identity,
// the link rules, talox.cfg refused as a list) rests on a kept answer: each
// asks the file system afresh.
#include "support/paths.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"

namespace talox {

namespace {

// More directories and files than this and everything kept is dropped.
constexpr size_t maxKept = 4096;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// -1, 0 or 1 as `a` sorts before, with or behind `b` with ASCII case ignored.
int compareFolded(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(foldAscii(a[i]));
    const unsigned char y = static_cast<unsigned char>(foldAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Whether `a` sorts before `b` in byte order, as std::string's < says, byte
// by byte: names are short, and most differ in their first bytes.
bool lessBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

using FitsMask = bool (*)(std::string_view mask, std::string_view name);

// A directory's names, compact: one buffer holds them all in ascending byte
// order, and a second order sorts them with case ignored (ties in byte order),
// so that the smallest entry that folds alike is the first one found.
struct Listing {
  std::string bytes;
  std::vector<uint32_t> start;   // name i is bytes[start[i], start[i + 1])
  // The indices in folded order, sorted once the first name is looked up:
  // a listing that only gives its names (those a mask fits) needs none.
  mutable std::vector<uint32_t> folded;
  mutable bool foldedKnown = false;

  size_t count() const { return start.empty() ? 0 : start.size() - 1; }
  // How many names sort before `entry` in byte order.
  size_t byteRank(std::string_view entry) const {
    size_t low = 0, high = count();
    while (low < high) {
      const size_t mid = (low + high) / 2;
      if (name(mid) < entry) low = mid + 1;
      else high = mid;
    }
    return low;
  }
  // The bounds hold by construction: no check in the way of every lookup.
  std::string_view name(size_t i) const { return std::string_view(bytes.data() + start[i], start[i + 1] - start[i]); }
  // Empty, its room kept for the next listing of the same directory.
  void clear() {
    bytes.clear();
    start.clear();
    takenAfresh();
  }
  void assign(std::vector<std::string>& names) {
    takenAfresh();
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return lessBytes(a, b); });
    size_t total = 0;
    for (const std::string& n : names) total += n.size();
    bytes.clear();
    bytes.reserve(total);
    start.clear();
    start.reserve(names.size() + 1);
    for (const std::string& n : names) {
      start.push_back(static_cast<uint32_t>(bytes.size()));
      bytes.append(n);
    }
    start.push_back(static_cast<uint32_t>(bytes.size()));
  }
  void sortFolded() const {
    if (foldedKnown) return;
    folded.resize(count());
    for (size_t i = 0; i < folded.size(); ++i) folded[i] = static_cast<uint32_t>(i);
    // Ties in byte order, which is the order of the indices: the order a
    // stable sort gives, without the buffer it takes.
    std::sort(folded.begin(), folded.end(), [&](uint32_t a, uint32_t b) {
      const int c = compareFolded(name(a), name(b));
      return c < 0 || (c == 0 && a < b);
    });
    foldedKnown = true;
  }
  // Adds `entry` in its place in both orders, unless it is there already.
  void insert(std::string_view entry) {
    const size_t at = byteRank(entry);
    if (at < count() && name(at) == entry) return;
    namesChanged();
    const uint32_t offset = start[at];
    bytes.insert(offset, entry);
    start.insert(start.begin() + static_cast<std::ptrdiff_t>(at), offset);
    for (size_t i = at + 1; i < start.size(); ++i) start[i] += static_cast<uint32_t>(entry.size());
    if (!foldedKnown) return;
    for (uint32_t& i : folded) i += i >= at ? 1 : 0;
    // Ties in folded order stand in byte order, as assign() leaves them.
    auto place = std::lower_bound(folded.begin(), folded.end(), at, [&](uint32_t i, size_t added) {
      const int c = compareFolded(name(i), entry);
      return c < 0 || (c == 0 && i < added);
    });
    folded.insert(place, static_cast<uint32_t>(at));
  }
  // Takes `entry` out of both orders, if it is there.
  void erase(std::string_view entry) {
    const size_t at = byteRank(entry);
    if (at >= count() || name(at) != entry) return;
    namesChanged();
    bytes.erase(start[at], entry.size());
    start.erase(start.begin() + static_cast<std::ptrdiff_t>(at));
    for (size_t i = at; i < start.size(); ++i) start[i] -= static_cast<uint32_t>(entry.size());
    if (!foldedKnown) return;
    std::erase(folded, static_cast<uint32_t>(at));
    for (uint32_t& i : folded) i -= i > at ? 1 : 0;
  }
  // The exact entry, else the smallest that equals it in any case; empty
  // when neither is there.
  // The same few names are asked for again and again in the same directory:
  // the last question's answer is kept until the names change.
  const std::string& answer(std::string_view component) const {
    if (!answered || lastAsked != component) {
      lastAsked.assign(component);
      lastAnswer = search(component);
      answered = true;
    }
    return lastAnswer;
  }

  // The indices of the names that `fits` accepts for `mask`, in byte order.
  // The masks recorded stay for a whole session and are tried at every send
  // line: their answers are kept until the names change.
  const std::vector<uint32_t>& fitting(std::string_view mask, FitsMask fits) const {
    if (fits != fittingFits) {
      fittingByMask.clear();
      fittingFits = fits;
    }
    if (auto found = fittingByMask.find(mask); found != fittingByMask.end()) return found->second;
    if (fittingByMask.size() >= maxMasksKept) fittingByMask.clear();
    std::vector<uint32_t>& indices = fittingByMask[std::string(mask)];
    for (size_t i = 0; i < count(); ++i) {
      if (fits(mask, name(i))) indices.push_back(static_cast<uint32_t>(i));
    }
    return indices;
  }

 private:
  // A listing is taken afresh after every change the program makes to its
  // directory, and then asked a few names: until it has answered several
  // that are not there as written, going through the names costs less than
  // sorting them.
  static constexpr int searchesBeforeSorting = 4;

  void namesChanged() {
    answered = false;
    fittingByMask.clear();
  }
  // Names that are not yet sorted in folded order nor searched.
  void takenAfresh() {
    namesChanged();
    folded.clear();
    foldedKnown = false;
    searchesUnsorted = 0;
  }

  std::string search(std::string_view component) const {
    const size_t at = byteRank(component);
    if (at < count() && name(at) == component) return std::string(component);
    // The first in byte order that folds alike is the smallest of them.
    if (!foldedKnown && searchesUnsorted < searchesBeforeSorting) {
      ++searchesUnsorted;
      for (size_t i = 0; i < count(); ++i) {
        std::string_view n = name(i);
        if (n.size() == component.size() && compareFolded(n, component) == 0) return std::string(n);
      }
      return std::string();
    }
    sortFolded();
    auto first = std::lower_bound(folded.begin(), folded.end(), component, [&](uint32_t i, std::string_view c) {
      return compareFolded(name(i), c) < 0;
    });
    if (first == folded.end() || compareFolded(name(*first), component) != 0) return std::string();
    return std::string(name(*first));
  }

  mutable int searchesUnsorted = 0;  // searches made since the listing was taken, before sortFolded()
  static constexpr size_t maxMasksKept = 256;  // a session records at most 150 names
  mutable FitsMask fittingFits = nullptr;     // what fittingByMask was made with
  mutable std::map<std::string, std::vector<uint32_t>, std::less<>> fittingByMask;
  mutable bool answered = false;  // lastAnswer answers lastAsked
  mutable std::string lastAsked, lastAnswer;
};

// What is kept for one real path: a directory's listing, a watch on the
// directory or file, or both.
struct Kept {
  int watch = -1;           // >= 0: watched, and so is every directory on the way
  bool listed = false;      // `listing` holds the directory's names
  Listing listing;
  FileInfo directory;       // unwatched: the stat the listing rests on
  uint64_t ticket = 0;      // a watched file: which watch it is
};

// What is kept, by real path: ordered, so that everything kept under a path
// is one range, and hashed, so that finding one path compares it with one
// key instead of with one at every level of the tree.
class KeptTable {
 public:
  using Map = std::map<std::string, Kept, std::less<>>;
  using iterator = Map::iterator;

  iterator find(std::string_view key) {
    auto found = index_.find(key);
    return found == index_.end() ? map_.end() : found->second;
  }
  iterator end() { return map_.end(); }
  iterator lower_bound(std::string_view key) { return map_.lower_bound(key); }
  size_t size() const { return map_.size(); }
  // The entry of `key`, made empty when there was none.
  Kept& operator[](const std::string& key) {
    auto [it, added] = map_.try_emplace(key);
    if (added) index_.emplace(std::string_view(it->first), it);
    return it->second;
  }
  iterator erase(iterator it) {
    index_.erase(std::string_view(it->first));
    return map_.erase(it);
  }
  void clear() {
    index_.clear();
    map_.clear();
  }

 private:
  Map map_;
  std::unordered_map<std::string_view, iterator> index_;  // views of map_'s keys
};

KeptTable kept;
// Paths whose every name was found in a watched listing, with the real path
// they reached: while no watched listing changes, the same listings give the
// same answers. Emptied when one changes or goes; a listing or watch added,
// or an unwatched listing dropped, leaves every answer here as it was.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
};
std::unordered_map<std::string, std::string, PathHash, std::equal_to<>> resolved;
constexpr size_t maxResolved = 1024;
void keptChanged() { resolved.clear(); }
// What the program has learnt of each device's time stamps.
struct DeviceTimes {
  bool local;      // its changes all go through this machine's kernel
  bool fineTimes;  // a stamp with a fraction of a second was seen on it
};
std::unordered_map<uint64_t, DeviceTimes> deviceTimes;

// The file systems whose changes all go through this machine's kernel and
// whose times come from its clock in fine steps.
bool isLocal(int64_t type) {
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

// Whether a directory that cannot be listed, with `status`, holds no entry
// to be found: it is missing (ENOENT), is no directory (ENOTDIR) or may not
// be read (EACCES). Any other failure (an I/O error, no handle or memory
// left) leaves its content unknown.
bool listsNothing(IoStatus status) {
  return status == 0 || status == ENOENT || status == ENOTDIR || status == EACCES;
}

// True when the modification and change times of `info` lie more than
// `windowNs` before `momentNs` (a moment taken before `info` was), so that
// any later change of the file is bound to give it other times; a status
// this fresh or fresher proves nothing.
bool stampsSettled(const FileInfo& info, int64_t momentNs, int64_t windowNs) {
  return info.modifiedNs < momentNs - windowNs && info.changedNs < momentNs - windowNs;
}

// The window for times of the file system that holds the real path `real`,
// whose status is `info`: localWindowNs for the local file systems isLocal
// names once they have shown times with a fraction of a second (ext4 with
// small inodes and ext3 store whole seconds, FAT two), racyWindowNs for
// every other (network and user-space file systems, FAT) and where the type
// cannot be told.
int64_t timeWindowOfReal(std::string_view real, const FileInfo& info) {
  auto known = deviceTimes.find(info.device);
  if (known == deviceTimes.end()) {
    int64_t type = 0;
    if (platform->fileSystemType(std::string(real).c_str(), type) != 0) return racyWindowNs;
    known = deviceTimes.emplace(info.device, DeviceTimes{isLocal(type), false}).first;
  }
  // Only what a file system stores tells how fine its times are: ext4 with
  // small inodes, ext3 and FAT keep whole seconds (FAT even ones) though
  // their type says nothing of it. A change time, which the kernel always
  // sets, with a fraction of a second shows fine times; until one is seen,
  // the long window holds.
  constexpr int64_t second = 1'000'000'000;
  if (info.changedNs % second != 0 || info.modifiedNs % second != 0) known->second.fineTimes = true;
  return known->second.local && known->second.fineTimes ? localWindowNs : racyWindowNs;
}

// The directory reached so far in a resolution ("" or ending in "/") as the
// key of its listing.
std::string_view keyOf(std::string_view prefix) {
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

// The key of the directory that holds the entry `key` names; empty for "."
// and "/", which are reached without a lookup.
std::string parentOf(const std::string& key) {
  if (key == "." || key == "/") return std::string();
  size_t slash = key.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : key.substr(0, slash);
}

// Set for a run by root: its relative paths are left to the system, which
// resolves them from the working directory itself, not by its path's names.
bool relativeAsTheyStand = false;

// Whether a watch may be kept by the path: an absolute one (a relative one
// would reach another directory once the program moved elsewhere) that names
// each directory on its way plainly, with no empty, "." or ".." name, which
// would reach a directory under another spelling than the one its watch is
// kept by.
bool isWatchable(const std::string& key) {
  if (key.empty()) return false;
  size_t i = 1;
  if (key[0] != '/') {
    // A relative path of a run that resolves relative paths as they stand:
    // the program stays in its working directory, so the name reaches the
    // same directory whenever it is used, the working directory (".")
    // watched by what it is, not by a path above it.
    if (!relativeAsTheyStand) return false;
    if (key == ".") return true;
    i = 0;
  } else if (key == "/") {
    return true;
  }
  while (i <= key.size()) {
    size_t end = key.find('/', i);
    if (end == std::string::npos) end = key.size();
    std::string_view name(key.data() + i, end - i);
    if (name.empty() || name == "." || name == "..") return false;
    i = end + 1;
  }
  return true;
}

// The watcher: one handle of the kernel's change reports for the whole run.
class Watcher {
 public:
  // Takes in the reports waiting and drops what they concern; once only
  // while a stretch without changes of the program's own lasts.
  void takeEvents() {
    if (handle_ < 0 || (stretches_ > 0 && takenInStretch_)) return;
    takenInStretch_ = stretches_ > 0;
    IoStatus st = platform->watchRead(handle_, events_);
    if (st == EAGAIN) return;
    if (st != 0) {
      // The reports can no longer be had: from now on every kept answer
      // rests on a stat.
      dropEverything();
      failed_ = true;
      return;
    }
    for (const WatchEvent& event : events_) {
      if (event.overflow) {
        dropEverything();
        return;
      }
      apply(event);
    }
  }

  // Watches what `key` names, a directory or (for `kind` file) a file, and
  // gives its entry; null when it cannot be watched. The directory that holds
  // it is watched first, so that a change to the path after this is reported.
  Kept* watch(const std::string& key, WatchKind kind) {
    if (failed_ || !isWatchable(key)) return nullptr;
    auto found = kept.find(key);
    if (found != kept.end() && found->second.watch >= 0) return &found->second;
    const std::string parent = parentOf(key);
    if (!parent.empty() && watch(parent, WatchKind::directory) == nullptr) return nullptr;
    int64_t type = 0;
    if (platform->fileSystemType(key.c_str(), type) != 0 || !isLocal(type)) return nullptr;
    if (handle_ < 0 && !open()) return nullptr;
    int number = -1;
    if (platform->watchAdd(handle_, key.c_str(), kind, number) != 0) return nullptr;
    if (kept.size() >= maxKept) {
      dropEverything();
      return watch(key, kind);
    }
    Kept& entry = kept[key];
    entry.watch = number;
    // A listing taken before the watch may have missed a change.
    entry.listed = false;
    entry.listing.clear();
    entry.ticket = ++tickets_;
    auto& paths = pathsOf_[number];
    if (std::find(paths.begin(), paths.end(), key) == paths.end()) paths.push_back(key);
    return &entry;
  }

  // Drops the entry of `key` and everything kept under it.
  void dropFrom(const std::string& key) {
    if (key != "/") {
      auto self = kept.find(key);
      if (self != kept.end()) erase(self);
    }
    // The paths that go on from key + "/": '0' is the byte behind '/'.
    const std::string below = key == "/" ? key : key + "/";
    auto first = kept.lower_bound(below);
    const auto last = kept.lower_bound(below.substr(0, below.size() - 1) + "0");
    while (first != last) first = erase(first);
  }

  void dropEverything() {
    keptChanged();
    kept.clear();
    pathsOf_.clear();
    if (handle_ >= 0) platform->close(handle_);
    handle_ = -1;
  }

  void reset() {
    dropEverything();
    failed_ = false;
  }

  void beginStretch() {
    if (stretches_++ == 0) takenInStretch_ = false;
  }
  void endStretch() {
    if (stretches_ > 0) --stretches_;
  }

 private:
  bool open() {
    if (platform->watchOpen(handle_) == 0) return true;
    handle_ = -1;
    failed_ = true;
    return false;
  }

  KeptTable::iterator erase(KeptTable::iterator it) {
    if (it->second.watch >= 0) {
      keptChanged();
      auto paths = pathsOf_.find(it->second.watch);
      if (paths != pathsOf_.end()) {
        std::erase(paths->second, it->first);
        if (paths->second.empty()) pathsOf_.erase(paths);
      }
    }
    return kept.erase(it);
  }

  void apply(const WatchEvent& event) {
    auto found = pathsOf_.find(event.watch);
    if (found == pathsOf_.end()) return;  // nothing kept rests on it any more
    const std::vector<std::string> paths = found->second;
    for (const std::string& path : paths) {
      if (event.name.empty()) {
        dropFrom(path);
        continue;
      }
      // The listing follows the reports name by name. Those taken in after
      // a fresh listing may be older than it: replayed on it they leave each
      // name as the last report about it says, which is the truth.
      auto entry = kept.find(path);
      if (entry != kept.end() && entry->second.listed) {
        keptChanged();
        if (event.entry == WatchEvent::Entry::added) entry->second.listing.insert(event.name);
        if (event.entry == WatchEvent::Entry::removed) entry->second.listing.erase(event.name);
      }
      dropFrom(entryPath(path, event.name));
    }
  }

  int handle_ = -1;
  bool failed_ = false;
  uint64_t tickets_ = 0;
  int stretches_ = 0;            // LookupStretch objects alive
  bool takenInStretch_ = false;  // the reports were taken in since the outermost began
  std::vector<WatchEvent> events_;
  std::unordered_map<int, std::vector<std::string>> pathsOf_;  // watch -> the keys it is kept under
};

Watcher watcher;

// `path` ended by a NUL for a system call, in a buffer kept for the next one:
// a resolution stats a directory for every name of the path.
const char* systemPath(std::string_view path) {
  static std::string buffer;
  buffer.assign(path);
  return buffer.c_str();
}

// The kept listing of `directory`, when it is still true: watched and not
// reported changed since it was taken (the reports taken in by the caller),
// or, unwatched, one stat shows the directory as it was when it was taken;
// null otherwise (and a stale one is dropped). `watched`, when given, tells
// whether the directory is watched, listed or not.
const Listing* keptListing(std::string_view directory, bool* watched = nullptr) {
  auto found = kept.find(directory);
  if (watched != nullptr) *watched = found != kept.end() && found->second.watch >= 0;
  if (found == kept.end() || !found->second.listed) return nullptr;
  Kept& entry = found->second;
  if (entry.watch >= 0) return &entry.listing;
  FileInfo now;
  if (platform->statPath(systemPath(directory), now) == 0 && now.sameStamp(entry.directory)) {
    return &entry.listing;
  }
  kept.erase(found);
  return nullptr;
}

// Lists `directory` afresh and keeps the listing when its proof holds: it is
// watched, or else its times were old enough. Null, with the directory's
// error code in `status` and nothing kept, when it cannot be listed (the
// names read before a failure are no listing); `scratch` holds a listing
// that is not kept.
const Listing* listAfresh(const std::string& directory, Listing& scratch, IoStatus& status) {
  std::vector<std::string> names;
  if (Kept* entry = watcher.watch(directory, WatchKind::directory)) {
    status = platform->listDirectory(directory.c_str(), names);
    if (status != 0) return nullptr;
    entry->listing.assign(names);
    entry->listed = true;
    return &entry->listing;
  }
  // The clock first, then the stat, then the listing: a change after the
  // stat gives the directory other times than the stat showed, and a change
  // before it shows in the stat's times, which then are too fresh to keep.
  const int64_t takenNs = platform->clockNs();
  FileInfo info;
  const bool known = platform->statPath(directory.c_str(), info) == 0;
  status = platform->listDirectory(directory.c_str(), names);
  if (status != 0) return nullptr;
  scratch.assign(names);
  if (!known || !stampsSettled(info, takenNs, timeWindowOfReal(directory, info))) return &scratch;
  if (kept.size() >= maxKept) watcher.dropEverything();
  Kept& entry = kept[directory];
  entry = Kept();
  entry.listing = std::move(scratch);
  entry.listed = true;
  entry.directory = info;
  return &entry.listing;
}

// Appends to `real`, a real directory path that is empty (the current
// directory) or ends in "/", the entry that `component` names there; false,
// with nothing appended, when there is none, and also when the directory
// cannot be listed for a reason listsNothing does not name: then with that
// code in `status` (else 0). `watchedOnly` is cleared unless a watched
// listing answered.
bool appendEntry(std::string& real, std::string_view component, bool& watchedOnly, IoStatus& status) {
  status = 0;
  auto appendAnswer = [&](const Listing& listing) {
    const std::string& found = listing.answer(component);
    real.append(found);
    return !found.empty();
  };
  bool watched = false;
  if (const Listing* listing = keptListing(keyOf(real), &watched)) {
    if (!watched) watchedOnly = false;
    return appendAnswer(*listing);
  }
  watchedOnly = false;
  const std::string directory(keyOf(real));
  // An exact entry needs no listing, unless the directory is watched: there
  // a listing, once taken, answers every later lookup for nothing. A
  // directory that may be searched but not listed still finds it.
  auto appendExact = [&] {
    const size_t size = real.size();
    real.append(component);
    FileInfo info;
    if (platform->linkStatus(real.c_str(), info) == 0) return true;
    real.resize(size);
    return false;
  };
  if (!watched && appendExact()) return true;
  Listing scratch;
  if (const Listing* listing = listAfresh(directory, scratch, status)) return appendAnswer(*listing);
  // A directory that cannot be read for an I/O error, or for want of a
  // handle or of memory, may hold an entry in any case: no name is guessed.
  if (!listsNothing(status)) return false;
  status = 0;
  return watched && appendExact();
}

// The names in the real directory `directory` that `fits` accepts for `mask`
// (all of them when `fits` is null), in ascending byte order, "." and ".."
// left out, as far as the reports taken in by the last realPath tell (the
// one that found `directory`). The directory's error code, and no names,
// when it cannot be listed.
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
  if (fits == nullptr) {
    for (size_t i = 0; i < listing->count(); ++i) names.emplace_back(listing->name(i));
  } else {
    for (uint32_t i : listing->fitting(mask, fits)) names.emplace_back(listing->name(i));
  }
  return 0;
}

// Watches the regular file that the real path `real` names (not a link), and
// every directory on the way to it, for changes reported by the kernel; only
// on the local file systems isLocal names. Returns the watch's ticket, 0 when
// the file cannot be watched. Call it before the file is opened: a change
// made after it returns is bound to be reported.
uint64_t watchFile(std::string_view real) {
  Kept* entry = watcher.watch(std::string(real), WatchKind::file);
  return entry == nullptr ? 0 : entry->ticket;
}

// True while no change has been reported to the file watched under `ticket`
// at `real`, nor to any directory on the way to it, as far as the reports
// taken in by the last realPath tell. False for ticket 0.
bool fileUnchanged(std::string_view real, uint64_t ticket) {
  if (ticket == 0) return false;
  auto found = kept.find(real);
  return found != kept.end() && found->second.watch >= 0 && found->second.ticket == ticket;
}

}  // namespace

LookupFailureHook lookupFailureHook = nullptr;

namespace {

// The working directory as an absolute real path, found once: the program
// does not change directory once it has begun its work, so a relative path
// names the same place as the working directory's path with it behind, and
// gets the answers an absolute path gets (watched ones where the file system
// reports changes). Empty where that path cannot be had, or does not lead
// back to the working directory (a directory above it the user may not
// pass): relative paths are then resolved as they stand.
std::string workingBase;
bool workingBaseKnown = false;

const std::string& baseOfRelativePaths() {
  if (workingBaseKnown) return workingBase;
  workingBaseKnown = true;
  if (relativeAsTheyStand) return workingBase;
  std::string cwd;
  FileInfo here, there;
  if (platform->currentDirectory(cwd) == 0 && isWatchable(cwd) && cwd != "/" && platform->statPath(".", here) == 0 &&
      platform->statPath(cwd.c_str(), there) == 0 && here.sameFile(there)) {
    workingBase = std::move(cwd);
  }
  return workingBase;
}

}  // namespace

IoStatus realPath(std::string_view path, std::string& real) {
  real.clear();
  if (path.find('\0') != std::string_view::npos) return ENOENT;
  watcher.takeEvents();
  if (auto known = resolved.empty() ? resolved.end() : resolved.find(path); known != resolved.end()) {
    real = known->second;
    return 0;
  }
  bool watchedOnly = true;
  if (!path.empty() && isSeparator(path[0])) {
    real.assign(1, '/');
  } else {
    real = baseOfRelativePaths();
  }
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
    IoStatus status = 0;
    if (!appendEntry(real, component, watchedOnly, status)) {
      if (status != 0) {
        const std::string directory(keyOf(real));
        real.clear();
        if (lookupFailureHook != nullptr) lookupFailureHook(status, directory);
        return status;
      }
      literal = true;
      real.append(component);
    }
  }
  if (real.empty()) real.assign(1, '.');
  if (watchedOnly) {
    if (resolved.size() >= maxResolved) resolved.clear();
    resolved.emplace(std::string(path), real);
  }
  return 0;
}

std::string resolvePath(std::string_view path) {
  std::string real;
  (void)realPath(path, real);  // a failure leaves `real` empty, which says it
  return real;
}

void ResolvedPath::resolve(std::string_view path) {
  written_.assign(path);
  status_ = realPath(path, real_);
}

std::string directoryOf(std::string_view real) {
  size_t slash = real.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(real.substr(0, slash));
}

std::string entryPath(std::string_view directory, std::string_view name) {
  std::string path = directory == "/" ? std::string() : std::string(directory);
  path.push_back('/');
  path.append(name);
  return path;
}

IoStatus listDirectory(const ResolvedPath& directory, std::string_view mask,
                       bool (*fits)(std::string_view mask, std::string_view name), std::vector<std::string>& names) {
  names.clear();
  IoStatus st = directory.status();
  if (st == 0) st = directoryNames(directory.real(), mask, fits, names);
  return listsNothing(st) ? 0 : st;
}

void forgetDirectory(std::string_view directory) {
  auto found = kept.find(normalized(directory));
  // A watched directory hears of the change from the kernel, in time for
  // the next lookup.
  if (found == kept.end() || found->second.watch >= 0) return;
  kept.erase(found);
}

void resolveRelativePathsAsTheyStand(bool asTheyStand) {
  relativeAsTheyStand = asTheyStand;
  forgetAllDirectories();
  resolved.clear();
}

// A watched file that no report concerns is unchanged without opening it.
// Elsewhere, and once a report came, what the opened file's handle shows is
// compared: an open makes a network file system's client ask the server for
// the file's current attributes, where a stat of the path may be answered
// from a cache. The same file with the same size and times proves nothing
// unless those times had settled before the reading began: a change within
// one tick of the file system's clock would leave them as they were.
bool ReadingProof::holdsUnopened(const ResolvedPath& name) {
  if (watched_ && name.status() == 0 && name.real() == watchedReal_ && fileUnchanged(watchedReal_, ticket_)) {
    return true;
  }
  // The watch is set before the open, so that a change after the open is
  // reported; only a regular file reached without a link is watched.
  watchedReal_.clear();
  ticket_ = 0;
  watchedFile_ = FileInfo();
  watchSet_ = false;
  FileInfo entry;
  if (name.status() == 0) {
    watchedReal_ = name.real();
    if (platform->linkStatus(watchedReal_.c_str(), entry) == 0 && entry.isRegular) {
      ticket_ = watchFile(watchedReal_);
      watchedFile_ = entry;
      watchSet_ = ticket_ != 0;
    }
  }
  // Taken before the file's status: times that had settled by then are
  // bound to change with any later change of the file.
  startedNs_ = platform->clockNs();
  return false;
}

bool ReadingProof::holdsOpened(const ResolvedPath& name, const FileInfo& opened) {
  watched_ = watchSet_ && opened.sameFile(watchedFile_);
  if (settled_ && opened.sameStamp(read_)) return true;
  read_ = opened;
  const int64_t window = name.status() != 0 ? racyWindowNs : timeWindowOfReal(name.real(), opened);
  settled_ = stampsSettled(opened, startedNs_, window);
  return false;
}

LookupStretch::LookupStretch() { watcher.beginStretch(); }
LookupStretch::~LookupStretch() { watcher.endStretch(); }

IoStatus enterDirectory(const char* path) {
  IoStatus st = platform->changeDirectory(path);
  if (st == 0) forgetAllDirectories();
  return st;
}

void forgetAllDirectories() {
  watcher.reset();
  deviceTimes.clear();
  workingBase.clear();
  workingBaseKnown = false;
}

}  // namespace talox
