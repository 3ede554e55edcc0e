// The configuration file: defaults, the line rules shared with the mailer's
// control file, and the area table.
#include "config/config.h"
#include "driver/driver.h"

namespace talox {

Settings settings;
AreaTable areaTable;

void readSettings(const BoundedString& fileName) {
  settings = Settings();
  areaTable.areaCount = 0;
  consoleLine("Reading Configuration...");

  TextFile file;
  if (openText(file, fileName) != 0) {
    fatal("Cannot read configuration file '" + fileName + "'");
  }
  int32_t lineNo = 0;
  int32_t areaLines = 0;
  BoundedString line;
  IoStatus status = 0;
  while (!atEnd(file, status)) {
    ++lineNo;
    if (readLine(file, line, BoundedString::maxCapacity) != 0) {
      fatal("Cannot read from '" + fileName + "':  Line " + formatInt(lineNo));
    }
    // A comment only counts in the very first column, before any trimming.
    if (line.empty() || line.at(1) == ';') continue;
    line = trimSpaces(line);
    if (line.empty() || wordCount(line) <= 1) continue;
    BoundedString key = upperAscii(extractWord(1, line));
    // The key is removed by its length from the first character of the
    // trimmed line, whatever that is: a TAB in front shifts the cut.
    BoundedString rest = line;
    deleteText(rest, 1, key.size());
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
      settings.counterLen = parseInt(value);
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
  }
  guardIo(status, "read", fileName.view());
  guardIo(closeText(file), "close", fileName.view());

  if (settings.descriptFile.empty()) settings.descriptFile = "FILES.BBS";
  for (int i = 1; i <= areaTable.areaCount; ++i) {
    BoundedString& path = areaTable.paths[i];
    if (path.at(path.size()) != '\\') insertText("\\", path, path.size() + 1);
  }
  if (areaLines > maxAreas) consoleLine("Too many areas.");
}

}  // namespace talox
