// The search of many names at once, and which names stand whole.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/name_search.h"

namespace talox {
namespace {

// Which names a text holds: one byte and longer names, names sharing their
// first bytes, ASCII case ignored (bytes 128 and up only as themselves),
// names at the very start and end, and names longer than the text.
TEST(NameSearchTest, FindsEveryNameTheTextHolds) {
  const NameSearch search({"A", "AB.ZIP", "AC.ZIP", "ZIP", "\xC9T\xC9", "LONGER THAN THE TEXT", "B"});
  struct Case {
    std::string text;
    std::vector<char> found;
  };
  const Case cases[] = {
      {"ab.zip [001]", {1, 1, 0, 1, 0, 0, 1}},
      {"xac.zip", {1, 0, 1, 1, 0, 0, 0}},
      {"\xC9t\xC9", {0, 0, 0, 0, 1, 0, 0}},
      {"\xE9T\xE9", {0, 0, 0, 0, 0, 0, 0}},
      {"zi", {0, 0, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0, 0}},
      {"longer than the text", {1, 0, 0, 0, 0, 1, 0}},
  };
  std::vector<char> found;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    search.find(c.text, found);
    EXPECT_EQ(found, c.found);
    bool any = false;
    for (char f : c.found) any = any || f != 0;
    EXPECT_EQ(search.any(c.text), any);
  }
}

// Whole names: the byte in front and the byte behind are no name bytes
// (letters, digits, 128-255, !#$%&'()-@^_`{}~), and a name holding a dot is
// not followed by another one; a name without a dot may be.
TEST(NameSearchTest, WholeNamesStandApart) {
  const NameSearch search({"KEYS.ZIP", "ALLFILES", "LS.C", "FOO.TAR", "\xC9T\xC9.ZIP", "C"}, true);
  struct Case {
    std::string text;
    std::vector<char> found;
  };
  const Case cases[] = {
      {"gl_keys.zip [001]", {0, 0, 0, 0, 0, 0}},
      {"GL_KEYS.ZIP KEYS.ZIP", {1, 0, 0, 0, 0, 0}},
      {"keys.zip", {1, 0, 0, 0, 0, 0}},
      {"(keys.zip)", {0, 0, 0, 0, 0, 0}},
      {"[keys.zip] ALLFILES.ZIP", {1, 1, 0, 0, 0, 0}},
      {"ALLFILESX.ZIP ALLFILES2", {0, 0, 0, 0, 0, 0}},
      {"LS.COM", {0, 0, 0, 0, 0, 0}},
      {"LS.C, LS.COM", {0, 0, 1, 0, 0, 1}},  // a dot in front parts names
      {"FOO.TAR.GZ", {0, 0, 0, 0, 0, 0}},
      {"FOO.TAR", {0, 0, 0, 1, 0, 0}},
      {"\xC9T\xC9.ZIP \xE9\xC9T\xC9.ZIP", {0, 0, 0, 0, 1, 0}},
      {"\xE9\xC9T\xC9.ZIP", {0, 0, 0, 0, 0, 0}},
      {"C.DOC BASIC.DOC", {0, 0, 0, 0, 0, 1}},
      {"BASIC", {0, 0, 0, 0, 0, 0}},
      {"C", {0, 0, 0, 0, 0, 1}},
  };
  std::vector<char> found;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    search.find(c.text, found);
    EXPECT_EQ(found, c.found);
    bool any = false;
    for (char f : c.found) any = any || f != 0;
    EXPECT_EQ(search.any(c.text), any);
  }
}

}  // namespace
}  // namespace talox
