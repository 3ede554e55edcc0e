// The listings kept between name lookups, on a real directory whose stat and
// clock are faked: whether a kept listing answers depends only on what the
// directory's stat shows and on how old its times were when the listing was
// taken, never on time passing by itself.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/scratch.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/support.h"

namespace talox {
namespace {

using kit::ScratchDir;
namespace fs = std::filesystem;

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

IoStatus countedList(const char* path, std::vector<std::string>& names) {
  if (areaReal == path) ++areaListings;
  return posixPlatform().listDirectory(path, names);
}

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
    fakeType = 0;
    platform = &fake;
    forgetAllDirectories();
    fakeNow = 1'700'000'000 * second;
    areaListings = 0;
    areaInfo = FileInfo();
    areaInfo.device = 1;
    areaInfo.inode = 2;
    areaInfo.size = 4096;
    areaInfo.isDirectory = true;
  }
  void TearDown() override {
    platform = &posixPlatform();
    forgetAllDirectories();
    areaReal.clear();
  }
  // The real path that the name, written in the area as the system writes it,
  // reaches; only the name behind the area.
  std::string found(const std::string& name) {
    std::string real = resolvePath(dir.path() + "\\AREA\\" + name);
    return real.substr(areaReal.size() + 1);
  }

  ScratchDir dir;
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
  listDirectory(BoundedString(dir.path() + "\\AREA"), "", nullptr, names);
  EXPECT_EQ(names, (std::vector<std::string>{"FILE.TXT~", "File", "b", "fILE", "file.txt"}));
  EXPECT_EQ(areaListings, 1);
  dir.write("area/a", "");
  areaInfo.changedNs += 1;
  listDirectory(BoundedString(dir.path() + "\\AREA\\"), "", nullptr, names);
  EXPECT_EQ(names, (std::vector<std::string>{"FILE.TXT~", "File", "a", "b", "fILE", "file.txt"}));
  EXPECT_EQ(areaListings, 2);
}

}  // namespace
}  // namespace talox
