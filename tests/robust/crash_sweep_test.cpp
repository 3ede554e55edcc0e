// A run stopped after any system call, by a kill or by a power loss, counts
// every download exactly once when the next run has ended. The whole run
// goes in-process, on the file system in memory: it is stopped after its
// first N calls (every later call fails and changes nothing), then the
// process is gone (a kill keeps what it wrote; a power loss keeps only what
// was flushed), and the next run must leave the lists one undisturbed run
// leaves, with the log's end saved and no journal. A run that leaves a
// journal has its next run, which finishes the commit, stopped in turn at
// every call as well, and the run after that must still end exact.
//
// The board: three areas, two of them listing one sent name, one that
// counts nothing; two sessions in the log, so that one commit rewrites two
// lists. COUNTERLEN 1 makes a count made twice show in the field. Once with
// a talox.ini from an earlier run, once without (the run creates it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "../../fuzz/memfs.h"
#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/commit.h"
#include "log/log.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/text.h"
#include "support/text_file.h"

namespace {

namespace memfs = fuzzing::memfs;

const std::string session =
    "  Searching A.ZIP\r\n  Searching B.ZIP\r\n  Z-SEND A.ZIP\r\n  Z-SEND B.ZIP\r\n+ DONE, sent 2 files\r\n";
const std::string logName = "vorel.log";
const std::vector<std::string> lists = {"A/FILES.BBS", "B/FILES.BBS", "C/FILES.BBS"};

// The board, with or without a talox.ini from an earlier run.
struct Board {
  const char* name;
  bool saved;  // talox.ini holds offset 0 and no carry; else there is none
};

void PrintTo(const Board& board, std::ostream* out) { *out << board.name; }

void makeBoard(const Board& board) {
  // A fixed clock: every run from the board makes the same calls.
  memfs::startInMemory(1'700'000'000'000'000'000LL);
  memfs::state().openFilesLimit = int64_t{1} << 40;  // as a machine that leaves a process room
  for (const char* area : {"A", "B", "C"}) memfs::makeDirectory(area);
  memfs::writeFile("talox.cfg", "AREACFG A\r\nAREACFG B\r\nAREACFG C\r\nCOUNTERLEN 1\r\n");
  memfs::writeFile("VOREL!.CTL", "");
  memfs::writeFile("A/FILES.BBS", "A.ZIP [1] a\r\nX.ZIP [1]\r\n");
  memfs::writeFile("B/FILES.BBS", "A.ZIP [5] b\r\nB.ZIP [0]\r\n");
  memfs::writeFile("C/FILES.BBS", "Q.ZIP [0] nothing counted here\r\n");
  memfs::writeFile(logName, session + session);
  if (board.saved) memfs::writeFile("talox.ini", std::string("\0\0\0\0\xFF\xFF\xFF\xFF", 8));
  memfs::makeAllDurable();
}

// How a run ended, and the calls it made.
struct Ran {
  bool ended = true;  // as a run ends: no fatal, no runtime error
  int status = 0;
  int64_t calls = 0;
};

// What the end of the process drops of a run: its handles, its kept lock,
// its kept answers.
void endOfProcess() {
  talox::releaseKeptLock();
  talox::closeState();
  talox::forgetAllDirectories();
  talox::forgetTouchedDirectories();
  talox::forgetConfigurationLock();
  talox::forgetAliasReading();
  talox::failureHook = nullptr;
  talox::consoleHold = nullptr;
  memfs::endProcess();
}

// A plain run, as the entry point makes it, stopped after `allowed` system
// calls (-1: undisturbed).
Ran runProgram(int64_t allowed) {
  Ran ran;
  fuzzing::console().clear();
  memfs::countCalls(allowed);
  try {
    talox::startTimer(1);
    talox::readSettings("talox.cfg");
    if (!talox::readState("talox.ini")) talox::createState();
    talox::finishInterruptedRun();
    talox::foundAny = false;
    talox::requestSlots.clear();
    talox::requestName = std::string_view();
    talox::scanLog(talox::BoundedString(logName));
    if (!talox::foundAny) talox::noticeLine("\n\x04 No FREQ found.");
    talox::syncTouchedDirectories();
    if (!talox::writeState("talox.ini")) talox::fatal("Cannot write to file 'TALOX.INI'");
    talox::consoleLine("");
    talox::consoleText("Working time: ");
    talox::printElapsed(1);
  } catch (const fuzzing::RunEnded& end) {
    ran.ended = false;
    ran.status = end.status;
  }
  ran.calls = memfs::stopCounting();
  endOfProcess();
  return ran;
}

std::string fileOf(const std::string& path) {
  std::string bytes;
  if (!memfs::readFile(path, bytes)) return "(none)";
  return bytes;
}

// What a run leaves that must be exact: the lists and talox.ini.
struct Outcome {
  std::vector<std::string> lists;
  std::string state;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome() {
  Outcome o;
  for (const std::string& list : lists) o.lists.push_back(fileOf(list));
  o.state = fileOf("talox.ini");
  return o;
}

bool journalLeft() {
  std::string state;
  return memfs::readFile("talox.ini", state) && state.size() > 8;
}

enum class Stop { powerLoss, kill };
constexpr Stop stops[] = {Stop::powerLoss, Stop::kill};
const char* nameOf(Stop stop) { return stop == Stop::powerLoss ? "power loss" : "kill"; }

// Run `allowed`'s calls, then the process is gone as `stop` says.
void stoppedRun(int64_t allowed, Stop stop) {
  runProgram(allowed);
  if (stop == Stop::powerLoss) memfs::losePower();
}

// What a power loss leaves of the file system in memory, step by step: only
// what a sync made durable. D holds F (durable, "old") at the start.
struct PowerLossCase {
  const char* name;
  void (*steps)(int directory);  // `directory`: a handle on D
  const char* f;                 // what D/F holds afterwards; null: no such file
  const char* made;              // what D/NEW holds afterwards; null: none
};

int opened(const char* path, memfs::Open how) {
  int handle = -1;
  EXPECT_EQ(memfs::open(path, how, handle), 0) << path;
  return handle;
}
void put(int handle, std::string_view bytes) {
  int32_t written = 0;
  memfs::write(handle, bytes.data(), static_cast<int32_t>(bytes.size()), written);
}
int makeNew(const char* bytes) {
  const int handle = opened("D/NEW", memfs::Open::createNew);
  put(handle, bytes);
  return handle;
}

const PowerLossCase powerLossCases[] = {
    {"a file never synced, in a directory never synced, is gone", [](int) { makeNew("new"); }, "old", nullptr},
    {"a file synced in a directory never synced is gone", [](int) { memfs::sync(makeNew("new")); }, "old", nullptr},
    {"a file never synced in a directory synced is there, empty",
     [](int d) {
       makeNew("new");
       memfs::sync(d);
     },
     "old", ""},
    {"a file and its directory synced are kept",
     [](int d) {
       memfs::sync(makeNew("new"));
       memfs::sync(d);
     },
     "old", "new"},
    {"a write over a file not synced is undone", [](int) { put(opened("D/F", memfs::Open::readWrite), "new"); }, "old",
     nullptr},
    {"a truncate not synced is undone", [](int) { memfs::truncate(opened("D/F", memfs::Open::readWrite), 1); }, "old",
     nullptr},
    {"a truncate synced is kept",
     [](int) {
       const int f = opened("D/F", memfs::Open::readWrite);
       memfs::truncate(f, 1);
       memfs::sync(f);
     },
     "o", nullptr},
    {"a rename over a file not followed by a sync of the directory is undone",
     [](int d) {
       memfs::sync(makeNew("new"));
       memfs::sync(d);
       memfs::rename("D/NEW", "D/F");
     },
     "old", "new"},
    {"a rename synced is kept",
     [](int d) {
       memfs::sync(makeNew("new"));
       memfs::sync(d);
       memfs::rename("D/NEW", "D/F");
       memfs::sync(d);
     },
     "new", nullptr},
    {"a remove not followed by a sync of the directory is undone", [](int) { memfs::remove("D/F"); }, "old", nullptr},
    {"a remove synced is kept",
     [](int d) {
       memfs::remove("D/F");
       memfs::sync(d);
     },
     nullptr, nullptr},
};

TEST(PowerLoss, KeepsOnlyWhatWasFlushed) {
  for (const PowerLossCase& c : powerLossCases) {
    SCOPED_TRACE(c.name);
    memfs::startInMemory(0);
    memfs::makeDirectory("D");
    memfs::writeFile("D/F", "old");
    memfs::makeAllDurable();
    const memfs::Snapshot start = memfs::snapshot();
    for (const bool power : {true, false}) {
      memfs::restore(start);
      c.steps(opened("D", memfs::Open::directory));
      const std::string f = fileOf("D/F"), fresh = fileOf("D/NEW");
      if (power) {
        memfs::losePower();
        EXPECT_EQ(fileOf("D/F"), c.f != nullptr ? c.f : "(none)");
        EXPECT_EQ(fileOf("D/NEW"), c.made != nullptr ? c.made : "(none)");
      } else {
        memfs::endProcess();  // a kill keeps everything
        EXPECT_EQ(fileOf("D/F"), f);
        EXPECT_EQ(fileOf("D/NEW"), fresh);
      }
    }
  }
  talox::platform = &talox::posixPlatform();
}

// What one undisturbed run leaves: two lists counted, the third alone, and
// the log's end saved with no carry and nothing behind it.
Outcome want() {
  const uint32_t end = static_cast<uint32_t>(2 * session.size());
  std::string state;
  for (int i = 0; i < 4; ++i) state.push_back(static_cast<char>(end >> (8 * i)));
  return {{"A.ZIP [3] a\r\nX.ZIP [1]\r\n", "A.ZIP [7] b\r\nB.ZIP [2]\r\n", "Q.ZIP [0] nothing counted here\r\n"},
          state + "\xFF\xFF\xFF\xFF"};
}

class CrashSweep : public testing::TestWithParam<Board> {
 protected:
  void SetUp() override {
    makeBoard(GetParam());
    board_ = memfs::snapshot();
    talox::platform = &memfs::gatedPlatform();
    talox::runEndHook = fuzzing::endRunByThrowing;
    talox::reportLookupFailures();
    talox::dryRun = false;
    talox::quietConsole = false;
  }
  void TearDown() override {
    talox::platform = &talox::posixPlatform();
    talox::runEndHook = nullptr;
  }

  // Checks the end of a chain of runs; the first few that differ are told.
  void expectExact(const Ran& last, int64_t n, Stop first, int64_t m, Stop second) {
    const Outcome got = outcome();
    if (last.ended && got == want_) return;
    wrongAt_.push_back({n, first, m, second});
    if (++wrong_ > 10) return;
    std::string where = "stopped after " + std::to_string(n) + " calls (" + nameOf(first) + ")";
    if (m >= 0) where += ", the next run after " + std::to_string(m) + " calls (" + nameOf(second) + ")";
    std::string lines;
    for (size_t i = 0; i < lists.size(); ++i) {
      lines +=
          "\n  " + lists[i] + ": " + fuzzing::shown(got.lists[i]) + "\n    expected " + fuzzing::shown(want_.lists[i]);
    }
    ADD_FAILURE() << where << ": the last run "
                  << (last.ended ? "ended" : "failed with status " + std::to_string(last.status))
                  << "; console: " << fuzzing::shown(fuzzing::console()) << lines
                  << "\n  talox.ini: " << fuzzing::shown(got.state) << "\n    expected " << fuzzing::shown(want_.state);
  }

  // The stop points of the chains that ended wrong, in runs of M: "N kill,
  // then M 48-57 power loss".
  std::string wrongPoints() const {
    std::string out;
    for (size_t i = 0; i < wrongAt_.size();) {
      const Point& p = wrongAt_[i];
      out += "\n  " + std::to_string(p.n) + " " + nameOf(p.first);
      if (p.m < 0) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j + 1 < wrongAt_.size() && wrongAt_[j + 1].n == p.n && wrongAt_[j + 1].first == p.first &&
             wrongAt_[j + 1].second == p.second && wrongAt_[j + 1].m == wrongAt_[j].m + 1) {
        ++j;
      }
      out +=
          ", then " + std::to_string(p.m) + (j > i ? "-" + std::to_string(wrongAt_[j].m) : "") + " " + nameOf(p.second);
      i = j + 1;
    }
    return out;
  }

  // One chain again, each call of each run told on standard error with the
  // files after each run: "139 kill 48 kill" (N, its stop, M, its stop) or
  // "139 kill".
  void replayChain(const char* chain) {
    long long n = -1, m = -1;
    char first[8] = "", second[8] = "";
    const int fields = std::sscanf(chain, "%lld %7s %lld %7s", &n, first, &m, second);
    ASSERT_TRUE(fields == 2 || fields == 4) << chain;
    auto stopOf = [](const char* word) { return std::string(word) == "kill" ? Stop::kill : Stop::powerLoss; };
    auto tell = [](const char* what) {
      std::fprintf(stderr, "=== %s\n", what);
      for (const std::string& name : lists) {
        std::fprintf(stderr, "  %s: %s  TALOX.TMP: %s\n", name.c_str(), fuzzing::shown(fileOf(name)).c_str(),
                     fuzzing::shown(fileOf(name.substr(0, 2) + "TALOX.TMP")).c_str());
      }
      std::fprintf(stderr, "  talox.ini: %s\n", fuzzing::shown(fileOf("talox.ini"), 2000).c_str());
    };
    memfs::gate().trace = true;
    memfs::restore(board_);
    stoppedRun(n, stopOf(first));
    tell("after the first run");
    if (fields == 4) {
      stoppedRun(m, stopOf(second));
      tell("after the second run");
    }
    const Ran last = runProgram(-1);
    tell("after the last run");
    memfs::gate().trace = false;
    std::fprintf(stderr, "console: %s\n", fuzzing::shown(fuzzing::console(), 2000).c_str());
    EXPECT_TRUE(last.ended);
    EXPECT_EQ(outcome().lists, want().lists);
    EXPECT_EQ(fuzzing::shown(outcome().state), fuzzing::shown(want().state));
  }

  struct Point {
    int64_t n;
    Stop first;
    int64_t m;
    Stop second;
  };
  memfs::Snapshot board_;
  Outcome want_;
  int wrong_ = 0;
  std::vector<Point> wrongAt_;
};

// With CRASH_SWEEP_CHAIN set (say "139 kill 48 kill"), the test replays that
// one chain instead, told call by call on standard error: for a chain the
// sweep found wrong, with --gtest_filter='*/saved_state' or '*/no_state'.
TEST_P(CrashSweep, EveryStopCountsEachDownloadOnce) {
  if (const char* chain = std::getenv("CRASH_SWEEP_CHAIN")) {
    replayChain(chain);
    return;
  }
  memfs::restore(board_);
  const Ran reference = runProgram(-1);
  ASSERT_TRUE(reference.ended) << fuzzing::shown(fuzzing::console());
  want_ = outcome();
  ASSERT_EQ(want_.lists, want().lists);
  ASSERT_EQ(fuzzing::shown(want_.state), fuzzing::shown(want().state));
  // The same run from the same board makes the same calls: a stop point
  // names one instant.
  memfs::restore(board_);
  ASSERT_EQ(runProgram(-1).calls, reference.calls);

  int64_t journals = 0, secondPoints = 0;
  for (int64_t n = 0; n <= reference.calls; ++n) {
    for (Stop first : stops) {
      memfs::restore(board_);
      stoppedRun(n, first);
      const bool pending = journalLeft();
      const memfs::Snapshot stopped = pending ? memfs::snapshot() : memfs::Snapshot();
      const Ran next = runProgram(-1);
      expectExact(next, n, first, -1, first);
      if (!pending) continue;
      // The run that finishes the commit, stopped at each of its calls.
      ++journals;
      for (Stop second : stops) {
        for (int64_t m = 0; m <= next.calls; ++m) {
          memfs::restore(stopped);
          stoppedRun(m, second);
          expectExact(runProgram(-1), n, first, m, second);
          ++secondPoints;
        }
      }
    }
  }
  EXPECT_GT(journals, 0) << "no stop left a journal: the sweep never finished a commit";
  EXPECT_EQ(wrong_, 0) << wrong_ << " chains of runs ended wrong (the first 10 told; CRASH_SWEEP_CHAIN replays one):"
                       << wrongPoints();
  std::printf(
      "crash sweep (%s): a run makes %lld calls; stopped after 0 to %lld of them, each by a power loss and by a "
      "kill: %lld stops, %lld of which left a journal; the runs finishing those stopped in turn: %lld stops\n",
      GetParam().name, static_cast<long long>(reference.calls), static_cast<long long>(reference.calls),
      static_cast<long long>(2 * (reference.calls + 1)), static_cast<long long>(journals),
      static_cast<long long>(secondPoints));
}

INSTANTIATE_TEST_SUITE_P(Boards, CrashSweep, testing::Values(Board{"saved_state", true}, Board{"no_state", false}),
                         [](const testing::TestParamInfo<Board>& info) { return std::string(info.param.name); });

}  // namespace
