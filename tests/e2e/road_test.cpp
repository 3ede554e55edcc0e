// The road of one request: asked for under an alias, sent, counted in every
// area that lists it, and not counted again by the next run.
#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

// The parameter is the word that marks a send in the log, so the same road is checked for each of
// them.
class Road : public ::testing::TestWithParam<const char*> {};

TEST_P(Road, AliasRequestIsCountedOnceInEveryAreaThatListsIt) {
  const std::string send = GetParam();
  // The search names ALLFILES and the send ALLFILES.ZIP: the alias in VOREL!.CTL ties the two
  // together.
  const std::string log = crlf({
      "+ 14 Mar 21:03:11 VRL  Incoming FREQ session",
      "+ 14 Mar 21:03:12 VRL  SEARCHING ALLFILES",
      "+ 14 Mar 21:03:14 VRL  " + send + " ALLFILES.ZIP 48211 bytes",
      "+ 14 Mar 21:03:20 VRL  DONE, 1 file(s) sent",
  });
  // There is no talox.ini yet, so the first run has to create it. Area B does not list the file
  // and must come out unchanged.
  Board board({
      {"talox.cfg", crlf({"; three areas", "AREACFG FILES\\A", "AREACFG FILES\\B", "AREACFG FILES\\C"})},
      {"VOREL!.CTL", crlf({"; aliases", "ALIAS ALLFILES C:\\FILES\\ALLFILES.ZIP", "ALIAS NEWS C:\\NEWS.TXT"})},
      {"FILES/A/FILES.BBS", crlf({"ALLFILES.ZIP [041] List of all files", "OTHER.ZIP    [007] Something else"})},
      {"FILES/B/FILES.BBS", crlf({"NEWS.TXT     [003] News of the board"})},
      {"FILES/C/FILES.BBS", crlf({"README.TXT   [000] Read me first", "ALLFILES.ZIP [041] All files, packed"})},
      {"vorel.log", log},
  });
  // One send takes [041] to [042] in both A and C, with the leading zero and the text behind it
  // kept.
  const std::string listA = crlf({"ALLFILES.ZIP [042] List of all files", "OTHER.ZIP    [007] Something else"});
  const std::string listB = crlf({"NEWS.TXT     [003] News of the board"});
  const std::string listC = crlf({"README.TXT   [000] Read me first", "ALLFILES.ZIP [042] All files, packed"});
  // The state holds the log's full length in bytes, so a later run finds nothing new behind it.
  const std::string state = stateFile(static_cast<int32_t>(log.size()));

  Outcome first = board.run({"vorel.log"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  // The FREQ lines come in the order of the AREACFG lines, A before C.
  EXPECT_EQ(first.console(), transcript(true,
                                        freq("ALLFILES.ZIP", "FILES\\A\\FILES.BBS") +
                                            freq("ALLFILES.ZIP", "FILES\\C\\FILES.BBS"),
                                        true));
  EXPECT_EQ(board.read("FILES/A/FILES.BBS"), listA);
  EXPECT_EQ(board.read("FILES/B/FILES.BBS"), listB);
  EXPECT_EQ(board.read("FILES/C/FILES.BBS"), listC);
  EXPECT_EQ(board.read("talox.ini"), state);

  // The log has not grown: a second count would show as [043].
  Outcome second = board.run({"vorel.log"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.console(), transcript(false, "", false));
  EXPECT_EQ(board.read("FILES/A/FILES.BBS"), listA);
  EXPECT_EQ(board.read("FILES/B/FILES.BBS"), listB);
  EXPECT_EQ(board.read("FILES/C/FILES.BBS"), listC);
  EXPECT_EQ(board.read("talox.ini"), state);
}

// Test names may not hold a dash, so "Z-SEND" becomes "Zsend"; a further value needs another first
// letter to keep the names unique.
INSTANTIATE_TEST_SUITE_P(E2e, Road, ::testing::Values("Z-SEND", "H-SEND"),
                         [](const auto& info) { return std::string(info.param).substr(0, 1) + "send"; });

}  // namespace
}  // namespace talox::e2e
