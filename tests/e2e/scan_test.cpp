// The log as the scanner reads it: keywords, what a request line records, the
// slots of a session, and where a line ends for the scanner.
#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

// SEARCHING lines for the names <prefix>001.ZIP up to <prefix><n>.ZIP.
std::string requests(const std::string& prefix, int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", i);
    text += "SEARCHING " + prefix + number + ".ZIP\r\n";
  }
  return text;
}

class Scan : public ::testing::TestWithParam<OneArea> {};

TEST_P(Scan, Run) { runOneArea(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2e, Scan, ::testing::Values(
    OneArea{.name = "KeywordsInLowerCase",
            .list = crlf({"ALLFILES.ZIP [001]"}),
            .log = crlf({"searching allfiles.zip", "z-send allfiles.zip", "done, 1 file"}),
            .after = crlf({"ALLFILES.ZIP [002]"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "CharacterAfterTheKeywordIsDropped",
            .list = crlf({"A.ZIP [001]", "B.ZIP [001]"}),
            .log = crlf({"SEARCHING\tA.ZIP", "SEARCHINGB.ZIP", "Z-SEND A.ZIP", "Z-SEND B.ZIP", "Z-SEND .ZIP"}),
            .after = crlf({"A.ZIP [003]", "B.ZIP [002]"}),
            .counted = {"A.ZIP", ".ZIP"}},
    OneArea{.name = "PathIsCutToItsBareName",
            .list = crlf({"NEWS.ZIP [001]", "README.TXT [001]"}),
            .log = crlf({"SEARCHING C:\\FILES\\NEWS.ZIP", "SEARCHING D:README.TXT", "Z-SEND NEWS.ZIP",
                         "Z-SEND README.TXT"}),
            .after = crlf({"NEWS.ZIP [002]", "README.TXT [002]"}),
            .counted = {"NEWS.ZIP", "README.TXT"}},
    OneArea{.name = "SlashIsASeparator",
            .list = crlf({"B.ZIP [001]"}),
            .log = crlf({"SEARCHING /srv/files/B.ZIP", "Z-SEND B.ZIP"}),
            .after = crlf({"B.ZIP [002]"}),
            .counted = {"B.ZIP"}},
    // A name is recorded whole: a request for the .gz file counts no line of
    // the .xz one.
    OneArea{.name = "LongNameIsRecordedWhole",
            .list = crlf({"linux-6.1.tar.gz [001]", "linux-6.1.tar.xz [005]"}),
            .log = session("linux-6.1.tar.gz"),
            .after = crlf({"linux-6.1.tar.gz [002]", "linux-6.1.tar.xz [005]"}),
            .counted = {"LINUX-6.1.TAR.GZ"}},
    OneArea{.name = "TrailingBlanksStayInTheName",
            .list = crlf({"A.ZIP  [001]"}),
            .log = crlf({"SEARCHING A.ZIP  ", "Z-SEND A.ZIP 1024", "Z-SEND A.ZIP  1024"}),
            .after = crlf({"A.ZIP  [002]"}),
            .counted = {"A.ZIP  "}},
    // One send is one download, however often the session asked for it.
    OneArea{.name = "SameNameTwiceCountsOnce",
            .list = crlf({"A.ZIP [001]"}),
            .log = crlf({"SEARCHING A.ZIP", "SEARCHING A.ZIP", "Z-SEND A.ZIP"}),
            .after = crlf({"A.ZIP [002]"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "EverySendLineCounts",
            .list = crlf({"A.ZIP [001]"}),
            .log = crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP", "H-SEND A.ZIP"}),
            .after = crlf({"A.ZIP [003]"}),
            .counted = {"A.ZIP", "A.ZIP"}},
    OneArea{.name = "RequestIsRecordedBeforeTheSendOnItsLine",
            .list = crlf({"A.ZIP [001]"}),
            .log = crlf({"Z-SEND A.ZIP SEARCHING A.ZIP"}),
            .after = crlf({"A.ZIP [002]"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "SendIsCheckedBeforeTheSessionEndsOnItsLine",
            .list = crlf({"A.ZIP [001]"}),
            .log = crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP DONE, 1 file", "Z-SEND A.ZIP"}),
            .after = crlf({"A.ZIP [002]"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "SendWithoutRequestCountsNothing",
            .list = crlf({"A.ZIP [001]"}),
            .log = crlf({"SEARCHING A.ZIP", "DONE, 0 files", "Z-SEND A.ZIP"}),
            .after = crlf({"A.ZIP [001]"})},
    // Slot 150 is the last; an empty request takes a slot of its own.
    OneArea{.name = "RequestBeyondSlot150IsDropped",
            .list = crlf({"LAST.ZIP [001]", "R150.ZIP [001]"}),
            .log = requests("R", 150) +
                   crlf({"SEARCHING LAST.ZIP", "Z-SEND LAST.ZIP", "Z-SEND R150.ZIP", "DONE,",
                         "SEARCHING LAST.ZIP", "Z-SEND LAST.ZIP"}),
            .after = crlf({"LAST.ZIP [002]", "R150.ZIP [002]"}),
            .counted = {"R150.ZIP", "LAST.ZIP"}},
    // "." and ".." name no file: such a request takes its slot and counts
    // nothing, however many send lines begin with a dot.
    OneArea{.name = "DirectoryNamesTakeASlotAndCountNothing",
            .list = crlf({"LAST.ZIP [001]", "R148.ZIP [001]", "TWO..DOTS [001]"}),
            .log = crlf({"SEARCHING ../../..", "SEARCHING /srv/files/."}) + requests("R", 148) +
                   crlf({"SEARCHING LAST.ZIP", "Z-SEND ./x", "Z-SEND ../x", "Z-SEND LAST.ZIP", "Z-SEND R148.ZIP"}),
            .after = crlf({"LAST.ZIP [001]", "R148.ZIP [002]", "TWO..DOTS [001]"}),
            .counted = {"R148.ZIP"}},
    OneArea{.name = "EmptyRequestTakesASlot",
            .list = crlf({"LAST.ZIP [001]", "R149.ZIP [001]"}),
            .log = crlf({"12:00 SEARCHING"}) + requests("R", 149) +
                   crlf({"SEARCHING LAST.ZIP", "Z-SEND LAST.ZIP", "Z-SEND R149.ZIP"}),
            .after = crlf({"LAST.ZIP [001]", "R149.ZIP [002]"}),
            .counted = {"R149.ZIP"}},
    // The scan stops in front of 0x1A, and the offset stays there.
    // "DONE" without its comma ends no session, so a request for UNDONE.ZIP
    // stays recorded up to its send.
    OneArea{.name = "DoneWithoutCommaEndsNoSession",
            .list = crlf({"UNDONE.ZIP [001]"}),
            .log = crlf({"SEARCHING UNDONE.ZIP", "Searching UNDONE.ZIP", "DONE 0 files", "Z-SEND UNDONE.ZIP 10",
                         "DONE, 1 file(s) sent", "Z-SEND UNDONE.ZIP 10"}),
            .after = crlf({"UNDONE.ZIP [002]"}),
            .counted = {"UNDONE.ZIP"}},
    // 0x1A is a byte of a log line like any other: a request for a name that
    // holds it is counted, and the log goes on being read behind it.
    OneArea{.name = "StopByteInTheLogIsOrdinary",
            .list = crlf({"A\x1A.ZIP [001]", "B.ZIP [001]"}),
            .log = "SEARCHING A\x1A.ZIP\r\nZ-SEND A\x1A.ZIP\x1A\r\n\x1A\r\nSEARCHING B.ZIP\r\nZ-SEND B.ZIP\r\n",
            .after = crlf({"A\x1A.ZIP [002]", "B.ZIP [002]"}),
            .counted = {"A\x1A.ZIP", "B.ZIP"}},
    // Only the first 255 characters of a line are looked at, and the rest of
    // a longer line is no line of its own.
    OneArea{.name = "KeywordsBeyondCharacter255AreNotSeen",
            .list = crlf({"A.ZIP [001]"}),
            .log = crlf({"SEARCHING A.ZIP", fill(243) + " Z-SEND A.ZIP", fill(300) + " DONE,",
                         fill(242) + " Z-SEND A.ZIP"}),
            .after = crlf({"A.ZIP [002]"}),
            .counted = {"A.ZIP"}},
    // A last line without its line end is still being written.
    OneArea{.name = "HalfWrittenLastLineIsLeft",
            .list = crlf({"A.ZIP [001]"}),
            .log = "SEARCHING A.ZIP\r\nZ-SEND A.ZIP",
            .after = crlf({"A.ZIP [001]"}),
            .offset = 17},
    OneArea{.name = "LineEndedByCrAloneIsWhole",
            .list = crlf({"A.ZIP [001]"}),
            .log = "SEARCHING A.ZIP\rZ-SEND A.ZIP\r",
            .after = crlf({"A.ZIP [002]"}),
            .counted = {"A.ZIP"}}),
    CaseName());

// The mailer finishes the line after the run: the next run handles it whole.
TEST(E2eScanLater, HalfWrittenLineIsHandledWholeByTheNextRun) {
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"ALLFILES.ZIP [001]"})},
               {"vorel.log", crlf({"+ session 1"}) + "SEARCHING ALLFI"}});
  Outcome first = board.run({"vorel.log"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.console(), transcript(true, "", false));
  EXPECT_EQ(board.read("talox.ini"), stateFile(13));

  board.append("vorel.log", "LES.ZIP\r\nZ-SEND ALLFILES.ZIP\r\nDONE,\r\n");
  Outcome second = board.run({"vorel.log"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.console(), transcript(false, freq("ALLFILES.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"ALLFILES.ZIP [002]"}));
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(board.read("vorel.log").size())));
}

// A run in the middle of a session saves the way back to its first request:
// the next run reads the session's requests again and counts the send that
// the mailer wrote after the first run.
TEST(E2eScanLater, SendWhoseRequestAnEarlierRunReadIsCounted) {
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP"})}});
  EXPECT_EQ(board.run({"vorel.log"}).status, 0);
  EXPECT_EQ(board.read("talox.ini"), stateFile(31, 31));
  board.append("vorel.log", crlf({"Z-SEND A.ZIP", "DONE,"}));
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(false, freq("A.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [003]"}));
  EXPECT_EQ(board.read("talox.ini"), stateFile(52));
}

}  // namespace
}  // namespace talox::e2e
