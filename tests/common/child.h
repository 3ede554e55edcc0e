// Runs a program (the talox binary of this build unless told otherwise) as a
// child process in a directory, with the conditions the OS can be made to
// produce on demand: its console captured, closed, full or broken; an
// unprivileged user; a limit on the size of the files it writes. Scratch
// directories and files are scratch.h's part.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "scratch.h"

namespace talox::kit {

// This machine's name, as a lock file names its holder's; empty when it
// cannot be had.
inline std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The id of a process of this machine that is gone.
inline pid_t goneProcess() {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child;
}

// What the child's standard output is connected to.
enum class Console {
  pipe,        // a pipe the test reads: Outcome::out
  closed,      // descriptor 1 is not open
  devFull,     // /dev/full: every write fails with "no room"
  brokenPipe,  // a pipe whose reading end is already closed
  file,        // the regular file RunOptions::outFile, truncated first
};

struct RunOptions {
  Console out = Console::pipe;
  // Run as the unprivileged user (nobody) when the tests run as root, so
  // that file modes bind; an ordinary user runs as itself. Such a run starts
  // a copy of the program that the user can reach, and must be able to
  // enter the directory it runs in.
  bool unprivileged = false;
  // The largest file the child may write (RLIMIT_FSIZE), in bytes; negative:
  // no limit.
  int64_t fileSizeLimit = -1;
  // The most files the child may hold open (RLIMIT_NOFILE, soft and hard),
  // negative: as inherited.
  int64_t openFilesLimit = -1;
  std::string outFile{};  // for Console::file
  std::string program{};  // empty: the talox binary of this build
  // The supplementary groups a run as root starts with, as a root login
  // has them; empty: those of the tests. Not for an unprivileged run.
  std::vector<gid_t> groups{};
  // Variables ("NAME=value") set for the child on top of the tests'
  // environment, each in the place of one of that name.
  std::vector<std::string> environment{};
};

struct Outcome {
  std::string out;         // standard output, byte for byte (Console::pipe)
  std::string err;         // standard error, byte for byte
  int status = -1;         // exit status; 128 + the signal that ended the child
  std::string setupError;  // why the child never reached the program; empty when it did
  bool stuck = false;      // the child ran past the time limit and was killed

  // The last console line without its CR LF.
  std::string lastLine() const {
    std::string_view s = out;
    if (s.size() >= 2 && s.substr(s.size() - 2) == "\r\n") s.remove_suffix(2);
    size_t at = s.rfind("\r\n");
    return std::string(at == std::string_view::npos ? s : s.substr(at + 2));
  }

  // The standard output with the elapsed time of the "Working time: " line
  // (when it closes the output and has the form HH:MM:SS,hh) replaced by the
  // text "HH:MM:SS,hh".
  std::string console() const {
    static const std::regex closingTime("Working time: \\d\\d:[0-5]\\d:[0-5]\\d,\\d\\d\r\n$");
    std::smatch m;
    if (!std::regex_search(out, m, closingTime)) return out;
    return out.substr(0, out.size() - static_cast<size_t>(m.length())) + "Working time: HH:MM:SS,hh\r\n";
  }
};

// A run that takes longer than this is stuck, not slow: the child is killed.
inline constexpr int stuckAfterSeconds = 300;

// The talox binary of this build.
inline std::string taloxBinary() {
#ifdef TALOX_BINARY
  return TALOX_BINARY;
#else
  return {};
#endif
}

// The path under which the unprivileged user runs `program`: a copy of it in
// a scratch directory of this process that the user can reach (the build tree
// may lie below a directory only root may enter), made on first use and kept
// while the process lives. Empty, with the reason in `why`, when it cannot be
// made.
inline std::string unprivilegedCopy(const std::string& program, std::string& why) {
  static std::unique_ptr<ScratchDir> dir;
  static std::map<std::string, std::string> copies;
  auto found = copies.find(program);
  if (found != copies.end()) return found->second;
  if (!dir) dir = std::make_unique<ScratchDir>(Reach::unprivileged, "talox-bin");
  if (!dir->ok()) {
    why = "no scratch directory for a copy of " + program;
    return {};
  }
  const std::string copy = *dir / (std::to_string(copies.size()) + "-" + fs::path(program).filename().string());
  std::error_code ec;
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(copy.c_str(), 0755) != 0) {
    why = "cannot copy " + program + " to " + copy + ": " + (ec ? ec.message() : std::strerror(errno));
    return {};
  }
  return copies[program] = copy;
}

namespace detail {

// In the child: reports why its setup failed through `report` and leaves.
// Allocates nothing.
[[noreturn]] inline void childFails(int report, const char* what) {
  const char* reason = std::strerror(errno);
  (void)!::write(report, what, std::strlen(what));
  (void)!::write(report, ": ", 2);
  (void)!::write(report, reason, std::strlen(reason));
  _exit(127);
}

inline void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace detail

// Runs the program in `dir` with `args` behind the program name and waits for
// it. Standard input is /dev/null; every signal starts at its default action,
// unblocked, whatever the test runner left.
inline Outcome runProgram(const std::string& dir, const std::vector<std::string>& args,
                          const RunOptions& options = {}) {
  Outcome result;
  std::string program = options.program.empty() ? taloxBinary() : options.program;
  if (program.empty()) {
    result.setupError = "no program to run";
    return result;
  }
  const bool drop = options.unprivileged && runningAsRoot();
  if (drop) {
    program = unprivilegedCopy(program, result.setupError);
    if (program.empty()) return result;
  }
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(options.environment.begin(), options.environment.end(), [&](const std::string& set) {
      const size_t eq = set.find('=');
      return entry.substr(0, entry.find('=')) == std::string_view(set).substr(0, eq);
    });
    if (!replaced) envStore.emplace_back(entry);
  }
  envStore.insert(envStore.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const rlim_t limit = static_cast<rlim_t>(options.fileSizeLimit);
  const rlim_t filesLimit = static_cast<rlim_t>(options.openFilesLimit);
  const char* outFile = options.outFile.c_str();
  const char* where = dir.c_str();

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, report[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    result.setupError = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {outPipe, errPipe, report}) {
      detail::closeIfOpen(p[0]);
      detail::closeIfOpen(p[1]);
    }
    return result;
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    // The child: no allocation from here on.
    int fail = report[1];
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) detail::childFails(fail, "standard input");
    ::close(in);
    switch (options.out) {
      case Console::pipe:
        if (::dup2(outPipe[1], 1) < 0) detail::childFails(fail, "standard output");
        break;
      case Console::closed:
        ::close(1);
        break;
      case Console::devFull: {
        int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, 1) < 0) detail::childFails(fail, "/dev/full");
        ::close(full);
        break;
      }
      case Console::brokenPipe: {
        int broken[2];
        if (::pipe(broken) != 0 || ::dup2(broken[1], 1) < 0) detail::childFails(fail, "broken pipe");
        ::close(broken[0]);
        ::close(broken[1]);
        break;
      }
      case Console::file: {
        int f = ::open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (f < 0 || ::dup2(f, 1) < 0) detail::childFails(fail, "standard output file");
        ::close(f);
        break;
      }
    }
    if (::dup2(errPipe[1], 2) < 0) detail::childFails(fail, "standard error");
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(unprivilegedId) != 0 || ::setuid(unprivilegedId) != 0)) {
      detail::childFails(fail, "becoming the unprivileged user");
    }
    if (!drop && !options.groups.empty() && ::setgroups(options.groups.size(), options.groups.data()) != 0) {
      detail::childFails(fail, "supplementary groups");
    }
    if (options.fileSizeLimit >= 0) {
      struct rlimit fsize = {limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) detail::childFails(fail, "file size limit");
    }
    if (options.openFilesLimit >= 0) {
      struct rlimit files = {filesLimit, filesLimit};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) detail::childFails(fail, "open files limit");
    }
    // Entered as the user that runs the program, so that the run sees the
    // directory as that user does.
    if (::chdir(where) != 0) detail::childFails(fail, "entering the directory");
    ::execve(argv[0], argv.data(), envp.data());
    detail::childFails(fail, "execv");
  }
  detail::closeIfOpen(outPipe[1]);
  detail::closeIfOpen(errPipe[1]);
  detail::closeIfOpen(report[1]);
  if (pid < 0) {
    result.setupError = std::string("fork: ") + std::strerror(errno);
    detail::closeIfOpen(outPipe[0]);
    detail::closeIfOpen(errPipe[0]);
    detail::closeIfOpen(report[0]);
    return result;
  }

  // All three are read at once, so that no pipe fills up and stalls the
  // child; the report pipe closes when execv succeeds.
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {report[0], POLLIN, 0}};
  std::string* into[3] = {&result.out, &result.err, &result.setupError};
  int open = 3;
  timespec started{};
  ::clock_gettime(CLOCK_MONOTONIC, &started);
  while (open > 0) {
    int ready = ::poll(fds, 3, 1000);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; ready > 0 && i < 3; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char block[4096];
      ssize_t n = ::read(fds[i].fd, block, sizeof block);
      if (n > 0) {
        into[i]->append(block, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        detail::closeIfOpen(fds[i].fd);
        --open;
      }
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (!result.stuck && now.tv_sec - started.tv_sec > stuckAfterSeconds) {
      ::kill(pid, SIGKILL);
      result.stuck = true;
    }
  }
  for (pollfd& p : fds) detail::closeIfOpen(p.fd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace talox::kit
