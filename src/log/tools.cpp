// The operator's tools beside the run: a check of everything a run needs,
// the state a next run starts from, and a first offset at the log's end.
// None of them counts a download.
#include <cerrno>
#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/commit.h"
#include "log/log.h"
#include "support/byte_file.h"
#include "support/files.h"
#include "support/name_search.h"
#include "support/paths.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

namespace {

int problems = 0;
bool permissionDenied = false;  // a problem's reason was the system's refusal

// One line per problem, for what a run finds in the board's files and
// settings: the problem, then what it makes of the run.
void problemLine(const std::string& text) {
  ++problems;
  consoleLine(BoundedString(text));
}

// One line per problem where a run would end: what a run would print there,
// and the system's reason.
void problem(std::string_view what, std::string_view path, IoStatus status, std::string_view closing = "'") {
  if (status == EACCES || status == EPERM) permissionDenied = true;
  problemLine(std::string(what).append(path).append(closing).append(": ").append(describeStatus(status)));
}

// "1", "1 and 2", "1, 2 and 3".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

std::string times(size_t n) { return n == 2 ? "twice" : std::to_string(n) + " times"; }

std::string quoted(std::string_view text) { return std::string("'").append(text).append("'"); }

// talox.ini as a run finds it: a problem wherever the run would end there.
void checkState() {
  ByteFile state;
  unsigned char raw[8];
  IoStatus st = 0;
  const StateFound found = openState(state, "talox.ini", raw, st);
  const bool opened = state.open;
  std::string tail;
  int32_t offset = 0, carry = 0;
  if (found == StateFound::saved && readRestBytes(state, tail) == 0 && journalPending(tail, offset, carry)) {
    consoleLine(pendingJournalLine);
  }
  if (opened) (void)closeBytes(state);  // a byte file holds nothing back: its close only releases the handle
  switch (found) {
    case StateFound::saved:
    case StateFound::tooShort:
      break;
    case StateFound::missing:
      // Made anew, never at the end of a link: a link to nothing fails.
      if ((st = newFileCanBeMade("talox.ini")) != 0) problem("Cannot create file 'TALOX.INI", "", st);
      break;
    case StateFound::noFile:
      problem("Cannot create file 'TALOX.INI", "", st);
      break;
    case StateFound::readOnly:
      problem("Cannot write to file 'TALOX.INI", "", opened ? fileWritable("talox.ini") : st);
      break;
    case StateFound::fault:
      problem("Cannot read from file 'TALOX.INI", "", st);
      break;
  }
}

void checkControlFile() {
  TextFile control;
  IoStatus st = openText(control, settings.controlFile);
  if (st == 0) {
    BoundedString line;
    while (st == 0 && !atEnd(control, st)) st = readLine(control, line, BoundedString::maxCapacity);
    IoStatus closing = closeText(control);
    if (st == 0) st = closing;
  }
  if (st != 0) {
    problem("Cannot read file '", settings.controlFile.view(), st);
    return;
  }
  // Every request of a run then prints "Too many aliases.", and the aliases
  // behind the first 150 resolve nothing.
  const int32_t aliases = aliasLineCount(settings.controlFile);
  if (aliases > maxAliases) {
    problemLine("Too many aliases: " + quoted(settings.controlFile.view()) + " holds " + std::to_string(aliases) +
                " ALIAS lines, a run uses only the first " + std::to_string(maxAliases));
  }
}

void checkLog(const BoundedString& logPath) {
  std::unique_ptr<TextFile> log;
  IoStatus st = openLog(logPath, log);
  if (st != 0) problem("Cannot open file: '", logPath.view(), st);
}

// A run prints "Too many areas." and counts nothing in the areas behind the
// first 800.
void checkAreaCount() {
  if (areaTable.lines <= maxAreas) return;
  problemLine("Too many areas: 'talox.cfg' holds " + std::to_string(areaTable.lines) +
              " AREACFG lines, a run uses only the first " + std::to_string(maxAreas));
}

void checkAreas() {
  for (int32_t i = 1; i <= areaTable.areaCount; ++i) {
    FileInfo directory;
    IoStatus st = fileStatus(areaTable.area(i), directory);
    if (st == 0 && !directory.isDirectory) st = ENOTDIR;
    if (st != 0) {
      problem("Cannot open directory '", areaTable.area(i).view(), st);
      continue;
    }
    std::string failing;
    st = rewriteProblem(i, listPathOf(i), failing);
    if (st != 0) problem("Cannot open file '", failing, st);
  }
}

// Areas that reach one directory: a run counts each download there once for
// every one of them. The directory is told by its device and inode, one that
// cannot be looked at by the real path its name resolves to. Returns one
// area for each directory, the first that reaches it, in area order.
std::vector<int32_t> checkSharedDirectories() {
  std::vector<int32_t> firsts;
  std::map<std::string, std::vector<int32_t>> reaching;  // directory -> its areas
  std::vector<const std::vector<int32_t>*> groups;        // in the order of their first areas
  for (int32_t i = 1; i <= areaTable.areaCount; ++i) {
    const ResolvedPath path(areaTable.area(i));
    FileInfo directory;
    const std::string key = fileStatus(path, directory) == 0 && directory.isDirectory
                                ? "i" + std::to_string(directory.device) + ":" + std::to_string(directory.inode)
                                : "p" + (path.status() == 0 ? path.real() : path.written());
    std::vector<int32_t>& areas = reaching[key];
    if (areas.empty()) {
      firsts.push_back(i);
      groups.push_back(&areas);
    }
    areas.push_back(i);
  }
  for (const std::vector<int32_t>* areas : groups) {
    if (areas->size() < 2) continue;
    const BoundedString& first = areaTable.area(areas->front());
    std::vector<std::string> names, numbers;
    bool oneName = true;
    for (int32_t area : *areas) {
      names.push_back(quoted(areaTable.area(area).view()));
      numbers.push_back(std::to_string(area));
      oneName = oneName && areaTable.area(area) == first;
    }
    const std::string which = oneName ? "Area " + names.front() + " is listed " + times(areas->size())
                                      : "Areas " + listed(names) + " name one directory";
    problemLine(which + " (areas " + listed(numbers) + "): a download there counts " + times(areas->size()));
  }
  return firsts;
}

// Reads the list of each area of `areas` line by line as a count tests its
// lines (the first 255 bytes of each), handing `onLine(area, head)` each
// line. A list that does not open or read is passed over: checkAreas names
// it. lookIntoLists reads them so once for every report on what they hold.
template <class OnLine>
void readLists(const std::vector<int32_t>& areas, OnLine&& onLine) {
  for (int32_t area : areas) {
    TextFile list(descriptionBlockSize, TextEnd::physical);
    if (openList(list, listPathOf(area)) != 0) continue;
    FileInfo info;
    // talox.cfg is never a list: a run refuses it.
    const bool config = textStatus(list, info) == 0 && configIdentity.inode != 0 && info.sameFile(configIdentity);
    BoundedString head;
    IoStatus st = 0;
    while (!config && !atEnd(list, st) && readLine(list, head, BoundedString::maxCapacity) == 0) {
      onLine(area, head.view());
    }
    (void)closeText(list);  // only read: its close loses nothing
  }
}

// The width of a counter field of another width than COUNTERLEN where a
// count looks for the field (the line's first COUNTERLEFT character), or 0:
// blanks and digits behind it, at least one digit, the digits in one run,
// then COUNTERRIGHT. A count never raises it, since COUNTERRIGHT must stand
// right behind COUNTERLEN characters. Only a file's own line is looked at,
// one that begins with another character than a blank or a TAB: a
// description's continuation line may hold "[1]" as text.
size_t otherFieldWidth(std::string_view head) {
  if (settings.counterLeft.empty() || settings.counterRight.empty()) return 0;
  const char left = settings.counterLeft.at(1), right = settings.counterRight.at(1);
  auto numberByte = [](char c) { return c == ' ' || (c >= '0' && c <= '9'); };
  if (numberByte(left) || numberByte(right) || head.empty() || head[0] == ' ' || head[0] == '\t') return 0;
  const size_t at = head.find(left);
  if (at == std::string_view::npos) return 0;
  bool digits = false, behindDigits = false;
  for (size_t i = at + 1; i < head.size(); ++i) {
    const char c = head[i];
    if (c == right) {
      const size_t width = i - at - 1;
      return digits && width != static_cast<size_t>(settings.counterLen) ? width : 0;
    }
    if (c == ' ') {
      behindDigits = digits;
    } else if (c < '0' || c > '9' || behindDigits) {
      return 0;
    } else {
      digits = true;
    }
  }
  return 0;
}

// Lists whose counter fields have another width than COUNTERLEN: a run
// counts nothing on those lines. One line per list, with how many lines and
// which widths.
using OtherWidths = std::map<int32_t, std::map<size_t, int64_t>>;  // area -> width -> lines

// What the reports need of the lists, read once: the lines of each list
// whose field has another width, and (where names count anywhere) every
// line that carries a field, its first 255 bytes.
struct ListsHold {
  OtherWidths otherWidths;
  std::vector<std::string> counted;
};

ListsHold lookIntoLists(const std::vector<int32_t>& areas) {
  ListsHold hold;
  readLists(areas, [&](int32_t area, std::string_view head) {
    if (const size_t width = otherFieldWidth(head); width != 0) ++hold.otherWidths[area][width];
    if (!settings.matchWhole && carriesCounterField(head)) hold.counted.emplace_back(head);
  });
  return hold;
}

void checkCounterWidths(const std::vector<int32_t>& areas, const OtherWidths& found) {
  for (int32_t area : areas) {
    auto list = found.find(area);
    if (list == found.end()) continue;
    std::vector<std::string> widths;
    int64_t lines = 0;
    for (const auto& [width, count] : list->second) {
      widths.push_back(std::to_string(width));
      lines += count;
    }
    problemLine(std::string(widths.size() == 1 ? "Counter fields of width " : "Counter fields of widths ") +
                listed(widths) + " in " + quoted(listPathOf(area)) + ": " + std::to_string(lines) +
                (lines == 1 ? " line" : " lines") + ", never counted under COUNTERLEN " +
                std::to_string(settings.counterLen));
  }
}

// Where a name counts anywhere, a name of a list that stands inside another
// line carrying a field (KEYS.ZIP in GL_KEYS.ZIP, T.LBR in XT.LBR) has that
// line raised at every download of it too. Says how many names do, and the
// worst few, so that the operator sees what MATCHNAMES WHOLE would change;
// it is how the board counts, not a problem. A name is the first word of a
// file's own line that carries a field.
void reportNamesInsideOthers(const std::vector<std::string>& counted) {
  if (settings.matchWhole) return;
  std::vector<std::string> names;
  {
    std::unordered_set<std::string> seen;
    const char left = settings.counterLeft.empty() ? '\0' : settings.counterLeft.at(1);
    for (std::string_view head : counted) {
      if (head.empty() || head[0] == ' ' || head[0] == '\t') continue;
      std::string name(head.substr(0, head.find_first_of(" \t")));
      if (name.find(left) != std::string::npos) continue;  // the field itself
      for (char& c : name) c = foldAscii(c);
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  if (names.empty()) return;
  // Every line a name stands in, and whether it stands whole there anywhere.
  const NameSearch search(names);
  std::vector<int64_t> inside(names.size(), 0), lastLine(names.size(), -1);
  std::vector<char> wholeThere(names.size(), 0);
  std::vector<size_t> onLine;
  int64_t lineNo = 0;
  for (std::string_view head : counted) {
    ++lineNo;
    onLine.clear();
    search.each(head, [&](size_t id, size_t at) {
      if (lastLine[id] != lineNo) {
        lastLine[id] = lineNo;
        wholeThere[id] = 0;
        onLine.push_back(id);
      }
      if (standsWhole(head, at, names[id].size(), names[id].find('.') != std::string::npos)) wholeThere[id] = 1;
    });
    for (size_t id : onLine) {
      if (!wholeThere[id]) ++inside[id];
    }
  }
  std::vector<size_t> nested;
  for (size_t id = 0; id < names.size(); ++id) {
    if (inside[id] > 0) nested.push_back(id);
  }
  if (nested.empty()) return;
  std::sort(nested.begin(), nested.end(), [&](size_t a, size_t b) {
    return inside[a] != inside[b] ? inside[a] > inside[b] : names[a] < names[b];
  });
  consoleLine(BoundedString(std::to_string(nested.size()) + " of the " + std::to_string(names.size()) +
                            " names of the lists stand inside other lines that carry a counter, and a download "
                            "raises those too; MATCHNAMES WHOLE would count them apart:"));
  for (size_t k = 0; k < nested.size() && k < 5; ++k) {
    const int64_t n = inside[nested[k]];
    consoleLine(BoundedString("  " + names[nested[k]] + " stands inside " + std::to_string(n) +
                              (n == 1 ? " line" : " lines")));
  }
}

// Whom the check acts as, when root started it: whom a run acts as.
void sayWhoChecks(const RunUser& who) {
  if (!who.root) return;
  const std::string user = who.switching ? who.entry.name : "root";
  noticeLine(BoundedString("Checking as " + quoted(user) + ", the user a run started by root acts as here" +
                           (who.switching ? " (the owner of " + quoted(who.namedBy) + ")." : ".")));
}

// After a refusal of the system: whose rights met it, and, where a run
// started by root would act as another user, to check as that user.
void sayWhosePermission(const RunUser& who) {
  if (!permissionDenied) return;
  if (who.root) {
    const std::string user = who.switching ? who.entry.name : "root";
    consoleLine(BoundedString("Permission denied: checked as " + quoted(user) +
                              ", the user a run started by root acts as here."));
    return;
  }
  const std::string runUser = rootRunUserFor("talox.cfg");
  if (runUser.empty()) return;
  consoleLine(BoundedString("Permission denied: checked as this user; a run started by root acts as " +
                            quoted(runUser) + " here: run as " + quoted(runUser) + " to check what a run sees."));
}

// A check ends with status 1 wherever a run would have ended.
[[noreturn]] void endCheck(int) { std::_Exit(1); }

}  // namespace

int checkBoard(const BoundedString& logPath, const RunUser& who) {
  problems = 0;
  permissionDenied = false;
  runEndHook = endCheck;
  sayWhoChecks(who);
  readSettings("talox.cfg");
  checkAreaCount();
  checkAreas();
  // The reports on the areas and on what their lists hold: each list once.
  const std::vector<int32_t> lists = checkSharedDirectories();
  const ListsHold hold = lookIntoLists(lists);
  checkCounterWidths(lists, hold.otherWidths);
  reportNamesInsideOthers(hold.counted);
  checkControlFile();
  checkLog(logPath);
  checkState();
  sayWhosePermission(who);
  runEndHook = nullptr;
  if (problems == 0) {
    noticeLine("\n\x04 No problem found.");
    return 0;
  }
  consoleLine("\n\x04 " + formatInt(problems) + (problems == 1 ? " problem found." : " problems found."));
  return 1;
}

void showStatus(const BoundedString& logPath) {
  {
    // Whether a run holds the directory's lock now, without waiting for it.
    TextFile config;
    if (openTextForLocking(config, "talox.cfg") == 0 && lockText(config, false) == LockResult::held) {
      consoleLine("A TALOX run in this directory is under way now.");
    }
    if (config.mode != FileMode::closed) (void)closeText(config);  // only opened to ask for the lock
  }
  int32_t offset = 0, carry = 0;
  std::string tail;
  const bool saved = peekState("talox.ini", offset, carry, &tail);
  if (!saved) {
    consoleLine("No offset saved in 'talox.ini': the next run counts the log from its start.");
  } else {
    consoleLine("Saved offset: " + formatInt(offset) + ", carry: " + formatInt(carry));
    if (journalPending(tail, offset, carry)) {
      consoleLine(pendingJournalLine);
      consoleLine("It saves offset " + formatInt(offset) + ", carry: " + formatInt(carry));
    }
  }
  // The log's line says what a run finds there, a log that does not open
  // too; the tool then ends as the run ends at it.
  std::unique_ptr<TextFile> log;
  if (IoStatus st = openLog(logPath, log); st != 0) {
    consoleLine("Log '" + logPath + "': " +
                (st == ENOENT ? BoundedString("missing") : "cannot be opened (" + BoundedString(describeStatus(st)) + ")"));
    fatal("Cannot open file: '" + logPath + "'");
  }
  if (!saved) {
    FileInfo info;
    guardIo(textStatus(*log, info), "stat", logPath.view());
    consoleLine("Log '" + logPath + "': " + formatInt(info.size) + " bytes");
    return;
  }
  if (offset < 0) fatal("Cannot seek pointer in file '" + logPath + "'");
  const StartPlan plan = planStart(*log, offset, carry);
  consoleLine("Log '" + logPath + "': " + formatInt(plan.size) + " bytes");
  switch (plan.start) {
    case StartPlan::Start::asSaved:
      consoleLine("The offset stands at a line start: the next run counts from there.");
      break;
    case StartPlan::Start::oldFormat:
      consoleLine("The state file is of the old format: the next run counts from the offset as it stands.");
      break;
    case StartPlan::Start::shorterLog:
      consoleLine("The log is shorter than the offset: it was rotated, the next run counts it from its start.");
      break;
    case StartPlan::Start::insideALine:
      consoleLine("The offset falls inside a line: the log was rotated, the next run counts it from its start.");
      break;
  }
  if (plan.readFrom < plan.countFrom) {
    consoleLine("Open session carried: its first request at offset " + formatInt(plan.readFrom) +
                ", read again for its requests.");
  } else {
    consoleLine("No open session carried.");
  }
}

void initState(const BoundedString& logPath) {
  // A log that does not open ends the tool as it ends a run, before
  // talox.ini is read or made: nothing is left behind.
  if (logOpenedAhead(logPath) != 0) fatal("Cannot open file: '" + logPath + "'");
  if (!readState("talox.ini")) createState();
  // A commit an interrupted run left is finished first, as a run does.
  finishInterruptedRun();
  // From the log's start, whatever was saved: only where sessions begin and
  // end is read.
  logPosition = 0;
  savedCarry = -1;
  scanLog(logPath, true);
  if (!writeState("talox.ini")) fatal("Cannot write to file 'TALOX.INI'");
  BoundedString saved = "\x04 Saved offset " + formatInt(logPosition) + ", the end of the log's last complete line";
  if (logCarry > 0) {
    saved = saved + ", with the session open from offset " + formatInt(logPosition - logCarry);
  }
  consoleLine(saved + ": nothing counted.");
}

}  // namespace talox
