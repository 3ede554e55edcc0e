// Console output and the two ways a run ends early. Output goes straight to
// standard output with CR LF line ends; nothing is buffered, so what a run
// printed before it stopped is on the console.
#include <cstdlib>
#include <cstring>
#include <string>

#include <csignal>

#include "driver/driver.h"
#include "support/paths.h"
#include "support/platform.h"

namespace talox {

namespace {

constexpr int consoleHandle = 1;
constexpr int errorHandle = 2;

IoStatus writeAll(int handle, std::string_view bytes) {
  int32_t written = 0;
  IoStatus st = platform->write(handle, bytes.data(), static_cast<int32_t>(bytes.size()), written);
  if (st == 0 && written != static_cast<int32_t>(bytes.size())) st = ioShortWrite;
  return st;
}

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

}  // namespace

RunEndHook runEndHook = nullptr;
FailureHook failureHook = nullptr;
bool quietConsole = false;
bool dryRun = false;

const char* describeStatus(IoStatus status) { return describe(status); }

void warningLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  writeAll(errorHandle, line);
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
  std::string line(text.view());
  line.append("\r\n");
  const IoStatus st = writeAll(consoleHandle, line);
  // A run that stops for a signal (a terminal hung up) says what it can.
  if (st != 0 && caughtSignal != 0) return;
  guardIo(st, "write", "console");
}

void noticeLine(const BoundedString& text) {
  if (!quietConsole) consoleLine(text);
}

void consoleText(const BoundedString& text) {
  const IoStatus st = writeAll(consoleHandle, text.view());
  if (st != 0 && caughtSignal != 0) return;
  guardIo(st, "write", "console");
}

void fatal(const BoundedString& message) {
  runFailureHook();
  consoleLine(message);
  endRun(255);
}

void runtimeError(IoStatus status, const char* operation, std::string_view file) {
  runFailureHook();
  std::string line = "Runtime error " + std::to_string(status) + " at " + operation + " of '";
  line.append(file);
  line.append("': ");
  line.append(describe(status));
  line.append("\r\n");
  writeAll(errorHandle, line);
  endRun(status);
}

void guardIo(IoStatus status, const char* operation, std::string_view file) {
  if (status != 0) runtimeError(status, operation, file);
}

void reportLookupFailures() {
  lookupFailureHook = [](IoStatus status, std::string_view directory) { runtimeError(status, "list", directory); };
}

}  // namespace talox
