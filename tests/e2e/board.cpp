/*
 * Fills a scratch directory, runs talox in it and compares what it prints and leaves behind with
 * expected text. A Board owns the directory: files, links and modes are put in place before run,
 * and read, mode and snapshot look at the result afterwards. The free functions build the expected
 * console text, and banner takes its part from a real run on an empty board. runOneArea goes the
 * whole way for one table entry.
 */
#include "board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace talox::e2e {

// Reachable for nobody, so that a run may drop to it.
Board::Board() : dir_(kit::Reach::unprivileged, "talox-e2e") {
  // ASSERT_ macros return from the function, which a constructor does not allow, so the failure is
  // recorded and construction goes on.
  if (!dir_.ok()) ADD_FAILURE() << "cannot make a board directory";
}

Board::Board(std::initializer_list<std::pair<std::string, std::string>> files) : Board() {
  for (const auto& [rel, bytes] : files) put(rel, bytes);
}

Board::~Board() = default;

std::string Board::path(std::string_view rel) const { return dir_ / rel; }

// The mode is set after the write, so the umask does not alter it and a read-only mode does not
// hinder the write. A failed ASSERT_TRUE leaves only this function; the caller goes on.
void Board::put(const std::string& rel, std::string_view bytes, mode_t mode) {
  const std::string p = path(rel);
  ASSERT_TRUE(kit::writeFile(p, bytes)) << "cannot write " << p;
  ::chmod(p.c_str(), mode);
}

void Board::put(const Files& files) {
  for (const auto& [rel, bytes] : files) put(rel, bytes);
}

void Board::append(const std::string& rel, std::string_view bytes) {
  ASSERT_TRUE(dir_.append(rel, bytes)) << "cannot append to " << rel;
}

void Board::makeDir(const std::string& rel, mode_t mode) { dir_.makeDir(rel, mode); }

void Board::symlink(const std::string& rel, const std::string& target) {
  ASSERT_TRUE(dir_.symlink(rel, target)) << std::strerror(errno);
}

void Board::chmod(const std::string& rel, mode_t mode) {
  ASSERT_TRUE(dir_.chmod(rel, mode)) << rel << ": " << std::strerror(errno);
}

void Board::chownAll(uid_t uid, gid_t gid) { ASSERT_TRUE(dir_.chownAll(uid, gid)) << std::strerror(errno); }

bool Board::exists(const std::string& rel) const { return dir_.exists(rel); }

bool Board::isDir(const std::string& rel) const { return dir_.isDir(rel); }

std::string Board::read(const std::string& rel) const {
  if (!dir_.exists(rel)) {
    ADD_FAILURE() << "missing file " << rel;
    return "<missing>";
  }
  return dir_.read(rel);
}

mode_t Board::mode(const std::string& rel) const {
  if (!dir_.exists(rel)) ADD_FAILURE() << "missing " << rel;
  return dir_.mode(rel);
}

// The prefix keeps kinds apart: a link to "x" gives "l:x", a file holding "x" gives "f:x".
std::map<std::string, std::string> Board::snapshot() const {
  std::map<std::string, std::string> entries;
  for (const auto& [rel, entry] : kit::snapshot(root())) {
    switch (entry.type) {
      case 'l': entries[rel] = "l:" + entry.content; break;
      case 'd': entries[rel] = "d"; break;
      default: entries[rel] = "f:" + entry.content; break;
    }
  }
  return entries;
}

Outcome Board::run(const std::vector<std::string>& args, const RunOptions& options) const {
  Outcome result;
  // Only the base part is assigned, so notEntered has to be set after this.
  static_cast<kit::Outcome&>(result) = kit::runProgram(root(), args, options);
  if (result.stuck) ADD_FAILURE() << "talox did not finish within " << kit::stuckAfterSeconds << " s";
  if (!result.setupError.empty()) {
    result.notEntered = true;
    result.err = "e2e: " + result.setupError + "\n" + result.err;
  }
  return result;
}

std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view l : lines) {
    text.append(l);
    text.append("\r\n");
  }
  return text;
}

std::string stateFile(int32_t offset, int32_t carry) { return kit::stateBytes(offset, carry); }

const std::string& banner() {
  // Runs once per test process; later calls, even after a failure, get the same text. The size
  // check comes first because the unsigned subtraction would wrap on output shorter than the usage
  // line.
  static const std::string text = [] {
    Board empty;
    Outcome r = empty.run({});
    const std::string usage = "Usage: talox [The_Vorel!_log_file]\r\n";
    if (r.out.size() < usage.size() || r.out.compare(r.out.size() - usage.size(), usage.size(), usage) != 0) {
      ADD_FAILURE() << "no usage line after the banner: " << r.out;
      return r.out;
    }
    return r.out.substr(0, r.out.size() - usage.size());
  }();
  return text;
}

std::string opening(bool created) {
  std::string text = banner() + line("Reading Configuration...") + line("Reading file pointer from 'talox.ini'");
  if (created) text += line("Cannot read from file 'TALOX.INI'. Creating new.");
  return text;
}

// The time is the literal letters HH:MM:SS,hh, so output compared with this needs its measured
// time masked the same way.
std::string closing(bool found) {
  std::string text = found ? "" : line("\n\x04 No FREQ found.");
  return text + line("\nWriting file pointer to 'talox.ini'") + line("") + line("Working time: HH:MM:SS,hh");
}

std::string freq(std::string_view name, std::string_view list) {
  // The space after \x04 ends the escape; without it the F would be read as another hex digit.
  return line("\x04 FREQ '" + std::string(name) + "' founded in '" + std::string(list) + "'");
}

}  // namespace talox::e2e

namespace talox::e2e {

void runOneArea(const OneArea& c) {
  Board board({{"talox.cfg", "AREACFG A\r\n" + c.cfg},
               {"VOREL!.CTL", c.control},
               {"A/FILES.BBS", c.list},
               {"vorel.log", c.log}});
  if (c.state) board.put("talox.ini", *c.state);
  board.put(c.extra);
  Outcome r = board.run({"vorel.log"});
  std::string reports;
  for (const std::string& name : c.counted) reports += freq(name, "A\\FILES.BBS");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // A state file that is absent or shorter than 8 bytes, say 4, counts as one to be created.
  EXPECT_EQ(r.console(), transcript(!c.state || c.state->size() < 8, reports, !c.counted.empty()));
  EXPECT_EQ(board.read("A/FILES.BBS"), c.after);
  EXPECT_FALSE(board.exists("A/TALOX.TMP"));
  // A negative offset stands for the end of the log: with a log of 120 bytes, 120 is expected.
  int64_t offset = c.offset < 0 ? static_cast<int64_t>(c.log.size()) : c.offset;
  const std::string state = board.read("talox.ini");
  if (c.carry) {
    EXPECT_EQ(state, stateFile(static_cast<int32_t>(offset), *c.carry));
  } else {
    // Without an expected carry only the offset in the first four bytes is compared exactly; the
    // other four just must not all be zero.
    EXPECT_EQ(state.substr(0, 4), stateFile(static_cast<int32_t>(offset)).substr(0, 4));
    EXPECT_NE(state.substr(4), std::string(4, '\0'));  // never the old format
  }
}

std::string session(std::string_view name, std::string_view sent) {
  return crlf({"SEARCHING " + std::string(name), "Z-SEND " + std::string(sent) + " 1024 bytes",
               "DONE, 1 file(s) sent"});
}

}  // namespace talox::e2e
