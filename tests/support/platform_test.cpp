// The seam on real files: the mode and flags of the opens that create, the
// local time of day, the opens that never follow a link, and the refusals
// the system's answers leave behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "../common/scratch.h"
#include "support/platform.h"
#include "support/status.h"

namespace talox {
namespace {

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
  };
  const mode_t saved = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    kit::ScratchDir dir;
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
  kit::ScratchDir dir;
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
  kit::ScratchDir dir;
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
  ASSERT_EQ(os.createNew(missing.c_str(), handle), 0);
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
