// How the system's paths reach real entries, and the listings kept between
// name lookups. First on real directories, through the file operations: a
// path in any case reaches the entry it names, and whatever changes a
// directory, this program or another, the next lookup sees. Where a
// directory cannot be watched, on a real directory whose stat and clock are
// faked: whether a kept listing answers depends only on what the directory's
// stat shows and on how old its times were when the listing was taken, never
// on time passing by itself. Where it is watched, on real directories
// changed for real.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../common/scratch.h"
#include "fake_times.h"
#include "support/byte_file.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"
#include "path_forms.h"

namespace talox {
namespace {

using namespace std::literals;
using testing::FakeTimes;
namespace fs = std::filesystem;

using testing::entries;
using testing::str;
using testing::systemForm;

// --- paths as the system writes them ----------------------------------------

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / "var");
    dir.write("sub/file.txt", "lower");
    dir.write("var/File", "File");
    dir.write("var/fILE", "fILE");
    root = systemForm(dir.path());
  }

  kit::ScratchDir dir;
  std::string root;
};

TEST_F(PathTest, ResolvePath) {
  struct Case { std::string_view in; std::string_view out; };
  const Case cases[] = {
      {"\\sub\\file.txt", "/sub/file.txt"},
      {"/SUB/FILE.TXT", "/sub/file.txt"},
      {"\\Sub/File.Txt", "/sub/file.txt"},
      {"\\\\SUB\\\\/FILE.TXT", "/sub/file.txt"},  // empty names are skipped
      {"\\var\\File", "/var/File"},
      {"\\var\\fILE", "/var/fILE"},  // an exact entry wins over a smaller variant
      {"\\VAR\\FILE", "/var/File"},  // of the variants, the smallest in byte order
      {"\\var\\file", "/var/File"},
      {"\\SUB\\MISSING\\FILE.TXT", "/sub/MISSING/FILE.TXT"},
      {"\\NOPE\\..\\SUB", "/NOPE/../SUB"},  // behind a missing name all stays as written
      {"\\SUB\\.\\..\\VAR\\.\\FILE", "/sub/./../var/./File"},
      {"\\C:\\SUB", "/C:/SUB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(resolvePath(root + std::string(c.in)), dir.path() + std::string(c.out));
  }
}

TEST_F(PathTest, OperationsReachTheResolvedEntry) {
  TextFile file(128);
  BoundedString line;
  ASSERT_EQ(openText(file, BoundedString(root + "\\SUB\\FILE.TXT")), 0);
  EXPECT_EQ(readLine(file, line, 255), 0);
  EXPECT_EQ(str(line), "lower");
  EXPECT_EQ(closeText(file), 0);

  // Made anew at the entry found, not as a new sibling in another case.
  ASSERT_EQ(createTextExclusive(file, BoundedString(root + "\\SUB\\FILE.TXT")), 0);
  EXPECT_EQ(writeLine(file, "new"sv), 0);
  EXPECT_EQ(closeText(file), 0);
  EXPECT_EQ(entries(dir / "sub"), (std::set<std::string>{"file.txt"}));
  EXPECT_EQ(dir.read("sub/file.txt"), "new\r\n");

  // A name that is not there is created as written.
  ASSERT_EQ(createTextExclusive(file, BoundedString(root + "\\Sub\\NEW.TXT")), 0);
  EXPECT_EQ(closeText(file), 0);
  EXPECT_EQ(entries(dir / "sub"), (std::set<std::string>{"NEW.TXT", "file.txt"}));

  ByteFile bytes;
  char raw[4] = {};
  ASSERT_EQ(openBytesGuarded(bytes, BoundedString(root + "\\VAR\\FILE")), 0);
  EXPECT_EQ(readBytes(bytes, raw, 4), 0);
  EXPECT_EQ(std::string(raw, 4), "File");
  EXPECT_EQ(closeBytes(bytes), 0);

  EXPECT_EQ(eraseFile(BoundedString(root + "\\VAR\\FILE")), 0);
  EXPECT_EQ(entries(dir / "var"), (std::set<std::string>{"fILE"}));
  int directory = -1;
  FileInfo info;
  ASSERT_EQ(openDirectoryOf(BoundedString(root + "\\VAR\\FILE"), directory, info), 0);
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(replaceNameIn(directory, BoundedString(root + "\\VAR\\FILE"), BoundedString(root + "\\VAR\\x")), 0);
  closeDirectory(directory);
  EXPECT_EQ(entries(dir / "var"), (std::set<std::string>{"x"}));
}

TEST_F(PathTest, PathWithANulByteNamesNoFile) {
  const std::string real = dir / "sub/file.txt";
  const BoundedString withNul(real + "\0x"s);
  TextFile file(128);
  EXPECT_EQ(openText(file, withNul), ENOENT);
  EXPECT_EQ(createTextExclusive(file, withNul), ENOENT);
  EXPECT_EQ(file.mode, FileMode::closed);
  ByteFile bytes;
  EXPECT_EQ(openBytesGuarded(bytes, withNul), ENOENT);
  EXPECT_EQ(createBytesNew(bytes, withNul), ENOENT);
  EXPECT_FALSE(bytes.open);
  EXPECT_EQ(eraseFile(withNul), ENOENT);
  int directory = -1;
  FileInfo info;
  EXPECT_EQ(openDirectoryOf(withNul, directory, info), ENOENT);
  ASSERT_EQ(openDirectoryOf(BoundedString(real), directory, info), 0);
  EXPECT_EQ(replaceNameIn(directory, withNul, BoundedString(dir / "sub/moved")), ENOENT);
  EXPECT_EQ(replaceNameIn(directory, BoundedString(real), BoundedString(dir / "sub/moved\0"s)), ENOENT);
  closeDirectory(directory);
  // The file that the bytes in front of the NUL name is untouched.
  EXPECT_EQ(dir.read("sub/file.txt"), "lower");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"sub", "var"}));
}

TEST_F(PathTest, DirectoryIsNoFileToRead) {
  for (const char* name : {"\\sub", "\\SUB", "\\sub\\"}) {
    SCOPED_TRACE(name);
    TextFile file(128);
    EXPECT_EQ(openText(file, BoundedString(root + name)), EISDIR);
    EXPECT_EQ(file.mode, FileMode::closed);
    ByteFile bytes;
    EXPECT_EQ(openBytesGuarded(bytes, BoundedString(root + name)), EISDIR);
    EXPECT_FALSE(bytes.open);
  }
}

// Lookups may be kept per directory while it stays unchanged. Whatever
// changes the directory, this program or another, the next lookup must see
// it. A directory's listing is kept only once its times have settled, so
// each test lets the clock pass first (rest); a change by another program is
// stamped with the moment it is made (changed), as the file system does.
class KeptLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir / "area");
  }
  void rest() { times.letTimePass(); }
  void changed() { times.changedNow(dir / "area"); }
  std::string sys(const std::string& name) const { return systemForm(dir / "area") + "\\" + name; }
  std::string real(const std::string& name) const { return dir / "area" + "/" + name; }
  void expectLookups(const std::vector<std::pair<std::string, std::string>>& lookups) const {
    for (const auto& [asked, found] : lookups) {
      EXPECT_EQ(resolvePath(sys(asked)), real(found)) << asked;
    }
  }

  kit::ScratchDir dir;
  FakeTimes times;
};

TEST_F(KeptLookupTest, ChangesByOtherProgramsShow) {
  dir.write("area/file", "");
  rest();
  expectLookups({{"FILE", "file"}, {"FILES.BBS", "FILES.BBS"}});
  dir.write("area/files.bbs", "");
  dir.write("area/File", "");
  changed();
  expectLookups({{"FILE", "File"}, {"FILES.BBS", "files.bbs"}});

  // Taken away, with the directory's time put back as it was.
  rest();
  const auto time = fs::last_write_time(dir / "area");
  expectLookups({{"FILES.BBS", "files.bbs"}});
  fs::remove(dir / "area/files.bbs");
  fs::last_write_time(dir / "area", time);
  changed();
  expectLookups({{"FILES.BBS", "FILES.BBS"}});
}

TEST_F(KeptLookupTest, OwnChangesShow) {
  dir.write("area/FILE", "");
  dir.write("area/file", "");
  dir.write("area/a.tmp", "");
  rest();
  expectLookups({{"FILE", "FILE"}, {"File", "FILE"}, {"NEW.TXT", "NEW.TXT"},
                 {"MOVED.TXT", "MOVED.TXT"}, {"talox.tmp", "talox.tmp"}, {"A.TMP", "a.tmp"}});

  TextFile file(128);
  ASSERT_EQ(createTextExclusive(file, BoundedString(sys("new.txt"))), 0);
  EXPECT_EQ(closeText(file), 0);
  expectLookups({{"NEW.TXT", "new.txt"}, {"new.txt", "new.txt"}});

  ASSERT_EQ(eraseFile(BoundedString(sys("FILE"))), 0);
  expectLookups({{"FILE", "file"}, {"File", "file"}});
  ASSERT_EQ(eraseFile(BoundedString(sys("File"))), 0);
  expectLookups({{"FILE", "FILE"}, {"File", "File"}, {"file", "file"}});

  int directory = -1;
  FileInfo info;
  ASSERT_EQ(openDirectoryOf(BoundedString(sys("NEW.TXT")), directory, info), 0);
  ASSERT_EQ(replaceNameIn(directory, BoundedString(sys("NEW.TXT")), BoundedString(sys("moved.txt"))), 0);
  closeDirectory(directory);
  expectLookups({{"NEW.TXT", "NEW.TXT"}, {"MOVED.TXT", "moved.txt"}});

  ASSERT_EQ(createTextExclusive(file, BoundedString(sys("TALOX.TMP"))), 0);
  EXPECT_EQ(closeText(file), 0);
  expectLookups({{"talox.tmp", "TALOX.TMP"}, {"TALOX.TMP", "TALOX.TMP"}});

  ASSERT_EQ(replaceName(BoundedString(sys("talox.tmp")), BoundedString(sys("A.TMP"))), 0);
  expectLookups({{"talox.tmp", "talox.tmp"}, {"A.TMP", "a.tmp"}});
  EXPECT_EQ(entries(dir / "area"), (std::set<std::string>{"a.tmp", "moved.txt"}));
}

// Renaming over a name that is not there yet adds that name.
TEST_F(KeptLookupTest, ReplacingRenameToANewNameShows) {
  dir.write("area/talox.tmp", "new list");
  rest();
  expectLookups({{"FILES.BBS", "FILES.BBS"}, {"TALOX.TMP", "talox.tmp"}});
  ASSERT_EQ(replaceName(BoundedString(sys("TALOX.TMP")), BoundedString(real("files.bbs"))), 0);
  ASSERT_EQ(entries(dir / "area"), (std::set<std::string>{"files.bbs"}));
  expectLookups({{"FILES.BBS", "files.bbs"}, {"TALOX.TMP", "TALOX.TMP"}});
  TextFile file(128);
  EXPECT_EQ(openText(file, BoundedString(sys("FILES.BBS"))), 0);
}

// --- kept listings of directories that are not watched ----------------------

constexpr int64_t second = 1'000'000'000;

// The faked parts: the clock, the stat of the area directory, and a count of
// its listings.
int64_t fakeNow = 0;
std::string areaReal;
FileInfo areaInfo;
int areaListings = 0;
int64_t fakeType = 0;  // the type every file system reports; 0: none known

IoStatus fakeStat(const char* path, FileInfo& info) {
  if (areaReal == path) {
    info = areaInfo;
    return 0;
  }
  return posixPlatform().statPath(path, info);
}

IoStatus areaListFails = 0;  // what a listing of the area directory fails with

IoStatus countedList(const char* path, std::vector<std::string>& names) {
  if (areaReal == path) {
    ++areaListings;
    if (areaListFails != 0) {
      names.assign(1, "files.bbs");  // read before the failure: no listing
      return areaListFails;
    }
  }
  return posixPlatform().listDirectory(path, names);
}

// What lookupFailureHook was called with, where a test installs recordFailure.
std::vector<std::pair<IoStatus, std::string>> lookupFailures;
void recordFailure(IoStatus status, std::string_view directory) { lookupFailures.emplace_back(status, directory); }

class KeptListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir / "area");
    areaReal = dir / "area";
    fake = posixPlatform();
    fake.clockNs = [] { return fakeNow; };
    fake.statPath = fakeStat;
    fake.listDirectory = countedList;
    fake.fileSystemType = [](const char*, int64_t& type) -> IoStatus {
      type = fakeType;
      return 0;
    };
    // Directories that cannot be watched: every kept listing rests on a stat.
    fake.watchOpen = [](int&) -> IoStatus { return EMFILE; };
    fakeType = 0;
    platform = &fake;
    forgetAllDirectories();
    fakeNow = 1'700'000'000 * second;
    areaListings = 0;
    areaListFails = 0;
    areaInfo = FileInfo();
    areaInfo.device = 1;
    areaInfo.inode = 2;
    areaInfo.size = 4096;
    areaInfo.isDirectory = true;
  }
  void TearDown() override {
    platform = &posixPlatform();
    lookupFailureHook = nullptr;
    forgetAllDirectories();
    areaReal.clear();
  }
  // The real path that the name, written in the area as the system writes it,
  // reaches; only the name behind the area.
  std::string found(const std::string& name) {
    std::string real = resolvePath(dir.path() + "\\AREA\\" + name);
    return real.substr(areaReal.size() + 1);
  }

  kit::ScratchDir dir;
  Platform fake{};
};

TEST_F(KeptListingTest, KeptWhileTheDirectoryStatShowsNoChange) {
  struct Case {
    const char* what;
    int64_t modifiedAge;  // how far the directory's times lie before the listing
    int64_t changedAge;
    std::function<void(FileInfo&)> change;  // what its stat shows afterwards
    bool ownChange;                         // the program changed the directory
    int64_t later;                          // the clock moves on by this
    bool kept;
  };
  const int64_t settled = racyWindowNs + 1;
  const Case cases[] = {
      {"settled times", settled, settled, nullptr, false, 0, true},
      {"settled, much later", settled, settled, nullptr, false, 3600 * second, true},
      {"times exactly the window old", racyWindowNs, racyWindowNs, nullptr, false, 0, false},
      {"a racy listing", second, second, nullptr, false, 0, false},
      {"a racy listing stays untrusted", second, second, nullptr, false, 3600 * second, false},
      {"only the change time racy", settled, second, nullptr, false, 0, false},
      {"only the modification time racy", second, settled, nullptr, false, 0, false},
      {"modification time moved", settled, settled, [](FileInfo& i) { i.modifiedNs += 1; }, false, 0, false},
      {"change time moved", settled, settled, [](FileInfo& i) { i.changedNs += 1; }, false, 0, false},
      {"size changed", settled, settled, [](FileInfo& i) { i.size += 4096; }, false, 0, false},
      {"another inode", settled, settled, [](FileInfo& i) { i.inode += 1; }, false, 0, false},
      {"another device", settled, settled, [](FileInfo& i) { i.device += 1; }, false, 0, false},
      {"changed by the program", settled, settled, nullptr, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetAllDirectories();
    fs::remove(dir / "area/FILES.BBS");
    dir.write("area/files.bbs", "");
    areaInfo.modifiedNs = fakeNow - c.modifiedAge;
    areaInfo.changedNs = fakeNow - c.changedAge;
    areaListings = 0;
    EXPECT_EQ(found("FILES.BBS"), "files.bbs");
    EXPECT_EQ(areaListings, 1);

    // An exact entry appears, which only a fresh lookup sees.
    dir.write("area/FILES.BBS", "");
    if (c.change) c.change(areaInfo);
    if (c.ownChange) forgetDirectory(areaReal);
    fakeNow += c.later;
    EXPECT_EQ(found("FILES.BBS"), c.kept ? "files.bbs" : "FILES.BBS");
    EXPECT_EQ(areaListings, 1);  // an exact entry needs no listing
  }
}

TEST_F(KeptListingTest, WindowFollowsTheFileSystem) {
  struct Case {
    const char* what;
    int64_t type;
    int64_t age;  // how far the directory's times lie before the listing
    bool kept;
  };
  const Case cases[] = {
      {"ext4, past the short window", 0xEF53, localWindowNs + 1, true},
      {"ext4, inside it", 0xEF53, localWindowNs, false},
      {"tmpfs, past the short window", 0x01021994, localWindowNs + 1, true},
      {"nfs, past the short window only", 0x6969, localWindowNs + 1, false},
      {"nfs, past the long one", 0x6969, racyWindowNs + 1, true},
      {"fuse, past the short window only", 0x65735546, localWindowNs + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetAllDirectories();
    fakeType = c.type;
    fs::remove(dir / "area/FILES.BBS");
    dir.write("area/files.bbs", "");
    areaInfo.modifiedNs = areaInfo.changedNs = fakeNow - c.age;
    EXPECT_EQ(found("FILES.BBS"), "files.bbs");
    dir.write("area/FILES.BBS", "");
    EXPECT_EQ(found("FILES.BBS"), c.kept ? "files.bbs" : "FILES.BBS");
  }
}

// A local file system that stores whole seconds (ext4 with small inodes,
// ext3) or even ones (FAT) says so only through its times: a listing taken
// within such a tick of the directory's last change may have missed a
// change made in the same tick, whatever the type, and is not kept until the
// long window has passed.
TEST_F(KeptListingTest, WindowFollowsTheTimesTheFileSystemStores) {
  struct Case {
    const char* what;
    int64_t tick;  // the stamps the file system stores are multiples of this
    int64_t age;   // how far the directory's last change lies before the listing
    bool kept;
  };
  const Case cases[] = {
      {"whole seconds, a tick old", second, second, false},
      {"whole seconds, two ticks old", second, 2 * second, false},
      {"whole seconds, past the long window", second, racyWindowNs + second, true},
      {"two seconds, a tick old", 2 * second, 2 * second, false},
      {"two seconds, past the long window", 2 * second, racyWindowNs + second, true},
      {"fine times, past the short window", 1, localWindowNs + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetAllDirectories();
    fakeType = 0xEF53;  // ext4, whatever it stores
    fakeNow = 1'700'000'000 * second + 2 * second + second / 2;  // inside a tick
    fs::remove(dir / "area/FILES.BBS");
    dir.write("area/files.bbs", "");
    const int64_t changed = fakeNow - c.age;
    areaInfo.modifiedNs = areaInfo.changedNs = changed - changed % c.tick;
    EXPECT_EQ(found("FILES.BBS"), "files.bbs");
    // An exact entry appears in the same tick, which leaves the stamps alike.
    dir.write("area/FILES.BBS", "");
    EXPECT_EQ(found("FILES.BBS"), c.kept ? "files.bbs" : "FILES.BBS");
  }
}

TEST_F(KeptListingTest, KeptListingAnswersAsAFreshOne) {
  for (const char* name : {"File", "fILE", "file.txt", "FILE.TXT~", "b"}) dir.write(std::string("area/") + name, "");
  areaInfo.modifiedNs = areaInfo.changedNs = fakeNow - racyWindowNs - 1;
  struct Case { const char* asked; const char* found; };
  const Case cases[] = {
      {"fILE", "fILE"},          // the exact entry
      {"File", "File"},
      {"FILE", "File"},          // else the smallest in byte order that folds alike
      {"file", "File"},
      {"FILE.TXT", "file.txt"},
      {"B", "b"},
      {"NONE", "NONE"},          // else as written
      {"FILE.TX", "FILE.TX"},    // folding never matches a shorter or longer name
  };
  for (int round = 1; round <= 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.asked) + ", round " + std::to_string(round));
      EXPECT_EQ(found(c.asked), c.found);
    }
  }
  EXPECT_EQ(areaListings, 1);

  // Listings for a mask come from the kept one too, and show a change.
  std::vector<std::string> names;
  (void)listDirectory(BoundedString(dir.path() + "\\AREA"), "", nullptr, names);  // the names say it
  EXPECT_EQ(names, (std::vector<std::string>{"FILE.TXT~", "File", "b", "fILE", "file.txt"}));
  EXPECT_EQ(areaListings, 1);
  dir.write("area/a", "");
  areaInfo.changedNs += 1;
  (void)listDirectory(BoundedString(dir.path() + "\\AREA\\"), "", nullptr, names);  // as above
  EXPECT_EQ(names, (std::vector<std::string>{"FILE.TXT~", "File", "a", "b", "fILE", "file.txt"}));
  EXPECT_EQ(areaListings, 2);
}

// A listing that fails for an I/O error, or for want of a handle or of
// memory, says nothing of the names: a lookup through the directory fails
// with its status after the hook (which the driver makes end the run) rather
// than guess a name, a mask's listing gives the status, and nothing of the
// failure is kept, though the directory's times would let a listing be. A
// directory that is missing, no directory or unreadable lists nothing: a
// lookup there takes the name as written.
TEST_F(KeptListingTest, FailedListingIsNeverKept) {
  struct Case {
    IoStatus status;
    bool fails;
  };
  const Case cases[] = {{EIO, true}, {EMFILE, true}, {ENFILE, true}, {ENOMEM, true},
                        {ENOENT, false}, {ENOTDIR, false}, {EACCES, false}};
  dir.write("area/files.bbs", "");
  areaInfo.modifiedNs = areaInfo.changedNs = fakeNow - racyWindowNs - 1;
  const std::string list = dir.path() + "\\AREA\\FILES.BBS";
  lookupFailureHook = recordFailure;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    forgetAllDirectories();
    lookupFailures.clear();
    areaListFails = c.status;
    std::string real = "stale";
    EXPECT_EQ(realPath(list, real), c.fails ? c.status : 0);
    EXPECT_EQ(real, c.fails ? "" : areaReal + "/FILES.BBS");
    using Failures = std::vector<std::pair<IoStatus, std::string>>;
    const Failures expected = c.fails ? Failures{{c.status, areaReal}} : Failures{};
    EXPECT_EQ(lookupFailures, expected);
    std::vector<std::string> names = {"left over"};
    EXPECT_EQ(listDirectory(dir.path() + "\\AREA", "", nullptr, names), c.fails ? c.status : 0);
    EXPECT_TRUE(names.empty());

    areaListFails = 0;
    areaListings = 0;
    EXPECT_EQ(found("FILES.BBS"), "files.bbs");
    EXPECT_EQ(listDirectory(dir.path() + "\\AREA", "", nullptr, names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"files.bbs"});
    EXPECT_EQ(areaListings, 1);  // listed afresh once, then kept
  }
}

// --- watched listings -------------------------------------------------------

// On a local file system a kept listing rests on the kernel's reports of
// changes, on real directories: it answers without a stat while no change
// came, and every change to the directory or to the path that leads to it is
// seen at the next lookup, with no time passing in between.
int statsInside = 0;     // stats of paths inside the scratch directory
int listingsInside = 0;  // listings of directories inside it
int watchesAdded = 0;
std::string scratchRoot;
bool inside(const char* path) { return std::string_view(path).starts_with(scratchRoot); }
int pendingOverflows = 0;  // reports that events were lost, to deliver
int reportReads = 0;       // reads of the reports
IoStatus readFails = 0;    // what the next read of the reports fails with
IoStatus listingsFail = 0;  // what the listings inside fail with

class WatchedListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    int handle = -1;
    if (posixPlatform().watchOpen(handle) != 0) GTEST_SKIP() << "the kernel reports no changes here";
    posixPlatform().close(handle);
    scratchRoot = dir.path();
    fs::create_directories(dir / "a/area");
    dir.write("a/area/files.bbs", "");
    fake = posixPlatform();
    fake.statPath = [](const char* path, FileInfo& info) {
      if (inside(path)) ++statsInside;
      return posixPlatform().statPath(path, info);
    };
    fake.linkStatus = [](const char* path, FileInfo& info) {
      if (inside(path)) ++statsInside;
      return posixPlatform().linkStatus(path, info);
    };
    fake.listDirectory = [](const char* path, std::vector<std::string>& names) {
      if (inside(path)) ++listingsInside;
      if (inside(path) && listingsFail != 0) return listingsFail;
      return posixPlatform().listDirectory(path, names);
    };
    fake.watchAdd = [](int handle, const char* path, WatchKind kind, int& watch) {
      ++watchesAdded;
      return posixPlatform().watchAdd(handle, path, kind, watch);
    };
    fake.watchRead = [](int handle, std::vector<WatchEvent>& events) -> IoStatus {
      ++reportReads;
      if (readFails != 0) return std::exchange(readFails, 0);
      if (pendingOverflows > 0) {
        --pendingOverflows;
        events.assign(1, WatchEvent());
        events[0].overflow = true;
        return 0;
      }
      return posixPlatform().watchRead(handle, events);
    };
    fakeType = 0xEF53;  // ext4
    fake.fileSystemType = [](const char*, int64_t& type) -> IoStatus {
      type = fakeType;
      return 0;
    };
    platform = &fake;
    forgetAllDirectories();
    statsInside = listingsInside = watchesAdded = pendingOverflows = 0;
    readFails = listingsFail = 0;
  }
  void TearDown() override {
    platform = &posixPlatform();
    forgetAllDirectories();
    scratchRoot.clear();
  }
  // The name behind the area that the upper-case path reaches.
  std::string found(const std::string& name = "FILES.BBS") {
    std::string real = resolvePath(base + "A\\AREA\\" + name);
    return real.substr(real.find_last_of('/') + 1);
  }
  // Looks up until the listings are kept and watched, then counts afresh.
  void settle() {
    found();
    found();
    statsInside = listingsInside = 0;
  }

  kit::ScratchDir dir;
  std::string base = dir.path() + "\\";  // what the paths looked up begin with
  Platform fake{};
};

TEST_F(WatchedListingTest, AnswersWithoutAStatUntilAChangeIsReported) {
  EXPECT_EQ(found(), "files.bbs");
  EXPECT_GT(watchesAdded, 0);
  settle();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(found(), "files.bbs");
  std::vector<std::string> names;
  (void)listDirectory(BoundedString(dir.path() + "\\A\\AREA"), "", nullptr, names);  // the names say it
  EXPECT_EQ(names, std::vector<std::string>{"files.bbs"});
  EXPECT_EQ(statsInside, 0);
  EXPECT_EQ(listingsInside, 0);
}

// Every resolution reads the reports once; in a stretch of lookups, only the
// first does, and what changed meanwhile is seen once the stretch is over.
TEST_F(WatchedListingTest, AStretchOfLookupsReadsTheReportsOnce) {
  settle();
  reportReads = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(found(), "files.bbs");
  EXPECT_EQ(reportReads, 5);
  {
    const LookupStretch stretch;
    reportReads = 0;
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(found(), "files.bbs");
      (void)listDirectory(base + "A\\AREA", "", nullptr, names);  // only the listings counted matter
    }
    EXPECT_EQ(reportReads, 1);
    fs::rename(dir / "a/area/files.bbs", dir / "a/area/Files.BBS");
    EXPECT_EQ(found(), "files.bbs") << "as things stood at the stretch's first lookup";
  }
  EXPECT_EQ(found(), "Files.BBS");
  EXPECT_EQ(listingsInside, 0);
}

// Each stretch reads the reports anew at its first lookup: a list the board
// renames to another case between two stretches is found by the second,
// with no lookup outside a stretch in between.
TEST_F(WatchedListingTest, EveryStretchReadsTheReportsAnew) {
  settle();
  {
    const LookupStretch stretch;
    EXPECT_EQ(found(), "files.bbs");
  }
  fs::rename(dir / "a/area/files.bbs", dir / "a/area/FILES.bbs");
  {
    const LookupStretch stretch;
    EXPECT_EQ(found(), "FILES.bbs");
  }
  EXPECT_EQ(listingsInside, 0);  // seen from the reports alone
}

// More reports than one read can take (each name here makes one of about 80
// bytes) are all taken in at the next lookup: the last name made is found
// in the listing that followed them, not listed afresh.
TEST_F(WatchedListingTest, ReportsBeyondOneReadAreAllTakenIn) {
  settle();
  const std::string padding(60, 'x');
  for (int i = 0; i < 600; ++i) dir.write("a/area/made-" + std::to_string(i) + padding, "");
  EXPECT_EQ(found("MADE-599" + std::string(60, 'X')), "made-599" + padding);
  EXPECT_EQ(found(), "files.bbs");
  EXPECT_EQ(listingsInside, 0);
}

// Renames that only change a name's case are seen at the next lookup, from
// the reports alone: the directory is never listed again.
TEST_F(WatchedListingTest, RenamesAreSeenFromTheReportsAlone) {
  const std::vector<std::string> spellings = {"FILES.bbs", "Files.BBS", "files.bbs"};
  settle();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < spellings.size(); ++i) {
      fs::rename(fs::path(dir / "a/area") / spellings[(i + 2) % 3], fs::path(dir / "a/area") / spellings[i]);
      EXPECT_EQ(found(), spellings[i]);
    }
  }
  EXPECT_EQ(listingsInside, 0);
}

TEST_F(WatchedListingTest, EveryChangeToThePathIsSeenAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const kit::ScratchDir&)> change;
    const char* found;
  };
  const Case cases[] = {
      {"an exact entry created", [](const kit::ScratchDir& d) { d.write("a/area/FILES.BBS", ""); }, "FILES.BBS"},
      {"the entry removed", [](const kit::ScratchDir& d) { fs::remove(d / "a/area/files.bbs"); }, "FILES.BBS"},
      {"an entry renamed in",
       [](const kit::ScratchDir& d) {
         d.write("a/Files.bbs", "");
         fs::rename(d / "a/Files.bbs", d / "a/area/Files.bbs");
       },
       "Files.bbs"},
      {"the entry renamed out", [](const kit::ScratchDir& d) { fs::rename(d / "a/area/files.bbs", d / "a/gone"); },
       "FILES.BBS"},
      {"the entry renamed within",
       [](const kit::ScratchDir& d) { fs::rename(d / "a/area/files.bbs", d / "a/area/FILES.bbs"); }, "FILES.bbs"},
      {"the directory's mode changed",
       [](const kit::ScratchDir& d) { fs::permissions(d / "a/area", fs::perms::owner_all); }, "files.bbs"},
      {"the directory swapped for another",
       [](const kit::ScratchDir& d) {
         fs::create_directory(d / "a/other");
         d.write("a/other/Files.Bbs", "");
         fs::rename(d / "a/area", d / "a/old");
         fs::rename(d / "a/other", d / "a/area");
       },
       "Files.Bbs"},
      {"the directory above swapped for another",
       [](const kit::ScratchDir& d) {
         fs::create_directories(d / "b/Area");
         d.write("b/Area/FILES.bbs", "");
         fs::rename(d / "a", d / "old-a");
         fs::rename(d / "b", d / "a");
       },
       "FILES.bbs"},
      {"a smaller spelling of the directory appears above it",
       [](const kit::ScratchDir& d) { fs::create_directory(d / "a/Area"); }, "FILES.BBS"},
      {"an unrelated entry in the directory above", [](const kit::ScratchDir& d) { d.write("a/other", ""); },
       "files.bbs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetAllDirectories();
    fs::remove_all(dir / "a");
    fs::remove_all(dir / "old-a");
    fs::create_directories(dir / "a/area");
    dir.write("a/area/files.bbs", "");
    settle();
    c.change(dir);
    EXPECT_EQ(found(), c.found);
    listingsInside = 0;
    EXPECT_EQ(found(), c.found);
    EXPECT_EQ(listingsInside, 0);  // and kept again
  }
}

// The kept listing of a watched directory follows the reports entry by entry;
// after any run of creations, removals and renames it answers every spelling
// and every mask as a listing taken afresh does, the directory listed only
// once.
TEST_F(WatchedListingTest, AListingFollowingTheReportsAnswersAsAFreshOne) {
  const std::vector<std::string> spellings = {"files.bbs", "FILES.BBS", "Files.Bbs", "FILES.bbs", "TALOX.TMP",
                                              "talox.tmp", "a", "B", "b", "files.bb", "files.bbsx"};
  // "*" and the end of the name, case ignored.
  auto endsLike = [](std::string_view mask, std::string_view name) {
    std::string_view tail = mask.substr(1);
    if (name.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(name[name.size() - tail.size() + i])) != tail[i]) return false;
    }
    return true;
  };
  auto listedAll = [&] {
    std::vector<std::string> answers;
    for (const std::string& s : spellings) answers.push_back(found(s));
    for (const char* mask : {"", "*.BBS", "*B"}) {
      std::vector<std::string> names;
      (void)listDirectory(base + "A\\AREA", mask, *mask == '\0' ? nullptr : +endsLike, names);  // the names say it
      answers.push_back(mask);
      answers.insert(answers.end(), names.begin(), names.end());
    }
    return answers;
  };
  // The same steps with the paths as absolute ones, then relative to the
  // working directory, which the program resolves from that directory's
  // path, then relative ones as a run by root resolves them: from the
  // working directory itself, watched as it is.
  struct GoBack {
    fs::path to = fs::current_path();
    ~GoBack() {
      std::error_code ignored;
      fs::current_path(to, ignored);
      resolveRelativePathsAsTheyStand(false);
    }
  } goBack;
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way == 0 ? "absolute paths" : way == 1 ? "relative paths" : "relative paths as they stand");
    if (way == 1) {
      fs::current_path(dir.path());
      forgetAllDirectories();
      base.clear();
    }
    if (way == 2) resolveRelativePathsAsTheyStand(true);
    settle();
    uint32_t seed = 12345;
    auto next = [&](size_t n) {
      seed = seed * 1103515245 + 12345;
      return (seed >> 16) % n;
    };
    for (int step = 0; step < 300; ++step) {
      const fs::path a = fs::path(dir / "a/area") / spellings[next(spellings.size())];
      const fs::path b = fs::path(dir / "a/area") / spellings[next(spellings.size())];
      std::error_code ignored;
      switch (next(3)) {
        case 0: dir.write(fs::relative(a, dir.path()).string(), ""); break;
        case 1: fs::remove(a, ignored); break;
        case 2: fs::rename(a, b, ignored); break;
      }
      const std::vector<std::string> kept = listedAll();
      listingsInside = 0;
      forgetAllDirectories();
      ASSERT_EQ(kept, listedAll()) << "after step " << step;
      settle();
      listedAll();  // the next step changes what a kept listing answered
    }
    for (int i = 0; i < 20; ++i) {
      dir.write("a/area/" + spellings[next(spellings.size())], "");
      listedAll();
    }
    EXPECT_EQ(listingsInside, 0);
  }
}

// A watched directory is listed before any lookup in it: a listing that
// fails is not kept, and the next lookup lists it again. No hook is set here:
// the lookup fails with the status.
TEST_F(WatchedListingTest, FailedListingIsNeverKept) {
  listingsFail = EIO;
  std::string real;
  EXPECT_EQ(realPath(dir.path() + "\\A\\AREA\\FILES.BBS", real), EIO);
  EXPECT_EQ(real, "");
  EXPECT_EQ(listingsInside, 1);
  listingsFail = 0;
  listingsInside = 0;
  EXPECT_EQ(found(), "files.bbs");
  EXPECT_EQ(listingsInside, 3);  // the scratch directory, a and area
  EXPECT_EQ(found(), "files.bbs");
  EXPECT_EQ(listingsInside, 3);
}

TEST_F(WatchedListingTest, LostReportsOrAFailedReadDropEverything) {
  settle();
  pendingOverflows = 1;
  EXPECT_EQ(found(), "files.bbs");
  EXPECT_EQ(listingsInside, 3);  // the scratch directory, a and area
  listingsInside = 0;
  EXPECT_EQ(found(), "files.bbs");
  EXPECT_EQ(listingsInside, 0);

  // After a failed read nothing rests on reports any more: listings taken
  // while the times are fresh are not kept.
  readFails = EBADF;
  dir.write("a/area/FILES.BBS", "");
  EXPECT_EQ(found(), "FILES.BBS");
  const int added = watchesAdded;
  EXPECT_EQ(found(), "FILES.BBS");
  EXPECT_EQ(watchesAdded, added);
  EXPECT_GT(statsInside, 0);
}

TEST_F(WatchedListingTest, StatRuleWhereNothingCanBeWatched) {
  struct Case {
    const char* what;
    int64_t type;
    bool opens;  // the kernel gives a watcher at all
    bool link;   // the area is reached through a symbolic link
  };
  const Case cases[] = {
      {"a network file system", 0x6969, true, false},
      {"a user-space file system", 0x65735546, true, false},
      {"no watcher to be had", 0xEF53, false, false},
      {"a link on the way", 0xEF53, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetAllDirectories();
    fakeType = c.type;
    fake.watchOpen = c.opens ? posixPlatform().watchOpen : [](int&) -> IoStatus { return EMFILE; };
    fs::remove_all(dir / "a");
    fs::remove_all(dir / "old");
    fs::create_directories(dir / "old/area");
    dir.write("old/area/files.bbs", "");
    if (c.link) {
      fs::create_directory(dir / "a");
      fs::create_directory_symlink(dir / "old/area", dir / "a/area");
    } else {
      fs::rename(dir / "old", dir / "a");
    }
    watchesAdded = 0;
    EXPECT_EQ(found(), "files.bbs");
    EXPECT_EQ(found(), "files.bbs");
    if (!c.link) {
      EXPECT_EQ(watchesAdded, 0);
    }
    // The times are fresh, so no listing is kept: a change is seen anyway.
    statsInside = 0;
    if (c.link) {
      // What the link leads to is swapped, under a name no watch covers.
      fs::rename(dir / "old", dir / "older");
      fs::create_directories(dir / "old/area");
      dir.write("old/area/FILES.BBS", "");
    } else {
      dir.write("a/area/FILES.BBS", "");
    }
    EXPECT_EQ(found(), "FILES.BBS");
    EXPECT_GT(statsInside, 0);
    fs::remove_all(dir / "older");
  }
}

}  // namespace
}  // namespace talox
