// TALOX: counts the downloads that the mailer's log reports in the file lists
// of the board's areas. One pass, no questions asked.
#include <csignal>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/log.h"

namespace talox {

namespace {

[[noreturn]] void showUsage() {
  consoleLine("Usage: talox [The_Vorel!_log_file]");
  std::_Exit(0);
}

int run(int argc, char** argv) {
  consoleLine("TALOX   The Vorel! file request download counter   v1.0g");
  consoleLine("Counts every file sent on request in the file lists of the board.");
  consoleLine("");
  if (argc < 2) showUsage();

  startTimer(1);
  readSettings("talox.cfg");
  if (!readState("talox.ini")) createState();

  foundAny = false;
  requestSlots.clear();
  requestName = std::string_view();
  scanLog(BoundedString(argv[1]));

  if (!foundAny) consoleLine("\n\x04 No FREQ found.");
  // The replaced lists must be on disk before the offset that says they were
  // counted.
  syncTouchedDirectories();
  if (!writeState("talox.ini")) fatal("Cannot write to file 'TALOX.INI'");
  consoleLine("");
  consoleText("Working time: ");
  printElapsed(1);
  return 0;
}

}  // namespace

}  // namespace talox

int main(int argc, char** argv) {
  // A failed write is reported as a runtime error, not a death by signal.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  return talox::run(argc, argv);
}
