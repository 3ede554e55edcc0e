// The configuration file: defaults, the line rules shared with the mailer's
// control file, and the area table.
#include "config/config.h"
#include "config/setting_lines.h"
#include "driver/driver.h"

namespace talox {

Settings settings;
AreaTable areaTable;
FileInfo configIdentity;

std::string inArea(int32_t area, std::string_view name) {
  std::string path(areaTable.area(area).view());
  return path.append(name);
}

void readSettings(const BoundedString& fileName) {
  settings = Settings();
  areaTable.areaCount = 0;
  // Runs started in one directory take turns: each holds a lock on the open
  // configuration file from before it reads anything to its end, so a run
  // that waits reads the offset the other one saved. Where the file system
  // does not lock, the run goes on without.
  releaseKeptLock();  // a run reads its settings once; tests read them again
  TextFile file;
  const bool opened = openTextForLocking(file, fileName) == 0;
  if (opened && lockText(file, false) == LockResult::held) {
    noticeLine("Waiting for another TALOX run in this directory to end.");
    lockText(file, true);
  }
  configIdentity = FileInfo();
  if (opened) {
    keepLockToTheEnd(file);
    guardIo(textStatus(file, configIdentity), "stat", fileName.view());
  }
  noticeLine("Reading Configuration...");
  if (!opened) fatal("Cannot read configuration file '" + fileName + "'");
  int32_t areaLines = 0;
  forEachSetting(file, fileName, [&](int32_t lineNo, const BoundedString& key, const BoundedString& rest) {
    BoundedString value = upperAscii(trimSpaces(rest));
    if (key == "AREACFG") {
      if (wordCount(rest) > 1) fatal("Error in '" + fileName + "':  Line " + formatInt(lineNo));
      ++areaLines;
      if (areaTable.areaCount < maxAreas) {
        areaTable.paths[++areaTable.areaCount] = upperAscii(extractWord(1, rest));
      }
    } else if (key == "COUNTERLEFT") {
      settings.counterLeft = value;
    } else if (key == "COUNTERRIGHT") {
      settings.counterRight = value;
    } else if (key == "COUNTERLEN") {
      // A width the counter field cannot have (0, a word, a comment behind
      // the number) would make every counter unmatchable without notice.
      const int32_t width = parseInt(value);
      if (width < 1 || width > 253) fatal("Error in '" + fileName + "':  Line " + formatInt(lineNo));
      settings.counterLen = width;
    } else if (key == "DESCRIPTFILE") {
      settings.descriptFile = value;
    } else if (key == "CREATEAREA") {
      settings.createArea = value;
    } else if (key == "CREATEDESCRIPT") {
      settings.createDescript = value;
    } else if (key == "VL!CONFIG") {
      settings.controlFile = value;
    } else {
      fatal("Cannot find parameter's in file '" + fileName + "'");
    }
  });
  guardIo(closeText(file), "close", fileName.view());

  if (settings.descriptFile.empty()) settings.descriptFile = "FILES.BBS";
  for (int i = 1; i <= areaTable.areaCount; ++i) {
    BoundedString& path = areaTable.paths[i];
    if (path.at(path.size()) != '\\') insertText("\\", path, path.size() + 1);
  }
  if (areaLines > maxAreas) consoleLine("Too many areas.");
}

}  // namespace talox
