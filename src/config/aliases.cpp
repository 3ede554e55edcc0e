// The ALIAS lines of the mailer's control file. The file must behave as read
// afresh at every request, so that an edit during a run takes effect at the
// next one. Reading it thousands of times is wasted work while it stays the
// same, so the table of the last reading is reused when the file is provably
// unchanged: same file, size and times, and last modified safely before that
// reading began (a change within the same clock tick would leave the times
// as they were).
#include <chrono>

#include "config/config.h"
#include "driver/driver.h"
#include "support/platform.h"

namespace talox {

namespace {

// A time closer than this to the reading may hide a later change within the
// same tick of the file system's clock; whole-second times betray a coarse
// clock.
int64_t racyWindowNs(int64_t timeNs) {
  return timeNs % 1'000'000'000 == 0 ? 2'000'000'000 : 50'000'000;
}

bool safelyBefore(int64_t timeNs, int64_t momentNs) { return timeNs < momentNs - racyWindowNs(timeNs); }

struct AliasReading {
  AliasTable table;
  int32_t aliasLines = 0;
  bool valid = false;
  BoundedString path;
  FileInfo info;
};
AliasReading lastReading;

int64_t wallClockNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

bool sameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// Reads the table afresh; `opened` receives what the opened file was.
void readAliases(const BoundedString& controlFile, AliasReading& reading, FileInfo& opened) {
  AliasTable& table = reading.table;
  table.count = 0;
  reading.aliasLines = 0;

  TextFile file;
  if (openText(file, controlFile) != 0) fatal("Cannot read file '" + controlFile + "'");
  if (platform->statHandle(file.handle, opened) != 0) opened = FileInfo();
  int32_t lineNo = 0;
  BoundedString line;
  IoStatus status = 0;
  while (!atEnd(file, status)) {
    ++lineNo;
    if (readLine(file, line, BoundedString::maxCapacity) != 0) {
      fatal("Cannot read from '" + controlFile + "':  Line " + formatInt(lineNo));
    }
    if (line.empty() || line.at(1) == ';') continue;
    line = trimSpaces(line);
    if (line.empty() || wordCount(line) <= 1) continue;
    BoundedString key = upperAscii(extractWord(1, line));
    BoundedString rest = line;
    deleteText(rest, 1, key.size());
    if (!(key == "ALIAS")) continue;
    ++reading.aliasLines;
    if (table.count < maxAliases) {
      AliasEntry& entry = table.entries[++table.count];
      entry.name = upperAscii(extractWord(1, rest));
      entry.target = upperAscii(extractWord(2, rest));
    }
  }
  guardIo(status, "read", controlFile.view());
  if (closeText(file) != 0) fatal("Cannot close file '" + controlFile + "'");
}

}  // namespace

BoundedString resolveAlias(const BoundedString& controlFile, const BoundedString& requestedName) {
  AliasReading& reading = lastReading;
  FileInfo now;
  bool known = platform->statPath(controlFile.view(), now) == 0 && !now.isDirectory;
  bool reuse = known && reading.valid && reading.path == controlFile && sameFile(now, reading.info);
  if (!reuse) {
    int64_t startedNs = wallClockNs();
    reading.valid = false;
    FileInfo opened;
    readAliases(controlFile, reading, opened);
    // Trust this reading later only if the file read is the one looked at
    // before, and it was last changed well before the reading began;
    // otherwise read it again next time.
    reading.path = controlFile;
    reading.info = opened;
    reading.valid = known && sameFile(now, opened) && safelyBefore(opened.modifiedNs, startedNs) &&
                    safelyBefore(opened.changedNs, startedNs);
  }
  if (reading.aliasLines > maxAliases) consoleLine("Too many aliases.");

  BoundedString name = upperAscii(requestedName);
  for (int i = 1; i <= reading.table.count; ++i) {
    if (reading.table.entries[i].name == name) return reading.table.entries[i].target;
  }
  return BoundedString();
}

}  // namespace talox
