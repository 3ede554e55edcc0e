// Helpers for the robustness tests: a scratch directory tree in /tmp in which
// the real talox binary runs as a child process, with the faults the OS can be
// made to produce on demand (another user, a file-size limit, a console that
// fails), and a snapshot of a whole tree to prove what a run left alone.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talox::robust {

namespace fs = std::filesystem;

// The user an unprivileged run becomes when the tests run as root.
inline constexpr uid_t nobodyId = 65534;

inline bool runningAsRoot() { return geteuid() == 0; }

// What the child's standard output is connected to.
enum class Console {
  pipe,        // read by the test
  closed,      // descriptor 1 is not open
  devFull,     // /dev/full: every write fails with "no room"
  brokenPipe,  // a pipe whose reading end is already closed
  file,        // a regular file (ChildSetup::outFile)
};

struct ChildSetup {
  Console out = Console::pipe;
  std::string outFile;
  // Run as nobody when the tests run as root; an ordinary user runs as
  // itself, which is unprivileged already.
  bool unprivileged = false;
  // RLIMIT_FSIZE of the child, in bytes.
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

struct Outcome {
  std::string out;  // standard output, byte for byte (Console::pipe)
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + the signal that ended the child
  std::string setupError;  // why the child never reached the program

  // The last console line without its CR LF.
  std::string lastLine() const {
    std::string_view s = out;
    if (s.size() >= 2 && s.substr(s.size() - 2) == "\r\n") s.remove_suffix(2);
    size_t at = s.rfind("\r\n");
    return std::string(at == std::string_view::npos ? s : s.substr(at + 2));
  }
};

namespace detail {

inline void drain(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// In the child: report why the setup failed through `report` and leave.
[[noreturn]] inline void childFail(int report, const char* what) {
  std::string msg = std::string(what) + ": " + std::strerror(errno);
  ssize_t ignored = write(report, msg.data(), msg.size());
  (void)ignored;
  _exit(127);
}

}  // namespace detail

// Runs the binary in `dir` with `args` behind the program name and waits for
// it. Standard input is /dev/null.
inline Outcome runTalox(const std::string& dir, const std::vector<std::string>& args,
                        const ChildSetup& setup = {}) {
  Outcome result;
  int outPipe[2] = {-1, -1}, errPipe[2], report[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    result.setupError = "pipe failed";
    return result;
  }
  if ((setup.out == Console::pipe || setup.out == Console::brokenPipe) && pipe2(outPipe, O_CLOEXEC) != 0) {
    result.setupError = "pipe failed";
    return result;
  }
  if (setup.out == Console::brokenPipe) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  std::vector<std::string> argStore{TALOX_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    if (chdir(dir.c_str()) != 0) detail::childFail(report[1], "chdir");
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) detail::childFail(report[1], "stdin");
    close(in);
    switch (setup.out) {
      case Console::pipe:
      case Console::brokenPipe:
        if (dup2(outPipe[1], 1) < 0) detail::childFail(report[1], "stdout");
        break;
      case Console::closed:
        close(1);
        break;
      case Console::devFull: {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) detail::childFail(report[1], "/dev/full");
        close(full);
        break;
      }
      case Console::file: {
        int f = open(setup.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (f < 0 || dup2(f, 1) < 0) detail::childFail(report[1], "stdout file");
        close(f);
        break;
      }
    }
    if (dup2(errPipe[1], 2) < 0) detail::childFail(report[1], "stderr");
    if (setup.fileSizeLimit != RLIM_INFINITY) {
      struct rlimit limit = {setup.fileSizeLimit, setup.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) detail::childFail(report[1], "setrlimit");
    }
    if (setup.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(nobodyId) != 0 || setuid(nobodyId) != 0) {
        detail::childFail(report[1], "dropping to nobody");
      }
    }
    execv(argv[0], argv.data());
    detail::childFail(report[1], "execv");
  }
  close(report[1]);
  close(errPipe[1]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (pid < 0) {
    result.setupError = "fork failed";
    return result;
  }
  // Read both streams at once, so that neither pipe can fill up and stall.
  std::vector<pollfd> fds;
  if (outPipe[0] >= 0) fds.push_back({outPipe[0], POLLIN, 0});
  fds.push_back({errPipe[0], POLLIN, 0});
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == errPipe[0] ? result.err : result.out).append(buf, static_cast<size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
  detail::drain(report[0], result.setupError);
  close(report[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// A fresh directory under /tmp; it goes away with everything in it.
class Tree {
 public:
  Tree() {
    char pattern[] = "/tmp/talox-robust-XXXXXX";
    if (mkdtemp(pattern) != nullptr) root_ = pattern;
  }
  ~Tree() {
    std::error_code ignored;
    if (!root_.empty()) {
      // Give back the modes a test took away, so that nothing stays behind.
      for (auto it = fs::recursive_directory_iterator(root_, ignored);
           it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
      }
      fs::remove_all(root_, ignored);
    }
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  void put(std::string_view rel, std::string_view bytes) const {
    fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(std::string_view rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
  }
  bool isRegular(std::string_view rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  void makeDir(std::string_view rel) const { fs::create_directories(path(rel)); }
  void chmod(std::string_view rel, mode_t mode) const { ::chmod(path(rel).c_str(), mode); }
  void symlink(std::string_view rel, std::string_view target) const {
    ::symlink(std::string(target).c_str(), path(rel).c_str());
  }
  // Gives every entry, the root included, to `uid`:`gid`.
  void chownAll(uid_t uid, gid_t gid) const {
    ::lchown(root_.c_str(), uid, gid);
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      ::lchown(e.path().c_str(), uid, gid);
    }
  }

 private:
  std::string root_;
};

// One entry of a snapshot: what it is, what it holds, and the marks a
// replacement or a write would change.
struct Entry {
  char type = '?';      // f(ile), d(irectory), l(ink), o(ther)
  std::string content;  // a file's bytes or a link's target
  ino_t inode = 0;
  mode_t mode = 0;
  int64_t modifiedNs = 0;
  bool operator==(const Entry&) const = default;
};

// Every entry below `root` (paths relative to it), links not followed.
inline std::map<std::string, Entry> snapshot(const std::string& root) {
  std::map<std::string, Entry> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    Entry e;
    e.inode = st.st_ino;
    e.mode = st.st_mode;
    e.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      std::ifstream in(p, std::ios::binary);
      e.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      e.modifiedNs = 0;  // a directory's time moves with every file made in it
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.content = fs::read_symlink(p, ec).string();
    } else {
      e.type = 'o';
    }
    all[p.substr(root.size() + 1)] = e;
  }
  return all;
}

// The lines of a text, each with its line end.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    end = end == std::string::npos ? text.size() : end + 2;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// True when `now` is a complete version of the list `before`: the same number
// of lines, each equal to its original except inside the three digits of its
// counter field (the first "[" of the line, with "]" four bytes on), which
// hold three digits. Otherwise false, with the first difference in `why`.
inline bool sameListShape(const std::string& before, const std::string& now, std::string* why) {
  std::vector<std::string> a = linesOf(before), b = linesOf(now);
  if (a.size() != b.size()) {
    *why = std::to_string(a.size()) + " lines before, " + std::to_string(b.size()) + " now";
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& x = a[i];
    const std::string& y = b[i];
    size_t p = x.find('[');
    bool field = p != std::string::npos && p + 4 < x.size() && x[p + 4] == ']';
    bool ok = x.size() == y.size();
    for (size_t k = 0; ok && k < x.size(); ++k) {
      if (x[k] == y[k]) continue;
      ok = field && k > p && k < p + 4 && y[k] >= '0' && y[k] <= '9';
    }
    if (!ok) {
      *why = "line " + std::to_string(i + 1) + " was \"" + x + "\", is \"" + y + "\"";
      return false;
    }
  }
  return true;
}

// The state file's eight bytes for `offset`.
inline std::string stateBytes(uint32_t offset) {
  std::string s(8, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace talox::robust
