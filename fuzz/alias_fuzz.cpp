// The alias reader over arbitrary bytes: a control file and a requested name.
// Every answer must be the one the control file's bytes give at that moment,
// whether the reader took the file afresh or kept its last reading.
//
// Input: a mode byte, the length of the name, the name, then the control
// file. Mode bit 0: the file's times are also set well into the past and the
// name asked again twice, so that a kept reading is used. Mode bit 1: two
// little-endian bytes give the length of the first content, and the file is
// then rewritten in place with the rest as its second content, its times set
// back to the same past instant, and asked again: a kept reading must not
// hide the change.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "support/text.h"
#include "harness.h"
#include "model.h"

namespace {

int64_t inputNumber = 0;

// A control file that never changes, so that after a while it is old enough
// for its reading to be kept.
const std::string steadyName = "STEADY.CTL";
const std::string steadyContent =
    "; Magic names\r\n"
    "Alias ALLFILES  c:\\files\\docs\\ALLFILES.ZIP\r\n"
    "Alias FILES     c:\\files\\docs\\ALLFILES.ZIP\r\n"
    "alias doom c:\\files\\games\\DOOMDEMO.ZIP\r\n"
    "\tALIAS PKZIP x\r\n";

void setTimesBack(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fuzzing::fail("cannot set the times of %s", path.c_str());
}

// What the rules give for `name` in a control file read as `table`.
struct Answer {
  std::string target;
  std::string console;
};

Answer answerOf(const model::Aliases& table, std::string_view name) {
  return {model::resolve(table, name), table.aliasLines > 150 ? "Too many aliases.\r\n" : ""};
}

model::Aliases steadyTable;

void ask(const std::string& path, std::string_view content, const Answer& answer, std::string_view name,
         const char* when) {
  fuzzing::console().clear();
  talox::BoundedString got;
  try {
    got = talox::resolveAlias(talox::BoundedString(path), talox::BoundedString(name));
  } catch (const fuzzing::RunEnded& end) {
    fuzzing::fail("%s: stopped with status %d ('%s')", when, end.status, fuzzing::shown(fuzzing::lastConsoleLine()).c_str());
  }
  const std::string& want = answer.target;
  if (got.view() != want) {
    fuzzing::fail("%s: '%s' resolves to '%s', expected '%s'\ncontrol file: %s", when, fuzzing::shown(name).c_str(),
                  fuzzing::shown(got.view()).c_str(), fuzzing::shown(want).c_str(), fuzzing::shown(content).c_str());
  }
  if (got.capacity() < got.size() || got.size() > static_cast<int>(model::nameCapacity)) fuzzing::fail("%s: a result of %d bytes", when, got.size());
  if (fuzzing::console() != answer.console) {
    fuzzing::fail("%s: console '%s', expected '%s'", when, fuzzing::shown(fuzzing::console()).c_str(),
                  answer.console.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::setUpProcess();
  fuzzing::writeFile(steadyName, steadyContent);
  steadyTable = model::readAliases(steadyContent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InputReader in(data, size);
  const uint8_t mode = in.byte();
  const std::string name(in.take(in.byte()));
  std::string first, second;
  if (mode & 2) {
    size_t length = in.byte();
    length |= static_cast<size_t>(in.byte()) << 8;
    first = in.take(length);
    second = in.rest();
  } else {
    first = in.rest();
  }

  // A new name for every input, so that each is read afresh at first.
  const std::string path = "C" + std::to_string(++inputNumber) + ".CTL";
  fuzzing::writeFile(path, first);
  // Each content's answer is worked out once, however often it is asked.
  const Answer firstAnswer = answerOf(model::readAliases(first), name);
  ask(path, first, firstAnswer, name, "first reading");

  const int64_t past =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
  if (mode & 1) {
    setTimesBack(path, past);
    ask(path, first, firstAnswer, name, "after setting the times back");
    ask(path, first, firstAnswer, name, "unchanged since");
  }
  if (mode & 2) {
    fuzzing::writeFile(path, second);
    setTimesBack(path, past);
    ask(path, second, answerOf(model::readAliases(second), name), name, "after a rewrite in place");
  }
  // Twice in a row: once it is old enough, the second answer comes from the
  // kept reading.
  const Answer steadyAnswer = answerOf(steadyTable, name);
  ask(steadyName, steadyContent, steadyAnswer, name, "the steady control file");
  ask(steadyName, steadyContent, steadyAnswer, name, "the steady control file again");
  unlink(path.c_str());
  return 0;
}
