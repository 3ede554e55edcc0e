// The operator's tools beside the run: a check of everything a run needs,
// the state a next run starts from, and a first offset at the log's end.
// None of them counts a download.
#include <memory>
#include <string>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/log.h"

namespace talox {

namespace {

int problems = 0;

// One line per problem: what a run would print there, and the system's
// reason.
void problem(std::string_view what, std::string_view path, IoStatus status, std::string_view closing = "'") {
  ++problems;
  consoleLine(BoundedString(std::string(what).append(path).append(closing).append(": ").append(
      describeStatus(status))));
}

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
  if (opened) closeBytes(state);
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
  if (st != 0) problem("Cannot read file '", settings.controlFile.view(), st);
}

void checkLog(const BoundedString& logPath) {
  std::unique_ptr<TextFile> log;
  IoStatus st = openLog(logPath, log);
  if (st != 0) problem("Cannot open file: '", logPath.view(), st);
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

// A check ends with status 1 wherever a run would have ended.
[[noreturn]] void endCheck(int) { std::_Exit(1); }

}  // namespace

int checkBoard(const BoundedString& logPath) {
  problems = 0;
  runEndHook = endCheck;
  readSettings("talox.cfg");
  checkAreas();
  checkControlFile();
  checkLog(logPath);
  checkState();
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
    if (config.mode != FileMode::closed) closeText(config);
  }
  int32_t offset = 0, carry = 0;
  std::string tail;
  if (!peekState("talox.ini", offset, carry, &tail)) {
    consoleLine("No offset saved in 'talox.ini': the next run counts the log from its start.");
    return;
  }
  consoleLine("Saved offset: " + formatInt(offset) + ", carry: " + formatInt(carry));
  if (journalPending(tail, offset, carry)) {
    consoleLine(pendingJournalLine);
    consoleLine("It saves offset " + formatInt(offset) + ", carry: " + formatInt(carry));
  }
  std::unique_ptr<TextFile> log;
  if (openLog(logPath, log) != 0) fatal("Cannot open file: '" + logPath + "'");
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
