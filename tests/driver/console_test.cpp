// Console lines, printElapsed, and the two ways a run ends early: fatal and
// the runtime error report of a guarded operation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../common/scratch.h"
#include "driver/driver.h"
#include "support/platform.h"

namespace talox {
namespace {

using kit::captureConsole;
using kit::readFile;
using kit::stdoutTo;

int32_t fixedClock() { return 4 * 360000 + 5 * 6000 + 6 * 100 + 7; }

TEST(ConsoleTest, LinesEndInCrLfAndBytesPassUnchanged) {
  std::string out = captureConsole([] {
    consoleText("Working time: ");
    consoleLine("\x04 tab\there\nlf");
    consoleLine("");
  });
  EXPECT_EQ(out, std::string("Working time: \x04 tab\there\nlf\r\n\r\n"));
}

TEST(ConsoleTest, PrintElapsedEndsTheLine) {
  readClock = [] { return int32_t{0}; };
  startTimer(1);
  readClock = fixedClock;
  std::string out = captureConsole([] { printElapsed(1); });
  readClock = systemClock;
  EXPECT_EQ(out, "04:05:06,07\r\n");
}

TEST(ConsoleDeathTest, FatalPrintsOneLineAndExits255) {
  kit::ScratchDir dir;
  const std::string path = dir / "fatal";
  EXPECT_EXIT(
      {
        stdoutTo(path);
        fatal("Cannot write to file 'TALOX.INI'");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(readFile(path), "Cannot write to file 'TALOX.INI'\r\n");
}

TEST(ConsoleDeathTest, FatalMessageIsCutAt255) {
  kit::ScratchDir dir;
  const std::string path = dir / "long";
  std::string longName(300, 'N');
  EXPECT_EXIT(
      {
        stdoutTo(path);
        fatal("Cannot open file '" + BoundedString(longName) + "'");
      },
      ::testing::ExitedWithCode(255), "");
  std::string expected = ("Cannot open file '" + longName).substr(0, 255) + "\r\n";
  EXPECT_EQ(readFile(path), expected);
}

TEST(ConsoleDeathTest, GuardIoEndsWithTheStatusAsExitCode) {
  EXPECT_EXIT(guardIo(28, "write", "C:\\FILES\\TALOX.TMP"), ::testing::ExitedWithCode(28),
              "Runtime error 28 .*C:\\\\FILES\\\\TALOX.TMP");
  EXPECT_EXIT(guardIo(ioShortWrite, "write", "console"), ::testing::ExitedWithCode(101),
              "Runtime error 101");
  EXPECT_EXIT(guardIo(ioNotReading, "read", "talox.cfg"), ::testing::ExitedWithCode(104),
              "Runtime error 104");
}

TEST(ConsoleDeathTest, RuntimeErrorWritesNothingToStdout) {
  kit::ScratchDir dir;
  const std::string path = dir / "rt";
  EXPECT_EXIT(
      {
        stdoutTo(path);
        guardIo(5, "close", "talox.cfg");
      },
      ::testing::ExitedWithCode(5), "^Runtime error 5[^0-9]");
  EXPECT_EQ(readFile(path), "");
}

// A run that ends early holds its lock files (where flock is refused): the
// kept one of talox.cfg and a list's. Both go, or the next run would wait.
void endHoldingLockFiles(const kit::ScratchDir& dir, void (*end)()) {
  static Platform refusing = posixPlatform();
  refusing.lockExclusive = [](int, bool) -> IoStatus { return ENOLCK; };
  platform = &refusing;
  TextFile config(128), list(128);
  if (openTextForLocking(config, dir / "talox.cfg") != 0 || lockText(config, false) != LockResult::locked ||
      keepLockToTheEnd(config) != 0 || closeText(config) != 0 || openList(list, dir / "FILES.BBS") != 0 ||
      lockText(list, false) != LockResult::locked) {
    std::_Exit(99);
  }
  end();
}

TEST(ConsoleDeathTest, RunEndingEarlyRemovesItsLockFiles) {
  struct Case {
    const char* what;
    void (*end)();
    int status;
  };
  const Case cases[] = {
      {"fatal", [] { fatal("Cannot open file 'FILES.BBS'"); }, 255},
      {"runtime error", [] { guardIo(5, "read", "FILES.BBS"); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kit::ScratchDir dir;
    ASSERT_TRUE(dir.write("talox.cfg", "") && dir.write("FILES.BBS", ""));
    EXPECT_EXIT(
        {
          stdoutTo(dir / "console");
          endHoldingLockFiles(dir, c.end);
        },
        ::testing::ExitedWithCode(c.status), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "talox.cfg.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "FILES.BBS.lock"));
  }
}

TEST(ConsoleTest, GuardIoPassesSuccess) {
  guardIo(0, "write", "console");
  SUCCEED();
}

}  // namespace
}  // namespace talox
