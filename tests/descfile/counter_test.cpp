// Counting a download in a real description file in a scratch directory.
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

#include "../common/scratch.h"
#include "config/config.h"
#include "descfile/descfile.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text_file.h"

namespace talox {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using kit::readFile;
using ScratchDir = kit::WorkingScratchDir;
using kit::stdoutTo;
using kit::writeFile;

struct Case {
  const char* what;
  std::string in;
  std::string out;
  bool counted;
  const char* name = "ALLFILES.ZIP";
  int32_t len = 3;
  const char* left = "[";
  const char* right = "]";
};

std::string filler(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// A line that names the file, holds `field` so that the field ends at byte
// `fieldEnd`, and runs on to `length` bytes.
std::string longLine(const std::string& field, size_t fieldEnd, size_t length) {
  std::string head = "ALLFILES.ZIP ";
  head += filler(fieldEnd - head.size() - field.size()) + field;
  return head + filler(length - head.size());
}

std::vector<Case> cases() {
  const std::string untouched = "OTHER.ZIP [007] Other file\r\n";
  return {
      {"the counter goes up", "ALLFILES.ZIP [041] List of all files\r\n", "ALLFILES.ZIP [042] List of all files\r\n",
       true},
      {"999 wraps to 000", "ALLFILES.ZIP [999]\r\n", "ALLFILES.ZIP [000]\r\n", true},
      {"009 becomes 010", "ALLFILES.ZIP [009]\r\n", "ALLFILES.ZIP [010]\r\n", true},
      {"blanks in the field are ignored", "ALLFILES.ZIP [ 41]\r\n", "ALLFILES.ZIP [042]\r\n", true},
      // A field holds a number: blanks and digits, the digits in one run;
      // a bracketed word of the field's width is a description.
      {"a word of the field's width is no field", "ALLFILES.ZIP [abc]\r\n", "ALLFILES.ZIP [abc]\r\n", false},
      {"a description in brackets", "GRAPH.ARC LOGO pic files [PCW]\r\n", "GRAPH.ARC LOGO pic files [PCW]\r\n",
       false, "GRAPH.ARC"},
      {"punctuation is no number", "ALLFILES.ZIP [du:]\r\n", "ALLFILES.ZIP [du:]\r\n", false},
      {"digits in two runs", "ALLFILES.ZIP [1 2]\r\n", "ALLFILES.ZIP [1 2]\r\n", false},
      {"blanks alone count as 0", "ALLFILES.ZIP [   ]\r\n", "ALLFILES.ZIP [001]\r\n", true},
      {"blanks behind the digits", "ALLFILES.ZIP [4  ]\r\n", "ALLFILES.ZIP [005]\r\n", true},
      {"blanks on both sides", "ALLFILES.ZIP [ 4 ]\r\n", "ALLFILES.ZIP [005]\r\n", true},
      {"the name in any case", "allfiles.zip [041] all\r\n", "allfiles.zip [042] all\r\n", true},
      {"the field in front of the name", "[041] ALLFILES.ZIP\r\n", "[042] ALLFILES.ZIP\r\n", true},
      {"a two-digit field is no field", "ALLFILES.ZIP [41] List\r\n", "ALLFILES.ZIP [41] List\r\n", false},
      {"only the first opening mark counts", "ALLFILES.ZIP [x] [041]\r\n", "ALLFILES.ZIP [x] [041]\r\n", false},
      {"a line without a field", "ALLFILES.ZIP List of all files\r\n", "ALLFILES.ZIP List of all files\r\n", false},
      {"a field that ends with the line", "ALLFILES.ZIP [04\r\n", "ALLFILES.ZIP [04\r\n", false},
      {"the name inside a longer name", "DATA.ZIP [005] Data\r\n", "DATA.ZIP [006] Data\r\n", true, "A.ZIP"},
      {"every line that names it, others untouched",
       "ALLFILES.ZIP [001] one\r\n" + untouched + "Also in ALLFILES.ZIP [010]\r\n",
       "ALLFILES.ZIP [002] one\r\n" + untouched + "Also in ALLFILES.ZIP [011]\r\n", true},
      {"nothing counted: the same bytes",
       untouched + "\r\n   indented\tTAB \x04\xE9\xFF\r\n"s + "ALLFILES.ZAP [001]\r\n" + "\0NUL [001]\r\n"s,
       untouched + "\r\n   indented\tTAB \x04\xE9\xFF\r\n"s + "ALLFILES.ZAP [001]\r\n" + "\0NUL [001]\r\n"s, false},
      {"an empty file stays empty", "", "", false},
      {"998 becomes 999", "ALLFILES.ZIP [998]\r\n", "ALLFILES.ZIP [999]\r\n", true},
      {"a last line without a line end keeps having none", "ALLFILES.ZIP [041]", "ALLFILES.ZIP [042]", true},
      {"a CR alone ends a line and stays", "ALLFILES.ZIP [041]\rX\r", "ALLFILES.ZIP [042]\rX\r", true},
      {"an LF alone ends a line and stays", "ALLFILES.ZIP [041]\nX\n", "ALLFILES.ZIP [042]\nX\n", true},
      {"name and field on two lines are no counted line", "ALLFILES.ZIP\n[041]\r\n", "ALLFILES.ZIP\n[041]\r\n",
       false},
      {"every line keeps its line end", "\n\r\n\rX\nAB\r\rY\r\nALLFILES.ZIP [001]\r\n\nALLFILES.ZIP [007]\n\r",
       "\n\r\n\rX\nAB\r\rY\r\nALLFILES.ZIP [002]\r\n\nALLFILES.ZIP [008]\n\r", true},
      {"a CR last, an LF first: one line end", "ALLFILES.ZIP [001]\r\nALLFILES.ZIP [002]\r",
       "ALLFILES.ZIP [002]\r\nALLFILES.ZIP [003]\r", true},
      {"0x1A is an ordinary byte", "A [001]\r\nALLFILES.ZIP [001]\x1A" "ALLFILES.ZIP [005]\r\n\x1A\n\x1A",
       "A [001]\r\nALLFILES.ZIP [002]\x1A" "ALLFILES.ZIP [005]\r\n\x1A\n\x1A", true},
      {"0x1A in a description", "\x1A" "ALLFILES.ZIP [001] a\x1A" "b\r\nOTHER [009]\x1A", "\x1A" "ALLFILES.ZIP [002] a\x1A" "b\r\nOTHER [009]\x1A",
       true},
      {"width 4", "ALLFILES.ZIP [0041]\r\n", "ALLFILES.ZIP [0042]\r\n", true, "ALLFILES.ZIP", 4},
      {"width 4 wraps at 999 too", "ALLFILES.ZIP [0999]\r\n", "ALLFILES.ZIP [0000]\r\n", true, "ALLFILES.ZIP", 4},
      {"width 5", "ALLFILES.ZIP [00123]\r\n", "ALLFILES.ZIP [00124]\r\n", true, "ALLFILES.ZIP", 5},
      {"width 2 widens", "ALLFILES.ZIP [99] x\r\n", "ALLFILES.ZIP [100] x\r\n", true, "ALLFILES.ZIP", 2},
      {"width 0: the empty pair", "ALLFILES.ZIP [] x\r\n", "ALLFILES.ZIP [1] x\r\n", true, "ALLFILES.ZIP", 0},
      {"a value beyond 32 bits wraps to 0", "ALLFILES.ZIP [2147483647]\r\n", "ALLFILES.ZIP [0000000000]\r\n",
       true, "ALLFILES.ZIP", 10},
      {"the largest width reaches past every line", "ALLFILES.ZIP [041]\r\n", "ALLFILES.ZIP [041]\r\n", false,
       "ALLFILES.ZIP", 2147483647},
      {"other marks", "ALLFILES.ZIP (041) [x]\r\n", "ALLFILES.ZIP (042) [x]\r\n", true, "ALLFILES.ZIP", 3, "(", ")"},
      {"marks compare exactly", "ALLFILES.ZIP a041A\r\n", "ALLFILES.ZIP a041A\r\n", false, "ALLFILES.ZIP", 3, "A",
       "a"},
      {"one mark for both sides", "ALLFILES.ZIP |041| x\r\n", "ALLFILES.ZIP |042| x\r\n", true, "ALLFILES.ZIP", 3,
       "|", "|"},
      // Lines of more than 255 bytes go over whole; the tests look at the first 255.
      {"a long line counted", longLine("[041]", 100, 400) + "\r\n", longLine("[042]", 100, 400) + "\r\n", true},
      {"a long line not counted", longLine("[041]", 100, 400) + "\r\n" + untouched,
       longLine("[041]", 100, 400) + "\r\n" + untouched, false, "NOTHERE.ZIP"},
      {"a field across byte 255 is no field", longLine("[041]", 257, 300) + "\r\n",
       longLine("[041]", 257, 300) + "\r\n", false},
      {"a field ending at byte 255", longLine("[041]", 255, 300) + "\r\n", longLine("[042]", 255, 300) + "\r\n",
       true},
      {"a widened field at byte 255 keeps every byte", longLine("[99]", 255, 255) + "\r\n",
       longLine("[100]", 256, 256) + "\r\n", true, "ALLFILES.ZIP", 2},
      {"a widened field in a long line", longLine("[99]", 254, 600) + "\r\nALLFILES.ZIP [99]",
       longLine("[100]", 255, 601) + "\r\nALLFILES.ZIP [100]", true, "ALLFILES.ZIP", 2},
      {"a long line without a line end", longLine("[041]", 30, 300), longLine("[042]", 30, 300), true},
      {"long lines with every line end", longLine("[041]", 30, 300) + "\n" + longLine("[041]", 30, 256) + "\r" +
                                             longLine("[041]", 30, 400) + "\r\n" + longLine("[041]", 30, 255) + "\n",
       longLine("[042]", 30, 300) + "\n" + longLine("[042]", 30, 256) + "\r" + longLine("[042]", 30, 400) + "\r\n" +
           longLine("[042]", 30, 255) + "\n",
       true},
      {"long lines not counted, every line end", longLine("[041]", 30, 300) + "\n" + filler(256) + "\r" +
                                                      filler(700) + "\r\n" + filler(255) + "\n\x1A" + filler(270),
       longLine("[041]", 30, 300) + "\n" + filler(256) + "\r" + filler(700) + "\r\n" + filler(255) + "\n\x1A" + filler(270),
       false, "NOTHERE.ZIP"},
  };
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
  ScratchDir dir;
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
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(block));
      settings.counterLen = c.len;
      settings.counterLeft = c.left;
      settings.counterRight = c.right;
      writeFile(listPath, c.in);
      EXPECT_EQ(update(c.name), c.counted);
      EXPECT_EQ(readFile(listPath), c.out);
      EXPECT_EQ(entries(), std::vector<std::string>{"FILES.BBS"});
    }
  }
}

TEST_F(CounterTest, KeepsThePermissionBits) {
  writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  for (mode_t mode : {0640, 0604, 0755}) {
    ASSERT_EQ(chmod(listPath.c_str(), mode), 0);
    EXPECT_TRUE(update("ALLFILES.ZIP"));
    struct stat st;
    ASSERT_EQ(stat(listPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [044]\r\n");
}

TEST_F(CounterTest, ReplacesTheEntryThePathReaches) {
  // FILES.BBS reaches files.bbs; no sibling of the configured name appears.
  std::string lower = areaDir + "/files.bbs";
  writeFile(lower, "ALLFILES.ZIP [041]\r\n");
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(readFile(lower), "ALLFILES.ZIP [042]\r\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"files.bbs"});
}

TEST_F(CounterTest, OldTemporaryFileOrLinkIsRemovedNotFollowed) {
  writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  writeFile(areaDir + "/TALOX.TMP", "left over from a failed run\r\n");
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(entries(), std::vector<std::string>{"FILES.BBS"});

  std::string victim = areaDir + "/victim";
  writeFile(victim, "precious\r\n");
  fs::create_symlink(victim, areaDir + "/talox.tmp");
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(readFile(victim), "precious\r\n");
  EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [043]\r\n");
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
          stdoutTo(console);
          update(name);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(readFile(console), message + "\r\n");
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
  writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  fs::create_directory(areaDir + "/TALOX.TMP");
  expectFatal("ALLFILES.ZIP", "Cannot open file '" + std::string(area) + "\\TALOX.TMP'");
  EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [041]\r\n");
}

TEST_F(CounterDeathTest, NegativeWidth) {
  // The closing mark is looked for at p + width + 1, below p; a position below
  // 1 counts as 1.
  const std::string before = "OTHER [001]\r\nALLFILES.ZIP ][041]\r\n]ALLFILES.ZIP [041]\r\n";
  writeFile(listPath, before);
  settings.counterLen = -2;
  expectFatal("ALLFILES.ZIP", "Found counter with length >-2");
  EXPECT_EQ(readFile(listPath), before);
  EXPECT_TRUE(fs::exists(areaDir + "/TALOX.TMP"));  // nothing is cleaned up

  writeFile(listPath, "]ALLFILES.ZIP [041]\r\n");
  settings.counterLen = -20;
  expectFatal("ALLFILES.ZIP", "Found counter with length >-20");
  settings.counterLen = INT32_MIN;
  expectFatal("ALLFILES.ZIP", "Found counter with length >-2147483648");

  // A line that fails the name or field test never reaches the check.
  writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
  EXPECT_FALSE(update("ALLFILES.ZIP"));
  EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [041]\r\n");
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
  writeFile(listPath, in);
  EXPECT_TRUE(update("ALLFILES.ZIP"));
  EXPECT_EQ(readFile(listPath), out);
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
    writeFile(listPath, "ALLFILES.ZIP [041] old list\r\n");
    fileToReplace = listPath;
    replacement = "NEW.ZIP [000] uploaded meanwhile\r\nALLFILES.ZIP [050] new list\r\n";
    Platform table = posixPlatform();
    table.sync = syncThenReplace;
    PlatformOverride fake(table);
    EXPECT_TRUE(update("ALLFILES.ZIP"));
    EXPECT_EQ(readFile(listPath), "NEW.ZIP [000] uploaded meanwhile\r\nALLFILES.ZIP [051] new list\r\n");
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
  writeFile(listPath, "ALLFILES.ZIP [041] old list\r\n");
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
  EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [051] new list\r\n");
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
  writeFile(listPath, "ALLFILES.ZIP [041] list\r\n");
  fileToReplace = areaDir + "/TALOX.TMP";
  replacement = "ALLFILES.ZIP [777] another run's half\r\n";
  Platform table = posixPlatform();
  table.lockExclusive = lockRefused;
  table.sync = syncThenReplace;
  {
    PlatformOverride fake(table);
    EXPECT_TRUE(update("ALLFILES.ZIP"));
  }
  EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [042] list\r\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"FILES.BBS"});
}

// The configuration file the run holds locked is never a list: its rewrite
// would wait for that lock for ever.
TEST_F(CounterTest, ConfigurationFileIsNoList) {
  writeFile(listPath, "ALLFILES.ZIP [041] list\r\n");
  ASSERT_EQ(::link(listPath.c_str(), "talox.cfg"), 0);
  struct stat st;
  ASSERT_EQ(::stat("talox.cfg", &st), 0);
  configIdentity.device = st.st_dev;
  configIdentity.inode = st.st_ino;
  EXPECT_FALSE(listOpens(descPath));
  const std::string out = dir.path() + "/console";
  EXPECT_EXIT(
      {
        stdoutTo(out);
        update("ALLFILES.ZIP");
      },
      ::testing::ExitedWithCode(255), "");
  configIdentity = FileInfo();
  EXPECT_EQ(readFile(out), "Cannot open file 'AREA\\FILES.BBS'\r\n");
  EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [041] list\r\n");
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
  writeFile(listPath, "ALLFILES.ZIP [001]\r\n");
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
  EXPECT_EQ(readFile(areaDir + ".moved/FILES.BBS"), "ALLFILES.ZIP [002]\r\n");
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
  writeFile(listPath, list);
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
  EXPECT_NE(readFile(listPath).find("ALLFILES.ZIP [002]"), std::string::npos);
}

TEST_F(CounterTest, EachTouchedDirectoryIsSyncedOnce) {
  const std::string second = "SECOND";  // beside the first area
  fs::create_directory(second);
  areaTable.paths[2] = second + "\\";
  areaTable.areaCount = 2;
  writeFile(listPath, "ALLFILES.ZIP [001]\r\n");
  writeFile(second + "/FILES.BBS", "OTHER [001]\r\n");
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
  EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [004]\r\n");
}

// A directory whose sync fails ends the run with the runtime error report
// naming a list replaced there: the one that failed is known only once its
// sync was made.
IoStatus syncFailsOnDirectories(int handle) {
  return directoryHandles.count(handle) != 0 ? EIO : posixPlatform().sync(handle);
}

TEST_F(CounterTest, FailedDirectorySyncNamesItsList) {
  writeFile(listPath, "ALLFILES.ZIP [001]\r\n");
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
    writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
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
    EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [042]\r\n");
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
  writeFile(listPath, "ALLFILES.ZIP [041]\r\n");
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
    EXPECT_EQ(readFile(listPath), "ALLFILES.ZIP [041]\r\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"FILES.BBS", "TALOX.TMP"}));
    EXPECT_EQ(readFile(areaDir + "/TALOX.TMP"), "");
  }
}

}  // namespace
}  // namespace talox
