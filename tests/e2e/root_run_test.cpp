// Runs started by root, as the mailer's hook may start them. A run in a board
// of another user (who owns the working directory or talox.cfg) acts as that
// user from talox.cfg on, so nothing that user may write makes root write
// anywhere else; a board of root's stays root's; a directory of root's that
// others may write is refused. Every case needs root.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

namespace fs = std::filesystem;

const std::string listBefore = crlf({"A.ZIP [001]"});
const std::string countedOnce = crlf({"A.ZIP [002]"});
const std::string counted = freq("A.ZIP", "A\\FILES.BBS");
const std::string refusal = line("Cannot run as root in a directory others may write");

struct stat statusOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

void giveTo(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path << ": " << std::strerror(errno);
}

// The primary group the user database gives nobody.
gid_t nobodyGroup() {
  const passwd* entry = ::getpwuid(nobodyId);
  return entry != nullptr ? entry->pw_gid : nobodyId;
}

// A user id the user database has no entry for.
uid_t unknownUser() {
  uid_t uid = 4242;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// What a fatal line says: at most 255 bytes.
std::string fatalLine(const std::string& message) { return line(message.substr(0, 255)); }

// A board of one area A whose log sends A.ZIP once.
void putOneArea(Board& board) {
  board.put({{"talox.cfg", crlf({"AREACFG A"})},
             {"VOREL!.CTL", ""},
             {"A/FILES.BBS", listBefore},
             {"vorel.log", session("A.ZIP")}});
}

class E2eRootRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  }
};

// The board's user points talox.ini at a file of root's outside the board:
// the run, acting as that user, cannot write it, and fails.
TEST_F(E2eRootRun, StateFileLinkedOutsideIsNotWrittenThrough) {
  for (mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    kit::ScratchDir outside(kit::Reach::unprivileged, "talox-outside");
    ASSERT_TRUE(outside.write("victim", "root's own bytes\n"));
    ASSERT_TRUE(outside.chmod("victim", mode));
    Board board;
    putOneArea(board);
    board.symlink("talox.ini", outside / "victim");
    board.chownAll(nobodyId, nobodyId);
    Outcome r = board.run({"vorel.log"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(outside.read("victim"), "root's own bytes\n");
    const struct stat victim = statusOf(outside / "victim");
    EXPECT_EQ(victim.st_uid, 0u);
    EXPECT_EQ(victim.st_gid, 0u);
    EXPECT_EQ(victim.st_mode & 07777, mode);
  }
}

// The board's user names a directory only root may enter (or only root's
// group: the run, started with root's group among its groups, keeps none of
// them) as an area, with a system file as its list: nothing there changes.
TEST_F(E2eRootRun, AreaOnlyRootMayWriteIsLeftAlone) {
  struct Case {
    mode_t directory, file;
  };
  for (const Case& c : {Case{0700, 0600}, Case{0770, 0660}}) {
    SCOPED_TRACE(c.directory);
    Board board({{"talox.cfg", crlf({"AREACFG VAULT", "DESCRIPTFILE SHADOW"})},
                 {"VOREL!.CTL", ""},
                 {"vorel.log", session("A.ZIP")}});
    board.chownAll(nobodyId, nobodyId);
    board.put("VAULT/SHADOW", listBefore, c.file);  // root's, as the directory
    board.chmod("VAULT", c.directory);
    Outcome r = board.run({"vorel.log"}, {.groups = {0}});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.lastLine(), "Cannot open file 'VAULT\\SHADOW'");
    board.chmod("VAULT", 0755);  // so that the test may look inside
    EXPECT_EQ(board.read("VAULT/SHADOW"), listBefore);
    EXPECT_EQ(statusOf(board.path("VAULT/SHADOW")).st_uid, 0u);
    EXPECT_FALSE(board.exists("VAULT/TALOX.TMP"));
  }
}

// Runs as root and as the board's user take turns on one board: each
// download is counted once, and talox.ini is the user's.
TEST_F(E2eRootRun, RootAndBoardUserRunsTakeTurns) {
  {
    Board board;
    putOneArea(board);
    board.chownAll(nobodyId, nobodyId);
    Outcome first = board.run({"vorel.log"});
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.console(), transcript(true, counted, true));
    struct stat state = statusOf(board.path("talox.ini"));
    EXPECT_EQ(state.st_uid, nobodyId);
    EXPECT_EQ(state.st_gid, nobodyGroup());

    board.append("vorel.log", session("A.ZIP"));
    Outcome second = board.run({"vorel.log"}, {.unprivileged = true});
    ASSERT_FALSE(second.notEntered) << "nobody cannot run talox in the board: " << second.err;
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.console(), transcript(false, counted, true));

    Outcome third = board.run({"vorel.log"});
    EXPECT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_EQ(third.console(), transcript(false, "", false));
    EXPECT_EQ(board.read("A/FILES.BBS"), crlf({"A.ZIP [003]"}));
    EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(2 * session("A.ZIP").size())));
    EXPECT_EQ(statusOf(board.path("talox.ini")).st_uid, nobodyId);
    EXPECT_EQ(statusOf(board.path("A/FILES.BBS")).st_uid, nobodyId);
  }
}

// A talox.ini of root's in the board of the user the run acts as (left by an
// earlier run as root, or moved in) is never given away: the user may not
// write it, and the run ends before it counts, leaving the file as it was.
TEST_F(E2eRootRun, RootsStateFileInTheUsersBoardIsLeftAsItIs) {
  for (mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    Board board;
    putOneArea(board);
    board.chownAll(nobodyId, nobodyId);
    board.put("talox.ini", stateFile(0), mode);
    Outcome r = board.run({"vorel.log"});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.out, opening(false) + line("Cannot write to file 'TALOX.INI'"));
    const struct stat state = statusOf(board.path("talox.ini"));
    EXPECT_EQ(state.st_uid, 0u);
    EXPECT_EQ(state.st_gid, 0u);
    EXPECT_EQ(state.st_mode & 07777, mode);
    EXPECT_EQ(board.read("talox.ini"), stateFile(0));
    EXPECT_EQ(board.read("A/FILES.BBS"), listBefore);
  }
}

// A talox.ini of root's with another name besides may be any file of root's:
// it is not given away. The board's user cannot write it, and the run fails
// at the end.
TEST_F(E2eRootRun, StateFileWithAnotherNameIsNotGivenAway) {
  kit::ScratchDir vault(kit::Reach::unprivileged, "talox-vault");
  ASSERT_TRUE(vault.write("secret", stateFile(0)));
  Board board;
  putOneArea(board);
  board.chownAll(nobodyId, nobodyId);
  // Both lie under the base of scratch directories the unprivileged user
  // reaches, on one file system.
  ASSERT_EQ(::link((vault / "secret").c_str(), board.path("talox.ini").c_str()), 0)
      << "no hard link from the board to " << vault.path() << ": " << std::strerror(errno);
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_EQ(r.lastLine(), "Cannot write to file 'TALOX.INI'");
  const struct stat secret = statusOf(vault / "secret");
  EXPECT_EQ(secret.st_uid, 0u);
  EXPECT_EQ(secret.st_gid, 0u);
  EXPECT_EQ(vault.read("secret"), stateFile(0));
}

// The log is the caller's: a run as root reads one only root may read, also
// when it acts as the board's user. It fails to open a missing log where and
// as it always did.
TEST_F(E2eRootRun, LogIsOpenedWithRootsRights) {
  struct Case {
    const char* name;
    bool asNobody;
    const char* log;
    std::string failure;  // the last line of a run that fails; empty: it counts
  };
  const Case cases[] = {
      {"root", false, "private/vorel.log", ""},
      {"nobody", true, "private/vorel.log", "Cannot open file: 'private/vorel.log'"},
      {"missing", false, "private/missing.log", "Cannot open file: 'private/missing.log'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    putOneArea(board);
    board.chownAll(nobodyId, nobodyId);
    board.put("private/vorel.log", session("A.ZIP"), 0600);  // root's, as the directory
    board.chmod("private", 0700);
    Outcome r = board.run({c.log}, {.unprivileged = c.asNobody});
    ASSERT_FALSE(r.notEntered) << "nobody cannot run talox in the board: " << r.err;
    if (c.failure.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.console(), transcript(true, counted, true));
      EXPECT_EQ(board.read("A/FILES.BBS"), countedOnce);
    } else {
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_EQ(r.out, opening(true) + line(c.failure));
      EXPECT_EQ(board.read("A/FILES.BBS"), listBefore);
    }
  }
}

// A directory of root's that its group or others may write: whoever may
// write it could plant talox.cfg or talox.ini there, or swap the directory
// the run works in, so a run as root does not start.
TEST_F(E2eRootRun, DirectoryOthersMayWriteIsRefused) {
  struct Case {
    const char* name;
    mode_t board;     // the board's own directory
    mode_t entered;   // the directory RUN in it, entered with -C; 0: none
    bool refused;
  };
  const Case cases[] = {
      {"group may write", 0775, 0, true},
      {"others may write", 0757, 0, true},
      {"sticky, as /tmp", 01777, 0, true},
      {"entered with -C", 0755, 0777, true},
      // The directories above the one it works in are on its way too; one
      // with the sticky bit keeps others from renaming what is not theirs.
      {"above it", 0777, 0755, true},
      {"sticky above it", 01777, 0755, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    const std::string at = c.entered != 0 ? "RUN/" : "";
    board.put({{at + "talox.cfg", crlf({"AREACFG A"})},
               {at + "VOREL!.CTL", ""},
               {at + "A/FILES.BBS", listBefore},
               {at + "vorel.log", session("A.ZIP")}});
    board.chmod("", c.board);
    if (c.entered != 0) board.chmod("RUN", c.entered);
    const auto before = board.snapshot();
    Outcome r = board.run(c.entered != 0 ? std::vector<std::string>{"-C", "RUN", "vorel.log"}
                                         : std::vector<std::string>{"vorel.log"});
    if (c.refused) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, banner() + refusal);
      EXPECT_EQ(board.snapshot(), before);
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(board.read(at + "A/FILES.BBS"), countedOnce);
    }
  }
}

// Whom a run as root acts as. The area is root's alone (a list of mode 0600
// in a directory of mode 0700): a run that stays root counts in it, one that
// acts as nobody ends at the talox.ini of root's, which it may not write.
// That file stays root's in every case.
TEST_F(E2eRootRun, ActsAsTheOwnerOfTheDirectoryOrOfTalox_cfg) {
  const uid_t unknown = unknownUser();
  kit::ScratchDir outside(kit::Reach::unprivileged, "talox-outside");
  ASSERT_TRUE(outside.write("talox.cfg", crlf({"AREACFG A"})));
  giveTo(outside / "talox.cfg", nobodyId);
  enum class Ends { counted, asNobody, early };
  struct Case {
    const char* name;
    std::function<void(Board&)> setUp;
    Ends ends;
    std::function<std::string(const Board&)> out = {};  // for Ends::early, after the banner
  };
  const Case cases[] = {
      {"root's board", [](Board&) {}, Ends::counted},
      {"nobody's directory", [](Board& b) { giveTo(b.root(), nobodyId); }, Ends::asNobody},
      {"nobody's talox.cfg", [](Board& b) { giveTo(b.path("talox.cfg"), nobodyId); }, Ends::asNobody},
      {"root's link to nobody's talox.cfg",
       [&](Board& b) {
         ASSERT_EQ(::unlink(b.path("talox.cfg").c_str()), 0);
         b.symlink("talox.cfg", outside / "talox.cfg");
       },
       Ends::asNobody},
      {"directory of a user the system does not know", [&](Board& b) { giveTo(b.root(), unknown); }, Ends::early,
       [](const Board& b) {
         return fatalLine("Cannot switch to the owner of '" + fs::canonical(b.root()).string() + "'");
       }},
      {"talox.cfg of a user the system does not know", [&](Board& b) { giveTo(b.path("talox.cfg"), unknown); },
       Ends::early, [](const Board&) { return fatalLine("Cannot switch to the owner of 'talox.cfg'"); }},
      {"no talox.cfg", [](Board& b) { ASSERT_EQ(::unlink(b.path("talox.cfg").c_str()), 0); }, Ends::early,
       [](const Board&) {
         return line("Reading Configuration...") + line("Cannot read configuration file 'talox.cfg'");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    putOneArea(board);
    board.chmod("A/FILES.BBS", 0600);
    board.chmod("A", 0700);
    board.put("talox.ini", stateFile(0));
    c.setUp(board);
    Outcome r = board.run({"vorel.log"});
    switch (c.ends) {
      case Ends::counted:
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.console(), transcript(false, counted, true));
        break;
      case Ends::asNobody:
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_EQ(r.out, opening(false) + line("Cannot write to file 'TALOX.INI'"));
        break;
      case Ends::early:
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.out, banner() + c.out(board));
        EXPECT_EQ(board.read("talox.ini"), stateFile(0));
        break;
    }
    EXPECT_EQ(statusOf(board.path("talox.ini")).st_uid, 0u);
    EXPECT_EQ(board.read("A/FILES.BBS"), c.ends == Ends::counted ? countedOnce : listBefore);
  }
}

}  // namespace
}  // namespace talox::e2e
