// The ALIAS lines of the mailer's control file, read at every request.
#include <cstdio>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

// Runs the whole program on a made-up board and compares its console output and the files it
// leaves behind. The parameterised cases vary the control file, the list and the log of a single
// area, and check through the counters which file a request was credited to. The other tests build
// their board by hand, to cover a control file that cannot be read, the choice of its path, the
// limit on aliases and a change between two runs.
class Alias : public ::testing::TestWithParam<OneArea> {};

// 119 characters, found on disk in any case.
const std::string longControl = "mailer/" + fill(50, 'm') + "/" + fill(50, 'n') + "/vorel!.ctl";

TEST_P(Alias, Run) { runOneArea(GetParam()); }

// The difference between .list and .after shows the credited file: in the first case ALL becomes
// FIRST.ZIP, which goes from 001 to 002, while SECOND.ZIP is sent too but stays at 001. A case
// without .counted expects equal lists, as where the blank behind ALLFILES keeps the request from
// matching its alias. The names in .counted are those the request has after aliasing, not those of
// the files: with the target ALL it is ALL that is reported, though ALLFILES.ZIP gets the count.
INSTANTIATE_TEST_SUITE_P(E2e, Alias, ::testing::Values(
    OneArea{.name = "FirstAliasWins",
            .control = crlf({"ALIAS ALL C:\\FILES\\FIRST.ZIP", "ALIAS ALL C:\\FILES\\SECOND.ZIP"}),
            .list = crlf({"FIRST.ZIP [001]", "SECOND.ZIP [001]"}),
            .log = crlf({"SEARCHING ALL", "Z-SEND FIRST.ZIP", "Z-SEND SECOND.ZIP"}),
            .after = crlf({"FIRST.ZIP [002]", "SECOND.ZIP [001]"}),
            .counted = {"FIRST.ZIP"}},
    OneArea{.name = "AnyCaseAndOtherLinesPassedOver",
            .control = crlf({"; The Vorel! control file", "Address 2:5020/1", "Inbound c:\\in", "alias",
                             "  alias allfiles c:\\files\\allfiles.zip"}),
            .list = crlf({"ALLFILES.ZIP [001]"}),
            .log = crlf({"SEARCHING AllFiles", "Z-SEND ALLFILES.ZIP"}),
            .after = crlf({"ALLFILES.ZIP [002]"}),
            .counted = {"ALLFILES.ZIP"}},
    // An alias without a target leaves the request as it was, and later
    // lines of that name are never reached.
    OneArea{.name = "AliasWithoutTarget",
            .control = crlf({"ALIAS ALL", "ALIAS ALL X.ZIP"}),
            .list = crlf({"X.ZIP [001]", "ALLFILES.ZIP [001]"}),
            .log = crlf({"SEARCHING ALL", "Z-SEND X.ZIP", "Z-SEND ALLFILES.ZIP"}),
            .after = crlf({"X.ZIP [001]", "ALLFILES.ZIP [002]"}),
            .counted = {"ALL"}},
    // The target's bare name is the part behind its last "\\", "/" or ":".
    OneArea{.name = "TargetWithAUnixPath",
            .control = crlf({"ALIAS DOOM /srv/bbs/files/games/doom19s.zip", "ALIAS MIX c:/games\\x:TETRIS.ZIP"}),
            .list = crlf({"DOOM19S.ZIP [001]", "TETRIS.ZIP [005]"}),
            .log = session("DOOM", "DOOM19S.ZIP") + session("MIX", "TETRIS.ZIP"),
            .after = crlf({"DOOM19S.ZIP [002]", "TETRIS.ZIP [006]"}),
            .counted = {"DOOM19S.ZIP", "TETRIS.ZIP"}},
    OneArea{.name = "RequestIsComparedWhole",
            .control = crlf({"ALIAS ALLFILES C:\\FILES\\ALLFILES.ZIP"}),
            .list = crlf({"ALLFILES.ZIP [001]"}),
            .log = crlf({"SEARCHING ALLFILES ", "Z-SEND ALLFILES.ZIP"}),
            .after = crlf({"ALLFILES.ZIP [001]"})},
    OneArea{.name = "CommentedAliasesDefineNothing",
            .control = crlf({";ALIAS A C:\\X.ZIP", "  ;ALIAS A C:\\X.ZIP"}),
            .list = crlf({"X.ZIP [001]"}),
            .log = crlf({"SEARCHING A", "Z-SEND X.ZIP"}),
            .after = crlf({"X.ZIP [001]"})},
    OneArea{.name = "SemicolonStartsTheTarget",
            .control = crlf({"ALIAS NEWS;NEWS.ZIP"}),
            .list = crlf({"NEWS.ZIP [001]"}),
            .log = crlf({"SEARCHING NEWS", "Z-SEND NEWS.ZIP"}),
            .after = crlf({"NEWS.ZIP [001]"})},
    // Behind a TAB the keyword's last letter is the name and the name the
    // target.
    OneArea{.name = "TabIndentedAliasShiftsItsWords",
            .control = crlf({"\tALIAS ALL X.ZIP"}),
            .list = crlf({"X.ZIP [001]", "ALLFILES.ZIP [001]"}),
            .log = crlf({"SEARCHING ALL", "Z-SEND X.ZIP", "DONE,", "SEARCHING S", "Z-SEND ALLFILES.ZIP"}),
            .after = crlf({"X.ZIP [001]", "ALLFILES.ZIP [002]"}),
            .counted = {"ALL"}},
    OneArea{.name = "LongNameMatchesWhole",
            .control = crlf({"ALIAS " + fill(60, 'N') + " X.ZIP"}),
            .list = crlf({"X.ZIP [001]"}),
            .log = session(fill(60, 'N'), "X.ZIP"),
            .after = crlf({"X.ZIP [002]"}),
            .counted = {"X.ZIP"}},
    // The bare name of a long Unix target stands beyond its 70th character.
    OneArea{.name = "LongUnixTarget",
            .control = crlf({"ALIAS KERNEL /srv/bbs/files/linux/kernel/stable/releases/v6.x/archives/linux-6.1.tar.gz"}),
            .list = crlf({"LINUX-6.1.TAR.GZ [001]", "LINUX-6.1.TAR.XZ [001]"}),
            .log = session("KERNEL", "linux-6.1.tar.gz"),
            .after = crlf({"LINUX-6.1.TAR.GZ [002]", "LINUX-6.1.TAR.XZ [001]"}),
            .counted = {"LINUX-6.1.TAR.GZ"}},
    OneArea{.name = "ControlFileBeyond100Characters",
            .cfg = crlf({"VL!CONFIG " + longControl}),
            .list = crlf({"X.ZIP [001]"}),
            .log = session("ALL", "X.ZIP"),
            .after = crlf({"X.ZIP [002]"}),
            .counted = {"X.ZIP"},
            .extra = {{longControl, crlf({"ALIAS ALL X.ZIP"})}}}),
    CaseName());

// The text in cfg is appended to a talox.cfg that already names area A, so an empty one leaves the
// control file's path at its default. The message is the console line without its line end.
struct MissingControl {
  std::string name;
  std::string cfg;
  std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name instead of
// the object's raw bytes.
void PrintTo(const MissingControl& c, std::ostream* os) { *os << c.name; }

class AliasMissing : public ::testing::TestWithParam<MissingControl> {};

// Only a request needs the control file: the run stops at the first one, and
// the saved offset stays.
TEST_P(AliasMissing, StopsAtTheFirstRequest) {
  const MissingControl& c = GetParam();
  // The log holds one finished session without a request, then two requests. The saved offset 0
  // makes the run start at the beginning of the log.
  Board board({{"talox.cfg", crlf({"AREACFG A"}) + c.cfg},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", crlf({"+ session", "Z-SEND A.ZIP", "DONE,", "SEARCHING A.ZIP", "SEARCHING B.ZIP"})},
               {"talox.ini", stateFile(0, 9)}});
  // A directory exists under the configured name, so finding the path is not enough: reading it as
  // a file has to fail. Only the third case names it; for the others it makes no difference.
  board.makeDir("DIRECTORY.CTL");
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 255);
  // The message stands once although the log has two requests, which shows that the second was
  // never reached.
  EXPECT_EQ(r.out, opening(false) + line(c.message));
  // The offset of the failing session's start is saved: the session before
  // it is not read again.
  const std::string before = crlf({"+ session", "Z-SEND A.ZIP", "DONE,"});
  // The three lines take 11, 14 and 7 bytes with their line ends, so the offset moves from 0 to
  // 32, the first byte of "SEARCHING A.ZIP".
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(before.size())));
}

// The messages give the path in upper case and with backslashes, however talox.cfg spells it.
INSTANTIATE_TEST_SUITE_P(E2e, AliasMissing, ::testing::Values(
    MissingControl{"Default", "", "Cannot read file 'VOREL!.CTL'"},
    MissingControl{"Configured", crlf({"VL!CONFIG mailer\\vorel.ctl"}), "Cannot read file 'MAILER\\VOREL.CTL'"},
    MissingControl{"Directory", crlf({"VL!CONFIG directory.ctl"}), "Cannot read file 'DIRECTORY.CTL'"}),
    CaseName());

// The board has no control file at all, yet the run succeeds, because no SEARCHING line comes
// before the transfer.
TEST(E2eAliasFile, NotNeededWithoutRequests) {
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", crlf({"+ session", "Z-SEND A.ZIP", "DONE,"})}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true, "", false));
}

// The configured path is found on disk in any case; the last VL!CONFIG wins.
TEST(E2eAliasFile, ConfiguredPathInAnyCase) {
  // VOREL!.CTL is a decoy: it exists and is configured first, but its alias leads to WRONG.ZIP.
  // The second line wins although its keyword is in lower case, and its backslash and capitals
  // still have to lead to mailer/vorel.ctl.
  Board board({{"talox.cfg", crlf({"AREACFG A", "VL!CONFIG VOREL!.CTL", "vl!config Mailer\\Vorel.Ctl"})},
               {"VOREL!.CTL", crlf({"ALIAS ALL C:\\WRONG.ZIP"})},
               {"mailer/vorel.ctl", crlf({"ALIAS ALL C:\\FILES\\RIGHT.ZIP"})},
               {"A/FILES.BBS", crlf({"WRONG.ZIP [001]", "RIGHT.ZIP [001]"})},
               {"vorel.log", crlf({"SEARCHING ALL", "Z-SEND WRONG.ZIP", "Z-SEND RIGHT.ZIP"})}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true, freq("RIGHT.ZIP", "A\\FILES.BBS"), true));
  // Both files were sent, so only the alias decides which counter moves. WRONG.ZIP would stand at
  // 002 had the first VL!CONFIG been used.
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"WRONG.ZIP [001]", "RIGHT.ZIP [002]"}));
}

// 150 aliases are read; beyond them every request reports the excess and the
// 151st alias is not used.
class AliasLimit : public ::testing::TestWithParam<int> {};

// The expected counters are the same for 150 and 151 aliases; only the console output tells the
// two cases apart.
TEST_P(AliasLimit, Keeps150) {
  const int count = GetParam();
  std::string control;
  for (int i = 1; i <= count; ++i) {
    char entry[64];
    // An entry is 30 characters plus the terminator, well within the buffer. Numbering from 1
    // makes the alias number its position in the file, so N151 is the first one beyond the limit.
    std::snprintf(entry, sizeof entry, "ALIAS N%03d C:\\FILES\\T%03d.ZIP\r\n", i, i);
    control += entry;
  }
  // The list has an entry called N151 so that the unaliased request can still be credited. If the
  // 151st alias were used, T151.ZIP would be counted instead.
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", control},
               {"A/FILES.BBS", crlf({"T150.ZIP [001]", "T151.ZIP [001]", "N151 [001]"})},
               {"vorel.log", crlf({"SEARCHING N150", "Z-SEND T150.ZIP", "SEARCHING N151", "Z-SEND T151.ZIP",
                                   "Z-SEND N151"})}});
  Outcome r = board.run({"vorel.log"});
  // With 151 aliases the line is expected ahead of both credited requests, since the excess is
  // reported anew at each request.
  const std::string excess = count > 150 ? line("Too many aliases.") : "";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console(), transcript(true,
                                    excess + freq("T150.ZIP", "A\\FILES.BBS") + excess +
                                        freq("N151", "A\\FILES.BBS"),
                                    true));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"T150.ZIP [002]", "T151.ZIP [001]", "N151 [002]"}));
}

// The last count that fits and the first that does not.
INSTANTIATE_TEST_SUITE_P(E2e, AliasLimit, ::testing::Values(150, 151));

// Each run reads the control file as it is then.
TEST(E2eAliasFile, ChangedBetweenRuns) {
  // Both files are sent in each session, so the alias in force at that moment decides which one is
  // counted.
  const std::string sessionAll = crlf({"SEARCHING ALL", "Z-SEND ONE.ZIP", "Z-SEND TWO.ZIP", "DONE,"});
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", crlf({"ALIAS ALL ONE.ZIP"})},
               {"A/FILES.BBS", crlf({"ONE.ZIP [001]", "TWO.ZIP [001]"})},
               {"vorel.log", sessionAll}});
  Outcome first = board.run({"vorel.log"});
  EXPECT_EQ(first.console(), transcript(true, freq("ONE.ZIP", "A\\FILES.BBS"), true));
  board.put("VOREL!.CTL", crlf({"ALIAS ALL TWO.ZIP"}));
  // The same session is added behind the first, and the second run has to take up the log where
  // the first one stopped.
  board.append("vorel.log", sessionAll);
  Outcome second = board.run({"vorel.log"});
  EXPECT_EQ(second.console(), transcript(false, freq("TWO.ZIP", "A\\FILES.BBS"), true));
  // TWO.ZIP at 002 also proves that the first session was not read again: under the new alias it
  // would have raised the counter to 003.
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"ONE.ZIP [002]", "TWO.ZIP [002]"}));
}

}  // namespace
}  // namespace talox::e2e
