// How a list is replaced: whole lines whatever their length, its mode and
// owner kept, no TALOX.TMP left, and no way for TALOX.TMP to reach a file
// outside the area.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "board.h"

namespace talox::e2e {
namespace {

class LongLines : public ::testing::TestWithParam<OneArea> {};

TEST_P(LongLines, Run) { runOneArea(GetParam()); }

// The bytes of a line beyond the 255th go over unchanged; the name and the
// field are looked for in the first 255.
INSTANTIATE_TEST_SUITE_P(E2e, LongLines, ::testing::Values(
    OneArea{.name = "LongLinesComeOutWhole",
            .list = crlf({"A.ZIP [001] " + fill(300, 'd') + "|end", "B.ZIP [001] " + fill(400, 'e') + "|end"}),
            .log = session("A.ZIP"),
            .after = crlf({"A.ZIP [002] " + fill(300, 'd') + "|end", "B.ZIP [001] " + fill(400, 'e') + "|end"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "WidenedCounterKeepsEveryByte",
            .cfg = crlf({"COUNTERLEN 2"}),
            .list = crlf({"A.ZIP " + fill(245, '.') + "[99]", "A.ZIP " + fill(245, '.') + "[99]END"}),
            .log = session("A.ZIP"),
            .after = crlf({"A.ZIP " + fill(245, '.') + "[100]", "A.ZIP " + fill(245, '.') + "[100]END"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "NameOrFieldBeyond255IsNotSeen",
            .list = crlf({"A.ZIP " + fill(260, '.') + "[001]", fill(260, '.') + " A.ZIP [001]"}),
            .log = session("A.ZIP"),
            .after = crlf({"A.ZIP " + fill(260, '.') + "[001]", fill(260, '.') + " A.ZIP [001]"})}),
    CaseName());

const std::string listBefore = crlf({"A.ZIP [001] packed"});
const std::string listAfter = crlf({"A.ZIP [002] packed"});

Outcome runSession(Board& board) {
  board.put({{"talox.cfg", crlf({"AREACFG A"})},
             {"VOREL!.CTL", ""},
             {"vorel.log", session("A.ZIP")},
             {"talox.ini", stateFile(0)}});
  return board.run({"vorel.log"});
}

TEST(E2eReplace, ListKeepsItsModeAndOwner) {
  Board board;
  board.put("A/FILES.BBS", listBefore, 0640);
  if (runningAsRoot()) {
    ASSERT_EQ(::chown(board.path("A/FILES.BBS").c_str(), 1234, 5678), 0);
  }
  Outcome r = runSession(board);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(false, freq("A.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), listAfter);
  EXPECT_EQ(board.mode("A/FILES.BBS"), 0640u);
  if (runningAsRoot()) {
    struct stat st{};
    ASSERT_EQ(::stat(board.path("A/FILES.BBS").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_FALSE(board.exists("A/TALOX.TMP"));
}

// Whatever stands as TALOX.TMP, in any case, is not written through: the
// file outside the area stays as it was.
struct Leftover {
  std::string name;
  std::string entry;   // the name of the leftover in A
  std::string target;  // a link's target; empty: a plain file
};

void PrintTo(const Leftover& c, std::ostream* os) { *os << c.name; }

class TempLeftover : public ::testing::TestWithParam<Leftover> {};

TEST_P(TempLeftover, IsReplaced) {
  const Leftover& c = GetParam();
  Board board({{"A/FILES.BBS", listBefore}, {"outside.txt", "not for TALOX"}});
  if (c.target.empty()) {
    board.put("A/" + c.entry, "half a list from a failed run");
  } else {
    board.symlink("A/" + c.entry, c.target);
  }
  Outcome r = runSession(board);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(false, freq("A.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), listAfter);
  EXPECT_EQ(board.read("outside.txt"), "not for TALOX");
  EXPECT_FALSE(board.exists("absent.txt"));
  EXPECT_FALSE(board.exists("A/" + c.entry));
}

INSTANTIATE_TEST_SUITE_P(E2e, TempLeftover, ::testing::Values(
    Leftover{"StaleFile", "TALOX.TMP", ""},
    Leftover{"LinkToAFileOutside", "TALOX.TMP", "../outside.txt"},
    Leftover{"LinkInLowerCase", "talox.tmp", "../outside.txt"},
    Leftover{"LinkToNothing", "TALOX.TMP", "../absent.txt"}),
    CaseName());

// A directory named TALOX.TMP cannot be made the temporary file: the run
// stops and the list stays.
TEST(E2eReplace, TempDirectoryStopsTheRunAndKeepsTheList) {
  Board board({{"A/FILES.BBS", listBefore}, {"A/TALOX.TMP/KEEP", "kept"}});
  Outcome r = runSession(board);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, opening(false) + line("Cannot open file 'A\\TALOX.TMP'"));
  EXPECT_EQ(board.read("A/FILES.BBS"), listBefore);
  EXPECT_EQ(board.read("A/TALOX.TMP/KEEP"), "kept");
  EXPECT_EQ(board.read("talox.ini"), stateFile(17, 17));  // the send line, and its request
}

// No room for the new list (a file size limit): the run stops, either where a
// block of the temporary file goes out or where it is closed, and the old list
// stays whole.
TEST(E2eReplace, NoRoomForTheNewListKeepsTheOldList) {
  std::string list;
  while (list.size() < 300'000) list += "A.ZIP [001] " + fill(100, 'd') + "\r\n";
  Board board({{"A/FILES.BBS", list},
               {"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"vorel.log", session("A.ZIP")},
               {"talox.ini", stateFile(0)}});
  Outcome r = board.run({"vorel.log"}, {.fileSizeLimit = 4096});
  const std::string closeFailed = opening(false) + line("Cannot close file 'A\\TALOX.TMP'");
  if (r.status == 255) {
    EXPECT_EQ(r.out, closeFailed);
  } else {
    EXPECT_EQ(r.out, opening(false));
    EXPECT_EQ(r.err.rfind("Runtime error " + std::to_string(r.status), 0), 0u) << r.err;
    EXPECT_NE(r.status, 0);
  }
  EXPECT_EQ(board.read("A/FILES.BBS"), list);
  // The commit failed before its first rename: nothing of it is counted, and
  // the offset stays where the run began.
  EXPECT_EQ(board.read("talox.ini"), stateFile(0));
}

// The list cannot be replaced: in a sticky directory, nobody may not rename
// over root's list. The old list stays whole and TALOX.TMP holds the new one.
TEST(E2eReplace, FailedRenameKeepsTheOldList) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to give the list to another user than the one running talox";
  Board board({{"A/FILES.BBS", listBefore}});
  board.chmod("A", 01777);
  Outcome r = [&] {
    board.put({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"vorel.log", session("A.ZIP")},
               {"talox.ini", stateFile(0)}});
    // The state file is the user's, the list root's.
    EXPECT_EQ(::chown(board.path("talox.ini").c_str(), nobodyId, nobodyId), 0);
    return board.run({"vorel.log"}, {.unprivileged = true});
  }();
  ASSERT_FALSE(r.notEntered) << "nobody cannot run talox in the board: " << r.err;
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, opening(false) + line("Cannot rename temporary file to 'A\\FILES.BBS'"));
  EXPECT_EQ(board.read("A/FILES.BBS"), listBefore);
  EXPECT_EQ(board.read("A/TALOX.TMP"), listAfter);
  EXPECT_EQ(board.read("talox.ini"), stateFile(0));  // nothing of the commit counted
}

// In a sticky area (mode 1777, as /tmp) a TALOX.TMP left there may be
// removed only by its owner or by the area's: another user's stops the run at
// the send line that would count in that area, before anything of that line
// is written. The lines in front of it are counted, and its start is saved
// with its session. Run by the unprivileged user; the board is that user's.
TEST(E2eReplace, ForeignTempFileInAStickyAreaStopsAtItsLine) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make the files of users besides the one running talox";
  constexpr uid_t other = 4321;  // neither the user running talox nor root
  struct Case {
    const char* name;
    uid_t temporaryOwner;
    uid_t areaOwner;
    bool stops;
  };
  const Case cases[] = {
      {"another user's, in root's area", other, 0, true},
      {"the user's own, in root's area", nobodyId, 0, false},
      {"another user's, in the user's area", other, nobodyId, false},
  };
  const std::string first = session("B.ZIP");
  const std::string request = crlf({"SEARCHING A.ZIP"});
  const std::string log = first + session("A.ZIP");
  const int32_t failing = static_cast<int32_t>(first.size() + request.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG B"})},
                 {"VOREL!.CTL", ""},
                 {"A/FILES.BBS", listBefore},
                 {"A/TALOX.TMP", "left by another run"},
                 {"B/FILES.BBS", crlf({"B.ZIP [007]"})},
                 {"vorel.log", log},
                 {"talox.ini", stateFile(0)}});
    board.chownAll(nobodyId, nobodyId);
    ASSERT_EQ(::chown(board.path("A").c_str(), c.areaOwner, c.areaOwner), 0);
    board.chmod("A", 01777);
    ASSERT_EQ(::chown(board.path("A/TALOX.TMP").c_str(), c.temporaryOwner, c.temporaryOwner), 0);
    Outcome r = board.run({"vorel.log"}, {.unprivileged = true});
    ASSERT_FALSE(r.notEntered) << "nobody cannot run talox in the board: " << r.err;
    EXPECT_EQ(board.read("B/FILES.BBS"), crlf({"B.ZIP [008]"}));
    if (c.stops) {
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_EQ(r.out, opening(false) + freq("B.ZIP", "B\\FILES.BBS") + line("Cannot open file 'A\\TALOX.TMP'"));
      EXPECT_EQ(board.read("A/FILES.BBS"), listBefore);
      EXPECT_EQ(board.read("A/TALOX.TMP"), "left by another run");
      EXPECT_EQ(board.read("talox.ini"), stateFile(failing, static_cast<int32_t>(request.size())));
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(board.read("A/FILES.BBS"), listAfter);
      EXPECT_FALSE(board.exists("A/TALOX.TMP"));
      EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(log.size())));
    }
  }
}

// Two mailer lines, each with its own working directory and log, share an
// area and run at the same moments: they take turns on the list, and every
// send is counted once.
TEST(E2eReplace, RunsOfTwoDirectoriesSharingAnAreaCountEverySendOnce) {
  constexpr int sendsPerSession = 30, rounds = 4;
  std::string sessionLog = "SEARCHING A.ZIP\r\n";
  for (int i = 0; i < sendsPerSession; ++i) sessionLog += "Z-SEND A.ZIP 1 bytes\r\n";
  sessionLog += "DONE, 30 file(s) sent\r\n";
  Board board({{"A/FILES.BBS", crlf({"A.ZIP [000] shared"})}});
  for (const char* line : {"line1", "line2"}) {
    board.put({{std::string(line) + "/talox.cfg", crlf({"AREACFG ..\\A"})},
               {std::string(line) + "/VOREL!.CTL", ""},
               {std::string(line) + "/vorel.log", ""}});
  }
  for (int round = 0; round < rounds; ++round) {
    Outcome one, two;
    board.append("line1/vorel.log", sessionLog);
    board.append("line2/vorel.log", sessionLog);
    std::thread first([&] { one = board.run({"-q", "-C", "line1", "vorel.log"}); });
    two = board.run({"-q", "-C", "line2", "vorel.log"});
    first.join();
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_EQ(two.status, 0) << two.out << two.err;
  }
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [" + std::to_string(2 * sendsPerSession * rounds) + "] shared"}));
  EXPECT_FALSE(board.exists("A/TALOX.TMP"));
}

// Every directory whose list was replaced is held open until it is made
// durable; under a low limit of open files the oldest are made durable and
// closed first, and a send to 800 areas still counts in every one.
TEST(E2eReplace, EightHundredAreasUnderALowOpenFilesLimit) {
  constexpr int areas = 800;
  Board board;
  std::string cfg;
  for (int i = 1; i <= areas; ++i) {
    const std::string area = "A" + std::to_string(i);
    cfg += "AREACFG " + area + "\r\n";
    board.put(area + "/FILES.BBS", crlf({"A.ZIP [001]"}));
  }
  board.put({{"talox.cfg", cfg}, {"VOREL!.CTL", ""}, {"vorel.log", session("A.ZIP")}});
  Outcome r = board.run({"-q", "vorel.log"}, {.openFilesLimit = 64});
  EXPECT_EQ(r.status, 0) << r.err << r.lastLine();
  for (int i : {1, 400, 800}) EXPECT_EQ(board.read("A" + std::to_string(i) + "/FILES.BBS"), crlf({"A.ZIP [002]"}));
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(session("A.ZIP").size())));
}

// A run holds talox.cfg locked: named as a list it is refused as one that
// cannot be opened, instead of waiting for its own lock.
TEST(E2eReplace, ConfigurationFileIsNeverRewrittenAsAList) {
  const std::string cfg = crlf({"AREACFG .", "DESCRIPTFILE TALOX.CFG", "; A.ZIP [001]"});
  Board board({{"talox.cfg", cfg}, {"VOREL!.CTL", ""}, {"vorel.log", session("A.ZIP")}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_FALSE(r.stuck);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, opening(true) + line("Cannot open file '.\\TALOX.CFG'"));
  EXPECT_EQ(board.read("talox.cfg"), cfg);
}

}  // namespace
}  // namespace talox::e2e
