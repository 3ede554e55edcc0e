// Runs on file systems whose flock does not hold between machines: refused
// (ENOLCK), or granted to every holder at once as NFS mounted without locks
// grants it on each machine (lock_shim.cpp plays both). Runs take turns
// through lock files beside talox.cfg and each list, every send is counted
// once, a lock file whose run is gone is taken over, and no run leaves one
// behind, however it ends.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

// How the file system answers flock, as lock_shim.cpp plays it.
struct Locks {
  const char* name;
  const char* shim;
};
const Locks lockKinds[] = {{"Refused", "refused"}, {"GrantedToAll", "nolock"}};
void PrintTo(const Locks& locks, std::ostream* os) { *os << locks.name; }

// A run with the shim loaded; `more` adds variables. AddressSanitizer, in
// a sanitizer build, would refuse a library loaded ahead of its own.
RunOptions withLocks(const char* shim, std::vector<std::string> more = {}) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  RunOptions options;
  options.environment = {std::string("LD_PRELOAD=") + TALOX_LOCK_SHIM, std::string("TALOX_LOCK_SHIM=") + shim,
                         std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                             "verify_asan_link_order=0"};
  options.environment.insert(options.environment.end(), more.begin(), more.end());
  return options;
}

// The session of a mailer line that sends A.ZIP `sends` times.
std::string sendsOfAZip(int sends) {
  std::string log = "SEARCHING A.ZIP\r\n";
  for (int i = 0; i < sends; ++i) log += "Z-SEND A.ZIP 1 bytes\r\n";
  return log + "DONE, " + std::to_string(sends) + " file(s) sent\r\n";
}

std::string listCounting(int count) {
  std::string digits = std::to_string(count);
  return crlf({"A.ZIP [" + std::string(3 - digits.size(), '0') + digits + "] shared"});
}

// The entries of the board that are lock files, liblockfile's unique files
// or stale lock files moved away: none may be left when the runs are over.
std::vector<std::string> lockFilesLeft(const Board& board) {
  std::vector<std::string> left;
  for (const auto& [rel, what] : board.snapshot()) {
    const std::string name = rel.substr(rel.rfind('/') + 1);
    if (name.ends_with(".lock") || name.starts_with(".lk") || name.ends_with(".stale")) left.push_back(rel);
  }
  return left;
}

std::string hostName() {
  const std::string name = kit::hostName();
  EXPECT_FALSE(name.empty());
  return name;
}

using kit::goneProcess;

// Puts a lock file at `rel` saying `holder`, its times `minutes` back.
void plantLockFile(Board& board, const std::string& rel, const std::string& holder, int minutes) {
  board.put(rel, holder);
  const struct timeval back[2] = {{::time(nullptr) - minutes * 60, 0}, {::time(nullptr) - minutes * 60, 0}};
  ASSERT_EQ(::utimes(board.path(rel).c_str(), back), 0);
}

class LockFilesTest : public ::testing::TestWithParam<Locks> {};

// Two mailer lines, each with its own working directory, share an area and
// run at the same moments, round after round: they take turns on the list,
// and every send is counted once.
TEST_P(LockFilesTest, RunsOfTwoDirectoriesSharingAListCountEverySendOnce) {
  constexpr int sends = 30, rounds = 10;
  Board board({{"A/FILES.BBS", listCounting(0)}});
  for (const char* line : {"line1", "line2"}) {
    board.put({{std::string(line) + "/talox.cfg", crlf({"AREACFG ..\\A"})},
               {std::string(line) + "/VOREL!.CTL", ""},
               {std::string(line) + "/vorel.log", ""}});
  }
  const RunOptions options = withLocks(GetParam().shim);
  for (int round = 0; round < rounds; ++round) {
    board.append("line1/vorel.log", sendsOfAZip(sends));
    board.append("line2/vorel.log", sendsOfAZip(sends));
    Outcome one, two;
    std::thread first([&] { one = board.run({"-q", "-C", "line1", "vorel.log"}, options); });
    two = board.run({"-q", "-C", "line2", "vorel.log"}, options);
    first.join();
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    ASSERT_EQ(two.status, 0) << two.out << two.err;
  }
  EXPECT_EQ(board.read("A/FILES.BBS"), listCounting(2 * sends * rounds));
  EXPECT_FALSE(board.exists("A/TALOX.TMP"));
  EXPECT_EQ(lockFilesLeft(board), std::vector<std::string>{});
}

// Two runs started at once in one working directory read one log: the one
// that waits for the other reads the offset it saved, and counts only what
// came after.
TEST_P(LockFilesTest, RunsInOneDirectoryCountEverySendOnce) {
  constexpr int sends = 30, rounds = 10;
  Board board({{"A/FILES.BBS", listCounting(0)},
               {"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"vorel.log", ""}});
  const RunOptions options = withLocks(GetParam().shim);
  for (int round = 0; round < rounds; ++round) {
    board.append("vorel.log", sendsOfAZip(sends));
    Outcome one, two;
    std::thread first([&] { one = board.run({"-q", "vorel.log"}, options); });
    two = board.run({"-q", "vorel.log"}, options);
    first.join();
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    ASSERT_EQ(two.status, 0) << two.out << two.err;
  }
  EXPECT_EQ(board.read("A/FILES.BBS"), listCounting(sends * rounds));
  EXPECT_FALSE(board.exists("A/TALOX.TMP"));
  EXPECT_EQ(lockFilesLeft(board), std::vector<std::string>{});
}

// A run that finds talox.cfg's lock file held says so once, waits, and goes
// on when the holder removes it.
TEST_P(LockFilesTest, RunThatMustWaitSaysSoOnce) {
  Board board({{"A/FILES.BBS", listCounting(0)},
               {"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"vorel.log", session("A.ZIP")}});
  plantLockFile(board, "talox.cfg.lock", std::to_string(::getpid()) + " " + hostName() + "\n", 0);
  Outcome r = board.run({"vorel.log"}, withLocks(GetParam().shim, {"TALOX_LOCK_SHIM_RELEASE=" + board.path("talox.cfg.lock")}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = transcript(true, freq("A.ZIP", "A\\FILES.BBS"), true);
  expected.insert(banner().size(), line("Waiting for another TALOX run in this directory to end."));
  EXPECT_EQ(r.console(), expected);
  EXPECT_EQ(board.read("A/FILES.BBS"), listCounting(1));
  EXPECT_EQ(lockFilesLeft(board), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(E2eLockFiles, LockFilesTest, ::testing::ValuesIn(lockKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Lock files left by runs that are gone: one of a process of this machine
// that is gone, 6 minutes old, and one of another machine, 31 minutes old.
// The run takes both over without waiting, and leaves neither.
TEST(E2eLockFiles, StaleLockFilesAreTakenOver) {
  Board board({{"A/FILES.BBS", listCounting(0)},
               {"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"vorel.log", session("A.ZIP")}});
  plantLockFile(board, "talox.cfg.lock", std::to_string(goneProcess()) + " " + hostName() + "\n", 6);
  plantLockFile(board, "A/FILES.BBS.lock", "4242 another-machine\n", 31);
  Outcome r = board.run({"vorel.log"}, withLocks("refused"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.console(), transcript(true, freq("A.ZIP", "A\\FILES.BBS"), true));
  EXPECT_EQ(board.read("A/FILES.BBS"), listCounting(1));
  EXPECT_EQ(lockFilesLeft(board), std::vector<std::string>{});
}

// A run that ends early, with its message or a runtime error, in the middle
// of a rewrite, leaves no lock file: the next run would wait for it.
TEST(E2eLockFiles, RunThatEndsEarlyLeavesNoLockFile) {
  std::string list;
  while (list.size() < 8192) list += "A.ZIP [000] " + fill(60) + "\r\n";
  Board board({{"A/FILES.BBS", list},
               {"talox.cfg", crlf({"AREACFG A"})},
               {"VOREL!.CTL", ""},
               {"vorel.log", session("A.ZIP")}});
  RunOptions options = withLocks("refused");
  options.fileSizeLimit = 4096;  // TALOX.TMP cannot be written whole
  Outcome r = board.run({"vorel.log"}, options);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(board.read("A/FILES.BBS"), list);
  EXPECT_EQ(lockFilesLeft(board), std::vector<std::string>{});
}

}  // namespace
}  // namespace talox::e2e
