// Output for Linux: the journal's lines with their priorities when standard
// output is the journal, --plain lines for scripts, the reason line behind a
// message the system's refusal caused, and the indicator of a long scan on a
// terminal.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

// A board of one area whose log sends A.ZIP once.
Files oneSend() {
  return {{"talox.cfg", crlf({"AREACFG A"})},
          {"VOREL!.CTL", ""},
          {"A/FILES.BBS", crlf({"A.ZIP [001] Archive"})},
          {"vorel.log", session("A.ZIP")}};
}

// The output of a run in `board` with standard output going to the regular
// file `console` of the board, which JOURNAL_STREAM names when `journal`
// ("other": a file beside it). The working time is replaced by HH:MM:SS,hh.
struct Journalled {
  Outcome run;
  std::string out;
};

Journalled runInto(Board& board, const std::vector<std::string>& args, const std::string& journal = "console") {
  board.put("console", "");
  board.put("other", "");
  struct stat st;
  EXPECT_EQ(::stat(board.path(journal).c_str(), &st), 0);
  RunOptions options;
  options.out = Stdout::file;
  options.outFile = board.path("console");
  options.environment = {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
  Journalled j;
  j.run = board.run(args, options);
  static const std::regex time("Working time: \\d\\d:[0-5]\\d:[0-5]\\d,\\d\\d");
  j.out = std::regex_replace(board.read("console"), time, "Working time: HH:MM:SS,hh");
  return j;
}

std::string lf(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view l : lines) text.append(l).push_back('\n');
  return text;
}

const char* const bannerTitle = "TALOX   The Vorel! file request download counter   v1.0g";
const char* const bannerText = "Counts every file sent on request in the file lists of the board.";

// Every line ends in LF alone and holds no 0x04; none is empty.
void expectLinuxLines(const std::string& out) {
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x04'), std::string::npos) << out;
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;
  EXPECT_TRUE(out.empty() || (out.front() != '\n' && out.back() == '\n')) << out;
}

TEST(E2eJournal, LinesCarryThePriorityOfTheirKind) {
  Board board;
  board.put(oneSend());
  Journalled first = runInto(board, {"vorel.log"});
  EXPECT_EQ(first.run.status, 0) << first.run.err;
  EXPECT_EQ(first.run.err, "");
  EXPECT_EQ(first.out, lf({std::string("<6>") + bannerTitle, std::string("<6>") + bannerText,
                           "<6>Reading Configuration...", "<6>Reading file pointer from 'talox.ini'",
                           "<6>Cannot read from file 'TALOX.INI'. Creating new.",
                           "<5>FREQ 'A.ZIP' founded in 'A\\FILES.BBS'", "<6>Writing file pointer to 'talox.ini'",
                           "<6>Working time: HH:MM:SS,hh"}));
  expectLinuxLines(first.out);

  Journalled second = runInto(board, {"-q", "vorel.log"});
  EXPECT_EQ(second.run.status, 0);
  EXPECT_EQ(second.out, "");
  Journalled third = runInto(board, {"vorel.log"});
  EXPECT_NE(third.out.find("\n<6>No FREQ found.\n"), std::string::npos) << third.out;
  expectLinuxLines(third.out);
}

TEST(E2eJournal, MessagesThatEndARunAndTablesThatOverflow) {
  {
    Board board({{"talox.cfg", ""}, {"talox.ini", stateFile(0)}});
    Journalled j = runInto(board, {"-q", "missing.log"});
    EXPECT_EQ(j.run.status, 255);
    EXPECT_EQ(j.out, "<3>Cannot open file: 'missing.log'\n");
  }
  {
    std::string cfg;
    for (int i = 0; i <= 800; ++i) cfg += "AREACFG A" + std::to_string(i) + "\r\n";
    Board board({{"talox.cfg", cfg}, {"talox.ini", stateFile(0)}, {"vorel.log", ""}});
    Journalled j = runInto(board, {"-q", "vorel.log"});
    EXPECT_EQ(j.run.status, 0);
    EXPECT_EQ(j.out, "<4>Too many areas.\n");
  }
  {
    Board board;
    board.put(oneSend());
    Journalled j = runInto(board, {"vorel.log", "-x"});
    EXPECT_EQ(j.run.status, 2);
    EXPECT_EQ(j.out, "<3>talox: unknown option '-x'\n<6>Usage: talox [The_Vorel!_log_file]\n");
  }
}

// --plain writes the journal's lines without priorities, into a pipe too;
// a JOURNAL_STREAM that names another file changes nothing.
TEST(E2eJournal, PlainLinesAndAnotherStream) {
  Board board;
  board.put(oneSend());
  Outcome plain = board.run({"--plain", "vorel.log"});
  EXPECT_EQ(plain.status, 0);
  static const std::regex time("Working time: \\d\\d:[0-5]\\d:[0-5]\\d,\\d\\d");
  EXPECT_EQ(std::regex_replace(plain.out, time, "Working time: HH:MM:SS,hh"),
            lf({bannerTitle, bannerText, "Reading Configuration...", "Reading file pointer from 'talox.ini'",
                "Cannot read from file 'TALOX.INI'. Creating new.", "FREQ 'A.ZIP' founded in 'A\\FILES.BBS'",
                "Writing file pointer to 'talox.ini'", "Working time: HH:MM:SS,hh"}));
  expectLinuxLines(plain.out);

  Board journalled;
  journalled.put(oneSend());
  Journalled journalPlain = runInto(journalled, {"vorel.log", "--plain"});
  EXPECT_NE(journalPlain.out.find("\nFREQ 'A.ZIP' founded in 'A\\FILES.BBS'\n"), std::string::npos)
      << journalPlain.out;
  EXPECT_EQ(journalPlain.out.find('<'), std::string::npos) << journalPlain.out;

  Board asIs;
  asIs.put(oneSend());
  Journalled elsewhere = runInto(asIs, {"vorel.log"}, "other");
  EXPECT_EQ(elsewhere.out, transcript(true, freq("A.ZIP", "A\\FILES.BBS"), true));
}

// --- the reason line ------------------------------------------------------------

std::string realRoot(const Board& board) { return std::filesystem::canonical(board.root()).string(); }

std::string reason(const Board& board, const std::string& rel, int status) {
  return "talox: " + realRoot(board) + "/" + rel + ": " + std::strerror(status) + "\n";
}

// In every mode: the real path of the file the system refused, as it stands
// on disk, and its reason, on standard error.
TEST(E2eReason, NamesTheRealPathAndTheSystemsReason) {
  Files board = oneSend();
  board.push_back({"talox.cfg", crlf({"AREACFG A", "AREACFG Gone\\Area"})});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"vorel.log"}, {"--plain", "vorel.log"}, {"-q", "-n", "vorel.log"}}) {
    SCOPED_TRACE(args.front());
    Board b;
    b.put(board);
    Outcome r = b.run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out.ends_with("Cannot open file 'GONE\\AREA\\FILES.BBS'" +
                                std::string(args.front() == "--plain" ? "\n" : "\r\n")))
        << r.out;
    EXPECT_EQ(r.err, reason(b, "GONE/AREA/FILES.BBS", ENOENT));
  }
  // The names are found in any case: the path on disk is the one shown.
  Board b;
  b.put(oneSend());
  b.put("logs/Vorel.Log", "", 0);
  if (runningAsRoot()) b.chownAll(nobodyId, nobodyId);
  Outcome r = b.run({"LOGS\\VOREL.LOG"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_EQ(r.lastLine(), "Cannot open file: 'LOGS\\VOREL.LOG'");
  EXPECT_EQ(r.err, reason(b, "logs/Vorel.Log", EACCES));
}

// A message that ends a run for another reason has no reason line, also
// when the system refused something on its file before: talox.cfg, which
// may be read but not written, then holds a bad setting.
TEST(E2eReason, NoneForAnotherReason) {
  Board board;
  board.put(oneSend());
  board.put("talox.cfg", crlf({"AREACFG A", "COUNTERLEN 0"}), 0444);
  if (runningAsRoot()) board.chownAll(nobodyId, nobodyId);
  Outcome r = board.run({"vorel.log"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.lastLine(), "Error in 'talox.cfg':  Line 2");
  EXPECT_EQ(r.err, "");
}

// --- the indicator of a long scan ------------------------------------------------

// A log of more than 16 MiB: ordinary lines, then one session that sends
// A.ZIP.
std::string longLog() {
  const std::string filler = "+ 22:01 Connected at 33600 bps, nothing requested\r\n";
  std::string log;
  log.reserve(17 * 1024 * 1024 + 200);
  while (log.size() < 17 * 1024 * 1024) log += filler;
  return log + session("A.ZIP");
}

struct OnTerminal {
  int status = -1;
  std::string out;       // standard output, a pipe
  std::string terminal;  // what reached the terminal on standard error
};

// Runs talox in `dir` with standard error on a pseudo-terminal.
OnTerminal runOnTerminal(const std::string& dir, const std::vector<std::string>& args) {
  OnTerminal result;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return result;
  }
  const std::string slave = ::ptsname(master);
  int outPipe[2];
  if (::pipe(outPipe) != 0) {
    ADD_FAILURE() << std::strerror(errno);
    return result;
  }
  std::vector<std::string> store{kit::taloxBinary()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int none = ::open("/dev/null", O_RDONLY);
    if (tty < 0 || none < 0 || ::dup2(none, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(tty, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    ::close(master);
    ::close(outPipe[0]);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(outPipe[1]);
  // Both are read as they come, so that neither fills up; the terminal's
  // side reports an error once the child, its last holder, is gone.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.terminal};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char block[4096];
      const ssize_t n = ::read(fds[i].fd, block, sizeof block);
      if (n > 0) {
        into[i]->append(block, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(outPipe[0]);
  ::close(master);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  result.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return result;
}

using kit::screenLine;

TEST(E2eProgress, OnATerminalOnlyAndErasedAtTheEnd) {
  Board board;
  board.put(oneSend());
  board.put("vorel.log", longLog());
  const std::string counted = freq("A.ZIP", "A\\FILES.BBS");

  OnTerminal shown = runOnTerminal(board.root(), {"vorel.log"});
  EXPECT_EQ(shown.status, 0) << shown.terminal;
  EXPECT_EQ(shown.terminal.rfind("\rReading the log: 0.0 of 17.0 MiB, 0%", 0), 0u) << shown.terminal;
  EXPECT_EQ(screenLine(shown.terminal), "") << "not erased: " << shown.terminal;
  EXPECT_EQ(shown.terminal.find('\n'), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.out.find(counted), std::string::npos) << shown.out;

  // Quiet, or plain lines: nothing on the terminal. A second run has only
  // the new bytes ahead, none.
  for (const char* option : {"-q", "--plain"}) {
    Board again;
    again.put(oneSend());
    again.put("vorel.log", longLog());
    OnTerminal none = runOnTerminal(again.root(), {option, "vorel.log"});
    EXPECT_EQ(none.status, 0) << option;
    EXPECT_EQ(none.terminal, "") << option;
    EXPECT_NE(none.out.find(option == std::string("-q") ? counted : "FREQ 'A.ZIP'"), std::string::npos);
  }
  OnTerminal second = runOnTerminal(board.root(), {"vorel.log"});
  EXPECT_EQ(second.terminal, "");

  // In a pipe: nothing on standard error.
  Board piped;
  piped.put(oneSend());
  piped.put("vorel.log", longLog());
  Outcome r = piped.run({"vorel.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console(), transcript(true, counted, true));
}

}  // namespace
}  // namespace talox::e2e
