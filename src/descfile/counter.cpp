// The download counter update. A description file is never edited in place:
// every line goes to TALOX.TMP in the same directory, which is made durable
// and renamed over the old file in one step, so that at every instant the
// list exists whole, with its old or its new content.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "descfile/descfile.h"
#include "driver/driver.h"

namespace talox {

int32_t currentArea = 0;

namespace {

// How often a list that another program changed while it was being rewritten
// is read again before the rewrite goes ahead regardless.
constexpr int maxAttempts = 5;

std::set<std::string> touchedLists;

BoundedString targetName() {
  return areaTable.area(currentArea) + settings.descriptFile;
}

bool sameContent(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedNs == b.modifiedNs;
}

// Adds one to the counter field at position p (of counterLeft) in `line`,
// whose first 255 bytes are `head`. The field may widen; nothing of the line
// is cut.
void incrementField(const BoundedString& head, int p, std::string& line) {
  const int64_t width = settings.counterLen;
  BoundedString digits = head;
  deleteText(digits, 1, findText(settings.counterLeft, digits));
  deleteText(digits, findText(settings.counterRight, digits), digits.size());
  if (digits.size() > width) fatal("Found counter with length >" + formatInt(width));
  int64_t n = static_cast<int64_t>(parseInt(digits)) + 1;
  if (n > 999) n = 0;
  std::string text(formatInt(n).view());
  if (static_cast<int64_t>(text.size()) < width) text.insert(0, width - text.size(), '0');
  if (width > 0) line.erase(p, static_cast<size_t>(width));
  line.insert(static_cast<size_t>(p), text);
}

// Whether `upperName` occurs in `line` with the line's ASCII letters taken as
// upper case: the same as searching the upper-cased line, without making it.
// Whether the name stands at `at` in the line, letters in any case.
bool namesFileAt(const char* at, std::string_view upperName) {
  for (size_t k = 0; k < upperName.size(); ++k) {
    char c = at[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    if (c != upperName[k]) return false;
  }
  return true;
}

bool namesFile(std::string_view line, std::string_view upperName) {
  if (upperName.empty() || upperName.size() > line.size()) return false;
  // A byte of the name that is no letter (the dot, as a rule) has one case
  // only and is rare in a line: one memchr finds its candidates.
  size_t anchor = 0;
  while (anchor < upperName.size() && upperName[anchor] >= 'A' && upperName[anchor] <= 'Z') ++anchor;
  if (anchor < upperName.size()) {
    const char* begin = line.data();
    const char* from = begin + anchor;
    const char* last = begin + (line.size() - upperName.size()) + anchor;  // the anchor's last place
    while (from <= last) {
      const char* hit = static_cast<const char*>(std::memchr(from, upperName[anchor], last - from + 1));
      if (hit == nullptr) return false;
      if (namesFileAt(hit - anchor, upperName)) return true;
      from = hit + 1;
    }
    return false;
  }
  const char first = upperName[0];
  const char firstLower = first >= 'A' && first <= 'Z' ? static_cast<char>(first + 0x20) : first;
  const char* begin = line.data();
  const size_t starts = line.size() - upperName.size() + 1;  // where a match may begin
  // Candidates are found with memchr, for each case of the first letter.
  const char* upperAt = nullptr;
  const char* lowerAt = nullptr;
  size_t from = 0;
  while (from < starts) {
    if (upperAt == nullptr || upperAt < begin + from) {
      upperAt = static_cast<const char*>(std::memchr(begin + from, first, starts - from));
      if (upperAt == nullptr) upperAt = begin + starts;
    }
    if (lowerAt == nullptr || lowerAt < begin + from) {
      lowerAt = first == firstLower ? begin + starts
                                    : static_cast<const char*>(std::memchr(begin + from, firstLower, starts - from));
      if (lowerAt == nullptr) lowerAt = begin + starts;
    }
    const char* at = upperAt < lowerAt ? upperAt : lowerAt;
    if (at == begin + starts) return false;
    size_t k = 1;
    while (k < upperName.size()) {
      char c = at[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
      if (c != upperName[k]) break;
      ++k;
    }
    if (k == upperName.size()) return true;
    from = static_cast<size_t>(at - begin) + 1;
  }
  return false;
}

// True when the line names `upperName` and carries a counter field; `p` is
// then the position of its counterLeft. The field test is the cheaper one.
bool isCounted(std::string_view head, const BoundedString& upperName, int& p) {
  size_t left = settings.counterLeft.empty() ? std::string_view::npos : head.find(settings.counterLeft.at(1));
  if (left == std::string_view::npos) return false;
  p = static_cast<int>(left) + 1;
  // The one character at p + counterLen + 1 (a position below 1 counts as 1;
  // beyond the end there is none) must be counterRight.
  const int64_t closing = std::max<int64_t>(1, p + static_cast<int64_t>(settings.counterLen) + 1);
  const bool beyondEnd = closing > static_cast<int64_t>(head.size());
  if (settings.counterRight.empty() ? !beyondEnd
                                    : beyondEnd || head[static_cast<size_t>(closing - 1)] != settings.counterRight.at(1)) {
    return false;
  }
  return namesFile(head, upperName.view());
}

}  // namespace

bool replaceFile(const BoundedString& source, const BoundedString& target) {
  return replaceName(source, target) == 0;
}

bool updateCounter(const BoundedString& fileName, const BoundedString& descPath) {
  const BoundedString upperName = upperAscii(fileName);
  const BoundedString tmpPath = areaTable.area(currentArea) + "TALOX.TMP";
  const BoundedString target = targetName();

  for (int attempt = 1;; ++attempt) {
    TextFile desc;
    if (openList(desc, descPath) != 0) fatal("Cannot open file '" + descPath + "'");
    FileInfo opened;
    guardIo(textStatus(desc, opened), "stat", descPath.view());
    TextFile tmp;
    if (createTextExclusive(tmp, tmpPath) != 0) fatal("Cannot open file '" + tmpPath + "'");

    bool counted = false;
    BoundedString head;
    std::string line;
    IoStatus status = 0;
    while (!atEnd(desc, status)) {
      int p = 0;
      // Most lines are not counted and lie whole in the loaded block: they
      // go over as they are, line end included, without a copy in between.
      std::string_view whole;
      if (peekLine(desc, BoundedString::maxCapacity, whole) && !isCounted(whole, upperName, p)) {
        guardIo(writeText(tmp, std::string_view(whole.data(), whole.size() + 2)), "write", tmpPath.view());
        consumePeeked(desc, whole);
        continue;
      }
      bool more = false;
      if (readLineHead(desc, head, BoundedString::maxCapacity, more) != 0) {
        fatal("Cannot read from file '" + descPath + "'");
      }
      if (isCounted(head.view(), upperName, p)) {
        counted = true;
        line.assign(head.view());
        incrementField(head, p, line);
        guardIo(writeText(tmp, line), "write", tmpPath.view());
      } else {
        guardIo(writeText(tmp, head), "write", tmpPath.view());
      }
      // Bytes beyond the first 255 of a line go over as they are.
      if (copyLineRest(desc, &tmp) != 0) fatal("Cannot read from file '" + descPath + "'");
      guardIo(writeText(tmp, std::string_view("\r\n", 2)), "write", tmpPath.view());
    }
    guardIo(status, "read", descPath.view());
    // Where the reading ended, unless it stopped in front of a 0x1A byte:
    // what stands behind that byte is dropped, not carried over.
    const bool stoppedEarly = desc.pos < desc.fill;
    const int64_t readUpTo = readOffset(desc);

    // A list must never come back with other permission bits than it had.
    guardIo(copyOwnership(tmp, opened), "set the mode of", tmpPath.view());
    if (syncText(tmp) != 0) fatal("Cannot close file '" + tmpPath + "'");

    // Another program (the board adding an upload) may have changed the list
    // while it was read: then its update starts again from the new content.
    // The test comes after the slow flush to disk, right before the rename.
    FileInfo read, now;
    guardIo(textStatus(desc, read), "stat", descPath.view());
    bool changed = fileStatus(target, now) != 0 || !sameContent(opened, read) ||
                   !sameContent(read, now);
    if (changed && attempt < maxAttempts) {
      closeText(desc);
      closeText(tmp);
      continue;
    }
    if (!replaceFile(tmpPath, target)) {
      fatal("Cannot rename temporary file to '" + target + "'");
    }
    // What another program appended to the old list behind the bytes that
    // were read, up to the moment it was replaced, is still visible through
    // the old handle: it goes to the end of the new list, already in place,
    // so that a line added meanwhile is not written over.
    if (appendRest(desc, stoppedEarly ? read.size : readUpTo, tmp) != 0) {
      fatal("Cannot close file '" + tmpPath + "'");
    }
    if (closeText(desc) != 0) fatal("Cannot close file '" + descPath + "'");
    if (closeText(tmp) != 0) fatal("Cannot close file '" + tmpPath + "'");
    touchedLists.emplace(target.view());
    return counted;
  }
}

void syncTouchedDirectories() {
  for (const std::string& list : touchedLists) {
    guardIo(syncDirectoryOf(BoundedString(list)), "sync directory of", list);
  }
  touchedLists.clear();
}

}  // namespace talox
