// The configuration reader over arbitrary bytes: the input is talox.cfg. The
// settings, the area table and the way the reading ends (accepted, or which
// message) must be what the reading rules give for those bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/text.h"
#include "harness.h"
#include "model.h"

namespace {

// What a correct reading of one input has to leave behind. The initial values are the ones
// expected when no line sets the field. expectedFor fills it from the bytes, and the fuzz entry
// point compares it with talox::settings and talox::areaTable. Once fatalMessage is set the other
// fields are only half filled, so they are not compared.
struct Expected {
  std::string counterLeft = "[", counterRight = "]";
  int32_t counterLen = 3;
  std::string descriptFile = "FILES.BBS", controlFile = "VOREL!.CTL";
  std::string createArea, createDescript;
  std::vector<std::string> areas;
  bool tooMany = false;
  std::string fatalMessage;  // empty when the file is accepted
};

// Applies the setting lines in file order, so a later line replaces an earlier one with the same
// key, while each AREACFG line adds an area. The first line that breaks a rule ends the walk, and
// its message is the one expected.
Expected expectedFor(std::string_view bytes) {
  Expected e;
  int areaLines = 0;
  for (const model::Setting& s : model::settingLines(bytes)) {
    std::string value = model::upper(model::trimBlanks(s.rest));
    if (s.key == "AREACFG") {
      // Only a second word is an error; a line without a word passes this test and still counts as
      // an area.
      if (model::words(s.rest).size() > 1) {
        e.fatalMessage = "Error in 'talox.cfg':  Line " + std::to_string(s.lineNo);
        return e;
      }
      ++areaLines;
      if (e.areas.size() < 800) e.areas.push_back(model::cut(model::upper(model::extractWord(1, s.rest)), model::nameCapacity));
    } else if (s.key == "COUNTERLEFT") {
      e.counterLeft = model::cut(value, 1);
    } else if (s.key == "COUNTERRIGHT") {
      e.counterRight = model::cut(value, 1);
    } else if (s.key == "COUNTERLEN") {
      e.counterLen = model::parseInt(value);
      if (e.counterLen < 1 || e.counterLen > 253) {
        e.fatalMessage = "Error in 'talox.cfg':  Line " + std::to_string(s.lineNo);
        return e;
      }
    } else if (s.key == "DESCRIPTFILE") {
      e.descriptFile = model::cut(value, model::nameCapacity);
    } else if (s.key == "CREATEAREA") {
      e.createArea = model::cut(value, 3);
    } else if (s.key == "CREATEDESCRIPT") {
      e.createDescript = model::cut(value, 3);
    } else if (s.key == "VL!CONFIG") {
      e.controlFile = model::cut(value, model::nameCapacity);
    } else {
      e.fatalMessage = "Cannot find parameter's in file 'talox.cfg'";
      return e;
    }
  }
  // Done after the loop because only the last DESCRIPTFILE counts: a name followed by an empty
  // setting gives the default again. The control file has no such fallback and may end up empty.
  if (e.descriptFile.empty()) e.descriptFile = "FILES.BBS";
  for (std::string& path : e.areas) {
    // "C:\X" becomes "C:\X\", an empty path becomes "\", and a path that already fills
    // nameCapacity stays without the separator.
    if (path.size() < model::nameCapacity && (path.empty() || path.back() != '\\')) path.push_back('\\');
  }
  e.tooMany = areaLines > 800;
  return e;
}

void same(const char* what, std::string_view got, std::string_view want, std::string_view input) {
  if (got != want) {
    fuzzing::fail("%s is '%s', expected '%s'\ninput: %s", what, fuzzing::shown(got).c_str(),
                  fuzzing::shown(want).c_str(), fuzzing::shown(input).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::setUpProcess();
  return 0;
}

// Many inputs run in one process, so comparing every setting, even those the input never names,
// also shows a value left over from an earlier input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::writeFile("talox.cfg", input);
  fuzzing::console().clear();
  // Stays -1 when readSettings returns normally; a RunEnded replaces it with the exit status.
  int status = -1;
  try {
    talox::readSettings("talox.cfg");
  } catch (const fuzzing::RunEnded& end) {
    status = end.status;
  }

  const Expected e = expectedFor(input);
  const std::string& out = fuzzing::console();
  if (out.rfind("Reading Configuration...\r\n", 0) != 0) fuzzing::fail("no opening line: %s", fuzzing::shown(out).c_str());
  if (!e.fatalMessage.empty()) {
    if (status != 255) fuzzing::fail("expected the stop '%s', got status %d\ninput: %s", e.fatalMessage.c_str(), status, fuzzing::shown(input).c_str());
    same("the last console line", fuzzing::lastConsoleLine(), e.fatalMessage, input);
    return 0;
  }
  if (status != -1) {
    fuzzing::fail("stopped with status %d ('%s') on an acceptable file\ninput: %s", status,
                  fuzzing::shown(fuzzing::lastConsoleLine()).c_str(), fuzzing::shown(input).c_str());
  }
  // Too many areas adds a message but does not end the reading, so the settings below are still
  // compared.
  same("the console", out, e.tooMany ? "Reading Configuration...\r\nToo many areas.\r\n" : "Reading Configuration...\r\n", input);

  const talox::Settings& s = talox::settings;
  same("counterLeft", s.counterLeft.view(), e.counterLeft, input);
  same("counterRight", s.counterRight.view(), e.counterRight, input);
  if (s.counterLen != e.counterLen) fuzzing::fail("counterLen %d, expected %d\ninput: %s", s.counterLen, e.counterLen, fuzzing::shown(input).c_str());
  same("descriptFile", s.descriptFile.view(), e.descriptFile, input);
  same("controlFile", s.controlFile.view(), e.controlFile, input);
  same("createArea", s.createArea.view(), e.createArea, input);
  same("createDescript", s.createDescript.view(), e.createDescript, input);
  if (talox::areaTable.areaCount != static_cast<int>(e.areas.size())) {
    fuzzing::fail("areaCount %d, expected %zu\ninput: %s", talox::areaTable.areaCount, e.areas.size(), fuzzing::shown(input).c_str());
  }
  for (size_t i = 0; i < e.areas.size(); ++i) {
    // The table counts areas from 1, the expected list from 0.
    const talox::BoundedString& path = talox::areaTable.area(static_cast<int>(i) + 1);
    if (path.capacity() != talox::areaPathCapacity) fuzzing::fail("area %zu has capacity %d", i + 1, path.capacity());
    same("an area path", path.view(), e.areas[i], input);
  }
  return 0;
}
