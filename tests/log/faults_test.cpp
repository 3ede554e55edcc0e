// Faults of the machine in the files a run reads, made through the platform
// table: an I/O error is never taken for a missing, short or rotated file.
// Each case runs the steps of a run in a child process on a real board and
// checks how it ends, that nothing was counted and that talox.ini still holds
// what it held.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "../common/scratch.h"
#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/log.h"
#include "support/platform.h"
#include "support/status.h"

namespace talox {
namespace {

// Which step fails on the files whose real path ends in "/" + name, once, as
// a transient fault does: the call of that step on them behind the first
// `pass` ones.
enum class Step { open, read, seek };
struct Failing {
  std::string name;
  Step step = Step::open;
  int pass = 0;
};
Failing failing;
std::map<int, bool> failingHandles;  // open handles: whether they are of the failing file
int calls = 0;

bool named(const char* path) {
  const std::string_view p(path);
  return p.size() > failing.name.size() && p.ends_with(failing.name) && p[p.size() - failing.name.size() - 1] == '/';
}

// The step comes round on the failing file once more: whether it fails now.
bool failsNow(Step step, bool ofTheFile) { return ofTheFile && failing.step == step && calls++ == failing.pass; }

IoStatus opened(IoStatus st, const char* path, int& handle) {
  if (st == 0) failingHandles[handle] = named(path);
  return st;
}
IoStatus failingOpenRead(const char* path, int& handle) {
  if (failsNow(Step::open, named(path))) return EIO;
  return opened(posixPlatform().openRead(path, handle), path, handle);
}
IoStatus failingOpenReadWrite(const char* path, int& handle) {
  if (failsNow(Step::open, named(path))) return EIO;
  return opened(posixPlatform().openReadWrite(path, handle), path, handle);
}
IoStatus failingRead(int handle, void* buffer, int32_t want, int32_t& got) {
  if (failsNow(Step::read, failingHandles[handle])) return EIO;
  return posixPlatform().read(handle, buffer, want, got);
}
IoStatus failingSeek(int handle, int64_t offset) {
  if (failsNow(Step::seek, failingHandles[handle])) return EIO;
  return posixPlatform().seek(handle, offset);
}
IoStatus closeNoted(int handle) {
  failingHandles.erase(handle);
  return posixPlatform().close(handle);
}

// The old part of the log was read by an earlier run, which left the session
// of A.ZIP open: the offset stands behind its request, the carry points back
// to it. The new part sends A.ZIP.
const std::string oldPart = "SEARCHING OLD.ZIP\r\nZ-SEND OLD.ZIP\r\nDONE,\r\n";
const std::string request = "SEARCHING A.ZIP\r\n";
const std::string newPart = "Z-SEND A.ZIP\r\nDONE,\r\n";
const std::string list = "A.ZIP [001] the file\r\n";

using kit::stateBytes;
const std::string savedState =
    stateBytes(static_cast<int32_t>(oldPart.size() + request.size()), static_cast<int32_t>(request.size()));

// The board in the working directory: one area, whose list names A.ZIP.
void putBoard() {
  kit::writeFile("talox.cfg", "AREACFG A\r\nVL!CONFIG VOREL.CTL\r\n");
  kit::writeFile("VOREL.CTL", "ALIAS OTHER.ZIP A.ZIP\r\n");
  kit::writeFile("A/FILES.BBS", list);
  kit::writeFile("A/A.ZIP", "zip");
  kit::writeFile("vorel.log", oldPart + request + newPart);
  kit::writeFile("talox.ini", savedState);
}

// The steps of a run, as the program takes them.
[[noreturn]] void runTheBoard() {
  reportLookupFailures();
  readSettings("talox.cfg");
  if (!readState("talox.ini")) createState();
  foundAny = false;
  requestSlots.clear();
  scanLog("vorel.log");
  syncTouchedDirectories();
  if (!writeState("talox.ini")) fatal("Cannot write to file 'TALOX.INI'");
  std::_Exit(0);
}

struct FaultCase {
  const char* what;
  Failing fault;
  int status;
  const char* lastLine;  // the last console line of a run that ends through fatal
  const char* report;    // else the runtime error report, a regular expression
};

const FaultCase faultCases[] = {
    {"talox.cfg cannot be opened", {"talox.cfg", Step::open}, 255, "Cannot read configuration file 'talox.cfg'", ""},
    {"talox.cfg cannot be read", {"talox.cfg", Step::read}, EIO, nullptr,
     "Runtime error 5 at read of 'talox.cfg': Input/output error"},
    // A state file that cannot be read is no missing one: made anew, it
    // would have the whole log counted again.
    {"talox.ini cannot be opened", {"talox.ini", Step::open}, EIO, nullptr,
     "Runtime error 5 at open of 'talox.ini': Input/output error"},
    {"talox.ini cannot be read", {"talox.ini", Step::read}, EIO, nullptr,
     "Runtime error 5 at read of 'talox.ini': Input/output error"},
    {"the log cannot be opened", {"vorel.log", Step::open}, 255, "Cannot open file: 'vorel.log'", ""},
    // The line-start tests of the saved offset and of the carried session's
    // request: a log that cannot be looked at is no rotated log.
    {"the offset's line start cannot be sought", {"vorel.log", Step::seek}, 255,
     "Cannot seek pointer in file 'vorel.log'", ""},
    {"the offset's line start cannot be read", {"vorel.log", Step::read}, EIO, nullptr,
     "Runtime error 5 at read of 'vorel.log': Input/output error"},
    {"the carried request's line start cannot be sought", {"vorel.log", Step::seek, 1}, 255,
     "Cannot seek pointer in file 'vorel.log'", ""},
    {"the carried request's line start cannot be read", {"vorel.log", Step::read, 1}, EIO, nullptr,
     "Runtime error 5 at read of 'vorel.log': Input/output error"},
    {"the control file cannot be opened", {"VOREL.CTL", Step::open}, 255, "Cannot read file 'VOREL.CTL'", ""},
    {"the control file cannot be read", {"VOREL.CTL", Step::read}, EIO, nullptr,
     "Runtime error 5 at read of 'VOREL.CTL': Input/output error"},
    {"the list cannot be opened", {"FILES.BBS", Step::open}, 255, "Cannot open file 'A\\FILES.BBS'", ""},
    {"the list cannot be read", {"FILES.BBS", Step::read}, EIO, nullptr,
     "Runtime error 5 at read of 'A\\\\FILES.BBS': Input/output error"},
};

TEST(FaultsDeathTest, FaultOfTheMachineEndsTheRunAndCountsNothing) {
  for (const FaultCase& c : faultCases) {
    SCOPED_TRACE(c.what);
    kit::WorkingScratchDir dir;
    putBoard();
    const std::string console = dir.path() + "/console";
    EXPECT_EXIT(
        {
          kit::stdoutTo(console);
          failing = c.fault;
          Platform table = posixPlatform();
          table.openRead = failingOpenRead;
          table.openReadWrite = failingOpenReadWrite;
          table.read = failingRead;
          table.seek = failingSeek;
          table.close = closeNoted;
          platform = &table;
          runTheBoard();
        },
        ::testing::ExitedWithCode(c.status), c.report);
    const std::string out = kit::readFile(console);
    if (c.lastLine != nullptr) {
      EXPECT_TRUE(out.ends_with("\r\n" + std::string(c.lastLine) + "\r\n")) << out;
    }
    EXPECT_EQ(kit::readFile("A/FILES.BBS"), list);
    EXPECT_EQ(kit::readFile("talox.ini"), savedState);
  }
}

// The same board without a fault counts the send of the carried session:
// the cases above fail where a run would count.
TEST(FaultsDeathTest, BoardWithoutAFaultCountsTheSend) {
  kit::WorkingScratchDir dir;
  putBoard();
  EXPECT_EXIT(
      {
        kit::stdoutTo(dir.path() + "/console");
        runTheBoard();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(kit::readFile("A/FILES.BBS"), "A.ZIP [002] the file\r\n");
  EXPECT_EQ(kit::readFile("talox.ini"),
            stateBytes(static_cast<int32_t>(oldPart.size() + request.size() + newPart.size()), -1));
}

}  // namespace
}  // namespace talox
