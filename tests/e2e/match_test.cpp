// Which lists a send line has counted: an exact name in every area, a mask in
// the areas whose directory holds a sent entry.
#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

class Match : public ::testing::TestWithParam<OneArea> {};

TEST_P(Match, Run) { runOneArea(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2e, Match, ::testing::Values(
    // A request without extension is sent when the sent name begins with it.
    OneArea{.name = "RequestWithoutExtension",
            .list = crlf({"ALLFILES.ZIP [001]", "ALLFILES.TXT [005]", "OTHER.ZIP [001]"}),
            .log = session("ALLFILES", "ALLFILES.ZIP"),
            .after = crlf({"ALLFILES.ZIP [002]", "ALLFILES.TXT [006]", "OTHER.ZIP [001]"}),
            .counted = {"ALLFILES"}},
    OneArea{.name = "SameDirectoryTwice",
            .cfg = crlf({"AREACFG a"}),
            .list = crlf({"A.ZIP [001]"}),
            .log = session("A.ZIP"),
            .after = crlf({"A.ZIP [003]"}),
            .counted = {"A.ZIP", "A.ZIP"}},
    OneArea{.name = "SubdirectoryFitsAMask",
            .list = crlf({"SUB.ZIP [001]"}),
            .log = session("*.ZIP", "SUB.ZIP"),
            .after = crlf({"SUB.ZIP [002]"}),
            .counted = {"SUB.ZIP"},
            .extra = {{"A/SUB.ZIP/INNER.ZIP", "zip"}}},
    OneArea{.name = "StarDotStarListsANameWithoutDot",
            .list = crlf({"README [001]"}),
            .log = session("*.*", "README"),
            .after = crlf({"README [002]"}),
            .counted = {"README"},
            .extra = {{"A/README", "read me"}}},
    // A name without a dot fits a mask as if it ended in one.
    OneArea{.name = "StarDotListsNamesWithoutExtension",
            .list = crlf({"README [001]", "A.ZIP [001]"}),
            .log = crlf({"SEARCHING *.", "Z-SEND A.ZIP", "Z-SEND README"}),
            .after = crlf({"README [002]", "A.ZIP [001]"}),
            .counted = {"README"},
            .extra = {{"A/README", ""}, {"A/A.ZIP", ""}}},
    OneArea{.name = "MaskWithoutDotMissesANameWithoutDot",
            .list = crlf({"README [001]"}),
            .log = crlf({"SEARCHING READ?E", "Z-SEND README", "SEARCHING READ?E.*", "Z-SEND README"}),
            .after = crlf({"README [002]"}),
            .counted = {"README"},
            .extra = {{"A/README", ""}}},
    OneArea{.name = "QuestionMarkIsOneCharacter",
            .list = crlf({"A.ZIP [001]", "AB.ZIP [001]"}),
            .log = crlf({"SEARCHING ?.ZIP", "Z-SEND AB.ZIP", "Z-SEND A.ZIP"}),
            .after = crlf({"A.ZIP [002]", "AB.ZIP [001]"}),
            .counted = {"A.ZIP"},
            .extra = {{"A/A.ZIP", ""}, {"A/AB.ZIP", ""}}},
    // Entries are found whatever their case and counted under the upper-case
    // name; an entry that begins the sent name is sent as well. A.Z raises
    // both lines; A.ZIP finds its line raised by this send already.
    OneArea{.name = "EveryEntryTheLineReports",
            .list = crlf({"A.ZIP [001]", "A.ZOO [001]"}),
            .log = session("A*", "A.ZIP"),
            .after = crlf({"A.ZIP [002]", "A.ZOO [002]"}),
            .counted = {"A.Z"},
            .extra = {{"A/a.z", ""}, {"A/a.zip", ""}}},
    OneArea{.name = "DotFilesAreListed",
            .list = crlf({".NFO [001]"}),
            .log = session(".*", ".NFO"),
            .after = crlf({".NFO [002]"}),
            .counted = {".NFO"},
            .extra = {{"A/.nfo", ""}}},
    OneArea{.name = "SentEntryWithoutCountedLine",
            .list = crlf({"A.ZIP [41] no field"}),
            .log = session("*.ZIP", "A.ZIP"),
            .after = crlf({"A.ZIP [41] no field"}),
            .extra = {{"A/A.ZIP", ""}}},
    OneArea{.name = "MaskWithoutAnEntryTouchesNothing",
            .list = crlf({"A.ZIP [001]"}),
            .log = session("*.ARJ", "A.ZIP"),
            .after = crlf({"A.ZIP [001]"}),
            .extra = {{"A/A.ZIP", ""}}}),
    CaseName());

// --- whole names on request -----------------------------------------------------

// A case run under both rules: names anywhere (the default) and
// MATCHNAMES WHOLE, which takes a name only where it stands whole, for the
// sent test and for the lines counted.
struct BothRules {
  std::string name;
  std::string list;
  std::string log;
  std::string afterWhole;
  std::vector<std::string> countedWhole;
  std::string afterAnywhere;
  std::vector<std::string> countedAnywhere;
};
void PrintTo(const BothRules& c, std::ostream* os) { *os << c.name; }

class WholeNames : public ::testing::TestWithParam<BothRules> {};

TEST_P(WholeNames, Run) {
  const BothRules& c = GetParam();
  {
    SCOPED_TRACE("MATCHNAMES WHOLE");
    runOneArea({.cfg = crlf({"MATCHNAMES WHOLE"}), .list = c.list, .log = c.log, .after = c.afterWhole,
                .counted = c.countedWhole});
  }
  SCOPED_TRACE("names anywhere");
  runOneArea({.list = c.list, .log = c.log, .after = c.afterAnywhere, .counted = c.countedAnywhere});
}

INSTANTIATE_TEST_SUITE_P(E2e, WholeNames, ::testing::Values(
    BothRules{.name = "NameInsideAnother",
              .list = crlf({"GL_KEYS.ZIP [001]", "KEYS.ZIP [001]"}),
              .log = session("KEYS.ZIP"),
              .afterWhole = crlf({"GL_KEYS.ZIP [001]", "KEYS.ZIP [002]"}),
              .countedWhole = {"KEYS.ZIP"},
              .afterAnywhere = crlf({"GL_KEYS.ZIP [002]", "KEYS.ZIP [002]"}),
              .countedAnywhere = {"KEYS.ZIP"}},
    // A name without a dot still reaches the names it begins with an extension.
    BothRules{.name = "RequestWithoutExtension",
              .list = crlf({"ALLFILES.ZIP [001]", "ALLFILESX.ZIP [001]", "ALLFILES [001]"}),
              .log = session("ALLFILES", "ALLFILES.ZIP"),
              .afterWhole = crlf({"ALLFILES.ZIP [002]", "ALLFILESX.ZIP [001]", "ALLFILES [002]"}),
              .countedWhole = {"ALLFILES"},
              .afterAnywhere = crlf({"ALLFILES.ZIP [002]", "ALLFILESX.ZIP [002]", "ALLFILES [002]"}),
              .countedAnywhere = {"ALLFILES"}},
    // LS.C is not sent by a send of LS.COM.
    BothRules{.name = "SentNameLongerThanTheRequest",
              .list = crlf({"LS.C [001]", "LS.COM [001]"}),
              .log = session("LS.C", "LS.COM"),
              .afterWhole = crlf({"LS.C [001]", "LS.COM [001]"}),
              .countedWhole = {},
              .afterAnywhere = crlf({"LS.C [002]", "LS.COM [002]"}),
              .countedAnywhere = {"LS.C"}},
    BothRules{.name = "NameWithADotThenAnotherExtension",
              .list = crlf({"FOO.TAR [001]", "FOO.TAR.GZ [001]"}),
              .log = crlf({"SEARCHING FOO.TAR", "Z-SEND FOO.TAR.GZ", "Z-SEND FOO.TAR", "DONE,"}),
              .afterWhole = crlf({"FOO.TAR [002]", "FOO.TAR.GZ [001]"}),
              .countedWhole = {"FOO.TAR"},
              .afterAnywhere = crlf({"FOO.TAR [003]", "FOO.TAR.GZ [003]"}),
              .countedAnywhere = {"FOO.TAR", "FOO.TAR"}},
    // Bytes from 128 on are name bytes.
    BothRules{.name = "BytesOfOtherCodePages",
              .list = crlf({"\xC9T\xC9.ZIP [001]", "\xE9\xC9T\xC9.ZIP [001]"}),
              .log = session("\xC9T\xC9.ZIP"),
              .afterWhole = crlf({"\xC9T\xC9.ZIP [002]", "\xE9\xC9T\xC9.ZIP [001]"}),
              .countedWhole = {"\xC9T\xC9.ZIP"},
              .afterAnywhere = crlf({"\xC9T\xC9.ZIP [002]", "\xE9\xC9T\xC9.ZIP [002]"}),
              .countedAnywhere = {"\xC9T\xC9.ZIP"}},
    BothRules{.name = "NameAtTheStartAndTheEndOfALine",
              .list = crlf({"C.DOC [001] notes", "[001] notes on BASIC.DOC", "[001] see c.doc"}),
              .log = session("C.DOC"),
              .afterWhole = crlf({"C.DOC [002] notes", "[001] notes on BASIC.DOC", "[002] see c.doc"}),
              .countedWhole = {"C.DOC"},
              .afterAnywhere = crlf({"C.DOC [002] notes", "[002] notes on BASIC.DOC", "[002] see c.doc"}),
              .countedAnywhere = {"C.DOC"}}),
    [](const ::testing::TestParamInfo<BothRules>& info) { return info.param.name; });

// --- one send, one download -----------------------------------------------------

// However many of the session's names a send line reports and a list line
// holds, the line gains one count for that send; a FREQ line names only a
// name that raised a line no earlier name of the send had raised.
class OneDownload : public ::testing::TestWithParam<OneArea> {};

TEST_P(OneDownload, Run) { runOneArea(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2e, OneDownload, ::testing::Values(
    OneArea{.name = "RequestAndMaskFindingOneFile",
            .list = crlf({"TESS-061.ZIP [001]", "TESS-062.ZIP [001]"}),
            .log = crlf({"SEARCHING TESS-061.ZIP", "SEARCHING TESS-06*.ZIP", "Z-SEND TESS-061.ZIP", "DONE,"}),
            .after = crlf({"TESS-061.ZIP [002]", "TESS-062.ZIP [001]"}),
            .counted = {"TESS-061.ZIP"},
            .extra = {{"A/tess-061.zip", ""}, {"A/tess-062.zip", ""}}},
    // The name without extension raises both lines; the whole name's line
    // is raised already.
    OneArea{.name = "RequestWithAndWithoutExtension",
            .list = crlf({"TESS-061.ZIP [001]", "TESS-061.TXT [001]"}),
            .log = crlf({"SEARCHING TESS-061", "SEARCHING TESS-061.ZIP", "Z-SEND TESS-061.ZIP", "DONE,"}),
            .after = crlf({"TESS-061.ZIP [002]", "TESS-061.TXT [002]"}),
            .counted = {"TESS-061"}},
    // The other way round each name raises a line of its own: two FREQ lines.
    OneArea{.name = "WholeNameFirstThenWithoutExtension",
            .list = crlf({"TESS-061.ZIP [001]", "TESS-061.TXT [001]"}),
            .log = crlf({"SEARCHING TESS-061.ZIP", "SEARCHING TESS-061", "Z-SEND TESS-061.ZIP", "DONE,"}),
            .after = crlf({"TESS-061.ZIP [002]", "TESS-061.TXT [002]"}),
            .counted = {"TESS-061.ZIP", "TESS-061"}},
    OneArea{.name = "SameNameThreeTimesInAnyCase",
            .list = crlf({"A.ZIP [001]"}),
            .log = crlf({"SEARCHING A.ZIP", "SEARCHING a.zip", "SEARCHING A.Zip", "Z-SEND A.ZIP", "DONE,"}),
            .after = crlf({"A.ZIP [002]"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "TwoNamesOnOneListLine",
            .list = crlf({"A.ZIP B.ZIP [001] the pair", "B.ZIP [001]"}),
            .log = crlf({"SEARCHING A.ZIP", "SEARCHING B.ZIP", "Z-SEND A.ZIP, Z-SEND B.ZIP", "DONE,"}),
            .after = crlf({"A.ZIP B.ZIP [002] the pair", "B.ZIP [002]"}),
            .counted = {"A.ZIP", "B.ZIP"}},
    // A second send of the file is a second download.
    OneArea{.name = "EachSendLineCountsOnce",
            .list = crlf({"A.ZIP [001]"}),
            .log = crlf({"SEARCHING A.ZIP", "SEARCHING A.ZIP", "Z-SEND A.ZIP", "H-SEND A.ZIP", "DONE,"}),
            .after = crlf({"A.ZIP [003]"}),
            .counted = {"A.ZIP", "A.ZIP"}}),
    CaseName());

TEST(E2eMatchSent, SendWithPathOrTwoBlanksIsNotTheName) {
  // Area A has no list: a rewrite would stop the run.
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/ALLFILES.ZIP", ""},
               {"vorel.log", crlf({"SEARCHING ALLFILES.ZIP", "Z-SEND C:\\IN\\ALLFILES.ZIP", "Z-SEND  ALLFILES.ZIP",
                                   "Z-SENDALLFILES.ZIP", "SEND ALLFILES.ZIP"})}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true, "", false));
}

// The areas before the one without a list are already counted. A directory
// in the list's place is no list either.
class MatchExact : public ::testing::TestWithParam<bool> {};

TEST_P(MatchExact, AreaWithoutListStopsTheRun) {
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG B", "AREACFG C"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"B/A.ZIP", ""},
               {"C/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", session("A.ZIP")},
               {"talox.ini", stateFile(0)}});
  const bool directory = GetParam();
  if (directory) board.makeDir("B/FILES.BBS");
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 255);
  // Every list is opened before the first is rewritten: nothing changed.
  EXPECT_EQ(r.out, opening(false) + line("Cannot open file 'B\\FILES.BBS'"));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [001]"}));
  EXPECT_EQ(board.read("C/FILES.BBS"), crlf({"A.ZIP [001]"}));
  EXPECT_FALSE(board.exists("B/TALOX.TMP"));
  EXPECT_EQ(board.exists("B/FILES.BBS"), directory);
  EXPECT_EQ(board.read("talox.ini"), stateFile(17, 17));  // the send line, and its request
}

INSTANTIATE_TEST_SUITE_P(E2e, MatchExact, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Directory" : "Missing"; });

// Area 1 holds A.ZIP and B.ZIP, area 2 a.zip, area 3 neither and has no list,
// area 4 does not exist.
TEST(E2eMatchMask, CountsOnlyTheAreasHoldingTheSentEntry) {
  Board board({{"talox.cfg", crlf({"AREACFG ONE", "AREACFG TWO", "AREACFG THREE", "AREACFG FOUR"})},
               {"VOREL!.CTL", ""},
               {"ONE/A.ZIP", "a"},
               {"ONE/B.ZIP", "b"},
               {"ONE/FILES.BBS", crlf({"A.ZIP [001] a", "B.ZIP [001] b"})},
               {"TWO/a.zip", "a"},
               {"TWO/FILES.BBS", crlf({"A.ZIP [007] a"})},
               {"THREE/C.TXT", "c"},
               {"vorel.log", crlf({"SEARCHING *.ZIP", "Z-SEND A.ZIP 1024 bytes", "DONE,"})}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(),
            transcript(true, freq("A.ZIP", "ONE\\FILES.BBS") + freq("A.ZIP", "TWO\\FILES.BBS"), true));
  EXPECT_EQ(board.read("ONE/FILES.BBS"), crlf({"A.ZIP [002] a", "B.ZIP [001] b"}));
  EXPECT_EQ(board.read("TWO/FILES.BBS"), crlf({"A.ZIP [008] a"}));
  EXPECT_FALSE(board.exists("THREE/FILES.BBS"));
  EXPECT_FALSE(board.exists("THREE/TALOX.TMP"));
}

TEST(E2eMatchMask, SentEntryInAnAreaWithoutListStopsTheRun) {
  Board board({{"talox.cfg", crlf({"AREACFG ONE", "AREACFG TWO"})},
               {"VOREL!.CTL", ""},
               {"ONE/A.ZIP", "a"},
               {"ONE/FILES.BBS", crlf({"A.ZIP [001] a"})},
               {"TWO/A.ZIP", "a"},
               {"vorel.log", crlf({"SEARCHING *.ZIP", "Z-SEND A.ZIP"})}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 255);
  // Checked before the first list is rewritten: ONE is not counted either.
  EXPECT_EQ(r.out, opening(true) + line("Cannot open file 'TWO\\FILES.BBS'"));
  EXPECT_EQ(board.read("ONE/FILES.BBS"), crlf({"A.ZIP [001] a"}));
}

// The report line for a long entry name is cut at 255 characters.
TEST(E2eMatchMask, LongReportLineIsCut) {
  const std::string name = fill(240, 'L') + ".ZIP";
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/" + name, ""},
               {"A/FILES.BBS", crlf({name + " [001]"})},
               {"vorel.log", crlf({"SEARCHING *.ZIP", "Z-SEND " + name})}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  std::string report = freq(name, "A\\FILES.BBS");
  EXPECT_EQ(r.console(), transcript(true, line(report.substr(0, 255)), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({name + " [002]"}));
}

// A request never reaches beyond the area: a request is cut to the name
// behind its last separator, so "../OUT/*.BBS" is the mask *.BBS of the area
// itself, and the directory itself and its parent are never entries.
TEST(E2eMatchMask, NeverLeavesTheArea) {
  Board board({{"talox.cfg", crlf({"AREACFG AREA"})},
               {"VOREL!.CTL", ""},
               {"OUT.ZIP", "outside"},
               {"OUT/FILES.BBS", crlf({"OUT.ZIP [001]"})},
               {"AREA/FILES.BBS", crlf({".. [001]", ". [001]", "OUT.ZIP [001]", "FILES.BBS [001]"})},
               {"vorel.log", crlf({"SEARCHING ../*.ZIP", "SEARCHING ../OUT/*.BBS", "SEARCHING ..*", "SEARCHING .?",
                                   "Z-SEND OUT.ZIP", "Z-SEND ../OUT.ZIP", "Z-SEND FILES.BBS", "Z-SEND .."})}});
  auto before = board.snapshot();
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true, freq("FILES.BBS", "AREA\\FILES.BBS"), true));
  auto after = board.snapshot();
  after.erase("talox.ini");
  before["AREA/FILES.BBS"] = "f:" + crlf({".. [001]", ". [001]", "OUT.ZIP [001]", "FILES.BBS [002]"});
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace talox::e2e
