// Matching the files a send line reports against the recorded requests, in
// every configured area. A request name from the log is only ever a search
// text or a mask for one area directory: it never names a file to open.
#include <string>
#include <vector>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/commit.h"
#include "log/log.h"
#include "support/name_search.h"
#include "support/paths.h"
#include "support/text.h"

namespace talox {

namespace {

// The words of a log line that report a file as sent, each followed by a
// blank and the name. The scan's quick test of a line and the sent test
// both read this table, so a word added here is both found and matched.
constexpr std::string_view sendKeywords[] = {"Z-SEND", "H-SEND"};

// The tail the keywords share ("-SEND"): the quick test looks for it alone.
constexpr std::string_view sharedTail() {
  std::string_view tail = sendKeywords[0];
  for (std::string_view word : sendKeywords) {
    while (tail.size() > word.size() || word.substr(word.size() - tail.size()) != tail) tail.remove_prefix(1);
  }
  return tail;
}
constexpr std::string_view sendTail = sharedTail();
static_assert(!sendTail.empty(), "the quick test needs a tail the send keywords share");

// Whether `keyword` and a blank and `name` stand in the current line, with
// the name whole there when the settings ask for whole names.
bool sentBy(std::string_view keyword, const BoundedString& name) {
  const BoundedString needle = BoundedString(keyword) + " " + name;
  if (!settings.matchWhole) return findText(needle, currentLine) != 0;
  const std::string_view line = currentLine.view();
  const bool holdsDot = name.view().find('.') != std::string_view::npos;
  const size_t skip = keyword.size() + 1;  // the name stands behind the keyword's blank
  for (size_t at = line.find(needle.view()); at != std::string_view::npos; at = line.find(needle.view(), at + 1)) {
    if (standsWhole(line, at + skip, needle.size() - skip, holdsDot)) return true;
  }
  return false;
}

}  // namespace

bool holdsSendKeyword(std::string_view line) {
  for (size_t from = 0; from < line.size();) {
    const size_t at = findFolded(line.substr(from), sendTail, 0, TextCase::upper);
    if (at == std::string_view::npos) return false;
    const size_t end = from + at + sendTail.size();
    for (std::string_view word : sendKeywords) {
      if (end >= word.size() && line.substr(end - word.size(), word.size()) == word) return true;
    }
    from += at + 1;
  }
  return false;
}

bool reportsSent(const BoundedString& name) {
  for (std::string_view keyword : sendKeywords) {
    if (sentBy(keyword, name)) return true;
  }
  return false;
}

bool fitsMask(std::string_view mask, std::string_view name) {
  if (mask.find_first_of("/\\") != std::string_view::npos) return false;
  // A name without a dot is matched as if it ended in one.
  const bool addDot = name.find('.') == std::string_view::npos;
  const size_t length = name.size() + (addDot ? 1 : 0);
  auto at = [&](size_t i) { return i < name.size() ? name[i] : '.'; };
  // Glob matching with one point to come back to after the last "*".
  size_t m = 0, s = 0, starAt = std::string_view::npos, resumeAt = 0;
  while (s < length) {
    if (m < mask.size() && mask[m] == '*') {
      starAt = m++;
      resumeAt = s;
    } else if (m < mask.size() && (mask[m] == '?' || foldAscii(mask[m]) == foldAscii(at(s)))) {
      ++m;
      ++s;
    } else if (starAt != std::string_view::npos) {
      m = starAt + 1;
      s = ++resumeAt;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

namespace {

// What the current line sends of `name`: an exact name it reports reaches
// every area; a mask, each entry of an area's directory that it fits and
// that the line reports.
void planSends(const BoundedString& name, std::vector<std::string>& entries, std::vector<char>& reached) {
  if (name.view().find_first_of("*?") == std::string_view::npos) {
    if (!reportsSent(name)) return;
    planExact(name);
    reached.assign(reached.size(), 1);
    return;
  }
  if (name.view().find_first_of("/\\") != std::string_view::npos) return;  // fits nothing
  for (int32_t i = 1; i <= areaTable.areaCount; ++i) {
    // A missing area lists nothing; one whose listing fails otherwise holds
    // names that are unknown, and counting none of them would pass the send
    // by for good.
    guardIo(listDirectory(areaTable.area(i), name.view(), fitsMask, entries), "list", areaTable.area(i).view());
    for (const std::string& entry : entries) {
      BoundedString found = upperAscii(BoundedString(entry));
      if (!reportsSent(found)) continue;
      planFound(i, found);
      reached[static_cast<size_t>(i)] = 1;
    }
  }
}

}  // namespace

void matchSends() {
  static std::vector<std::string> entries;
  static std::vector<char> reached;
  reached.assign(static_cast<size_t>(areaTable.areaCount) + 1, 0);
  // The line's search of every area is one moment.
  const LookupStretch looking;
  // The slots behind the next free one are empty.
  for (int i = 1; i < nextSlot && i <= requestSlotCount; ++i) {
    const BoundedString& name = requestSlots.slots[i];
    if (!name.empty()) planSends(name, entries, reached);
  }
  // The names of every list the line's counts reach are looked up at the
  // line: a directory on the way that cannot be listed ends the run here.
  for (int32_t i = 1; i <= areaTable.areaCount; ++i) {
    if (reached[static_cast<size_t>(i)]) ResolvedPath list(listPathOf(i));
  }
}

}  // namespace talox
