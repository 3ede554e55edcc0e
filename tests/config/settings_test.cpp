// Reading talox.cfg into the settings and the area table, on real files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/text.h"
#include "../common/scratch.h"

namespace talox {
namespace {


// Writes small configuration files into a scratch directory, has readSettings load them, and
// compares the settings, the area table and the exact console text with what is expected. Readings
// that succeed run in the test process and share its one set of settings, so each must also clear
// away what the reading before it left. Readings that must end the run go to the child process of
// a death test, which sends its console to a file that the parent compares afterwards.
struct Expected {
  // The initial values are the defaults of an empty file, so a case names only what differs.
  // Designated initialisers must follow the order of these members; a new one belongs where the
  // cases can still name it in order.
  std::string left = "[";
  std::string right = "]";
  int32_t len = 3;
  std::string descript = "FILES.BBS";
  std::string control = "VOREL!.CTL";
  std::string createArea = "";
  std::string createDescript = "";
  // In file order, repeated paths included, each with its closing backslash.
  std::vector<std::string> areas = {};
  bool whole = false;
};

struct Case {
  const char* what;
  std::string cfg;
  Expected expected;
};

// Must stand above the cases: both are built at start-up in the order of their definition, and the
// cases copy it.
const std::string path49(49, 'P');

// The long cases are measured against the 255 characters kept of a line: "AREACFG " takes 8, so
// 247 letters fill it and " EXTRA" falls off before it could count as a second word; likewise 13 +
// 242 for DESCRIPTFILE and 10 + 245 for VL!CONFIG. A TAB in front counts towards the 11 characters
// removed for COUNTERLEFT, which leaves "T <", and the mark keeps its first character, "T". Behind
// the key, a semicolon or TAB ends the key but stays in the value.
const std::vector<Case> cases = {
    {"empty file gives the defaults", "", {}},
    {"blank, comment and one-word lines are ignored",
     "\r\n   \r\n;COUNTERLEN 5\r\n;AREACFG c:\\x\r\nCOUNTERLEN\r\nNONSENSE\r\n  ;old\r\nDESCRIPTFILE\r\n", {}},
    {"keys in any case, values upper-cased",
     "counterleft <\r\nCounterRight >\r\ncounterLEN 4\r\nDescriptFile files.lst\r\n"
     "vl!config c:\\vorel\\vorel!.ctl\r\nCreateArea yes\r\ncreatedescript no\r\n",
     {.left = "<", .right = ">", .len = 4, .descript = "FILES.LST", .control = "C:\\VOREL\\VOREL!.CTL",
      .createArea = "YES", .createDescript = "NO"}},
    {"area paths upper-cased and ending in a backslash",
     "AREACFG c:\\files\\new\r\nareacfg D:\\UP\\\r\nAREACFG\t/srv/bbs/files\r\nAREACFG c:\\files\\new\r\n",
     {.areas = {"C:\\FILES\\NEW\\", "D:\\UP\\", "/SRV/BBS/FILES\\", "C:\\FILES\\NEW\\"}}},
    {"paths of 49, 50 and 59 characters, each with its backslash",
     "AREACFG " + path49 + "\r\nAREACFG " + path49 + "Q\r\nAREACFG " + path49 + "\\\r\nAREACFG " + path49 +
         "0123456789\r\n",
     {.areas = {path49 + "\\", path49 + "Q\\", path49 + "\\", path49 + "0123456789\\"}}},
    {"marks and CREATEAREA keep the first characters that fit, names their whole line",
     "COUNTERLEFT <<<\r\nCOUNTERRIGHT )]\r\nDESCRIPTFILE 0123456789ABCDEF\r\nCREATEAREA abcdef\r\n"
     "VL!CONFIG " + std::string(120, 'v') + "\r\n",
     {.left = "<", .right = ")", .descript = "0123456789ABCDEF", .control = std::string(120, 'V'),
      .createArea = "ABC"}},
    {"a list's name and the control file as long as their lines",
     "DESCRIPTFILE " + std::string(242, 'd') + "\r\nVL!CONFIG " + std::string(245, 'c') + "\r\n",
     {.descript = std::string(242, 'D'), .control = std::string(245, 'C')}},
    {"everything behind the key is the value", "DESCRIPTFILE my files\r\nCOUNTERRIGHT ;x\r\n",
     {.right = ";", .descript = "MY FILES"}},
    {"a semicolon right behind the key separates it", "COUNTERLEN 7\r\nCOUNTERLEFT;<\r\n",
     {.left = ";", .len = 7}},
    {"a TAB behind the key stays in the value", "COUNTERLEFT\t<\r\n", {.left = "\t"}},
    {"a TAB in front shifts the removal of the key", "\tCOUNTERLEFT <\r\n", {.left = "T"}},
    {"blanks in front are trimmed away", "   COUNTERLEN 7\r\n", {.len = 7}},
    {"widths as parseInt reads them", "COUNTERLEN $10\r\n", {.len = 16}},
    {"the smallest width", "COUNTERLEN 1\r\n", {.len = 1}},
    {"the largest width", "COUNTERLEN 253\r\n", {.len = 253}},
    {"the largest width in hex", "COUNTERLEN $FD\r\n", {.len = 253}},
    {"blanks around the width", "COUNTERLEN   5  \r\n", {.len = 5}},
    {"later lines win", "COUNTERLEN 4\r\nVL!CONFIG A.CTL\r\nCOUNTERLEN 5\r\nVL!CONFIG b.ctl\r\n",
     {.len = 5, .control = "B.CTL"}},
    {"whole names, the value in any case", "matchnames whole\r\n", {.whole = true}},
    {"names anywhere, the default again", "MATCHNAMES WHOLE\r\nMATCHNAMES  Anywhere \r\n", {}},
    {"a lone LF ends a line", "COUNTERLEN 4\nCOUNTERLEFT <\n", {.left = "<", .len = 4}},
    {"line ends of every kind", "COUNTERLEN 4\r\nCOUNTERLEFT <\nCOUNTERRIGHT >\rDESCRIPTFILE A.B",
     {.left = "<", .right = ">", .len = 4, .descript = "A.B"}},
    {"CR alone ends a line", "COUNTERLEN 4\rCOUNTERLEFT <\r", {.left = "<", .len = 4}},
    {"0x1A ends the file", "COUNTERLEN 4\r\n\x1A" "COUNTERLEN 5\r\nFOO BAR\r\n", {.len = 4}},
    {"a line is cut at 255 characters, its rest is lost; the path keeps all of it and its backslash",
     "AREACFG " + std::string(247, 'a') + " EXTRA\r\nCOUNTERLEN 6", {.len = 6, .areas = {std::string(247, 'A') + "\\"}}},
};

class SettingsTest : public ::testing::Test {
 protected:
  kit::WorkingScratchDir dir;
};

// The order of the cases matters a little: "later lines win" leaves B.CTL and width 5, and the
// next case expects VOREL!.CTL and 3 again, which only a reading that resets the settings can
// give.
TEST_F(SettingsTest, ReadsEveryKey) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kit::writeFile("talox.cfg", c.cfg);
    std::string console = kit::captureConsole([] { readSettings("talox.cfg"); });
    // Compared whole, so a stray warning in a case that should read cleanly fails it too.
    EXPECT_EQ(console, "Reading Configuration...\r\n");
    const Expected& e = c.expected;
    EXPECT_EQ(settings.counterLeft.view(), e.left);
    EXPECT_EQ(settings.counterRight.view(), e.right);
    EXPECT_EQ(settings.counterLen, e.len);
    EXPECT_EQ(settings.descriptFile.view(), e.descript);
    EXPECT_EQ(settings.controlFile.view(), e.control);
    EXPECT_EQ(settings.createArea.view(), e.createArea);
    EXPECT_EQ(settings.createDescript.view(), e.createDescript);
    EXPECT_EQ(settings.matchWhole, e.whole);
    // Asserted, since the loop below would otherwise ask for areas the table may not hold; a wrong
    // count therefore ends the test and leaves out the later cases.
    ASSERT_EQ(areaTable.areaCount, static_cast<int>(e.areas.size()));
    for (size_t i = 0; i < e.areas.size(); ++i) {
      // Areas are numbered from 1, the expected list from 0.
      EXPECT_EQ(areaTable.area(static_cast<int>(i) + 1).view(), e.areas[i]) << "area " << i + 1;
    }
  }
}

TEST_F(SettingsTest, FullPathNamesTheFile) {
  kit::writeFile("elsewhere.cfg", "COUNTERLEN 9\r\n");
  kit::captureConsole([&] { readSettings(BoundedString(dir.path() + "/elsewhere.cfg")); });
  // 9 is not the default 3, so the value can only come from this file.
  EXPECT_EQ(settings.counterLen, 9);
}

// Each path carries the number of its line, so a lookup shows whether an area sits at its own
// place: area 800 must be C:\A800\.
std::string areaLines(int count) {
  std::string cfg;
  for (int i = 1; i <= count; ++i) cfg += "AREACFG C:\\A" + std::to_string(i) + "\r\n";
  return cfg;
}

TEST_F(SettingsTest, EightHundredAreasAtMost) {
  kit::writeFile("talox.cfg", areaLines(800));
  EXPECT_EQ(kit::captureConsole([] { readSettings("talox.cfg"); }), "Reading Configuration...\r\n");
  EXPECT_EQ(areaTable.areaCount, 800);
  EXPECT_EQ(areaTable.area(800).view(), "C:\\A800\\");

  // Two lines too many, 802 in all, yet one message: the warning is not repeated for each surplus
  // line, and the run goes on.
  kit::writeFile("talox.cfg", areaLines(801) + "AREACFG C:\\LAST\r\n");
  EXPECT_EQ(kit::captureConsole([] { readSettings("talox.cfg"); }),
            "Reading Configuration...\r\nToo many areas.\r\n");
  EXPECT_EQ(areaTable.areaCount, 800);
  // First and last entry together show that the surplus lines neither displaced nor overwrote an
  // area.
  EXPECT_EQ(areaTable.area(1).view(), "C:\\A1\\");
  EXPECT_EQ(areaTable.area(800).view(), "C:\\A800\\");
}

// The run ends through fatal: the console bytes (sent to a file by the
// child) and exit status 255.
class SettingsDeathTest : public SettingsTest {
 protected:
  // The message is given without its line end. The redirection happens inside the child, so the
  // parent's own output stays untouched; the empty pattern accepts whatever goes to stderr.
  void expectFatal(const std::string& cfg, const std::string& message) {
    kit::writeFile("talox.cfg", cfg);
    std::string out = dir.path() + "/console";
    EXPECT_EXIT(
        {
          kit::stdoutTo(out);
          readSettings("talox.cfg");
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(kit::readFile(out), "Reading Configuration...\r\n" + message + "\r\n");
  }
};

TEST_F(SettingsDeathTest, MissingOrDirectoryFile) {
  std::string out = dir.path() + "/console";
  EXPECT_EXIT(
      {
        kit::stdoutTo(out);
        readSettings("talox.cfg");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(out), "Reading Configuration...\r\nCannot read configuration file 'talox.cfg'\r\n");

  // On Linux a directory can be opened for reading and fails only when read, an error a missing
  // file does not produce; the message must be the same.
  std::filesystem::create_directory("dir.cfg");
  EXPECT_EXIT(
      {
        kit::stdoutTo(out);
        readSettings("dir.cfg");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(out), "Reading Configuration...\r\nCannot read configuration file 'dir.cfg'\r\n");
}

TEST_F(SettingsDeathTest, AreaOfMoreThanOneWord) {
  // Every line counts for the number, comments and ignored lines included.
  expectFatal("; areas\r\n\r\nCOUNTERLEN\r\nAREACFG c:\\files ;comment\r\n", "Error in 'talox.cfg':  Line 4");
  expectFatal("AREACFG c:\\my files\r\n", "Error in 'talox.cfg':  Line 1");
  expectFatal("AREACFG\tc:\\a\tc:\\b\r\n", "Error in 'talox.cfg':  Line 1");
  // With a TAB in front the key's last letter stays in front of the path.
  expectFatal("\tAREACFG c:\\files\r\n", "Error in 'talox.cfg':  Line 1");
}

TEST_F(SettingsDeathTest, WidthThatNoFieldCanHave) {
  // The run stops at the first bad width, whatever the lines behind it hold.
  struct Case { const char* what; const char* cfg; int line; };
  const Case cases[] = {
      {"a comment behind the number", "COUNTERLEN   3   ; three digits\r\n", 1},
      {"a TAB in front", "COUNTERLEN\t3\r\n", 1},
      {"a TAB in front of the key", "\tCOUNTERLEN 3\r\n", 1},
      {"a semicolon behind the key", "COUNTERLEN;3\r\n", 1},
      {"zero", "COUNTERLEN 0\r\n", 1},
      {"negative", "COUNTERLEN -1\r\n", 1},
      {"one too wide", "COUNTERLEN 254\r\n", 1},
      {"too wide in hex", "COUNTERLEN $FF\r\n", 1},
      {"a word", "COUNTERLEN three\r\n", 1},
      {"beyond 32 bits", "COUNTERLEN 4294967299\r\n", 1},
      {"a good width later does not help", "; widths\r\nCOUNTERLEN x\r\nCOUNTERLEN 3\r\n", 2},
      {"a bad width later stops as well", "COUNTERLEN 3\nAREACFG A\rCOUNTERLEN 0\r\nFOO BAR\r\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectFatal(c.cfg, "Error in 'talox.cfg':  Line " + std::to_string(c.line));
  }
}

// The value must be one of the two words as a whole; blanks around it are allowed, as a case above
// shows, but a trailing comment is part of the value.
TEST_F(SettingsDeathTest, MatchRuleThatIsNoneOfTheTwo) {
  struct Case { const char* what; const char* cfg; int line; };
  const Case cases[] = {
      {"another word", "AREACFG A\r\nMATCHNAMES EXACT\r\n", 2},
      {"a comment behind it", "MATCHNAMES WHOLE ; stricter\r\n", 1},
      {"two words", "MATCHNAMES WHOLE ANYWHERE\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectFatal(c.cfg, "Error in 'talox.cfg':  Line " + std::to_string(c.line));
  }
}

// This message carries no line number. The indented comment fails because it has further words,
// which makes ";" a key; the one-word "  ;old" among the cases is ignored.
TEST_F(SettingsDeathTest, UnknownKey) {
  expectFatal("COUNTERLEN 4\r\nFOO BAR\r\n", "Cannot find parameter's in file 'talox.cfg'");
  // A comment must start in the first column.
  expectFatal("  ; old setting\r\n", "Cannot find parameter's in file 'talox.cfg'");
}

}  // namespace
}  // namespace talox
