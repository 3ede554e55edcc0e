// The download counter update. A description file is never edited in place:
// every line goes to TALOX.TMP in the same directory, which is made durable
// and renamed over the old file in one step, so that at every instant the
// list exists whole, with its old or its new content.
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "descfile/descfile.h"
#include "driver/driver.h"
#include "support/files.h"
#include "support/name_search.h"
#include "support/paths.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

int32_t currentArea = 0;
int descriptionBlockSize = defaultBlockSize;

namespace {

// How often a list that another program changed while it was being rewritten
// is read again before the rewrite goes ahead regardless.
constexpr int maxAttempts = 5;

int64_t replacements = 0;

// The directories whose lists were replaced, each held open from before its
// first replacement until it is made durable: synced through that handle, a
// directory is made durable wherever it has been moved meanwhile. One handle
// per directory (device and inode), the oldest first.
class TouchedDirectories {
 public:
  // The handle of the directory that holds `target`, kept from now on; a
  // directory kept already gives its kept handle. Where one more handle would
  // leave fewer than spareHandles free, the oldest is made durable and closed
  // first. False, with nothing kept, when the directory cannot be opened.
  bool handleFor(const ResolvedPath& target, int& handle) {
    // A directory kept already is known by one stat of its path; only a new
    // one is opened, and kept by what its handle shows.
    FileInfo info;
    if (directoryStatus(target, info) == 0) {
      if (auto kept = byIdentity_.find({info.device, info.inode}); kept != byIdentity_.end()) {
        handle = kept->second.handle;
        return true;
      }
    }
    int fresh = -1;
    if (openDirectoryOf(target, fresh, info) != 0) return false;
    const std::pair<uint64_t, uint64_t> key{info.device, info.inode};
    if (auto kept = byIdentity_.find(key); kept != byIdentity_.end()) {
      closeDirectory(fresh);
      handle = kept->second.handle;
      return true;
    }
    if (limit_ == 0) limit_ = raiseOpenFilesLimit();
    // Handles are numbered from the lowest free one: the number of the new
    // handle tells how many are open.
    while (!order_.empty() && limit_ > 0 && fresh + 1 > limit_ - spareHandles) {
      if (syncOldest() != 0) runtimeError(failed_, "sync the directory", failedList_);
    }
    byIdentity_.emplace(key, Kept{fresh, target.written()});
    order_.push_back(key);
    handle = fresh;
    return true;
  }

  // Makes every kept directory durable and closes it; the first failure
  // comes back, and a failure once met is reported at every later call.
  IoStatus syncAll() {
    while (!order_.empty()) {
      IoStatus st = syncOldest();
      if (st != 0) return st;
    }
    return failed_;
  }
  // A list in the directory whose sync failed.
  const std::string& failedList() const { return failedList_; }

 private:
  static constexpr int64_t spareHandles = 32;

  IoStatus syncOldest() {
    const auto key = order_.front();
    order_.pop_front();
    const Kept kept = std::move(byIdentity_[key]);
    byIdentity_.erase(key);
    IoStatus st = syncDirectory(kept.handle);
    closeDirectory(kept.handle);
    if (failed_ == 0 && st != 0) {
      failed_ = st;
      failedList_ = kept.list;
    }
    return st;
  }

  struct Kept {
    int handle;
    std::string list;  // a list replaced there, to name the directory
  };
  std::map<std::pair<uint64_t, uint64_t>, Kept> byIdentity_;
  std::string failedList_;
  std::deque<std::pair<uint64_t, uint64_t>> order_;
  int64_t limit_ = 0;  // 0: not raised yet; -1: unknown
  IoStatus failed_ = 0;
};

TouchedDirectories touchedDirectories;

// A message naming `path`, as the console prints it: cut at 255 characters.
BoundedString naming(std::string_view message, std::string_view path) {
  return BoundedString(std::string(message).append(path).append("'"));
}

// Opens a description file by the rules for lists; the configuration file
// itself is refused as a list it cannot be (the run holds its lock, and its
// rewrite would wait for ever).
IoStatus openListOnly(TextFile& listFile, const ResolvedPath& list) {
  IoStatus st = openList(listFile, list);
  FileInfo info;
  if (st == 0 && textStatus(listFile, info) == 0 && configIdentity.inode != 0 && info.sameFile(configIdentity)) {
    (void)closeText(listFile);  // nothing was read or written through it
    st = ioLinkRefused;
  }
  return st;
}

// Where a count stopped short: the message its step prints, or for the
// operations without one the runtime error report's operation and status.
struct Stop {
  bool stopped = false;
  BoundedString message;          // empty: the runtime error report
  const char* operation = "";
  IoStatus status = 0;
  std::string file;               // the file the runtime error report names
  size_t count = SIZE_MAX;        // the count that met it; SIZE_MAX: the list's reading
};

void stopAt(Stop& stop, BoundedString message, size_t count = SIZE_MAX) {
  stop.stopped = true;
  stop.message = std::move(message);
  stop.count = count;
}

void stopWith(Stop& stop, IoStatus status, const char* operation, const std::string& file) {
  stop.stopped = true;
  stop.status = status;
  stop.operation = operation;
  stop.file = file;
}

// Ends the run as the step that stopped would have.
[[noreturn]] void endAt(const Stop& stop) {
  if (stop.message.empty()) runtimeError(stop.status, stop.operation, stop.file);
  fatal(stop.message);
}

// Adds one to the counter field at position p (of counterLeft) in `line`,
// whose first 255 bytes are `head`. The field may widen; nothing of the line
// is cut. False, with nothing changed, for a field wider than counterLen.
bool incrementField(const BoundedString& head, int p, std::string& line) {
  const int64_t width = settings.counterLen;
  BoundedString digits = head;
  deleteText(digits, 1, findText(settings.counterLeft, digits));
  deleteText(digits, findText(settings.counterRight, digits), digits.size());
  if (digits.size() > width) return false;
  int64_t n = static_cast<int64_t>(parseInt(digits)) + 1;
  if (n > 999) n = 0;
  std::string text(formatInt(n).view());
  if (static_cast<int64_t>(text.size()) < width) text.insert(0, width - text.size(), '0');
  if (width > 0) line.erase(p, static_cast<size_t>(width));
  line.insert(static_cast<size_t>(p), text);
  return true;
}

// Whether `field` holds a number: blanks and decimal digits only, the
// digits in one run (blanks alone count as 0). A bracketed word of the
// field's width ("[PCW]", "[DOS]") is a description, not a counter.
bool holdsNumber(std::string_view field) {
  bool digits = false, behindDigits = false;
  for (char c : field) {
    if (c >= '0' && c <= '9') {
      if (behindDigits) return false;
      digits = true;
    } else if (c == ' ') {
      behindDigits = digits;
    } else {
      return false;
    }
  }
  return true;
}

// True when the line carries a counter field; `p` is then the position of
// its counterLeft.
bool hasField(std::string_view head, int& p) {
  size_t left = settings.counterLeft.empty() ? std::string_view::npos : head.find(settings.counterLeft.at(1));
  if (left == std::string_view::npos) return false;
  p = static_cast<int>(left) + 1;
  // The one character at p + counterLen + 1 (a position below 1 counts as 1;
  // beyond the end there is none) must be counterRight.
  const int64_t closing = std::max<int64_t>(1, p + static_cast<int64_t>(settings.counterLen) + 1);
  const bool beyondEnd = closing > static_cast<int64_t>(head.size());
  const bool closed = settings.counterRight.empty()
                          ? beyondEnd
                          : !beyondEnd && head[static_cast<size_t>(closing - 1)] == settings.counterRight.at(1);
  const size_t width = settings.counterLen > 0 ? static_cast<size_t>(settings.counterLen) : 0;
  return closed && holdsNumber(head.substr(left + 1, std::min(head.size() - left - 1, width)));
}

// Step one: copies every line of `listFile` to `tmp`, each with the line end it
// had (a last line without one stays without), and makes the copy durable.
// The counts are made one after another on every line, each testing the
// line as it stands by then (its first 255 bytes): a line that names the
// count's name and carries a field has it raised (once per download: see
// ListCounts), and raised[i] is set for count i. True when a counter went
// up. Without `tmp` (a dry run, a look before the commit) the list is read
// and its counters raised all the same, and nothing is written. A step that
// fails stops the copy and says so in `stop`.
bool copyAndCount(TextFile& listFile, TextFile* tmp, const ListCounts& counts, std::vector<char>& raised,
                  const std::string& listPath, const std::string& tmpPath, Stop& stop) {
  const NameSearch& search = *counts.search;
  raised.assign(counts.names.size(), 0);
  auto put = [&](std::string_view text) {
    if (tmp == nullptr || stop.stopped) return;
    if (IoStatus st = writeText(*tmp, text); st != 0) stopWith(stop, st, "write", tmpPath);
  };
  bool counted = false;
  BoundedString head;
  std::string line;
  std::vector<char> present;
  std::vector<uint32_t> raisedBy;  // the downloads that raised this line
  IoStatus status = 0;
  while (!stop.stopped && !atEnd(listFile, status)) {
    int p = 0;
    // Most lines are not counted and lie whole in the loaded block: they
    // go over as they are, line end included, without a copy in between.
    PeekedLine peeked;
    if (peekLine(listFile, BoundedString::maxCapacity, peeked) && (!hasField(peeked.text, p) || !search.any(peeked.text))) {
      put(peeked.whole);
      consumePeeked(listFile, peeked);
      continue;
    }
    bool more = false;
    if (readLineHead(listFile, head, BoundedString::maxCapacity, more) != 0) {
      stopAt(stop, naming("Cannot read from file '", listPath));
      break;
    }
    bool changed = false;
    line.assign(head.view());
    search.find(head.view(), present);
    raisedBy.clear();
    const bool bySend = !counts.sends.empty();
    for (size_t i = 0; i < counts.names.size() && !stop.stopped; ++i) {
      if (!present[counts.names[i]] || !hasField(head.view(), p)) continue;
      // A download that raised this line already, through another of its
      // names, raises it no further.
      if (bySend && std::find(raisedBy.begin(), raisedBy.end(), counts.sends[i]) != raisedBy.end()) continue;
      if (!incrementField(head, p, line)) {
        stopAt(stop, "Found counter with length >" + formatInt(settings.counterLen), i);
        break;
      }
      raised[i] = 1;
      if (bySend) raisedBy.push_back(counts.sends[i]);
      counted = changed = true;
      // The next count sees the line as this one left it.
      head = std::string_view(line).substr(0, BoundedString::maxCapacity);
      search.find(head.view(), present);
    }
    put(changed ? std::string_view(line) : head.view());
    // Bytes beyond the first 255 of a line go over as they are.
    LineEnd ending{};
    if (!stop.stopped && copyLineRest(listFile, tmp, &ending) != 0) {
      stopAt(stop, naming("Cannot read from file '", listPath));
      break;
    }
    put(lineEndBytes(ending));
  }
  if (!stop.stopped && status != 0) stopWith(stop, status, "read", listPath);
  if (!stop.stopped && tmp != nullptr && syncText(*tmp) != 0) stopAt(stop, naming("Cannot close file '", tmpPath));
  return counted;
}

// Step two: whether another program (the board adding an upload) changed the
// list since it was opened: what the open handle shows now, or what the name
// reaches now, differs from what was opened. Asked after the slow flush to
// disk, right before the rename.
bool changedMeanwhile(const TextFile& listFile, const FileInfo& opened, const ResolvedPath& areaList,
                      const std::string& listPath) {
  FileInfo read, now;
  guardIo(textStatus(listFile, read), "stat", listPath);
  return fileStatus(areaList, now) != 0 || !opened.sameContent(read) || !read.sameContent(now);
}

// Step three: puts the copy in the place of the list, then carries over what
// another program appended to the old list behind the bytes that were read,
// up to the moment it was replaced: still visible through the old handle, it
// goes to the end of the new list, already in place, so that a line added
// meanwhile is not written over.
void commit(TextFile& listFile, TextFile& tmp, const std::string& listPath, const ResolvedPath& tmpAt,
            const ResolvedPath& areaList) {
  const std::string& tmpPath = tmpAt.written();
  const int64_t readUpTo = readOffset(listFile);
  int directory = -1;
  if (!touchedDirectories.handleFor(areaList, directory) || replaceNameIn(directory, tmpAt, areaList) != 0) {
    fatal(naming("Cannot rename temporary file to '", areaList.written()));
  }
  if (appendRest(listFile, readUpTo, tmp) != 0) fatal(naming("Cannot close file '", tmpPath));
  if (closeText(listFile) != 0) fatal(naming("Cannot close file '", listPath));
  if (closeText(tmp) != 0) fatal(naming("Cannot close file '", tmpPath));
}

// The paths of one attempt at a rewrite.
struct AttemptPaths {
  ResolvedPath list;      // the list, as the caller names it
  ResolvedPath areaList;  // the list, as its area names it (the same path in a run)
  ResolvedPath tmp;       // TALOX.TMP beside it
};

// Resolves an attempt's paths together, as things stood at the first.
AttemptPaths resolveTogether(const std::string& listPath, const std::string& areaList, const std::string& tmpPath) {
  const LookupStretch together;
  ResolvedPath list(listPath);
  ResolvedPath named = areaList == listPath ? list : ResolvedPath(areaList);
  return {std::move(list), std::move(named), ResolvedPath(tmpPath)};
}

// Reads the list `listPath` as a rewrite reads it and makes the counts on it,
// writing nothing.
bool readAndCount(const std::string& listPath, const ListCounts& counts, std::vector<char>& raised, Stop& stop) {
  TextFile listFile(descriptionBlockSize, TextEnd::physical);
  raised.assign(counts.names.size(), 0);
  if (openListOnly(listFile, listPath) != 0) {
    stopAt(stop, naming("Cannot open file '", listPath));
    return false;
  }
  const bool counted = copyAndCount(listFile, nullptr, counts, raised, listPath, "", stop);
  if (closeText(listFile) != 0 && !stop.stopped) stopAt(stop, naming("Cannot close file '", listPath));
  return counted;
}

// A dry run's rewrite: the list read and counted as a rewrite would, nothing
// written; a failure ends the run as the rewrite's would.
void countWithoutWriting(const std::string& listPath, const ListCounts& counts, std::vector<char>& raised) {
  Stop stop;
  readAndCount(listPath, counts, raised, stop);
  if (stop.stopped) endAt(stop);
}

// The rewrite of the list `listPath` (as `areaList`, its area's own path for
// it, names it for the rename) through TALOX.TMP at `tmpPath`.
bool rewriteCounts(const std::string& listPath, const std::string& areaList, const std::string& tmpPath,
                   const ListCounts& counts, std::vector<char>& raised, RewriteJournal* journal) {
  const BoundedString renameFailed = naming("Cannot rename temporary file to '", areaList);
  bool recorded = false;  // the journal knows of a TALOX.TMP of this rewrite
  for (int attempt = 1;; ++attempt) {
    if (recorded) {
      journal->startingAgain();
      recorded = false;
    }
    // Every step of the attempt goes to what its paths reached; an attempt
    // begun anew resolves them again.
    const AttemptPaths at = resolveTogether(listPath, areaList, tmpPath);
    const ResolvedPath &list = at.list, &named = at.areaList, &tmpAt = at.tmp;
    TextFile listFile(descriptionBlockSize, TextEnd::physical);
    if (openListOnly(listFile, list) != 0) fatal(naming("Cannot open file '", listPath));
    // Runs that share the area, from this machine or another, take turns on
    // the list itself, from before it is read to after the new one is in
    // place and has its carried tail. Where the file system refuses the
    // lock the rewrite goes on without it.
    const bool waited = lockText(listFile, false) == LockResult::held;
    if (waited && lockText(listFile, true) == LockResult::abandoned) return false;
    // Another run may have put a new list in place while this one waited:
    // the lock is then on a file that is no longer the list. A turn lost to
    // a run that held the lock is no failed attempt: that run went ahead,
    // and runs sharing a list may take many turns each.
    FileInfo opened, now;
    guardIo(textStatus(listFile, opened), "stat", listPath);
    if (fileStatus(named, now) != 0 || !now.sameFile(opened)) {
      if (waited) --attempt;
      else if (attempt == maxAttempts) fatal(renameFailed);
      continue;
    }
    TextFile tmp(descriptionBlockSize);
    if (createTextExclusive(tmp, tmpAt) != 0) fatal(naming("Cannot open file '", tmpPath));
    // A run that opens the new list right after the rename waits for the
    // carried tail. Nobody else has this new file open, so the lock is free.
    (void)lockText(tmp, false);
    // A list must never come back with other permissions than it had, nor
    // hold a byte before it has them.
    guardIo(copyOwnership(tmp, listFile, opened), "set the mode", tmpPath);

    Stop stop;
    copyAndCount(listFile, &tmp, counts, raised, listPath, tmpPath, stop);
    if (stop.stopped) endAt(stop);
    if (journal != nullptr) {
      // The new list and its name are durable before the journal says
      // where it is: a run that finishes this one finds it or its rename.
      int directory = -1;
      if (!touchedDirectories.handleFor(named, directory)) fatal(naming("Cannot open file '", tmpPath));
      guardIo(syncDirectory(directory), "sync the directory", listPath);
      FileInfo written;
      guardIo(textStatus(tmp, written), "stat", tmpPath);
      journal->written(written.inode);
      recorded = true;
    }
    if (attempt < maxAttempts && changedMeanwhile(listFile, opened, named, listPath)) {
      // Start again from the new content; the copy is written anew.
      continue;
    }
    // Checked right before the rename, locked or not (a mount without
    // working locks grants every lock): another run may have put its own
    // TALOX.TMP in the place of this one, and only a fresh start is safe.
    if (!isSameFile(tmp, tmpAt)) {
      if (attempt == maxAttempts) fatal(renameFailed);
      continue;
    }
    commit(listFile, tmp, listPath, tmpAt, named);
    ++replacements;
    return true;
  }
}

}  // namespace

void ListLook::end() const {
  if (message.empty()) runtimeError(status, operation, file);
  fatal(message);
}

bool carriesCounterField(std::string_view head) {
  int p = 0;
  return hasField(head, p);
}

bool lookAtList(int32_t area, const ListCounts& counts, std::vector<char>& raised, ListLook& look) {
  Stop stop;
  const bool counted = readAndCount(listPathOf(area), counts, raised, stop);
  look = ListLook();
  if (!stop.stopped) return counted;
  look.failed = true;
  look.message = stop.message;
  look.operation = stop.operation;
  look.status = stop.status;
  look.file = stop.file;
  look.count = stop.count;
  return false;
}

bool rewriteList(int32_t area, const ListCounts& counts, std::vector<char>& raised, RewriteJournal* journal) {
  const std::string listPath = listPathOf(area);
  if (dryRun) {
    countWithoutWriting(listPath, counts, raised);
    return true;
  }
  return rewriteCounts(listPath, listPath, inArea(area, "TALOX.TMP"), counts, raised, journal);
}

bool updateCounter(const BoundedString& fileName, const std::string& listPath) {
  const NameSearch search({std::string(upperAscii(fileName).view())}, settings.matchWhole);
  const ListCounts counts{&search, {0}, {}};
  std::vector<char> raised;
  if (dryRun) {
    countWithoutWriting(listPath, counts, raised);
  } else {
    rewriteCounts(listPath, listPathOf(currentArea), inArea(currentArea, "TALOX.TMP"), counts, raised, nullptr);
  }
  return raised[0] != 0;
}

int64_t replacementCount() { return replacements; }

bool listOpens(const std::string& listPath) {
  TextFile listFile(1, TextEnd::physical);
  if (openListOnly(listFile, listPath) != 0) return false;
  (void)closeText(listFile);  // opened only to see that it opens
  return true;
}

IoStatus rewriteProblem(int32_t area, const std::string& listPath, std::string& failing) {
  failing = listPath;
  TextFile listFile(1, TextEnd::physical);
  IoStatus st = openListOnly(listFile, listPath);
  if (st != 0) return st;
  (void)closeText(listFile);  // opened only to see that it opens
  failing = inArea(area, "TALOX.TMP");
  return temporaryCanBeMade(failing);
}

void checkRewrite(int32_t area, const std::string& listPath) {
  std::string failing;
  if (rewriteProblem(area, listPath, failing) != 0) fatal(naming("Cannot open file '", failing));
}

bool makeReplacementsDurable() { return touchedDirectories.syncAll() == 0; }

void syncTouchedDirectories() {
  // Which directory failed is known only once the syncs were made.
  const IoStatus st = touchedDirectories.syncAll();
  guardIo(st, "sync the directory", touchedDirectories.failedList());
}

void forgetTouchedDirectories() {
  touchedDirectories = TouchedDirectories();
  replacements = 0;
}

}  // namespace talox
