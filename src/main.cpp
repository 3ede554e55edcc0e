// TALOX: counts the downloads that the mailer's log reports in the file lists
// of the board's areas. One pass, no questions asked. A few options in front
// of the log: help, version, quiet, and the directory to run in.
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/log.h"

#ifndef TALOX_VERSION
#error "TALOX_VERSION must be given by the build"
#endif

namespace talox {

namespace {

constexpr const char* usageLine = "Usage: talox [The_Vorel!_log_file]";

// What the command line asks for. Options stand in front of the log; the
// first argument that is not an option is the log, and the rest is ignored.
struct Request {
  bool help = false;
  bool version = false;
  std::vector<const char*> directories;  // -C, in the order given
  const char* log = nullptr;             // none: print the usage line
};

// A command line that cannot be run: the complaint, then the usage line, and
// status 2. Nothing has been read or written yet.
[[noreturn]] void refuse(std::string_view complaint) {
  consoleLine(BoundedString("talox: ") + complaint);
  consoleLine(usageLine);
  std::_Exit(2);
}

struct LongOption {
  const char* name;
  char letter;
};
constexpr LongOption longOptions[] = {{"help", 'h'}, {"version", 'V'}, {"quiet", 'q'}};

// The letter of a long option, given in full or by a prefix that only one
// of them has; 0 when there is none.
char longOptionLetter(std::string_view word) {
  char found = 0;
  for (const LongOption& option : longOptions) {
    std::string_view name = option.name;
    if (name == word) return option.letter;
    if (!word.empty() && name.substr(0, word.size()) == word) {
      if (found != 0) return 0;
      found = option.letter;
    }
  }
  return found;
}

// Short options may be grouped (-qC DIR, -qCDIR); -C takes the rest of its
// word or the next argument. "--" ends the options, and so does a lone "-",
// which is a log of that name. Nothing is reordered.
Request parseCommandLine(int argc, char** argv) {
  Request request;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg[1] == '-') {
      char letter = arg.find('=') == std::string_view::npos ? longOptionLetter(arg.substr(2)) : 0;
      if (letter == 0) refuse(std::string("unknown option '").append(arg) + "'");
      if (letter == 'h') request.help = true;
      if (letter == 'V') request.version = true;
      if (letter == 'q') quietConsole = true;
      continue;
    }
    for (size_t k = 1; k < arg.size(); ++k) {
      char letter = arg[k];
      if (letter == 'h') {
        request.help = true;
      } else if (letter == 'V') {
        request.version = true;
      } else if (letter == 'q') {
        quietConsole = true;
      } else if (letter == 'C') {
        if (k + 1 < arg.size()) {
          request.directories.push_back(argv[i] + k + 1);
        } else if (i + 1 < argc) {
          request.directories.push_back(argv[++i]);
        } else {
          refuse("option '-C' needs a directory");
        }
        break;
      } else {
        refuse("unknown option '-" + std::string(1, letter) + "'");
      }
    }
  }
  if (i < argc) request.log = argv[i];
  return request;
}

void printBanner(bool always) {
  void (*print)(const BoundedString&) = always ? consoleLine : noticeLine;
  print("TALOX   The Vorel! file request download counter   v" TALOX_VERSION);
  print("Counts every file sent on request in the file lists of the board.");
  print("");
}

[[noreturn]] void showHelp() {
  printBanner(true);
  consoleLine(usageLine);
  consoleLine("  -C DIR         run as if started in DIR (talox.cfg, talox.ini, the log)");
  consoleLine("  -q, --quiet    print only what was counted, warnings and errors");
  consoleLine("  -h, --help     print this help and exit");
  consoleLine("  -V, --version  print the version and exit");
  consoleLine("  --             end of the options (for a log whose name begins with -)");
  std::_Exit(0);
}

[[noreturn]] void showUsage() {
  consoleLine(usageLine);
  std::_Exit(0);
}

// Moves into each -C directory in turn, so that a relative one is taken
// from the one before, and everything the run opens by a relative name is
// found there.
void enterDirectories(const std::vector<const char*>& directories) {
  for (const char* dir : directories) {
    if (enterDirectory(dir) != 0) fatal(BoundedString("Cannot change to directory '") + dir + "'");
  }
}

// A run started by root (from the mailer's hook) acts as the board's user
// when that user owns the working directory or talox.cfg, from before
// talox.cfg is read to its end. The log is the caller's choice, so it is
// opened first, with root's rights; a talox.ini that an earlier run as root
// left is given to the user, whose runs go on with it.
void takeOnTheBoardsUser(const BoundedString& log) {
  RunUser who = chooseRunUser("talox.cfg");
  if (!who.switching) return;
  openLogAhead(log);
  handOverState("talox.ini", who.user, who.entry.group);
  becomeRunUser(who);
}

int run(int argc, char** argv) {
  Request request = parseCommandLine(argc, argv);
  if (request.help) showHelp();
  if (request.version) {
    consoleLine("talox " TALOX_VERSION);
    std::_Exit(0);
  }
  printBanner(false);
  enterDirectories(request.directories);
  if (request.log == nullptr) showUsage();

  startTimer(1);
  reportLookupFailures();
  takeOnTheBoardsUser(BoundedString(request.log));
  readSettings("talox.cfg");
  if (!readState("talox.ini")) createState();

  foundAny = false;
  requestSlots.clear();
  requestName = std::string_view();
  scanLog(BoundedString(request.log));

  if (!foundAny) noticeLine("\n\x04 No FREQ found.");
  // The replaced lists must be on disk before the offset that says they were
  // counted.
  syncTouchedDirectories();
  if (!writeState("talox.ini")) fatal("Cannot write to file 'TALOX.INI'");
  if (!quietConsole) {
    consoleLine("");
    consoleText("Working time: ");
    printElapsed(1);
  }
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
