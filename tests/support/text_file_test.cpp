// Text files on open handles, on real files: lines and their ends,
// positions, writing, the status convention, the copy of ownership and ACL,
// and the run locks. The reader and the writer run with blocks of 1, 2, 3
// and 128 bytes, so that every line end, 0x1A and long line also meets a
// block edge.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../common/scratch.h"
#include "file_size_limit.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"
#include "path_forms.h"

namespace talox {
namespace {

using namespace std::literals;
using testing::FileSizeLimit;

// A block of 1 puts an edge between CR and LF of each pair, 2 and 3 shift the edge from line to
// line, and 128 takes the short texts whole in one block.
constexpr int blockSizes[] = {1, 2, 3, 128};

using testing::str;

// Bytes that are not all alike, so a misplaced cut shows.
std::string longLine(size_t length) {
  // The letters start at 'a' each time, so longLine(255) is the head of longLine(300). The read
  // cases rely on that when they give the shorter string as the expected cut of the longer one.
  std::string line;
  for (size_t i = 0; i < length; ++i) line.push_back(static_cast<char>('a' + i % 26));
  return line;
}

// A file that cannot be measured gives -1, which keeps a missing file apart from an empty one,
// whose size is 0.
int64_t sizeOnDisk(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Installs a copy of the POSIX table with some entries replaced.
class PlatformOverride {
 public:
  // saved_ takes the current pointer before the body moves it to the member copy. The table passed
  // in may therefore change or go away afterwards, but this object must live as long as the
  // replaced entries are needed. Overrides that nest have to end in reverse order, which block
  // scope ensures.
  explicit PlatformOverride(const Platform& table) : table_(table), saved_(platform) {
    platform = &table_;
  }
  ~PlatformOverride() { platform = saved_; }

 private:
  Platform table_;
  const Platform* saved_;
};

// ---------------------------------------------------------------------------
// Reading lines

struct Step {
  // What one readLine call must deliver. posAfter counts the line end as consumed, except for a
  // 0x1A that ends the text: "A", 0x1A, "B" gives the line "A" and position 1, in front of the
  // 0x1A.
  std::string line;
  LineEnd ending;
  int32_t posAfter;
};

// One text and the lines it must fall into, the same for each block size. No steps means that the
// text is at its end from the start, as with an empty file or a leading 0x1A that ends the text.
struct ReadCase {
  const char* name;
  std::string bytes;
  std::vector<Step> steps;
  // A case that holds 0x1A runs under its own rules only; every other case
  // runs under both.
  TextEnd rules = TextEnd::stopByte;
};

constexpr LineEnd crLf = LineEnd::crLf, cr = LineEnd::cr, lf = LineEnd::lf;
constexpr LineEnd none = LineEnd::fileEnd, stop = LineEnd::stopByte;
constexpr TextEnd physical = TextEnd::physical;

// The expected lines assume the capacity of 255 that the test passes to readLine. CR LF together
// is one end, a lone CR or LF is an end of its own: "A", CR, CR, LF, "B" gives "A" up to 2, an
// empty line up to 4, and "B" up to 5.
std::vector<ReadCase> readCases() {
  // Longer than the capacity by 45 bytes. Those are dropped from the line but still consumed, so
  // with CR LF behind them the position is 302 and not 257.
  const std::string l300 = longLine(300);
  // Together with 256 this tests the limit itself: 255 bytes come back whole, and of 256 the last
  // is lost. In the shared case the first line ends at 257 and the second, 256 bytes and a CR, at
  // 514.
  const std::string l255 = longLine(255);
  const std::string l256 = longLine(256);
  // Literals are split behind \x1A because a hex escape takes in all hex digits that follow, so an
  // "A" or "B" right behind it would become part of the number. The s suffix keeps the text from
  // ending at its NUL byte.
  return {
      {"crlf", "A\r\nB\r\n", {{"A", crLf, 3}, {"B", crLf, 6}}},
      {"lf", "A\nB\n", {{"A", lf, 2}, {"B", lf, 4}}},
      {"cr", "A\rB\r", {{"A", cr, 2}, {"B", cr, 4}}},
      {"mixed", "A\rB\nC\r\nD", {{"A", cr, 2}, {"B", lf, 4}, {"C", crLf, 7}, {"D", none, 8}}},
      {"cr cr lf", "A\r\r\nB", {{"A", cr, 2}, {"", crLf, 4}, {"B", none, 5}}},
      {"cr lf lf", "A\r\n\nB\r\n", {{"A", crLf, 3}, {"", lf, 4}, {"B", crLf, 7}}},
      {"lf cr is two ends", "A\n\rB", {{"A", lf, 2}, {"", cr, 3}, {"B", none, 4}}},
      {"cr at the end", "A\r", {{"A", cr, 2}}},
      {"lf at the end", "A\n", {{"A", lf, 2}}},
      {"empty lines", "\r\n\n\r", {{"", crLf, 2}, {"", lf, 3}, {"", cr, 4}}},
      {"empty file", "", {}},
      {"no line end", "AB", {{"AB", none, 2}}},
      {"stop byte", "A\x1A" "B\r\n", {{"A", stop, 1}}},
      {"stop byte, ordinary", "A\x1A" "B\r\n", {{"A\x1A" "B", crLf, 5}}, physical},
      {"stop byte first", "\x1A" "A\r\n", {}},
      {"stop byte first, ordinary", "\x1A" "A\r\n", {{"\x1A" "A", crLf, 4}}, physical},
      {"stop byte behind cr", "A\r\x1A\n", {{"A", cr, 2}}},
      {"stop byte behind cr, ordinary", "A\r\x1A\n", {{"A", cr, 2}, {"\x1A", lf, 4}}, physical},
      {"long line", l300 + "\r\nnext\r\n", {{l255, crLf, 302}, {"next", crLf, 308}}},
      {"long line, lf", l300 + "\nnext", {{l255, lf, 301}, {"next", none, 305}}},
      {"long line cut by 0x1A", l300 + "\x1A\r\n", {{l255, stop, 300}}},
      {"long line through 0x1A", l300 + "\x1A\r\n", {{l255, crLf, 303}}, physical},
      {"long line at the end", l300, {{l255, none, 300}}},
      {"255 bytes", l255 + "\r\n" + l256 + "\r", {{l255, crLf, 257}, {l255, cr, 514}}},
      {"255 bytes, lf", l255 + "\n" + l255 + "\n", {{l255, lf, 256}, {l255, lf, 512}}},
      {"any byte", "\0\xFF\x04\t\r\n"s, {{"\0\xFF\x04\t"s, crLf, 6}}},
      // Bytes next to CR and LF in value, in a run long enough for a word.
      {"near line ends", "\t\x08\x0B\x0C\x0E\x0F" "abcdefgh\x09\x0B\n", {{"\t\x08\x0B\x0C\x0E\x0F" "abcdefgh\x09\x0B", lf, 17}}},
  };
}

TEST(TextFileTest, ReadsLinesAndKnowsItsPosition) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (const ReadCase& c : readCases()) {
    dir.write("in.txt", c.bytes);
    // Without a 0x1A the two rules must give the same lines, so such a case runs under both. With
    // one, the expected steps fit a single rule.
    const bool holdsStop = c.bytes.find('\x1A') != std::string::npos;
    for (TextEnd rules : {TextEnd::stopByte, TextEnd::physical}) {
      if (holdsStop && rules != c.rules) continue;
      for (int block : blockSizes) {
        SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block) +
                     (rules == physical ? ", 0x1A ordinary" : ", 0x1A ends"));
        TextFile file(block, rules);
        ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
        EXPECT_EQ(textPos(file), 0);
        // Starts at a value no check expects, so an atEnd that leaves the status untouched fails
        // the comparison with 0.
        IoStatus st = -1;
        BoundedString line;
        for (const Step& step : c.steps) {
          // Asking for the end may load a block but must not move the position. If it did,
          // posAfter of the line read next would be wrong.
          EXPECT_FALSE(atEnd(file, st));
          EXPECT_EQ(st, 0);
          LineEnd ending{};
          EXPECT_EQ(readLine(file, line, 255, &ending), 0);
          EXPECT_EQ(str(line), step.line);
          EXPECT_EQ(ending, step.ending);
          EXPECT_EQ(textPos(file), step.posAfter);
        }
        // At the end nothing more is consumed, however often it is asked.
        const int32_t end = c.steps.empty() ? 0 : c.steps.back().posAfter;
        // Bytes are left behind the last position just where a 0x1A ended the text. For "A", 0x1A,
        // "B", CR, LF the end is 1 of 5 bytes; a text read to its physical end leaves none.
        const bool stopped = static_cast<size_t>(end) < c.bytes.size();
        for (int again = 0; again < 2; ++again) {
          EXPECT_TRUE(atEnd(file, st));
          EXPECT_EQ(st, 0);
          // Old content in the line shows whether a read at the end empties it or merely returns.
          line = "junk";
          LineEnd ending{};
          EXPECT_EQ(readLine(file, line, 255, &ending), 0);
          EXPECT_EQ(str(line), "");
          // The reason for the end is given again on each call, since a 0x1A that ends the text is
          // not consumed.
          EXPECT_EQ(ending, stopped ? stop : none);
          EXPECT_EQ(textPos(file), end);
        }
        EXPECT_EQ(closeText(file), 0);
        EXPECT_EQ(textPos(file), -1);
      }
    }
  }
}

// A CR that is the last byte of the file ends its line at once; an LF that is
// written behind it later is an empty line of its own.
TEST(TextFileTest, CrAtThePhysicalEndEndsTheLine) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (int block : blockSizes) {
    SCOPED_TRACE(block);
    // Written again for each block size, because the round before left the longer text in the
    // file.
    dir.write("in.txt", "AB\r");
    TextFile file(block, physical);
    ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
    BoundedString line;
    LineEnd ending{};
    EXPECT_EQ(readLine(file, line, 255, &ending), 0);
    EXPECT_EQ(str(line), "AB");
    EXPECT_EQ(ending, cr);
    EXPECT_EQ(textPos(file), 3);
    IoStatus st = -1;
    EXPECT_TRUE(atEnd(file, st));
    dir.write("in.txt", "AB\r\nC\r\n");  // the writer goes on
    // The end is not final: atEnd has just said true, and must look at the file again to find the
    // bytes that came since. The first three bytes are unchanged, so position 3 still lies behind
    // the CR.
    EXPECT_FALSE(atEnd(file, st));
    EXPECT_EQ(readLine(file, line, 255, &ending), 0);
    EXPECT_EQ(str(line), "");
    EXPECT_EQ(ending, lf);
    // The LF at offset 3 takes one byte. Its CR was already used up as an end of its own, and the
    // reader does not go back to join the two.
    EXPECT_EQ(textPos(file), 4);
    EXPECT_EQ(readLine(file, line, 255, &ending), 0);
    EXPECT_EQ(str(line), "C");
    EXPECT_EQ(ending, crLf);
  }
}

// Lines that lie whole in the loaded block are found in place; the others
// (cut by the block's end, a CR as its last byte, longer than the capacity,
// in front of a 0x1A that ends the text) are left to the reader.
TEST(TextFileTest, PeekFindsWholeLinesInTheBlock) {
  // text is the line without its end and whole the line with it. A null text means that peekLine
  // must decline.
  struct Case { const char* name; std::string bytes; TextEnd rules; const char* text; const char* whole; };
  const Case cases[] = {
      {"crlf", "AB\r\nC", TextEnd::stopByte, "AB", "AB\r\n"},
      {"lf", "AB\nC", TextEnd::stopByte, "AB", "AB\n"},
      {"cr", "AB\rC", TextEnd::stopByte, "AB", "AB\r"},
      {"empty", "\nC", TextEnd::stopByte, "", "\n"},
      {"cr last in the block", "AB\r", TextEnd::stopByte, nullptr, nullptr},
      {"no line end", "AB", TextEnd::stopByte, nullptr, nullptr},
      {"stop byte", "A\x1A\r\n", TextEnd::stopByte, nullptr, nullptr},
      {"stop byte, ordinary", "A\x1A\r\n", physical, "A\x1A", "A\x1A\r\n"},
      {"too long", "ABCDE\r\n", TextEnd::stopByte, nullptr, nullptr},
      {"as long as allowed", "ABCD\n", TextEnd::stopByte, "ABCD", "ABCD\n"},
  };
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("in.txt", c.bytes);
    // A block of 128 holds each of these files whole, so a refusal comes from the line itself and
    // not from a cut. "AB", CR is refused although all of it is loaded, because an LF could still
    // follow the CR.
    TextFile file(128, c.rules);
    ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
    IoStatus st = -1;
    // Peeking looks at loaded bytes, and this call is what loads them.
    ASSERT_FALSE(atEnd(file, st));
    PeekedLine peeked;
    // The capacity of 4 decides the last two cases: "ABCD" is found in place, "ABCDE" is not.
    ASSERT_EQ(peekLine(file, 4, peeked), c.text != nullptr);
    if (c.text == nullptr) continue;
    EXPECT_EQ(peeked.text, std::string_view(c.text));
    EXPECT_EQ(peeked.whole, std::string_view(c.whole));
    // Peeking itself leaves the position alone; this step moves it behind the line and its end, to
    // 4 for "AB", CR, LF.
    consumePeeked(file, peeked);
    EXPECT_EQ(textPos(file), static_cast<int32_t>(peeked.whole.size()));
  }
}

TEST(TextFileTest, LineIsCutToTheSmallerCapacity) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("in.txt", "ABCDEFGHIJKLMNOP\r\nQ\r\n");
  for (int block : blockSizes) {
    SCOPED_TRACE(block);
    TextFile file(block);
    ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
    // The text holds 12 bytes while the call allows 255, so the text's own capacity cuts the line.
    // The 4 bytes cut off are consumed too, hence position 18: 16 letters and CR LF.
    BoundedString name(12);
    EXPECT_EQ(readLine(file, name, 255), 0);
    EXPECT_EQ(str(name), "ABCDEFGHIJKL");
    EXPECT_EQ(textPos(file), 18);
    BoundedString line;
    // Opened again without a close in between; reading starts over at the first line. Now the
    // argument 4 is the smaller limit, and the read after it must find "Q", not the rest of the
    // cut line.
    ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
    EXPECT_EQ(readLine(file, line, 4), 0);
    EXPECT_EQ(str(line), "ABCD");
    EXPECT_EQ(readLine(file, line, 4), 0);
    EXPECT_EQ(str(line), "Q");
  }
}

// The head of each line goes into a bounded text, the rest straight into
// another file: no byte of a long line is lost.
TEST(TextFileTest, LineRestIsCarriedIntoAnotherFile) {
  // end holds the bytes as they stand in the input file. Behind a 0x1A it also holds "tail", which
  // must not reach the output.
  struct Part { std::string text; std::string end; LineEnd ending; };
  const std::vector<std::vector<Part>> files = {
      {{longLine(300), "\r\n", crLf},
       {"short", "\r\n", crLf},
       {longLine(255), "\r", cr},
       {longLine(256), "\n", lf},
       {longLine(260), "\x1A" "tail", stop}},
      {{longLine(255), "\r\n", crLf}, {longLine(400), "", none}},
      {{longLine(255), "", none}},
      {{longLine(255), "\x1A", stop}},
  };
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (size_t f = 0; f < files.size(); ++f) {
    std::string bytes, expected;
    for (const Part& p : files[f]) {
      bytes += p.text + p.end;
      // Built from the ending and not from the raw bytes of the part, the same way the loop below
      // writes it, so "tail" stays out of the expected text.
      expected += p.text + std::string(lineEndBytes(p.ending));
    }
    dir.write("in.txt", bytes);
    for (int block : blockSizes) {
      SCOPED_TRACE("file " + std::to_string(f) + ", block " + std::to_string(block));
      TextFile in(block), out(block);
      ASSERT_EQ(openText(in, BoundedString(dir / "in.txt")), 0);
      ASSERT_EQ(createTextExclusive(out, BoundedString(dir / "out.txt")), 0);
      int32_t offset = 0;
      for (const Part& p : files[f]) {
        BoundedString head;
        bool more = false;
        EXPECT_EQ(readLineHead(in, head, 255, more), 0);
        EXPECT_EQ(str(head), p.text.substr(0, 255));
        // Exactly 255 bytes leave no rest, whatever end follows; 256 bytes leave one.
        EXPECT_EQ(more, p.text.size() > 255);
        // The head stops in front of the line end even when the line fits, so copyLineRest has to
        // be called for each line, also when more is false.
        EXPECT_EQ(textPos(in), offset + static_cast<int32_t>(head.size()));
        EXPECT_EQ(writeText(out, head), 0);
        LineEnd ending{};
        // Takes the rest and the line end from the input but writes only the rest. The caller
        // writes the end from the ending it gets back, which is why writeText follows below.
        EXPECT_EQ(copyLineRest(in, &out, &ending), 0);
        EXPECT_EQ(ending, p.ending);
        offset += static_cast<int32_t>(p.text.size());
        // A 0x1A that ends the text stays unread, so the position remains in front of it. For the
        // first part it is 300 + 2 = 302.
        if (p.ending != stop) offset += static_cast<int32_t>(p.end.size());
        EXPECT_EQ(textPos(in), offset);
        EXPECT_EQ(writeText(out, lineEndBytes(ending)), 0);
      }
      IoStatus st = -1;
      EXPECT_TRUE(atEnd(in, st));
      EXPECT_EQ(closeText(in), 0);
      EXPECT_EQ(closeText(out), 0);
      EXPECT_EQ(dir.read("out.txt"), expected);
    }
  }
}

TEST(TextFileTest, CaptureReceivesEveryByteRead) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // 3 bytes for the first line and 302 for the second put the 0x1A at offset 305, so a reader that
  // has met it has read at least 306 bytes.
  const std::string bytes = "A\r\n" + longLine(300) + "\r\n\x1A" "tail";
  dir.write("in.txt", bytes);
  for (int block : blockSizes) {
    SCOPED_TRACE(block);
    TextFile file(block);
    std::string captured;
    // Set before the open, so that no block can be loaded without being captured.
    file.capture = &captured;
    ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
    BoundedString line;
    IoStatus st = -1;
    while (!atEnd(file, st)) (void)readLine(file, line, 255);  // what the capture holds is the test
    // Only what was read: the block that holds 0x1A, nothing behind it.
    ASSERT_GE(captured.size(), 306u);
    EXPECT_EQ(captured, bytes.substr(0, captured.size()));
    // The block with the 0x1A may bring up to block - 1 bytes behind it. With a block of 1 the
    // capture is therefore exactly 306 bytes long.
    EXPECT_LE(captured.size(), 306u + block - 1);
  }
}

// ---------------------------------------------------------------------------
// Positioning

TEST(TextFileTest, SeekThenRead) {
  // The file has 8 bytes. A seek may land inside a line or between CR and LF, and the reader takes
  // what follows without looking at the byte in front: from offset 1 the line is "B".
  struct Case { int64_t offset; const char* line; LineEnd ending; int32_t posAfter; };
  const Case cases[] = {
      {0, "AB", crLf, 4},
      {1, "B", crLf, 4},
      {2, "", crLf, 4},
      {3, "", lf, 4},  // between CR and LF the LF is a line end of its own
      {4, "CD", crLf, 8},
      {6, "", crLf, 8},
      {7, "", lf, 8},
      {8, "", none, 8},
      {100, "", LineEnd::fileEnd, 100},  // beyond the end the file reads as ended
  };
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("in.txt", "AB\r\nCD\r\n");
  // From a fresh file, with the first block loaded, with the first line read
  // and from the end, so the offset lies inside and outside the buffer.
  const int linesBefore[] = {0, -1, 1, 2};
  for (int block : blockSizes) {
    for (int before : linesBefore) {
      for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(block) + ", lines before " +
                     std::to_string(before) + ", offset " + std::to_string(c.offset));
        TextFile file(block);
        ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
        BoundedString line;
        IoStatus st = -1;
        // Only where reading stands matters: the seek is the test.
        if (before < 0) (void)atEnd(file, st);
        for (int i = 0; i < before; ++i) (void)readLine(file, line, 255);
        // Offset 100 is accepted as well; a seek does not check the file's size. After both lines
        // have been read it must also lead back from the end to text that can be read.
        ASSERT_TRUE(textSeek(file, c.offset));
        EXPECT_EQ(textPos(file), c.offset);
        EXPECT_EQ(atEnd(file, st), c.offset >= 8);
        LineEnd ending{};
        EXPECT_EQ(readLine(file, line, 255, &ending), 0);
        EXPECT_EQ(str(line), c.line);
        EXPECT_EQ(ending, c.ending);
        EXPECT_EQ(textPos(file), c.posAfter);
        // Reading at or beyond the end is no failure, so the file's status stays 0.
        EXPECT_EQ(file.status, 0);
      }
    }
  }
}

TEST(TextFileTest, SeekInsideTheLoadedBlockReusesIt) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("in.txt", "AB\r\nCD\r\n");
  TextFile file(128);
  ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
  IoStatus st = -1;
  ASSERT_FALSE(atEnd(file, st));  // loads the whole file
  // The new text has the same length and the same line ends, so just the letters tell whether a
  // line came from the buffer or from the disk.
  dir.write("in.txt", "WX\r\nYZ\r\n");
  BoundedString line;
  ASSERT_TRUE(textSeek(file, 4));
  EXPECT_EQ(readLine(file, line, 255), 0);
  EXPECT_EQ(str(line), "CD");  // the buffered bytes, not re-read
  ASSERT_TRUE(textSeek(file, 0));
  EXPECT_EQ(readLine(file, line, 255), 0);
  EXPECT_EQ(str(line), "AB");
  // An offset behind the buffer moves the file, and the block is read anew.
  ASSERT_TRUE(textSeek(file, 8));
  // Offset 4 lay in the block that was loaded first, but the seek to 8 has given that block up.
  // The file is read again and the new letters appear.
  ASSERT_TRUE(textSeek(file, 4));
  EXPECT_EQ(readLine(file, line, 255), 0);
  EXPECT_EQ(str(line), "YZ");
}

TEST(TextFileTest, RefusedSeekChangesNothing) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("in.txt", "A\r\nB\r\nC\r\n");
  for (int block : blockSizes) {
    SCOPED_TRACE(block);
    TextFile file(block);
    ASSERT_EQ(openText(file, BoundedString(dir / "in.txt")), 0);
    BoundedString line;
    ASSERT_EQ(readLine(file, line, 255), 0);
    EXPECT_FALSE(textSeek(file, -1));
    // The lowest value there is, for which a subtraction in the range check could overflow.
    EXPECT_FALSE(textSeek(file, INT64_MIN));
    EXPECT_EQ(textPos(file), 3);
    // A refused seek is told by the return value alone. It leaves no failure in the file, so the
    // next read goes on with "B" at position 3.
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(readLine(file, line, 255), 0);
    EXPECT_EQ(str(line), "B");
  }
  TextFile file(128);
  EXPECT_FALSE(textSeek(file, 0));  // closed
  ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "out.txt")), 0);
  EXPECT_FALSE(textSeek(file, 0));  // writing
  EXPECT_EQ(closeText(file), 0);
}

// A log beyond 2 GiB: an offset that does not fit 32 bits is -1, never a
// wrapped value. The file is sparse and costs no disk.
TEST(TextFileTest, PositionBeyondTheSigned32BitRangeIsMinusOne) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // One more than INT32_MAX, the first offset that textPos cannot report.
  const int64_t twoGiB = int64_t{1} << 31;
  dir.write("big.log", "");
  // Lengthens the empty file without writing data; the gap reads as zero bytes. A file system that
  // does not allow this size skips the test.
  if (::truncate((dir / "big.log").c_str(), twoGiB + 64) != 0) GTEST_SKIP() << "no sparse file";
  for (int block : {1, 128}) {
    SCOPED_TRACE(block);
    TextFile file(block);
    ASSERT_EQ(openText(file, BoundedString(dir / "big.log")), 0);
    ASSERT_TRUE(textSeek(file, INT32_MAX));
    EXPECT_EQ(textPos(file), INT32_MAX);
    BoundedString line;
    EXPECT_EQ(readLine(file, line, 255), 0);
    // From offset 2147483647 to the end at 2147483648 + 64 there are 65 zero bytes and no line
    // end, so they form one line. The position behind it no longer fits and is reported as -1.
    EXPECT_EQ(line.size(), 65);
    EXPECT_EQ(textPos(file), -1);

    ASSERT_TRUE(textSeek(file, twoGiB));
    EXPECT_EQ(textPos(file), -1);
    // Cut to 32 bits this offset would be 5, which looks like a valid position. A wrap would
    // therefore go unnoticed without this check.
    ASSERT_TRUE(textSeek(file, (int64_t{1} << 32) + 5));
    EXPECT_EQ(textPos(file), -1);
    IoStatus st = -1;
    EXPECT_TRUE(atEnd(file, st));
    EXPECT_EQ(textPos(file), -1);
    ASSERT_TRUE(textSeek(file, 5));
    // The -1 was just the report. The file kept its true place in a wider type and can be moved
    // back into range.
    EXPECT_EQ(textPos(file), 5);
    EXPECT_EQ(closeText(file), 0);
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST(TextFileTest, WriteLineEndsWithCrLf) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (int block : blockSizes) {
    SCOPED_TRACE(block);
    TextFile file(block);
    ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "out.txt")), 0);
    EXPECT_EQ(writeLine(file, BoundedString("X")), 0);
    EXPECT_EQ(textPos(file), 3);
    EXPECT_EQ(closeText(file), 0);
    // Compared with the bytes by value: 0x58 is "X", 0x0D is CR and 0x0A is LF.
    EXPECT_EQ(dir.read("out.txt"), "\x58\x0D\x0A");
  }
}

TEST(TextFileTest, WritesEveryByteInOrder) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string l300 = longLine(300);
  // The empty piece adds nothing through writeText and a bare CR LF through writeLine. The sv
  // suffix keeps the leading NUL, and 0x1A and CR are written like other bytes.
  const std::string_view pieces[] = {"ab", l300, "", "\0\x1A\r"sv};
  for (int block : blockSizes) {
    SCOPED_TRACE(block);
    dir.write("out.txt", std::string(1000, '#'));  // created anew: the old bytes go
    TextFile file(block);
    ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "out.txt")), 0);
    EXPECT_EQ(textPos(file), 0);
    std::string expected;
    for (std::string_view piece : pieces) {
      EXPECT_EQ(writeText(file, piece), 0);
      EXPECT_EQ(writeLine(file, piece), 0);
      expected += std::string(piece) + std::string(piece) + "\r\n";
      // The position counts the bytes handed over, also those still waiting in the block. After
      // "ab" both ways it is 2 + 2 + 2 = 6, whatever the block size.
      EXPECT_EQ(textPos(file), static_cast<int32_t>(expected.size()));
    }
    EXPECT_EQ(closeText(file), 0);
    EXPECT_EQ(dir.read("out.txt"), expected);
  }
}

TEST(TextFileTest, OutputGoesOutInWholeBlocks) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  TextFile file(128);
  ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "out.txt")), 0);
  // One byte short of a full block, so nothing has reached the disk yet.
  EXPECT_EQ(writeText(file, std::string(127, 'x')), 0);
  EXPECT_EQ(sizeOnDisk(dir / "out.txt"), 0);
  // The CR is byte 128 and sends the block out; the LF waits in the next one until the close
  // writes it as byte 129.
  EXPECT_EQ(writeLine(file, ""sv), 0);
  EXPECT_EQ(sizeOnDisk(dir / "out.txt"), 128);
  EXPECT_EQ(closeText(file), 0);
  EXPECT_EQ(sizeOnDisk(dir / "out.txt"), 129);
}

// ---------------------------------------------------------------------------
// Status convention

TEST(TextFileTest, WrongModeCodes) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("in.txt", "A\r\n");
  BoundedString line;
  bool more = false;
  IoStatus st = -1;

  TextFile closed(128);
  EXPECT_EQ(closeText(closed), ioNotOpen);
  // Where reading is impossible atEnd says true, so a loop that reads until the end stops instead
  // of running on. The reason is in the status.
  EXPECT_TRUE(atEnd(closed, st));
  EXPECT_EQ(st, ioNotReading);
  EXPECT_EQ(readLine(closed, line, 255), ioNotReading);
  EXPECT_EQ(readLineHead(closed, line, 255, more), ioNotReading);
  EXPECT_EQ(copyLineRest(closed, nullptr), ioNotReading);
  EXPECT_EQ(writeText(closed, "x"sv), ioNotWriting);
  EXPECT_EQ(writeLine(closed, "x"sv), ioNotWriting);
  EXPECT_EQ(textPos(closed), -1);

  TextFile reading(128);
  ASSERT_EQ(openText(reading, BoundedString(dir / "in.txt")), 0);
  EXPECT_EQ(writeText(reading, "x"sv), ioNotWriting);
  EXPECT_EQ(writeLine(reading, BoundedString("x")), ioNotWriting);
  // The refused writes above left no failure behind: the file still reads, and its close returns
  // 0.
  EXPECT_EQ(readLine(reading, line, 255), 0);
  EXPECT_EQ(str(line), "A");
  EXPECT_EQ(closeText(reading), 0);
  EXPECT_EQ(closeText(reading), ioNotOpen);

  TextFile writing(128);
  ASSERT_EQ(createTextExclusive(writing, BoundedString(dir / "out.txt")), 0);
  // The earlier check left ioNotReading in here; without the reset the next comparison would prove
  // nothing.
  st = -1;
  EXPECT_TRUE(atEnd(writing, st));
  EXPECT_EQ(st, ioNotReading);
  EXPECT_EQ(readLine(writing, line, 255), ioNotReading);
  EXPECT_EQ(writeLine(writing, "y"sv), 0);
  EXPECT_EQ(closeText(writing), 0);
  EXPECT_EQ(dir.read("out.txt"), "y\r\n");
}

TEST(TextFileTest, FailedOpenLeavesTheFileClosed) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  TextFile file(128);
  // The system's error number is passed on as the status. It belongs to the open call: the close
  // below reports that no file is open, not ENOENT again.
  EXPECT_EQ(openText(file, BoundedString(dir / "missing.txt")), ENOENT);
  EXPECT_EQ(file.mode, FileMode::closed);
  EXPECT_EQ(closeText(file), ioNotOpen);
  EXPECT_NE(createTextExclusive(file, BoundedString(dir / "no-such-dir/out.txt")), 0);
  EXPECT_EQ(file.mode, FileMode::closed);
}

TEST(TextFileTest, WriteAfterAFailedWriteDoesNothing) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  TextFile file(3);
  ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "out.txt")), 0);
  {
    FileSizeLimit limit(4);
    // With blocks of 3, "ABC" fits under the limit of 4. Of "DEF" only the "D" gets through, so
    // the write is short and the file ends as "ABCD".
    EXPECT_EQ(writeText(file, "ABCDEF"sv), ioShortWrite);
  }
  // Room again, but the sequence has failed.
  EXPECT_NE(writeText(file, "GHI"sv), 0);
  EXPECT_NE(writeLine(file, "J"sv), 0);
  // The first failure is kept through the refused writes and is what the close reports.
  EXPECT_EQ(closeText(file), ioShortWrite);
  EXPECT_EQ(file.mode, FileMode::closed);
  EXPECT_EQ(dir.read("out.txt"), "ABCD");
}

TEST(TextFileTest, FailedWriteAtCloseStillReleasesTheFile) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  TextFile file(128);
  ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "out.txt")), 0);
  // Returns 0 because the 6 bytes merely fill part of the block. A caller that checks just the
  // writes would miss the failure; the result of closeText has to be checked too.
  EXPECT_EQ(writeLine(file, "ABCD"sv), 0);
  {
    FileSizeLimit limit(2);
    EXPECT_EQ(closeText(file), ioShortWrite);
  }
  EXPECT_EQ(file.mode, FileMode::closed);
  // The failed close has let the file go, so a second one finds nothing open and does not repeat
  // the old failure.
  EXPECT_EQ(closeText(file), ioNotOpen);
  EXPECT_EQ(dir.read("out.txt"), "AB");
}

TEST(TextFileTest, FailedWriteOfACarriedRestShowsAtClose) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("in.txt", longLine(300) + "\r\nB\r\n");
  // With a block of 1 the output goes to disk byte by byte, so the limit of 10 is met within the
  // 45 bytes of the rest. The head is not written here, so those 10 bytes all come from the rest.
  TextFile in(128), out(1);
  ASSERT_EQ(openText(in, BoundedString(dir / "in.txt")), 0);
  ASSERT_EQ(createTextExclusive(out, BoundedString(dir / "out.txt")), 0);
  BoundedString head;
  bool more = false;
  ASSERT_EQ(readLineHead(in, head, 255, more), 0);
  {
    FileSizeLimit limit(10);
    (void)copyLineRest(in, &out, nullptr);  // the failed write is out's, asked below
  }
  EXPECT_EQ(writeLine(out, ""sv), ioShortWrite);
  EXPECT_EQ(closeText(out), ioShortWrite);
  EXPECT_EQ(sizeOnDisk(dir / "out.txt"), 10);
  // The reader goes on behind the line.
  EXPECT_EQ(textPos(in), 302);
  EXPECT_EQ(closeText(in), 0);
}

// Reading the process's own memory at offset 0 fails with an I/O error.
TEST(TextFileTest, FailedReadEndsTheText) {
  TextFile file(128);
  // The open itself succeeds here; the failure comes with the first read.
  if (openText(file, BoundedString("/proc/self/mem")) != 0) GTEST_SKIP() << "no /proc/self/mem";
  IoStatus st = 0;
  EXPECT_TRUE(atEnd(file, st));
  EXPECT_EQ(st, EIO);
  BoundedString line("junk");
  // The failure stays in the file: a later read returns it again and empties the line instead of
  // leaving "junk" in it.
  EXPECT_EQ(readLine(file, line, 255), EIO);
  EXPECT_EQ(str(line), "");
  st = 0;
  EXPECT_TRUE(atEnd(file, st));
  EXPECT_EQ(st, EIO);
  // The close reports a failed read too, just as it reports a failed write.
  EXPECT_EQ(closeText(file), EIO);
  EXPECT_EQ(file.mode, FileMode::closed);
}

// Really closes the handle, so none is left open, and then claims a failure. It has to go through
// the POSIX table: the current one holds this very function, and calling that would never return.
IoStatus closeThenFail(int handle) {
  posixPlatform().close(handle);
  return EIO;
}

TEST(TextFileTest, FailedCloseIsReportedAfterTheFirstFailure) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  Platform failingClose = posixPlatform();
  failingClose.close = closeThenFail;
  // Declared before the file, so the file is destroyed first, while this table is still in force.
  PlatformOverride fake(failingClose);

  TextFile file(128);
  ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "a.txt")), 0);
  EXPECT_EQ(writeLine(file, "A"sv), 0);
  // All bytes were written, as the read below shows; the close alone has failed, and its code
  // comes through.
  EXPECT_EQ(closeText(file), EIO);
  EXPECT_EQ(file.mode, FileMode::closed);
  EXPECT_EQ(dir.read("a.txt"), "A\r\n");

  ASSERT_EQ(createTextExclusive(file, BoundedString(dir / "b.txt")), 0);
  {
    FileSizeLimit limit(1);
    // 128 bytes fill the block and go out at once, so the short write happens here and not at the
    // close.
    EXPECT_EQ(writeText(file, std::string(128, 'B')), ioShortWrite);
  }
  // Two things have failed by now, the write and then the close. The earlier one is returned, not
  // EIO.
  EXPECT_EQ(closeText(file), ioShortWrite);
  EXPECT_EQ(file.mode, FileMode::closed);
}

// ---------------------------------------------------------------------------
// Ownership and permissions

// What the seam answers for the old file's ACL and for its removal from or
// its copy to the new file; every change made to the new file, in order.
struct AclAnswers {
  // Each is 0 or the error number that the matching call returns.
  IoStatus read, write, remove;
};
// The replaced functions get just a handle and values, so they take their answers from here and
// leave their record here. The test sets both anew for each case.
AclAnswers answers;
int oldHandle = -1, newHandle = -1;
std::vector<std::string> changes;

// A change made to a handle other than the new file's gets a different text, so touching the old
// file makes the comparison of the lists fail.
void note(int handle, const std::string& change) {
  changes.push_back(handle == newHandle ? change : change + " of another file");
}
IoStatus noteOwner(int handle, int64_t, int64_t) {
  note(handle, "owner");
  return 0;
}
// The ACL may be read from the old file alone; for any other handle EBADF comes back and shows in
// the status. On failure the value is emptied.
IoStatus answerRead(int handle, std::string& value) {
  if (handle != oldHandle) return EBADF;
  value = answers.read == 0 ? "old ACL" : "";
  return answers.read;
}
IoStatus noteWrite(int handle, const std::string& value) {
  note(handle, "ACL " + value);
  return answers.write;
}
IoStatus noteRemoval(int handle) {
  note(handle, "no ACL");
  return answers.remove;
}
IoStatus noteMode(int handle, uint32_t mode) {
  // Writes the mode as octal digits, three bits at a time: 0640 gives 6, 4 and 0, so the entry
  // reads "mode 640".
  note(handle, "mode " + std::to_string(mode >> 6) + std::to_string(mode >> 3 & 7) + std::to_string(mode & 7));
  return 0;
}

// status is what copyOwnership must return, and changes the calls it may make until then. A
// refusal shows as a list that stops before the mode.
struct OwnershipCase {
  const char* what;
  AclAnswers answers;
  IoStatus status;
  std::vector<std::string> changes;
};

// Owner and group first, then the ACL, then the bits; "none" is what the
// kernel answers for a file without an ACL or on a file system without ACLs,
// and a refused or unreadable ACL leaves the bits unset.
TEST(OwnershipTest, OwnerThenAclThenBits) {
  // Where the old ACL is read or found to be none, EIO stands for the call that must not come:
  // removal after a copy, writing when there is nothing to copy. ENODATA and ENOTSUP from a
  // removal count as success, since no ACL is left.
  const OwnershipCase cases[] = {
      {"the old ACL is copied", {0, 0, EIO}, 0, {"owner", "ACL old ACL", "mode 640"}},
      {"none: the one handed down goes", {ENODATA, EIO, 0}, 0, {"owner", "no ACL", "mode 640"}},
      {"none, and none handed down", {ENODATA, EIO, ENODATA}, 0, {"owner", "no ACL", "mode 640"}},
      {"a file system without ACLs", {ENOTSUP, EIO, ENOTSUP}, 0, {"owner", "no ACL", "mode 640"}},
      {"a refused copy", {0, EPERM, EIO}, EPERM, {"owner", "ACL old ACL"}},
      {"a refused removal", {ENODATA, EIO, EPERM}, EPERM, {"owner", "no ACL"}},
      {"an unreadable ACL", {EIO, 0, 0}, EIO, {"owner"}},
  };
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("list", "A\r\n");
  TextFile old(128), fresh(128);
  ASSERT_EQ(openText(old, BoundedString(dir / "list")), 0);
  ASSERT_EQ(createTextExclusive(fresh, BoundedString(dir / "TALOX.TMP")), 0);
  oldHandle = old.handle;
  newHandle = fresh.handle;
  FileInfo info;
  info.mode = 0640;
  Platform table = posixPlatform();
  table.changeOwner = noteOwner;
  table.readAcl = answerRead;
  table.writeAcl = noteWrite;
  table.removeAcl = noteRemoval;
  table.changeMode = noteMode;
  // Takes effect after both files are open and ends before they are destroyed, so they are opened
  // and let go through the real table.
  PlatformOverride fake(table);
  for (const OwnershipCase& c : cases) {
    SCOPED_TRACE(c.what);
    answers = c.answers;
    changes.clear();
    EXPECT_EQ(copyOwnership(fresh, old, info), c.status);
    EXPECT_EQ(changes, c.changes);
  }
}

// ---------------------------------------------------------------------------
// Run locks

TEST(LockTest, SecondHolderIsToldTheLockIsHeld) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("talox.cfg", "X Y\r\n");
  TextFile first(128), second(128);
  ASSERT_EQ(openTextForLocking(first, BoundedString(dir / "talox.cfg")), 0);
  // The name differs in case from the one on disk and must still lead to the same file, or the two
  // locks would never meet.
  ASSERT_EQ(openTextForLocking(second, BoundedString(dir / "TALOX.CFG")), 0);
  EXPECT_EQ(lockText(first, false), LockResult::locked);
  // Both handles belong to this process, so the lock has to belong to the open file. One that
  // belonged to the process would be granted a second time.
  EXPECT_EQ(lockText(second, false), LockResult::held);
  EXPECT_EQ(closeText(first), 0);
  // Closing the first file has given up its lock, and the second handle gets it without being
  // opened again.
  EXPECT_EQ(lockText(second, true), LockResult::locked);
  TextFile closed(128);
  // A closed file is refused, not held: nobody else has the lock, there is just nothing to lock.
  EXPECT_EQ(lockText(closed, false), LockResult::refused);
}

TEST(LockTest, ReadOnlyFileIsOpenedForReading) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("talox.cfg", "X Y\r\n");
  ASSERT_EQ(chmod((dir / "talox.cfg").c_str(), 0444), 0);
  TextFile file(128);
  ASSERT_EQ(openTextForLocking(file, BoundedString(dir / "talox.cfg")), 0);
  EXPECT_EQ(file.mode, FileMode::reading);
  BoundedString line;
  EXPECT_EQ(readLine(file, line, 255), 0);
  EXPECT_EQ(str(line), "X Y");
  // A file open merely for reading can be locked as well, also after a line has been read from it.
  EXPECT_EQ(lockText(file, false), LockResult::locked);
}

// What the file system answers to a lock.
IoStatus lockAnswer = 0;
int interruptions = 0;
// Answers EINTR as many times as interruptions says, counting down, and then gives lockAnswer. A
// caller that tries again thus gets a real answer after a known number of calls.
IoStatus fakeLock(int, bool) {
  if (interruptions > 0) {
    --interruptions;
    return EINTR;
  }
  return lockAnswer;
}

TEST(LockTest, RefusedLockIsToldApartFromAHeldOne) {
  kit::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("talox.cfg", "");
  Platform faking = posixPlatform();
  faking.lockExclusive = fakeLock;
  // Where a lock is refused a lock file stands in for it; here none can be made.
  faking.createLockFile = [](const char*) -> IoStatus { return EROFS; };
  platform = &faking;
  struct Case { IoStatus answer; int interruptions; LockResult expected; };
  // EWOULDBLOCK alone means that somebody holds the lock; the other errors mean that none can be
  // had. In the last case the first call gives EINTR and the second EBADF, and the second decides.
  const Case cases[] = {
      {0, 2, LockResult::locked},  // a wait interrupted by a signal goes on
      {EWOULDBLOCK, 0, LockResult::held},
      {ENOLCK, 0, LockResult::refused},
      {EOPNOTSUPP, 0, LockResult::refused},
      {EBADF, 1, LockResult::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    lockAnswer = c.answer;
    interruptions = c.interruptions;
    TextFile file(128);
    ASSERT_EQ(openText(file, BoundedString(dir / "talox.cfg")), 0);
    EXPECT_EQ(lockText(file, true), c.expected);
  }
  platform = &posixPlatform();
}

}  // namespace
}  // namespace talox
