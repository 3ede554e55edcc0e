// Log processing: the saved log offset, the scanner that follows the mailer's
// request sessions, and the matching of sent files against the requests in
// every file area. Counting itself is the description-file module's job.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/support.h"

namespace talox {

constexpr int requestSlotCount = 150;
constexpr int requestNameCapacity = 12;

// The names requested in the current session, slots 1 to 150 (0 is unused);
// an empty slot holds the empty text.
struct RequestSlots {
  FixedString<requestNameCapacity> slots[requestSlotCount + 1];
  // Empties slots 1 to `used`; the slots behind them are empty already.
  void clear(int used = requestSlotCount);
};

extern int32_t logPosition;         // offset of the next unread byte of the log
extern bool foundAny;               // a counter went up during this run
extern RequestSlots requestSlots;   // the requests of the current session
extern int nextSlot;                // where the next request goes; 151 = full
extern BoundedString currentLine;   // the log line being handled, upper case
extern BoundedString requestName;   // the request being recorded

// Prints its notice and reads the saved offset from the first 8 bytes of
// `fileName` into logPosition. False when the file is missing, short or
// unreadable.
bool readState(const BoundedString& fileName);
// Prints its notice, leaves an empty talox.ini and sets logPosition to 0; a
// file that cannot be created ends the run.
void createState();
// Prints its notice and writes logPosition and four zero bytes over the old
// content of `fileName`, cuts it to 8 bytes and makes it durable. False when
// any step failed.
bool writeState(const BoundedString& fileName);

// Writes `offset` and four zero bytes as writeState does, without a notice.
bool saveOffset(const BoundedString& fileName, int32_t offset);

// Gives `fileName`, when it is a state file an earlier run as root left (a
// regular file of root's with no other name), to `user` and `group`, so that
// the runs as that user go on with it. Anything else under the name is left
// as it is, and so is the file when it cannot be given: a run as the user
// then reports what it cannot read or write as usual. Nothing is printed.
void handOverState(const BoundedString& fileName, uint32_t user, uint32_t group);

// Opens the log now, with the rights the run has now, for the scan to read:
// scanLog(logPath) then takes this file instead of opening the path again,
// and reports an open that failed as it reports its own. Nothing is printed
// here.
void openLogAhead(const BoundedString& logPath);

// Reads the log from logPosition to its end, recording requests and counting
// the files that are reported as sent. Returns with logPosition behind the
// last complete line read; every failure ends the run. A run that fails once
// the first line was read first makes the lists it replaced durable and saves
// where the session being handled began, when no list was replaced since
// then, else where the failing line begins: the next run counts nothing
// twice.
void scanLog(const BoundedString& logPath);

// True when `currentLine` reports `name` as sent: "Z-SEND " or "H-SEND "
// directly followed by the name, anywhere in the line.
bool reportsSent(const BoundedString& name);
// A sent exact name is counted in the description file of every area.
void matchExact(const BoundedString& name);
// Each entry of an area's directory that fits `mask` and is reported as sent
// is counted in that area's description file.
void matchWildcard(const BoundedString& mask);
// Whether a directory entry's name fits a mask: "*" any run of bytes, "?" one
// byte, ASCII case ignored; a name without a dot is matched as if it ended in
// one. A mask holding a directory separator fits nothing.
bool fitsMask(std::string_view mask, std::string_view name);

}  // namespace talox
