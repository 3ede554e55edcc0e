// Runs at any moment of a growing log: wherever the runs fall, they count
// exactly what one run over the whole log counts, and leave the same
// talox.ini. A run that ends inside a session carries the way back to its
// first request into the next run.
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

// Sessions with aliases, a mask, a name requested twice, a session that
// never says "DONE,", noise lines, and CR LF, LF and CR line ends. The log
// ends inside a session.
const std::string theLog = std::string() +
    "+ 10:00 Incoming call\r\n"
    "  10:00 Searching ALLFILES\r\n"
    "  10:00 Searching *.TXT\r\n"
    "  10:00 Z-SEND ALLFILES.ZIP (100 bytes)\r\n"
    "  10:00 H-SEND FAQ.TXT (10 bytes)\r\n"
    "+ 10:01 DONE, sent 2 files\r\n"
    "+ 10:05 Incoming call\n"
    "  10:05 Searching A.ZIP\n"
    "  10:05 Searching a.zip\n"
    "  10:05 Z-SEND A.ZIP (1 bytes)\n"
    "+ 10:05 DONE, sent 1 files\n"
    "+ 10:07 Incoming call\r"
    "  10:07 Searching B.ZIP\r"
    "  10:07 noise between the lines\r"
    "  10:07 Z-SEND B.ZIP (1 bytes)\r"
    "+ 10:08 Incoming call, the last one hung up\r\n"
    "  10:08 Searching C.ZIP\r\n"
    "  10:08 Z-SEND A.ZIP (1 bytes)\r\n"
    "  10:09 Z-SEND C.ZIP (1 bytes)\r\n"
    "+ 10:09 DONE, sent 2 files\r\n"
    "+ 10:20 Incoming call\r\n"
    "  10:20 Searching GETALL\r\n"
    "  10:20 Z-SEND ALLFILES.ZIP (100 bytes)\r\n"
    "  10:21 Searching C.ZIP\n"
    "  10:22 Z-SEND C.ZIP (1 bytes)\n"
    "  10:22 Z-SEND ALLFILES.ZIP (100 bytes)\n";

const Files board = {
    {"talox.cfg", crlf({"AREACFG A", "AREACFG B"})},
    {"VOREL!.CTL", crlf({"ALIAS ALLFILES C:\\FILES\\ALLFILES.ZIP", "ALIAS GETALL /srv/files/allfiles.zip"})},
    {"A/FILES.BBS", crlf({"ALLFILES.ZIP [000]", "FAQ.TXT [000]", "A.ZIP [000]", "B.ZIP [000]", "C.ZIP [000]"})},
    {"A/FAQ.TXT", "faq"},
    {"A/NEWS.TXT", "news"},
    {"B/FILES.BBS", crlf({"ALLFILES.ZIP [100]", "C.ZIP [100]", "FAQ.TXT [100]"})},
};

// The offsets at which a line of theLog ends: behind each line end.
std::vector<size_t> lineEnds() {
  std::vector<size_t> ends;
  for (size_t i = 0; i < theLog.size(); ++i) {
    const char c = theLog[i];
    if (c == '\n' || (c == '\r' && (i + 1 == theLog.size() || theLog[i + 1] != '\n'))) ends.push_back(i + 1);
  }
  return ends;
}

struct Result {
  std::string a, b, state;
};

// Runs talox on a fresh board once for every cut, the log growing to each
// cut in turn, and once more with the whole log.
Result runWithCuts(const std::vector<size_t>& cuts) {
  Board b;
  b.put(board);
  b.put("vorel.log", "");
  size_t written = 0;
  std::vector<size_t> all(cuts);
  all.push_back(theLog.size());
  for (size_t cut : all) {
    b.append("vorel.log", theLog.substr(written, cut - written));
    written = cut;
    Outcome r = b.run({"-q", "vorel.log"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  return {b.read("A/FILES.BBS"), b.read("B/FILES.BBS"), b.read("talox.ini")};
}

std::string describe(const std::vector<size_t>& cuts) {
  std::string s = "cuts at";
  for (size_t c : cuts) s += " " + std::to_string(c);
  return s;
}

void expectSame(const Result& got, const Result& whole, const std::vector<size_t>& cuts) {
  EXPECT_EQ(got.a, whole.a) << describe(cuts);
  EXPECT_EQ(got.b, whole.b) << describe(cuts);
  EXPECT_EQ(got.state, whole.state) << describe(cuts);
}

TEST(E2eCarry, OneRunOverTheWholeLog) {
  const Result whole = runWithCuts({});
  // A.ZIP asked for twice and sent once counts once; the second A.ZIP send
  // falls in a session that did not ask for it.
  EXPECT_EQ(whole.a, crlf({"ALLFILES.ZIP [003]", "FAQ.TXT [001]", "A.ZIP [001]", "B.ZIP [001]", "C.ZIP [002]"}));
  EXPECT_EQ(whole.b, crlf({"ALLFILES.ZIP [103]", "C.ZIP [102]", "FAQ.TXT [100]"}));
  // The last session is still open: the way back to its first request.
  const size_t open = theLog.find("  10:20 Searching GETALL");
  EXPECT_EQ(whole.state, stateFile(static_cast<int32_t>(theLog.size()),
                                   static_cast<int32_t>(theLog.size() - open)));
}

TEST(E2eCarry, CutAtEveryLineEnd) {
  const Result whole = runWithCuts({});
  for (size_t cut : lineEnds()) {
    if (cut == theLog.size()) continue;
    expectSame(runWithCuts({cut}), whole, {cut});
  }
}

TEST(E2eCarry, ThreeCutsAnywhere) {
  const Result whole = runWithCuts({});
  const std::vector<size_t> ends = lineEnds();
  std::mt19937 random(20261225);
  for (int round = 0; round < 12; ++round) {
    // Half of the rounds cut inside lines too, where the mailer may be
    // halfway through a line when a run starts.
    std::set<size_t> picked;
    while (picked.size() < 3) {
      const size_t cut = round % 2 == 0 ? ends[random() % (ends.size() - 1)] : 1 + random() % (theLog.size() - 1);
      picked.insert(cut);
    }
    const std::vector<size_t> cuts(picked.begin(), picked.end());
    expectSame(runWithCuts(cuts), whole, cuts);
  }
}

// A state file of the old format (nothing in its second field) carries
// nothing, and its offset is taken as it stands, even inside a line.
TEST(E2eCarry, OldFormatIsTakenAsItStands) {
  Board b;
  b.put(board);
  const std::string head = "  10:00 Searching A.ZIP\r\n  10:00 Z-SEND A.ZIP (1 bytes)\r\n";
  b.put("vorel.log", head + "+ 10:01 DONE, sent 1 files\r\n");
  const int32_t insideDone = static_cast<int32_t>(head.size() + 2);
  b.put("talox.ini", stateFile(insideDone, 0));
  Outcome r = b.run({"-q", "vorel.log"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");  // nothing counted: the rest of the line holds no keyword for it
  EXPECT_EQ(b.read("A/FILES.BBS"), board[2].second);
  EXPECT_EQ(b.read("talox.ini"), stateFile(static_cast<int32_t>(head.size() + 28)));
}

// A carry that does not lead to a line start, or reaches in front of the
// log, carries nothing: the offset alone is used.
TEST(E2eCarry, CarryThatLeadsNowhereIsIgnored) {
  const std::string session = "  10:00 Searching A.ZIP\r\n";
  const std::string send = "  10:00 Z-SEND A.ZIP (1 bytes)\r\n";
  for (int32_t carry : {3, static_cast<int32_t>(session.size()) + 1, -5}) {
    SCOPED_TRACE(carry);
    Board b;
  b.put(board);
    b.put("vorel.log", session + send);
    b.put("talox.ini", stateFile(static_cast<int32_t>(session.size()), carry));
    Outcome r = b.run({"-q", "vorel.log"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(b.read("A/FILES.BBS"), board[2].second);
  }
}

// A session open for more than 1 MiB is dropped, not carried: a log whose
// sessions never say "DONE," would otherwise be read again from ever further
// back. Open for exactly 1 MiB it is still carried, and its send counted by
// the next run.
TEST(E2eCarry, SessionOpenForMoreThanAMebibyteIsDropped) {
  constexpr int32_t mebibyte = 1 << 20;
  const std::string request = "  10:00 Searching A.ZIP\r\n";
  const std::string noise = crlf({fill(98, '-')});
  for (const int32_t open : {mebibyte, mebibyte + 1}) {
    SCOPED_TRACE(open);
    // The request, then noise lines up to `open` bytes: the log ends inside
    // the session, `open` bytes behind its request.
    std::string log = request;
    while (log.size() + noise.size() + 2 <= static_cast<size_t>(open)) log += noise;
    log += crlf({fill(static_cast<size_t>(open) - log.size() - 2, '-')});
    ASSERT_EQ(log.size(), static_cast<size_t>(open));
    Board b;
    b.put(board);
    b.put("vorel.log", log);
    Outcome r = b.run({"-q", "vorel.log"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const bool carried = open <= mebibyte;
    EXPECT_EQ(b.read("talox.ini"), stateFile(open, carried ? open : noCarry));

    b.append("vorel.log", "  10:30 Z-SEND A.ZIP (1 bytes)\r\n+ 10:30 DONE, sent 1 files\r\n");
    Outcome next = b.run({"-q", "vorel.log"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.out, carried ? freq("A.ZIP", "A\\FILES.BBS") : "");
  }
}

// A failure while the session the last run left open is read again saves
// nothing: talox.ini keeps what it held, byte for byte, and once the cause is
// mended the next run still knows the session's request and counts its send.
TEST(E2eCarry, FailureInTheCarriedPartSavesNothing) {
  const std::string request = "  10:00 Searching A.ZIP\r\n";
  Board b;
  b.put(board);
  b.put("vorel.log", request + "  10:00 noise\r\n  10:01 Z-SEND A.ZIP (1 bytes)\r\n+ 10:01 DONE, sent 1 files\r\n");
  const std::string state = stateFile(static_cast<int32_t>(request.size()), static_cast<int32_t>(request.size()));
  b.put("talox.ini", state);
  // The control file is gone: the request, in the carried part, cannot be
  // resolved.
  ASSERT_EQ(::unlink(b.path("VOREL!.CTL").c_str()), 0);
  Outcome r = b.run({"-q", "vorel.log"});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_EQ(r.lastLine(), "Cannot read file 'VOREL!.CTL'");
  EXPECT_EQ(b.read("talox.ini"), state);
  EXPECT_EQ(b.read("A/FILES.BBS"), board[2].second);

  b.put("VOREL!.CTL", "");
  Outcome mended = b.run({"-q", "vorel.log"});
  EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_EQ(mended.out, freq("A.ZIP", "A\\FILES.BBS"));
}

}  // namespace
}  // namespace talox::e2e
