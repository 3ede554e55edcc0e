// Console output and the two ways a run ends early. Output goes straight to
// standard output with CR LF line ends; nothing is buffered, so what a run
// printed before it stopped is on the console. Where standard output is the
// journal, or plain lines are asked for, each line is written as Linux tools
// write theirs; the indicator of a long scan stands on standard error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>

#include "driver/driver.h"
#include "support/byte_file.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

namespace {

constexpr int consoleHandle = 1;
constexpr int errorHandle = 2;

IoStatus writeAll(int handle, std::string_view bytes) {
  int32_t written = 0;
  return writeToHandle(handle, bytes.data(), static_cast<int32_t>(bytes.size()), written);
}

// The module's own codes must be matched first, since strerror knows only the system's error
// numbers.
const char* describe(IoStatus status) {
  switch (status) {
    case ioShortRead: return "fewer bytes could be read than asked for";
    case ioShortWrite: return "fewer bytes could be written than given (no room)";
    case ioNotOpen: return "the file is not open";
    case ioNotReading: return "the file is not open for reading";
    case ioNotWriting: return "the file is not open for writing";
    default: return std::strerror(status);
  }
}

// The priorities of sd-daemon(3), the digit between "<" and ">".
constexpr char errorPriority = '3';
constexpr char warningPriority = '4';
constexpr char noticePriority = '5';
constexpr char infoPriority = '6';

// Standard error is the journal: its lines carry a priority.
bool errorsToJournal = false;

// --- the indicator of a long scan ----------------------------------------------

struct Progress {
  bool on = false;     // the scan shows it
  bool shown = false;  // it stands on the terminal now
  int64_t from = 0;
  int64_t size = 0;
  int32_t started = 0;  // readClock at the scan's start
  int32_t drawn = 0;    // readClock at the last drawing
  size_t width = 0;     // of what stands on the terminal
};
Progress progress;

// Hundredths of a second from `start` to `now`, across midnight too.
int32_t hundredthsSince(int32_t start, int32_t now) {
  const int32_t e = now - start;
  return e < 0 ? e + hundredthsPerDay : e;
}

constexpr double bytesPerMiB = 1024.0 * 1024.0;

std::string progressText(int64_t at, int32_t now) {
  const int64_t done = std::max<int64_t>(0, at - progress.from);
  const int64_t total = std::max<int64_t>(1, progress.size - progress.from);
  // The mailer may append while the scan reads.
  const int64_t percent = std::min<int64_t>(100, done * 100 / total);
  const int32_t elapsed = hundredthsSince(progress.started, now);
  char text[128];
  const int n = std::snprintf(text, sizeof text, "Reading the log: %.1f of %.1f MiB, %lld%%", done / bytesPerMiB,
                              total / bytesPerMiB, static_cast<long long>(percent));
  std::string line(text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
  if (elapsed > 0) {
    const int m = std::snprintf(text, sizeof text, ", %.1f MiB/s", done / bytesPerMiB / (elapsed / 100.0));
    line.append(text, static_cast<size_t>(std::clamp(m, 0, static_cast<int>(sizeof text) - 1)));
  }
  return line;
}

// Writes on standard error over what stands there; a failure is of no
// consequence for the run, and is ignored.
void drawProgress(int64_t at, int32_t now) {
  const std::string text = progressText(at, now);
  std::string bytes = "\r" + text;
  if (text.size() < progress.width) bytes.append(progress.width - text.size(), ' ');
  (void)writeAll(errorHandle, bytes);  // a courtesy: nothing depends on it
  progress.width = std::max(progress.width, text.size());
  progress.shown = true;
  progress.drawn = now;
}

// Blanks the indicator's line and leaves the cursor at its start, for the
// line that is written next. It comes back at the next step.
void hideProgress() {
  if (!progress.shown) return;
  (void)writeAll(errorHandle, "\r" + std::string(progress.width, ' ') + "\r");  // as drawProgress
  progress.shown = false;
  progress.width = 0;
}

// --- lines as the journal and scripts take them ----------------------------------

// What consoleText wrote in the modes other than asIs: the start of the next
// line.
std::string pendingText;

// The priority of a console line by its text, which is the program's own:
// the overflowing tables and the FREQ lines are told by their words.
char priorityOf(std::string_view text) {
  if (text.starts_with("\x04 FREQ ")) return noticePriority;
  if (text == "Too many areas." || text == "Too many aliases.") return warningPriority;
  return infoPriority;
}

// `text` as lines of the journal: one for each part between line feeds,
// without CR, without 0x04 and the blank behind it, an empty part left out;
// each ends in LF and has `priority` in front when `prefixed`.
std::string linesOf(std::string_view text, char priority, bool prefixed) {
  std::string out;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    for (size_t i = begin; i < end; ++i) {
      const char c = text[i];
      if (c == '\r') continue;
      if (c == '\x04') {
        if (i + 1 < end && text[i + 1] == ' ') ++i;
        continue;
      }
      line.push_back(c);
    }
    if (!line.empty()) {
      if (prefixed) out.append({'<', priority, '>'});
      out.append(line).push_back('\n');
    }
    begin = end + 1;
  }
  return out;
}

// One line on standard error: with a priority where that is the journal,
// ending in CR LF only where `crLf` and the console is asIs.
void errorLine(std::string_view text, char priority, bool crLf) {
  hideProgress();
  std::string line;
  if (errorsToJournal) line.append({'<', priority, '>'});
  line.append(text);
  line.append(crLf && consoleMode == ConsoleMode::asIs && !errorsToJournal ? "\r\n" : "\n");
  (void)writeAll(errorHandle, line);  // nothing is left to report a failure on
}

// Whether JOURNAL_STREAM names what `handle` is.
bool isJournal(int handle, const char* stream) {
  if (stream == nullptr) return false;
  const std::string_view text(stream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t parts[2] = {0, 0};
  const std::string_view digits[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    if (digits[i].empty() || digits[i].size() > 20) return false;
    for (char c : digits[i]) {
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  FileInfo info;
  return platform->statHandle(handle, info) == 0 && info.device == parts[0] && info.inode == parts[1];
}

// --- the reason line -----------------------------------------------------------

// The names of a path, empty ones and "." left out, and only those behind
// its last "..": what is in front of it cannot be told from the text.
struct Names {
  std::vector<std::string_view> names;
  bool absolute = false;
};

Names namesOf(std::string_view path, bool backslashToo) {
  Names out;
  auto separates = [&](char c) { return c == '/' || (backslashToo && c == '\\'); };
  out.absolute = !path.empty() && separates(path[0]);
  size_t begin = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !separates(path[i])) continue;
    const std::string_view name = path.substr(begin, i - begin);
    if (name == "..") {
      out.names.clear();
      out.absolute = false;
    } else if (!name.empty() && name != ".") {
      out.names.push_back(name);
    }
    begin = i + 1;
  }
  return out;
}

bool sameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Whether the real path `real` is the file `named` or the directory that
// holds it: the end of `real` holds the names of `named`, or all of them but
// the last. The working directory, ".", holds only a relative bare name.
bool reaches(std::string_view named, std::string_view real) {
  const Names file = namesOf(named, true);
  const Names at = namesOf(real, false);
  if (file.names.empty() || (file.absolute && !at.absolute)) return false;
  for (size_t keep : {file.names.size(), file.names.size() - 1}) {
    if (keep == 0) return !file.absolute && !at.absolute && at.names.empty();
    if (at.names.size() < keep) continue;
    bool same = true;
    for (size_t i = 0; i < keep && same; ++i) {
      same = sameNameAscii(file.names[keep - 1 - i], at.names[at.names.size() - 1 - i]);
    }
    if (same) return true;
  }
  return false;
}

// The real path of `path` to paste into a shell: a relative one behind the
// working directory.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string here;
  if (platform->currentDirectory(here) != 0) return path;
  std::string_view rest(path);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest == ".") rest = {};
  if (rest.empty()) return here;
  return entryPath(here, rest);
}

// The beginnings of the messages of an operation that the system may refuse
// on the file they name.
constexpr std::string_view refusedOperations[] = {
    "Cannot open file",  "Cannot create file",  "Cannot read from", "Cannot read file",
    "Cannot read configuration file", "Cannot write to file", "Cannot close file", "Cannot seek pointer",
    "Cannot rename temporary file", "Cannot change to directory",
};

// The file a message names: what stands between its first and its last
// single quote.
bool fileOfMessage(std::string_view message, std::string_view& named) {
  const bool refused = std::any_of(std::begin(refusedOperations), std::end(refusedOperations),
                                   [&](std::string_view start) { return message.starts_with(start); });
  const size_t open = message.find('\''), close = message.rfind('\'');
  if (!refused || open == std::string_view::npos || close <= open) return false;
  named = message.substr(open + 1, close - open - 1);
  return true;
}

void reasonLine(const Refusal& why) {
  errorLine("talox: " + absolutePath(why.path) + ": " + std::strerror(why.status), errorPriority, false);
}

}  // namespace

RunEndHook runEndHook = nullptr;
FailureHook failureHook = nullptr;
bool quietConsole = false;
bool dryRun = false;
ConsoleMode consoleMode = ConsoleMode::asIs;

const char* describeStatus(IoStatus status) { return describe(status); }

void chooseConsoleMode(bool plain) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  errorsToJournal = !plain && isJournal(errorHandle, stream);
  consoleMode = plain ? ConsoleMode::plain : isJournal(consoleHandle, stream) ? ConsoleMode::journal : ConsoleMode::asIs;
}

void warningLine(std::string_view text) { errorLine(text, warningPriority, false); }

bool refusalOf(std::string_view named, IoStatus status, Refusal& found) {
  const std::vector<Refusal>& refusals = systemRefusals();
  for (auto r = refusals.rbegin(); r != refusals.rend(); ++r) {
    const bool noRoom = r->status == ENOSPC || r->status == EFBIG || r->status == EDQUOT;
    if (status != 0 && r->status != status && !(status == ioShortWrite && noRoom)) continue;
    if (!reaches(named, r->path)) continue;
    found = *r;
    return true;
  }
  return false;
}

namespace {

void runFailureHook() {
  FailureHook hook = failureHook;
  failureHook = nullptr;
  if (hook != nullptr) hook();
  // The message that ends the run is printed now, whatever is held.
  consoleHold = nullptr;
}

// The process ends without closing its files: the lock files it holds go
// first, or the next run would wait for them to turn stale.
[[noreturn]] void endRun(int status) {
  releaseLockFiles();
  if (runEndHook != nullptr) runEndHook(status);
  std::_Exit(status);
}

}  // namespace

ConsoleHold consoleHold = nullptr;

namespace {

volatile std::sig_atomic_t caughtSignal = 0;
volatile std::sig_atomic_t notingSignals = 0;

// Before the scan has read a line, a stop signal ends the run at once by its
// default action; from then on it is noted, and the run stops at the next
// line.
void onStopSignal(int signal) {
  if (notingSignals == 0) {
    platform->catchSignal(signal, nullptr);
    platform->raiseSignal(signal);
    return;
  }
  caughtSignal = signal;
}

void writeConsole(std::string_view text, char priority) {
  hideProgress();
  std::string bytes;
  if (consoleMode == ConsoleMode::asIs) {
    bytes.assign(text).append("\r\n");
  } else {
    pendingText.append(text);
    bytes = linesOf(pendingText, priority, consoleMode == ConsoleMode::journal);
    pendingText.clear();
    if (bytes.empty()) return;
  }
  const IoStatus st = writeAll(consoleHandle, bytes);
  // A run that stops for a signal (a terminal hung up) says what it can.
  if (st != 0 && caughtSignal != 0) return;
  guardIo(st, "write", "console");
}

}  // namespace

void catchStopSignals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) platform->catchSignal(signal, onStopSignal);
}

void noteStopSignals() { notingSignals = 1; }

int stopSignal() { return caughtSignal; }

void endBySignal() {
  const int signal = caughtSignal;
  releaseLockFiles();
  platform->catchSignal(signal, nullptr);
  platform->raiseSignal(signal);
  std::_Exit(128 + signal);
}

void consoleLine(const BoundedString& text) {
  if (consoleHold != nullptr) {
    consoleHold(text.view());
    return;
  }
  writeConsole(text.view(), priorityOf(text.view()));
}

void endingLine(const BoundedString& text) { writeConsole(text.view(), errorPriority); }

void noticeLine(const BoundedString& text) {
  if (!quietConsole) consoleLine(text);
}

void consoleText(const BoundedString& text) {
  if (consoleMode != ConsoleMode::asIs) {
    pendingText.append(text.view());
    return;
  }
  hideProgress();
  const IoStatus st = writeAll(consoleHandle, text.view());
  if (st != 0 && caughtSignal != 0) return;
  guardIo(st, "write", "console");
}

void fatal(const BoundedString& message) {
  // What the system refused is looked up before the failure hook makes its
  // own calls.
  std::string_view named;
  Refusal why;
  const bool refused = fileOfMessage(message.view(), named) && refusalOf(named, 0, why);
  runFailureHook();
  endProgress();
  if (!pendingText.empty()) writeConsole("", infoPriority);
  endingLine(message);
  if (refused) reasonLine(why);
  endRun(255);
}

void runtimeError(IoStatus status, const char* operation, std::string_view file) {
  Refusal why;
  const bool refused = file != "console" && refusalOf(file, status, why);
  runFailureHook();
  endProgress();
  std::string line = "Runtime error " + std::to_string(status) + " at " + operation + " of '";
  line.append(file);
  line.append("': ");
  line.append(describe(status));
  errorLine(line, errorPriority, true);
  if (refused) reasonLine(why);
  endRun(status);
}

void guardIo(IoStatus status, const char* operation, std::string_view file) {
  if (status != 0) runtimeError(status, operation, file);
}

// The hook does not return to the lookup that failed, as runtimeError ends the run.
void reportLookupFailures() {
  lookupFailureHook = [](IoStatus status, std::string_view directory) { runtimeError(status, "list", directory); };
}

// --- progress of a long scan ---------------------------------------------------

int64_t progressDue = INT64_MAX;

void beginProgress(int64_t from, int64_t size) {
  hideProgress();
  progress = Progress();
  progressDue = INT64_MAX;
  if (quietConsole || consoleMode != ConsoleMode::asIs || size - from <= progressThreshold ||
      !platform->isTerminal(errorHandle)) {
    return;
  }
  progress.on = true;
  progress.from = from;
  progress.size = size;
  progress.started = readClock();
  drawProgress(from, progress.started);
  progressDue = from + progressStep;
}

void redrawProgress(int64_t at) {
  if (!progress.on) {
    progressDue = INT64_MAX;
    return;
  }
  progressDue = at + progressStep;
  const int32_t now = readClock();
  // At most four drawings a second; one erased for a console line comes
  // back at once.
  if (progress.shown && hundredthsSince(progress.drawn, now) < 25) return;
  drawProgress(at, now);
}

void endProgress() {
  hideProgress();
  progress.on = false;
  progressDue = INT64_MAX;
}

}  // namespace talox
