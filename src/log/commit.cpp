// The plan and its commit. A send line changes no file: what it counts goes
// into the plan, in the order the counts are made (the line, its recorded
// names in slot order, an exact name in every area in area order, a mask's
// entries area by area). A commit then reads each list the plan's counts
// reach once, makes its counts on it one after another, each on the lines
// as the earlier ones left them (so the lists end as one rewrite per count
// would leave them), and rewrites a list only when a counter in it went up.
// What the scan printed meanwhile is held, and printed with the FREQ lines,
// in log order, once the lists are in place.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/commit.h"
#include "log/log.h"
#include "support/files.h"
#include "support/name_search.h"
#include "support/paths.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

namespace {

// A send line of the plan: where it begins, with the carry saved there, and
// its counts and the console lines held in front of it.
struct PlannedLine {
  int32_t start = 0;
  int32_t carry = -1;
  size_t firstCount = 0;  // its counts: planned[firstCount, next line's firstCount)
  size_t heldBefore = 0;  // held console lines printed in front of it
};

// A count as the line plans it: a name, in one area or (an exact name) in
// every area.
struct PlannedCount {
  uint32_t name;
  int32_t area;  // 0: every area
};

std::vector<PlannedLine> lines;
std::vector<PlannedCount> planned;
std::vector<std::string> names;  // upper case, each once
std::unordered_map<std::string, uint32_t> nameIds;
std::vector<std::string> held;   // console lines the scan printed
bool holding = false;

// A commit under way: how far its renames got, and whether it saved.
bool committing = false;
int64_t renamesBefore = 0;
int32_t commitEnd = 0, commitCarry = -1;
bool commitSaved = false;
bool journalBegun = false;

void holdLine(std::string_view text) { held.emplace_back(text); }

uint32_t nameId(const BoundedString& name) {
  std::string key(name.view());
  auto [at, added] = nameIds.try_emplace(key, static_cast<uint32_t>(names.size()));
  if (added) names.push_back(std::move(key));
  return at->second;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = foldAscii(c);
  return out;
}

// One count as the commit makes it: of a planned line, a name, an area.
struct Count {
  size_t line;
  uint32_t name;
  int32_t area;
};

// The download a count stands for: its send line in one area. Two areas
// that name one directory count each.
uint32_t sendOf(const Count& count) {
  return static_cast<uint32_t>(count.line) * static_cast<uint32_t>(areaTable.areaCount + 1) +
         static_cast<uint32_t>(count.area);
}

// The counts of one list, in the order they are made.
struct ListWork {
  int32_t area = 0;             // the first area that reaches it: its paths name the list and TALOX.TMP
  std::string entry;            // the entry its directory holds
  ListCounts counts;
  std::vector<size_t> countIds;  // the commit's count of each
  std::vector<char> raised;
};

// What names a list in this commit: the directory its area's path reaches
// (device and inode) and the entry found there, so that areas naming one
// directory share its list. A path whose directory cannot be told stands
// for itself.
using ListKey = std::tuple<uint64_t, uint64_t, std::string>;

ListKey keyOf(int32_t area) {
  const ResolvedPath list(listPathOf(area));
  FileInfo directory;
  if (list.status() == 0 && directoryStatus(list, directory) == 0) {
    const std::string& real = list.real();
    const size_t slash = real.find_last_of('/');
    return {directory.device, directory.inode, slash == std::string::npos ? real : real.substr(slash + 1)};
  }
  return {0, 0, listPathOf(area)};
}

// Saves where the next run starts: the lists replaced so far are made
// durable first.
void saveCommitted(int32_t offset, int32_t carry) {
  if (dryRun) return;
  syncTouchedDirectories();
  if (!saveOffset("talox.ini", offset, carry)) fatal("Cannot write to file 'TALOX.INI'");
}

void forget() {
  lines.clear();
  planned.clear();
  names.clear();
  nameIds.clear();
}

}  // namespace

void beginPlan() {
  forget();
  held.clear();
  committing = false;
  holding = true;
  consoleHold = holdLine;
  // A stop signal gives up a commit's wait for a lock only before its first
  // rename; after it, the commit is finished first.
  waitAbandoned = [] { return stopSignal() != 0 && committing && replacementCount() == renamesBefore; };
}

void planLine(int32_t start, int32_t carry) {
  PlannedLine line;
  line.start = start;
  line.carry = carry;
  line.firstCount = planned.size();
  line.heldBefore = held.size();
  lines.push_back(line);
}

void planExact(const BoundedString& name) { planned.push_back({nameId(name), 0}); }

void planFound(int32_t area, const BoundedString& name) { planned.push_back({nameId(name), area}); }

void dropPlanFrom(int32_t start) {
  while (!lines.empty() && lines.back().start >= start) {
    planned.resize(lines.back().firstCount);
    lines.pop_back();
  }
}

size_t plannedLines() { return lines.size(); }

void commitPlan(int32_t end, int32_t carry) {
  // The counts in the order they are made, an exact name spread over every
  // area.
  std::vector<Count> counts;
  for (size_t l = 0; l < lines.size(); ++l) {
    const size_t stop = l + 1 < lines.size() ? lines[l + 1].firstCount : planned.size();
    for (size_t c = lines[l].firstCount; c < stop; ++c) {
      if (planned[c].area != 0) {
        counts.push_back({l, planned[c].name, planned[c].area});
      } else {
        for (int32_t a = 1; a <= areaTable.areaCount; ++a) counts.push_back({l, planned[c].name, a});
      }
    }
  }
  // Each list once, its counts in their order.
  const NameSearch search(names, settings.matchWhole);
  std::vector<ListWork> lists;
  std::map<ListKey, size_t> listOf;
  std::vector<size_t> listOfArea(static_cast<size_t>(areaTable.areaCount) + 1, SIZE_MAX);
  {
    const LookupStretch looking;
    for (size_t i = 0; i < counts.size(); ++i) {
      size_t& known = listOfArea[static_cast<size_t>(counts[i].area)];
      if (known == SIZE_MAX) {
        ListKey key = keyOf(counts[i].area);
        auto [at, added] = listOf.try_emplace(key, lists.size());
        if (added) {
          lists.emplace_back();
          lists.back().area = counts[i].area;
          lists.back().entry = std::get<2>(key);
          lists.back().counts.search = &search;
        }
        known = at->second;
      }
      ListWork& list = lists[known];
      list.counts.names.push_back(counts[i].name);
      list.counts.sends.push_back(sendOf(counts[i]));
      list.countIds.push_back(i);
    }
  }

  // First a look at every list: the first send line, in log order, whose
  // counts reach a list that cannot be read, or raise a counter in one whose
  // directory takes no TALOX.TMP, fails, and the commit holds only the
  // lines in front of it.
  size_t failing = lines.size();
  ListLook failure;
  for (ListWork& list : lists) {
    ListLook look;
    (void)lookAtList(list.area, list.counts, list.raised, look);  // `raised` and `look` say it all
    size_t at = lines.size();
    if (look.failed) {
      at = counts[list.countIds[look.count == SIZE_MAX ? 0 : look.count]].line;
    } else {
      for (size_t k = 0; k < list.raised.size(); ++k) {
        if (!list.raised[k]) continue;
        const std::string tmp = inArea(list.area, "TALOX.TMP");
        if (temporaryCanBeMade(tmp) != 0) {
          at = counts[list.countIds[k]].line;
          look.failed = true;
          look.message = BoundedString(std::string("Cannot open file '").append(tmp).append("'"));
        }
        break;
      }
    }
    if (at < failing) {
      failing = at;
      failure = look;
    }
  }
  // The counts of the failing line and behind it are not made.
  for (ListWork& list : lists) {
    size_t kept = 0;
    while (kept < list.countIds.size() && counts[list.countIds[kept]].line < failing) ++kept;
    list.counts.names.resize(kept);
    list.counts.sends.resize(kept);
    list.countIds.resize(kept);
    list.raised.resize(kept);
  }

  // Then each list that gains a count is rewritten once, its counts made on
  // what it holds by then.
  committing = true;
  commitSaved = false;
  journalBegun = false;
  renamesBefore = replacementCount();
  commitEnd = failing < lines.size() ? lines[failing].start : end;
  commitCarry = failing < lines.size() ? lines[failing].carry : carry;
  std::vector<ListWork*> gaining;
  for (ListWork& list : lists) {
    bool gains = false;
    for (char r : list.raised) gains = gains || r != 0;
    if (gains) gaining.push_back(&list);
  }
  // A list reached through a symbolic link is read as it stood before the
  // commit's first rename: it is rewritten first (and becomes a file of its
  // own), before the list it led to is replaced.
  std::stable_partition(gaining.begin(), gaining.end(), [](const ListWork* list) {
    const ResolvedPath path(listPathOf(list->area));
    return path.status() == 0 && isSymbolicLink(path);
  });
  if (!dryRun && !gaining.empty()) {
    // The journal knows the commit before its first TALOX.TMP is made.
    std::vector<JournalEntry> entries;
    for (const ListWork* list : gaining) {
      JournalEntry entry{list->area, listPathOf(list->area), list->entry, {}, list->counts.sends};
      for (uint32_t name : list->counts.names) entry.names.push_back(&names[name]);
      entries.push_back(std::move(entry));
    }
    beginJournal(commitEnd, commitCarry, entries);
    journalBegun = true;
    for (uint32_t j = 0; j < gaining.size(); ++j) {
      const std::unique_ptr<RewriteJournal> journal = journalOfList(j);
      if (!rewriteList(gaining[j]->area, gaining[j]->counts, gaining[j]->raised, journal.get())) {
        // Stopped by a signal while it waited for a list's lock, before its
        // first rename: nothing of the commit is counted.
        dropJournal();
        committing = false;
        endBySignal();
      }
    }
  }
  const bool replaced = replacementCount() != renamesBefore;
  if (replaced || failing < lines.size()) saveCommitted(commitEnd, commitCarry);
  commitSaved = true;

  // What the lines in front of the failing one printed, and their FREQ
  // lines, in log order.
  std::vector<std::vector<size_t>> raisedBy(lines.size());
  for (const ListWork& list : lists) {
    for (size_t k = 0; k < list.countIds.size(); ++k) {
      if (list.raised[k]) raisedBy[counts[list.countIds[k]].line].push_back(list.countIds[k]);
    }
  }
  consoleHold = nullptr;
  size_t printed = 0;
  auto printHeld = [&](size_t upTo) {
    for (; printed < upTo && printed < held.size(); ++printed) consoleLine(BoundedString(held[printed]));
  };
  for (size_t l = 0; l < failing; ++l) {
    printHeld(lines[l].heldBefore);
    std::vector<size_t>& raisedHere = raisedBy[l];
    std::sort(raisedHere.begin(), raisedHere.end());
    for (size_t c : raisedHere) {
      foundAny = true;
      const std::string list = upper(listPathOf(counts[c].area));
      consoleLine(BoundedString("\x04 FREQ '" + names[counts[c].name] + "' founded in '" + list + "'"));
    }
  }
  const bool failed = failing < lines.size();
  printHeld(failed ? lines[failing].heldBefore : held.size());
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(printed));
  committing = false;
  forget();
  if (holding) consoleHold = holdLine;
  if (failed) {
    failureHook = nullptr;  // what the failure saves is saved
    failure.end();
  }
}

void endPlan() {
  holding = false;
  consoleHold = nullptr;
  for (const std::string& line : held) consoleLine(BoundedString(line));
  held.clear();
  forget();
}

bool commitUnderWay() { return committing; }

void failedInCommit() {
  consoleHold = nullptr;
  committing = false;
  // Before the commit's first rename nothing of it is counted: the journal
  // goes, and the offset stays where the last save put it. Once a list was
  // replaced, the journal stays: the next run finishes the commit.
  if (commitSaved || !journalBegun || replacementCount() != renamesBefore) return;
  dropJournal();
}

}  // namespace talox
