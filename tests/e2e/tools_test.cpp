// The operator's tools on copies of the example board: a dry run, a check,
// the state shown, a first offset at the log's end, and what is said of the
// words behind the log. Each reads and writes nothing beyond what it says.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

namespace fs = std::filesystem;

// A board holding a copy of the example board of the source tree.
void putExample(Board& board) {
  const fs::path example = fs::path(TALOX_SOURCE_DIR) / "example";
  for (const auto& entry : fs::recursive_directory_iterator(example)) {
    const fs::path rel = fs::relative(entry.path(), example);
    if (!entry.is_regular_file() || rel.begin()->string() == "setup" || rel == "run.sh") continue;
    board.put(rel.string(), kit::readFile(entry.path().string()));
  }
}

// The console of a real run with its line about talox.ini told apart.
std::string asADryRunSaysIt(std::string console) {
  const std::string writing = "\nWriting file pointer to 'talox.ini'\r\n";
  const size_t at = console.find(writing);
  if (at != std::string::npos) console.replace(at, writing.size(), "\nDry run: nothing written to 'talox.ini'\r\n");
  return console;
}

TEST(E2eTools, DryRunPrintsWhatARunPrintsAndWritesNothing) {
  Board dry, real;
  putExample(dry);
  putExample(real);
  const auto before = dry.snapshot();
  Outcome preview = dry.run({"-n", "vorel.log"});
  Outcome run = real.run({"vorel.log"});
  EXPECT_EQ(preview.status, 0) << preview.out;
  EXPECT_EQ(preview.console(), asADryRunSaysIt(run.console()));
  EXPECT_NE(preview.out.find("\x04 FREQ '"), std::string::npos);
  EXPECT_EQ(dry.snapshot(), before);

  // Where a run fails, a dry run fails alike, still writing nothing.
  dry.chmod("files/docs", 0755);
  ASSERT_EQ(::unlink(dry.path("files/docs/files.bbs").c_str()), 0);
  const auto broken = dry.snapshot();
  Outcome failing = dry.run({"--dry-run", "vorel.log"});
  EXPECT_EQ(failing.status, 255);
  EXPECT_EQ(failing.lastLine(), "Cannot open file 'FILES\\DOCS\\FILES.BBS'");
  EXPECT_EQ(dry.snapshot(), broken);
}

TEST(E2eTools, CheckPassesTheExampleBoardAndChangesNothing) {
  Board board;
  putExample(board);
  const auto before = board.snapshot();
  Outcome r = board.run({"--check", "vorel.log"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, banner() + line("Reading Configuration...") + line("\n\x04 No problem found."));
  EXPECT_EQ(board.snapshot(), before);
}

// Run by the unprivileged user, whom the modes bind.
TEST(E2eTools, CheckNamesEveryProblemWithItsReason) {
  Board board({{"talox.cfg", crlf({"AREACFG A", "AREACFG B", "AREACFG C", "AREACFG NONE", "VL!CONFIG MISSING.CTL"})},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"B/A.ZIP", ""},
               {"C/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"talox.ini", stateFile(0)}});
  if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
  board.chmod("C", 0555);
  board.chmod("talox.ini", 0444);
  const auto before = board.snapshot();
  Outcome r = board.run({"--check", "vorel.log"}, {.unprivileged = true});
  ASSERT_FALSE(r.notEntered) << "nobody cannot run talox in the board: " << r.err;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, banner() + line("Reading Configuration...") +
                       line("Cannot open file 'B\\FILES.BBS': No such file or directory") +
                       line("Cannot open file 'C\\TALOX.TMP': Permission denied") +
                       line("Cannot open directory 'NONE\\': No such file or directory") +
                       line("Cannot read file 'MISSING.CTL': No such file or directory") +
                       line("Cannot open file: 'vorel.log': No such file or directory") +
                       line("Cannot write to file 'TALOX.INI': Permission denied") + line("\n\x04 6 problems found."));
  board.chmod("C", 0755);
  EXPECT_EQ(board.snapshot(), before);
}

// Wherever talox.ini makes a run end, a dry run ends alike and a check names
// the run's message with the system's reason; none of the three changes
// anything. Run by the unprivileged user, whom the modes bind.
TEST(E2eTools, DryRunAndCheckAgreeWithTheRunAboutTalox_ini) {
  struct Case {
    const char* name;
    std::function<void(Board&)> setUp;
    std::string message;  // the last line of the run and of the dry run
    const char* reason;   // what the check adds to it
  };
  const std::string cannotCreate = "Cannot create file 'TALOX.INI'";
  const std::string cannotWrite = "Cannot write to file 'TALOX.INI'";
  const Case cases[] = {
      // Never made at the end of a link.
      {"a link to nothing", [](Board& b) { b.symlink("talox.ini", "nowhere"); }, cannotCreate, "File exists"},
      {"a directory", [](Board& b) { b.makeDir("talox.ini"); }, cannotCreate, "Is a directory"},
      {"a FIFO", [](Board& b) { ASSERT_EQ(::mkfifo(b.path("talox.ini").c_str(), 0644), 0); }, cannotCreate,
       "No such device or address"},
      {"missing where none may be made", [](Board& b) { b.chmod("", 0555); }, cannotCreate, "Permission denied"},
      {"read-only", [](Board& b) { b.chmod("talox.ini", 0444); }, cannotWrite, "Permission denied"},
      {"unreadable", [](Board& b) { b.chmod("talox.ini", 0); }, cannotWrite, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board({{"talox.cfg", crlf({"AREACFG A"})},
                 {"VOREL!.CTL", ""},
                 {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
                 {"vorel.log", session("A.ZIP")}});
    if (c.message == cannotWrite) board.put("talox.ini", stateFile(0));
    if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
    c.setUp(board);
    const auto before = board.snapshot();
    Outcome check = board.run({"--check", "vorel.log"}, {.unprivileged = true});
    Outcome dry = board.run({"-n", "vorel.log"}, {.unprivileged = true});
    Outcome run = board.run({"vorel.log"}, {.unprivileged = true});
    ASSERT_FALSE(run.notEntered) << "nobody cannot run talox in the board: " << run.err;
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_EQ(run.lastLine(), c.message) << run.out;
    EXPECT_EQ(dry.status, 255) << dry.out << dry.err;
    EXPECT_EQ(dry.out, run.out);
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(check.out, banner() + line("Reading Configuration...") + line(c.message + ": " + c.reason) +
                             line("\n\x04 1 problem found."));
    board.chmod("", 0755);
    EXPECT_EQ(board.snapshot(), before);
  }
}

TEST(E2eTools, StatusShowsWhatTheNextRunStartsFrom) {
  const std::string session = crlf({"SEARCHING A.ZIP", "Z-SEND A.ZIP 1 bytes"});
  const std::string size = std::to_string(session.size());
  const std::string logSize = line("Log 'vorel.log': " + size + " bytes");
  struct Case {
    const char* name;
    std::string state;
    std::string shown;
  };
  const Case cases[] = {
      {"none", "", line("No offset saved in 'talox.ini': the next run counts the log from its start.")},
      {"a session carried", stateFile(static_cast<int32_t>(session.size()), static_cast<int32_t>(session.size())),
       line("Saved offset: " + size + ", carry: " + size) + logSize +
           line("The offset stands at a line start: the next run counts from there.") +
           line("Open session carried: its first request at offset 0, read again for its requests.")},
      {"inside a line", stateFile(3),
       line("Saved offset: 3, carry: -1") + logSize +
           line("The offset falls inside a line: the log was rotated, the next run counts it from its start.") +
           line("No open session carried.")},
      {"the old format", stateFile(3, 0),
       line("Saved offset: 3, carry: 0") + logSize +
           line("The state file is of the old format: the next run counts from the offset as it stands.") +
           line("No open session carried.")},
      {"beyond the end", stateFile(99),
       line("Saved offset: 99, carry: -1") + logSize +
           line("The log is shorter than the offset: it was rotated, the next run counts it from its start.") +
           line("No open session carried.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board({{"vorel.log", session}});
    if (!c.state.empty()) board.put("talox.ini", c.state);
    const auto before = board.snapshot();
    Outcome r = board.run({"-q", "--status", "vorel.log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.shown);
    EXPECT_EQ(board.snapshot(), before);
  }
}

// --status opens talox.ini as a run does: a link another user planted to a
// file of root's is not followed, and the status ends where the run would.
TEST(E2eTools, StatusFollowsOnlyTheLinksARunFollows) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  kit::ScratchDir outside(kit::Reach::unprivileged, "talox-outside");
  ASSERT_TRUE(outside.write("secret", stateFile(424242)));
  ASSERT_TRUE(outside.chmod("secret", 0600));
  Board board({{"talox.cfg", crlf({"AREACFG A"})}, {"VOREL!.CTL", ""}, {"vorel.log", session("A.ZIP")}});
  board.symlink("talox.ini", outside / "secret");
  ASSERT_EQ(::lchown(board.path("talox.ini").c_str(), nobodyId, nobodyId), 0);
  Outcome r = board.run({"-q", "--status", "vorel.log"});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_EQ(r.out, line("Cannot write to file 'TALOX.INI'"));
  EXPECT_EQ(outside.read("secret"), stateFile(424242));
}

// A board adopting TALOX with a long log: the first offset stands at the
// log's end, with the session still open there, and the next run counts only
// what is appended (a send of that session included).
TEST(E2eTools, InitSavesTheLogsEndAndCountsNothing) {
  Board board;
  putExample(board);
  const std::string list = board.read("files/utils/files.bbs");
  const std::string open = crlf({"+ 22:00 SEARCHING PKZ204G.EXE"});
  board.append("vorel.log", open);
  const int32_t end = static_cast<int32_t>(board.read("vorel.log").size());
  Outcome r = board.run({"--init", "vorel.log"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.lastLine(), "\x04 Saved offset " + std::to_string(end) +
                              ", the end of the log's last complete line, with the session open from offset " +
                              std::to_string(end - static_cast<int32_t>(open.size())) + ": nothing counted.");
  EXPECT_EQ(board.read("talox.ini"), stateFile(end, static_cast<int32_t>(open.size())));
  EXPECT_EQ(board.read("files/utils/files.bbs"), list);

  board.append("vorel.log", crlf({"+ 22:01 Z-SEND PKZ204G.EXE 1 bytes", "+ 22:02 DONE, 1 file(s) sent"}));
  Outcome next = board.run({"-q", "vorel.log"});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out, freq("PKZ204G.EXE", "FILES\\UTILS\\FILES.BBS"));
}

// --init reads the whole log for where sessions begin and end, whatever
// offset talox.ini holds: a session whose request lies in front of the saved
// offset and that is still open at the log's end is carried, and the next
// run counts its send.
TEST(E2eTools, InitReadsTheLogFromItsStart) {
  const std::string request = crlf({"+ 22:00 SEARCHING A.ZIP"});
  const std::string log = request + crlf({"  22:00 noise", "  22:01 more noise"});
  const int32_t end = static_cast<int32_t>(log.size());
  Board board({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", log},
               {"talox.ini", stateFile(static_cast<int32_t>(request.size()))}});  // behind the request, no carry
  Outcome r = board.run({"--init", "vorel.log"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.lastLine(), "\x04 Saved offset " + std::to_string(end) +
                              ", the end of the log's last complete line, with the session open from offset 0: "
                              "nothing counted.");
  EXPECT_EQ(board.read("talox.ini"), stateFile(end, end));

  board.append("vorel.log", crlf({"+ 22:02 Z-SEND A.ZIP 1 bytes", "+ 22:03 DONE, 1 file(s) sent"}));
  Outcome next = board.run({"-q", "vorel.log"});
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(next.out, freq("A.ZIP", "A\\FILES.BBS"));
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [002]"}));
}

TEST(E2eTools, WordsBehindTheLogThatLookLikeOptionsAreNamed) {
  Board board;
  putExample(board);
  Outcome r = board.run({"-q", "vorel.log", "-C", "elsewhere", "--check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "talox: '-C' behind the log is ignored\ntalox: '--check' behind the log is ignored\n");
  EXPECT_NE(r.out.find("\x04 FREQ '"), std::string::npos);  // the run went on as before
}

}  // namespace
}  // namespace talox::e2e
