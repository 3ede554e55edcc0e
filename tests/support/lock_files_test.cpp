// Lock files beside a locked file, where flock does not hold between
// machines: when one is taken, how another holder's is waited for, which
// stale ones are taken over, and that each goes when its lock ends.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/child.h"
#include "../common/scratch.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text_file.h"

namespace talox {
namespace {

namespace fs = std::filesystem;

constexpr int64_t nfs = 0x6969, ext4 = 0xEF53;
constexpr int64_t minuteNs = 60'000'000'000LL;

// What the fake table answers.
IoStatus lockAnswer = ENOLCK;  // flock's answer
int64_t typeAnswer = ext4;     // the file system's type
int64_t clockAhead = 0;        // how far the clock is moved on
int pauses = 0;
std::function<void()> onPause;

std::string hostName() {
  const std::string name = kit::hostName();
  EXPECT_FALSE(name.empty());
  return name;
}

using kit::goneProcess;

// What a lock file of process `process` on this machine says.
std::string holdingText(int64_t process) { return std::to_string(process) + " " + hostName() + "\n"; }

int64_t modifiedNs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Sets the times of `path` `minutes` back.
void ageBy(const std::string& path, int minutes) {
  const time_t then = ::time(nullptr) - minutes * 60;
  const struct timeval back[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimes(path.c_str(), back), 0) << path;
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    dir.write("files.bbs", "A.ZIP [001]\r\n");
    dir.write("other.bbs", "B.ZIP [001]\r\n");
    lockAnswer = ENOLCK;
    typeAnswer = ext4;
    clockAhead = 0;
    pauses = 0;
    onPause = nullptr;
    table = posixPlatform();
    table.lockExclusive = [](int, bool) -> IoStatus { return lockAnswer; };
    table.handleFileSystemType = [](int, int64_t& type) -> IoStatus {
      type = typeAnswer;
      return 0;
    };
    table.clockNs = [] { return posixPlatform().clockNs() + clockAhead; };
    table.pause = [](int64_t) {
      ++pauses;
      if (onPause) onPause();
    };
    platform = &table;
  }
  void TearDown() override {
    releaseKeptLock();
    releaseLockFiles();
    platform = &posixPlatform();
  }

  void open(TextFile& file, const char* name = "files.bbs") { ASSERT_EQ(openList(file, dir / name), 0); }
  // The names in the directory, in byte order.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(dir.path())) all.push_back(entry.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  }

  kit::ScratchDir dir;
  const std::string lockFile = dir / "files.bbs.lock";
  const std::vector<std::string> alone = {"files.bbs", "other.bbs"};
  const std::vector<std::string> withLockFile = {"files.bbs", "files.bbs.lock", "other.bbs"};
  Platform table;
};

TEST_F(LockFileTest, StandsBesideTheFileWhileItsLockLasts) {
  {
    TextFile file(128);
    open(file);
    EXPECT_EQ(lockText(file, false), LockResult::locked);
    EXPECT_EQ(kit::readFile(lockFile), holdingText(::getpid()));
    EXPECT_EQ(names(), withLockFile);  // liblockfile's unique file is gone
    EXPECT_EQ(lockText(file, true), LockResult::locked);  // taken already
    EXPECT_EQ(closeText(file), 0);
    EXPECT_EQ(names(), alone);
    // A file destroyed while open lets go of it too.
    open(file);
    EXPECT_EQ(lockText(file, false), LockResult::locked);
    EXPECT_EQ(names(), withLockFile);
  }
  EXPECT_EQ(names(), alone);
  EXPECT_EQ(pauses, 0);
}

// Only where flock may not hold between machines, and only for a file that
// others open by its name.
TEST_F(LockFileTest, TakenWhereFlockDoesNotHoldBetweenMachines) {
  struct Case {
    const char* what;
    IoStatus flock;
    int64_t type;
    bool lockFileTaken;
  };
  const Case cases[] = {
      {"flock on a local file system", 0, ext4, false},
      {"flock on NFS, which may be mounted without locks", 0, nfs, true},
      {"flock refused", ENOLCK, ext4, true},
      {"flock refused on NFS", EOPNOTSUPP, nfs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lockAnswer = c.flock;
    typeAnswer = c.type;
    TextFile file(128);
    open(file);
    EXPECT_EQ(lockText(file, false), LockResult::locked);
    EXPECT_EQ(names(), c.lockFileTaken ? withLockFile : alone);
  }
  // A file this process made and writes: nobody else opens it by its name.
  TextFile made(128);
  ASSERT_EQ(createTextExclusive(made, dir / "TALOX.TMP"), 0);
  EXPECT_EQ(lockText(made, false), LockResult::refused);
  EXPECT_FALSE(fs::exists(dir / "TALOX.TMP.lock"));
}

TEST_F(LockFileTest, AnotherHoldersLockFileIsWaitedFor) {
  for (const int64_t type : {ext4, nfs}) {
    SCOPED_TRACE(type);
    // On NFS mounted without locks, flock grants every lock.
    lockAnswer = type == nfs ? 0 : ENOLCK;
    typeAnswer = type;
    pauses = 0;
    TextFile first(128), second(128);
    open(first);
    open(second);
    ASSERT_EQ(lockText(first, false), LockResult::locked);
    const int64_t taken = modifiedNs(lockFile);
    EXPECT_EQ(lockText(second, false), LockResult::held);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(modifiedNs(lockFile), taken);
    // The first holder lets go while the second waits.
    onPause = [&] {
      if (pauses == 3) {
        EXPECT_EQ(closeText(first), 0);
      }
    };
    EXPECT_EQ(lockText(second, true), LockResult::locked);
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(names(), withLockFile);
    onPause = nullptr;
  }
}

TEST_F(LockFileTest, StaleLockFileIsTakenOver) {
  const std::string gone = holdingText(goneProcess());
  const std::string live = holdingText(::getppid());
  struct Case {
    const char* what;
    std::string says;
    int minutes;  // how old it is
    bool takenOver;
  };
  const Case cases[] = {
      {"a gone process of this machine, 6 minutes", gone, 6, true},
      {"a gone process of this machine, 4 minutes", gone, 4, false},
      {"a live process of this machine, 29 minutes", live, 29, false},
      {"a live process of this machine, 31 minutes", live, 31, true},
      {"another machine's, 29 minutes", "12345 elsewhere\n", 29, false},
      {"another machine's, 31 minutes", "12345 elsewhere\n", 31, true},
      {"no holder named, 6 minutes", "0\n", 6, false},
      {"no holder named, 31 minutes", "0\n", 31, true},
      {"this process's id, left by an earlier process of that id", holdingText(::getpid()), 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(dir.write("files.bbs.lock", c.says));
    ageBy(lockFile, c.minutes);
    const int64_t planted = modifiedNs(lockFile);
    TextFile file(128);
    open(file);
    if (c.takenOver) {
      EXPECT_EQ(lockText(file, false), LockResult::locked);
      EXPECT_EQ(kit::readFile(lockFile), holdingText(::getpid()));
    } else {
      EXPECT_EQ(lockText(file, false), LockResult::held);
      EXPECT_EQ(kit::readFile(lockFile), c.says);
      EXPECT_EQ(modifiedNs(lockFile), planted);
    }
    EXPECT_EQ(names(), withLockFile);  // the stale one moved away is gone
    (void)closeText(file);  // only read: its close loses nothing
    fs::remove(lockFile);
  }
}

// Two runs take one stale lock file over at once: the one that comes second
// moves the first one's new lock file away, and puts it back.
IoStatus renameAfterAnotherTookOver(const char* from, const char* to) {
  fs::remove(from);
  kit::writeFile(from, "777 elsewhere\n");
  return posixPlatform().rename(from, to);
}
TEST_F(LockFileTest, LockFileOfAnotherThatTookOverFirstStays) {
  ASSERT_TRUE(dir.write("files.bbs.lock", holdingText(goneProcess())));
  ageBy(lockFile, 6);
  table.rename = renameAfterAnotherTookOver;
  TextFile file(128);
  open(file);
  EXPECT_EQ(lockText(file, false), LockResult::held);
  EXPECT_EQ(kit::readFile(lockFile), "777 elsewhere\n");
  EXPECT_EQ(names(), withLockFile);
}

// A lock file that cannot be made leaves the lock to flock: none where flock
// is refused.
TEST_F(LockFileTest, LockFileThatCannotBeMade) {
  struct Case {
    const char* what;
    IoStatus flock;
    int64_t type;
    LockResult expected;
  };
  const Case cases[] = {
      {"flock refused", ENOLCK, ext4, LockResult::refused},
      {"flock on NFS", 0, nfs, LockResult::locked},
  };
  for (const bool directoryThere : {false, true}) {
    SCOPED_TRACE(directoryThere ? "a directory under the name" : "the directory may not be written");
    if (directoryThere) {
      table.createLockFile = posixPlatform().createLockFile;
      fs::create_directory(lockFile);
    } else {
      table.createLockFile = [](const char*) -> IoStatus { return EACCES; };
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      lockAnswer = c.flock;
      typeAnswer = c.type;
      TextFile file(128);
      open(file);
      EXPECT_EQ(lockText(file, true), c.expected);
      EXPECT_EQ(pauses, 0);
    }
  }
  EXPECT_TRUE(fs::is_directory(lockFile));
}

TEST_F(LockFileTest, KeptLockFileLastsToTheEndAndStaysFresh) {
  TextFile config(128), list(128);
  open(config);
  ASSERT_EQ(lockText(config, false), LockResult::locked);
  ASSERT_EQ(keepLockToTheEnd(config), 0);
  EXPECT_EQ(closeText(config), 0);
  EXPECT_EQ(names(), withLockFile);
  // While the process takes other lock files it keeps its own fresh, at
  // most once a minute.
  ageBy(lockFile, 10);
  const int64_t aged = modifiedNs(lockFile);
  open(list, "other.bbs");
  ASSERT_EQ(lockText(list, false), LockResult::locked);
  EXPECT_EQ(modifiedNs(lockFile), aged);
  EXPECT_EQ(closeText(list), 0);
  clockAhead = 2 * minuteNs;
  open(list, "other.bbs");
  ASSERT_EQ(lockText(list, false), LockResult::locked);
  EXPECT_GT(modifiedNs(lockFile), aged + 9 * minuteNs);
  // A process that ends early removes the kept one and those of open files.
  releaseLockFiles();
  EXPECT_EQ(names(), alone);
  // A kept lock let go of takes its lock file along.
  open(config);
  ASSERT_EQ(lockText(config, false), LockResult::locked);
  ASSERT_EQ(keepLockToTheEnd(config), 0);
  EXPECT_EQ(closeText(config), 0);
  releaseKeptLock();
  EXPECT_EQ(names(), alone);
}

}  // namespace
}  // namespace talox
