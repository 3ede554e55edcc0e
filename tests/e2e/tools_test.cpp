// The operator's tools on copies of the example board: a dry run, a check,
// the state shown, a first offset at the log's end, and what is said of the
// words behind the log. Each reads and writes nothing beyond what it says.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

const std::string creating = "Cannot read from file 'TALOX.INI'. Creating new.";
const std::string wouldCreate = "Cannot read from file 'TALOX.INI'. Dry run: 'talox.ini' would be created anew.";

// The console of a real run with its lines about talox.ini as a dry run
// says them.
std::string asADryRunSaysIt(std::string console) {
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = console.find(from);
    if (at != std::string::npos) console.replace(at, from.size(), to);
  };
  replace(line(creating), line(wouldCreate));
  replace("\nWriting file pointer to 'talox.ini'\r\n", "\nDry run: nothing written to 'talox.ini'\r\n");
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
  // It creates no talox.ini, and says it would.
  EXPECT_NE(run.out.find(line(creating)), std::string::npos);
  EXPECT_NE(preview.out.find(line(wouldCreate)), std::string::npos);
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
  // Root's board: a run started by root stays root.
  const std::string who = runningAsRoot() ? line("Checking as 'root', the user a run started by root acts as here.") : "";
  EXPECT_EQ(r.out, banner() + who + line("Reading Configuration...") + line("\n\x04 No problem found."));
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

// What makes a run count wrong without ending it, a board for each: the
// check names it with its counts, and changes nothing. Run by the
// unprivileged user, whom the modes bind.
TEST(E2eTools, CheckNamesWhatMakesARunCountWrong) {
  auto areas = [](int n) {
    Files files;
    std::string cfg;
    for (int i = 1; i <= n; ++i) {
      cfg += "AREACFG D" + std::to_string(i) + "\r\n";
      files.push_back({"D" + std::to_string(i) + "/FILES.BBS", ""});
    }
    files.push_back({"talox.cfg", cfg});
    return files;
  };
  auto aliases = [](int n) {
    std::string control;
    for (int i = 1; i <= n; ++i) control += "ALIAS N" + std::to_string(i) + " T" + std::to_string(i) + ".ZIP\r\n";
    return Files{{"talox.cfg", crlf({"AREACFG A"})}, {"A/FILES.BBS", ""}, {"VOREL!.CTL", control}};
  };
  const std::string lists = crlf({"A.ZIP [0041] four digits", "B.ZIP [ 41 ] four, blanks around", "C.ZIP [041] a field",
                                  "D.ZIP [DOS] a word", "E.ZIP [4 1] no number", "   [12] a description's next line",
                                  "F.ZIP [12] two digits", "G.ZIP 12-10-93 [1234] further on [5]"});
  struct Case {
    const char* name;
    Files files;
    std::function<void(Board&)> setUp;
    std::string lines;  // behind "Reading Configuration..."; none: no problem
  };
  const Case cases[] = {
      {"801 areas", areas(801), nullptr,
       line("Too many areas.") +
           line("Too many areas: 'talox.cfg' holds 801 AREACFG lines, a run uses only the first 800")},
      {"800 areas", areas(800), nullptr, ""},
      {"151 aliases", aliases(151), nullptr,
       line("Too many aliases: 'VOREL!.CTL' holds 151 ALIAS lines, a run uses only the first 150")},
      {"150 aliases", aliases(150), nullptr, ""},
      // Upper-cased, and given its backslash, the third names the first's.
      {"an area listed twice",
       {{"talox.cfg", crlf({"AREACFG A", "AREACFG B", "AREACFG a\\"})}, {"A/FILES.BBS", ""}, {"B/FILES.BBS", ""}},
       nullptr, line("Area 'A\\' is listed twice (areas 1 and 3): a download there counts twice")},
      {"three areas naming one directory",
       {{"talox.cfg", crlf({"AREACFG A", "AREACFG L", "AREACFG B", "AREACFG A"})},
        {"A/FILES.BBS", ""},
        {"B/FILES.BBS", ""}},
       [](Board& b) { b.symlink("L", "A"); },
       line("Areas 'A\\', 'L\\' and 'A\\' name one directory (areas 1, 2 and 4): a download there counts 3 times")},
      {"a missing area listed twice", {{"talox.cfg", crlf({"AREACFG NONE", "AREACFG NONE"})}}, nullptr,
       line("Cannot open directory 'NONE\\': No such file or directory") +
           line("Cannot open directory 'NONE\\': No such file or directory") +
           line("Area 'NONE\\' is listed twice (areas 1 and 2): a download there counts twice")},
      {"counter fields of other widths",
       {{"talox.cfg", crlf({"AREACFG A", "AREACFG B"})}, {"A/FILES.BBS", lists}, {"B/FILES.BBS", lists}},
       nullptr,
       line("Counter fields of widths 2 and 4 in 'A\\FILES.BBS': 4 lines, never counted under COUNTERLEN 3") +
           line("Counter fields of widths 2 and 4 in 'B\\FILES.BBS': 4 lines, never counted under COUNTERLEN 3")},
      {"a field of width 3 under COUNTERLEN 4",
       {{"talox.cfg", crlf({"AREACFG A", "COUNTERLEN 4"})}, {"A/FILES.BBS", lists}}, nullptr,
       line("Counter fields of widths 2 and 3 in 'A\\FILES.BBS': 2 lines, never counted under COUNTERLEN 4")},
      {"other brackets",
       {{"talox.cfg", crlf({"AREACFG A", "COUNTERLEFT <", "COUNTERRIGHT >"})},
        {"A/FILES.BBS", crlf({"A.ZIP <01> two", "B.ZIP [01] not the field's", "C.ZIP <001> the field"})}},
       nullptr, line("Counter fields of width 2 in 'A\\FILES.BBS': 1 line, never counted under COUNTERLEN 3")},
      // A list that is one area's too is read once.
      {"a list of two areas", {{"talox.cfg", crlf({"AREACFG A", "AREACFG A"})}, {"A/FILES.BBS", lists}}, nullptr,
       line("Area 'A\\' is listed twice (areas 1 and 2): a download there counts twice") +
           line("Counter fields of widths 2 and 4 in 'A\\FILES.BBS': 4 lines, never counted under COUNTERLEN 3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board({{"VOREL!.CTL", ""}, {"vorel.log", session("A.ZIP")}, {"talox.ini", stateFile(0)}});
    board.put(c.files);
    if (c.setUp) c.setUp(board);
    if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
    const auto before = board.snapshot();
    Outcome r = board.run({"--check", "vorel.log"}, {.unprivileged = true});
    ASSERT_FALSE(r.notEntered) << "nobody cannot run talox in the board: " << r.err;
    const size_t found = std::count(c.lines.begin(), c.lines.end(), '\n') -
                         (c.lines.find("Too many areas.\r\n") != std::string::npos ? 1 : 0);
    const std::string summary = found == 0   ? "\n\x04 No problem found."
                                : found == 1 ? "\n\x04 1 problem found."
                                             : "\n\x04 " + std::to_string(found) + " problems found.";
    EXPECT_EQ(r.status, found == 0 ? 0 : 1) << r.out;
    EXPECT_EQ(r.out, banner() + line("Reading Configuration...") + c.lines + line(summary));
    EXPECT_EQ(board.snapshot(), before);
  }
}

// A check started by root acts as the user a run acts as, and says whom; a
// refusal it meets is that user's. Started by another user, the check says
// whom a run started by root acts as, to check as that user.
// Where names count anywhere, --check says how many names of the lists
// stand inside other lines that carry a counter, the worst first; it is how
// the board counts, no problem. Under MATCHNAMES WHOLE it says nothing of it.
TEST(E2eTools, CheckSaysWhichNamesStandInsideOtherLines) {
  const Files board = {
      {"talox.cfg", crlf({"AREACFG A", "AREACFG B"})},
      {"VOREL!.CTL", ""},
      {"vorel.log", session("A.ZIP")},
      {"talox.ini", stateFile(0)},
      {"A/FILES.BBS", crlf({"T.LBR [001] tools", "XT.LBR [002]", "ST.LBR [000]", "KEYS.ZIP [010]", "C.DOC [001]",
                            "   T.LBR again, whole [001]", "ZT.LBR no field"})},
      {"B/FILES.BBS", crlf({"GL_KEYS.ZIP [003]", "BASIC.DOC [004] see C.DOC", "t.lbrx [001]", "[005] KEYS.ZIP"})}};
  const std::string head = banner() + line("Reading Configuration...");
  {
    Board b({});
    b.put(board);
    if (runningAsRoot()) b.chownAll(nobodyId, nobodyId);
    Outcome r = b.run({"--check", "vorel.log"}, {.unprivileged = true});
    EXPECT_EQ(r.status, 0) << r.out;
    // C.DOC stands whole in BASIC.DOC's line as well; the lines without a
    // field are never counted.
    EXPECT_EQ(r.out, head +
                         line("2 of the 8 names of the lists stand inside other lines that carry a counter, and a "
                              "download raises those too; MATCHNAMES WHOLE would count them apart:") +
                         line("  T.LBR stands inside 3 lines") + line("  KEYS.ZIP stands inside 1 line") +
                         line("\n\x04 No problem found."));
  }
  Board whole({});
  whole.put(board);
  whole.put({{"talox.cfg", crlf({"AREACFG A", "AREACFG B", "MATCHNAMES WHOLE"})}});
  if (runningAsRoot()) whole.chownAll(nobodyId, nobodyId);
  Outcome r = whole.run({"--check", "vorel.log"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, head + line("\n\x04 No problem found."));
}

TEST(E2eTools, CheckSaysWhoseRightsItChecksWith) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  auto nameOf = [](uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? std::string(entry->pw_name) : std::to_string(uid);
  };
  auto putBoard = [](Board& board) {
    board.put({{"talox.cfg", crlf({"AREACFG A", "AREACFG C"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"C/FILES.BBS", crlf({"A.ZIP [001]"})},
               {"vorel.log", session("A.ZIP")},
               {"talox.ini", stateFile(0)}});
  };
  {
    SCOPED_TRACE("the board's user");
    Board board;
    putBoard(board);
    board.chownAll(nobodyId, nobodyId);
    ASSERT_EQ(::lchown(board.path("C").c_str(), 0, 0), 0);  // root's: no TALOX.TMP for the user
    const auto before = board.snapshot();
    Outcome r = board.run({"--check", "vorel.log"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string user = "'" + nameOf(nobodyId) + "'";
    EXPECT_EQ(r.out, banner() +
                         line("Checking as " + user + ", the user a run started by root acts as here (the owner of '" +
                              fs::canonical(board.root()).string() + "').") +
                         line("Reading Configuration...") + line("Cannot open file 'C\\TALOX.TMP': Permission denied") +
                         line("Permission denied: checked as " + user + ", the user a run started by root acts as here.") +
                         line("\n\x04 1 problem found."));
    EXPECT_EQ(board.snapshot(), before);
  }
  {
    SCOPED_TRACE("a board of root's");
    Board board;
    putBoard(board);
    Outcome r = board.run({"-q", "--check", "vorel.log"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Outcome loud = board.run({"--check", "vorel.log"});
    EXPECT_EQ(loud.out, banner() + line("Checking as 'root', the user a run started by root acts as here.") +
                            line("Reading Configuration...") + line("\n\x04 No problem found."));
  }
  {
    SCOPED_TRACE("another user than the board's");
    const uid_t owner = 1;
    Board board;
    putBoard(board);
    board.chownAll(owner, owner);
    board.chmod("", 0755);
    const auto before = board.snapshot();
    Outcome r = board.run({"--check", "vorel.log"}, {.unprivileged = true});
    ASSERT_FALSE(r.notEntered) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string user = "'" + nameOf(owner) + "'";
    EXPECT_EQ(r.out, banner() + line("Reading Configuration...") +
                         line("Cannot open file 'A\\TALOX.TMP': Permission denied") +
                         line("Cannot open file 'C\\TALOX.TMP': Permission denied") +
                         line("Cannot write to file 'TALOX.INI': Permission denied") +
                         line("Permission denied: checked as this user; a run started by root acts as " + user +
                              " here: run as " + user + " to check what a run sees.") +
                         line("\n\x04 3 problems found."));
    EXPECT_EQ(board.snapshot(), before);
  }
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
    EXPECT_EQ(dry.out, asADryRunSaysIt(run.out));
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
      {"none", "", line("No offset saved in 'talox.ini': the next run counts the log from its start.") + logSize},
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

// A log that does not open: --init ends as a run ends there, before it
// reads or makes talox.ini, and --status says so on the log's line; neither
// makes or changes a file. Run by the unprivileged user, whom the modes bind.
TEST(E2eTools, InitAndStatusWithALogThatDoesNotOpenMakeNothing) {
  const std::string noOffset = line("No offset saved in 'talox.ini': the next run counts the log from its start.");
  const std::string cannotOpen = line("Cannot open file: 'vorel.log'");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string state;  // talox.ini; empty: none
    bool unreadable;    // the log is there, but may not be read
    std::string out;
  };
  const Case cases[] = {
      {"--init, no talox.ini", {"-q", "--init", "vorel.log"}, "", false, cannotOpen},
      {"--init, a short talox.ini", {"-q", "--init", "vorel.log"}, "abc", false, cannotOpen},
      {"--init, an offset saved", {"-q", "--init", "vorel.log"}, stateFile(9), false, cannotOpen},
      {"--init, an unreadable log", {"-q", "--init", "vorel.log"}, "", true, cannotOpen},
      {"--status, no talox.ini", {"-q", "--status", "vorel.log"}, "", false,
       noOffset + line("Log 'vorel.log': missing") + cannotOpen},
      {"--status, an offset saved", {"-q", "--status", "vorel.log"}, stateFile(9), false,
       line("Saved offset: 9, carry: -1") + line("Log 'vorel.log': missing") + cannotOpen},
      {"--status, an unreadable log", {"-q", "--status", "vorel.log"}, "", true,
       noOffset + line("Log 'vorel.log': cannot be opened (Permission denied)") + cannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board({{"talox.cfg", crlf({"AREACFG A"})}, {"VOREL!.CTL", ""}, {"A/FILES.BBS", crlf({"A.ZIP [001]"})}});
    if (!c.state.empty()) board.put("talox.ini", c.state);
    if (c.unreadable) board.put("vorel.log", session("A.ZIP"), 0);
    if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
    const auto before = board.snapshot();
    Outcome r = board.run(c.args, {.unprivileged = true});
    ASSERT_FALSE(r.notEntered) << r.err;
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(board.snapshot(), before);
  }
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

// A tool named behind the log is taken as one, as any option there: the
// check runs, and counts nothing.
TEST(E2eTools, ToolBehindTheLogIsTaken) {
  Board board;
  putExample(board);
  auto before = board.snapshot();
  Outcome r = board.run({"-q", "vorel.log", "--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("\x04 FREQ '"), std::string::npos) << r.out;
  EXPECT_EQ(board.snapshot(), before);
}

}  // namespace
}  // namespace talox::e2e
