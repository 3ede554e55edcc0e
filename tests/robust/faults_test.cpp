// Real faults of the OS against the real binary: files another user may not
// read or write, a file-size limit, a full file system and a console that
// fails. Each case checks the message, the exit status and what stays on
// disk: a description file is never missing and holds its old or its new
// content whole, and a failed run leaves the old offset in talox.ini.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>

#include "robust_kit.h"

namespace talox::robust {
namespace {

// A board of two areas. The first session of the log was counted by an
// earlier run (the saved offset stands behind it); the second sends FOO.ZIP,
// which both lists name.
const std::string cfg = "AREACFG A1\r\nAREACFG A2\r\nVL!CONFIG VOREL.CTL\r\n";
const std::string control = "; aliases\r\nALIAS EVERYTHING ALLFILES.ZIP\r\n";
const std::string oldSessions =
    "  Searching OLD.ZIP\r\n  Z-SEND OLD.ZIP (1 bytes)\r\n+ DONE, sent 1 files\r\n";
const std::string newSessions =
    "  Searching FOO.ZIP\r\n  Z-SEND FOO.ZIP (10 bytes)\r\n+ DONE, sent 1 files\r\n";
const std::string maskSessions =
    "  Searching *.ZIP\r\n  Z-SEND FOO.ZIP (10 bytes)\r\n+ DONE, sent 1 files\r\n";

const std::string a1Before = "FOO.ZIP      [001] Foo\r\nOLD.ZIP      [005] Old\r\n";
const std::string a1After = "FOO.ZIP      [002] Foo\r\nOLD.ZIP      [005] Old\r\n";
const std::string a2Before = "FOO.ZIP      [010] Foo again\r\n";
const std::string a2After = "FOO.ZIP      [011] Foo again\r\n";

const std::string oldState = stateBytes(static_cast<uint32_t>(oldSessions.size()));
// A failure at the new session's send line once a list was replaced for it
// saves the start of that line.
const std::string maskState = stateBytes(static_cast<uint32_t>(oldSessions.size() + maskSessions.size()));
// A run that fails at the new session's send line, with no list replaced for
// it, saves that line and the way back to the session's request.
const std::string atNewSend = stateBytes(static_cast<uint32_t>(oldSessions.size() + newSessions.find("  Z-SEND")),
                                         static_cast<int32_t>(newSessions.find("  Z-SEND")));

// Writes the board into `t`, or into its directory `under`.
void putBoard(const Tree& t, const std::string& sessions = newSessions, const std::string& a1 = a1Before,
              const std::string& under = "") {
  const std::string at = under.empty() ? "" : under + "/";
  t.put(at + "talox.cfg", cfg);
  t.put(at + "VOREL.CTL", control);
  t.put(at + "vorel.log", oldSessions + sessions);
  t.put(at + "talox.ini", oldState);
  t.put(at + "A1/FILES.BBS", a1);
  t.put(at + "A1/FOO.ZIP", "foo");
  t.put(at + "A1/OLD.ZIP", "old");
  t.put(at + "A2/FILES.BBS", a2Before);
  t.put(at + "A2/FOO.ZIP", "foo");
}

uint32_t offsetIn(const std::string& state) {
  uint32_t offset = 0;
  for (size_t i = 0; i < 4 && i < state.size(); ++i) {
    offset |= static_cast<uint32_t>(static_cast<unsigned char>(state[i])) << (8 * i);
  }
  return offset;
}

std::string newState(const std::string& sessions = newSessions) {
  return stateBytes(static_cast<uint32_t>(oldSessions.size() + sessions.size()));
}

// The line on standard error behind a message the system's refusal caused:
// the file's real path, absolute, and the system's reason; "" for `status` 0.
std::string reasonLine(const std::string& root, const std::string& rel, int status) {
  if (status == 0) return "";
  return "talox: " + std::filesystem::canonical(root).string() + "/" + rel + ": " + std::strerror(status) + "\n";
}

// Checks what a run left in the board: both lists whole in the expected
// version, no temporary file, and the state file.
void expectDisk(const Tree& t, const std::string& a1, const std::string& a2, const std::string& state) {
  EXPECT_TRUE(t.isRegular("A1/FILES.BBS"));
  EXPECT_TRUE(t.isRegular("A2/FILES.BBS"));
  EXPECT_EQ(t.read("A1/FILES.BBS"), a1);
  EXPECT_EQ(t.read("A2/FILES.BBS"), a2);
  EXPECT_FALSE(t.exists("A1/TALOX.TMP"));
  EXPECT_FALSE(t.exists("A2/TALOX.TMP"));
  EXPECT_EQ(t.read("talox.ini"), state);
}

// --- another user ------------------------------------------------------------

struct AccessCase {
  const char* name;
  const char* path;  // what loses its access
  mode_t mode;
  const std::string* sessions;
  int status;
  const char* lastLine;  // the message; a prefix for a run that ends normally
  const std::string* a1;
  const std::string* a2;
  const std::string* state;  // what talox.ini holds afterwards
  const char* refused;       // the file the reason line names ("" none)
  int reason;                // and the system's code there
};

const AccessCase accessCases[] = {
    {"UnreadableConfiguration", "talox.cfg", 0, &newSessions, 255,
     "Cannot read configuration file 'talox.cfg'", &a1Before, &a2Before, &oldState, "talox.cfg", EACCES},
    // A state file the user may not open is no missing one: the run ends
    // before it counts, as for one it may read but not write.
    {"UnreadableStateFile", "talox.ini", 0, &newSessions, 255, "Cannot write to file 'TALOX.INI'", &a1Before,
     &a2Before, &oldState, "talox.ini", EACCES},
    {"WriteOnlyStateFile", "talox.ini", 0200, &newSessions, 255, "Cannot write to file 'TALOX.INI'", &a1Before,
     &a2Before, &oldState, "talox.ini", EACCES},
    {"UnreadableLog", "vorel.log", 0, &newSessions, 255, "Cannot open file: 'vorel.log'", &a1Before, &a2Before,
     &oldState, "vorel.log", EACCES},
    {"UnreadableControlFile", "VOREL.CTL", 0, &newSessions, 255, "Cannot read file 'VOREL.CTL'", &a1Before,
     &a2Before, &oldState, "VOREL.CTL", EACCES},
    // Every list is read before the first is rewritten: nothing is counted
    // when the second cannot be opened, and the send line is saved.
    {"UnreadableList", "A2/FILES.BBS", 0, &newSessions, 255, "Cannot open file 'A2\\FILES.BBS'", &a1Before,
     &a2Before, &atNewSend, "A2/FILES.BBS", EACCES},
    // Every list is checked before the first is rewritten: an area where no
    // temporary file can be made stops the run with no list changed; the
    // reason line names the directory that refused it.
    {"ReadOnlyAreaDirectory", "A2", 0555, &newSessions, 255, "Cannot open file 'A2\\TALOX.TMP'", &a1Before,
     &a2Before, &atNewSend, "A2", EACCES},
    // A directory that cannot be listed holds no file for a mask.
    {"UnlistableAreaDirectory", "A2", 0311, &maskSessions, 0, "Working time: ", &a1After, &a2Before, &maskState,
     "", 0},
    // A state file that cannot be written stops the run before it counts.
    {"ReadOnlyStateFile", "talox.ini", 0444, &newSessions, 255, "Cannot write to file 'TALOX.INI'", &a1Before,
     &a2Before, &oldState, "talox.ini", EACCES},
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class AccessTest : public ::testing::TestWithParam<AccessCase> {
 protected:
  void SetUp() override {
    // File modes bind only a user without the power to override them.
    Tree probe;
    ASSERT_TRUE(probe.ok());
    probe.put("secret", "x");
    probe.chmod("secret", 0);
    if (runningAsRoot()) probe.chownAll(nobodyId, nobodyId);
    int fd = -1;
    pid_t pid = fork();
    if (pid == 0) {
      if (runningAsRoot() && (setgroups(0, nullptr) != 0 || setgid(nobodyId) != 0 || setuid(nobodyId) != 0)) {
        _exit(2);
      }
      fd = open(probe.path("secret").c_str(), O_RDONLY);
      _exit(fd >= 0 ? 1 : 0);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // Either is a machine the test cannot show its fault on: a failed setup,
    // not a pass.
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) != 2) << "cannot run as the unprivileged user " << nobodyId;
    ASSERT_NE(WEXITSTATUS(ws), 1) << "the unprivileged user can read a file of mode 000 here";
  }
};

TEST_P(AccessTest, EndsWithItsMessageAndKeepsTheFiles) {
  const AccessCase& c = GetParam();
  Tree t;
  ASSERT_TRUE(t.ok());
  putBoard(t, *c.sessions);
  if (runningAsRoot()) t.chownAll(nobodyId, nobodyId);
  ::chmod(t.root().c_str(), 0755);
  t.chmod(c.path, c.mode);

  ChildSetup setup;
  setup.unprivileged = true;
  Outcome r = runTalox(t.root(), {"vorel.log"}, setup);
  ASSERT_EQ(r.setupError, "");
  t.chmod(c.path, 0755);  // so that the test itself may read everything back

  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.lastLine().rfind(c.lastLine, 0), 0u) << r.out;
  EXPECT_EQ(r.err, reasonLine(t.root(), c.refused, c.reason));
  expectDisk(t, *c.a1, *c.a2, *c.state);
}

INSTANTIATE_TEST_SUITE_P(Faults, AccessTest, ::testing::ValuesIn(accessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- writes that fail ----------------------------------------------------------

// A list of at least `size` bytes; the default is larger than one output
// block of the rewrite.
std::string bigList(size_t size = 100 * 1024) {
  std::string list = a1Before;
  for (int i = 0; list.size() < size; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "PAD%05d.ZIP [000] padding line\r\n", i);
    list += line;
  }
  return list;
}

struct WriteCase {
  const char* name;
  bool bigFirstList;
  int status;
  const char* message;  // the last console line, or the start of standard error
};

// The rewrite of the first list cannot be written: a list that fits one block
// fails when the block goes out as the file is closed, a larger one at the
// first full block.
const WriteCase listWriteCases[] = {
    {"SmallList", false, 255, "Cannot close file 'A1\\TALOX.TMP'"},
    {"LargeList", true, 101, "Runtime error 101 "},
};

// Both lists as they were and the offset as it was (the board in `t`, or in
// its directory `under`); a partial TALOX.TMP may stay. Standard error ends
// with the reason line for TALOX.TMP, with the system's code `noRoom`.
void expectListWriteFailure(const Tree& t, const WriteCase& c, const Outcome& r, const std::string& a1, int noRoom,
                            const std::string& under = "") {
  const std::string at = under.empty() ? "" : under + "/";
  const std::string reason = reasonLine(t.path(under), "A1/TALOX.TMP", noRoom);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.status == 255) {
    EXPECT_EQ(r.lastLine(), c.message) << r.out;
    EXPECT_EQ(r.err, reason);
  } else {
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + reason)) << r.err;
  }
  EXPECT_EQ(t.read(at + "A1/FILES.BBS"), a1);
  EXPECT_EQ(t.read(at + "A2/FILES.BBS"), a2Before);
  // The commit failed before its first rename: nothing of it is counted, and
  // the offset stays as it was.
  EXPECT_EQ(t.read(at + "talox.ini"), oldState);
}

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimitTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FileSizeLimitTest, TemporaryFileCannotBeWritten) {
  const WriteCase& c = GetParam();
  Tree t;
  ASSERT_TRUE(t.ok());
  // The limit leaves room for talox.ini and its journal, not for the list.
  const std::string a1 = c.bigFirstList ? bigList() : bigList(1000);
  putBoard(t, newSessions, a1);
  ChildSetup setup;
  setup.fileSizeLimit = c.bigFirstList ? 16 * 1024 : 512;
  Outcome r = runTalox(t.root(), {"vorel.log"}, setup);
  ASSERT_EQ(r.setupError, "");
  // The file-size limit is the system's "file too large".
  expectListWriteFailure(t, c, r, a1, EFBIG);
}

INSTANTIATE_TEST_SUITE_P(Faults, FileSizeLimitTest, ::testing::ValuesIn(listWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lists fit under the limit, the eight bytes of the state file do not:
// the run fails, and the offset of the previous run must stay. With a limit
// below four bytes a torn value would point into the middle of a line.
TEST(FileSizeLimit, StateFileCannotBeWritten) {
  struct Row {
    rlim_t limit;
    std::string list, listAfter;
  };
  // The journal in front of a list's rewrite does not fit either: the run
  // fails before it counts.
  const Row rows[] = {
      {6, "F[1]\r\n", "F[1]\r\n"},
      {1, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("limit " + std::to_string(row.limit));
    Tree t;
    ASSERT_TRUE(t.ok());
    // Offsets 100 and 300 differ in both low bytes.
    std::string padding = "  Searching F\r\n  Z-SEND F.ZIP\r\n+ DONE, sent 1 files\r\n";
    std::string old = padding + std::string(100 - padding.size() - 2, '-') + "\r\n";
    std::string fresh = padding + std::string(200 - padding.size() - 2, '-') + "\r\n";
    t.put("talox.cfg", "AREACFG A1\r\nCOUNTERLEN 1\r\nVL!CONFIG VOREL.CTL\r\n");
    t.put("VOREL.CTL", "");
    t.put("vorel.log", old + fresh);
    t.put("talox.ini", stateBytes(100));
    t.put("A1/FILES.BBS", row.list);
    ChildSetup setup;
    setup.fileSizeLimit = row.limit;
    Outcome r = runTalox(t.root(), {"vorel.log"}, setup);
    ASSERT_EQ(r.setupError, "");
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.lastLine(), "Cannot write to file 'TALOX.INI'");
    EXPECT_EQ(t.read("A1/FILES.BBS"), row.listAfter);
    const std::string state = t.read("talox.ini");
    EXPECT_EQ(state, stateBytes(100)) << "talox.ini holds offset " << offsetIn(state) << " in " << state.size()
                                      << " bytes; the failed run's offset is 300";
  }
}

// A console that fills up once the lists have been replaced: the report line
// cannot be written. Nothing is undone, and the offset of what was counted is
// saved.
TEST(FileSizeLimit, ConsoleFillsUpAfterAListWasReplaced) {
  Tree ref;
  ASSERT_TRUE(ref.ok());
  putBoard(ref);
  ChildSetup toFile;
  toFile.out = Console::file;
  toFile.outFile = ref.path("console.txt");
  ASSERT_EQ(runTalox(ref.root(), {"vorel.log"}, toFile).status, 0);
  const std::string whole = ref.read("console.txt");
  const size_t report = whole.find("\x04 FREQ");
  ASSERT_NE(report, std::string::npos) << whole;

  Tree t;
  ASSERT_TRUE(t.ok());
  putBoard(t);
  toFile.outFile = t.path("console.txt");
  toFile.fileSizeLimit = report;
  Outcome r = runTalox(t.root(), {"vorel.log"}, toFile);
  ASSERT_EQ(r.setupError, "");
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_EQ(r.err.rfind("Runtime error 101 ", 0), 0u) << r.err;
  EXPECT_EQ(t.read("console.txt"), whole.substr(0, report));
  // The lists were replaced before the report line: the commit's counts are
  // made, and its offset is saved.
  expectDisk(t, a1After, a2After, newState());
}

// --- a full file system ---------------------------------------------------------

// A small tmpfs mounted for one test, with the board inside, filled up to the
// last page once the board is in place.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const Tree& t) : dir_(t.path("mnt")) {
    t.makeDir("mnt");
    if (!runningAsRoot()) {
      why_ = "mounting a file system needs root";
      return;
    }
    // Of mode 0755, as a board's directory is: a run as root refuses one that
    // others may write (a tmpfs's root is 1777 unless told).
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0755") != 0) {
      why_ = std::string("mount -t tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& skipReason() const { return why_; }
  std::string rel() const { return "mnt"; }

  // Writes a filler file until the file system has no page left.
  bool fill() const {
    int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    bool full = errno == ENOSPC;
    close(fd);
    return full;
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

class FullFileSystemTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FullFileSystemTest, TemporaryFileCannotBeWritten) {
  const WriteCase& c = GetParam();
  Tree outer;
  ASSERT_TRUE(outer.ok());
  SmallFileSystem small(outer);
  if (!small.skipReason().empty()) GTEST_SKIP() << small.skipReason();
  const std::string a1 = c.bigFirstList ? bigList() : a1Before;
  putBoard(outer, newSessions, a1, small.rel());
  ASSERT_TRUE(small.fill());

  Outcome r = runTalox(outer.path(small.rel()), {"vorel.log"});
  ASSERT_EQ(r.setupError, "");
  expectListWriteFailure(outer, c, r, a1, ENOSPC, small.rel());
}

INSTANTIATE_TEST_SUITE_P(Faults, FullFileSystemTest, ::testing::ValuesIn(listWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The state file is written over its own bytes, so a full file system does
// not stop a run that has no list to rewrite from saving its offset.
TEST(FullFileSystem, OffsetIsStillSaved) {
  Tree outer;
  ASSERT_TRUE(outer.ok());
  SmallFileSystem small(outer);
  if (!small.skipReason().empty()) GTEST_SKIP() << small.skipReason();
  const std::string quiet = "  Searching NOTHERE.ZIP\r\n+ DONE, sent 0 files\r\n";
  putBoard(outer, quiet, a1Before, small.rel());
  ASSERT_TRUE(small.fill());

  Outcome r = runTalox(outer.path(small.rel()), {"vorel.log"});
  ASSERT_EQ(r.setupError, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\x04 No FREQ found."), std::string::npos) << r.out;
  EXPECT_EQ(outer.read(small.rel() + "/talox.ini"), newState(quiet));
}

// --- a console that fails ----------------------------------------------------------

TEST(Console, FailingStandardOutputEndsTheRunAtOnce) {
  struct Row {
    const char* name;
    Console out;
    int status;
  };
  const Row rows[] = {
      {"closed", Console::closed, EBADF},
      {"/dev/full", Console::devFull, 101},  // no room: the short-write code
      {"broken pipe", Console::brokenPipe, EPIPE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree t;
    ASSERT_TRUE(t.ok());
    putBoard(t);
    std::remove(t.path("talox.ini").c_str());
    ChildSetup setup;
    setup.out = row.out;
    Outcome r = runTalox(t.root(), {"vorel.log"}, setup);
    ASSERT_EQ(r.setupError, "");
    EXPECT_EQ(r.status, row.status) << r.err;
    const std::string head = "Runtime error " + std::to_string(row.status) + " ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    // The banner is the first thing written: nothing else happened.
    EXPECT_FALSE(t.exists("talox.ini"));
    EXPECT_EQ(t.read("A1/FILES.BBS"), a1Before);
  }
}

}  // namespace
}  // namespace talox::robust
