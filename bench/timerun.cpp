// Runs a command and reports its wall time, CPU time and peak resident size.
//
//   timerun REPORT COMMAND [ARG...]
//
// Writes "wall_s user_s sys_s maxrss_kib exit_code" to REPORT and exits with
// the command's status. The command is forked from this small process, not
// from the benchmark's Python: a child's peak RSS counts the memory of the
// process it was forked from, which would hide the command's own.

#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: timerun REPORT COMMAND [ARG...]\n");
    return 2;
  }
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) { std::perror("timerun: fork"); return 2; }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::perror("timerun: exec");
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) { std::perror("timerun: wait4"); return 2; }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* f = std::fopen(argv[1], "w");
  if (!f) { std::perror("timerun: report"); return 2; }
  std::fprintf(f, "%.6f %.6f %.6f %ld %d\n",
               double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9,
               double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6,
               double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6, ru.ru_maxrss, code);
  std::fclose(f);
  return code;
}
