// Counting a download in a real description file in a scratch directory. The
// counter rule's cases are the table both levels run
// (tests/common/counter_cases.h); the rest of a rewrite is tested here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "../common/counter_cases.h"
#include "../common/scratch.h"
#include "config/config.h"
#include "descfile/descfile.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text_file.h"

namespace talox {
namespace {

namespace fs = std::filesystem;

// Bytes that are not all alike, so a misplaced cut shows.
std::string filler(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

class CounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptionBlockSize = defaultBlockSize;
    settings = Settings();
    fs::create_directory(area);
    areaTable.paths[1] = std::string(area) + "\\";
    areaTable.areaCount = 1;
    currentArea = 1;
    descPath = std::string(area) + "\\FILES.BBS";
    listPath = areaDir + "/FILES.BBS";
  }

  void TearDown() override {
    descriptionBlockSize = defaultBlockSize;
    syncTouchedDirectories();  // forgets this test's lists while they exist
  }

  bool update(const char* name) { return updateCounter(name, descPath); }

  // The names now in the area directory.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(areaDir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The area lies in the working directory under a relative path, which fits
  // an area path wherever the scratch directory is.
  kit::WorkingScratchDir dir;
  static constexpr const char* area = "AREA";
  const std::string areaDir = dir.path() + "/" + area;
  std::string descPath;
  std::string listPath;
};

// Every case at every block size: lines and line ends across block edges,
// and the short lines that lie whole in even the smallest blocks, which go
// over without a copy.
TEST_F(CounterTest, RewritesEveryCountedLine) {
  for (int block : {1, 2, 3, 128}) {
    descriptionBlockSize = block;
    for (const kit::CounterCase& c : kit::counterCases()) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      settings.counterLen = c.width;
      settings.counterLeft = c.left;
      settings.counterRight = c.right;
      kit::writeFile(listPath, c.list);
      EXPECT_EQ(update(c.sent), c.counted);
      EXPECT_EQ(kit::readFile(listPath), c.after);
      EXPECT_EQ(entries(), std::vector<std::string>{"FILES.BBS"});
    }
  }
}

TEST_F(CounterTest, KeepsThePermissionBits) {
  kit::writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  for (mode_t mode : {0640, 0604, 0755}) {
    ASSERT_EQ(chmod(listPath.c_str(), mode), 0);
    EXPECT_TRUE(update("ALLFILES.ZIP"));
    struct stat st;
    ASSERT_EQ(stat(listPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [044]\r\n");
}

TEST_F(CounterTest, ReplacesTheEntryThePathReaches) {
  // FILES.BBS reaches files.bbs; no sibling of the configured name appears.
  std::string lower = areaDir + "/files.bbs";
  kit::writeFile(lower, "ALLFILES.ZIP [041]\r\n");
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(kit::readFile(lower), "ALLFILES.ZIP [042]\r\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"files.bbs"});
}

TEST_F(CounterTest, OldTemporaryFileOrLinkIsRemovedNotFollowed) {
  kit::writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  kit::writeFile(areaDir + "/TALOX.TMP", "left over from a failed run\r\n");
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(entries(), std::vector<std::string>{"FILES.BBS"});

  std::string victim = areaDir + "/victim";
  kit::writeFile(victim, "precious\r\n");
  fs::create_symlink(victim, areaDir + "/talox.tmp");
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(kit::readFile(victim), "precious\r\n");
  EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [043]\r\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"FILES.BBS", "victim"}));
}

// The run ends through fatal: console bytes (sent to a file by the child),
// exit status 255, and what stays on disk.
class CounterDeathTest : public CounterTest {
 protected:
  void expectFatal(const char* name, const std::string& message) {
    std::string console = dir.path() + "/talox-console-" + std::to_string(getpid());
    EXPECT_EXIT(
        {
          kit::stdoutTo(console);
          update(name);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(kit::readFile(console), message + "\r\n");
    fs::remove(console);
  }
};

TEST_F(CounterDeathTest, MissingOrDirectoryListCreatesNoTemporaryFile) {
  expectFatal("ALLFILES.ZIP", "Cannot open file '" + std::string(area) + "\\FILES.BBS'");
  EXPECT_TRUE(entries().empty());

  fs::create_directory(listPath);
  expectFatal("ALLFILES.ZIP", "Cannot open file '" + std::string(area) + "\\FILES.BBS'");
  EXPECT_EQ(entries(), std::vector<std::string>{"FILES.BBS"});
}

TEST_F(CounterDeathTest, TemporaryNameTakenByADirectory) {
  kit::writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  fs::create_directory(areaDir + "/TALOX.TMP");
  expectFatal("ALLFILES.ZIP", "Cannot open file '" + std::string(area) + "\\TALOX.TMP'");
  EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [041]\r\n");
}

TEST_F(CounterDeathTest, NegativeWidth) {
  // The closing mark is looked for at p + width + 1, below p; a position below
  // 1 counts as 1.
  const std::string before = "OTHER [001]\r\nALLFILES.ZIP ][041]\r\n]ALLFILES.ZIP [041]\r\n";
  kit::writeFile(listPath, before);
  settings.counterLen = -2;
  expectFatal("ALLFILES.ZIP", "Found counter with length >-2");
  EXPECT_EQ(kit::readFile(listPath), before);
  EXPECT_TRUE(fs::exists(areaDir + "/TALOX.TMP"));  // nothing is cleaned up

  kit::writeFile(listPath, "]ALLFILES.ZIP [041]\r\n");
  settings.counterLen = -20;
  expectFatal("ALLFILES.ZIP", "Found counter with length >-20");
  settings.counterLen = INT32_MIN;
  expectFatal("ALLFILES.ZIP", "Found counter with length >-2147483648");

  // A line that fails the name or field test never reaches the check.
  kit::writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  EXPECT_FALSE(update("ALLFILES.ZIP"));
  EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [041]\r\n");
}

}  // namespace
}  // namespace talox

namespace talox {
namespace {

TEST_F(CounterTest, ListLargerThanOneBlock) {
  // Several blocks of the reader, so that lines, their CR LF and long lines
  // stand across the edges of blocks; every kind of line end on the way.
  std::string in, out;
  for (int i = 0; i < 6000; ++i) {
    std::string number = std::to_string(1000 + i);
    std::string tail = i % 97 == 0 ? filler(300 + i % 50) : "description " + number;
    const char* end = i % 13 == 0 ? "\r" : i % 17 == 0 ? "\n-\r\n" : "\r\n";
    const char* outEnd = end;
    if (i % 7 == 0) {
      in += "ALLFILES.ZIP [" + std::to_string(100 + i % 800) + "] " + tail + end;
      out += "ALLFILES.ZIP [" + std::to_string(101 + i % 800) + "] " + tail + outEnd;
    } else {
      in += "F" + number + ".ZIP [012] " + tail + end;
      out += "F" + number + ".ZIP [012] " + tail + outEnd;
    }
  }
  ASSERT_GT(in.size(), 3u * 64 * 1024);
  kit::writeFile(listPath, in);
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(kit::readFile(listPath), out);
}

}  // namespace
}  // namespace talox

namespace talox {
namespace {

// The POSIX table with some entries replaced, for faults the system cannot
// be made to produce on demand.
class PlatformOverride {
 public:
  explicit PlatformOverride(const Platform& table) : table_(table), saved_(platform) { platform = &table_; }
  ~PlatformOverride() { platform = saved_; }

 private:
  Platform table_;
  const Platform* saved_;
};

// Another program puts a new file in the place of `fileToReplace` (the list,
// or TALOX.TMP) while the copy goes to disk: the first sync renames
// `replacement` over it, once.
std::string fileToReplace, replacement;
IoStatus syncThenReplace(int handle) {
  IoStatus st = posixPlatform().sync(handle);
  if (!replacement.empty()) {
    kit::writeFile(fileToReplace + ".new", replacement);
    fs::rename(fileToReplace + ".new", fileToReplace);
    replacement.clear();
  }
  return st;
}

TEST_F(CounterTest, ListReplacedMeanwhileIsReadAgain) {
  for (int block : {1, 128}) {
    SCOPED_TRACE(block);
    descriptionBlockSize = block;
    kit::writeFile(listPath, "ALLFILES.ZIP [041] old list\r\n");
    fileToReplace = listPath;
    replacement = "NEW.ZIP [000] uploaded meanwhile\r\nALLFILES.ZIP [050] new list\r\n";
    Platform table = posixPlatform();
    table.sync = syncThenReplace;
    PlatformOverride fake(table);
    EXPECT_TRUE(update("ALLFILES.ZIP"));
    EXPECT_EQ(kit::readFile(listPath), "NEW.ZIP [000] uploaded meanwhile\r\nALLFILES.ZIP [051] new list\r\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"FILES.BBS"});
  }
}

// Another run puts its new list in place while this one waits for the lock:
// the lock then holds a file that is no longer the list, and the rewrite
// starts again on the new one, before it has made a TALOX.TMP. The inode of
// every file locked is noted.
std::vector<uint64_t> lockedInodes;
int createdTemporaries = 0;
IoStatus lockAfterReplace(int handle, bool wait) {
  if (!replacement.empty()) {
    kit::writeFile(fileToReplace + ".new", replacement);
    fs::rename(fileToReplace + ".new", fileToReplace);
    replacement.clear();
  }
  FileInfo info;
  posixPlatform().statHandle(handle, info);
  lockedInodes.push_back(info.inode);
  return posixPlatform().lockExclusive(handle, wait);
}
IoStatus createCounted(const char* path, int& handle) {
  ++createdTemporaries;
  return posixPlatform().createExclusive(path, handle);
}

TEST_F(CounterTest, ListReplacedWhileWaitingForItsLockIsLockedAnew) {
  kit::writeFile(listPath, "ALLFILES.ZIP [041] old list\r\n");
  fileToReplace = listPath;
  replacement = "ALLFILES.ZIP [050] new list\r\n";
  lockedInodes.clear();
  createdTemporaries = 0;
  Platform table = posixPlatform();
  table.lockExclusive = lockAfterReplace;
  table.createExclusive = createCounted;
  {
    PlatformOverride fake(table);
    EXPECT_TRUE(update("ALLFILES.ZIP"));
  }
  EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [051] new list\r\n");
  EXPECT_EQ(createdTemporaries, 1);
  // Locked: the old list, the new one, the new one's TALOX.TMP.
  ASSERT_EQ(lockedInodes.size(), 3u);
  struct stat now;
  ASSERT_EQ(::stat(listPath.c_str(), &now), 0);
  EXPECT_NE(lockedInodes[0], lockedInodes[1]);
  EXPECT_EQ(lockedInodes[2], now.st_ino);  // TALOX.TMP, renamed into place
}

// Where the file system refuses every lock, another run may put its own
// TALOX.TMP in the place of this one's while the copy goes to disk: the
// rename must not put that file over the list, the update starts again.
IoStatus lockRefused(int, bool) { return ENOLCK; }
TEST_F(CounterTest, ForeignTemporaryFileIsNeverRenamedOverTheList) {
  kit::writeFile(listPath, "ALLFILES.ZIP [041] list\r\n");
  fileToReplace = areaDir + "/TALOX.TMP";
  replacement = "ALLFILES.ZIP [777] another run's half\r\n";
  Platform table = posixPlatform();
  table.lockExclusive = lockRefused;
  table.sync = syncThenReplace;
  {
    PlatformOverride fake(table);
    EXPECT_TRUE(update("ALLFILES.ZIP"));
  }
  EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [042] list\r\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"FILES.BBS"});
}

// The configuration file the run holds locked is never a list: its rewrite
// would wait for that lock for ever.
TEST_F(CounterTest, ConfigurationFileIsNoList) {
  kit::writeFile(listPath, "ALLFILES.ZIP [041] list\r\n");
  ASSERT_EQ(::link(listPath.c_str(), "talox.cfg"), 0);
  struct stat st;
  ASSERT_EQ(::stat("talox.cfg", &st), 0);
  configIdentity.device = st.st_dev;
  configIdentity.inode = st.st_ino;
  EXPECT_FALSE(listOpens(descPath));
  const std::string out = dir.path() + "/console";
  EXPECT_EXIT(
      {
        kit::stdoutTo(out);
        update("ALLFILES.ZIP");
      },
      ::testing::ExitedWithCode(255), "");
  configIdentity = FileInfo();
  EXPECT_EQ(kit::readFile(out), "Cannot open file 'AREA\\FILES.BBS'\r\n");
  EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [041] list\r\n");
  EXPECT_TRUE(listOpens(descPath));
}

// Every directory whose list was replaced is synced once, however often its
// list was rewritten, and only when the run makes its work durable: an open
// of a directory is remembered, a sync of that handle counted.
std::map<int, std::string> directoryHandles;
std::map<std::string, int> directorySyncs;
IoStatus openDirectoryNoted(const char* path, int& handle) {
  IoStatus st = posixPlatform().openDirectory(path, handle);
  if (st == 0) directoryHandles[handle] = path;
  return st;
}
IoStatus syncCounted(int handle) {
  if (auto it = directoryHandles.find(handle); it != directoryHandles.end()) ++directorySyncs[it->second];
  return posixPlatform().sync(handle);
}
IoStatus closeNoted(int handle) {
  directoryHandles.erase(handle);
  return posixPlatform().close(handle);
}

// An area directory moved away once its list was replaced is still made
// durable, through the handle held from before the rename: a sync by its old
// path would fail, and the run would save no offset at all.
TEST_F(CounterTest, MovedDirectoryIsStillMadeDurable) {
  kit::writeFile(listPath, "ALLFILES.ZIP [001]\r\n");
  Platform table = posixPlatform();
  table.openDirectory = openDirectoryNoted;
  table.sync = syncCounted;
  table.close = closeNoted;
  PlatformOverride fake(table);
  directorySyncs.clear();
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  fs::rename(areaDir, areaDir + ".moved");
  EXPECT_TRUE(makeReplacementsDurable());
  ASSERT_EQ(directorySyncs.size(), 1u);
  EXPECT_EQ(kit::readFile(areaDir + ".moved/FILES.BBS"), "ALLFILES.ZIP [002]\r\n");
  fs::rename(areaDir + ".moved", areaDir);
}

// The new list is on disk before its name is: TALOX.TMP's handle is synced
// behind its last write and ahead of the rename that puts it in place, for
// a list of several blocks too.
std::vector<std::string> tmpSteps;
int tmpHandle = -1;
IoStatus createNoted(const char* path, int& handle) {
  IoStatus st = posixPlatform().createExclusive(path, handle);
  if (st == 0 && std::string_view(path).ends_with("/TALOX.TMP")) tmpHandle = handle;
  return st;
}
IoStatus writeNoted(int handle, const void* buffer, int32_t length, int32_t& written) {
  if (handle == tmpHandle && (tmpSteps.empty() || tmpSteps.back() != "write")) tmpSteps.push_back("write");
  return posixPlatform().write(handle, buffer, length, written);
}
IoStatus syncNoted(int handle) {
  if (handle == tmpHandle) tmpSteps.push_back("sync");
  return posixPlatform().sync(handle);
}
IoStatus renameNoted(int directory, const char* from, const char* to) {
  tmpSteps.push_back(std::string("rename ") + from + " " + to);
  return posixPlatform().renameAt(directory, from, to);
}

TEST_F(CounterTest, TemporaryFileIsSyncedBeforeTheRename) {
  std::string list;
  for (int i = 0; i < 3000; ++i) list += "FILE" + std::to_string(i) + ".ZIP [001] a file of the list\r\n";
  list += "ALLFILES.ZIP [001]\r\n";
  kit::writeFile(listPath, list);
  Platform table = posixPlatform();
  table.createExclusive = createNoted;
  table.write = writeNoted;
  table.sync = syncNoted;
  table.renameAt = renameNoted;
  PlatformOverride fake(table);
  tmpSteps.clear();
  tmpHandle = -1;
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(tmpSteps, (std::vector<std::string>{"write", "sync", "rename TALOX.TMP FILES.BBS"}));
  EXPECT_NE(kit::readFile(listPath).find("ALLFILES.ZIP [002]"), std::string::npos);
}

TEST_F(CounterTest, EachTouchedDirectoryIsSyncedOnce) {
  const std::string second = "SECOND";  // beside the first area
  fs::create_directory(second);
  areaTable.paths[2] = second + "\\";
  areaTable.areaCount = 2;
  kit::writeFile(listPath, "ALLFILES.ZIP [001]\r\n");
  kit::writeFile(second + "/FILES.BBS", "OTHER [001]\r\n");
  Platform table = posixPlatform();
  table.openDirectory = openDirectoryNoted;
  table.sync = syncCounted;
  table.close = closeNoted;
  PlatformOverride fake(table);
  directorySyncs.clear();
  for (int i = 0; i < 3; ++i) {
    for (int area : {1, 2}) {
      currentArea = area;
      // The directories synced are what is looked at here.
      (void)updateCounter("ALLFILES.ZIP", std::string((areaTable.area(area) + settings.descriptFile).view()));
    }
  }
  EXPECT_TRUE(directorySyncs.empty());
  syncTouchedDirectories();
  ASSERT_EQ(directorySyncs.size(), 2u);
  for (const auto& [path, count] : directorySyncs) EXPECT_EQ(count, 1) << path;
  syncTouchedDirectories();  // nothing new to make durable
  for (const auto& [path, count] : directorySyncs) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [004]\r\n");
}

// A directory whose sync fails ends the run with the runtime error report
// naming a list replaced there: the one that failed is known only once its
// sync was made.
IoStatus syncFailsOnDirectories(int handle) {
  return directoryHandles.count(handle) != 0 ? EIO : posixPlatform().sync(handle);
}

TEST_F(CounterTest, FailedDirectorySyncNamesItsList) {
  kit::writeFile(listPath, "ALLFILES.ZIP [001]\r\n");
  EXPECT_EXIT(
      {
        Platform table = posixPlatform();
        table.openDirectory = openDirectoryNoted;
        table.sync = syncFailsOnDirectories;
        table.close = closeNoted;
        PlatformOverride fake(table);
        update("ALLFILES.ZIP");
        syncTouchedDirectories();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(EIO), "^Runtime error 5 at sync the directory of 'AREA\\\\FILES.BBS': ");
}

}  // namespace
}  // namespace talox

namespace talox {
namespace {

// ACLs as the kernel keeps them, in the extended attributes below: a version
// header, then the entries sorted by tag (and id).
constexpr const char* accessAclName = "system.posix_acl_access";
constexpr const char* defaultAclName = "system.posix_acl_default";
enum AclTag : uint16_t {
  userObj = 0x01,
  namedUser = 0x02,
  groupObj = 0x04,
  namedGroup = 0x08,
  aclMask = 0x10,
  others = 0x20,
};
struct AclEntry {
  AclTag tag;
  uint16_t perm;  // 4 read, 2 write, 1 execute
  uint32_t id = 0xFFFFFFFF;  // a named user's or group's; none for the others
};

std::string aclBytes(std::initializer_list<AclEntry> entries) {
  std::string bytes;
  auto put = [&bytes](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

// The attribute's bytes; empty when the entry has none (ENODATA).
std::string attribute(const std::string& path, const char* name) {
  char buffer[4096];
  ssize_t n = getxattr(path.c_str(), name, buffer, sizeof buffer);
  if (n < 0) {
    EXPECT_EQ(errno, ENODATA) << name << " of " << path;
    return {};
  }
  return std::string(buffer, static_cast<size_t>(n));
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Its own ACL gives the nobody user write access, and the group's class the
// bits rw-; the directory's default would give the nobody user and group, and
// every other user, read access.
const std::string ownAcl = aclBytes({{userObj, 6}, {namedUser, 6, kit::unprivilegedId}, {groupObj, 4}, {aclMask, 6},
                                     {others, 0}});
const std::string handedDown = aclBytes({{userObj, 6}, {namedUser, 4, kit::unprivilegedId}, {groupObj, 4},
                                         {namedGroup, 4, kit::unprivilegedId}, {aclMask, 4}, {others, 4}});

struct AclCase {
  const char* what;
  std::string listAcl;           // empty: none
  std::string directoryDefault;  // empty: none
};

// The new list keeps the old one's access ACL, and has none where the old
// had none, whatever the directory hands down to a new file; the permission
// bits stay as they were.
TEST_F(CounterTest, KeepsTheAccessAcl) {
  const AclCase aclCases[] = {
      {"its own ACL", ownAcl, ""},
      {"its own ACL, not the directory's", ownAcl, handedDown},
      {"none, though the directory hands one down", "", handedDown},
  };
  for (const AclCase& c : aclCases) {
    SCOPED_TRACE(c.what);
    fs::remove(listPath);
    removexattr(areaDir.c_str(), defaultAclName);
    kit::writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
    ASSERT_EQ(chmod(listPath.c_str(), 0640), 0);
    for (const auto& [path, name, value] : {std::tuple{listPath, accessAclName, c.listAcl},
                                             std::tuple{areaDir, defaultAclName, c.directoryDefault}}) {
      if (value.empty()) continue;
      if (setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the file system of " << areaDir << " keeps no ACLs";
        FAIL() << "cannot set " << name << " of " << path << ": " << std::strerror(errno);
      }
    }
    const std::string aclBefore = attribute(listPath, accessAclName);
    const mode_t modeBefore = modeOf(listPath);
    EXPECT_TRUE(update("ALLFILES.ZIP"));
    EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [042]\r\n");
    EXPECT_EQ(attribute(listPath, accessAclName), aclBefore);
    EXPECT_EQ(modeOf(listPath), modeBefore);
  }
}

// A refused step on TALOX.TMP: the old list's ACL comes from the fake, so
// that its copy is tried on any file system.
IoStatus readOwnAcl(int, std::string& value) {
  value = ownAcl;
  return 0;
}
IoStatus refuseAcl(int, const std::string&) { return EPERM; }
IoStatus refuseMode(int, uint32_t) { return EROFS; }
void refuseTheAcl(Platform& table) {
  table.readAcl = readOwnAcl;
  table.writeAcl = refuseAcl;
}
void refuseTheMode(Platform& table) { table.changeMode = refuseMode; }

// A refused ACL or mode ends the run before a byte goes into TALOX.TMP and
// before the rename: the list stays as it was.
TEST_F(CounterDeathTest, RefusedAclOrModeEndsTheRunBeforeTheRename) {
  struct Refusal {
    const char* what;
    void (*install)(Platform& table);
    int code;
    const char* error;
  };
  const Refusal refusals[] = {
      {"the ACL", refuseTheAcl, EPERM, "^Runtime error 1 at set the mode [^']*'AREA\\\\TALOX.TMP'"},
      {"the mode", refuseTheMode, EROFS, "^Runtime error 30 at set the mode [^']*'AREA\\\\TALOX.TMP'"},
  };
  kit::writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  struct stat before;
  ASSERT_EQ(stat(listPath.c_str(), &before), 0);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    Platform table = posixPlatform();
    r.install(table);
    EXPECT_EXIT(
        {
          PlatformOverride fake(table);
          update("ALLFILES.ZIP");
        },
        ::testing::ExitedWithCode(r.code), r.error);
    struct stat after;
    ASSERT_EQ(stat(listPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(kit::readFile(listPath), "ALLFILES.ZIP [041]\r\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"FILES.BBS", "TALOX.TMP"}));
    EXPECT_EQ(kit::readFile(areaDir + "/TALOX.TMP"), "");
  }
}

}  // namespace
}  // namespace talox
