// The configuration file: defaults, the line rules shared with the mailer's
// control file, and the area table.
#include "config/config.h"
#include "config/setting_lines.h"
#include "driver/driver.h"
#include "support/files.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

Settings settings;
AreaTable areaTable;
FileInfo configIdentity;

std::string inArea(int32_t area, std::string_view name) {
  std::string path(areaTable.area(area).view());
  return path.append(name);
}

namespace {

// talox.cfg as a run by root opened it, until the lock takes it.
std::shared_ptr<TextFile> adopted;
IoStatus adoptedStatus = ENOENT;
bool haveAdopted = false;
// talox.cfg open and locked, from lockConfiguration to readSettings.
std::shared_ptr<TextFile> locked;
IoStatus lockedStatus = ENOENT;
bool lockTaken = false;

}  // namespace

void adoptConfiguration(std::shared_ptr<TextFile> file, IoStatus status) {
  adopted = std::move(file);
  adoptedStatus = status;
  haveAdopted = true;
}

void lockConfiguration(const BoundedString& fileName) {
  // Runs started in one directory take turns: each holds a lock on the open
  // configuration file from before it reads anything (the log included) to
  // its end, so a run that waits reads the offset the other one saved.
  releaseKeptLock();  // a run locks once; tests read the settings again
  if (haveAdopted) {
    locked = std::move(adopted);
    lockedStatus = adoptedStatus;
    haveAdopted = false;
  } else {
    locked = std::make_shared<TextFile>();
    lockedStatus = openTextForLocking(*locked, fileName);
  }
  lockTaken = true;
  if (lockedStatus != 0) return;
  if (lockText(*locked, false) == LockResult::held) {
    noticeLine("Waiting for another TALOX run in this directory to end.");
    (void)lockText(*locked, true);  // refused after the wait: the run goes on without, as where nothing locks
  }
  // A run that went on without its lock would count what another counts.
  guardIo(keepLockToTheEnd(*locked), "keep the lock of", fileName.view());
}

void forgetConfigurationLock() {
  adopted.reset();
  locked.reset();
  adoptedStatus = lockedStatus = ENOENT;
  haveAdopted = lockTaken = false;
}

void readSettings(const BoundedString& fileName) {
  settings = Settings();
  areaTable.areaCount = 0;
  if (!lockTaken) lockConfiguration(fileName);
  lockTaken = false;
  const std::shared_ptr<TextFile> held = std::move(locked);
  configIdentity = FileInfo();
  if (lockedStatus == 0) guardIo(textStatus(*held, configIdentity), "stat", fileName.view());
  noticeLine("Reading Configuration...");
  if (lockedStatus != 0) fatal("Cannot read configuration file '" + fileName + "'");
  TextFile& file = *held;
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
    } else if (key == "MATCHNAMES") {
      // Any other value would leave the operator guessing which rule counts.
      if (value != "WHOLE" && value != "ANYWHERE") fatal("Error in '" + fileName + "':  Line " + formatInt(lineNo));
      settings.matchWhole = value == "WHOLE";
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
  areaTable.lines = areaLines;
  if (areaLines > maxAreas) consoleLine("Too many areas.");
}

}  // namespace talox
