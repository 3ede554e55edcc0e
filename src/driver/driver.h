// The program driver's shared services: console output, the end of a run
// through fatal or a runtime error report, and the stopwatch. The stages of a
// run live in their own modules; this one only fixes how they talk and stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

// Writes `text` and CR LF to the console, byte for byte (as consoleMode
// says). A failed write ends the run with the runtime error report.
void consoleLine(const BoundedString& text);
// Writes `text` without a line end; the next write completes the line.
void consoleText(const BoundedString& text);
// consoleLine for the message that ends a run (fatal, a command line that
// cannot be run): the error priority in the journal.
void endingLine(const BoundedString& text);

// How console lines are written.
enum class ConsoleMode {
  asIs,     // byte for byte, CR LF behind each line (a terminal, a pipe, a file)
  journal,  // standard output is the journal: one LF-ended line for each
            // line of text, no CR, no 0x04 (nor the blank behind it), no
            // empty line, and a priority in front as sd-daemon(3) has it:
            // "<3>" the message that ends a run, "<4>" a table that
            // overflowed, "<5>" a FREQ line, "<6>" the rest
  plain,    // the journal's lines without the priorities, for scripts
};
extern ConsoleMode consoleMode;
// Sets consoleMode once, before anything is printed: plain when asked,
// else journal when JOURNAL_STREAM ("device:inode", as the service manager
// sets it) names what standard output is, else asIs. Standard error's lines
// carry a priority ("<3>" an error, "<4>" a warning) when it is the journal
// that variable names, and end in a bare LF in the modes other than asIs.
void chooseConsoleMode(bool plain);

// True when the run was asked to be quiet: the banner, the progress notices,
// the summary and the working time are left out, so that a run from cron says
// something only when it counted a download or met a problem. Set once, by
// the entry point, before anything is printed.
extern bool quietConsole;
// When set, consoleLine hands each line to it instead of printing it: the
// scan's lines are held until the commit prints them in log order. fatal
// and the runtime error report clear it before their message.
using ConsoleHold = void (*)(std::string_view text);
extern ConsoleHold consoleHold;
// A line that a quiet run leaves out: as consoleLine, or nothing when
// quietConsole is set.
void noticeLine(const BoundedString& text);
// Writes `text` and LF to standard error, for what the command line says
// that the run passes over. A failed write is ignored: it changes nothing.
void warningLine(std::string_view text);
// The system's description of a status, or the program's own for its codes.
const char* describeStatus(IoStatus status);

// True for a dry run: it reads what a run reads and prints what a run
// prints, but writes no list, no TALOX.TMP and no talox.ini. Set once, by
// the entry point, before anything is read.
extern bool dryRun;

// SIGTERM, SIGINT and SIGHUP (a unit stopped, Ctrl-C, a terminal gone):
// catchStopSignals installs their handler, which ends the run at once by the
// signal's default action until noteStopSignals is called (when the scan has
// read its first line); from then on stopSignal tells the signal that
// arrived (0: none), the scan reads no further line, and the run ends by
// endBySignal once it has counted and saved what it read. Console failures
// are ignored once a signal arrived.
void catchStopSignals();
void noteStopSignals();
[[nodiscard]] int stopSignal();
[[noreturn]] void endBySignal();

// Prints `message` as one console line and ends the process with status 255.
// Nothing is closed or deleted; what is saved is up to failureHook. A
// message of an operation the system may refuse on the file it names
// between quotes (it begins "Cannot open file", "Cannot create file",
// "Cannot read from", "Cannot read file", "Cannot read configuration file",
// "Cannot write to file", "Cannot close file", "Cannot seek pointer",
// "Cannot rename temporary file" or "Cannot change to directory") is
// followed on standard error by the reason line, when the system refused an
// operation on that file or on the directory that holds it (systemRefusals, the
// latest such): "talox: ", the real path made absolute, ": " and the
// system's description of the code.
[[noreturn]] void fatal(const BoundedString& message);

// For the operations that have no message of their own: a non-zero `status`
// ends the run at once with "Runtime error N" and a short tail naming
// `operation` and `file` on standard error, and exit status N; then the
// reason line as fatal has it, for a refusal with that code on `file` (for
// 101, no room: the system's reason a write found none).
void guardIo(IoStatus status, const char* operation, std::string_view file);
[[noreturn]] void runtimeError(IoStatus status, const char* operation, std::string_view file);
// The refusal that explains an end of the run on the file `named` (a path as
// the program holds it: either separator, any case): the latest of
// systemRefusals on that file or on the directory that holds it, compared
// name by name from the end with ASCII case ignored, with `status` unless it
// is 0. False when there is none.
[[nodiscard]] bool refusalOf(std::string_view named, IoStatus status, Refusal& found);

// Makes a path lookup that cannot list a directory on its way (an I/O error,
// no handle or memory left; see lookupFailureHook in support/paths.h) end
// the run at once with the runtime error report for "list" and the real
// directory: the entry a name reaches is unknown then, and no file may be
// taken for it. The entry point calls it before anything is read.
void reportLookupFailures();

// Called once by fatal and by the runtime error report, before the message:
// lets the log scan save how far it got. Cleared before the call, so that a
// failure inside it ends the run without calling it again.
using FailureHook = void (*)();
extern FailureHook failureHook;

// Called instead of ending the process, when set, by fatal (status 255) and
// by the runtime error report (status N): lets a fuzz target go on with the
// next input. It must not return; if it does, the process ends as usual.
using RunEndHook = void (*)(int status);
extern RunEndHook runEndHook;

// --- whom a run started by root acts as ----------------------------------------

// The user a run takes on before it reads talox.cfg.
struct RunUser {
  bool root = false;       // started by root: the way in was checked, talox.cfg opened
  bool switching = false;  // false: the run goes on as the user it was started as
  uint32_t user = 0;
  UserEntry entry;         // its name, primary group and groups, as the user database gives them
  std::string namedBy;     // what named it: the working directory's absolute path, or talox.cfg
  // talox.cfg as a run by root opened it, for the settings to lock and read
  // (nothing read from it yet); `configStatus` says why it is not open.
  std::shared_ptr<TextFile> config;
  IoStatus configStatus = ENOENT;
};

// Enters the -C `directories` in turn and tells whom the run acts as. A run
// that is not root enters them by name and changes nothing else. A run
// started by root (real and effective user id 0) enters them name by name
// through handles, sees every directory and link it passes and every
// directory above the one it ends in, and opens `configName` once (a link
// only as openList follows one); it takes on the owner of the working
// directory when that is another user, in a directory of root's the owner
// of talox.cfg when that is another user, else it stays root. Every
// directory and link on the way, the working directory and talox.cfg must be
// root's or that user's, and none may be written by group or others (a
// directory with the sticky bit only on the way); a talox.cfg of root's must
// have one name and not be reached through a link. Ends the run through
// fatal for a directory that cannot be entered ("Cannot change to directory
// '...'"), a way others may change ("Cannot run as root in a directory
// others may write"), an effective root with another real user (a
// set-user-id install) and a user the user database does not know ("Cannot
// switch to the owner of '...'").
RunUser chooseRunUser(const std::vector<const char*>& directories, const BoundedString& configName);
// Enters the -C `directories` in turn by name, as a run that reads nothing
// there may (the usage line); one that cannot be entered ends the run with
// "Cannot change to directory '...'".
void enterDirectoriesByName(const std::vector<const char*>& directories);
// Takes on the user `who` names, for good; nothing when it names none. A
// step that fails ends the run through fatal ("Cannot switch to the owner of
// '...'").
void becomeRunUser(const RunUser& who);
// For a tool started by another user than root: whom a run started by root
// in the working directory would act as (its owner, else, in a directory of
// root's, the owner of `configName`, else root), by its name in the user
// database, else its number; the empty text when that is the user running or
// the directory cannot be looked at. The way in is not judged.
std::string rootRunUserFor(const BoundedString& configName);

// --- progress of a long scan ------------------------------------------------

// A one-line indicator on standard error of how far the scan of a long log
// got (the bytes read, the percentage and the rate), for an operator who
// watches a run on a terminal. beginProgress shows it when standard error
// is a terminal, the console is asIs and not quiet, and more than
// progressThreshold bytes lie between `from` and the log's `size`; it is
// drawn at once, then again at every step of progressStep bytes that comes
// a quarter of a second (readClock) or more after the last drawing, or
// first after a console line, which erases it before it is written.
// endProgress erases it for good.
constexpr int64_t progressThreshold = 16 * 1024 * 1024;
constexpr int64_t progressStep = 1024 * 1024;
void beginProgress(int64_t from, int64_t size);
void endProgress();
// The offset at which showProgress next looks at the clock; INT64_MAX
// while no indicator is shown.
extern int64_t progressDue;
void redrawProgress(int64_t at);
// Tells the indicator that the scan has read up to offset `at`.
inline void showProgress(int64_t at) {
  if (at >= progressDue) redrawProgress(at);
}

// --- stopwatch ---------------------------------------------------------------

// The local time of day in hundredths of a second since midnight (0 to
// 8639999). Tests replace it to cross midnight.
using ClockReading = int32_t (*)();
extern ClockReading readClock;
[[nodiscard]] int32_t systemClock();

constexpr int32_t hundredthsPerDay = 8640000;

// Stores the clock reading as the start of timer 0 or 1.
void startTimer(int timer);
// The time since the timer's start, modulo one day, as "HH:MM:SS,hh".
BoundedString elapsedText(int timer);
// Writes elapsedText and ends the console line.
void printElapsed(int timer);

}  // namespace talox
