// Runs started by root on boards whose directories the board's own user (here
// nobody) controls in part, as an attacker holding that account would set
// them up: every way another user could change between root's look and
// root's use is refused, and what the runs do use is root's or the user's
// alone. Every case needs root; a racing user is a child that drops to
// nobody.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

const std::string listBefore = crlf({"A.ZIP [001]"});
const std::string refusal = line("Cannot run as root in a directory others may write");

void giveTo(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path << ": " << std::strerror(errno);
}

// A user that acts on its own while the test goes on: a child that drops to
// nobody and repeats `step` until it is stopped.
class RacingUser {
 public:
  explicit RacingUser(std::function<void()> step) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyId) != 0 || ::setuid(nobodyId) != 0) ::_exit(1);
    while (true) step();
  }
  ~RacingUser() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// How the runs of a race ended, for the notes on the test's output.
struct Tally {
  int counted = 0, refused = 0, failed = 0;
  void add(const kit::Outcome& r) {
    if (r.status == 0) ++counted;
    else if (r.out.find("others may write") != std::string::npos) ++refused;
    else ++failed;
  }
  std::string text() const {
    return std::to_string(counted) + " ended normally, " + std::to_string(refused) + " refused, " +
           std::to_string(failed) + " failed otherwise";
  }
};

constexpr int raceRuns = 300;

class E2eRootAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(base_.ok());
    // A board of root's only root may enter, whose list the user wants
    // rewritten by root with the user's settings: VICTIM must never change.
    ASSERT_TRUE(base_.makeDir("priv/A", 0755));
    ASSERT_TRUE(base_.write("priv/talox.cfg", crlf({"AREACFG A"})));
    ASSERT_TRUE(base_.write("priv/VOREL!.CTL", ""));
    ASSERT_TRUE(base_.write("priv/A/FILES.BBS", listBefore));
    ASSERT_TRUE(base_.write("priv/A/VICTIM", listBefore));
    ASSERT_TRUE(base_.chmod("priv", 0700));
    // The log, the caller's, readable by both.
    ASSERT_TRUE(base_.makeDir("log", 0755));
    ASSERT_TRUE(base_.write("log/vorel.log", session("A.ZIP")));
    // The user's own directory, with settings that name root's area.
    ASSERT_TRUE(base_.makeDir("u/board", 0755));
    ASSERT_TRUE(base_.write("u/board/talox.cfg", crlf({"AREACFG " + (base_ / "priv/A"), "DESCRIPTFILE VICTIM"})));
    ASSERT_TRUE(base_.write("u/board/VOREL!.CTL", ""));
    giveTo(base_ / "u", nobodyId);
    giveTo(base_ / "u/board", nobodyId);
    giveTo(base_ / "u/board/talox.cfg", nobodyId);
    giveTo(base_ / "u/board/VOREL!.CTL", nobodyId);
  }

  kit::Outcome runAsRoot(const std::vector<std::string>& args) { return kit::runProgram(base_.path(), args); }

  void expectRootsBoardUntouched() {
    EXPECT_EQ(base_.read("priv/A/VICTIM"), listBefore);
    EXPECT_EQ(base_.read("priv/A/FILES.BBS"), listBefore);
    EXPECT_FALSE(base_.exists("priv/talox.ini"));
  }

  kit::ScratchDir base_{kit::Reach::unprivileged, "talox-attack"};
};

// root's own link into the user's directory, while the user swaps the
// directory it leads to for a link to root's private board: each run either
// acts as the user in the user's board, or is refused (the user's link is
// on its way), or cannot enter; none runs root's board or reads the user's
// settings as root.
TEST_F(E2eRootAttack, SwappingTheDirectoryBehindRootsLink) {
  ASSERT_EQ(::symlink((base_ / "u/board").c_str(), (base_ / "link").c_str()), 0);
  const std::string board = base_ / "u/board", stash = base_ / "u/stash", priv = base_ / "priv";
  RacingUser user([&] {
    ::rename(board.c_str(), stash.c_str());
    ::symlink(priv.c_str(), board.c_str());
    ::unlink(board.c_str());
    ::rename(stash.c_str(), board.c_str());
  });
  ASSERT_TRUE(user.started());
  Tally tally;
  for (int i = 0; i < raceRuns; ++i) tally.add(runAsRoot({"-C", base_ / "link", base_ / "log/vorel.log"}));
  user.stop();
  std::printf("link swap: %s\n", tally.text().c_str());
  expectRootsBoardUntouched();
}

// A directory of the user's above root's working directory, the user
// swapping root's directory for one of its own: the user's directory on the
// way refuses every run that would stay root, and none reads the user's
// settings as root.
TEST_F(E2eRootAttack, SwappingTheParentOfRootsDirectory) {
  ASSERT_TRUE(base_.makeDir("u/w/A", 0755));
  ASSERT_TRUE(base_.write("u/w/talox.cfg", crlf({"AREACFG A"})));
  ASSERT_TRUE(base_.write("u/w/VOREL!.CTL", ""));
  ASSERT_TRUE(base_.write("u/w/A/FILES.BBS", listBefore));
  const std::string w = base_ / "u/w", board = base_ / "u/board";
  RacingUser user([&] { ::renameat2(AT_FDCWD, w.c_str(), AT_FDCWD, board.c_str(), RENAME_EXCHANGE); });
  ASSERT_TRUE(user.started());
  Tally tally;
  for (int i = 0; i < raceRuns; ++i) tally.add(runAsRoot({"-C", w, base_ / "log/vorel.log"}));
  user.stop();
  std::printf("parent swap: %s\n", tally.text().c_str());
  EXPECT_EQ(tally.counted, 0) << tally.text();
  expectRootsBoardUntouched();
  // root's directory is in one of the two places: its list never counted.
  const std::string list = base_.exists("u/w/A/FILES.BBS") ? "u/w/A/FILES.BBS" : "u/board/A/FILES.BBS";
  EXPECT_EQ(base_.read(list), listBefore);
}

// What another user may change without a race: each is refused before
// anything is read, and nothing changes.
TEST_F(E2eRootAttack, WaysAnotherUserMayChangeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Board&)> setUp;
    std::vector<std::string> args;
  };
  kit::ScratchDir elsewhere(kit::Reach::unprivileged, "talox-elsewhere");
  ASSERT_TRUE(elsewhere.makeDir("u", 0755));
  giveTo(elsewhere / "u", nobodyId);
  const Case cases[] = {
      {"talox.cfg of root's that its group may write", [](Board& b) { b.chmod("talox.cfg", 0664); }, {"vorel.log"}},
      {"the user's board that its group may write",
       [](Board& b) {
         b.chownAll(nobodyId, nobodyId);
         b.chmod("", 0775);
       },
       {"vorel.log"}},
      {"the user's talox.cfg that others may write",
       [](Board& b) {
         b.chownAll(nobodyId, nobodyId);
         b.chmod("talox.cfg", 0646);
       },
       {"vorel.log"}},
      // The user's link to root's board: whoever owns the link could point
      // it anywhere.
      {"-C through the user's link",
       [&](Board& b) {
         ASSERT_EQ(::symlink(b.root().c_str(), (elsewhere / "u/l").c_str()), 0);
         giveTo(elsewhere / "u/l", nobodyId);
       },
       {"-C", elsewhere / "u/l", "vorel.log"}},
      {"talox.cfg of root's with a second name",
       [&](Board& b) { ASSERT_EQ(::link(b.path("talox.cfg").c_str(), b.path("other").c_str()), 0); },
       {"vorel.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.put({{"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", listBefore},
               {"vorel.log", session("A.ZIP")}});
    c.setUp(board);
    const auto before = board.snapshot();
    Outcome r = board.run(c.args);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.out, banner() + refusal);
    EXPECT_EQ(board.snapshot(), before);
    ::unlink((elsewhere / "u/l").c_str());
  }
}

// A board of the user's below a directory only root may pass: the run,
// acting as the user, works in it from where it stands, whatever names the
// way there has.
TEST_F(E2eRootAttack, BoardBelowADirectoryOnlyRootMayPass) {
  ASSERT_TRUE(base_.makeDir("vault/board/A", 0755));
  ASSERT_TRUE(base_.write("vault/board/talox.cfg", crlf({"AREACFG A"})));
  ASSERT_TRUE(base_.write("vault/board/VOREL!.CTL", ""));
  ASSERT_TRUE(base_.write("vault/board/A/FILES.BBS", listBefore));
  for (const char* rel : {"vault/board", "vault/board/A", "vault/board/talox.cfg", "vault/board/VOREL!.CTL",
                          "vault/board/A/FILES.BBS"}) {
    giveTo(base_ / rel, nobodyId);
  }
  ASSERT_TRUE(base_.chmod("vault", 0700));
  kit::Outcome r = runAsRoot({"-C", "vault/board", base_ / "log/vorel.log"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(base_.read("vault/board/A/FILES.BBS"), crlf({"A.ZIP [002]"}));
  struct stat state{};
  ASSERT_EQ(::stat((base_ / "vault/board/talox.ini").c_str(), &state), 0);
  EXPECT_EQ(state.st_uid, nobodyId);
}

// --status acts as the user: a talox.ini that the user made a link to a file
// only root may read shows nothing of that file.
TEST_F(E2eRootAttack, StatusThroughTheUsersLinkShowsNothingOfRoots) {
  ASSERT_TRUE(base_.write("secret", stateFile(424242)));
  ASSERT_TRUE(base_.chmod("secret", 0600));
  Board board({{"talox.cfg", crlf({"AREACFG A"})}, {"VOREL!.CTL", ""}, {"vorel.log", session("A.ZIP")}});
  board.symlink("talox.ini", base_ / "secret");
  board.chownAll(nobodyId, nobodyId);
  Outcome r = board.run({"--status", "vorel.log"});
  EXPECT_EQ(r.out.find("424242"), std::string::npos) << r.out;
  EXPECT_EQ(base_.read("secret"), stateFile(424242));
}

// A talox.ini of root's in the user's board (left by an earlier run as root,
// or moved in by the user): the run, the dry run and the check all refuse
// it as the user, and none gives it away or changes it.
TEST_F(E2eRootAttack, ToolsAgreeWithTheRunAboutRootsTalox_ini) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string last;
  };
  const Case cases[] = {
      {{"vorel.log"}, 255, "Cannot write to file 'TALOX.INI'"},
      {{"-n", "vorel.log"}, 255, "Cannot write to file 'TALOX.INI'"},
      {{"--check", "vorel.log"}, 1, "\n\x04 1 problem found."},
  };
  for (mode_t mode : {0644, 0600}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.front() + " " + std::to_string(mode));
      Board board;
      board.put({{"talox.cfg", crlf({"AREACFG A"})},
                 {"VOREL!.CTL", ""},
                 {"A/FILES.BBS", listBefore},
                 {"vorel.log", session("A.ZIP")}});
      board.chownAll(nobodyId, nobodyId);
      board.put("talox.ini", stateFile(0), mode);  // root's
      Outcome r = board.run(c.args);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_EQ(r.lastLine(), c.last) << r.out;
      struct stat state{};
      ASSERT_EQ(::stat(board.path("talox.ini").c_str(), &state), 0);
      EXPECT_EQ(state.st_uid, 0u);
      EXPECT_EQ(state.st_mode & 07777, mode);
      EXPECT_EQ(board.read("talox.ini"), stateFile(0));
      EXPECT_EQ(board.read("A/FILES.BBS"), listBefore);
    }
  }
}

// A run by root that waits for another run's turn opens the log when its
// turn comes: a log rotated meanwhile is read as it is then.
TEST_F(E2eRootAttack, LogRotatedWhileWaitingForTheTurnIsReadAsItIsThen) {
  Board board;
  // The log before the rotation is longer than the one after it.
  const std::string old = session("A.ZIP") + fill(4000) + "\r\n";
  board.put({{"talox.cfg", crlf({"AREACFG A"})},
             {"VOREL!.CTL", ""},
             {"A/FILES.BBS", listBefore},
             {"vorel.log", old},
             {"talox.ini", stateFile(static_cast<int32_t>(old.size()))}});
  board.chownAll(nobodyId, nobodyId);
  // The other run's turn: a lock on talox.cfg held by this test.
  const int held = ::open(board.path("talox.cfg").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string console = base_ / "console";
  Outcome r;
  std::atomic<bool> ended{false};
  std::thread waiting([&] {
    r = board.run({"vorel.log"}, {.out = Stdout::file, .outFile = console});
    ended = true;
  });
  // The run has opened talox.cfg and waits for the turn once it says so.
  bool said = false;
  while (!said && !ended) {
    std::ifstream in(console);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    said = text.find("Waiting for another TALOX run in this directory to end.") != std::string::npos;
    if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string rotated;
  for (int i = 0; i < 5; ++i) rotated += session("A.ZIP");
  ASSERT_EQ(::rename(board.path("vorel.log").c_str(), board.path("vorel.log.1").c_str()), 0);
  board.put("vorel.log", rotated);
  ::close(held);
  waiting.join();
  ASSERT_TRUE(said) << "the run never waited";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [006]"}));
}

}  // namespace
}  // namespace talox::e2e
