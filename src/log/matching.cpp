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

namespace {

// One rewrite a send line asks for: the name to count in an area's list.
struct Rewrite {
  int32_t area;
  BoundedString name;
};

// What the current line sends of `name`: an exact name it reports reaches
// every area; a mask, each entry of an area's directory that it fits and
// that the line reports.
void planSends(const BoundedString& name, std::vector<Rewrite>& plan, std::vector<std::string>& entries) {
  if (name.view().find_first_of("*?") == std::string_view::npos) {
    if (!reportsSent(name)) return;
    for (int32_t i = 1; i <= areaTable.areaCount; ++i) plan.push_back({i, name});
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
      if (reportsSent(found)) plan.push_back({i, found});
    }
  }
}

// Every list the plan rewrites is checked, in the order of the rewrites,
// before the first is rewritten: the common failures (a missing list, an
// area where no TALOX.TMP can be made) then end the run with no list changed
// for the line, and the next run handles the line again, whole.
void checkAll(const std::vector<Rewrite>& plan) {
  if (plan.empty()) return;  // most send lines send nothing recorded
  std::vector<bool> checked(static_cast<size_t>(areaTable.areaCount) + 1, false);
  for (const Rewrite& r : plan) {
    if (checked[static_cast<size_t>(r.area)]) continue;
    checked[static_cast<size_t>(r.area)] = true;
    checkRewrite(r.area, listPathOf(r.area));
  }
}

void rewriteAll(const std::vector<Rewrite>& plan) {
  for (const Rewrite& r : plan) {
    currentArea = r.area;
    const std::string descPath = listPathOf(r.area);
    if (updateCounter(r.name, descPath)) reportCount(r.name, descPath);
  }
}

}  // namespace

void matchSends() {
  static std::vector<Rewrite> plan;
  static std::vector<std::string> entries;
  plan.clear();
  {
    // Looking and checking change nothing: the line's search of every area
    // and the checks of its lists are one moment.
    const LookupStretch looking;
    // The slots behind the next free one are empty.
    for (int i = 1; i < nextSlot && i <= requestSlotCount; ++i) {
      const BoundedString& name = requestSlots.slots[i];
      if (!name.empty()) planSends(name, plan, entries);
    }
    checkAll(plan);
  }
  rewriteAll(plan);
}

}  // namespace talox
