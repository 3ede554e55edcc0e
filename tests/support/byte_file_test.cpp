// Byte files on open handles, on real files: reads and writes of exact
// lengths, the update in place, and what a short read or a write without
// room gives.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "../common/scratch.h"
#include "file_size_limit.h"
#include "support/byte_file.h"
#include "support/files.h"
#include "support/status.h"
#include "support/text.h"

namespace talox {
namespace {

using testing::FileSizeLimit;

TEST(ByteFileTest, ShortReadGives100AndEndsTheSequence) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("five", "12345");
  ByteFile file;
  ASSERT_EQ(openBytesGuarded(file, BoundedString(dir / "five")), 0);
  char raw[8] = {};
  EXPECT_EQ(readBytes(file, raw, 8), ioShortRead);
  EXPECT_NE(readBytes(file, raw, 1), 0);
  EXPECT_EQ(closeBytes(file), ioShortRead);
  EXPECT_FALSE(file.open);
  EXPECT_EQ(closeBytes(file), ioNotOpen);
}

TEST(ByteFileTest, WrittenBytesReadBack) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const char out[8] = {'\x10', '\x27', 0, 0, 0, 0, 0, '\xFF'};
  ByteFile file;
  ASSERT_EQ(createBytesNew(file, BoundedString(dir / "state")), 0);
  EXPECT_EQ(writeBytes(file, out, 8), 0);
  EXPECT_EQ(closeBytes(file), 0);
  EXPECT_EQ(dir.read("state"), std::string(out, 8));
  // Made only where nothing stands: the bytes there stay as they are.
  EXPECT_EQ(createBytesNew(file, BoundedString(dir / "state")), EEXIST);
  EXPECT_FALSE(file.open);
  EXPECT_EQ(dir.read("state"), std::string(out, 8));

  char in[8] = {};
  ASSERT_EQ(openBytesGuarded(file, BoundedString(dir / "state")), 0);
  EXPECT_EQ(readBytes(file, in, 8), 0);
  EXPECT_EQ(std::string(in, 8), std::string(out, 8));
  EXPECT_EQ(readBytes(file, in, 1), ioShortRead);
  EXPECT_EQ(closeBytes(file), ioShortRead);
}

TEST(ByteFileTest, UpdateWritesOverTheOldBytesWithoutTruncating) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("state", "0123456789AB");
  ByteFile file;
  ASSERT_EQ(openBytesGuarded(file, BoundedString(dir / "state")), 0);
  EXPECT_EQ(writeBytes(file, "wxyz", 4), 0);
  EXPECT_EQ(dir.read("state"), "wxyz456789AB");
  EXPECT_EQ(truncateAndSyncBytes(file, 8), 0);
  EXPECT_EQ(closeBytes(file), 0);
  EXPECT_EQ(dir.read("state"), "wxyz4567");

  ASSERT_EQ(createBytesNew(file, BoundedString(dir / "new")), 0);
  EXPECT_EQ(writeBytes(file, "ab", 2), 0);
  EXPECT_EQ(closeBytes(file), 0);
  EXPECT_EQ(dir.read("new"), "ab");
}

TEST(ByteFileTest, StatusCodes) {
  ByteFile file;
  char raw[1] = {};
  EXPECT_EQ(readBytes(file, raw, 1), ioNotOpen);
  EXPECT_EQ(writeBytes(file, raw, 1), ioNotOpen);
  EXPECT_EQ(closeBytes(file), ioNotOpen);
  EXPECT_EQ(truncateAndSyncBytes(file, 0), ioNotOpen);

  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(openBytesGuarded(file, BoundedString(dir / "missing")), ENOENT);
  EXPECT_FALSE(file.open);

  // A file that may not grow takes no byte, as on a full disk.
  ASSERT_EQ(createBytesNew(file, BoundedString(dir / "full")), 0);
  {
    FileSizeLimit noRoom(0);
    EXPECT_EQ(writeBytes(file, "12345678", 8), ioShortWrite);
  }
  EXPECT_NE(writeBytes(file, "1", 1), 0);
  EXPECT_EQ(closeBytes(file), ioShortWrite);
  EXPECT_FALSE(file.open);
}

}  // namespace
}  // namespace talox
