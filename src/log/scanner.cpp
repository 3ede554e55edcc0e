// The log scanner: reads the mailer's log from the saved offset, one line at a
// time, and turns it into request sessions.
#include "config/config.h"
#include "driver/driver.h"
#include "log/log.h"

namespace talox {

bool foundAny = false;
RequestSlots requestSlots;
int nextSlot = 1;
BoundedString currentLine;
BoundedString requestName;

void RequestSlots::clear() {
  for (BoundedString& slot : slots) slot = std::string_view();
}

namespace {

const BoundedString searching = "SEARCHING";

// Records the name requested on the current line: the rest of the line behind
// the keyword, less the one character after it, resolved through the aliases
// and cut to its bare file name.
void recordRequest() {
  BoundedString text = currentLine;
  deleteText(text, 1, findText(searching, text) + 9);
  requestName = resolveAlias(settings.controlFile, text);
  if (requestName.empty()) requestName = text;
  int cut = 0;
  for (int i = 1; i <= requestName.size(); ++i) {
    if (requestName.at(i) == '\\' || requestName.at(i) == ':') cut = i;
  }
  BoundedString bare = upperAscii(subText(requestName, cut + 1, BoundedString::maxCapacity));
  // An empty name still takes its slot: the slot stays empty and the next
  // request goes into the one behind it.
  if (nextSlot <= requestSlotCount) requestSlots.slots[nextSlot++] = bare;
}

void checkSends() {
  for (int i = 1; i <= requestSlotCount; ++i) {
    const BoundedString& name = requestSlots.slots[i];
    if (name.empty()) continue;
    if (name.view().find_first_of("*?") != std::string_view::npos) {
      matchWildcard(name);
    } else {
      matchExact(name);
    }
  }
}

}  // namespace

void scanLog(const BoundedString& logPath) {
  TextFile log;
  if (openText(log, logPath) != 0) fatal("Cannot open file: '" + logPath + "'");
  // A log that is shorter than the saved offset was rotated or cut: it is a
  // new log, read from its start.
  int64_t size = textSize(log);
  if (logPosition > 0 && size >= 0 && logPosition > size) logPosition = 0;
  if (!textSeek(log, logPosition)) fatal("Cannot seek pointer in file '" + logPath + "'");
  currentLine = std::string_view();
  nextSlot = 1;

  BoundedString line;
  IoStatus status = 0;
  while (!atEnd(log, status)) {
    LineEnd ending;
    if (readLine(log, line, BoundedString::maxCapacity, &ending) != 0) {
      fatal("Cannot read from file '" + logPath + "'");
    }
    // A last line without a line end is still being written by the mailer:
    // leave it, and the offset in front of it, for a later run.
    if (ending == LineEnd::fileEnd) break;
    currentLine = upperAscii(line);
    logPosition = textPos(log);
    if (logPosition < 0) fatal("Cannot read physical file pointer in file '" + logPath + "'");

    if (findText(searching, currentLine) != 0) recordRequest();
    if (findText("Z-SEND", currentLine) != 0 || findText("H-SEND", currentLine) != 0) checkSends();
    if (findText("DONE,", currentLine) != 0) {
      requestSlots.clear();
      nextSlot = 1;
    }
  }
  guardIo(status, "read", logPath.view());
  if (closeText(log) != 0) fatal("Cannot close file '" + logPath + "'");
}

}  // namespace talox
