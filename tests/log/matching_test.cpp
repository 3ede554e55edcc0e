// Which directory entries a mask fits, and which names a send line reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/scratch.h"
#include "config/config.h"
#include "driver/driver.h"
#include "log/log.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"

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

// The scan's quick test finds exactly the lines whose send words the sent
// test knows: a line it passes over could never report a name as sent.
TEST(MatchingTest, QuickTestFindsEverySendWord) {
  const struct {
    const char* line;
    bool holds;
  } cases[] = {
      {"Z-SEND A.ZIP", true},        {"  10:00 H-SEND A.ZIP 1024", true}, {"-SEND A.ZIP", false},
      {"X-SEND A.ZIP", false},        {"Z-SEN A.ZIP", false},               {"-SEND Z-SEND", true},
      {"ZH-SEND", true},              {"", false},                          {"Z--SEND", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdsSendKeyword(c.line), c.holds) << c.line;
    currentLine = c.line;
    if (!c.holds) {
      EXPECT_FALSE(reportsSent("A.ZIP")) << c.line;
    }
  }
}

// A listing that fails for another reason than a missing or unreadable
// directory: the entries are unknown, not absent. The run ends with the
// runtime error report and its status, whether the listing was a mask's or
// that of a lookup in any case, and the offset saved is that of the send it
// could not count; the list stays as it was.
std::string failingDirectory;  // the real directory whose listing fails
IoStatus failingStatus = 0;
IoStatus listOrFail(const char* path, std::vector<std::string>& names) {
  if (failingDirectory == path) {
    names.assign(1, "a.zip");  // names read before the failure are no listing
    return failingStatus;
  }
  return posixPlatform().listDirectory(path, names);
}

struct ListingFailure {
  const char* what;
  const char* area;     // as configured
  const char* onDisk;   // the area's directory
  const char* request;
  const char* failing;  // the real directory, in the working directory
  IoStatus status;
  const char* reported;  // the tail of the report, a regular expression
};

const ListingFailure listingFailures[] = {
    {"a mask's area listing", "AREA", "AREA", "*.ZIP", "AREA", EIO,
     "Runtime error 5 at list of 'AREA\\\\': Input/output error"},
    {"a lookup on the way to an exact name's list", "FILES\\AREA", "FILES/area", "A.ZIP", "FILES", EMFILE,
     "Runtime error 24 at list of '/.*/FILES': Too many open files"},
    {"a lookup on the way to a mask's area", "FILES\\AREA", "FILES/area", "*.ZIP", "FILES", ENOMEM,
     "Runtime error 12 at list of '/.*/FILES': Cannot allocate memory"},
};

TEST(MatchingDeathTest, FailedListingEndsTheRunBeforeTheSend) {
  const std::string firstSession = "SEARCHING NONE.ZIP\r\nDONE,\r\n";
  for (const ListingFailure& c : listingFailures) {
    SCOPED_TRACE(c.what);
    kit::WorkingScratchDir dir;
    const std::string list = "A.ZIP [001] the file\r\n";
    kit::writeFile("talox.cfg", "AREACFG " + std::string(c.area) + "\r\n");
    kit::writeFile("VOREL!.CTL", "");
    kit::writeFile(std::string(c.onDisk) + "/FILES.BBS", list);
    kit::writeFile(std::string(c.onDisk) + "/A.ZIP", "zip");
    kit::writeFile("talox.ini", std::string(8, '\0'));
    kit::writeFile("vorel.log", firstSession + "SEARCHING " + c.request + "\r\nZ-SEND A.ZIP\r\nDONE,\r\n");
    // Relative paths are resolved from the working directory's own path.
    failingDirectory = std::filesystem::canonical(dir.path()).string() + "/" + c.failing;
    failingStatus = c.status;
    EXPECT_EXIT(
        {
          kit::stdoutTo(dir.path() + "/console");
          Platform table = posixPlatform();
          table.listDirectory = listOrFail;
          platform = &table;
          reportLookupFailures();
          readSettings("talox.cfg");
          if (!readState("talox.ini")) std::_Exit(3);
          scanLog("vorel.log");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(c.status), c.reported);
    // The send line is saved, with the way back to its request.
    const size_t request = std::string("SEARCHING ").size() + std::string(c.request).size() + 2;
    EXPECT_EQ(kit::readFile("talox.ini"), std::string(1, static_cast<char>(firstSession.size() + request)) +
                                              std::string(3, '\0') + std::string(1, static_cast<char>(request)) +
                                              std::string(3, '\0'));
    EXPECT_EQ(kit::readFile(std::string(c.onDisk) + "/FILES.BBS"), list);
    EXPECT_FALSE(std::filesystem::exists(std::string(c.onDisk) + "/TALOX.TMP"));
  }
}

}  // namespace
}  // namespace talox
