// talox.cfg as a run reads it: the messages that stop a run, the lines that
// are passed over, the area table and the settings that change the lists.
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 0x20 : c; });
  return s;
}

// The entries of a snapshot, the state file left out.
std::vector<std::string> names(const std::map<std::string, std::string>& snapshot) {
  std::vector<std::string> list;
  for (const auto& [path, kind] : snapshot) {
    if (path != "talox.ini") list.push_back(path);
  }
  return list;
}

struct Refused {
  std::string name;
  std::optional<std::string> cfg;  // none: there is no talox.cfg
  std::string message;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class ConfigRefused : public ::testing::TestWithParam<Refused> {};

// The run stops before the state file or the log is touched.
TEST_P(ConfigRefused, StopsTheRun) {
  const Refused& c = GetParam();
  Board board({{"vorel.log", session("A.ZIP")}, {"A/FILES.BBS", crlf({"A.ZIP [001]"})}});
  if (c.cfg) board.put("talox.cfg", *c.cfg);
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, banner() + line("Reading Configuration...") + line(c.message));
  EXPECT_FALSE(board.exists("talox.ini"));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [001]"}));
}

const std::string unknownKey = "Cannot find parameter's in file 'talox.cfg'";

INSTANTIATE_TEST_SUITE_P(E2e, ConfigRefused, ::testing::Values(
    Refused{"Missing", std::nullopt, "Cannot read configuration file 'talox.cfg'"},
    Refused{"UnknownKey", crlf({"AREACFG A", "COUNTERLEN 3", "MAXAREAS 10"}), unknownKey},
    // A comment starts in the first column only: this is the key OLD.
    Refused{"IndentedComment", crlf({"  ; old setting"}), unknownKey},
    Refused{"AreaWithTrailingComment",
            crlf({"; file areas", "", "COUNTERLEN 3", "AREACFG FILES\\A ; main area"}),
            "Error in 'talox.cfg':  Line 4"},
    Refused{"AreaPathWithABlank", crlf({"AREACFG C:\\MY FILES"}), "Error in 'talox.cfg':  Line 1"},
    // Every line counts, a line ended by a bare CR as well.
    Refused{"LinesEndedByCrCount", "; c\r\rAREACFG A\r\n\r\nAREACFG A B\r\n", "Error in 'talox.cfg':  Line 5"},
    // The key is removed by its length from the TAB on: "G B" is left.
    Refused{"AreaIndentedByATab", crlf({"AREACFG A", "\tAREACFG B"}), "Error in 'talox.cfg':  Line 2"},
    // A bare LF ends a line as well.
    Refused{"LfEndsALine", "; areas\nAREACFG A\nAREACFG B C\n", "Error in 'talox.cfg':  Line 3"},
    // A counter width that no field can have stops the run at its line,
    // whatever the lines behind it hold.
    Refused{"WidthWithAComment", crlf({"AREACFG A", "COUNTERLEN   3   ; three digits"}), "Error in 'talox.cfg':  Line 2"},
    Refused{"WidthBehindATab", crlf({"AREACFG A", "COUNTERLEN\t3"}), "Error in 'talox.cfg':  Line 2"},
    Refused{"WidthZero", crlf({"COUNTERLEN 0"}), "Error in 'talox.cfg':  Line 1"},
    Refused{"WidthMinusOne", crlf({"COUNTERLEN -1"}), "Error in 'talox.cfg':  Line 1"},
    Refused{"Width254", crlf({"COUNTERLEN 254"}), "Error in 'talox.cfg':  Line 1"},
    Refused{"WidthFFInHex", crlf({"COUNTERLEN $FF"}), "Error in 'talox.cfg':  Line 1"},
    Refused{"WidthAWord", crlf({"COUNTERLEN three"}), "Error in 'talox.cfg':  Line 1"},
    Refused{"BadWidthBeforeAGoodOne", crlf({"AREACFG A", "COUNTERLEN x", "COUNTERLEN 3", "MAXAREAS 1"}),
            "Error in 'talox.cfg':  Line 2"}),
    CaseName());

TEST(E2eConfig, DirectoryInPlaceOfTheFileIsRefused) {
  Board board;
  board.makeDir("talox.cfg");
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, banner() + line("Reading Configuration...") + line("Cannot read configuration file 'talox.cfg'"));
}

class ConfigLines : public ::testing::TestWithParam<OneArea> {};

TEST_P(ConfigLines, Run) { runOneArea(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2e, ConfigLines, ::testing::Values(
    // Comments, lines of one word, blank lines, the two keys without effect,
    // the rest of a line beyond 255 characters, and what follows 0x1A.
    OneArea{.name = "PassedOverLines",
            .cfg = crlf({"  ;comment", "COUNTERLEN", "JUSTAWORD", "   ", "", "CREATEAREA YES", "createdescript no",
                         "COUNTERLEN 3" + fill(250, ' ') + "X"}) + "\x1A" "BOGUS 1\r\n",
            .list = crlf({"A.ZIP [001]"}),
            .log = session("A.ZIP"),
            .after = crlf({"A.ZIP [002]"}),
            .counted = {"A.ZIP"}},
    // The path is taken as a word: a TAB behind the key does no harm.
    OneArea{.name = "TabBetweenKeyAndPath",
            .cfg = crlf({"AREACFG\tA"}),
            .list = crlf({"A.ZIP [001]"}),
            .log = session("A.ZIP"),
            .after = crlf({"A.ZIP [003]"}),
            .counted = {"A.ZIP", "A.ZIP"}}),
    CaseName());

TEST(E2eConfig, EmptyFileMeansNoAreas) {
  Board board({{"talox.cfg", ""},
               {"VOREL!.CTL", ""},
               {"FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", session("A.ZIP")}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true, "", false));
  EXPECT_EQ(board.read("FILES.BBS"), crlf({"A.ZIP [001]"}));
}

// Configured paths are upper-cased and get their backslash; each name is then
// found on disk whatever its case, and the list keeps its own name.
TEST(E2eConfig, AreaPathsReachDirectoriesInAnyCase) {
  Board board;
  // The board's own absolute path when it fits in the line behind the key;
  // under a very long temporary directory, the same directory through the
  // run's working directory.
  std::string absolute = board.root() + "/abs/area";
  if (absolute.size() > 247) absolute = "/proc/self/cwd/abs/area";
  board.put({{"talox.cfg", crlf({"areacfg files\\new", "AREACFG Files/Old", "AREACFG FILES\\C\\",
                                 "AREACFG " + absolute})},
             {"VOREL!.CTL", ""},
             {"files/new/files.bbs", crlf({"A.ZIP [001] new"})},
             {"files/old/Files.Bbs", crlf({"A.ZIP [001] old"})},
             {"files/c/FILES.BBS", crlf({"A.ZIP [001] c"})},
             {"abs/area/FILES.BBS", crlf({"A.ZIP [001] absolute"})},
             {"vorel.log", session("A.ZIP")}});
  auto before = board.snapshot();
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true,
                                    freq("A.ZIP", "FILES\\NEW\\FILES.BBS") + freq("A.ZIP", "FILES/OLD\\FILES.BBS") +
                                        freq("A.ZIP", "FILES\\C\\FILES.BBS") +
                                        freq("A.ZIP", upper(absolute) + "\\FILES.BBS"),
                                    true));
  EXPECT_EQ(board.read("files/new/files.bbs"), crlf({"A.ZIP [002] new"}));
  EXPECT_EQ(board.read("files/old/Files.Bbs"), crlf({"A.ZIP [002] old"}));
  EXPECT_EQ(board.read("files/c/FILES.BBS"), crlf({"A.ZIP [002] c"}));
  EXPECT_EQ(board.read("abs/area/FILES.BBS"), crlf({"A.ZIP [002] absolute"}));
  // No new entry: each list was replaced under its own name.
  EXPECT_EQ(names(board.snapshot()), names(before));
}

// Of several names that differ in case only, the exact one wins, else the
// first in byte order.
TEST(E2eConfig, CaseOnlyTwinsResolveToOne) {
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG B"})},
               {"VOREL!.CTL", ""},
               {"A/files.bbs", crlf({"A.ZIP [001] lower"})},
               {"A/Files.bbs", crlf({"A.ZIP [001] mixed"})},
               {"B/files.bbs", crlf({"A.ZIP [001] lower"})},
               {"B/FILES.BBS", crlf({"A.ZIP [001] exact"})},
               {"vorel.log", session("A.ZIP")}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true, freq("A.ZIP", "A\\FILES.BBS") + freq("A.ZIP", "B\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/Files.bbs"), crlf({"A.ZIP [002] mixed"}));
  EXPECT_EQ(board.read("A/files.bbs"), crlf({"A.ZIP [001] lower"}));
  EXPECT_EQ(board.read("B/FILES.BBS"), crlf({"A.ZIP [002] exact"}));
  EXPECT_EQ(board.read("B/files.bbs"), crlf({"A.ZIP [001] lower"}));
}

// An area's path is held whole, as long as the 247 characters its line has
// behind the key, and gets its backslash at every length. A list's path and
// TALOX.TMP's, of more than 255 characters, are held whole too; only the
// report line naming such a list is cut at 255. The files that paths cut at
// 50 characters, or TALOX.TMP's path cut at 255, would have named stay as
// they were.
TEST(E2eConfig, AreaPathsAsLongAsTheirLines) {
  const std::string fifty = "AREA" + fill(46, 'F');
  const std::string deep = "DEEP/" + fill(60, 'D') + "/AREA";
  const std::string longest = fill(61, 'A') + "/" + fill(61, 'B') + "/" + fill(61, 'C') + "/" + fill(61, 'E');
  ASSERT_EQ(fifty.size(), 50u);
  ASSERT_EQ(longest.size(), 247u);
  const Files decoys = {{fifty + "FILES.BBS", crlf({"A.ZIP [001] glued to the path"})},
                        {deep.substr(0, 50) + "FILES.BBS", crlf({"A.ZIP [001] behind the cut path"})},
                        {longest + "/TALOX.T", "not a temporary file"}};
  Board board({{"talox.cfg", crlf({"AREACFG " + fifty, "AREACFG " + deep, "AREACFG " + longest})},
               {"VOREL!.CTL", ""},
               {fifty + "/FILES.BBS", crlf({"A.ZIP [001] fifty"})},
               {deep + "/FILES.BBS", crlf({"A.ZIP [001] deep"})},
               {longest + "/FILES.BBS", crlf({"A.ZIP [001] longest"})},
               {"vorel.log", session("A.ZIP")}});
  board.put(decoys);
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  const std::string longReport = freq("A.ZIP", longest + "\\FILES.BBS");
  ASSERT_GT(longReport.size(), 257u);
  EXPECT_EQ(r.console(), transcript(true,
                                    freq("A.ZIP", fifty + "\\FILES.BBS") + freq("A.ZIP", deep + "\\FILES.BBS") +
                                        line(longReport.substr(0, 255)),
                                    true));
  EXPECT_EQ(board.read(fifty + "/FILES.BBS"), crlf({"A.ZIP [002] fifty"}));
  EXPECT_EQ(board.read(deep + "/FILES.BBS"), crlf({"A.ZIP [002] deep"}));
  EXPECT_EQ(board.read(longest + "/FILES.BBS"), crlf({"A.ZIP [002] longest"}));
  for (const auto& [decoy, content] : decoys) EXPECT_EQ(board.read(decoy), content) << decoy;
  EXPECT_FALSE(board.exists(longest + "/TALOX.TMP"));
}

// 800 areas are kept; the 801st line is reported and dropped. The areas
// before the last are missing directories, which a mask passes over.
class AreaLimit : public ::testing::TestWithParam<int> {};

TEST_P(AreaLimit, KeepsTheFirst800) {
  const int lines = GetParam();
  std::string cfg;
  for (int i = 1; i < 800; ++i) cfg += "AREACFG NONE\r\n";
  cfg += "AREACFG A\r\n";
  if (lines > 800) cfg += "AREACFG B\r\n";
  Board board({{"talox.cfg", cfg},
               {"VOREL!.CTL", ""},
               {"A/X.ZIP", "zip"},
               {"A/FILES.BBS", crlf({"X.ZIP [001]"})},
               {"B/X.ZIP", "zip"},
               {"B/FILES.BBS", crlf({"X.ZIP [001]"})},
               {"vorel.log", crlf({"SEARCHING *.ZIP", "Z-SEND X.ZIP"})}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  std::string expected = opening(true);
  if (lines > 800) {
    const std::string afterConfig = line("Reading Configuration...");
    expected.insert(expected.find(afterConfig) + afterConfig.size(), line("Too many areas."));
  }
  EXPECT_EQ(r.console(), expected + freq("X.ZIP", "A\\FILES.BBS") + closing(true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"X.ZIP [002]"}));
  EXPECT_EQ(board.read("B/FILES.BBS"), crlf({"X.ZIP [001]"}));
}

INSTANTIATE_TEST_SUITE_P(E2e, AreaLimit, ::testing::Values(800, 801));

// The name of the list in every area.
struct ListName {
  std::string name;
  std::string cfg;
  std::string onDisk;  // the list's name in the area's directory
  std::string shown;   // as the report line names it
};

void PrintTo(const ListName& c, std::ostream* os) { *os << c.name; }

class DescriptFile : public ::testing::TestWithParam<ListName> {};

TEST_P(DescriptFile, NamesTheList) {
  const ListName& c = GetParam();
  Board board({{"talox.cfg", crlf({"AREACFG A", c.cfg})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"A/" + c.onDisk, crlf({"A.ZIP [005]"})},
               {"vorel.log", session("A.ZIP")}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true, freq("A.ZIP", "A\\" + c.shown), true));
  EXPECT_EQ(board.read("A/" + c.onDisk), crlf({"A.ZIP [006]"}));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [001]"}));
}

INSTANTIATE_TEST_SUITE_P(E2e, DescriptFile, ::testing::Values(
    ListName{"LowerCase", "descriptfile files.lst", "files.lst", "FILES.LST"},
    ListName{"LongerThan12Characters", "DESCRIPTFILE descriptions-of-the-area.bbs", "descriptions-of-the-area.bbs",
             "DESCRIPTIONS-OF-THE-AREA.BBS"},
    ListName{"WithABlank", "DESCRIPTFILE MY LIST", "MY LIST", "MY LIST"},
    ListName{"LastLineWins", "DESCRIPTFILE ONE.LST\r\nDESCRIPTFILE TWO.LST", "TWO.LST", "TWO.LST"}),
    CaseName());

}  // namespace
}  // namespace talox::e2e
