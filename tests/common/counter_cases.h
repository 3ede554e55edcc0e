// The counter rule on a list's lines, as one table that two levels run: the
// unit test of the rewrite (tests/descfile/counter_test.cpp) raises the
// counters of a real list with the settings a case gives, and the
// whole-program test (tests/e2e/counter_test.cpp) states them in talox.cfg
// and runs the binary on a board of one area. A change of the rule is a
// change of this table; how each level runs a case is its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talox::kit {

// One download of `sent` and what it does to one list.
struct CounterCase {
  const char* name;     // the case's name in the test list
  std::string list;     // the list before the download
  std::string after;    // the list after it
  bool counted = false; // whether a counter went up (a run then prints its FREQ line)
  const char* sent = "ALLFILES.ZIP";
  // The counter settings the rule runs with.
  int32_t width = 3;
  const char* left = "[";
  const char* right = "]";
  // The talox.cfg lines (behind AREACFG) that give those settings, where a
  // case is about how talox.cfg states them; empty: made from the settings
  // (counterSettingLines).
  std::string cfg{};
  // Settings that no talox.cfg gives (a width of 0 or beyond 253, a mark in
  // lower case), which the rule still takes as they are: only the unit test
  // runs the case.
  bool settingsOnly = false;
};

// The talox.cfg lines behind AREACFG that give the case's settings.
inline std::string counterSettingLines(const CounterCase& c) {
  if (!c.cfg.empty()) return c.cfg;
  std::string lines;
  if (c.width != 3) lines += "COUNTERLEN " + std::to_string(c.width) + "\r\n";
  if (std::string(c.left) != "[") lines += "COUNTERLEFT " + std::string(c.left) + "\r\n";
  if (std::string(c.right) != "]") lines += "COUNTERRIGHT " + std::string(c.right) + "\r\n";
  return lines;
}

namespace detail {

// Bytes that are not all alike, so a misplaced cut shows.
inline std::string filler(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// A line that names ALLFILES.ZIP, holds `field` so that the field ends at
// byte `fieldEnd`, and runs on to `length` bytes.
inline std::string longLine(const std::string& field, size_t fieldEnd, size_t length) {
  std::string head = "ALLFILES.ZIP ";
  head += filler(fieldEnd - head.size() - field.size()) + field;
  return head + filler(length - head.size());
}

}  // namespace detail

inline std::vector<CounterCase> counterCases() {
  using namespace std::string_literals;
  using detail::filler;
  using detail::longLine;
  const std::string untouched = "OTHER.ZIP [007] Other file\r\n";
  return {
      {.name = "Increments",
       .list = "ALLFILES.ZIP [041] List of all files\r\n",
       .after = "ALLFILES.ZIP [042] List of all files\r\n",
       .counted = true},
      {.name = "From999WrapsTo000", .list = "ALLFILES.ZIP [999]\r\n", .after = "ALLFILES.ZIP [000]\r\n", .counted = true},
      {.name = "From009To010", .list = "ALLFILES.ZIP [009]\r\n", .after = "ALLFILES.ZIP [010]\r\n", .counted = true},
      {.name = "WrapsAfter999AndCarries",
       .list = "ALLFILES.ZIP [999] all\r\nALLFILES.ZIP [009] again\r\n",
       .after = "ALLFILES.ZIP [000] all\r\nALLFILES.ZIP [010] again\r\n",
       .counted = true},
      {.name = "Just999", .list = "ALLFILES.ZIP [998] all\r\n", .after = "ALLFILES.ZIP [999] all\r\n", .counted = true},
      {.name = "BlanksInTheFieldAreIgnored",
       .list = "ALLFILES.ZIP [ 41] all\r\n",
       .after = "ALLFILES.ZIP [042] all\r\n",
       .counted = true},
      // A field holds a number: blanks and digits, the digits in one run; a
      // bracketed word of the field's width, a hexadecimal or negative value
      // is part of the description.
      {.name = "WordOfTheFieldsWidthIsNoField",
       .list = "ALLFILES.ZIP [abc] all\r\nALLFILES.ZIP [DOS] again\r\n",
       .after = "ALLFILES.ZIP [abc] all\r\nALLFILES.ZIP [DOS] again\r\n"},
      {.name = "DescriptionInBrackets",
       .list = "GRAPH.ARC LOGO pic files [PCW]\r\n",
       .after = "GRAPH.ARC LOGO pic files [PCW]\r\n",
       .sent = "GRAPH.ARC"},
      {.name = "PunctuationIsNoNumber", .list = "ALLFILES.ZIP [du:]\r\n", .after = "ALLFILES.ZIP [du:]\r\n"},
      {.name = "DigitsInTwoRunsAreNoNumber", .list = "ALLFILES.ZIP [1 2]\r\n", .after = "ALLFILES.ZIP [1 2]\r\n"},
      {.name = "HexadecimalAndNegativeDigitsAreNoField",
       .list = "ALLFILES.ZIP [$1F] hex\r\nALLFILES.ZIP [-05] negative\r\nALLFILES.ZIP [  0] max\r\n",
       .after = "ALLFILES.ZIP [$1F] hex\r\nALLFILES.ZIP [-05] negative\r\nALLFILES.ZIP [001] max\r\n",
       .counted = true},
      {.name = "BlanksAloneCountAs0", .list = "ALLFILES.ZIP [   ]\r\n", .after = "ALLFILES.ZIP [001]\r\n", .counted = true},
      {.name = "BlanksBehindTheDigits", .list = "ALLFILES.ZIP [4  ]\r\n", .after = "ALLFILES.ZIP [005]\r\n", .counted = true},
      {.name = "BlanksOnBothSides", .list = "ALLFILES.ZIP [ 4 ]\r\n", .after = "ALLFILES.ZIP [005]\r\n", .counted = true},
      {.name = "NameInAnyCase",
       .list = "allfiles.zip [041] lower case\r\n",
       .after = "allfiles.zip [042] lower case\r\n",
       .counted = true},
      {.name = "FieldInFrontOfTheName",
       .list = "[041] ALLFILES.ZIP\r\n",
       .after = "[042] ALLFILES.ZIP\r\n",
       .counted = true},
      {.name = "TwoDigitFieldIsNoField", .list = "ALLFILES.ZIP [41] List\r\n", .after = "ALLFILES.ZIP [41] List\r\n"},
      {.name = "OnlyTheFirstBracketCounts", .list = "ALLFILES.ZIP [x] [041]\r\n", .after = "ALLFILES.ZIP [x] [041]\r\n"},
      {.name = "LineWithoutAField",
       .list = "ALLFILES.ZIP List of all files\r\n",
       .after = "ALLFILES.ZIP List of all files\r\n"},
      {.name = "FieldThatEndsWithTheLine", .list = "ALLFILES.ZIP [04\r\n", .after = "ALLFILES.ZIP [04\r\n"},
      {.name = "NameInsideALongerName",
       .list = "DATA.ZIP [005] data\r\nOTHER.ZIP [001] other\r\n",
       .after = "DATA.ZIP [006] data\r\nOTHER.ZIP [001] other\r\n",
       .counted = true,
       .sent = "A.ZIP"},
      {.name = "EveryLineNamingTheFile",
       .list = "ALLFILES.ZIP [001] packed\r\nOTHER.ZIP    [004] x\r\nSee ALLFILES.ZIP [010] too\r\n",
       .after = "ALLFILES.ZIP [002] packed\r\nOTHER.ZIP    [004] x\r\nSee ALLFILES.ZIP [011] too\r\n",
       .counted = true},
      {.name = "ListWithoutTheNameComesOutTheSame",
       .list = untouched + "\r\n   indented\tTAB \x04\xE9\xFF\r\n"s + "ALLFILES.ZAP [001]\r\n" + "\0NUL [001]\r\n"s,
       .after = untouched + "\r\n   indented\tTAB \x04\xE9\xFF\r\n"s + "ALLFILES.ZAP [001]\r\n" + "\0NUL [001]\r\n"s},
      {.name = "EmptyListStaysEmpty", .list = "", .after = ""},
      // A rewrite changes nothing but counter fields: every line end stays as
      // it was, a last line without one stays without, and 0x1A is a byte of
      // a description like any other.
      {.name = "LastLineWithoutALineEndKeepsHavingNone",
       .list = "ALLFILES.ZIP [041]",
       .after = "ALLFILES.ZIP [042]",
       .counted = true},
      {.name = "CrAloneEndsALineAndStays",
       .list = "ALLFILES.ZIP [041]\rX\r",
       .after = "ALLFILES.ZIP [042]\rX\r",
       .counted = true},
      {.name = "LfAloneEndsALineAndStays",
       .list = "ALLFILES.ZIP [041]\nX\n",
       .after = "ALLFILES.ZIP [042]\nX\n",
       .counted = true},
      {.name = "NameAndFieldOnTwoLinesAreNoCountedLine",
       .list = "ALLFILES.ZIP\n[041]\r\n",
       .after = "ALLFILES.ZIP\n[041]\r\n"},
      {.name = "EveryLineKeepsItsLineEnd",
       .list = "\n\r\n\rX\nAB\r\rY\r\nALLFILES.ZIP [001]\r\n\nALLFILES.ZIP [007]\n\r",
       .after = "\n\r\n\rX\nAB\r\rY\r\nALLFILES.ZIP [002]\r\n\nALLFILES.ZIP [008]\n\r",
       .counted = true},
      {.name = "CrLastLfFirstAreOneLineEnd",
       .list = "ALLFILES.ZIP [001]\r\nALLFILES.ZIP [002]\r",
       .after = "ALLFILES.ZIP [002]\r\nALLFILES.ZIP [003]\r",
       .counted = true},
      {.name = "MixedLineEndsComeBackAsTheyWere",
       .list = "OTHER [001]\rALLFILES.ZIP [001] a\x1A" "b\nsecond half\r\n\x1A\n\nALLFILES.ZIP [009]",
       .after = "OTHER [001]\rALLFILES.ZIP [002] a\x1A" "b\nsecond half\r\n\x1A\n\nALLFILES.ZIP [010]",
       .counted = true},
      {.name = "StopByteIsAnOrdinaryByte",
       .list = "A [001]\r\nALLFILES.ZIP [001]\x1A" "ALLFILES.ZIP [005]\r\n\x1A\n\x1A",
       .after = "A [001]\r\nALLFILES.ZIP [002]\x1A" "ALLFILES.ZIP [005]\r\n\x1A\n\x1A",
       .counted = true},
      {.name = "StopByteInADescription",
       .list = "\x1A" "ALLFILES.ZIP [001] a\x1A" "b\r\nOTHER [009]\x1A",
       .after = "\x1A" "ALLFILES.ZIP [002] a\x1A" "b\r\nOTHER [009]\x1A",
       .counted = true},
      {.name = "StopByteDoesNotEndTheList",
       .list = "ALLFILES.ZIP [001]\r\n\x1A" "ALLFILES.ZIP [005]\r\n\x1A",
       .after = "ALLFILES.ZIP [002]\r\n\x1A" "ALLFILES.ZIP [006]\r\n\x1A",
       .counted = true},
      // The width of the field and its marks.
      {.name = "Width4",
       .list = "ALLFILES.ZIP [0041]\r\n",
       .after = "ALLFILES.ZIP [0042]\r\n",
       .counted = true,
       .width = 4},
      {.name = "Width4WrapsAt999Too",
       .list = "ALLFILES.ZIP [0999]\r\n",
       .after = "ALLFILES.ZIP [0000]\r\n",
       .counted = true,
       .width = 4},
      {.name = "Length4WrapsAt999",
       .list = "ALLFILES.ZIP [0041]\r\nALLFILES.ZIP [0999]\r\nALLFILES.ZIP [041]\r\n",
       .after = "ALLFILES.ZIP [0042]\r\nALLFILES.ZIP [0000]\r\nALLFILES.ZIP [041]\r\n",
       .counted = true,
       .width = 4},
      {.name = "Length5",
       .list = "ALLFILES.ZIP [00123]\r\n",
       .after = "ALLFILES.ZIP [00124]\r\n",
       .counted = true,
       .width = 5},
      {.name = "Length2Widens",
       .list = "ALLFILES.ZIP [99] wide\r\nALLFILES.ZIP [05] narrow\r\n",
       .after = "ALLFILES.ZIP [100] wide\r\nALLFILES.ZIP [06] narrow\r\n",
       .counted = true,
       .width = 2},
      {.name = "Width0IsTheEmptyPair",
       .list = "ALLFILES.ZIP [] x\r\n",
       .after = "ALLFILES.ZIP [1] x\r\n",
       .counted = true,
       .width = 0,
       .settingsOnly = true},
      // The value 2147483647 + 1 is above 999, not a wrapped negative number.
      {.name = "LargestValueWrapsToZero",
       .list = "ALLFILES.ZIP [2147483647]\r\n",
       .after = "ALLFILES.ZIP [0000000000]\r\n",
       .counted = true,
       .width = 10},
      {.name = "LargestWidthReachesPastEveryLine",
       .list = "ALLFILES.ZIP [041]\r\n",
       .after = "ALLFILES.ZIP [041]\r\n",
       .width = 2147483647,
       .settingsOnly = true},
      {.name = "WidestAndNarrowestWidth",
       .list = "ALLFILES.ZIP [8]\r\nALLFILES.ZIP [9]\r\n",
       .after = "ALLFILES.ZIP [9]\r\nALLFILES.ZIP [10]\r\n",
       .counted = true,
       .width = 1,
       .cfg = "COUNTERLEN $FD\r\nCOUNTERLEN   1  \r\n"},
      {.name = "LaterLengthWinsAndKeysInAnyCase",
       .list = "ALLFILES.ZIP [0041]\r\nALLFILES.ZIP [41]\r\n",
       .after = "ALLFILES.ZIP [0042]\r\nALLFILES.ZIP [41]\r\n",
       .counted = true,
       .width = 4,
       .cfg = "COUNTERLEN 2\r\ncounterlen $4\r\nCounterLen\r\n"},
      {.name = "OtherMarks",
       .list = "ALLFILES.ZIP (041) [x]\r\n",
       .after = "ALLFILES.ZIP (042) [x]\r\n",
       .counted = true,
       .left = "(",
       .right = ")"},
      {.name = "OtherMarksTakeTheirFirstCharacter",
       .list = "ALLFILES.ZIP <041>\r\nALLFILES.ZIP [041]\r\n",
       .after = "ALLFILES.ZIP <042>\r\nALLFILES.ZIP [041]\r\n",
       .counted = true,
       .left = "<<",
       .right = ">]",
       .cfg = "COUNTERLEFT <<\r\nCOUNTERRIGHT >]\r\n"},
      {.name = "MarksCompareExactly",
       .list = "ALLFILES.ZIP a041A\r\n",
       .after = "ALLFILES.ZIP a041A\r\n",
       .left = "A",
       .right = "a",
       .settingsOnly = true},
      {.name = "OneMarkForBothSides",
       .list = "ALLFILES.ZIP |041| x\r\n",
       .after = "ALLFILES.ZIP |042| x\r\n",
       .counted = true,
       .left = "|",
       .right = "|"},
      // Lines of more than 255 bytes go over whole; the rule looks at the
      // first 255.
      {.name = "LongLineCounted",
       .list = longLine("[041]", 100, 400) + "\r\n",
       .after = longLine("[042]", 100, 400) + "\r\n",
       .counted = true},
      {.name = "LongLineNotCounted",
       .list = longLine("[041]", 100, 400) + "\r\n" + untouched,
       .after = longLine("[041]", 100, 400) + "\r\n" + untouched,
       .sent = "NOTHERE.ZIP"},
      {.name = "FieldAcrossByte255IsNoField",
       .list = longLine("[041]", 257, 300) + "\r\n",
       .after = longLine("[041]", 257, 300) + "\r\n"},
      {.name = "FieldEndingAtByte255",
       .list = longLine("[041]", 255, 300) + "\r\n",
       .after = longLine("[042]", 255, 300) + "\r\n",
       .counted = true},
      {.name = "WidenedFieldAtByte255KeepsEveryByte",
       .list = longLine("[99]", 255, 255) + "\r\n",
       .after = longLine("[100]", 256, 256) + "\r\n",
       .counted = true,
       .width = 2},
      {.name = "WidenedFieldInALongLine",
       .list = longLine("[99]", 254, 600) + "\r\nALLFILES.ZIP [99]",
       .after = longLine("[100]", 255, 601) + "\r\nALLFILES.ZIP [100]",
       .counted = true,
       .width = 2},
      {.name = "LongLineWithoutALineEnd",
       .list = longLine("[041]", 30, 300),
       .after = longLine("[042]", 30, 300),
       .counted = true},
      {.name = "LongLinesWithEveryLineEnd",
       .list = longLine("[041]", 30, 300) + "\n" + longLine("[041]", 30, 256) + "\r" + longLine("[041]", 30, 400) +
               "\r\n" + longLine("[041]", 30, 255) + "\n",
       .after = longLine("[042]", 30, 300) + "\n" + longLine("[042]", 30, 256) + "\r" + longLine("[042]", 30, 400) +
                "\r\n" + longLine("[042]", 30, 255) + "\n",
       .counted = true},
      {.name = "LongLinesNotCountedEveryLineEnd",
       .list = longLine("[041]", 30, 300) + "\n" + filler(256) + "\r" + filler(700) + "\r\n" + filler(255) + "\n\x1A" +
               filler(270),
       .after = longLine("[041]", 30, 300) + "\n" + filler(256) + "\r" + filler(700) + "\r\n" + filler(255) + "\n\x1A" +
                filler(270),
       .sent = "NOTHERE.ZIP"},
      {.name = "LongLinesKeepEveryByteAndTheirEnds",
       .list = "ALLFILES.ZIP [001] " + std::string(300, 'x') + "\n" + std::string(600, 'y') + "\r" + "ALLFILES.ZIP [1" +
               std::string(400, 'x'),
       .after = "ALLFILES.ZIP [002] " + std::string(300, 'x') + "\n" + std::string(600, 'y') + "\r" + "ALLFILES.ZIP [1" +
                std::string(400, 'x'),
       .counted = true},
  };
}

}  // namespace talox::kit
