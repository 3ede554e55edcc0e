// Matching the files a send line reports against the recorded requests, in
// every configured area. A request name from the log is only ever a search
// text or a mask for one area directory: it never names a file to open.
#include <string>
#include <vector>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/log.h"
#include "support/fold.h"

namespace talox {

namespace {

// The path of area i's list: the area's path and the description file's
// name, up to 255 characters each, held whole.
std::string listPath(int i) {
  std::string path(areaTable.area(i).view());
  return path.append(settings.descriptFile.view());
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = foldAscii(c);
  return out;
}

// The report line is cut at 255 characters like every console line; the
// list it names was found by its whole path.
void reportCount(const BoundedString& name, const std::string& descPath) {
  foundAny = true;
  consoleLine(BoundedString("\x04 FREQ '" + std::string(name.view()) + "' founded in '" + upper(descPath) + "'"));
}

}  // namespace

bool reportsSent(const BoundedString& name) {
  return findText(BoundedString("Z-SEND ") + name, currentLine) != 0 ||
         findText(BoundedString("H-SEND ") + name, currentLine) != 0;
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

void matchExact(const BoundedString& name) {
  if (!reportsSent(name)) return;
  // Every list is opened once before the first is rewritten, so that a list
  // that cannot be opened stops the run before any list changed for the name.
  for (int i = 1; i <= areaTable.areaCount; ++i) {
    const std::string descPath = listPath(i);
    if (!listOpens(descPath)) fatal(BoundedString("Cannot open file '" + descPath + "'"));
  }
  for (int i = 1; i <= areaTable.areaCount; ++i) {
    currentArea = i;
    const std::string descPath = listPath(i);
    if (updateCounter(name, descPath)) reportCount(name, descPath);
  }
}

void matchWildcard(const BoundedString& mask) {
  if (mask.view().find_first_of("/\\") != std::string_view::npos) return;  // fits nothing
  std::vector<std::string> names;
  for (int i = 1; i <= areaTable.areaCount; ++i) {
    currentArea = i;
    // A missing area lists nothing; one whose listing fails otherwise holds
    // names that are unknown, and counting none of them would pass the send
    // by for good.
    guardIo(listDirectory(areaTable.area(i), mask.view(), fitsMask, names), "list", areaTable.area(i).view());
    for (const std::string& entry : names) {
      BoundedString found = upperAscii(BoundedString(entry));
      if (!reportsSent(found)) continue;
      const std::string descPath = listPath(i);
      if (updateCounter(found, descPath)) reportCount(found, descPath);
    }
  }
}

}  // namespace talox
