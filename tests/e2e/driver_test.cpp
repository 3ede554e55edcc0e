// The driver as a user meets it: the banner and usage line, the order of the
// notices, the exit statuses, and what happens when the console itself fails.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

const std::string usage = line("Usage: talox [The_Vorel!_log_file]");

TEST(E2eDriver, NoArgumentPrintsBannerAndUsageAndTouchesNothing) {
  Board board;
  Outcome r = board.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(board.snapshot().empty()) << "a run without argument created a file";

  // Title line, credit line, empty line, usage line; each with CR LF.
  static const std::regex shape(
      "TALOX   [^\r\n]*Vorel![^\r\n]*   v1\\.0g\r\n[^\r\n]+\r\n\r\n"
      "Usage: talox \\[The_Vorel!_log_file\\]\r\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
  EXPECT_EQ(r.out, banner() + usage);
}

TEST(E2eDriver, NoArgumentDoesNotReadTheConfiguration) {
  Board board({{"talox.cfg", crlf({"NOSUCHKEY 1"})}});
  Outcome r = board.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + usage);
  EXPECT_FALSE(board.exists("talox.ini"));
}

TEST(E2eDriver, OnlyTheFirstArgumentIsTheLog) {
  std::string first = crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP"});
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"first.log", first},
               {"second.log", crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP", "Z-SEND A.ZIP"})}});
  Outcome r = board.run({"first.log", "second.log", "missing.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true, freq("A.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [002]"}));
  // The session is still open: the next run reads it again from its request.
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(first.size()), static_cast<int32_t>(first.size())));
}

TEST(E2eDriver, MissingLogEndsAfterTheStateNotices) {
  Board board({{"talox.cfg", ""}});
  Outcome r = board.run({"LOGS\\VOREL.LOG"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, opening(true) + line("Cannot open file: 'LOGS\\VOREL.LOG'"));
  // The reason line names the path as it stands on disk.
  EXPECT_EQ(r.err, "talox: " + std::filesystem::canonical(board.root()).string() + "/LOGS/VOREL.LOG: " +
                       std::strerror(ENOENT) + "\n");
  // The state file was created before the log was opened, and never written.
  EXPECT_EQ(board.read("talox.ini"), "");
}

TEST(E2eDriver, DirectoryAsLogCannotBeOpened) {
  Board board({{"talox.cfg", ""}, {"talox.ini", stateFile(0)}});
  board.makeDir("logs");
  Outcome r = board.run({"logs"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, opening(false) + line("Cannot open file: 'logs'"));
  EXPECT_EQ(board.read("talox.ini"), stateFile(0));
}

TEST(E2eDriver, MessageIsCutAt255Characters) {
  Board board({{"talox.cfg", ""}, {"talox.ini", stateFile(0)}});
  std::string log = fill(300, 'q');
  Outcome r = board.run({log});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, opening(false) + line(("Cannot open file: '" + log).substr(0, 255)));
}

TEST(E2eDriver, LogWithoutNewLines) {
  std::string log = crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP", "DONE, 1 file"});
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", log},
               {"talox.ini", stateFile(static_cast<int32_t>(log.size()))}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console(),
            banner() + "Reading Configuration...\r\n"
                       "Reading file pointer from 'talox.ini'\r\n"
                       "\n\x04 No FREQ found.\r\n"
                       "\nWriting file pointer to 'talox.ini'\r\n"
                       "\r\n"
                       "Working time: HH:MM:SS,hh\r\n");
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(log.size())));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [001]"}));
}

TEST(E2eDriver, WorkingTimeHasItsElevenCharacters) {
  Board board({{"talox.cfg", ""}, {"vorel.log", ""}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  static const std::regex end("[\\s\\S]*\r\n\r\nWorking time: \\d\\d:\\d\\d:\\d\\d,\\d\\d\r\n");
  EXPECT_TRUE(std::regex_match(r.out, end)) << r.out;
}

// A console that cannot be written ends the run with the runtime error line on
// standard error; its number is the exit status.
void expectRuntimeError(Stdout out) {
  Board board({{"talox.cfg", ""}, {"vorel.log", ""}});
  Outcome r = board.run({"vorel.log"}, {.out = out});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("^Runtime error (\\d+)"))) << r.err;
  int number = std::stoi(m[1]);
  EXPECT_NE(number, 0);
  EXPECT_EQ(r.status, number % 256);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
  // It stopped at the banner: the configuration was never reached.
  EXPECT_FALSE(board.exists("talox.ini"));
}

TEST(E2eDriver, ClosedStdoutIsARuntimeError) { expectRuntimeError(Stdout::closed); }

TEST(E2eDriver, FullStdoutIsARuntimeError) { expectRuntimeError(Stdout::devFull); }

// Not a death by SIGPIPE: the failed write is reported.
TEST(E2eDriver, BrokenPipeIsARuntimeError) { expectRuntimeError(Stdout::brokenPipe); }

// A read that fails while testing for the end of a file is a runtime error
// too. The process's own memory file fails to read at offset 0.
struct UnreadableCase {
  std::string name;
  std::string link;          // made a link to the memory file
  std::string cfg;
  std::string log;           // the argument
  bool stateNotices = true;  // the run gets past the state file
  bool inTheScan = false;    // the failure comes once the log's first line was read
  std::string saved{};       // what talox.ini then holds: the failing line, with its carry
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class Unreadable : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(Unreadable, IsARuntimeError) {
  const UnreadableCase& c = GetParam();
  if (::access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem";
  Board board({{"VOREL!.CTL", ""},
               {"vorel.log", crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP"})},
               {"A/A.ZIP", ""}});
  if (!c.cfg.empty()) board.put("talox.cfg", c.cfg);
  if (!c.link.empty()) board.symlink(c.link, "/proc/self/mem");
  // As the board's own user: a run by root takes no file of root's through
  // a link as its talox.cfg.
  if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
  Outcome r = board.run({c.log}, {.unprivileged = true});
  ASSERT_FALSE(r.notEntered) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("^Runtime error (\\d+)"))) << r.err;
  EXPECT_NE(std::stoi(m[1]), 0);
  EXPECT_EQ(r.status, std::stoi(m[1]) % 256);
  EXPECT_EQ(r.out, c.stateNotices ? opening(true) : banner() + line("Reading Configuration..."));
  // A failure in the middle of the scan saves the failing send line and the
  // way back to its request; one before it leaves the state file as created.
  if (c.stateNotices) {
    EXPECT_EQ(board.read("talox.ini"), c.inTheScan ? c.saved : "");
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, Unreadable, ::testing::Values(
    UnreadableCase{"Configuration", "talox.cfg", "", "vorel.log", false, false},
    UnreadableCase{"Log", "", crlf({"AREACFG A"}), "/proc/self/mem", true, false},
    // The request line fails: the log's start is saved, nothing is open in front of it.
    UnreadableCase{"ControlFile", "", crlf({"AREACFG A", "VL!CONFIG /proc/self/mem"}), "vorel.log", true, true,
                   stateFile(0)},
    // The send line fails: it is saved with the way back to its request.
    UnreadableCase{"List", "A/FILES.BBS", crlf({"AREACFG A"}), "vorel.log", true, true, stateFile(17, 17)}),
    CaseName());

}  // namespace
}  // namespace talox::e2e
