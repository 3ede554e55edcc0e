// Runs a command and reports its wall time, CPU time, peak resident size and
// the bytes it wrote.
//
//   timerun REPORT COMMAND [ARG...]
//
// Writes "wall_s user_s sys_s maxrss_kib exit_code write_bytes wchar source"
// to REPORT and exits with the command's status. The command is forked from
// this small process, not from the benchmark's Python: a child's peak RSS
// counts the memory of the process it was forked from, which would hide the
// command's own.
//
// write_bytes is what the command sent towards the storage (the pages it
// dirtied, counted by the kernel), wchar what it handed to write calls. Both
// come from /proc/PID/io, read while the ended child is still a zombie
// (waitid with WNOWAIT), then the child is reaped; source is "proc". Where
// /proc cannot be read, write_bytes is the rusage's ru_oublock (blocks of
// 512 bytes, the same count in coarser units), wchar is -1 and source is
// "rusage".

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads write_bytes and wchar of a process from /proc/PID/io; false when
// the file cannot be read or lacks them.
bool readIo(pid_t pid, long long& writeBytes, long long& wchar) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  bool haveWrite = false, haveChar = false;
  char key[64];
  long long value;
  while (std::fscanf(f, "%63[^:]: %lld ", key, &value) == 2) {
    if (std::strcmp(key, "write_bytes") == 0) { writeBytes = value; haveWrite = true; }
    else if (std::strcmp(key, "wchar") == 0) { wchar = value; haveChar = true; }
  }
  std::fclose(f);
  return haveWrite && haveChar;
}

}  // namespace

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
  // Wait for the end without reaping, so that /proc still has the child.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    std::perror("timerun: waitid");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  long long writeBytes = -1, wchar = -1;
  const bool fromProc = readIo(pid, writeBytes, wchar);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) { std::perror("timerun: wait4"); return 2; }
  if (!fromProc) {
    writeBytes = static_cast<long long>(ru.ru_oublock) * 512;
    wchar = -1;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* f = std::fopen(argv[1], "w");
  if (!f) { std::perror("timerun: report"); return 2; }
  std::fprintf(f, "%.6f %.6f %.6f %ld %d %lld %lld %s\n",
               double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9,
               double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6,
               double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6, ru.ru_maxrss, code,
               writeBytes, wchar, fromProc ? "proc" : "rusage");
  std::fclose(f);
  return code;
}
