// The ALIAS lines of the mailer's control file. The file must behave as read
// afresh at every request, so that an edit during a run takes effect at the
// next one. Parsing it thousands of times is wasted work while it stays the
// same, so the table of the last reading is reused when the file is provably
// unchanged: the system has reported no change to the file or the path to it
// since before that reading; or, where it cannot tell, the file is the same
// with the same size and times, last changed safely before that reading began
// (a change within the same tick of the file system's clock would leave the
// times as they were); or its bytes are still exactly the bytes parsed.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.h"
#include "config/setting_lines.h"
#include "driver/driver.h"
#include "support/platform.h"

namespace talox {

namespace {

// Times closer than this to the reading, by our clock, are not trusted: it
// covers coarse file-system clocks and a file server's clock that lags ours.
constexpr int64_t racyWindowNs = 2'000'000'000;
// A larger control file is parsed afresh instead of compared.
constexpr int64_t maxKeptBytes = 1 << 20;

struct AliasReading {
  AliasTable table;
  int32_t aliasLines = 0;
  bool parsed = false;   // table and bytes belong to `path`
  bool trusted = false;  // the times alone prove the file unchanged
  BoundedString path;
  FileInfo info;         // the file as it was opened for the reading
  int watch = -1;        // reports changes since before the reading
  std::unordered_map<std::string_view, int> firstEntry;  // name -> its first entry
  std::string bytes;     // the file's whole content when it was parsed
  bool bytesKept = false;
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

bool safelyOld(const FileInfo& info, int64_t momentNs) {
  return info.modifiedNs < momentNs - racyWindowNs && info.changedNs < momentNs - racyWindowNs;
}

// Appends what is left to read of `handle` to `bytes`. False when a read
// fails or the bytes would grow beyond maxKeptBytes.
bool appendRest(int handle, std::string& bytes) {
  char block[16384];
  while (true) {
    int32_t got = 0;
    if (platform->read(handle, block, sizeof block, got) != 0) return false;
    if (got == 0) return static_cast<int64_t>(bytes.size()) <= maxKeptBytes;
    if (static_cast<int64_t>(bytes.size()) + got > maxKeptBytes) return false;
    bytes.append(block, got);
  }
}

// Reads the whole file into `bytes`. False when it could not be read whole
// (the caller then parses it afresh, which reports what went wrong); a file
// that cannot be opened or closed ends the run as a fresh reading would.
bool readWhole(const BoundedString& controlFile, std::string& bytes, FileInfo& opened) {
  ByteFile file;
  if (openBytes(file, controlFile) != 0) fatal("Cannot read file '" + controlFile + "'");
  bytes.clear();
  bool whole = platform->statHandle(file.handle, opened) == 0 && opened.size <= maxKeptBytes &&
               appendRest(file.handle, bytes);
  if (closeBytes(file) != 0) fatal("Cannot close file '" + controlFile + "'");
  return whole;
}

// Parses the file afresh; `opened` receives what the opened file was.
void readAliases(const BoundedString& controlFile, AliasReading& reading, FileInfo& opened) {
  AliasTable& table = reading.table;
  table.count = 0;
  reading.aliasLines = 0;
  reading.bytes.clear();

  TextFile file;
  if (openText(file, controlFile) != 0) fatal("Cannot read file '" + controlFile + "'");
  if (platform->statHandle(file.handle, opened) != 0) opened = FileInfo();
  reading.bytesKept = opened.size <= maxKeptBytes;
  if (reading.bytesKept) file.capture = &reading.bytes;
  forEachSetting(file, controlFile, [&](int32_t, const BoundedString& key, const BoundedString& rest) {
    if (!(key == "ALIAS")) return;
    ++reading.aliasLines;
    if (table.count < maxAliases) {
      AliasEntry& entry = table.entries[++table.count];
      entry.name = upperAscii(extractWord(1, rest));
      entry.target = upperAscii(extractWord(2, rest));
    }
  });
  // Text behind a 0x1A byte is never parsed, but it belongs to the bytes
  // that are compared later.
  if (reading.bytesKept) reading.bytesKept = appendRest(file.handle, reading.bytes);
  file.capture = nullptr;
  if (closeText(file) != 0) fatal("Cannot close file '" + controlFile + "'");
  // The first entry of a name wins.
  reading.firstEntry.clear();
  for (int i = 1; i <= table.count; ++i) reading.firstEntry.emplace(table.entries[i].name.view(), i);
}

// True when the last reading still holds for `controlFile`.
bool lastReadingHolds(const BoundedString& controlFile, AliasReading& reading) {
  if (!reading.parsed || !(reading.path == controlFile)) return false;
  if (reading.watch >= 0 && platform->unchangedSince(reading.watch)) return true;
  // Something may have happened: watch afresh from here on, then look.
  int watch = platform->watchFile(controlFile.view());
  FileInfo now;
  bool known = platform->statPath(controlFile.view(), now) == 0 && !now.isDirectory;
  if (known && reading.trusted && sameFile(now, reading.info)) {
    reading.watch = watch;
    return true;
  }
  if (!known || !reading.bytesKept) return false;
  int64_t startedNs = wallClockNs();
  std::string current;
  FileInfo opened;
  if (!readWhole(controlFile, current, opened) || current != reading.bytes) return false;
  reading.watch = watch;
  reading.info = opened;
  reading.trusted = safelyOld(opened, startedNs);
  return true;
}

}  // namespace

BoundedString resolveAlias(const BoundedString& controlFile, const BoundedString& requestedName) {
  AliasReading& reading = lastReading;
  if (!lastReadingHolds(controlFile, reading)) {
    int64_t startedNs = wallClockNs();
    reading.parsed = false;
    reading.watch = platform->watchFile(controlFile.view());
    FileInfo opened;
    readAliases(controlFile, reading, opened);
    reading.parsed = true;
    reading.path = controlFile;
    reading.info = opened;
    reading.trusted = safelyOld(opened, startedNs);
  }
  if (reading.aliasLines > maxAliases) consoleLine("Too many aliases.");

  BoundedString name = upperAscii(requestedName);
  auto entry = reading.firstEntry.find(name.view());
  return entry == reading.firstEntry.end() ? BoundedString() : reading.table.entries[entry->second].target;
}

}  // namespace talox
