// Bounded strings and the text helpers: truncation on every path that can
// lengthen a text, the word and number rules the configuration readers
// depend on, and the search that ignores ASCII case.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/text.h"
#include "path_forms.h"

namespace talox {
namespace {

using namespace std::literals;

using testing::str;

// Each case sends the same bytes through three routes: assigning a view, constructing with a
// capacity, and assigning another text. The cut falls at the end, so thirteen letters into
// capacity 12 lose only the M. A view with a null data pointer has to act as the empty text.
TEST(BoundedStringTest, AssignmentKeepsWhatFitsTheTargetsCapacity) {
  struct Case { int capacity; std::string_view in; std::string_view out; };
  // The table holds a view into this string, so it has to outlive the table and the loop.
  const std::string longText(300, 'x');
  const Case cases[] = {
      {12, "ABCDEFGHIJKLM", "ABCDEFGHIJKL"},
      {12, "ABCDEFGHIJKL", "ABCDEFGHIJKL"},
      {1, "ABC", "A"},
      {255, longText, std::string_view(longText).substr(0, 255)},
      {5, "a\0\x1A\x04\xFF"sv, "a\0\x1A\x04\xFF"sv},  // any byte may stand in a text
      {5, "", ""},
      {5, std::string_view(), ""},
  };
  for (const Case& c : cases) {
    // Clipped to 20 bytes so that the 300-byte case doesn't flood a failure message.
    SCOPED_TRACE(std::string(c.in.substr(0, 20)) + " into " + std::to_string(c.capacity));
    BoundedString fromView(c.capacity);
    fromView = c.in;
    EXPECT_EQ(str(fromView), c.out);
    EXPECT_EQ(str(BoundedString(c.in, c.capacity)), c.out);
    // Assigning another text keeps the target's capacity, not the source's.
    BoundedString fromText(c.capacity);
    // The temporary gets no capacity of its own choosing and must still hold 255 bytes, or the
    // 255-byte case would come out short here.
    fromText = BoundedString(c.in);
    EXPECT_EQ(str(fromText), c.out);
    EXPECT_EQ(fromText.capacity(), c.capacity);
  }
}

// Copy construction takes over the capacity, while assignment leaves the target's alone. The copy
// therefore has room for 2 bytes and cuts ABCD to AB.
TEST(BoundedStringTest, CopiesKeepTheSourcesCapacity) {
  BoundedString name("AB", 2);
  BoundedString copy(name);
  copy = "ABCD";
  EXPECT_EQ(str(copy), "AB");
}

TEST(BoundedStringTest, ConcatenationStopsAt255) {
  const std::string a(200, 'a');
  // After 200 bytes of a there is room for 255 - 200 = 55 more, exactly the run of b. A cut one
  // byte late would let a c through, and one byte early would lose a b.
  const std::string b = std::string(55, 'b') + std::string(45, 'c');
  EXPECT_EQ(str(BoundedString(a) + BoundedString(b)), a + std::string(55, 'b'));
  EXPECT_EQ(str(BoundedString(a) + b.c_str()), a + std::string(55, 'b'));

  // The text is already at the limit, so appending has to return the same 255 bytes rather than
  // drop an old one to make room.
  const BoundedString full(std::string(255, 'f'));
  EXPECT_EQ(str(full + 'x'), std::string(255, 'f'));
  EXPECT_EQ(str(full + ""), std::string(255, 'f'));
  EXPECT_EQ(str(BoundedString("ab") + 'c'), "abc");
  EXPECT_EQ(str(BoundedString("") + BoundedString("")), "");
  EXPECT_EQ(str(BoundedString("ab") + std::string_view()), "ab");

  // The result has capacity 255 whatever the operands' capacities.
  const BoundedString small("ABCDEFGHIJKL", 12);
  // The left operand is full at 12 bytes. If the result inherited that capacity, MNO would vanish
  // instead of giving 15 bytes.
  BoundedString joined = small + "MNO";
  EXPECT_EQ(str(joined), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(joined.capacity(), 255);
}

TEST(BoundedStringTest, EqualityComparesLengthAndBytesOnly) {
  EXPECT_TRUE(BoundedString("ab", 12) == BoundedString("ab", 255));
  EXPECT_FALSE(BoundedString("ab") == BoundedString("AB"));
  // The right side is three bytes long because the sv suffix counts the zero byte. A comparison
  // that stopped at a zero would call the two equal.
  EXPECT_FALSE(BoundedString("ab") == BoundedString("ab\0"sv));
  EXPECT_FALSE(BoundedString("ab") == BoundedString("abc"));
  EXPECT_TRUE(BoundedString("") == BoundedString("", 1));
}

// Positions count from 1, which leaves 0 free to mean not found. An empty search text also gives
// 0, even in an empty text. The first match wins, so bc in abcbc is at 2, and case matters.
TEST(TextTest, FindText) {
  struct Case { std::string_view sub; std::string_view s; int at; };
  const Case cases[] = {
      {"", "abc", 0},      {"", "", 0},         {"abcd", "abc", 0}, {"abc", "abc", 1},
      {"b", "abcb", 2},    {"bc", "abcbc", 2},  {"c", "abc", 3},    {"x", "abc", 0},
      {"C", "abc", 0},     {"\0"sv, "a\0b"sv, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " in " + std::string(c.s));
    EXPECT_EQ(findText(BoundedString(c.sub), BoundedString(c.s)), c.at);
  }
}

// An index below 1 is raised to 1 without shortening the count: index 0 with count 2 gives ab, not
// a. A count past the end is clipped, and one of zero or less gives nothing. With INT64_MAX as the
// index, index + count doesn't fit 64 bits, so the bounds can't rest on that plain sum.
TEST(TextTest, SubText) {
  struct Case { int64_t index; int64_t count; std::string_view out; };
  const Case cases[] = {
      {4, 1, ""},   {0, 2, "ab"},  {2, 10, "bc"}, {-5, 1, "a"},   {2, -1, ""},
      {3, 1, "c"},  {1, 0, ""},    {1, 3, "abc"}, {INT64_MIN, INT64_MAX, "abc"},
      {INT64_MAX, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + "," + std::to_string(c.count));
    EXPECT_EQ(str(subText(BoundedString("abc"), c.index, c.count)), c.out);
  }
  EXPECT_EQ(str(subText(BoundedString(""), 1, 5)), "");
}

// For index 3 and count 2 the parts are ab and the text from 5 on, ef. A negative count leaves the
// text untouched: for 3 and -1 the bare formula would repeat the b and give abbcdef. For 3 and
// INT64_MAX the sum index + count overflows and needs care of its own.
TEST(TextTest, DeleteTextFollowsItsFormula) {
  // s becomes subText(s, 1, index - 1) + subText(s, index + count, 255).
  struct Case { int64_t index; int64_t count; std::string_view out; };
  const Case cases[] = {
      {3, 2, "abef"},
      {3, 0, "abcdef"},
      {3, -1, "abcdef"},
      {7, 1, "abcdef"},
      {5, 10, "abcd"},
      {6, 1, "abcde"},
      {1, 6, ""},
      {0, 2, "bcdef"},    // nothing stands before index 0, so one byte goes
      {-1, 3, "bcdef"},
      {-5, 3, "abcdef"},  // the kept part starts at index + count = -2, i.e. at 1
      {3, INT32_MAX, "ab"},
      {3, INT64_MAX, "ab"},  // a count reaching past the end cuts behind index - 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + "," + std::to_string(c.count));
    // The text is edited in place, so each case starts from a new one. Capacity 12 differs from
    // both the length 6 and 255, which makes a changed capacity visible.
    BoundedString s("abcdef", 12);
    deleteText(s, c.index, c.count);
    EXPECT_EQ(str(s), c.out);
    EXPECT_EQ(s.capacity(), 12);
  }
}

// The index is held between 1 and length + 1, so -7 inserts in front and 1000 appends. The joined
// text is then cut at the end: XY at 3 in abcde makes abXYcde, and capacity 5 leaves abXYc. A
// source longer than the capacity is itself cut.
TEST(TextTest, InsertTextDropsWhatExceedsTheCapacity) {
  struct Case {
    std::string_view source;
    std::string_view s;
    int capacity;
    int64_t index;
    std::string_view out;
  };
  const std::string fifty(50, 'f');
  // One X plus 49 of the fifty bytes, which fills capacity 50 exactly.
  const std::string xFifty = std::string("X").append(fifty, 0, 49);
  const Case cases[] = {
      {"X", "abc", 255, 1, "Xabc"},
      {"X", "abc", 255, 0, "Xabc"},
      {"X", "abc", 255, -7, "Xabc"},
      {"X", "abc", 255, 2, "aXbc"},
      {"X", "abc", 255, 4, "abcX"},
      {"X", "abc", 255, 1000, "abcX"},
      {"", "abc", 255, 2, "abc"},
      {"X", fifty, 50, 51, fifty},                    // appending to a full text
      {"X", fifty, 50, 1, xFifty},  // the end goes, not the source
      {"XY", "abcde", 5, 3, "abXYc"},
      {"XYZ", "abc", 5, 1, "XYZab"},
      {"ABCDEFG", "", 5, 1, "ABCDE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " into " + std::string(c.s.substr(0, 10)) + " at " +
                 std::to_string(c.index));
    BoundedString s(c.s, c.capacity);
    insertText(BoundedString(c.source), s, c.index);
    EXPECT_EQ(str(s), c.out);
    EXPECT_EQ(s.capacity(), c.capacity);
  }
  // The same rule at capacity 255: the insertion would need 256 bytes, so the last f drops off.
  BoundedString full(std::string(255, 'f'));
  insertText(BoundedString("X"), full, 1);
  EXPECT_EQ(str(full), std::string("X").append(254, 'f'));
}

TEST(TextTest, UpperAsciiChangesOnlyLowerCaseLetters) {
  std::string all;
  // Stops at 254 because a text holds at most 255 bytes. Byte 255 is covered by the second part
  // below.
  for (int b = 0; b < 255; ++b) all.push_back(static_cast<char>(b));
  for (std::string_view part : {std::string_view(all), "\xFF\xE4\x80z"sv}) {
    BoundedString upper = upperAscii(BoundedString(part));
    // Fatal on purpose, since the loop indexes the result by the input's length and a shorter
    // result would be read past its end.
    ASSERT_EQ(upper.size(), static_cast<int>(part.size()));
    for (size_t i = 0; i < part.size(); ++i) {
      unsigned char in = static_cast<unsigned char>(part[i]);
      // Compared as unsigned values, because bytes from 0x80 up may be negative as plain char. For
      // example a is 0x61, and 0x61 - 0x20 is 0x41, A.
      unsigned char want = in >= 'a' && in <= 'z' ? in - 0x20 : in;
      EXPECT_EQ(static_cast<unsigned char>(upper.view()[i]), want) << "byte " << int(in);
    }
  }
}

// Only the space character is trimmed, and a tab or zero byte stops the trimming. Spaces behind
// such a byte stay, as do those between words.
TEST(TextTest, TrimSpacesRemovesBlanksOnly) {
  struct Case { std::string_view in; std::string_view out; };
  const Case cases[] = {
      {"  a b  ", "a b"}, {"\t a", "\t a"},  {" \t a \t ", "\t a \t"}, {"a\t ", "a\t"},
      {"   ", ""},        {"", ""},          {"a", "a"},               {" \0 "sv, "\0"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(str(trimSpaces(BoundedString(c.in))), c.out);
  }
}

// Space, tab and semicolon separate words, and a run of them counts as one gap. Commas and line
// feeds belong to the word, so A,B is one word.
TEST(TextTest, WordCount) {
  struct Case { std::string_view in; int words; };
  const Case cases[] = {
      {"", 0},         {" \t; ;\t", 0}, {"A;B", 2},  {"A\tB", 2},   {"  A  ", 1},
      {";A;;B; C\t", 3}, {"A", 1},      {"A,B", 1},  {"A\nB", 1},   {"AREACFG x y", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(wordCount(BoundedString(c.in)), c.words);
  }
}

// Words are counted from 1 with the separators wordCount uses, and a number outside the range
// gives an empty text. One semicolon touching the word's first byte is returned with it: A;;B
// gives ;B, while A; B gives plain B because a space lies between. A semicolon after the word is
// left out.
TEST(TextTest, ExtractWordKeepsASemicolonRightInFront) {
  struct Case { int n; std::string_view in; std::string_view out; };
  const Case cases[] = {
      {2, "A;B", ";B"},   {2, "A ;B", ";B"},  {2, "A; B", "B"},    {1, ";X", ";X"},
      {1, " ;X", ";X"},   {1, "; X", "X"},    {3, "A;B", ""},      {1, "A;B", "A"},
      {2, "A;;B", ";B"},  {2, "A\t;B", ";B"}, {2, " A\tB ", "B"},  {1, "   ", ""},
      {0, "A", ""},       {-1, "A", ""},      {2, "A B;", "B"},    {3, "K v;w", ";w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " of " + std::string(c.in));
    EXPECT_EQ(str(extractWord(c.n, BoundedString(c.in))), c.out);
  }
}

// Spaces around the number are dropped, then comes at most one sign, then decimal digits or $ with
// hex digits. Other input gives 0, so a caller can't tell a bad text from a real zero. Hex digits
// may fill 32 bits and are read as two's complement before the sign applies: $FFFFFFFF is -1, and
// with a minus it is 1. Negating $80000000 wraps back to INT32_MIN.
TEST(TextTest, ParseInt) {
  struct Case { std::string_view in; int32_t value; };
  const Case cases[] = {
      {"42", 42},
      {"  42  ", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"0000000000000000000042", 42},  // leading zeros never overflow
      {"2147483647", INT32_MAX},
      {"-2147483647", -INT32_MAX},
      {"2147483648", 0},
      {"-2147483648", 0},  // the magnitude limit holds for negatives too
      {"99999999999999999999", 0},
      {"$1F", 31},
      {"$1f", 31},
      {"$fFfF", 65535},
      {"-$10", -16},
      {"+$1", 1},
      {"$7FFFFFFF", INT32_MAX},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"-$FFFFFFFF", 1},
      {"$000000000FF", 255},
      {"$100000000", 0},
      {"$FFFFFFFFF", 0},
      {"", 0},
      {"   ", 0},
      {"+", 0},
      {"-", 0},
      {"$", 0},
      {"-$", 0},
      {"4 2", 0},
      {"12A", 0},
      {"0x10", 0},
      {"\t42", 0},
      {"42\t", 0},
      {"--1", 0},
      {"+-1", 0},
      {"- 1", 0},
      {"$-1", 0},
      {"$ 1", 0},
      {"$G", 0},
      {"1$", 0},
      {"$1F ", 31},
      {"4\0"sv, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parseInt(BoundedString(c.in)), c.value);
  }
}

// INT64_MIN has a magnitude one above INT64_MAX, so it can't be formatted by negating it as
// int64_t first.
TEST(TextTest, FormatInt) {
  struct Case { int64_t n; std::string_view out; };
  const Case cases[] = {
      {-5, "-5"},
      {0, "0"},
      {7, "7"},
      {-10, "-10"},
      {1000, "1000"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
      {int64_t{INT32_MAX} + 1, "2147483648"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(str(formatInt(c.n)), c.out);
  }
}

// ---------------------------------------------------------------------------
// Folded search

TEST(FoldTest, FindsAnUpperCaseNeedleInAnyCase) {
  // Positions here count from 0, unlike findText, so 0 is a real match and npos stands for not
  // found.
  constexpr size_t none = std::string_view::npos;
  // The anchor is an index into the needle. In the first case it is 8, the dot; the text has its
  // dot at 12, and 12 - 8 gives the match at 4. In .ZIP A.ZIP the first dot is at 0 with anchor 1,
  // so subtracting would wrap the unsigned position.
  struct Case { const char* text; const char* needle; size_t anchor; TextCase textCase; size_t at; };
  const Case cases[] = {
      {"get allfiles.zip now", "ALLFILES.ZIP", 8, TextCase::any, 4},
      {"ALLFILES.ZIP", "ALLFILES.ZIP", 0, TextCase::any, 0},    // the whole text
      {"xAllFiles.Zip", "ALLFILES.ZIP", 3, TextCase::any, 1},   // an anchor letter in either case
      {"a.zip data.zip", "A.ZIP", 1, TextCase::any, 0},          // the first place wins
      {"data.zip", "A.ZIP", 1, TextCase::any, 3},               // inside a longer name
      {"a.zi", "A.ZIP", 1, TextCase::any, none},                // the needle runs past the end
      {".ZIP A.ZIP", "A.ZIP", 1, TextCase::any, 5},             // an anchor too early for a match
      {"A.ZIP", "A.ZIP", 4, TextCase::any, 0},                  // the anchor on the last byte
      {"b.zip", "A.ZIP", 1, TextCase::any, none},
      {"a.zip", "a.zip", 1, TextCase::any, none},               // a lower-case needle never matches
      {"\xE1.ZIP", "\xC1.ZIP", 1, TextCase::any, none},         // only a to z have another case
      {"x", "", 0, TextCase::any, none},
      {"", "A", 0, TextCase::any, none},
      {"LINE Z-SEND A", "-SEND", 0, TextCase::upper, 6},
      {"LINE z-send A", "-SEND", 0, TextCase::upper, none},     // an upper-case text is taken as it is
      {"SEARCHINSEARCHING X", "SEARCHING", 8, TextCase::upper, 8},
      {"DONE DONE, 1", "DONE,", 4, TextCase::upper, 5},
      {"ssearching", "SEARCHING", 8, TextCase::any, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    EXPECT_EQ(findFolded(c.text, c.needle, c.anchor, c.textCase), c.at);
    // Calls without a text case fold the text, so only these cases can share the expected value.
    // For LINE z-send A such a call would find 6, not npos.
    if (c.textCase == TextCase::any) {
      // The anchor only decides how candidates are found, never the answer.
      EXPECT_EQ(findFolded(c.text, c.needle), c.at);
      // An empty needle has no valid anchor and skips this loop.
      for (size_t a = 0; a < std::string_view(c.needle).size(); ++a) {
        EXPECT_EQ(findFolded(c.text, c.needle, a), c.at) << "anchor " << a;
      }
    }
  }
}

}  // namespace
}  // namespace talox
