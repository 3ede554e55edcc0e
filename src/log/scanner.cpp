// The log scanner: reads the mailer's log from the saved offset, one line at a
// time, and turns it into request sessions.
#include <memory>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/commit.h"
#include "log/log.h"
#include "support/files.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

bool foundAny = false;
RequestSlots requestSlots;
int nextSlot = 1;
BoundedString currentLine;
BoundedString requestName;
int32_t logCarry = -1;

void RequestSlots::clear(int used) {
  for (int i = 1; i <= used && i <= requestSlotCount; ++i) slots[i] = std::string_view();
}

namespace {

const BoundedString searching = "SEARCHING";

// Whether `word` occurs in the upper-cased `line`. Most log lines hold no
// keyword, so each is looked for by its byte at `anchor`, which is rare in log
// text, and only then compared whole.
bool holds(const BoundedString& line, std::string_view word, size_t anchor) {
  return findFolded(line.view(), word, anchor, TextCase::upper) != std::string_view::npos;
}

// Records the name requested on the current line: the rest of the line behind
// the keyword, less the one character after it, resolved through the aliases
// and cut to its bare file name, the part behind the last "\\", "/" or ":"
// (an alias target may be written as a Unix path).
void recordRequest() {
  BoundedString text = currentLine;
  deleteText(text, 1, findText(searching, text) + 9);
  requestName = resolveAlias(settings.controlFile, text);
  if (requestName.empty()) requestName = text;
  int cut = 0;
  for (int i = 1; i <= requestName.size(); ++i) {
    char c = requestName.at(i);
    if (c == '\\' || c == '/' || c == ':') cut = i;
  }
  BoundedString bare = upperAscii(subText(requestName, cut + 1, BoundedString::maxCapacity));
  // "." and ".." are a directory and its parent, never a file: as a search
  // text they would find a dot in every line. Such a request names no file.
  if (bare == "." || bare == "..") bare = std::string_view();
  // An empty name still takes its slot: the slot stays empty and the next
  // request goes into the one behind it.
  if (nextSlot <= requestSlotCount) requestSlots.slots[nextSlot++] = bare;
}

// Where the line being handled begins: a run that fails on it commits the
// lines in front of it and saves its start (the next run handles it again,
// whole).
int32_t lineStart = 0;
// The start of the first line holding "SEARCHING" behind the last line
// holding "DONE," (or behind where this run began reading): the session the
// lines read so far leave open, -1 when none is. In front of the line being
// handled, and behind it.
int32_t openBefore = -1;
int32_t openAfter = -1;
// Lines in front of this offset were read, and counted, by an earlier run:
// they are read again only for the requests of the session they leave open.
int32_t countFrom = 0;

// A session open for longer than this is dropped rather than carried: a log
// whose sessions never end would otherwise be read again without end.
constexpr int32_t maxCarry = 1 << 20;

// What a state saved with `offset` carries: the distance back to the first
// request of the session still open there, -1 when none is.
int32_t carryFor(int32_t offset, int32_t openSince) {
  if (openSince < 0 || offset - openSince > maxCarry) return -1;
  return offset - openSince;
}

// The send lines a commit holds at most: a plan is committed behind the
// thousandth, so that a long log is counted in steps.
constexpr size_t commitEvery = 1000;

// What a failure saves. In the middle of a commit, what failedInCommit
// says. Else the lines in front of the failing one are committed, and its
// start is saved with the session open there: the next run counts nothing
// twice and misses nothing it can count. A failure while the part of the log
// an earlier run counted is read again saves nothing.
void saveProgress() {
  if (commitUnderWay()) {
    failedInCommit();
    return;
  }
  if (lineStart < countFrom) return;
  dropPlanFrom(lineStart);
  commitPlan(lineStart, carryFor(lineStart, openBefore));
  // The run ends with its own message either way; a save that fails leaves
  // the offset of the last commit, which holds every count made.
  if (!dryRun) (void)saveOffset("talox.ini", lineStart, carryFor(lineStart, openBefore));
}

// True when the saved offset stands at the start of a line of this log:
// behind a line end, or in front of a 0x1A byte (where earlier runs stopped).
// A seek or a read that fails ends the run: a fault of the machine is no
// sign of a rotated log, and reading it from its start would count it again.
bool atLineStart(TextFile& log, int32_t offset) {
  if (offset <= 0) return true;
  auto byteAt = [&](int32_t at) {
    if (!textSeek(log, at)) fatal(BoundedString("Cannot seek pointer in file '") + log.name + "'");
    const int byte = nextByte(log);
    guardIo(log.status, "read", log.name);
    return byte;  // -1 at the physical end
  };
  const int before = byteAt(offset - 1);
  if (before == '\r' || before == '\n') return true;
  return byteAt(offset) == 0x1A;
}

// 0x1A is an ordinary byte of the log: a request may name a file holding it,
// and the lines behind it are still read.
std::unique_ptr<TextFile> newLogFile() { return std::make_unique<TextFile>(defaultBlockSize, TextEnd::physical); }

// The log opened before the scan (openLogAhead), the name it was opened by,
// and how its open ended; null once the scan took it.
std::unique_ptr<TextFile> logAhead;
BoundedString logAheadName;
IoStatus logAheadStatus = 0;

}  // namespace

void openLogAhead(const BoundedString& logPath) {
  logAhead = newLogFile();
  logAheadName = logPath;
  logAheadStatus = openText(*logAhead, logPath);
}

IoStatus logOpenedAhead(const BoundedString& logPath) {
  if (!logAhead || !(logAheadName == logPath)) openLogAhead(logPath);
  return logAheadStatus;
}

IoStatus openLog(const BoundedString& logPath, std::unique_ptr<TextFile>& file) {
  if (logAhead && logAheadName == logPath) {
    file = std::move(logAhead);
    return logAheadStatus;
  }
  logAhead.reset();
  file = newLogFile();
  return openText(*file, logPath);
}

StartPlan planStart(TextFile& log, int32_t offset, int32_t carry) {
  StartPlan plan;
  FileInfo info;
  guardIo(textStatus(log, info), "stat", log.name);
  plan.size = info.size;
  // A log that is shorter than the saved offset was rotated or cut: it is a
  // new log, read from its start. So is a log in which the offset falls
  // inside a line: it was rotated and grew past the old offset before this
  // run. A state of the old format (nothing in its reserved field) may hold
  // an offset behind a line the mailer was still writing: it stands as it is.
  if (offset > 0 && offset > plan.size) {
    plan.start = StartPlan::Start::shorterLog;
  } else if (offset > 0 && carry != 0 && !atLineStart(log, offset)) {
    plan.start = StartPlan::Start::insideALine;
  } else {
    plan.start = carry == 0 ? StartPlan::Start::oldFormat : StartPlan::Start::asSaved;
  }
  plan.countFrom = plan.start == StartPlan::Start::shorterLog || plan.start == StartPlan::Start::insideALine ? 0 : offset;
  plan.readFrom = plan.countFrom;
  // The session the last run left open is read again from its first
  // request, for its requests only: its sends were counted then.
  if (plan.countFrom == offset && carry > 0 && carry <= offset && atLineStart(log, offset - carry)) {
    plan.readFrom = offset - carry;
  }
  return plan;
}

void scanLog(const BoundedString& logPath, bool countNothing) {
  std::unique_ptr<TextFile> file;
  if (openLog(logPath, file) != 0) fatal("Cannot open file: '" + logPath + "'");
  TextFile& log = *file;
  const StartPlan plan = planStart(log, logPosition, savedCarry);
  countFrom = countNothing ? INT32_MAX : plan.countFrom;
  logPosition = plan.readFrom;
  if (!textSeek(log, logPosition)) fatal("Cannot seek pointer in file '" + logPath + "'");
  currentLine = std::string_view();
  nextSlot = 1;
  lineStart = logPosition;
  openBefore = openAfter = -1;
  beginPlan();
  beginProgress(logPosition, plan.size);

  IoStatus status = 0;
  // Stopped by a signal, the run reads no further line: what it read is
  // counted and saved.
  while (stopSignal() == 0 && !atEnd(log, status)) {
    LineEnd ending;
    lineStart = logPosition;
    openBefore = openAfter;
    // Most lines lie whole in the loaded block, line end included: taken
    // from it as they stand.
    PeekedLine peeked;
    if (peekLine(log, BoundedString::maxCapacity, peeked)) {
      currentLine = peeked.text;
      consumePeeked(log, peeked);
      ending = LineEnd::lf;  // some line end: which one matters nowhere here
    } else if (readLine(log, currentLine, BoundedString::maxCapacity, &ending) != 0) {
      fatal("Cannot read from file '" + logPath + "'");
    }
    failureHook = saveProgress;
    // A last line without a line end is still being written by the mailer:
    // leave it, and the offset in front of it, for a later run.
    if (ending == LineEnd::fileEnd) {
      currentLine = std::string_view();
      break;
    }
    logPosition = textPos(log);
    if (logPosition < 0) fatal("Cannot read physical file pointer in file '" + logPath + "'");
    showProgress(logPosition);
    if (!countNothing) noteStopSignals();
    currentLine.upperInPlace();

    const bool request = holds(currentLine, "SEARCHING", 8);
    const bool done = holds(currentLine, "DONE,", 4);
    if (done) {
      openAfter = -1;
    } else if (request && openAfter < 0) {
      openAfter = lineStart;
    }
    if (request && !countNothing) recordRequest();
    if (lineStart >= countFrom && holdsSendKeyword(currentLine.view())) {
      planLine(lineStart, carryFor(lineStart, openBefore));
      matchSends();
    }
    if (done) {
      requestSlots.clear(nextSlot - 1);
      nextSlot = 1;
    }
    // A dry run writes nothing between its commits: it commits once, at
    // the end, with the same result.
    if (!dryRun && plannedLines() >= commitEvery) commitPlan(logPosition, carryFor(logPosition, openAfter));
  }
  endProgress();
  lineStart = logPosition;
  openBefore = openAfter;
  logCarry = carryFor(logPosition, openAfter);
  guardIo(status, "read", logPath.view());
  commitPlan(logPosition, logCarry);
  endPlan();
  if (closeText(log) != 0) fatal("Cannot close file '" + logPath + "'");
  // From here on a failure changes no state: the offset is saved only by
  // the end of a run that got this far.
  failureHook = nullptr;
}

}  // namespace talox
