// The state file that carries the log offset from one run to the next.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

const std::string sessionA = session("A.ZIP");  // 64 bytes
const std::string listA = crlf({"A.ZIP [001]"});
const std::string countedA = crlf({"A.ZIP [002]"});

// A log of exactly 1000 bytes that ends with a session.
std::string log1000() {
  std::string log = crlf({fill(1000 - sessionA.size() - 2, '-')}) + sessionA;
  return log;
}

class State : public ::testing::TestWithParam<OneArea> {};

TEST_P(State, Run) { runOneArea(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2e, State, ::testing::Values(
    OneArea{.name = "MissingStartsAtTheBeginning",
            .list = listA, .log = sessionA, .after = countedA, .counted = {"A.ZIP"}},
    OneArea{.name = "EmptyStartsAtTheBeginning",
            .list = listA, .log = sessionA, .after = countedA, .counted = {"A.ZIP"},
            .state = ""},
    OneArea{.name = "FiveBytesStartAtTheBeginning",
            .list = listA, .log = sessionA, .after = countedA, .counted = {"A.ZIP"},
            .state = stateFile(64).substr(0, 5)},
    // Only the first 8 bytes are read, and 8 are written back.
    OneArea{.name = "TwelveBytesAreCutToEight",
            .list = listA, .log = sessionA + sessionA, .after = countedA, .counted = {"A.ZIP"},
            .state = stateFile(64, 0xDDCCBBAA) + "\x01\x02\x03\x04"},
    OneArea{.name = "OffsetAtTheEndReadsNothing",
            .list = listA, .log = log1000(), .after = listA,
            .state = stateFile(1000, 0x12345678)},
    // A log shorter than the saved offset was rotated or cut: a new log.
    OneArea{.name = "ShorterLogIsReadFromTheStart",
            .list = listA, .log = sessionA, .after = countedA, .counted = {"A.ZIP"},
            .state = stateFile(1000)}),
    CaseName());

TEST(E2eStateFile, NewFileHasTheUsualMode) {
  Board board({{"talox.cfg", ""}, {"vorel.log", ""}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(board.read("talox.ini"), stateFile(0));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(board.mode("talox.ini"), 0666u & ~mask);
}

// An offset beyond the largest signed 32-bit value cannot be kept: the run
// stops instead of saving a wrapped value. The log is sparse, so nothing in
// front of the saved offset takes room.
class Largest : public ::testing::TestWithParam<int> {};

TEST_P(Largest, OffsetFitsOrStopsTheRun) {
  const int beyond = GetParam();  // how far the line ends beyond INT32_MAX
  const std::string lineText = "0123456789\r\n";
  const int64_t start = int64_t{INT32_MAX} + beyond - static_cast<int64_t>(lineText.size());
  Board board({{"talox.cfg", ""}, {"talox.ini", stateFile(static_cast<int32_t>(start))}});
  {
    int fd = ::open(board.path("vorel.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A line end in front of the saved offset: it stands at a line start.
    ASSERT_EQ(::pwrite(fd, "\r\n", 2, start - 2), 2);
    ASSERT_EQ(::pwrite(fd, lineText.data(), lineText.size(), start), static_cast<ssize_t>(lineText.size()));
    ::close(fd);
  }
  Outcome r = board.run({"vorel.log"});
  if (beyond > 0) {
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening(false) + line("Cannot read physical file pointer in file 'vorel.log'"));
    EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(start)));
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console(), transcript(false, "", false));
    EXPECT_EQ(board.read("talox.ini"), stateFile(INT32_MAX));
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, Largest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param > 0 ? "Beyond" : "Exactly"; });

TEST(E2eStateFile, NegativeOffsetStopsEveryRun) {
  const std::string state("\xFF\xFF\xFF\xFF\0\0\0\0", 8);
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", listA},
               {"logs/vorel.log", sessionA},
               {"talox.ini", state}});
  for (int run = 0; run < 2; ++run) {
    Outcome r = board.run({"logs\\vorel.log"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening(false) + line("Cannot seek pointer in file 'logs\\vorel.log'"));
    EXPECT_EQ(board.read("talox.ini"), state);
    EXPECT_EQ(board.read("A/FILES.BBS"), listA);
  }
}

TEST(E2eStateFile, DirectoryInItsPlaceCannotBeCreated) {
  Board board({{"talox.cfg", ""}, {"vorel.log", sessionA}});
  board.makeDir("talox.ini");
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, opening(true) + line("Cannot create file 'TALOX.INI'"));
  EXPECT_TRUE(board.isDir("talox.ini"));
}

// A run that fails in the middle of the log saves the failing line when it
// changed no list for it, with the way back to its session's request: the
// sessions before it are not counted again, and once the cause is mended the
// next run counts the failing send once.
TEST(E2eStateFile, FailedRunSavesTheFailingLineAndItsSession) {
  const int32_t requestLine = static_cast<int32_t>(crlf({"SEARCHING A.ZIP"}).size());
  const std::string masked = session("A*.ZIP", "A.ZIP");  // counts in A only: B has no A.ZIP
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG B"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", listA},
               {"A/A.ZIP", "x"},
               {"vorel.log", masked + sessionA},
               {"talox.ini", stateFile(0)}});
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Outcome r = board.run({"vorel.log"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening(false) + (run == 1 ? freq("A.ZIP", "A\\FILES.BBS") : "") +
                         line("Cannot open file 'B\\FILES.BBS'"));
    EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(masked.size()) + requestLine, requestLine));
    EXPECT_EQ(board.read("A/FILES.BBS"), countedA);
  }
  board.put("B/FILES.BBS", crlf({"A.ZIP [010]"}));
  Outcome mended = board.run({"vorel.log"});
  EXPECT_EQ(mended.status, 0);
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [003]"}));
  EXPECT_EQ(board.read("B/FILES.BBS"), crlf({"A.ZIP [011]"}));
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>((masked + sessionA).size())));
}

// Every list a send line rewrites is checked before the first is rewritten:
// a line that would fail in its second area changes nothing, and is saved
// with its session. Every run fails there alike until the cause is mended;
// then the next run counts the line once, in every area.
TEST(E2eStateFile, FailingCheckChangesNothingForTheLine) {
  const std::string upToFailing = crlf({"SEARCHING A*.ZIP", "SEARCHING B.ZIP", "Z-SEND A.ZIP 1 bytes"});
  const std::string log = upToFailing + crlf({"Z-SEND B.ZIP 1 bytes", "DONE, 2 file(s) sent"});
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG B"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]", "B.ZIP [001]"})},
               {"A/A.ZIP", "x"},
               {"B/FILES.BBS", crlf({"B.ZIP [005]"})},
               {"vorel.log", log}});
  board.makeDir("B/TALOX.TMP");  // no temporary file can be made in B
  const int32_t failing = static_cast<int32_t>(upToFailing.size());
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Outcome r = board.run({"vorel.log"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening(run == 1) + (run == 1 ? freq("A.ZIP", "A\\FILES.BBS") : "") +
                         line("Cannot open file 'B\\TALOX.TMP'"));
    EXPECT_EQ(board.read("talox.ini"), stateFile(failing, failing));
    EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [002]", "B.ZIP [001]"}));
    EXPECT_EQ(board.read("B/FILES.BBS"), crlf({"B.ZIP [005]"}));
  }
  board.chmod("B/TALOX.TMP", 0755);
  ASSERT_EQ(::rmdir(board.path("B/TALOX.TMP").c_str()), 0);
  Outcome mended = board.run({"vorel.log"});
  EXPECT_EQ(mended.status, 0);
  EXPECT_EQ(mended.console(),
            transcript(false, freq("B.ZIP", "A\\FILES.BBS") + freq("B.ZIP", "B\\FILES.BBS"), true));
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(log.size())));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [002]", "B.ZIP [002]"}));
  EXPECT_EQ(board.read("B/FILES.BBS"), crlf({"B.ZIP [006]"}));
}

// A write-protected talox.ini stops the run before anything is counted:
// else every run would count the same downloads again and fail at the end.
TEST(E2eStateFile, WriteProtectedStopsBeforeCounting) {
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", listA},
               {"vorel.log", sessionA},
               {"talox.ini", stateFile(0, 7)}});
  if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
  board.chmod("talox.ini", 0444);
  Outcome r = board.run({"vorel.log"}, {.unprivileged = true});
  ASSERT_FALSE(r.notEntered) << "nobody cannot run talox in the board: " << r.err;
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, opening(false) + line("Cannot write to file 'TALOX.INI'"));
  EXPECT_EQ(board.read("talox.ini"), stateFile(0, 7));
  EXPECT_EQ(board.read("A/FILES.BBS"), listA);
}

}  // namespace
}  // namespace talox::e2e
