// Line ends as the files of a board on this system have them: a board whose
// files all end their lines in LF alone counts exactly what its CR LF twin
// counts, and every list keeps its own line ends byte for byte.
#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

// The bytes with every CR LF turned into a lone LF.
std::string lfOnly(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

// A board with two areas, a talox.cfg that begins with a comment, aliases
// (one with a Unix path as its target), lists whose descriptions run over
// several lines (and name other files there), and three sessions.
Files crlfBoard() {
  return {
      {"talox.cfg", crlf({"; areas of the board", "AREACFG FILES\\GAMES", "; the documents",
                          "AREACFG files\\docs", "COUNTERLEN 3", "VL!CONFIG VOREL!.CTL"})},
      {"VOREL!.CTL", crlf({"; magic names", "Alias ALLFILES  c:\\files\\docs\\ALLFILES.ZIP",
                           "ALIAS DOOM /srv/bbs/files/games/doom19s.zip"})},
      {"FILES/GAMES/FILES.BBS", crlf({"DOOM19S.ZIP [098] Shareware episode", "            of the famous shooter",
                                      "            (not TETRIS.ZIP)",
                                      "TETRIS.ZIP  [015] Falling blocks", "CHESS21.ZIP [004] Chess"})},
      {"FILES/DOCS/FILES.BBS", crlf({"ALLFILES.ZIP [041] List of all files", "             updated daily [x]",
                                     "FAQ.TXT      [007] Questions", "RULES.TXT    [001] Rules"})},
      {"vorel.log", crlf({"10:00 Session with 2:5020/1", "10:01 SEARCHING DOOM", "10:01 searching tetris.zip",
                          "10:02 Z-SEND DOOM19S.ZIP 2391014 bytes", "10:03 Z-SEND TETRIS.ZIP 40311 bytes",
                          "10:04 DONE, 2 file(s) sent", "11:00 SEARCHING ALLFILES", "11:01 H-SEND ALLFILES.ZIP 4096",
                          "11:02 DONE, 1 file(s) sent", "12:00 SEARCHING FAQ.TXT", "12:01 Z-SEND FAQ.TXT 800",
                          "12:02 DONE, 1 file(s) sent"})},
  };
}

const std::string gamesAfter = crlf({"DOOM19S.ZIP [099] Shareware episode", "            of the famous shooter",
                                     "            (not TETRIS.ZIP)",
                                     "TETRIS.ZIP  [016] Falling blocks", "CHESS21.ZIP [004] Chess"});
const std::string docsAfter = crlf({"ALLFILES.ZIP [042] List of all files", "             updated daily [x]",
                                    "FAQ.TXT      [008] Questions", "RULES.TXT    [001] Rules"});
const std::string reports = freq("DOOM19S.ZIP", "FILES\\GAMES\\FILES.BBS") +
                            freq("TETRIS.ZIP", "FILES\\GAMES\\FILES.BBS") +
                            freq("ALLFILES.ZIP", "FILES\\DOCS\\FILES.BBS") + freq("FAQ.TXT", "FILES\\DOCS\\FILES.BBS");

TEST(E2eLineEnds, LfOnlyBoardCountsWhatItsCrLfTwinCounts) {
  for (bool lf : {false, true}) {
    SCOPED_TRACE(lf ? "LF only" : "CR LF");
    Files files = crlfBoard();
    if (lf) {
      for (auto& [path, bytes] : files) bytes = lfOnly(bytes);
    }
    Board board;
    board.put(files);
    Outcome r = board.run({"vorel.log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.console(), transcript(true, reports, true));  // the console keeps CR LF
    EXPECT_EQ(board.read("FILES/GAMES/FILES.BBS"), lf ? lfOnly(gamesAfter) : gamesAfter);
    EXPECT_EQ(board.read("FILES/DOCS/FILES.BBS"), lf ? lfOnly(docsAfter) : docsAfter);
    const std::string& log = files.back().second;
    EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(log.size())));
    // A second run on the same log finds nothing new.
    r = board.run({"vorel.log"});
    EXPECT_EQ(r.console(), transcript(false, "", false));
  }
}

// A CR that is the last byte of the log ends its line: the send is counted
// now. The LF the mailer writes behind it later is an empty line of its own,
// and what follows is read by the next run, in the session still open: its
// first request is known again, and the send, asked for twice, counts once.
TEST(E2eLineEnds, CrAtTheEndOfTheLogEndsItsLine) {
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", "A.ZIP [001]\n"},
               {"vorel.log", "SEARCHING A.ZIP\r\nZ-SEND A.ZIP\r"}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.console(), transcript(true, freq("A.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("talox.ini"), stateFile(30, 30));
  EXPECT_EQ(board.read("A/FILES.BBS"), "A.ZIP [002]\n");

  board.append("vorel.log", "\nSEARCHING A.ZIP\nZ-SEND A.ZIP\n");
  r = board.run({"vorel.log"});
  EXPECT_EQ(r.console(), transcript(false, freq("A.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("talox.ini"), stateFile(60, 60));
  EXPECT_EQ(board.read("A/FILES.BBS"), "A.ZIP [003]\n");
}

}  // namespace
}  // namespace talox::e2e
