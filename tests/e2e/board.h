// Whole-program runs: a Board is a fresh directory holding a small bulletin
// board (talox.cfg, the mailer's control file and log, the areas and their
// lists), in which the real talox binary runs as a child process. The helpers
// below spell out the console lines a run prints, so that a case compares the
// whole transcript byte for byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/child.h"
#include "../common/scratch.h"

namespace talox::e2e {

// Files of a board: a path relative to the board (with "/") and its bytes.
using Files = std::vector<std::pair<std::string, std::string>>;

// What the run's standard output is connected to, and the rest of a run's
// setup: the kit's (tests/common/child.h).
// brokenPipe: a pipe whose reading end is already closed.
using Stdout = kit::Console;
using RunOptions = kit::RunOptions;

struct Outcome : kit::Outcome {
  bool notEntered = false;  // the child never reached talox (the reason is in err)
};

class Board {
 public:
  Board();
  explicit Board(std::initializer_list<std::pair<std::string, std::string>> files);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The board's absolute path.
  const std::string& root() const { return dir_.path(); }
  std::string path(std::string_view rel) const;

  // Writes a file (its directories are made as needed).
  void put(const std::string& rel, std::string_view bytes, mode_t mode = 0644);
  void put(const Files& files);
  void append(const std::string& rel, std::string_view bytes);
  void makeDir(const std::string& rel, mode_t mode = 0755);
  void symlink(const std::string& rel, const std::string& target);
  void chmod(const std::string& rel, mode_t mode);
  // Gives every entry of the board to `uid`:`gid`.
  void chownAll(uid_t uid, gid_t gid);

  bool exists(const std::string& rel) const;
  bool isDir(const std::string& rel) const;
  std::string read(const std::string& rel) const;
  mode_t mode(const std::string& rel) const;
  // Every entry below the board: "f:" + bytes, "d" or "l:" + link target.
  std::map<std::string, std::string> snapshot() const;

  // Runs talox in the board with `args` behind the program name.
  Outcome run(const std::vector<std::string>& args, const RunOptions& options = {}) const;

 private:
  kit::ScratchDir dir_;
};

// True when the tests run as root, so that an unprivileged run drops to
// nobody and the board has to be given to nobody first.
using kit::runningAsRoot;
inline constexpr uid_t nobodyId = kit::unprivilegedId;

// --- file contents -----------------------------------------------------------

// The lines, each followed by CR LF.
std::string crlf(std::initializer_list<std::string_view> lines);
// The state file: the offset as signed 32-bit little-endian, then the carry,
// the distance back to the first request of the session left open there (-1:
// none; 0: the old format, which carries nothing).
inline constexpr int32_t noCarry = -1;
std::string stateFile(int32_t offset, int32_t carry = noCarry);
// `n` copies of `c`.
inline std::string fill(size_t n, char c = 'x') { return std::string(n, c); }

// --- console transcript ------------------------------------------------------

// The three banner lines, as a run without argument prints them.
const std::string& banner();
// One console line.
inline std::string line(std::string_view text) { return std::string(text) + "\r\n"; }
// From the banner to the state notices; `created` when talox.ini was not
// readable and is created anew.
std::string opening(bool created);
// The end of a run from the summary on; `found` when a counter went up.
std::string closing(bool found);
// The report line for `name` counted in `list` (already upper case).
std::string freq(std::string_view name, std::string_view list);

// A whole transcript: opening, the lines in the middle, closing.
inline std::string transcript(bool created, const std::string& middle, bool found) {
  return opening(created) + middle + closing(found);
}

// --- one-area runs -----------------------------------------------------------

// A run on a board of one area, A: talox.cfg holds "AREACFG A" and then
// `cfg`; the control file, A's list and the log are given. The run must end
// normally with a FREQ line for each name of `counted`, in that order, leave
// `after` as A's list, leave no TALOX.TMP and save `offset` (-1: the log's
// size), with `carry` when it is given. The empty strings are empty files.
struct OneArea {
  std::string name{};  // the case's name in the test list
  std::string cfg{};
  std::string control{};
  std::string list{};
  std::string log{};
  std::string after{};
  std::vector<std::string> counted{};
  int64_t offset = -1;
  std::optional<int32_t> carry{};     // the carry saved; none: not compared
  std::optional<std::string> state{};  // talox.ini before the run; none: missing
  Files extra{};                       // further files of the board
};

void runOneArea(const OneArea& c);
inline void PrintTo(const OneArea& c, std::ostream* os) { *os << c.name; }

// The log of one session that requests `name` and is sent `sent`.
std::string session(std::string_view name, std::string_view sent);
inline std::string session(std::string_view name) { return session(name, name); }

// Names a parameterised case after its `name` field.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const { return info.param.name; }
};

}  // namespace talox::e2e
