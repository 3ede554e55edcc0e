// The counter field of a list line, as a whole run changes it: which lines are
// counted, how the digits go up, and the counter settings of talox.cfg.
#include <gtest/gtest.h>

#include "board.h"

namespace talox::e2e {
namespace {

// Runs whole counting sessions against small boards and compares the lists byte for byte before
// and after, to pin how a counter field is recognised, raised by one and written back. Two
// parameterised suites share the log text held in this constant. Cases that run to completion hand
// their configuration, list and expected result to the common one-area runner. Cases with a
// negative length build their own board, because there the run must stop with a message and leave
// the list alone.
const std::string sentAll = session("ALLFILES.ZIP");

// The empty fixture gives these cases a suite name of their own; other suites can use the same
// OneArea parameter type without their cases mixing.
class Counter : public ::testing::TestWithParam<OneArea> {};

// All the checking is done by runOneArea, so a new case needs only another parameter value. A case
// that names nothing in counted expects its list back unchanged.
TEST_P(Counter, Run) { runOneArea(GetParam()); }

// Without COUNTERLEN the field is exactly three characters between the marks. The text is read as
// a number, raised by one, set to 0 when above 999, then padded with zeros on the left: 999 gives
// 000, $1F is 31 and gives 032, -05 gives -4 and so 0-4. The limit stays 999 at other lengths, so
// 0999 gives 0000. The length is a minimum when writing, so at length 2 the value 99 grows to 100,
// and at length 0 an empty field becomes 1. Several counted lines in one list still make one entry
// in counted.
INSTANTIATE_TEST_SUITE_P(E2e, Counter, ::testing::Values(
    OneArea{.name = "Increments",
            .list = crlf({"ALLFILES.ZIP [041] List of all files"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [042] List of all files"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "WrapsAfter999AndCarries",
            .list = crlf({"ALLFILES.ZIP [999] all", "ALLFILES.ZIP [009] again"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [000] all", "ALLFILES.ZIP [010] again"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "BlanksInTheFieldAreIgnored",
            .list = crlf({"ALLFILES.ZIP [ 41] all"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [042] all"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "TextThatIsNoNumberCountsAsZero",
            .list = crlf({"ALLFILES.ZIP [abc] all"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [001] all"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "HexadecimalAndNegativeDigits",
            .list = crlf({"ALLFILES.ZIP [$1F] hex", "ALLFILES.ZIP [-05] negative"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [032] hex", "ALLFILES.ZIP [0-4] negative"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "NameInAnyCase",
            .list = crlf({"allfiles.zip [041] lower case"}),
            .log = sentAll,
            .after = crlf({"allfiles.zip [042] lower case"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "TwoDigitFieldIsNoField",
            .list = crlf({"ALLFILES.ZIP [41] List"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [41] List"})},
    OneArea{.name = "OnlyTheFirstBracketCounts",
            .list = crlf({"ALLFILES.ZIP [x] [041]"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [x] [041]"})},
    OneArea{.name = "NameInsideALongerName",
            .list = crlf({"DATA.ZIP [005] data", "OTHER.ZIP [001] other"}),
            .log = session("A.ZIP"),
            .after = crlf({"DATA.ZIP [006] data", "OTHER.ZIP [001] other"}),
            .counted = {"A.ZIP"}},
    OneArea{.name = "EveryLineNamingTheFile",
            .list = crlf({"ALLFILES.ZIP [001] packed", "OTHER.ZIP    [004] x", "See ALLFILES.ZIP [010] too"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [002] packed", "OTHER.ZIP    [004] x", "See ALLFILES.ZIP [011] too"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "ListWithoutTheNameComesOutTheSame",
            .list = crlf({"OTHER.ZIP [001] x", "", "  ---- uploads ----", "README [002]"}),
            .log = sentAll,
            .after = crlf({"OTHER.ZIP [001] x", "", "  ---- uploads ----", "README [002]"})},
    OneArea{.name = "EmptyListStaysEmpty", .log = sentAll},
    OneArea{.name = "LastLinesGetCrLf",
            .list = "OTHER [001]\rALLFILES.ZIP [001]",
            .log = sentAll,
            .after = crlf({"OTHER [001]", "ALLFILES.ZIP [002]"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "LoneLfBelongsToTheLine",
            .list = "ALLFILES.ZIP [001]\nsecond half\r\nOTHER [001]\n",
            .log = sentAll,
            .after = "ALLFILES.ZIP [002]\nsecond half\r\nOTHER [001]\n\r\n",
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "StopByteEndsTheList",
            .list = "ALLFILES.ZIP [001]\r\n\x1A" "ALLFILES.ZIP [005]\r\n",
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [002]"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "Length4WrapsAt999",
            .cfg = crlf({"COUNTERLEN 4"}),
            .list = crlf({"ALLFILES.ZIP [0041]", "ALLFILES.ZIP [0999]", "ALLFILES.ZIP [041]"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [0042]", "ALLFILES.ZIP [0000]", "ALLFILES.ZIP [041]"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "Length5",
            .cfg = crlf({"COUNTERLEN 5"}),
            .list = crlf({"ALLFILES.ZIP [00123]"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [00124]"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "Length2Widens",
            .cfg = crlf({"COUNTERLEN 2"}),
            .list = crlf({"ALLFILES.ZIP [99] wide", "ALLFILES.ZIP [05] narrow"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [100] wide", "ALLFILES.ZIP [06] narrow"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "Length0",
            .cfg = crlf({"COUNTERLEN 0"}),
            .list = crlf({"ALLFILES.ZIP [] none", "ALLFILES.ZIP [041] three"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [1] none", "ALLFILES.ZIP [041] three"}),
            .counted = {"ALLFILES.ZIP"}},
    // The value 2147483647 + 1 is above 999, not a wrapped negative number.
    OneArea{.name = "LargestValueWrapsToZero",
            .cfg = crlf({"COUNTERLEN 10"}),
            .list = crlf({"ALLFILES.ZIP [2147483647]"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [0000000000]"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "OtherMarksTakeTheirFirstCharacter",
            .cfg = crlf({"COUNTERLEFT <<", "COUNTERRIGHT >]"}),
            .list = crlf({"ALLFILES.ZIP <041>", "ALLFILES.ZIP [041]"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP <042>", "ALLFILES.ZIP [041]"}),
            .counted = {"ALLFILES.ZIP"}},
    // Only blanks are trimmed: the TAB stays in the value, which is then no
    // number, and a trailing comment belongs to the value as well.
    OneArea{.name = "LengthBehindATabIsZero",
            .cfg = crlf({"COUNTERLEN\t5"}),
            .list = crlf({"ALLFILES.ZIP []", "ALLFILES.ZIP [00041]"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [1]", "ALLFILES.ZIP [00041]"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "LengthWithCommentIsZero",
            .cfg = crlf({"COUNTERLEN 5 ; five digits"}),
            .list = crlf({"ALLFILES.ZIP []", "ALLFILES.ZIP [00041]"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [1]", "ALLFILES.ZIP [00041]"}),
            .counted = {"ALLFILES.ZIP"}},
    OneArea{.name = "LaterLengthWinsAndKeysInAnyCase",
            .cfg = crlf({"COUNTERLEN 2", "counterlen $4", "CounterLen"}),
            .list = crlf({"ALLFILES.ZIP [0041]", "ALLFILES.ZIP [41]"}),
            .log = sentAll,
            .after = crlf({"ALLFILES.ZIP [0042]", "ALLFILES.ZIP [41]"}),
            .counted = {"ALLFILES.ZIP"}}),
    CaseName());

// A negative length: a line that passes the field test stops the run, and the
// list stays as it was.
struct NegativeLength {
  // Identifies the case in failure output through PrintTo, and must be unique within the suite.
  std::string name;
  // Appended to the AREACFG line, so it holds complete lines with their own line ends.
  std::string cfg;
  // Must contain a line that names ALLFILES.ZIP and passes the field test at the negative length;
  // otherwise nothing stops the run.
  std::string list;
  // The console text without its line end, which line() adds in the test. The configured length is
  // part of it.
  std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of NegativeLength. Without it a failing case would be shown as raw bytes.
void PrintTo(const NegativeLength& c, std::ostream* os) { *os << c.name; }

// Separate from Counter because its parameter carries an expected message instead of a list after
// counting.
class CounterLength : public ::testing::TestWithParam<NegativeLength> {};

// Checks that the stop comes before any lasting change: the message ends the output, and neither
// the list nor the state file has been written.
TEST_P(CounterLength, StopsTheRun) {
  const NegativeLength& c = GetParam();
  // No talox.ini is supplied, so the run creates it, which is why the opening notices are expected
  // in their first-run form.
  Board board({{"talox.cfg", crlf({"AREACFG A"}) + c.cfg},
               {"VOREL!.CTL", ""},
               {"A/FILES.BBS", c.list},
               {"vorel.log", sentAll}});
  Outcome r = board.run({"vorel.log"});
  EXPECT_EQ(r.status, 255);
  // The whole output is compared, so a report of a counted file or a closing notice after the
  // message would fail the test.
  EXPECT_EQ(r.out, opening(true) + line(c.message));
  EXPECT_EQ(board.read("A/FILES.BBS"), c.list);
  // The state file exists but is still empty. This differs from a list that cannot be opened,
  // where the position of the send line is saved.
  EXPECT_EQ(board.read("talox.ini"), "");
}

// The closing mark is looked for length + 1 places behind the opening one. At -1 that is the same
// place, so only equal marks can fit, hence the two bars. At -2 it is the place before the opening
// mark, hence the list text "][". A plain [005] would pass neither test. The values are positional
// and follow the field order of NegativeLength.
INSTANTIATE_TEST_SUITE_P(E2e, CounterLength, ::testing::Values(
    NegativeLength{"MinusOne", crlf({"COUNTERLEN -1", "COUNTERLEFT |", "COUNTERRIGHT |"}),
                   crlf({"OTHER.ZIP |5|", "ALLFILES.ZIP |5| all"}), "Found counter with length >-1"},
    NegativeLength{"MinusTwo", crlf({"COUNTERLEN -2"}),
                   crlf({"ALLFILES.ZIP ][005] all"}), "Found counter with length >-2"}),
    CaseName());

}  // namespace
}  // namespace talox::e2e
