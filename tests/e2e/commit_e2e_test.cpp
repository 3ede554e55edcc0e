// What a run writes when it counts: each list once, only a list in which a
// counter goes up, the counts made one after another on the lines as the
// earlier ones left them; a line that cannot be counted ends the run behind
// the lines in front of it, and the run after the mend counts it once; a
// long log is saved in steps of a thousand sends.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board.h"

namespace talox::e2e {
namespace {

// --- counts on the line as the earlier counts left it --------------------------

class CountAfterCount : public ::testing::TestWithParam<OneArea> {};

TEST_P(CountAfterCount, Run) { runOneArea(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2e, CountAfterCount, ::testing::Values(
    // A.ZIP makes [09] into [10]: the name 1 now stands in the line, and the
    // next send counts it.
    OneArea{.name = "NameInDigitsAnEarlierCountMade",
            .cfg = crlf({"COUNTERLEN 2"}),
            .list = crlf({"A.ZIP [09]"}),
            .log = crlf({"SEARCHING A.ZIP", "SEARCHING 1", "Z-SEND A.ZIP", "Z-SEND 1", "DONE,"}),
            .after = crlf({"A.ZIP [11]"}),
            .counted = {"A.ZIP", "1"}},
    OneArea{.name = "NameInDigitsAnEarlierCountTookAway",
            .cfg = crlf({"COUNTERLEN 2"}),
            .list = crlf({"A.ZIP [01]"}),
            .log = crlf({"SEARCHING A.ZIP", "SEARCHING 01", "Z-SEND A.ZIP", "Z-SEND 01", "DONE,"}),
            .after = crlf({"A.ZIP [02]"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "FieldAnEarlierCountWidenedCountsNoMore",
            .cfg = crlf({"COUNTERLEN 1"}),
            .list = crlf({"A.ZIP [9]"}),
            .log = crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP", "Z-SEND A.ZIP", "DONE,"}),
            .after = crlf({"A.ZIP [10]"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "LaterSendSeesAnEarlierSendsCount",
            .cfg = crlf({"COUNTERLEN 2"}),
            .list = crlf({"X [09]"}),
            .log = crlf({"SEARCHING X", "Z-SEND X", "SEARCHING 10", "Z-SEND 10", "DONE,"}),
            .after = crlf({"X [11]"}),
            .counted = {"X", "10"}},
    // The entries 0 and 1 count in their directory's order: both stand in
    // the line, which gains one count for the send, and the FREQ line names
    // the first.
    OneArea{.name = "MaskEntriesCountInDirectoryOrder",
            .cfg = crlf({"COUNTERLEN 2"}),
            .list = crlf({"Y 1 [09]"}),
            .log = crlf({"SEARCHING *", "Z-SEND 1, Z-SEND 0", "DONE,"}),
            .after = crlf({"Y 1 [10]"}),
            .counted = {"0"},
            .extra = {{"A/1", ""}, {"A/0", ""}}}),
    CaseName());

// Three paths to one directory: one list, counted once for each area.
TEST(E2eCommitLists, AreasSharingADirectoryEachCount) {
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG ./A", "AREACFG L"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", session("A.ZIP")}});
  board.symlink("L", "A");
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.console(), transcript(true,
                                    freq("A.ZIP", "A\\FILES.BBS") + freq("A.ZIP", "./A\\FILES.BBS") +
                                        freq("A.ZIP", "L\\FILES.BBS"),
                                    true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [004]"}));
  EXPECT_FALSE(board.exists("A/TALOX.TMP"));
}

// Two entries of one file are two lists: each is counted once and becomes a
// file of its own.
TEST(E2eCommitLists, HardLinkedListsAreTwoLists) {
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG B"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", session("A.ZIP")}});
  board.makeDir("B");
  ASSERT_EQ(::link(board.path("A/FILES.BBS").c_str(), board.path("B/FILES.BBS").c_str()), 0);
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.console(), transcript(true, freq("A.ZIP", "A\\FILES.BBS") + freq("A.ZIP", "B\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [002]"}));
  EXPECT_EQ(board.read("B/FILES.BBS"), crlf({"A.ZIP [002]"}));
  struct stat a, b;
  ASSERT_EQ(::stat(board.path("A/FILES.BBS").c_str(), &a), 0);
  ASSERT_EQ(::stat(board.path("B/FILES.BBS").c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino);
}

// --- lists without a count -------------------------------------------------------

// An exact send reaches every area: the lists in which nothing goes up are
// only read, a read-only area's too, and keep their inode, times and bytes.
// Run by the unprivileged user, whom the modes bind.
TEST(E2eCommitLists, ListWithoutACountIsNotReplaced) {
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG R", "AREACFG B"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"R/FILES.BBS", crlf({"R.ZIP [001] read only"})},
               {"B/FILES.BBS", "B.ZIP [001]\nAB.ZIP [002]\rZIP\r\n"},
               {"vorel.log", session("A.ZIP") + session("A.ZIP")}});
  if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
  board.chmod("R/FILES.BBS", 0444);
  board.chmod("R", 0555);
  const auto before = kit::snapshot(board.root());
  // Nothing was made in B either, not even a TALOX.TMP for a while.
  auto modified = [&](const char* dir) {
    struct stat st;
    EXPECT_EQ(::stat(board.path(dir).c_str(), &st), 0);
    return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  const auto bModified = modified("B");
  Outcome r = board.run({"vorel.log"}, {.unprivileged = true});
  ASSERT_FALSE(r.notEntered) << "nobody cannot run talox in the board: " << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(modified("B"), bModified);
  EXPECT_EQ(r.console(), transcript(true, freq("A.ZIP", "A\\FILES.BBS") + freq("A.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [003]"}));
  auto after = kit::snapshot(board.root());
  EXPECT_NE(after["A/FILES.BBS"].inode, before.at("A/FILES.BBS").inode);
  for (const char* untouched : {"R/FILES.BBS", "B/FILES.BBS", "R", "B"}) {
    EXPECT_TRUE(after[untouched] == before.at(untouched)) << untouched << " changed";
  }
  after.erase("A/FILES.BBS");
  after.erase("talox.ini");
  auto expected = before;
  expected.erase("A/FILES.BBS");
  EXPECT_EQ(after.size(), expected.size()) << "an entry was made or left behind";
}

// --- the failing line ----------------------------------------------------------

// One run of a case: what is mended in front of it, and what it leaves.
struct Step {
  std::function<void(Board&)> mend{};  // none for the first run
  std::string printed{};               // the lines between the notices of talox.ini and the end
  std::string failure{};               // the message that ends the run; empty: it ends normally
  size_t savedAt = 0;                  // the log line whose start talox.ini holds (the number of lines: the end)
  int openSince = -1;                  // the line that opened the session open there; -1: none
  Files lists{};                       // lists after the run
};

struct FailingLine {
  std::string name{};
  Files board{};
  std::vector<std::string> log{};  // lines, each ended by CR LF
  std::function<void(Board&)> setUp{};
  std::vector<Step> steps{};
};
void PrintTo(const FailingLine& c, std::ostream* os) { *os << c.name; }

int32_t offsetOf(const std::vector<std::string>& log, size_t line) {
  size_t offset = 0;
  for (size_t i = 0; i < line && i < log.size(); ++i) offset += log[i].size() + 2;
  return static_cast<int32_t>(offset);
}

std::string joined(const std::vector<std::string>& log) {
  std::string text;
  for (const std::string& l : log) text += l + "\r\n";
  return text;
}

void removeDir(Board& b, const std::string& rel) { ASSERT_EQ(::rmdir(b.path(rel).c_str()), 0) << rel; }

const std::string tooManyAliases = [] {
  std::string control;
  for (int i = 0; i < 151; ++i) control += "ALIAS OLD" + std::to_string(i) + " NEW" + std::to_string(i) + ".ZIP\r\n";
  return control;
}();

// Areas X (a list of X.ZIP, no TALOX.TMP can be made there), Y (no list)
// and A, each directory holding the files a mask finds.
const Files threeAreas = {{"talox.cfg", crlf({"AREACFG X", "AREACFG Y", "AREACFG A"})},
                          {"VOREL!.CTL", ""},
                          {"X/FILES.BBS", crlf({"X.ZIP [001]"})},
                          {"X/A.ZIP", ""},
                          {"X/X.ZIP", ""},
                          {"Y/Y.ZIP", ""},
                          {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
                          {"A/A.ZIP", ""}};
const auto blockX = [](Board& b) { b.makeDir("X/TALOX.TMP"); };
const auto unblockX = [](Board& b) { removeDir(b, "X/TALOX.TMP"); };
const auto giveYAList = [](Board& b) { b.put("Y/FILES.BBS", crlf({"Y.ZIP [000]"})); };

// Each run as the unprivileged user, whom the modes bind; every expectation
// follows from the log line by line, one rewrite per count.
class FailingLineTest : public ::testing::TestWithParam<FailingLine> {};

TEST_P(FailingLineTest, CountsTheLinesInFrontThenTheLineOnceAfterTheMend) {
  const FailingLine& c = GetParam();
  Board board;
  board.put(c.board);
  board.put("vorel.log", joined(c.log));
  if (c.setUp) c.setUp(board);
  for (size_t s = 0; s < c.steps.size(); ++s) {
    const Step& step = c.steps[s];
    SCOPED_TRACE("run " + std::to_string(s + 1));
    if (step.mend) step.mend(board);
    if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
    Outcome r = board.run({"vorel.log"}, {.unprivileged = true});
    ASSERT_FALSE(r.notEntered) << "nobody cannot run talox in the board: " << r.err;
    const bool found = step.printed.find("\x04 FREQ") != std::string::npos;
    if (step.failure.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.console(), opening(s == 0) + step.printed + closing(found));
    } else {
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_EQ(r.out, opening(s == 0) + step.printed + line(step.failure));
    }
    const int32_t offset = offsetOf(c.log, step.savedAt);
    EXPECT_EQ(board.read("talox.ini"),
              stateFile(offset, step.openSince < 0 ? noCarry : offset - offsetOf(c.log, step.openSince)));
    for (const auto& [rel, bytes] : step.lists) EXPECT_EQ(board.read(rel), bytes) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, FailingLineTest, ::testing::Values(
    // The second send reaches a list that is missing; the first one's
    // count is made and reported, the second's start is saved.
    FailingLine{.name = "SecondSendReachesAMissingList",
                .board = {{"talox.cfg", crlf({"AREACFG ONE", "AREACFG TWO"})},
                          {"VOREL!.CTL", ""},
                          {"ONE/FILES.BBS", crlf({"A.ZIP [001]", "B.ZIP [001]"})},
                          {"ONE/A.ZIP", ""},
                          {"TWO/B.ZIP", ""}},
                .log = {"SEARCHING *.ZIP", "Z-SEND A.ZIP", "Z-SEND B.ZIP", "DONE,"},
                .steps = {{.printed = freq("A.ZIP", "ONE\\FILES.BBS"),
                           .failure = "Cannot open file 'TWO\\FILES.BBS'",
                           .savedAt = 2,
                           .openSince = 0,
                           .lists = {{"ONE/FILES.BBS", crlf({"A.ZIP [002]", "B.ZIP [001]"})}}},
                          {.mend = [](Board& b) { b.put("TWO/FILES.BBS", crlf({"B.ZIP [007]"})); },
                           .printed = freq("B.ZIP", "TWO\\FILES.BBS"),
                           .savedAt = 4,
                           .lists = {{"ONE/FILES.BBS", crlf({"A.ZIP [002]", "B.ZIP [001]"})},
                                     {"TWO/FILES.BBS", crlf({"B.ZIP [008]"})}}}}},
    FailingLine{.name = "SecondSendReachesAListItMayNotRead",
                .board = {{"talox.cfg", crlf({"AREACFG ONE", "AREACFG TWO"})},
                          {"VOREL!.CTL", ""},
                          {"ONE/FILES.BBS", crlf({"A.ZIP [001]", "B.ZIP [001]"})},
                          {"ONE/A.ZIP", ""},
                          {"TWO/B.ZIP", ""},
                          {"TWO/FILES.BBS", crlf({"B.ZIP [007]"})}},
                .log = {"SEARCHING *.ZIP", "Z-SEND A.ZIP", "Z-SEND B.ZIP", "DONE,"},
                .setUp = [](Board& b) { b.chmod("TWO/FILES.BBS", 0); },
                .steps = {{.printed = freq("A.ZIP", "ONE\\FILES.BBS"),
                           .failure = "Cannot open file 'TWO\\FILES.BBS'",
                           .savedAt = 2,
                           .openSince = 0,
                           .lists = {{"ONE/FILES.BBS", crlf({"A.ZIP [002]", "B.ZIP [001]"})}}},
                          {.mend = [](Board& b) { b.chmod("TWO/FILES.BBS", 0644); },
                           .printed = freq("B.ZIP", "TWO\\FILES.BBS"),
                           .savedAt = 4,
                           .lists = {{"ONE/FILES.BBS", crlf({"A.ZIP [002]", "B.ZIP [001]"})},
                                     {"TWO/FILES.BBS", crlf({"B.ZIP [008]"})}}}}},
    // X's list is read first (line 1 reaches it without a count) and would
    // fail at line 3; Y's, reached first by line 2, fails first.
    FailingLine{.name = "MissingListReachedBeforeABlockedListGoesUp",
                .board = threeAreas,
                .log = {"SEARCHING *.ZIP", "Z-SEND A.ZIP", "Z-SEND Y.ZIP", "Z-SEND X.ZIP", "DONE,"},
                .setUp = blockX,
                .steps = {{.printed = freq("A.ZIP", "A\\FILES.BBS"),
                           .failure = "Cannot open file 'Y\\FILES.BBS'",
                           .savedAt = 2,
                           .openSince = 0,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})}, {"X/FILES.BBS", crlf({"X.ZIP [001]"})}}},
                          {.mend = giveYAList,
                           .printed = freq("Y.ZIP", "Y\\FILES.BBS"),
                           .failure = "Cannot open file 'X\\TALOX.TMP'",
                           .savedAt = 3,
                           .openSince = 0,
                           .lists = {{"Y/FILES.BBS", crlf({"Y.ZIP [001]"})}, {"X/FILES.BBS", crlf({"X.ZIP [001]"})}}},
                          {.mend = unblockX,
                           .printed = freq("X.ZIP", "X\\FILES.BBS"),
                           .savedAt = 5,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})},
                                     {"X/FILES.BBS", crlf({"X.ZIP [002]"})},
                                     {"Y/FILES.BBS", crlf({"Y.ZIP [001]"})}}}}},
    FailingLine{.name = "BlockedListGoesUpBeforeAMissingListIsReached",
                .board = threeAreas,
                .log = {"SEARCHING *.ZIP", "Z-SEND A.ZIP", "Z-SEND X.ZIP", "Z-SEND Y.ZIP", "DONE,"},
                .setUp = blockX,
                .steps = {{.printed = freq("A.ZIP", "A\\FILES.BBS"),
                           .failure = "Cannot open file 'X\\TALOX.TMP'",
                           .savedAt = 2,
                           .openSince = 0,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})}, {"X/FILES.BBS", crlf({"X.ZIP [001]"})}}},
                          {.mend = unblockX,
                           .printed = freq("X.ZIP", "X\\FILES.BBS"),
                           .failure = "Cannot open file 'Y\\FILES.BBS'",
                           .savedAt = 3,
                           .openSince = 0,
                           .lists = {{"X/FILES.BBS", crlf({"X.ZIP [002]"})}}},
                          {.mend = giveYAList,
                           .printed = freq("Y.ZIP", "Y\\FILES.BBS"),
                           .savedAt = 5,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})},
                                     {"X/FILES.BBS", crlf({"X.ZIP [002]"})},
                                     {"Y/FILES.BBS", crlf({"Y.ZIP [001]"})}}}}},
    // Every send reaches X, where no TALOX.TMP can be made, but nothing goes
    // up there: the run ends normally.
    FailingLine{.name = "NoTemporaryFileWhereNothingGoesUp",
                .board = {{"talox.cfg", crlf({"AREACFG A", "AREACFG X"})},
                          {"VOREL!.CTL", ""},
                          {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
                          {"X/FILES.BBS", crlf({"X.ZIP [001]"})}},
                .log = {"SEARCHING A.ZIP", "Z-SEND A.ZIP", "Z-SEND A.ZIP", "DONE,"},
                .setUp = blockX,
                .steps = {{.printed = freq("A.ZIP", "A\\FILES.BBS") + freq("A.ZIP", "A\\FILES.BBS"),
                           .savedAt = 4,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [003]"})}, {"X/FILES.BBS", crlf({"X.ZIP [001]"})}}}}},
    // A read-only area, reached by the first send without a count, goes
    // up at the second.
    FailingLine{.name = "ReadOnlyAreaGoesUp",
                .board = {{"talox.cfg", crlf({"AREACFG A", "AREACFG R"})},
                          {"VOREL!.CTL", ""},
                          {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
                          {"R/FILES.BBS", crlf({"R.ZIP [001]"})}},
                .log = {"SEARCHING A.ZIP", "Z-SEND A.ZIP", "SEARCHING R.ZIP", "Z-SEND R.ZIP", "Z-SEND A.ZIP", "DONE,"},
                .setUp =
                    [](Board& b) {
                      b.chmod("R/FILES.BBS", 0444);
                      b.chmod("R", 0555);
                    },
                .steps = {{.printed = freq("A.ZIP", "A\\FILES.BBS"),
                           .failure = "Cannot open file 'R\\TALOX.TMP'",
                           .savedAt = 3,
                           .openSince = 0,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})}, {"R/FILES.BBS", crlf({"R.ZIP [001]"})}}},
                          {.mend =
                               [](Board& b) {
                                 b.chmod("R", 0755);
                                 b.chmod("R/FILES.BBS", 0644);
                               },
                           .printed = freq("R.ZIP", "R\\FILES.BBS") + freq("A.ZIP", "A\\FILES.BBS"),
                           .savedAt = 6,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [003]"})}, {"R/FILES.BBS", crlf({"R.ZIP [002]"})}}}}},
    // What the scan prints stays in log order: the failing line's own
    // request comes before the message, a later line's is not printed; the
    // next run, which reads the session again, prints it for every request.
    FailingLine{.name = "LinesTheScanPrintedKeepTheirPlace",
                .board = {{"talox.cfg", crlf({"AREACFG A", "AREACFG X"})},
                          {"VOREL!.CTL", tooManyAliases},
                          {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
                          {"X/FILES.BBS", crlf({"X.ZIP [001]"})}},
                .log = {"SEARCHING A.ZIP", "Z-SEND A.ZIP", "Z-SEND X.ZIP SEARCHING X.ZIP", "SEARCHING C.ZIP",
                        "Z-SEND C.ZIP", "DONE,"},
                .setUp = blockX,
                .steps = {{.printed = line("Too many aliases.") + freq("A.ZIP", "A\\FILES.BBS") + line("Too many aliases."),
                           .failure = "Cannot open file 'X\\TALOX.TMP'",
                           .savedAt = 2,
                           .openSince = 0,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})}, {"X/FILES.BBS", crlf({"X.ZIP [001]"})}}},
                          {.mend = unblockX,
                           .printed = line("Too many aliases.") + line("Too many aliases.") +
                                      freq("X.ZIP", "X\\FILES.BBS") + line("Too many aliases."),
                           .savedAt = 6,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})}, {"X/FILES.BBS", crlf({"X.ZIP [002]"})}}}}},
    // The failing line's own request opens its session: no session is open
    // in front of it, and the next run reads from the line itself.
    FailingLine{.name = "FailingLineOpensItsSession",
                .board = {{"talox.cfg", crlf({"AREACFG A", "AREACFG X"})},
                          {"VOREL!.CTL", ""},
                          {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
                          {"X/FILES.BBS", crlf({"X.ZIP [001]"})}},
                .log = {"SEARCHING A.ZIP", "Z-SEND A.ZIP", "DONE,", "Z-SEND X.ZIP SEARCHING X.ZIP", "DONE,"},
                .setUp = blockX,
                .steps = {{.printed = freq("A.ZIP", "A\\FILES.BBS"),
                           .failure = "Cannot open file 'X\\TALOX.TMP'",
                           .savedAt = 3,
                           .openSince = -1,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})}}},
                          {.mend = unblockX,
                           .printed = freq("X.ZIP", "X\\FILES.BBS"),
                           .savedAt = 5,
                           .lists = {{"A/FILES.BBS", crlf({"A.ZIP [002]"})}, {"X/FILES.BBS", crlf({"X.ZIP [002]"})}}}}}),
    CaseName());

// --- more than a thousand sends ----------------------------------------------

// 2,500 sessions of one send each and one left open: every send counted
// once, every report in log order, and the offset saved at the log's end
// with the open session's carry. A second run counts nothing more.
TEST(E2eCommitLong, ThousandsOfSendsCountEachOnce) {
  const char* const names[] = {"A.ZIP", "B.ZIP", "AB.ZIP"};
  std::string log, reports;
  for (int i = 0; i < 2500; ++i) {
    log += session(names[i % 3]);
    reports += freq(names[i % 3], "A\\FILES.BBS");
  }
  const int32_t open = static_cast<int32_t>(log.size());
  log += crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP 1024 bytes"});
  reports += freq("A.ZIP", "A\\FILES.BBS");
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [000]", "B.ZIP [000]", "AB.ZIP [000]"})},
               {"vorel.log", log}});
  // A.ZIP is sent 835 times; B.ZIP 833 times, and it stands in AB.ZIP too,
  // sent 833 times: 1,666 counts, past 999 and round again.
  const std::string after = crlf({"A.ZIP [835]", "B.ZIP [833]", "AB.ZIP [666]"});
  const std::string state = stateFile(static_cast<int32_t>(log.size()), static_cast<int32_t>(log.size()) - open);
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.console() == transcript(true, reports, true)) << "the reports differ";
  EXPECT_EQ(board.read("A/FILES.BBS"), after);
  EXPECT_EQ(board.read("talox.ini"), state);

  Outcome again = board.run({"vorel.log"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.console(), transcript(false, "", false));
  EXPECT_EQ(board.read("A/FILES.BBS"), after);
  EXPECT_EQ(board.read("talox.ini"), state);
}

// One session, open throughout: a thousand sends, then one of B.ZIP whose
// list is too large to be written under the run's file size limit. The
// commit behind the thousandth send saved its offset when it replaced a
// list, and nothing when it replaced none; the failing commit adds
// nothing. Without the limit the next run counts the last send once.
struct LongRun {
  const char* name;
  bool firstCommitCounts;  // the thousand sends go up in A's list
};
void PrintTo(const LongRun& c, std::ostream* os) { *os << c.name; }

class ThousandthSend : public ::testing::TestWithParam<LongRun> {};

TEST_P(ThousandthSend, OffsetIsSavedBehindIt) {
  const LongRun& c = GetParam();
  std::string bigList = crlf({"B.ZIP [000] the large one"});
  while (bigList.size() < 1024 * 1024) bigList += "OTHER.ZIP [000] " + fill(100, 'o') + "\r\n";
  std::string log = crlf({"SEARCHING A.ZIP", "SEARCHING C.ZIP", "SEARCHING N.ZIP", "SEARCHING B.ZIP"});
  std::string reports;
  for (int i = 0; i < 1000; ++i) {
    const char* name = !c.firstCommitCounts ? "N.ZIP" : i % 2 == 0 ? "A.ZIP" : "C.ZIP";
    log += crlf({"Z-SEND " + std::string(name) + " 1024 bytes"});
    if (c.firstCommitCounts) reports += freq(name, "A\\FILES.BBS");
  }
  const int32_t thousandth = static_cast<int32_t>(log.size());
  log += crlf({"Z-SEND B.ZIP 1024 bytes", "DONE, 1001 files"});
  const std::string listA = crlf({"A.ZIP [000]", "C.ZIP [000]"});
  const std::string countedA = c.firstCommitCounts ? crlf({"A.ZIP [500]", "C.ZIP [500]"}) : listA;
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG B"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", listA},
               {"B/FILES.BBS", bigList},
               {"vorel.log", log},
               {"talox.ini", stateFile(0)}});

  Outcome r = board.run({"vorel.log"}, {.fileSizeLimit = 256 * 1024});
  EXPECT_NE(r.status, 0);
  if (r.status == 255) {
    EXPECT_EQ(r.lastLine(), "Cannot close file 'B\\TALOX.TMP'");
  } else {
    EXPECT_EQ(r.err.rfind("Runtime error " + std::to_string(r.status), 0), 0u) << r.err;
  }
  EXPECT_EQ(r.out.rfind(opening(false) + reports, 0), 0u) << "the first commit's reports are not all there";
  EXPECT_EQ(board.read("A/FILES.BBS"), countedA);
  EXPECT_TRUE(board.read("B/FILES.BBS") == bigList);
  EXPECT_EQ(board.read("talox.ini"), c.firstCommitCounts ? stateFile(thousandth, thousandth) : stateFile(0));

  Outcome next = board.run({"vorel.log"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.console(), transcript(false, freq("B.ZIP", "B\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), countedA);
  EXPECT_TRUE(board.read("B/FILES.BBS") == "B.ZIP [001] the large one" + bigList.substr(bigList.find("\r\n")));
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(log.size())));
}

INSTANTIATE_TEST_SUITE_P(E2e, ThousandthSend,
                         ::testing::Values(LongRun{"FirstCommitReplacesAList", true},
                                           LongRun{"FirstCommitReplacesNone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talox::e2e
