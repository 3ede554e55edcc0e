// TALOX: counts the downloads that the mailer's log reports in the file lists
// of the board's areas. One pass, no questions asked. A few options: help,
// version, quiet, plain lines, the directory to run in, and the operator's
// tools (a dry run, a check, the state, a first offset).
#include <getopt.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/commit.h"
#include "log/log.h"
#include "support/text.h"

#ifndef TALOX_VERSION
#error "TALOX_VERSION must be given by the build"
#endif

namespace talox {

namespace {

constexpr const char* usageLine = "Usage: talox [The_Vorel!_log_file]";

// What a command line with a log does with it.
enum class Mode { run, dryRun, check, status, init };

// What the command line asks for. Options may stand anywhere in front of
// "--"; the first argument that is not an option is the log, and the other
// ones are ignored.
struct CommandLine {
  bool help = false;
  bool version = false;
  bool plain = false;
  Mode mode = Mode::run;
  std::vector<const char*> directories;  // -C, in the order given
  const char* log = nullptr;             // none: print the usage line
};

// A command line that cannot be run: the complaint, then the usage line, and
// status 2. Nothing has been read or written yet.
[[noreturn]] void refuse(std::string_view complaint) {
  endingLine(BoundedString("talox: ") + complaint);
  consoleLine(usageLine);
  std::_Exit(2);
}

// The long options without a letter of their own.
enum : int { checkOption = 256, statusOption, initOption, plainOption };

constexpr option longOptions[] = {
    {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
    {"quiet", no_argument, nullptr, 'q'},      {"dry-run", no_argument, nullptr, 'n'},
    {"check", no_argument, nullptr, checkOption}, {"status", no_argument, nullptr, statusOption},
    {"init", no_argument, nullptr, initOption}, {"plain", no_argument, nullptr, plainOption},
    {nullptr, 0, nullptr, 0},
};

// The first complaint about the command line is kept; it is printed once the
// whole line is read, in the console mode it asks for.
void complain(std::string& complaint, std::string text) {
  if (complaint.empty()) complaint = std::move(text);
}

void setMode(CommandLine& command, Mode mode, std::string& complaint) {
  if (command.mode != Mode::run && command.mode != mode) {
    complain(complaint, "--dry-run, --check, --status and --init exclude each other");
  }
  command.mode = mode;
}

// Short options may be grouped (-qC DIR, -qCDIR); -C takes the rest of its
// word or the next argument; a long option may be given by a prefix only it
// has. Options may follow the log (talox LOG -n is a dry run), as getopt
// takes them; "--" ends them, and a lone "-" is a log of that name. The
// first argument that is not an option is the log; the others are left as
// they are. The console mode is chosen here, before anything is printed.
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine command;
  std::string complaint;
  opterr = 0;  // the complaints are the program's own, on the console
  optind = 1;
  while (true) {
    const int word = optind;  // the option being parsed stands here or behind the non-options here
    const int letter = getopt_long(argc, argv, ":qC:hVn", longOptions, nullptr);
    if (letter == -1) break;
    switch (letter) {
      case 'h': command.help = true; break;
      case 'V': command.version = true; break;
      case 'q': quietConsole = true; break;
      case 'C': command.directories.push_back(optarg); break;
      case 'n': setMode(command, Mode::dryRun, complaint); break;
      case checkOption: setMode(command, Mode::check, complaint); break;
      case statusOption: setMode(command, Mode::status, complaint); break;
      case initOption: setMode(command, Mode::init, complaint); break;
      case plainOption: command.plain = true; break;
      case ':': complain(complaint, "option '-C' needs a directory"); break;
      default: {
        // getopt passes over the words that are no options before it takes
        // one (the elements from `word` on are not moved yet).
        int at = word;
        while (at < argc && (argv[at][0] != '-' || argv[at][1] == '\0')) ++at;
        if (at < argc && std::string_view(argv[at]).substr(0, 2) == "--") {
          complain(complaint, std::string("unknown option '").append(argv[at]) + "'");
        } else {
          complain(complaint, "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
        }
      }
    }
  }
  chooseConsoleMode(command.plain);
  if (!complaint.empty()) refuse(complaint);
  if (optind < argc) command.log = argv[optind];
  return command;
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
  consoleLine("  -n, --dry-run  run as usual but write nothing: no list, no talox.ini");
  consoleLine("  --plain        lines for scripts: LF ends, no 0x04, no empty lines");
  consoleLine("  --check        check what a run needs (areas, lists, control file, log,");
  consoleLine("                 talox.ini) and name every problem; change nothing");
  consoleLine("  --status       show the saved offset and what the next run starts from");
  consoleLine("  --init         save the log's end as the offset, counting nothing");
  consoleLine("  -h, --help     print this help and exit");
  consoleLine("  -V, --version  print the version and exit");
  consoleLine("  --             end of the options (for a log whose name begins with -)");
  std::_Exit(0);
}

[[noreturn]] void showUsage() {
  consoleLine(usageLine);
  std::_Exit(0);
}

// A run started by root (from the mailer's hook) acts as the board's user
// when that user owns the working directory or talox.cfg, from before
// talox.cfg is read to its end. Runs in one directory take turns from
// before the log is opened, so a run that waited reads the log as it is
// then; the log is the caller's choice, so it is opened with root's rights.
void takeOnTheBoardsUser(RunUser& who, const BoundedString& log, bool lock) {
  if (!who.root) return;
  if (lock) {
    adoptConfiguration(std::move(who.config), who.configStatus);
    lockConfiguration("talox.cfg");
  }
  who.config.reset();
  if (!who.switching) return;
  openLogAhead(log);
  becomeRunUser(who);
}

int run(int argc, char** argv) {
  CommandLine command = parseCommandLine(argc, argv);
  if (command.help) showHelp();
  if (command.version) {
    consoleLine("talox " TALOX_VERSION);
    std::_Exit(0);
  }
  printBanner(false);
  if (command.log == nullptr) {
    // Nothing is read: no user to choose.
    enterDirectoriesByName(command.directories);
    showUsage();
  }
  reportLookupFailures();
  RunUser who = chooseRunUser(command.directories, "talox.cfg");
  const BoundedString log(command.log);
  if (command.mode == Mode::status) {
    // The state as the run's user sees it; nobody's turn is taken.
    takeOnTheBoardsUser(who, log, false);
    showStatus(log);
    return 0;
  }

  startTimer(1);
  dryRun = command.mode == Mode::dryRun || command.mode == Mode::check;
  takeOnTheBoardsUser(who, log, true);
  if (command.mode == Mode::check) return checkBoard(log, who);
  readSettings("talox.cfg");
  if (command.mode == Mode::init) {
    initState(log);
    return 0;
  }
  if (!readState("talox.ini")) createState();
  // A commit an interrupted run left is finished before anything else.
  finishInterruptedRun();

  foundAny = false;
  requestSlots.clear();
  requestName = std::string_view();
  scanLog(log);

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
  // Stopped by a signal: the caller sees which.
  if (stopSignal() != 0) endBySignal();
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
  talox::catchStopSignals();
  return talox::run(argc, argv);
}
