// The ALIAS lines of the mailer's control file. The file must behave as read
// afresh at every request, so that an edit during a run takes effect at the
// next one. Parsing it thousands of times is wasted work while it stays the
// same, so the table of the last reading is reused while a ReadingProof
// (support/paths.h) proves the file the one parsed: without opening it where
// the kernel reports every change, else by what the opened file's handle
// shows; otherwise the file is parsed again.
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.h"
#include "config/setting_lines.h"
#include "driver/driver.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

namespace {

struct AliasReading {
  AliasTable table;
  int32_t aliasLines = 0;
  bool parsed = false;    // the table belongs to `path`
  ReadingProof proof;     // what proves the file at `path` the one parsed
  BoundedString path;
  ResolvedPath at;        // the control file, resolved for the request at hand
  std::unordered_map<std::string_view, int> firstEntry;  // name -> its first entry
};
AliasReading lastReading;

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
  if (!samePath) reading.proof = ReadingProof();
  if (reading.proof.holdsUnopened(path)) return;
  TextFile file;
  if (openText(file, path) != 0) fatal("Cannot read file '" + controlFile + "'");
  FileInfo opened;
  guardIo(textStatus(file, opened), "stat", controlFile.view());
  if (!reading.proof.holdsOpened(path, opened)) {
    reading.parsed = false;
    parseAliases(file, controlFile, reading);
    reading.path = controlFile;
    reading.parsed = true;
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
  lastReading.proof = ReadingProof();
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
