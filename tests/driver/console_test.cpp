// Console lines, printElapsed, and the two ways a run ends early: fatal and
// the runtime error report of a guarded operation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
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
#include "support/files.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {
namespace {


// The sum is 1,470,607 hundredths of a second, with a different value in each field, so a swapped
// or dropped field would show in the printed time.
int32_t fixedClock() { return 4 * 360000 + 5 * 6000 + 6 * 100 + 7; }

// Only the CR LF that consoleLine adds is new: the bare LF inside the text gets no CR, and an
// empty line still writes its line end.
TEST(ConsoleTest, LinesEndInCrLfAndBytesPassUnchanged) {
  std::string out = kit::captureConsole([] {
    consoleText("Working time: ");
    consoleLine("\x04 tab\there\nlf");
    consoleLine("");
  });
  EXPECT_EQ(out, std::string("Working time: \x04 tab\there\nlf\r\n\r\n"));
}

TEST(ConsoleTest, PrintElapsedEndsTheLine) {
  // readClock is a global that startTimer and printElapsed both go through. Timer 1 starts at 0,
  // so the time elapsed is the whole value of fixedClock. The system clock must be put back below,
  // or later tests would run on the fixed one.
  readClock = [] { return int32_t{0}; };
  startTimer(1);
  readClock = fixedClock;
  std::string out = kit::captureConsole([] { printElapsed(1); });
  readClock = systemClock;
  EXPECT_EQ(out, "04:05:06,07\r\n");
}

// fatal ends the process, so it runs in the child of the death test. Redirecting standard output
// inside that statement leaves the parent's output alone, and the parent reads the file once the
// child is gone.
TEST(ConsoleDeathTest, FatalPrintsOneLineAndExits255) {
  kit::ScratchDir dir;
  const std::string path = dir / "fatal";
  EXPECT_EXIT(
      {
        kit::stdoutTo(path);
        fatal("Cannot write to file 'TALOX.INI'");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(path), "Cannot write to file 'TALOX.INI'\r\n");
}

TEST(ConsoleDeathTest, FatalMessageIsCutAt255) {
  kit::ScratchDir dir;
  const std::string path = dir / "long";
  std::string longName(300, 'N');
  EXPECT_EXIT(
      {
        kit::stdoutTo(path);
        fatal("Cannot open file '" + BoundedString(longName) + "'");
      },
      ::testing::ExitedWithCode(255), "");
  // The opening "Cannot open file '" takes 18 of the 255 bytes, which leaves 237 of the 300 Ns and
  // no closing quote. The CR LF comes on top of the limit, so the file holds 257 bytes.
  std::string expected = ("Cannot open file '" + longName).substr(0, 255) + "\r\n";
  EXPECT_EQ(kit::readFile(path), expected);
}

TEST(ConsoleDeathTest, GuardIoEndsWithTheStatusAsExitCode) {
  EXPECT_EXIT(guardIo(28, "write", "C:\\FILES\\TALOX.TMP"), ::testing::ExitedWithCode(28),
              "Runtime error 28 .*C:\\\\FILES\\\\TALOX.TMP");
  // The program's own status codes take the same way as the system's: ioShortWrite ends the run
  // with 101 and ioNotReading with 104, as both the exit status and the number in the report.
  EXPECT_EXIT(guardIo(ioShortWrite, "write", "console"), ::testing::ExitedWithCode(101),
              "Runtime error 101");
  EXPECT_EXIT(guardIo(ioNotReading, "read", "talox.cfg"), ::testing::ExitedWithCode(104),
              "Runtime error 104");
}

// The report goes to standard error alone. The pattern wants a character other than a digit behind
// the 5, so a code such as 50 would not pass for it.
TEST(ConsoleDeathTest, RuntimeErrorWritesNothingToStdout) {
  kit::ScratchDir dir;
  const std::string path = dir / "rt";
  EXPECT_EXIT(
      {
        kit::stdoutTo(path);
        guardIo(5, "close", "talox.cfg");
      },
      ::testing::ExitedWithCode(5), "^Runtime error 5[^0-9]");
  EXPECT_EQ(kit::readFile(path), "");
}

// A run that ends early holds its lock files (where flock is refused): the
// kept one of talox.cfg and a list's. Both go, or the next run would wait.
void endHoldingLockFiles(const kit::ScratchDir& dir, void (*end)()) {
  // The table is static because platform goes on pointing at it while the run ends. Nothing puts
  // the old table back, so this function belongs only in the child of a death test.
  static Platform refusing = posixPlatform();
  refusing.lockExclusive = [](int, bool) -> IoStatus { return ENOLCK; };
  platform = &refusing;
  TextFile config(128), list(128);
  // The order matters: the configuration is locked, its lock is marked to be kept, and only then
  // is the file closed, so its lock file has to outlive the open handle. The list stays open and
  // locked when the run ends.
  if (openTextForLocking(config, dir / "talox.cfg") != 0 || lockText(config, false) != LockResult::locked ||
      keepLockToTheEnd(config) != 0 || closeText(config) != 0 || openList(list, dir / "FILES.BBS") != 0 ||
      lockText(list, false) != LockResult::locked) {
    // Status 99 is none of the statuses the cases expect, so a failed preparation cannot pass for
    // the ending under test.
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
    // Each case gets its own directory, so a lock file left behind by one ending cannot disturb
    // the next.
    kit::ScratchDir dir;
    ASSERT_TRUE(dir.write("talox.cfg", "") && dir.write("FILES.BBS", ""));
    EXPECT_EXIT(
        {
          kit::stdoutTo(dir / "console");
          endHoldingLockFiles(dir, c.end);
        },
        ::testing::ExitedWithCode(c.status), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "talox.cfg.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "FILES.BBS.lock"));
  }
}

// With status 0 guardIo has to return. If it ended the run instead, the test program itself would
// stop here.
TEST(ConsoleTest, GuardIoPassesSuccess) {
  guardIo(0, "write", "console");
  SUCCEED();
}

// --- the journal and plain lines ---------------------------------------------------

// Sets the console mode for one test and puts it back.
class ConsoleModeScope {
 public:
  explicit ConsoleModeScope(ConsoleMode mode) { consoleMode = mode; }
  // The destructor sets asIs and not the mode it found, so an inner scope would also end the
  // effect of an outer one. Keep these scopes side by side, not nested.
  ~ConsoleModeScope() { consoleMode = ConsoleMode::asIs; }
};

TEST(ConsoleTest, JournalLinesCarryTheirPriorityAndNoDosBytes) {
  struct Row {
    const char* text;
    const char* journal;  // "" : nothing written
    const char* plain;
  };
  // The text alone decides the priority: 5 (notice) for a file found, 4 (warning) for the two full
  // tables, 6 (information) for the rest. The leading LF, the \x04 and its space are dropped. In
  // the last row the text is split at each LF, the CRs and the blank line vanish, and both
  // remaining lines get a priority of their own.
  const Row rows[] = {
      {"Reading Configuration...", "<6>Reading Configuration...\n", "Reading Configuration...\n"},
      {"", "", ""},
      {"\n\x04 No FREQ found.", "<6>No FREQ found.\n", "No FREQ found.\n"},
      {"\x04 FREQ 'A.ZIP' founded in 'A\\FILES.BBS'", "<5>FREQ 'A.ZIP' founded in 'A\\FILES.BBS'\n",
       "FREQ 'A.ZIP' founded in 'A\\FILES.BBS'\n"},
      {"Too many areas.", "<4>Too many areas.\n", "Too many areas.\n"},
      {"Too many aliases.", "<4>Too many aliases.\n", "Too many aliases.\n"},
      // A text that only mentions a table is an ordinary line.
      {"Too many areas. Really.", "<6>Too many areas. Really.\n", "Too many areas. Really.\n"},
      {"one\r\n\ntwo\r", "<6>one\n<6>two\n", "one\ntwo\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    {
      ConsoleModeScope journal(ConsoleMode::journal);
      EXPECT_EQ(kit::captureConsole([&] { consoleLine(row.text); }), row.journal);
    }
    ConsoleModeScope plain(ConsoleMode::plain);
    EXPECT_EQ(kit::captureConsole([&] { consoleLine(row.text); }), row.plain);
  }
}

TEST(ConsoleTest, JournalJoinsTheWorkingTimeAndMarksTheEndingMessage) {
  ConsoleModeScope journal(ConsoleMode::journal);
  readClock = [] { return int32_t{0}; };
  startTimer(1);
  readClock = fixedClock;
  // The empty line writes nothing in journal mode. consoleText leaves its line open, and
  // printElapsed completes it, so the two pieces make one journal entry with one priority. The
  // ending message is marked 3 (error).
  std::string out = kit::captureConsole([] {
    consoleLine("");
    consoleText("Working time: ");
    printElapsed(1);
    endingLine("talox: unknown option '-x'");
  });
  readClock = systemClock;
  EXPECT_EQ(out, "<6>Working time: 04:05:06,07\n<3>talox: unknown option '-x'\n");
}

// The mode follows what JOURNAL_STREAM names: the device and inode of
// standard output, in decimal.
TEST(ConsoleTest, JournalIsChosenOnlyForTheStreamTheVariableNames) {
  struct Row {
    std::string stream;  // "ours": standard output's own
    bool plain;
    ConsoleMode mode;
  };
  const Row rows[] = {
      {"ours", false, ConsoleMode::journal}, {"ours", true, ConsoleMode::plain},
      {"other", false, ConsoleMode::asIs},   {"", false, ConsoleMode::asIs},
      {"12", false, ConsoleMode::asIs},      {"x:y", false, ConsoleMode::asIs},
      {"unset", true, ConsoleMode::plain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stream);
    ConsoleMode chosen = ConsoleMode::asIs;
    // The choice has to be made while the capture is in place: descriptor 1 is then the capture's
    // target, and its device and inode are the ones to match. The mode is copied to `chosen` there
    // and checked after standard output is back.
    kit::captureConsole([&] {
      struct stat st;
      ASSERT_EQ(::fstat(1, &st), 0);
      const std::string ours = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      // The same device with the next inode shows that both numbers must agree, not the device
      // alone.
      const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
      const std::string value = row.stream == "ours" ? ours : row.stream == "other" ? other : row.stream;
      if (row.stream == "unset") {
        ::unsetenv("JOURNAL_STREAM");
      } else {
        ::setenv("JOURNAL_STREAM", value.c_str(), 1);
      }
      chooseConsoleMode(row.plain);
      chosen = consoleMode;
    });
    ::unsetenv("JOURNAL_STREAM");
    consoleMode = ConsoleMode::asIs;
    EXPECT_EQ(chosen, row.mode);
  }
  // The choice is made once more with the variable gone, so that what the rows chose does not
  // carry over into later tests.
  chooseConsoleMode(false);
}

// --- the reason line ----------------------------------------------------------

TEST(ConsoleTest, RefusalIsFoundForTheFileOrTheDirectoryThatHoldsIt) {
  // Refusals are kept in a list shared by the whole process, so the test empties it before its
  // first note and again at the end.
  forgetRefusals();
  noteRefusal("/b/A/FILES.BBS", EACCES, false);
  noteRefusal("/b/B", EACCES, true);
  noteRefusal("talox.ini", ENOENT, false);
  noteRefusal("/b/C/TALOX.TMP", EFBIG, true);
  noteRefusal("/b/D/E/F.BBS", EIO, false);
  struct Row {
    const char* named;
    IoStatus status;
    const char* path;  // "" : none
  };
  // A name is compared with the tail of a noted path, without regard to case, with backslashes as
  // separators and a leading ".." skipped. The file name alone is not enough: X\FILES.BBS finds
  // nothing. Status 0 accepts whatever status was noted. Otherwise the two must agree, except that
  // a short write is explained by the noted EFBIG, while EIO is not.
  const Row rows[] = {
      {"A\\FILES.BBS", 0, "/b/A/FILES.BBS"},
      {"a/files.bbs", 0, "/b/A/FILES.BBS"},
      {"/b/A/FILES.BBS", 0, "/b/A/FILES.BBS"},
      {"..\\A\\FILES.BBS", 0, "/b/A/FILES.BBS"},
      {"/c/A/FILES.BBS", 0, ""},        // another board's list
      {"X\\FILES.BBS", 0, ""},          // another area's
      {"B\\TALOX.TMP", 0, "/b/B"},      // the directory that holds it
      {"D\\E\\G.BBS", 0, ""},           // a file beside a refused one
      {"E\\F.BBS\\X\\Y", 0, ""},        // a directory two steps up
      {"TALOX.INI", 0, "talox.ini"},
      {"C\\TALOX.TMP", ioShortWrite, "/b/C/TALOX.TMP"},  // no room: the system's reason
      {"C\\TALOX.TMP", EIO, ""},
      {"", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.named);
    Refusal found;
    const bool any = refusalOf(row.named, row.status, found);
    EXPECT_EQ(any ? found.path : "", row.path);
  }
  // The latest refusal on a path is the one kept, and the latest that
  // explains a name is the one found: the working directory holds a bare name.
  noteRefusal("/b/A/FILES.BBS", EIO, false);
  // This note is newer than the one on talox.ini itself, so it wins for the bare name, though the
  // older one names the very file. /talox.ini lies in the root directory, and neither note
  // explains it.
  noteRefusal(".", EROFS, true);
  Refusal found;
  ASSERT_TRUE(refusalOf("A\\FILES.BBS", 0, found));
  EXPECT_EQ(found.status, EIO);
  ASSERT_TRUE(refusalOf("talox.ini", 0, found));
  EXPECT_EQ(found.path, ".");
  EXPECT_FALSE(refusalOf("/talox.ini", 0, found));
  forgetRefusals();
}

// Runs `end` in a death test's child with both streams going to files of
// `dir`; returns what standard error got.
std::string errorsOfEnd(const kit::ScratchDir& dir, void (*end)(), int status) {
  const std::string errors = dir / "stderr";
  // The child points descriptor 2 at its own file, past the capture of the death test, which is
  // why the pattern here is empty and the caller compares the file's bytes. O_TRUNC gives each
  // case an empty file.
  EXPECT_EXIT(
      {
        kit::stdoutTo(dir / "stdout");
        int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) std::_Exit(99);
        end();
      },
      ::testing::ExitedWithCode(status), "");
  return kit::readFile(errors);
}

TEST(ConsoleDeathTest, ReasonLineFollowsOnlyARefusedOperation) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // A refusal noted under a relative path is reported with the working directory in front, so the
  // expected text has to be built from it.
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    const char* what;
    void (*end)();
    int status;
    std::string errors;
  };
  const Case cases[] = {
      {"refused open", [] {
         noteRefusal("A/FILES.BBS", EACCES, false);
         fatal("Cannot open file 'A\\FILES.BBS'");
       },
       255, "talox: " + here + "/A/FILES.BBS: " + std::strerror(EACCES) + "\n"},
      // A bad setting names a file the system refused before: no reason.
      {"a bad setting", [] {
         noteRefusal("talox.cfg", EACCES, true);
         fatal("Error in 'talox.cfg':  Line 3");
       },
       255, ""},
      {"another file refused", [] {
         noteRefusal("/srv/board/B/FILES.BBS", EACCES, false);
         fatal("Cannot open file 'A\\FILES.BBS'");
       },
       255, ""},
      {"runtime error", [] {
         noteRefusal("/srv/board/A/FILES.BBS", EIO, false);
         guardIo(EIO, "read", "A\\FILES.BBS");
       },
       EIO, std::string("Runtime error 5 at read of 'A\\FILES.BBS': ") + std::strerror(EIO) +
                "\r\ntalox: /srv/board/A/FILES.BBS: " + std::strerror(EIO) + "\n"},
      {"runtime error of another code", [] {
         // The right file with the wrong status: EACCES does not explain an EIO, so only the
         // report itself is written.
         noteRefusal("/srv/board/A/FILES.BBS", EACCES, false);
         guardIo(EIO, "read", "A\\FILES.BBS");
       },
       EIO, std::string("Runtime error 5 at read of 'A\\FILES.BBS': ") + std::strerror(EIO) + "\r\n"},
      {"the console", [] {
         // Name and status both agree here, yet no reason line follows, because the console is not
         // a file with a path worth naming.
         noteRefusal("console", EPIPE, true);
         guardIo(EPIPE, "write", "console");
       },
       EPIPE, std::string("Runtime error 32 at write of 'console': ") + std::strerror(EPIPE) + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The notes are made in the child and never reach this process. Emptying the list here keeps
    // older notes from being handed to the child.
    forgetRefusals();
    EXPECT_EQ(errorsOfEnd(dir, c.end, c.status), c.errors);
  }
}

// Where standard output is the journal, standard error's lines end in LF;
// where standard error is the journal too, they carry their priorities.
TEST(ConsoleDeathTest, ErrorLinesInTheJournal) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string errors = dir / "both";
  // Both streams are copies of one descriptor and share its file offset, so the lines stand in the
  // file in the order they were written. One JOURNAL_STREAM value then names both of them.
  EXPECT_EXIT(
      {
        int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) std::_Exit(99);
        struct stat st;
        ::fstat(fd, &st);
        ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        chooseConsoleMode(false);
        warningLine("talox: a warning");
        noteRefusal("/srv/board/talox.ini", EROFS, true);
        fatal("Cannot write to file 'TALOX.INI'");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(errors), std::string("<4>talox: a warning\n<3>Cannot write to file 'TALOX.INI'\n") +
                                  "<3>talox: /srv/board/talox.ini: " + std::strerror(EROFS) + "\n");
  // Plain mode with the streams apart: the report ends in a bare LF and carries no priority. The
  // variable set above lived only in the first child.
  EXPECT_EXIT(
      {
        kit::stdoutTo(dir / "out");
        int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) std::_Exit(99);
        chooseConsoleMode(true);
        guardIo(EIO, "read", "talox.cfg");
      },
      ::testing::ExitedWithCode(EIO), "");
  EXPECT_EQ(kit::readFile(errors), std::string("Runtime error 5 at read of 'talox.cfg': ") + std::strerror(EIO) + "\n");
}

// --- the indicator of a long scan ------------------------------------------------

// A terminal on standard error whose bytes the test reads, and a clock the
// test moves, in hundredths of a second.
struct FakeTerminal {
  // These are static so that the captureless lambdas put into the table and into readClock can
  // reach them without an object. The constructor therefore resets them for each test.
  static inline std::string shown;
  static inline int32_t now = 0;
  static inline bool terminal = true;
  Platform table = posixPlatform();
  // This initializer runs before the constructor's body replaces platform, so it holds the table
  // that was in force before.
  const Platform* saved = platform;

  FakeTerminal() {
    shown.clear();
    now = 100;
    terminal = true;
    table.isTerminal = [](int handle) { return handle == 2 && terminal; };
    table.write = [](int handle, const void* buffer, int32_t length, int32_t& written) -> IoStatus {
      // Only standard error is faked. Other handles go to the real write, so captureConsole still
      // works while the fake is in place.
      if (handle != 2) return posixPlatform().write(handle, buffer, length, written);
      shown.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
      written = length;
      return 0;
    };
    platform = &table;
    readClock = [] { return now; };
  }
  ~FakeTerminal() {
    // The indicator must end while the fake table is still in place, or its erasing bytes would go
    // to the real standard error.
    endProgress();
    platform = saved;
    readClock = systemClock;
    quietConsole = false;
  }
  // What stands on the terminal's line when every byte is applied.
  static std::string line() { return kit::screenLine(shown); }
};

constexpr int64_t MiB = 1024 * 1024;

TEST(ConsoleTest, ProgressIsDrawnAtMostFourTimesASecondAndErased) {
  FakeTerminal term;
  beginProgress(0, 64 * MiB);
  EXPECT_EQ(FakeTerminal::line(), "Reading the log: 0.0 of 64.0 MiB, 0%");
  // progressDue is the log offset from which showProgress looks at the clock again, so steps below
  // it cost no more than a comparison.
  EXPECT_EQ(progressDue, progressStep);

  // A step a tenth of a second later is not drawn; one after 0.3 s is.
  FakeTerminal::now += 10;
  showProgress(progressStep);
  EXPECT_EQ(FakeTerminal::line(), "Reading the log: 0.0 of 64.0 MiB, 0%");
  FakeTerminal::now += 20;
  showProgress(2 * progressStep - 10);  // below the next step: no look at the clock
  // The clock now stands at 150, half a second after the start at 100, so 16 MiB make 32.0 MiB/s.
  // Had the step at 130 been drawn, this one would come only 0.2 s later and be left out.
  FakeTerminal::now += 20;
  showProgress(16 * MiB);
  EXPECT_EQ(FakeTerminal::line(), "Reading the log: 16.0 of 64.0 MiB, 25%, 32.0 MiB/s");

  // A console line erases it first; the next step draws it again at once.
  const size_t width = FakeTerminal::line().size();
  FakeTerminal::shown.clear();
  std::string out = kit::captureConsole([] { consoleLine("\x04 FREQ 'A.ZIP' founded in 'A\\FILES.BBS'"); });
  EXPECT_EQ(out, "\x04 FREQ 'A.ZIP' founded in 'A\\FILES.BBS'\r\n");
  // The erasure is a CR, one blank for each character shown, and another CR. It goes to standard
  // error, so the captured console holds nothing but the line.
  EXPECT_EQ(FakeTerminal::shown, "\r" + std::string(width, ' ') + "\r");
  // The clock has not moved since the last drawing, so only the erasure lets this one through. 17
  // of 64 is 26.56%, cut to 26, and 17 MiB in 0.5 s make 34.0 MiB/s.
  showProgress(17 * MiB);
  EXPECT_EQ(FakeTerminal::line(), "Reading the log: 17.0 of 64.0 MiB, 26%, 34.0 MiB/s");

  // Across midnight the rate holds; at the end the line is blank again.
  FakeTerminal::now = hundredthsPerDay - 100;
  // Progress counts from the starting offset: 48 - 32 = 16 of the 32 MiB ahead, or 50%. The clock
  // goes from one second before midnight to one second after, so the rate is 16 MiB in 2 s, where
  // a plain subtraction would give a negative time.
  beginProgress(32 * MiB, 64 * MiB);
  FakeTerminal::now = 100;
  showProgress(48 * MiB);
  EXPECT_EQ(FakeTerminal::line(), "Reading the log: 16.0 of 32.0 MiB, 50%, 8.0 MiB/s");
  endProgress();
  EXPECT_EQ(FakeTerminal::line(), "");
  EXPECT_TRUE(FakeTerminal::shown.ends_with("\r"));
  // No log offset reaches this value, so the indicator stays off until the next beginProgress.
  EXPECT_EQ(progressDue, INT64_MAX);
}

TEST(ConsoleTest, ProgressOnlyForALongLogOnATerminal) {
  FakeTerminal term;
  struct Row {
    const char* what;
    int64_t from, size;
    bool terminal, quiet;
    ConsoleMode mode;
  };
  // The first row has exactly 20 - 4 = 16 MiB left to read, which is not yet long enough. Each
  // other row has 64 MiB ahead and breaks just one condition, so that condition alone must keep
  // the line away.
  const Row rows[] = {
      {"16 MiB ahead", 4 * MiB, 20 * MiB, true, false, ConsoleMode::asIs},
      {"not a terminal", 0, 64 * MiB, false, false, ConsoleMode::asIs},
      {"quiet", 0, 64 * MiB, true, true, ConsoleMode::asIs},
      {"journal", 0, 64 * MiB, true, false, ConsoleMode::journal},
      {"plain", 0, 64 * MiB, true, false, ConsoleMode::plain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeTerminal::shown.clear();
    FakeTerminal::terminal = row.terminal;
    quietConsole = row.quiet;
    ConsoleModeScope mode(row.mode);
    beginProgress(row.from, row.size);
    // A full second passes, so the limit on drawings per second cannot be the reason that nothing
    // appears.
    FakeTerminal::now += 100;
    showProgress(row.size);
    endProgress();
    EXPECT_EQ(FakeTerminal::shown, "");
    EXPECT_EQ(progressDue, INT64_MAX);
  }
}

}  // namespace
}  // namespace talox
