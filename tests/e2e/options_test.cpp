// The options in front of the log: help and version, the directory to run in,
// the quiet run for cron, the end of the options, and what a command line
// that cannot be run prints.
#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

const std::string usage = line("Usage: talox [The_Vorel!_log_file]");

// A board of one area in `dir` ("" for the board itself) whose log counts
// A.ZIP once; `log` names the log.
Files oneSend(const std::string& dir, const std::string& log = "vorel.log") {
  std::string at = dir.empty() ? "" : dir + "/";
  return {{at + "talox.cfg", crlf({"AREACFG A"})},
          {at + "VOREL!.CTL", ""},
          {at + "A/FILES.BBS", crlf({"A.ZIP [001] Archive"})},
          {at + log, session("A.ZIP")}};
}

const std::string counted = freq("A.ZIP", "A\\FILES.BBS");

// --- command lines that run nothing ------------------------------------------

struct Refusal {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;  // empty: checked apart (the help text)
};

const std::vector<Refusal> refusals = {
    {"ShortHelp", {"-h", "vorel.log"}, 0, ""},
    {"LongHelp", {"--help"}, 0, ""},
    {"HelpAfterQuiet", {"-q", "-h"}, 0, ""},
    {"ShortVersion", {"-V", "vorel.log"}, 0, line("talox 1.0g")},
    {"LongVersion", {"--version"}, 0, line("talox 1.0g")},
    {"LongOptionByItsPrefix", {"--vers"}, 0, line("talox 1.0g")},
    {"UnknownShort", {"-x", "vorel.log"}, 2, line("talox: unknown option '-x'") + usage},
    {"UnknownInAGroup", {"-qx", "vorel.log"}, 2, line("talox: unknown option '-x'") + usage},
    {"UnknownLong", {"--frobnicate", "vorel.log"}, 2, line("talox: unknown option '--frobnicate'") + usage},
    {"LongWithAValue", {"--quiet=yes", "vorel.log"}, 2, line("talox: unknown option '--quiet=yes'") + usage},
    {"UnknownAfterAGoodOne", {"-q", "-y", "vorel.log"}, 2, line("talox: unknown option '-y'") + usage},
    // Behind the log an option is still one.
    {"UnknownBehindTheLog", {"vorel.log", "-x"}, 2, line("talox: unknown option '-x'") + usage},
    {"UnknownLongBehindTheLog", {"vorel.log", "more", "--frob"}, 2, line("talox: unknown option '--frob'") + usage},
    {"UnknownBehindAGroup", {"-q", "vorel.log", "-qx"}, 2, line("talox: unknown option '-x'") + usage},
    {"DirectoryMissing", {"-C"}, 2, line("talox: option '-C' needs a directory") + usage},
    {"EndOfOptionsAlone", {"--"}, 0, "banner+usage"},
    {"QuietAlone", {"-q"}, 0, usage},
    {"TwoTools", {"--check", "--init", "vorel.log"}, 2,
     line("talox: --dry-run, --check, --status and --init exclude each other") + usage},
    {"ToolWithoutALog", {"--status"}, 0, banner() + usage},
};

// A case is shown by its name: the same at every build.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class E2eRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(E2eRefusal, PrintsAndTouchesNothing) {
  const Refusal& c = GetParam();
  Board board;
  board.put(oneSend(""));
  auto before = board.snapshot();
  Outcome r = board.run(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(board.snapshot(), before) << "the command line touched the board";
  if (c.out == "banner+usage") {
    EXPECT_EQ(r.out, banner() + usage);
  } else if (!c.out.empty()) {
    EXPECT_EQ(r.out, c.out);
  } else {
    // The help: the banner, the usage line, then one line per option, each
    // line with CR LF.
    ASSERT_EQ(r.out.substr(0, banner().size() + usage.size()), banner() + usage) << r.out;
    std::string rest = r.out.substr(banner().size() + usage.size());
    for (const char* option : {"\r\n  -C DIR ", "\r\n  -q, --quiet ", "\r\n  -n, --dry-run ", "\r\n  --plain ", "\r\n  --check ",
                               "\r\n  --status ", "\r\n  --init ", "\r\n  -h, --help ", "\r\n  -V, --version ",
                               "\r\n  -- "}) {
      EXPECT_NE(("\r\n" + rest).find(option), std::string::npos) << option << " missing in\n" << rest;
    }
    EXPECT_EQ(rest.find('\n'), rest.find("\r\n") + 1);
    EXPECT_EQ(rest.substr(rest.size() - 2), "\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Options, E2eRefusal, ::testing::ValuesIn(refusals), CaseName());

// --- the directory to run in, and quiet runs ----------------------------------

struct InDirectory {
  std::string name;
  std::vector<std::string> args;  // the log follows
  bool quiet;
};

const std::vector<InDirectory> inDirectory = {
    {"Separate", {"-C", "line1"}, false},
    {"Attached", {"-Cline1"}, false},
    {"TwoInTurn", {"-C", "line1/A", "-C", ".."}, false},
    {"GroupedWithQuiet", {"-qC", "line1"}, true},
    {"QuietBehind", {"-C", "line1", "-q"}, true},
    {"LongQuiet", {"--quiet", "-C", "line1"}, true},
};

void PrintTo(const InDirectory& c, std::ostream* os) { *os << c.name; }

class E2eInDirectory : public ::testing::TestWithParam<InDirectory> {};

// Everything is taken from the directory, the relative log included; the
// board's own directory gets nothing. A quiet run prints the state file's
// notice and the FREQ line the first time, and nothing at all the second.
TEST_P(E2eInDirectory, RunsThereWithARelativeLog) {
  const InDirectory& c = GetParam();
  Board board;
  board.put(oneSend("line1"));
  std::vector<std::string> args = c.args;
  args.push_back("vorel.log");

  Outcome first = board.run(args);
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.err, "");
  if (c.quiet) {
    EXPECT_EQ(first.out, line("Cannot read from file 'TALOX.INI'. Creating new.") + counted);
  } else {
    EXPECT_EQ(first.console(), transcript(true, counted, true));
  }
  EXPECT_EQ(board.read("line1/A/FILES.BBS"), crlf({"A.ZIP [002] Archive"}));
  EXPECT_EQ(board.read("line1/talox.ini"), stateFile(static_cast<int32_t>(session("A.ZIP").size())));
  EXPECT_FALSE(board.exists("talox.ini"));

  Outcome second = board.run(args);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.console(), c.quiet ? "" : transcript(false, "", false));
}

INSTANTIATE_TEST_SUITE_P(Options, E2eInDirectory, ::testing::ValuesIn(inDirectory), CaseName());

TEST(E2eOptions, DirectoryGivenInFull) {
  Board board;
  board.put(oneSend("line1"));
  Outcome r = board.run({"-q", "-C", board.path("line1"), board.path("line1/vorel.log")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line("Cannot read from file 'TALOX.INI'. Creating new.") + counted);
}

TEST(E2eOptions, DirectoryThatCannotBeEntered) {
  Board board;
  board.put(oneSend(""));
  board.put("plain", "a file, not a directory");
  auto before = board.snapshot();
  for (const std::string dir : {"nowhere", "plain", ""}) {
    Outcome r = board.run({"-C", dir, "vorel.log"});
    EXPECT_EQ(r.status, 255) << dir;
    EXPECT_EQ(r.out, banner() + line("Cannot change to directory '" + dir + "'"));
    Outcome quiet = board.run({"-q", "-C", dir, "vorel.log"});
    EXPECT_EQ(quiet.status, 255) << dir;
    EXPECT_EQ(quiet.out, line("Cannot change to directory '" + dir + "'"));
  }
  EXPECT_EQ(board.snapshot(), before);
}

// What needs a look is still printed by a quiet run: a fatal message, a
// runtime error, a table that overflowed.
TEST(E2eOptions, QuietRunStillReportsProblems) {
  {
    Board board({{"talox.cfg", ""}, {"talox.ini", stateFile(0)}});
    Outcome r = board.run({"-q", "missing.log"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, line("Cannot open file: 'missing.log'"));
  }
  {
    Board board;
    board.put(oneSend(""));
    Outcome r = board.run({"-q", "vorel.log"}, {.out = Stdout::devFull});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("Runtime error " + std::to_string(r.status) + " ", 0), 0u) << r.err;
  }
  {
    std::string cfg;
    for (int i = 0; i <= 800; ++i) cfg += "AREACFG A" + std::to_string(i) + "\r\n";
    Board board({{"talox.cfg", cfg}, {"talox.ini", stateFile(0)}, {"vorel.log", ""}});
    Outcome r = board.run({"-q", "vorel.log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line("Too many areas."));
  }
}

// --- where the options end ----------------------------------------------------

TEST(E2eOptions, LogWhoseNameBeginsWithADash) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--", "-log"}, {"-q", "--", "-log"}, {"-"}}) {
    Board board;
    std::string log = args.back();
    board.put(oneSend("", log));
    Outcome r = board.run(args);
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [002] Archive"})) << log;
    EXPECT_NE(r.out.find(counted), std::string::npos) << r.out;
  }
}

// Options may stand behind the log, as getopt takes them: "talox LOG -n" is
// a dry run, never a real one. The first word that is no option is the log;
// the other words, and whatever follows "--", are ignored.
TEST(E2eOptions, OptionsBehindTheLogAreTaken) {
  {
    Board board;
    board.put(oneSend(""));
    auto before = board.snapshot();
    Outcome r = board.run({"vorel.log", "-n"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(counted), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(line("\nDry run: nothing written to 'talox.ini'")), std::string::npos) << r.out;
    EXPECT_EQ(board.snapshot(), before) << "a dry run wrote";
    EXPECT_FALSE(board.exists("talox.ini"));
  }
  {
    Board board;
    board.put(oneSend(""));
    Outcome r = board.run({"vorel.log", "other.log", "words", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, line("Cannot read from file 'TALOX.INI'. Creating new.") + counted);
  }
  {
    Board board;
    board.put(oneSend(""));
    Outcome r = board.run({"--", "vorel.log", "-q", "-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.console(), transcript(true, counted, true));
  }
}

}  // namespace
}  // namespace talox::e2e
