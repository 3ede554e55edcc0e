// The state file talox.ini on real files in a scratch directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../common/scratch.h"
#include "log/log.h"

namespace talox {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string readNotice = "Reading file pointer from 'talox.ini'\r\n";
const std::string writeNotice = "\nWriting file pointer to 'talox.ini'\r\n";

class StateTest : public ::testing::Test {
 protected:
  void TearDown() override { closeState(); }

  // readState on the file as it stands; the console must show the notice.
  bool read() {
    bool result = false;
    EXPECT_EQ(kit::captureConsole([&] { result = readState("talox.ini"); }), readNotice);
    return result;
  }
  bool write(int32_t position, int32_t carry = -1) {
    logPosition = position;
    logCarry = carry;
    bool result = false;
    EXPECT_EQ(kit::captureConsole([&] { result = writeState("talox.ini"); }), writeNotice);
    return result;
  }

  kit::WorkingScratchDir dir;
};

struct ReadCase {
  const char* what;
  std::string bytes;
  bool ok;
  int32_t position;
};

TEST_F(StateTest, ReadsTheFirstFourBytes) {
  const ReadCase cases[] = {
      {"empty", "", false, 0},
      {"5 bytes", "\x01\x02\x03\x04\x05", false, 0},
      {"7 bytes", "\xE8\x03\0\0\0\0\0"s, false, 0},
      {"8 bytes", "\xE8\x03\0\0\0\0\0\0"s, true, 1000},
      {"reserved bytes ignored", "\xE8\x03\0\0\xFF\xFF\xFF\xFF"s, true, 1000},
      {"12 bytes", "\x78\x56\x34\x12\0\0\0\0\x01\x02\x03\x04"s, true, 0x12345678},
      {"negative", "\xFF\xFF\xFF\xFF\0\0\0\0"s, true, -1},
      {"smallest", "\0\0\0\x80\0\0\0\0"s, true, INT32_MIN},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    kit::writeFile("talox.ini", c.bytes);
    logPosition = 0;
    EXPECT_EQ(read(), c.ok);
    if (c.ok) {
      EXPECT_EQ(logPosition, c.position);
    }
    EXPECT_EQ(kit::readFile("talox.ini"), c.bytes);
  }
}

TEST_F(StateTest, MissingOrDirectoryIsUnreadable) {
  EXPECT_FALSE(read());
  EXPECT_FALSE(fs::exists("talox.ini"));
  fs::create_directory("talox.ini");
  EXPECT_FALSE(read());
}

TEST_F(StateTest, CreateLeavesAnEmptyFile) {
  mode_t old = umask(022);
  logPosition = 77;
  EXPECT_EQ(kit::captureConsole([] { createState(); }), "Cannot read from file 'TALOX.INI'. Creating new.\r\n");
  EXPECT_EQ(logPosition, 0);
  EXPECT_EQ(kit::readFile("talox.ini"), "");
  EXPECT_EQ(fs::status("talox.ini").permissions(), fs::perms(0644));

  kit::writeFile("talox.ini", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C");
  kit::captureConsole([] { createState(); });
  EXPECT_EQ(kit::readFile("talox.ini"), "");
  umask(old);
}

TEST_F(StateTest, WriteLeavesExactlyEightBytes) {
  const struct {
    const char* what;
    std::string before;
    int32_t position;
    std::string after;
    int32_t carry = -1;
  } cases[] = {
      {"no file yet", "", 0x12345678, "\x78\x56\x34\x12\xFF\xFF\xFF\xFF"s},
      {"empty file", "", 1000, "\xE8\x03\0\0\xFF\xFF\xFF\xFF"s},
      {"shorter file", "\x01\x02\x03", 5, "\x05\0\0\0\xFF\xFF\xFF\xFF"s},
      {"longer file", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", -1, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s},
      {"the carry replaces what stood there", "\0\0\0\0\xAA\xBB\xCC\xDD"s, INT32_MIN,
       "\0\0\0\x80\x10\x02\0\0"s, 0x210},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    closeState();  // what the last read opened: this case writes by name
    if (first) {
      fs::remove("talox.ini");
      first = false;
    } else {
      kit::writeFile("talox.ini", c.before);
    }
    EXPECT_TRUE(write(c.position, c.carry));
    EXPECT_EQ(kit::readFile("talox.ini"), c.after);
    logPosition = 0;
    EXPECT_TRUE(read());
    EXPECT_EQ(logPosition, c.position);
    EXPECT_EQ(savedCarry, c.carry);
  }
}

TEST_F(StateTest, WriteKeepsTheFileItself) {
  // Written in place: the same file, not a new one put in its place.
  kit::writeFile("talox.ini", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A");
  ASSERT_EQ(chmod("talox.ini", 0640), 0);
  struct stat before, after;
  ASSERT_EQ(stat("talox.ini", &before), 0);
  EXPECT_TRUE(write(42));
  ASSERT_EQ(stat("talox.ini", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(StateTest, WriteFails) {
  fs::create_directory("talox.ini");
  EXPECT_FALSE(write(42));
}

// A state file that can be read but not written ends the run as it is
// read, before anything is counted. Run by the unprivileged user, whom the
// file's mode binds.
TEST_F(StateTest, WriteProtectedFileEndsTheRunAsItIsRead) {
  const std::string state = "\xE8\x03\0\0\0\0\0\0"s;
  for (const char* name : {"talox.ini", "TALOX.INI"}) {
    SCOPED_TRACE(name);
    fs::remove("talox.ini");
    fs::remove("TALOX.INI");
    closeState();
    kit::writeFile(name, state);
    ASSERT_EQ(chmod(name, 0444), 0);
    ASSERT_EQ(chown(".", kit::unprivilegedId, kit::unprivilegedId) == 0 || !kit::runningAsRoot(), true);
    const std::string out = dir.path() + "/console";
    EXPECT_EXIT(
        {
          kit::stdoutTo(out);
          if (!kit::becomeUnprivileged()) std::_Exit(3);
          (void)readState("talox.ini");  // the child's console and status are looked at
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(kit::readFile(out), readNotice + "Cannot write to file 'TALOX.INI'\r\n");
    EXPECT_EQ(kit::readFile(name), state);
  }
}

// talox.ini lies in a directory the board's user may write: a link there is
// followed only when root, the user running or the target's owner owns it,
// and the file is never created at the end of a link.
TEST_F(StateTest, LinksAreFollowedOnlyAsTheirOwnersAllow) {
  const std::string state = "\xE8\x03\0\0\0\0\0\0"s;
  const std::string target = dir.path() + "/elsewhere";
  const std::string out = dir.path() + "/console";

  // A dangling link: nothing to read, and nothing made where it points.
  ASSERT_EQ(symlink(target.c_str(), "TALOX.INI"), 0);
  EXPECT_FALSE(read());
  EXPECT_EXIT(
      {
        kit::stdoutTo(out);
        createState();
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(out), "Cannot read from file 'TALOX.INI'. Creating new.\r\nCannot create file 'TALOX.INI'\r\n");
  EXPECT_FALSE(fs::exists(target));

  // The user's own link to the user's own file is followed, written in place.
  kit::writeFile(target, state);
  logPosition = 0;
  EXPECT_TRUE(read());
  EXPECT_EQ(logPosition, 1000);
  EXPECT_TRUE(write(2000));
  EXPECT_EQ(kit::readFile(target), "\xD0\x07\0\0\xFF\xFF\xFF\xFF"s);
  EXPECT_TRUE(fs::is_symlink("TALOX.INI"));

  // A link another user planted to root's file is not followed: the run
  // may not write through it, and ends before it counts.
  if (kit::runningAsRoot()) {
    ASSERT_EQ(lchown("TALOX.INI", kit::unprivilegedId, kit::unprivilegedId), 0);
    EXPECT_EXIT(
        {
          kit::stdoutTo(out);
          (void)readState("talox.ini");  // the child's console and status are looked at
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(kit::readFile(out), readNotice + "Cannot write to file 'TALOX.INI'\r\n");
    // A save with no file open opens it by its name, by the same rule.
    closeState();
    EXPECT_FALSE(write(3000));
    EXPECT_EQ(kit::readFile(target), "\xD0\x07\0\0\xFF\xFF\xFF\xFF"s);
  }
}

TEST_F(StateTest, CreateFailureEndsTheRun) {
  fs::create_directory("talox.ini");
  std::string out = dir.path() + "/console";
  EXPECT_EXIT(
      {
        kit::stdoutTo(out);
        createState();
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(out), "Cannot read from file 'TALOX.INI'. Creating new.\r\nCannot create file 'TALOX.INI'\r\n");
}

}  // namespace
}  // namespace talox
