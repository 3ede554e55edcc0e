// The file operations on real directories: how the system's paths reach
// real entries, and how a fresh temporary file replaces what stands in its
// place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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

namespace talox {
namespace {

using namespace std::literals;
using kit::ScratchDir;
using testing::FakeTimes;
namespace fs = std::filesystem;

std::string str(const BoundedString& s) { return std::string(s.view()); }

// The path as the system writes it, with backslashes.
std::string systemForm(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::set<std::string> entries(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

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

  ScratchDir dir;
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

  // Written over in place, not as a new sibling in another case.
  ASSERT_EQ(createText(file, BoundedString(root + "\\SUB\\FILE.TXT")), 0);
  EXPECT_EQ(writeLine(file, "new"sv), 0);
  EXPECT_EQ(closeText(file), 0);
  EXPECT_EQ(entries(dir / "sub"), (std::set<std::string>{"file.txt"}));
  EXPECT_EQ(dir.read("sub/file.txt"), "new\r\n");

  // A name that is not there is created as written.
  ASSERT_EQ(createText(file, BoundedString(root + "\\Sub\\NEW.TXT")), 0);
  EXPECT_EQ(closeText(file), 0);
  EXPECT_EQ(entries(dir / "sub"), (std::set<std::string>{"NEW.TXT", "file.txt"}));

  ByteFile bytes;
  char raw[4] = {};
  ASSERT_EQ(openBytes(bytes, BoundedString(root + "\\VAR\\FILE")), 0);
  EXPECT_EQ(readBytes(bytes, raw, 4), 0);
  EXPECT_EQ(std::string(raw, 4), "File");
  EXPECT_EQ(closeBytes(bytes), 0);

  EXPECT_EQ(eraseFile(BoundedString(root + "\\VAR\\FILE")), 0);
  EXPECT_EQ(entries(dir / "var"), (std::set<std::string>{"fILE"}));
  EXPECT_EQ(renameFile(BoundedString(root + "\\VAR\\FILE"), BoundedString(root + "\\VAR\\x")), 0);
  EXPECT_EQ(entries(dir / "var"), (std::set<std::string>{"x"}));
}

TEST_F(PathTest, PathWithANulByteNamesNoFile) {
  const std::string real = dir / "sub/file.txt";
  const BoundedString withNul(real + "\0x"s);
  TextFile file(128);
  EXPECT_EQ(openText(file, withNul), ENOENT);
  EXPECT_EQ(createText(file, withNul), ENOENT);
  EXPECT_EQ(createTextExclusive(file, withNul), ENOENT);
  EXPECT_EQ(file.mode, FileMode::closed);
  ByteFile bytes;
  EXPECT_EQ(openBytes(bytes, withNul), ENOENT);
  EXPECT_EQ(createBytes(bytes, withNul), ENOENT);
  EXPECT_EQ(openBytesForUpdate(bytes, withNul), ENOENT);
  EXPECT_FALSE(bytes.open);
  EXPECT_EQ(eraseFile(withNul), ENOENT);
  EXPECT_EQ(renameFile(withNul, BoundedString(dir / "moved")), ENOENT);
  EXPECT_EQ(renameFile(BoundedString(real), BoundedString(dir / "moved\0"s)), ENOENT);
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
    EXPECT_EQ(openBytes(bytes, BoundedString(root + name)), EISDIR);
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

  ScratchDir dir;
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
  ASSERT_EQ(createText(file, BoundedString(sys("new.txt"))), 0);
  EXPECT_EQ(closeText(file), 0);
  expectLookups({{"NEW.TXT", "new.txt"}, {"new.txt", "new.txt"}});

  ASSERT_EQ(eraseFile(BoundedString(sys("FILE"))), 0);
  expectLookups({{"FILE", "file"}, {"File", "file"}});
  ASSERT_EQ(eraseFile(BoundedString(sys("File"))), 0);
  expectLookups({{"FILE", "FILE"}, {"File", "File"}, {"file", "file"}});

  ASSERT_EQ(renameFile(BoundedString(sys("NEW.TXT")), BoundedString(sys("moved.txt"))), 0);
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

// What may already stand where the temporary file goes: it is removed, never
// followed, unless it is a directory.
TEST(FreshFileTest, ReplacesAFileOrLinkOfThatName) {
  enum class Kind { none, file, link, danglingLink, directoryLink };
  struct Case { const char* name; Kind kind; };
  const Case cases[] = {
      {"TALOX.TMP", Kind::none},          {"TALOX.TMP", Kind::file},
      {"talox.tmp", Kind::file},          {"Talox.Tmp", Kind::file},
      {"TALOX.TMP", Kind::link},          {"talox.tmp", Kind::link},
      {"TALOX.TMP", Kind::danglingLink},  {"TALOX.TMP", Kind::directoryLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(static_cast<int>(c.kind)));
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    dir.write("victim", "keep");
    fs::create_directory(dir / "victimdir");
    dir.write("victimdir/inside", "keep");
    const std::string entry = dir / c.name;
    switch (c.kind) {
      case Kind::none: break;
      case Kind::file: dir.write(c.name, "old content"); break;
      case Kind::link: ASSERT_EQ(symlink((dir / "victim").c_str(), entry.c_str()), 0); break;
      case Kind::danglingLink: ASSERT_EQ(symlink((dir / "nowhere").c_str(), entry.c_str()), 0); break;
      case Kind::directoryLink: ASSERT_EQ(symlink((dir / "victimdir").c_str(), entry.c_str()), 0); break;
    }

    TextFile file(128);
    ASSERT_EQ(createTextExclusive(file, BoundedString(systemForm(dir.path()) + "\\TALOX.TMP")), 0);
    EXPECT_EQ(writeLine(file, "new"sv), 0);
    EXPECT_EQ(closeText(file), 0);

    std::set<std::string> names = entries(dir.path());
    names.erase("victim");
    names.erase("victimdir");
    ASSERT_EQ(names.size(), 1u);
    const std::string made = *names.begin();
    EXPECT_EQ(str(upperAscii(BoundedString(made))), "TALOX.TMP");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / made)));
    EXPECT_EQ(dir.read(made), "new\r\n");
    EXPECT_EQ(dir.read("victim"), "keep");
    EXPECT_EQ(entries(dir / "victimdir"), (std::set<std::string>{"inside"}));
    EXPECT_EQ(dir.read("victimdir/inside"), "keep");
  }
}

// A link planted in the moment between the removal and the create is never
// opened: the create fails instead, and the file the link names is not
// written. The removal is where the seam plants it, so the race is met every
// time; a second thread planting links at random moments meets it too.
std::string plantAt;  // the real path to plant a link at, right after a removal
std::string plantTo;
IoStatus removeAndPlant(const char* path) {
  IoStatus st = posixPlatform().remove(path);
  if (plantAt == path) symlink(plantTo.c_str(), path);
  return st;
}

TEST(FreshFileTest, LinkPlantedAfterTheRemovalIsNeverOpened) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("victim", "keep");
  dir.write("TALOX.TMP", "old");
  Platform planting = posixPlatform();
  planting.remove = removeAndPlant;
  plantAt = dir / "TALOX.TMP";
  plantTo = dir / "victim";
  platform = &planting;
  TextFile file(128);
  IoStatus st = createTextExclusive(file, BoundedString(systemForm(dir.path()) + "\\TALOX.TMP"));
  platform = &posixPlatform();
  plantAt.clear();
  EXPECT_EQ(st, EEXIST);
  EXPECT_EQ(file.mode, FileMode::closed);
  EXPECT_EQ(dir.read("victim"), "keep");
}

TEST(FreshFileTest, RacingLinksAreNeverFollowed) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("victim", "keep");
  const std::string tmp = dir / "TALOX.TMP";
  const std::string victim = dir / "victim";
  std::atomic<bool> done{false};
  std::thread planter([&] {
    while (!done.load()) symlink(victim.c_str(), tmp.c_str());
  });
  int created = 0;
  for (int i = 0; i < 2000; ++i) {
    TextFile file(128);
    if (createTextExclusive(file, BoundedString(tmp)) != 0) continue;
    ++created;
    // Only whose file it is matters here, not what it holds.
    (void)writeLine(file, "new"sv);
    (void)closeText(file);
  }
  done = true;
  planter.join();
  EXPECT_EQ(dir.read("victim"), "keep");
  EXPECT_TRUE(fs::is_regular_file(victim));
  if (created == 0) GTEST_LOG_(INFO) << "the planting thread won every race";
}

TEST(FreshFileTest, DirectoryOfThatNameMakesTheCreateFail) {
  for (const char* name : {"TALOX.TMP", "talox.tmp"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir / name);
    dir.write(std::string(name) + "/inside", "keep");
    TextFile file(128);
    EXPECT_NE(createTextExclusive(file, BoundedString(systemForm(dir.path()) + "\\TALOX.TMP")), 0);
    EXPECT_EQ(file.mode, FileMode::closed);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{name}));
    EXPECT_EQ(dir.read(std::string(name) + "/inside"), "keep");
  }
}


// The seam's opens that create: the mode a new file gets under umask 022, a
// handle closed on exec, and what a file already under the name does to each.
TEST(CreatingOpenTest, ModesAndExistingFiles) {
  using Create = IoStatus (*)(const char* path, int& handle);
  struct Case {
    const char* entry;
    Create create;
    uint32_t mode;          // of a new file
    IoStatus onExisting;    // what the open gives where a file stands
    const char* leftThere;  // that file's content afterwards
  };
  const Platform& posix = posixPlatform();
  const Case cases[] = {
      {"createExclusive", posix.createExclusive, 0600, EEXIST, "old"},
      {"createNew", posix.createNew, 0644, EEXIST, "old"},
      {"createTruncate", posix.createTruncate, 0644, 0, ""},
      {"openUpdate", posix.openUpdate, 0644, 0, "old"},
  };
  const mode_t saved = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "made";
    int handle = -1;
    ASSERT_EQ(c.create(path.c_str(), handle), 0);
    FileInfo info;
    EXPECT_EQ(posix.statHandle(handle, info), 0);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_TRUE(info.isRegular);
    EXPECT_NE(::fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(posix.close(handle), 0);

    dir.write("there", "old");
    const std::string there = dir / "there";
    handle = -1;
    EXPECT_EQ(c.create(there.c_str(), handle), c.onExisting);
    if (handle >= 0) {
      EXPECT_EQ(posix.close(handle), 0);
    }
    EXPECT_EQ(dir.read("there"), c.leftThere);
  }
  ::umask(saved);
}


// The local time of day in the time zone TZ names.
TEST(LocalTimeTest, FollowsTheTimeZone) {
  constexpr int64_t moment = 1'735'000'000;  // 00:26:40 UTC
  struct Case {
    const char* zone;
    TimeOfDay want;
  };
  const Case cases[] = {
      {"UTC0", {0, 26, 40}},
      {"EAST-2", {2, 26, 40}},
      {"WEST+5:30", {18, 56, 40}},  // the day before
  };
  const char* was = std::getenv("TZ");
  const std::string saved = was ? was : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    TimeOfDay got;
    ASSERT_EQ(posixPlatform().localTimeOfDay(moment, got), 0);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
  }
  if (was) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The opens that must never go through a link: a link as the last name
// gives ELOOP (or ENOTDIR for a directory's), what it leads to stays closed.
TEST(NoFollowTest, LinksAreNeverOpened) {
  ScratchDir dir;
  ASSERT_TRUE(dir.write("file", "x"));
  ASSERT_TRUE(dir.makeDir("sub"));
  ASSERT_TRUE(dir.symlink("to-file", "file"));
  ASSERT_TRUE(dir.symlink("to-sub", "sub"));
  const Platform& os = posixPlatform();
  int handle = -1;
  EXPECT_EQ(os.openReadNoFollow((dir / "to-file").c_str(), handle), ELOOP);
  EXPECT_EQ(os.openReadWriteNoFollow((dir / "to-file").c_str(), handle), ELOOP);
  int at = -1;
  ASSERT_EQ(os.openDirectory(dir.path().c_str(), at), 0);
  const IoStatus st = os.openDirectoryAt(at, "to-sub", handle);
  EXPECT_TRUE(st == ELOOP || st == ENOTDIR) << st;
  EXPECT_EQ(os.openDirectoryAt(at, "file", handle), ENOTDIR);
  // What the calls do see: the link itself, and the directory behind a
  // real name.
  FileInfo link;
  ASSERT_EQ(os.linkStatusAt(at, "to-sub", link), 0);
  EXPECT_TRUE(link.isLink);
  std::string target;
  ASSERT_EQ(os.readLinkAt(at, "to-sub", target), 0);
  EXPECT_EQ(target, "sub");
  ASSERT_EQ(os.openDirectoryAt(at, "sub", handle), 0);
  os.close(handle);
  ASSERT_EQ(os.openReadWriteNoFollow((dir / "file").c_str(), handle), 0);
  os.close(handle);
  os.close(at);
}

// The system's refusals are kept by the path they were met on, a handle's
// by the path it was opened at; an open that succeeds there drops them.
TEST(RefusalTest, KeptByPathUntilAnOpenThereSucceeds) {
  ScratchDir dir;
  ASSERT_TRUE(dir.makeDir("sub"));
  const Platform& os = posixPlatform();
  const std::string missing = dir / "missing", sub = dir / "sub";
  auto kept = [](const std::string& path) {
    for (const Refusal& r : systemRefusals()) {
      if (r.path == path) return r.status;
    }
    return 0;
  };
  forgetRefusals();
  FileInfo info;
  EXPECT_EQ(os.statPath(missing.c_str(), info), ENOENT);
  EXPECT_EQ(kept(missing), 0) << "a status that finds nothing is an answer";
  int handle = -1;
  EXPECT_EQ(os.openRead(missing.c_str(), handle), ENOENT);
  EXPECT_EQ(kept(missing), ENOENT);
  ASSERT_EQ(os.createTruncate(missing.c_str(), handle), 0);
  os.close(handle);
  EXPECT_EQ(kept(missing), 0);

  // A refusal to write stays behind an open that only reads.
  noteRefusal(missing, EACCES, true);
  ASSERT_EQ(os.openRead(missing.c_str(), handle), 0);
  os.close(handle);
  EXPECT_EQ(kept(missing), EACCES);
  ASSERT_EQ(os.openReadWrite(missing.c_str(), handle), 0);
  EXPECT_EQ(kept(missing), 0);

  // A read of a directory's handle is refused on the directory's path; once
  // closed, the handle's number names nothing.
  int directory = -1;
  ASSERT_EQ(os.openDirectory(sub.c_str(), directory), 0);
  char byte;
  int32_t got = 0;
  EXPECT_EQ(os.read(directory, &byte, 1, got), EISDIR);
  EXPECT_EQ(kept(sub), EISDIR);
  EXPECT_EQ(os.openDirectoryAt(directory, "nothing", handle), ENOENT);
  EXPECT_EQ(kept(sub + "/nothing"), ENOENT);
  os.close(directory);
  os.close(handle);
  forgetRefusals();
  EXPECT_EQ(os.read(directory, &byte, 1, got), EBADF);
  EXPECT_TRUE(systemRefusals().empty());
}

}  // namespace
}  // namespace talox
