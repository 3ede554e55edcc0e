// Console lines, printElapsed, and the two ways a run ends early: fatal and
// the runtime error report of a guarded operation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "driver/driver.h"

namespace talox {
namespace {

std::string scratchFile(const char* tag) {
  return std::string(::testing::TempDir()) + "talox_driver_" + tag + "_" + std::to_string(getpid());
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends file descriptor 1 to `path` (truncated).
void stdoutTo(const std::string& path) {
  std::fflush(stdout);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dup2(fd, 1) < 0) std::abort();
  close(fd);
}

// Runs `body` with standard output going to a file and returns the bytes.
template <typename Body>
std::string captured(Body body) {
  std::string path = scratchFile("out");
  std::fflush(stdout);
  int saved = dup(1);
  stdoutTo(path);
  body();
  dup2(saved, 1);
  close(saved);
  std::string bytes = slurp(path);
  std::remove(path.c_str());
  return bytes;
}

int32_t fixedClock() { return 4 * 360000 + 5 * 6000 + 6 * 100 + 7; }

TEST(ConsoleTest, LinesEndInCrLfAndBytesPassUnchanged) {
  std::string out = captured([] {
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
  std::string out = captured([] { printElapsed(1); });
  readClock = systemClock;
  EXPECT_EQ(out, "04:05:06,07\r\n");
}

TEST(ConsoleDeathTest, FatalPrintsOneLineAndExits255) {
  std::string path = scratchFile("fatal");
  EXPECT_EXIT(
      {
        stdoutTo(path);
        fatal("Cannot write to file 'TALOX.INI'");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(slurp(path), "Cannot write to file 'TALOX.INI'\r\n");
  std::remove(path.c_str());
}

TEST(ConsoleDeathTest, FatalMessageIsCutAt255) {
  std::string path = scratchFile("long");
  std::string longName(300, 'N');
  EXPECT_EXIT(
      {
        stdoutTo(path);
        fatal("Cannot open file '" + BoundedString(longName) + "'");
      },
      ::testing::ExitedWithCode(255), "");
  std::string expected = ("Cannot open file '" + longName).substr(0, 255) + "\r\n";
  EXPECT_EQ(slurp(path), expected);
  std::remove(path.c_str());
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
  std::string path = scratchFile("rt");
  EXPECT_EXIT(
      {
        stdoutTo(path);
        guardIo(5, "close", "talox.cfg");
      },
      ::testing::ExitedWithCode(5), "^Runtime error 5[^0-9]");
  EXPECT_EQ(slurp(path), "");
  std::remove(path.c_str());
}

TEST(ConsoleTest, GuardIoPassesSuccess) {
  guardIo(0, "write", "console");
  SUCCEED();
}

}  // namespace
}  // namespace talox
