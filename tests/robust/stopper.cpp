// Runs a program and stops it as it enters its N-th system call (counted
// over all calls of its process, in the order it makes them), by a signal
// sent right then: with SIGKILL the program has made exactly the N-1 calls
// before it. With N = 0 it only counts: it prints on standard error the
// number of calls the program made ("stopper: calls N"), then the number of
// each call that truncated a file ("stopper: cut N").
//
//     stopper N SIGNAL PROGRAM [ARG...]
//
// Its exit status is the program's (128 + the signal that ended it).
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#if defined(__x86_64__)
#include <sys/user.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stopper N SIGNAL PROGRAM [ARG...]\n");
    return 2;
  }
  const long stopAt = std::strtol(argv[1], nullptr, 10);
  const int signal = std::strcmp(argv[2], "TERM") == 0 ? SIGTERM : std::strcmp(argv[2], "INT") == 0 ? SIGINT : SIGKILL;
  const pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  ptrace(PTRACE_SETOPTIONS, child, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC));
  long calls = 0;
  bool entering = true;
  bool started = false;  // counting begins behind the exec
  std::vector<long> truncates;
  int pending = 0;  // a signal the program is to get
  while (true) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(pending))) != 0) break;
    pending = 0;
    if (waitpid(child, &wstatus, 0) < 0) break;
    if (WIFEXITED(wstatus) || WIFSIGNALED(wstatus)) break;
    if (!WIFSTOPPED(wstatus)) continue;
    const int stop = WSTOPSIG(wstatus);
    if (stop == (SIGTRAP | 0x80)) {
      if (entering && started) {
        ++calls;
#if defined(__x86_64__)
        user_regs_struct regs;
        ptrace(PTRACE_GETREGS, child, nullptr, &regs);
        if (regs.orig_rax == SYS_ftruncate) truncates.push_back(calls);
#endif
        if (calls == stopAt) {
          if (signal == SIGKILL) {
            kill(child, SIGKILL);
            waitpid(child, &wstatus, 0);
            break;
          }
          kill(child, signal);
        }
      }
      entering = !entering;
      continue;
    }
    if (stop == SIGTRAP && (wstatus >> 16) == PTRACE_EVENT_EXEC) {
      started = true;  // the next stop is the exec's own return
      continue;
    }
    if (stop != SIGSTOP || started) pending = stop;
  }
  if (stopAt == 0) {
    std::fprintf(stderr, "stopper: calls %ld\n", calls);
    for (long t : truncates) std::fprintf(stderr, "stopper: cut %ld\n", t);
  }
  return statusOf(wstatus);
}
