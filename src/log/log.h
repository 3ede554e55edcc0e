// Log processing: the saved log offset, the scanner that follows the mailer's
// request sessions, the matching of sent files against the requests in
// every file area, and the operator's tools. What a send counts goes into
// the plan of commit.h; counting on a list is the description-file module's
// job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "support/byte_file.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

constexpr int requestSlotCount = 150;
// A recorded name holds 255 characters, as the log line it comes from.
constexpr int requestNameCapacity = BoundedString::maxCapacity;

// The names requested in the current session, slots 1 to 150 (0 is unused);
// an empty slot holds the empty text, and so does the slot of a request that
// names no file.
struct RequestSlots {
  FixedString<requestNameCapacity> slots[requestSlotCount + 1];
  // Empties slots 1 to `used`; the slots behind them are empty already.
  void clear(int used = requestSlotCount);
};

extern int32_t logPosition;         // offset of the next unread byte of the log
// The carry read with the offset: the distance back to the first request of
// the session the last run left open, -1 for none, 0 for a state file of the
// old format (which carried nothing and may stand behind a half-written line).
extern int32_t savedCarry;
// The carry for logPosition once the scan is done, saved with it.
extern int32_t logCarry;
extern bool foundAny;               // a counter went up during this run
extern RequestSlots requestSlots;   // the requests of the current session
extern int nextSlot;                // where the next request goes; 151 = full
extern BoundedString currentLine;   // the log line being handled, upper case
extern BoundedString requestName;   // the request being recorded

// What stands under the state file's name, as a run judges it.
enum class StateFound {
  saved,     // eight bytes or more, open for reading and writing
  missing,   // nothing, or a link to nothing: a run makes the file anew
  tooShort,  // fewer than eight bytes, open for reading and writing: a run empties it
  noFile,    // a directory, FIFO, socket or device: a run cannot make the file
  readOnly,  // a file the user running may not write, or may not open at all (a link of another's too)
  fault,     // any other failure to open or read it: a fault, no missing file
};
// Opens `fileName` as readState does (for reading and writing where the
// file allows it, else for reading; a symbolic link followed only when
// root, the user running or the file's owner owns it) and reads its first 8
// bytes into `raw`. `status` is the open's or the read's; `raw` holds the
// bytes when it is 0. `file` stays open when the open succeeded.
[[nodiscard]] StateFound openState(ByteFile& file, const BoundedString& fileName, unsigned char* raw, IoStatus& status);
// Prints its notice and reads the saved offset from the first 8 bytes of
// `fileName` into logPosition. The file stays open for the save. False when
// the file is missing (a link to nothing included), shorter than 8 bytes, or
// a directory, FIFO, socket or device. A file the run may not write (or not
// open) ends the run with "Cannot write to file 'TALOX.INI'", any other
// failure to open or read it with the runtime error report, before anything
// is counted.
[[nodiscard]] bool readState(const BoundedString& fileName);
// Prints its notice, leaves an empty talox.ini and sets logPosition to 0: a
// short file that readState opened is emptied through its handle, else the
// file is created anew, never through a link. A file that cannot be created
// ends the run. A dry run makes nothing: its notice says the file would be
// created, and it fails only where the run would.
void createState();
// Prints its notice and writes logPosition and logCarry over the old
// content of `fileName` (through the handle readState opened, when it did),
// cuts it to 8 bytes and makes it durable, the directory entry too when this
// run created the file. False when any step failed.
[[nodiscard]] bool writeState(const BoundedString& fileName);

// Writes `offset` and `carry` as writeState does, without a notice, and
// cuts a journal behind them; the file stays open.
[[nodiscard]] bool saveOffset(const BoundedString& fileName, int32_t offset, int32_t carry);
// The journal: the bytes of talox.ini behind its first 8, through the handle
// readState (or createState) opened. readJournal reads them all; appendJournal
// writes `bytes` at offset `at` and makes them durable; cutJournal cuts the
// file to `length` bytes and makes that durable. The status of the step that
// failed.
[[nodiscard]] IoStatus readJournal(std::string& tail);
[[nodiscard]] IoStatus appendJournal(int64_t at, std::string_view bytes);
[[nodiscard]] IoStatus cutJournal(int64_t length);
// Makes sure talox.ini holds its 8 bytes (the offset and carry the run
// started from) before a journal is written behind them; false when they
// cannot be written.
[[nodiscard]] bool ensureStateHead();
// Reads the offset and carry that `fileName` holds, as readState opens it
// (read-only where that is all the file allows) and without a notice; false
// when it is missing or short. Where a run would end at it (no file under
// the name, one it cannot read, a fault), ends as the run ends.
// `tail`, when given, receives the bytes behind the first 8 (a journal).
[[nodiscard]] bool peekState(const BoundedString& fileName, int32_t& offset, int32_t& carry, std::string* tail = nullptr);
// Closes talox.ini when readState or createState left it open and nothing
// was saved: a later save opens the file by its name again.
void closeState();

// Opens the log now, with the rights the run has now, for the scan to read:
// scanLog(logPath) then takes this file instead of opening the path again,
// and reports an open that failed as it reports its own. Nothing is printed
// here.
void openLogAhead(const BoundedString& logPath);
// How the open of the log opened ahead by `logPath` ended, opening it ahead
// first when it was not: for a tool that must know the log opens before it
// makes anything (--init).
[[nodiscard]] IoStatus logOpenedAhead(const BoundedString& logPath);

// Reads the log from logPosition to its end, recording requests and counting
// the files that are reported as sent. When savedCarry names the start of a
// session left open in front of logPosition, that part is read first for its
// requests alone (its sends were counted by the run that saved it). Returns
// with logPosition behind the last complete line read and logCarry set for
// it; every failure ends the run. A run that fails once the first line
// behind the carried part was read first makes the lists it replaced durable
// and saves the failing line's start, when no list was replaced for it, else
// the offset behind it, each with its carry: the next run counts nothing
// twice and knows the open session's requests.
// With `countNothing`, the whole stretch is read only for where sessions
// begin and end: nothing is recorded or counted, and logCarry is set as a run
// would set it there.
void scanLog(const BoundedString& logPath, bool countNothing = false);

// Where a run starts reading a log, for the saved `offset` and `carry`: how
// the saved offset is taken, where counting begins and where reading begins
// (in front of it when a session carried from the last run is read again).
struct StartPlan {
  enum class Start {
    asSaved,      // the offset stands at a line start of this log
    oldFormat,    // a state of the old format: the offset is taken as it stands
    shorterLog,   // the log is shorter than the offset: rotated, read from its start
    insideALine,  // the offset falls inside a line: rotated, read from its start
  };
  Start start = Start::asSaved;
  int64_t size = -1;      // the log's size
  int32_t countFrom = 0;  // the first line whose sends are counted
  int32_t readFrom = 0;   // the first line read
};
// The operator's tools. checkBoard reads talox.cfg (with the run's lock) and
// looks, changing nothing, at every area (its directory, its list, whether
// TALOX.TMP can be made there), the control file, the log and talox.ini: one
// console line per problem, with the system's reason; and at what makes a
// run count wrong without ending it: more areas or aliases than the tables
// hold, areas that reach one directory, counter fields of another width.
// `who` is whom a run started by root acts as: the check says so, and after
// a refusal whose rights met it. 0 when there is no problem, 1 when there is
// any (also where talox.cfg stops it).
[[nodiscard]] int checkBoard(const BoundedString& logPath, const RunUser& who);
// Prints what talox.ini holds and what the next run makes of it in this log:
// the offset and carry, the log's size, whether the offset stands at a line
// start, the session carried. Writes nothing. A log that does not open: its
// line says so, and the tool ends as a run ends there ("Cannot open file:
// '...'", status 255).
void showStatus(const BoundedString& logPath);
// Saves the offset behind the log's last complete line, with the carry of
// the session still open there, counting nothing, and says so. After
// readSettings; it opens the log first (one that does not open ends it
// with "Cannot open file: '...'", talox.ini neither read nor made), then
// reads talox.ini (or creates it) and finishes an interrupted run's commit.
void initState(const BoundedString& logPath);

// Opens the log as scanLog does (the file opened ahead, when it was); the
// open's status.
[[nodiscard]] IoStatus openLog(const BoundedString& logPath, std::unique_ptr<TextFile>& file);
// The plan for the open `log`; moves its read position. A failure to stat,
// seek or read the log ends the run ("Cannot seek pointer in file '...'" for
// a seek, else the runtime error report).
StartPlan planStart(TextFile& log, int32_t offset, int32_t carry);

// Whether the upper-cased `line` holds a word that reports a file as sent
// ("Z-SEND", "H-SEND"): the quick test in front of the matching.
[[nodiscard]] bool holdsSendKeyword(std::string_view line);
// True when `currentLine` reports `name` as sent: "Z-SEND " or "H-SEND "
// directly followed by the name, anywhere in the line (the name whole
// there, under MATCHNAMES WHOLE).
[[nodiscard]] bool reportsSent(const BoundedString& name);
// Plans what the current line reports as sent of the recorded names, in
// slot order: a sent exact name in the description file of every area, each
// sent entry of an area's directory that a mask fits in that area's list.
// The line must have been begun with planLine. A mask lists every area's
// directory now; a listing that fails ends the run at this line.
void matchSends();

// Whether a directory entry's name fits a mask: "*" any run of bytes, "?" one
// byte, ASCII case ignored; a name without a dot is matched as if it ended in
// one. A mask holding a directory separator fits nothing.
[[nodiscard]] bool fitsMask(std::string_view mask, std::string_view name);

}  // namespace talox
