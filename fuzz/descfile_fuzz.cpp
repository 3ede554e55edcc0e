// The counter update over arbitrary description files and counter settings.
// The new list must hold the old one's lines, in order and whole, changed
// only inside the counter fields of the lines that name the file; a run that
// stops must leave the old list as it was; no TALOX.TMP may stay behind, and
// a TALOX.TMP that is a link must not lead the update to another file.
//
// Input: counterLen ((byte % 11) - 3, so -3 to 7), counterLeft, counterRight,
// a flags byte (bits 0-3: length of the name, up to 12; bit 4: TALOX.TMP is
// left as a link to a file outside the area; bit 5: as an ordinary file),
// the name, then the description file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "descfile/descfile.h"
#include "support/text.h"
#include "harness.h"
#include "model.h"

namespace {

const std::string listPath = "AREA/FILES.BBS";
const std::string tmpPath = "AREA/TALOX.TMP";
const std::string sentinelContent = "not part of any area\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::setUpProcess();
  std::filesystem::create_directory("AREA");
  fuzzing::writeFile("SENTINEL", sentinelContent);
  talox::settings = talox::Settings();
  talox::areaTable.paths[1] = "AREA\\";
  talox::areaTable.areaCount = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InputReader in(data, size);
  model::Counter counter;
  counter.len = static_cast<int32_t>(in.byte() % 11) - 3;
  counter.left = static_cast<char>(in.byte());
  counter.right = static_cast<char>(in.byte());
  const uint8_t flags = in.byte();
  counter.whole = (flags & 64) != 0;  // names only where they stand whole
  const std::string name(in.take((flags & 15) % 13));
  const std::string list(in.rest());

  talox::settings.counterLen = counter.len;
  talox::settings.counterLeft = std::string_view(&counter.left, 1);
  talox::settings.counterRight = std::string_view(&counter.right, 1);
  talox::settings.matchWhole = counter.whole;
  talox::currentArea = 1;

  fuzzing::writeFile(listPath, list);
  chmod(listPath.c_str(), 0640);
  if (flags & 16) {
    if (symlink("../SENTINEL", tmpPath.c_str()) != 0) fuzzing::fail("cannot make the link");
  } else if (flags & 32) {
    fuzzing::writeFile(tmpPath, "left over from a failed run");
  }

  // What the rules give.
  std::string expected, fatalMessage;
  bool anyCounted = false;
  for (const model::Line& line : model::lines(list, 0, false)) {
    model::CountResult r = model::countLine(line.text, model::upper(name), counter);
    if (!r.fatalMessage.empty()) {
      fatalMessage = r.fatalMessage;
      break;
    }
    anyCounted = anyCounted || r.counted;
    expected += r.line + model::endBytes(line.end);
  }

  fuzzing::console().clear();
  int status = -1;
  bool result = false;
  try {
    result = talox::updateCounter(talox::BoundedString(name), "AREA\\FILES.BBS");
  } catch (const fuzzing::RunEnded& end) {
    status = end.status;
  }

  std::string got;
  if (!fuzzing::readFile(listPath, got)) fuzzing::fail("the list is gone");
  std::string sentinel;
  if (!fuzzing::readFile("SENTINEL", sentinel) || sentinel != sentinelContent) {
    fuzzing::fail("the file behind a TALOX.TMP link was changed: '%s'", fuzzing::shown(sentinel).c_str());
  }
  const std::string settingsShown = "counterLen " + std::to_string(counter.len) + ", marks '" +
                                    fuzzing::shown(std::string_view(&counter.left, 1)) + "' '" +
                                    fuzzing::shown(std::string_view(&counter.right, 1)) + "', name '" +
                                    fuzzing::shown(name) + "'" + (counter.whole ? ", whole names" : "");
  if (!fatalMessage.empty()) {
    if (status != 255) fuzzing::fail("expected the stop '%s', got status %d\n%s", fatalMessage.c_str(), status, settingsShown.c_str());
    if (fuzzing::lastConsoleLine() != fatalMessage) {
      fuzzing::fail("stopped with '%s', expected '%s'", fuzzing::shown(fuzzing::lastConsoleLine()).c_str(), fatalMessage.c_str());
    }
    if (got != list) fuzzing::fail("a stopped update changed the list\n%s\nlist: %s", settingsShown.c_str(), fuzzing::shown(list).c_str());
    unlink(tmpPath.c_str());
    return 0;
  }
  if (status != -1) {
    fuzzing::fail("stopped with status %d ('%s')\n%s\nlist: %s", status, fuzzing::shown(fuzzing::lastConsoleLine()).c_str(),
                  settingsShown.c_str(), fuzzing::shown(list).c_str());
  }
  if (result != anyCounted) fuzzing::fail("result %d, expected %d\n%s\nlist: %s", result, anyCounted, settingsShown.c_str(), fuzzing::shown(list).c_str());
  if (got != expected) {
    fuzzing::fail("the new list is\n%s\nexpected\n%s\n%s\nold list: %s", fuzzing::shown(got, 3000).c_str(),
                  fuzzing::shown(expected, 3000).c_str(), settingsShown.c_str(), fuzzing::shown(list, 3000).c_str());
  }
  if (fuzzing::exists(tmpPath)) fuzzing::fail("TALOX.TMP is left");
  struct stat st;
  if (lstat(listPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0640) {
    fuzzing::fail("the new list lost its permission bits (%o)", st.st_mode & 07777);
  }
  if (!fuzzing::console().empty()) fuzzing::fail("the update printed '%s'", fuzzing::shown(fuzzing::console()).c_str());
  return 0;
}
