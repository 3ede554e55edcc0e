// The rules for files by path, on real files: only regular files are
// opened, never by a blocking open; which symbolic links a list is read
// through; the fresh TALOX.TMP that takes the place of what stands under its
// name; whether an open file is still the one its path names; erasing and
// renaming.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "../common/scratch.h"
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
namespace fs = std::filesystem;

using testing::entries;
using testing::str;
using testing::systemForm;

// Each way a file the program expects may be opened, with its file closed
// afterwards whatever happened.
struct Opening {
  const char* what;
  std::function<IoStatus(const BoundedString&)> open;
};
const Opening openings[] = {
    {"openText", [](const BoundedString& n) { TextFile f(128); return openText(f, n); }},
    {"openList", [](const BoundedString& n) { TextFile f(128); return openList(f, n); }},
    {"openTextForLocking", [](const BoundedString& n) { TextFile f(128); return openTextForLocking(f, n); }},
    {"openBytesGuarded",
     [](const BoundedString& n) { ByteFile f; IoStatus st = openBytesGuarded(f, n); if (f.open) (void)closeBytes(f); return st; }},
};

int opens = 0;
template <IoStatus (*const Platform::*entry)(const char*, int&)>
IoStatus countedOpen(const char* path, int& handle) {
  ++opens;
  return (posixPlatform().*entry)(path, handle);
}

TEST(RegularFileTest, OnlyRegularFilesAreOpened) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "fifo").c_str(), (dir / "to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (dir / "to-null").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "to-zero").c_str()), 0);
  fs::create_directory(dir / "dir");
  ASSERT_EQ(symlink((dir / "dir").c_str(), (dir / "to-dir").c_str()), 0);
  struct Case { const char* name; IoStatus expected; };
  const Case cases[] = {
      {"FIFO", ioNotRegular},     // the name found in any case, then refused
      {"to-fifo", ioNotRegular},  // through a link
      {"to-null", ioNotRegular},
      {"to-zero", ioNotRegular},
      {"dir", EISDIR},
      {"to-dir", EISDIR},
  };
  Platform counting = posixPlatform();
  counting.openRead = countedOpen<&Platform::openRead>;
  counting.openReadWrite = countedOpen<&Platform::openReadWrite>;
  platform = &counting;
  for (const Opening& opening : openings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(opening.what) + " of " + c.name);
      // A blocking open of the FIFO would never come back.
      opens = 0;
      EXPECT_EQ(opening.open(BoundedString(dir / c.name)), c.expected);
      EXPECT_EQ(opens, 0);  // refused by the stat, before anything is opened
    }
  }
  platform = &posixPlatform();
  // A new file is made only where nothing stands, so none of them is
  // opened or made over.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("createBytesNew of ") + c.name);
    ByteFile f;
    EXPECT_EQ(createBytesNew(f, BoundedString(dir / c.name)), EEXIST);
    EXPECT_FALSE(f.open);
  }
  EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "to-null")));
}

// A FIFO put in a file's place between the stat and the open: the open does
// not wait, and the stat of the handle refuses it.
std::string swappedPath;
IoStatus statSaysRegular(const char* path, FileInfo& info) {
  IoStatus st = posixPlatform().statPath(path, info);
  if (swappedPath == path) info.isRegular = true;
  return st;
}
IoStatus linkStatusSaysRegular(const char* path, FileInfo& info) {
  IoStatus st = posixPlatform().linkStatus(path, info);
  if (swappedPath == path) info.isRegular = true;
  return st;
}

TEST(RegularFileTest, FifoSwappedInAfterTheStatIsRefused) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkfifo((dir / "talox.ini").c_str(), 0644), 0);
  swappedPath = dir / "talox.ini";
  Platform swapping = posixPlatform();
  swapping.statPath = statSaysRegular;
  swapping.linkStatus = linkStatusSaysRegular;
  platform = &swapping;
  for (const Opening& opening : openings) {
    SCOPED_TRACE(opening.what);
    EXPECT_EQ(opening.open(BoundedString(dir / "talox.ini")), ioNotRegular);
  }
  platform = &posixPlatform();
  swappedPath.clear();
}

// A status that cannot be had for another reason than a missing file (an
// I/O error) says nothing of what stands there: no open goes ahead without
// it, and no check takes the name for free.
std::string unknownPath;
IoStatus statFails(const char* path, FileInfo& info) {
  if (unknownPath == path || unknownPath + ".link" == path) return EIO;  // stat follows the link
  return posixPlatform().statPath(path, info);
}
IoStatus linkStatusFails(const char* path, FileInfo& info) {
  return unknownPath == path ? EIO : posixPlatform().linkStatus(path, info);
}

TEST(RegularFileTest, FailedStatusOpensNothing) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("file", "x");
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "file.link").c_str()), 0);
  unknownPath = dir / "file";
  Platform failing = posixPlatform();
  failing.statPath = statFails;
  failing.linkStatus = linkStatusFails;
  failing.openRead = countedOpen<&Platform::openRead>;
  failing.openReadWrite = countedOpen<&Platform::openReadWrite>;
  platform = &failing;
  for (const Opening& opening : openings) {
    for (const char* name : {"file", "file.link"}) {
      SCOPED_TRACE(std::string(opening.what) + " of " + name);
      opens = 0;
      EXPECT_EQ(opening.open(BoundedString(dir / name)), EIO);
      EXPECT_EQ(opens, 0);
    }
  }
  EXPECT_EQ(newFileCanBeMade(dir / "file"), EIO);
  EXPECT_EQ(temporaryCanBeMade(dir / "file"), EIO);
  platform = &posixPlatform();
  unknownPath.clear();
}

// The handle of a regular file stays non-blocking, which changes nothing for
// such a file: every byte is written and read back whole.
TEST(RegularFileTest, RegularFileReadsAndWritesWhole) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string big(200000, 'x');
  TextFile file(128);
  ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "new")), 0);
  EXPECT_EQ(writeLine(file, big), 0);
  EXPECT_EQ(closeText(file), 0);
  ASSERT_EQ(openText(file, BoundedString(dir / "new")), 0);
  std::string back;
  file.capture = &back;  // every block read
  BoundedString line;
  IoStatus st = 0;
  while (st == 0 && !atEnd(file, st)) st = readLine(file, line, 255);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(back, big + "\r\n");
  EXPECT_EQ(closeText(file), 0);
}

// --- links to a description file --------------------------------------------

constexpr uid_t stranger = 54321;  // a user that owns nothing here

class ListLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir / "area");
    fs::create_directory(dir / "private");
    dir.write("private/secret", "SECRET\r\n");
  }
  // A link at `name` (below the scratch directory) to `target`, owned by
  // `owner` when that is not the user running the test.
  void link(const std::string& target, const std::string& name, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
    if (owner != geteuid()) {
      ASSERT_EQ(lchown((dir / name).c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
  }
  IoStatus openListAt(const std::string& name, std::string* firstLine = nullptr) {
    TextFile file(128);
    IoStatus st = openList(file, BoundedString(dir / name));
    if (st == 0 && firstLine != nullptr) {
      BoundedString line;
      (void)readLine(file, line, 255);  // a failed read leaves the line empty, which the caller compares
      *firstLine = str(line);
    }
    return st;
  }

  kit::ScratchDir dir;
};

TEST_F(ListLinkTest, LinksOfTheUserOrRootAreFollowed) {
  link(dir / "private/secret", "area/FILES.BBS", geteuid());
  link("FILES.BBS", "area/hop.bbs", geteuid());  // relative, and a chain
  std::string line;
  EXPECT_EQ(openListAt("area/FILES.BBS", &line), 0);
  EXPECT_EQ(line, "SECRET");
  EXPECT_EQ(openListAt("area/hop.bbs", &line), 0);
  EXPECT_EQ(line, "SECRET");
  EXPECT_EQ(openListAt("area/missing.bbs"), ENOENT);
}

TEST_F(ListLinkTest, LinksOfAnotherUserAreFollowedOnlyToTheirOwnFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  dir.write("area/own.bbs", "OWN\r\n");
  ASSERT_EQ(chown((dir / "area/own.bbs").c_str(), stranger, static_cast<gid_t>(-1)), 0);
  fs::create_directory(dir / "area/sub");
  struct Case { const char* what; std::function<void()> plant; IoStatus expected; };
  const Case cases[] = {
      {"a stranger's link to root's file",
       [&] { link(dir / "private/secret", "area/FILES.BBS", stranger); }, ioLinkRefused},
      {"a stranger's link to the stranger's file",
       [&] { link("own.bbs", "area/FILES.BBS", stranger); }, 0},
      {"root's link to a stranger's link to root's file",
       [&] {
         link(dir / "private/secret", "area/hop", stranger);
         link("hop", "area/FILES.BBS", 0);
       },
       ioLinkRefused},
      {"a stranger's directory link on the way",
       [&] {
         link(dir / "private", "area/sub/dir", stranger);
         link("sub/dir/secret", "area/FILES.BBS", 0);
       },
       ioLinkRefused},
      {"links of root only", [&] { link(dir / "private/secret", "area/FILES.BBS", 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"area/FILES.BBS", "area/hop", "area/sub/dir"}) fs::remove(dir / name);
    c.plant();
    EXPECT_EQ(openListAt("area/FILES.BBS"), c.expected);
  }
  // Other files are read through any link.
  fs::remove(dir / "area/FILES.BBS");
  link(dir / "private/secret", "area/FILES.BBS", stranger);
  TextFile file(128);
  EXPECT_EQ(openText(file, BoundedString(dir / "area/FILES.BBS")), 0);
}

// --- identity ---------------------------------------------------------------

TEST(SameFileTest, OpenFileIsStillTheOneThePathNames) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("TALOX.TMP", "mine");
  dir.write("other", "theirs");
  TextFile file(128);
  ASSERT_EQ(openText(file, BoundedString(dir / "TALOX.TMP")), 0);
  EXPECT_TRUE(isSameFile(file, BoundedString(dir / "talox.tmp")));
  fs::rename(dir / "other", dir / "TALOX.TMP");
  EXPECT_FALSE(isSameFile(file, BoundedString(dir / "TALOX.TMP")));
  fs::remove(dir / "TALOX.TMP");
  EXPECT_FALSE(isSameFile(file, BoundedString(dir / "TALOX.TMP")));
  TextFile closed(128);
  EXPECT_FALSE(isSameFile(closed, BoundedString(dir / "other")));
}

// --- the temporary file -----------------------------------------------------

// What may already stand where the temporary file goes: it is removed, never
// followed or opened (a FIFO's open would wait), unless it is a directory.
TEST(FreshFileTest, ReplacesAFileOrLinkOfThatName) {
  enum class Kind { none, file, link, danglingLink, directoryLink, fifo, deviceLink };
  struct Case { const char* name; Kind kind; };
  const Case cases[] = {
      {"TALOX.TMP", Kind::none},          {"TALOX.TMP", Kind::file},
      {"talox.tmp", Kind::file},          {"Talox.Tmp", Kind::file},
      {"TALOX.TMP", Kind::link},          {"talox.tmp", Kind::link},
      {"TALOX.TMP", Kind::danglingLink},  {"TALOX.TMP", Kind::directoryLink},
      {"talox.tmp", Kind::fifo},          {"TALOX.TMP", Kind::deviceLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(static_cast<int>(c.kind)));
    kit::ScratchDir dir;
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
      case Kind::fifo: ASSERT_EQ(mkfifo(entry.c_str(), 0644), 0); break;
      case Kind::deviceLink: ASSERT_EQ(symlink("/dev/null", entry.c_str()), 0); break;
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
  kit::ScratchDir dir;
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
  kit::ScratchDir dir;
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
    kit::ScratchDir dir;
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

// --- file names -------------------------------------------------------------

TEST(FileNameTest, EraseFile) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("a.txt", "A");
  EXPECT_EQ(eraseFile(BoundedString(dir / "a.txt")), 0);
  EXPECT_FALSE(dir.exists("a.txt"));
  EXPECT_EQ(eraseFile(BoundedString(dir / "a.txt")), ENOENT);
}

// A list's rename: the new file takes the place of the entry the target's
// name reaches in any case, through the directory held open, also once that
// directory has been moved.
TEST(FileNameTest, ReplaceNameInTheDirectoryHeldOpen) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  fs::create_directory(dir / "area");
  auto renameIn = [&](const std::string& area, const char* from, const char* to) {
    const ResolvedPath source(dir / area + "/" + from), target(dir / area + "/" + to);
    int directory = -1;
    FileInfo info;
    IoStatus st = openDirectoryOf(source, directory, info);
    if (st != 0) return st;
    st = replaceNameIn(directory, source, target);
    closeDirectory(directory);
    return st;
  };
  // The second name reaches b.txt too, as every path is looked up without
  // regard to case: it is replaced, and no B.TXT is made beside it.
  for (const char* target : {"b.txt", "B.TXT"}) {
    SCOPED_TRACE(target);
    dir.write("area/a.txt", "new A");
    dir.write("area/b.txt", "old B");
    EXPECT_EQ(renameIn("area", "a.txt", target), 0);
    EXPECT_EQ(entries(dir / "area"), (std::set<std::string>{"b.txt"}));
    EXPECT_EQ(dir.read("area/b.txt"), "new A");
  }
  dir.write("area/a.txt", "old A");
  EXPECT_EQ(renameIn("area", "a.txt", "c.txt"), 0);
  EXPECT_FALSE(dir.exists("area/a.txt"));
  EXPECT_EQ(dir.read("area/c.txt"), "old A");
  EXPECT_EQ(renameIn("area", "a.txt", "d.txt"), ENOENT);
  EXPECT_FALSE(dir.exists("area/d.txt"));

  // The directory moved between the open and the rename.
  dir.write("area/TALOX.TMP", "list");
  const ResolvedPath source(dir / "area/TALOX.TMP"), target(dir / "area/c.txt");
  int directory = -1;
  FileInfo info;
  ASSERT_EQ(openDirectoryOf(source, directory, info), 0);
  fs::rename(dir / "area", dir / "moved");
  EXPECT_EQ(replaceNameIn(directory, source, target), 0);
  closeDirectory(directory);
  EXPECT_EQ(entries(dir / "moved"), (std::set<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(dir.read("moved/c.txt"), "list");
}

}  // namespace
}  // namespace talox
