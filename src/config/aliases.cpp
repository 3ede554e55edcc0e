// The ALIAS lines of the mailer's control file. The file must behave as read
// afresh at every request, so that an edit during a run takes effect at the
// next one. Parsing it thousands of times is wasted work while it stays the
// same, so the table of the last reading is reused when the file is provably
// the one parsed.
//
// On a local file system the kernel reports every change: the file and the
// directories on the way to it are watched from before the file is opened
// for a reading, and while its path still reaches that file and no change
// has been reported, the table is reused without opening the file at all.
//
// Elsewhere, and as soon as a change is reported, the file is opened and
// what its handle shows is compared: an open makes a network file system's
// client ask the server for the file's current attributes, where a stat of
// the path may be answered from a cache. The table is reused when the opened
// file is the same file with the same size and times and its times had
// settled before that reading began (a change within one tick of the file
// system's clock would leave the times as they were); else the file is parsed
// again.
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.h"
#include "config/setting_lines.h"
#include "driver/driver.h"

namespace talox {

namespace {

struct AliasReading {
  AliasTable table;
  int32_t aliasLines = 0;
  bool parsed = false;    // the table belongs to `path`
  bool trusted = false;   // the times alone prove the file unchanged
  bool watched = false;   // `watch` was set before the file read was opened
  TextWatch watch;
  BoundedString path;
  FileInfo info;          // the file as it was opened for the reading
  ResolvedPath at;        // the control file, resolved for the request at hand
  std::unordered_map<std::string_view, int> firstEntry;  // name -> its first entry
};
AliasReading lastReading;

bool sameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// Parses the open file from its first line into the reading's table.
void parseAliases(TextFile& file, const BoundedString& controlFile, AliasReading& reading) {
  AliasTable& table = reading.table;
  table.count = 0;
  reading.aliasLines = 0;
  forEachSetting(file, controlFile, [&](int32_t, const BoundedString& key, const BoundedString& rest) {
    if (!(key == "ALIAS")) return;
    ++reading.aliasLines;
    if (table.count < maxAliases) {
      AliasEntry& entry = table.entries[++table.count];
      entry.name = upperAscii(extractWord(1, rest));
      entry.target = upperAscii(extractWord(2, rest));
    }
  });
  // The first entry of a name wins.
  reading.firstEntry.clear();
  for (int i = 1; i <= table.count; ++i) reading.firstEntry.emplace(table.entries[i].name.view(), i);
}

// Brings the reading up to date with the control file, parsing it only when
// it may differ from the file last parsed.
void refreshReading(const BoundedString& controlFile, AliasReading& reading) {
  const bool samePath = reading.parsed && reading.path == controlFile;
  // Resolved once for the request: every step below goes to what it reached.
  reading.at.resolve(controlFile.view());
  const ResolvedPath& path = reading.at;
  if (samePath && reading.watched && unchangedSince(path, reading.watch)) return;
  // Set before the open, so that a change after the open is reported.
  const bool watched = watchText(path, reading.watch);
  // Taken before the file's status: times that had settled by then are
  // bound to change with any later change of the file.
  const int64_t startedNs = fileClockNs();
  TextFile file;
  if (openText(file, path) != 0) fatal("Cannot read file '" + controlFile + "'");
  FileInfo opened;
  guardIo(textStatus(file, opened), "stat", controlFile.view());
  reading.watched = watched && opened.device == reading.watch.device && opened.inode == reading.watch.inode;
  if (!(samePath && reading.trusted && sameFile(opened, reading.info))) {
    reading.parsed = false;
    parseAliases(file, controlFile, reading);
    reading.path = controlFile;
    reading.parsed = true;
    reading.info = opened;
    reading.trusted = stampsSettled(opened, startedNs, timeWindowOf(path, opened));
  }
  if (closeText(file) != 0) fatal("Cannot close file '" + controlFile + "'");
}

}  // namespace

int32_t aliasLineCount(const BoundedString& controlFile) {
  refreshReading(controlFile, lastReading);
  return lastReading.aliasLines;
}

void forgetAliasReading() {
  lastReading.parsed = false;
  lastReading.watched = false;
}

BoundedString resolveAlias(const BoundedString& controlFile, const BoundedString& requestedName) {
  AliasReading& reading = lastReading;
  refreshReading(controlFile, reading);
  if (reading.aliasLines > maxAliases) consoleLine("Too many aliases.");

  BoundedString name = upperAscii(requestedName);
  auto entry = reading.firstEntry.find(name.view());
  return entry == reading.firstEntry.end() ? BoundedString() : reading.table.entries[entry->second].target;
}

}  // namespace talox
