// Which directory entries a mask fits, and which names a send line reports.
#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace talox {
namespace {

struct MaskCase {
  const char* mask;
  const char* name;
  bool fits;
};

const MaskCase maskCases[] = {
    {"*", "README", true},
    {"*", ".profile", true},
    {"*.*", "README", true},  // a name without a dot is matched as if it ended in one
    {"*.", "README", true},
    {"*.", "A.ZIP", false},
    {"README.*", "README", true},
    {"READ?E.*", "README", true},
    {"READ?E", "README", false},
    {"README*", "README", true},
    {"*.ZIP", "ZIP", false},
    {"*.ZIP", "a.zip", true},  // ASCII case ignored on both sides
    {"*.zip", "A.ZIP", true},
    {"A.ZIP", "a.zip", true},
    {"*.ZIP", "A.ZIP.BAK", false},
    {"*.ZIP*", "A.ZIP.BAK", true},
    {"?.ZIP", "A.ZIP", true},
    {"?.ZIP", "AB.ZIP", false},  // "?" is exactly one byte
    {"??.ZIP", "A.ZIP", false},
    {"A?C", "A.C", true},        // also a dot
    {"*.*", ".profile", true},   // a dot file
    {"*.", ".profile", false},
    {".*", ".profile", true},
    {"A*B*C.ZIP", "AXXBYYC.ZIP", true},
    {"A*B.ZIP", "AXB.ZIPB.ZIP", true},  // the star has to give back what it took
    {"A*B.ZIP", "AXBXC.ZIP", false},
    {"*AB.ZIP", "AAB.ZIP", true},
    {"*A*A*A.*", "AA.X", false},
    {"A*B*C", "AXXBYYC", false},  // as if it were AXXBYYC.
    {"**.ZIP", "A.ZIP", true},
    {"*.Z?P", "A.ZIP", true},
    {"\xE4*", "\xC4X", false},  // bytes above 0x7F are not folded
    {"*/*", "X", false},        // a mask never reaches another directory
    {"*\\*", "X", false},
    {"..\\*", "X", false},
    {"/", "X", false},
};

TEST(MatchingTest, FitsMask) {
  for (const MaskCase& c : maskCases) {
    EXPECT_EQ(fitsMask(c.mask, c.name), c.fits) << "mask '" << c.mask << "', name '" << c.name << "'";
  }
}

struct SentCase {
  const char* line;
  const char* name;
  bool sent;
};

const SentCase sentCases[] = {
    {"+ 12:00 Z-SEND ALLFILES.ZIP 12345 BYTES", "ALLFILES.ZIP", true},
    {"+ 12:00 H-SEND ALLFILES.ZIP 12345 BYTES", "ALLFILES.ZIP", true},
    {"Z-SEND ALLFILES.ZIP", "ALLFILES.ZIP", true},               // at the very start and end
    {"+ Z-SEND C:\\IN\\ALLFILES.ZIP", "ALLFILES.ZIP", false},    // a path in front of the name
    {"+ Z-SEND  ALLFILES.ZIP", "ALLFILES.ZIP", false},           // two blanks
    {"+ Z-SEND\tALLFILES.ZIP", "ALLFILES.ZIP", false},           // a TAB is no blank
    {"+ Z-SENDALLFILES.ZIP", "ALLFILES.ZIP", false},
    {"+ Z-SEND ALLFILES.ZIP", "ALLFILES", true},                 // a prefix of the sent name
    {"+ Z-SEND ALLFILES.ZIP", "FILES.ZIP", false},               // not directly behind the keyword
    {"+ Z-SEND ALL", "ALLFILES.ZIP", false},
    {"+ X-SEND ALLFILES.ZIP", "ALLFILES.ZIP", false},
    {"+ Z-SEND OTHER.ZIP, H-SEND ALLFILES.ZIP", "ALLFILES.ZIP", true},  // anywhere in the line
    {"+ SENT ALLFILES.ZIP Z-SEND", "ALLFILES.ZIP", false},
};

TEST(MatchingTest, ReportsSent) {
  for (const SentCase& c : sentCases) {
    currentLine = c.line;
    EXPECT_EQ(reportsSent(c.name), c.sent) << "line '" << c.line << "', name '" << c.name << "'";
  }
  // A pattern that reaches the very end of a full line still counts.
  std::string full(255 - 19, '+');
  currentLine = BoundedString(full + "Z-SEND ALLFILES.ZIP");
  ASSERT_EQ(currentLine.size(), 255);
  EXPECT_TRUE(reportsSent("ALLFILES.ZIP"));
  EXPECT_FALSE(reportsSent("ALLFILES.ZIPX"));
}

}  // namespace
}  // namespace talox
