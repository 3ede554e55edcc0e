// Scratch directories and files for the tests: every directory a test makes
// lies under the system's temporary directory ($TMPDIR, else /tmp) and goes
// away with everything in it when the test is done. Running the program
// itself is child.h's part.
//
// Names of scratch directories hold only lower-case letters, digits and '-',
// so that a path the program upper-cases still finds the directory it named
// and no sibling that differs in case.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.h"

namespace talox::kit {

// talox.ini's first eight bytes for `offset` and `carry` (the distance back
// to the first request of the session left open there; -1: none), both
// little-endian.
inline std::string stateBytes(int32_t offset, int32_t carry = -1) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>(static_cast<uint32_t>(offset) >> (8 * i));
    bytes[4 + i] = static_cast<char>(static_cast<uint32_t>(carry) >> (8 * i));
  }
  return bytes;
}

// What stands on a terminal's line once every byte of `bytes` is applied: a
// CR goes back to the line's start, a byte overwrites; trailing blanks go.
inline std::string screenLine(std::string_view bytes) {
  std::string screen;
  size_t at = 0;
  for (char c : bytes) {
    if (c == '\r') {
      at = 0;
      continue;
    }
    if (at < screen.size()) screen[at] = c;
    else screen.push_back(c);
    ++at;
  }
  return screen.substr(0, screen.find_last_not_of(' ') + 1);
}

namespace fs = std::filesystem;

// The user an unprivileged run becomes when the tests run as root (nobody).
// An ordinary user runs as itself, which is unprivileged already.
inline constexpr uid_t unprivilegedId = 65534;

inline bool runningAsRoot() { return ::geteuid() == 0; }

// In a child process (a death test's): becomes the unprivileged user when
// running as root, so that file modes bind; an ordinary user stays itself.
// False when the switch failed.
inline bool becomeUnprivileged() {
  if (!runningAsRoot()) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(unprivilegedId) == 0 && ::setuid(unprivilegedId) == 0;
}

namespace detail {

// `path` without a trailing '/' (but "/" stays).
inline std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// True when the unprivileged user can enter the directory `dir` (every
// directory above it included) and run a program stored there: asked as that
// user, in a child process, since only the kernel's answer is sure.
inline bool unprivilegedCanUse(const std::string& dir) {
  struct statvfs fsInfo;
  if (::statvfs(dir.c_str(), &fsInfo) != 0 || (fsInfo.f_flag & ST_NOEXEC) != 0) return false;
  if (!runningAsRoot()) return true;  // the unprivileged user is the one running the tests
  const char* path = dir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(unprivilegedId) != 0 || ::setuid(unprivilegedId) != 0) _exit(2);
    struct stat st;
    _exit(::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace detail

// The directory scratch directories go under: $TMPDIR, else /tmp. Empty, with
// a line on standard error, when $TMPDIR names no directory.
inline const std::string& scratchBase() {
  static const std::string base = [] {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (ec) {
      std::fprintf(stderr, "no temporary directory: %s\n", ec.message().c_str());
      return std::string();
    }
    return detail::trimmed(p.lexically_normal().string());
  }();
  return base;
}

// The directory scratch directories go under when the unprivileged user must
// reach them and run programs from them: scratchBase() when it serves, else
// the first of /tmp, /var/tmp and /dev/shm that does (a root's $TMPDIR is
// often of mode 0700, or lies below such a directory). Empty, with a line on
// standard error, when none serves.
inline const std::string& unprivilegedBase() {
  static const std::string base = [] {
    std::vector<std::string> candidates;
    if (!scratchBase().empty()) candidates.push_back(scratchBase());
    for (const char* fallback : {"/tmp", "/var/tmp", "/dev/shm"}) candidates.push_back(fallback);
    for (const std::string& dir : candidates) {
      if (detail::unprivilegedCanUse(dir)) return dir;
    }
    std::fprintf(stderr, "no temporary directory that user %u can enter and run programs from\n",
                 static_cast<unsigned>(unprivilegedId));
    return std::string();
  }();
  return base;
}

// Who must be able to reach a scratch directory.
enum class Reach {
  owner,         // the user running the tests: mode 0700, under scratchBase()
  unprivileged,  // the unprivileged user too: mode 0755, under unprivilegedBase()
};

// --- files -----------------------------------------------------------------

// Writes `bytes` to `path` (truncated first), making its directories as
// needed. False when it cannot.
inline bool writeFile(const std::string& path, std::string_view bytes) {
  std::error_code ignored;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// Appends `bytes` to `path`; false when it cannot.
inline bool appendFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// The bytes of `path`; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    if (::lstat(p.c_str(), &st) != 0) continue;
    Entry e;
    e.inode = st.st_ino;
    e.mode = st.st_mode;
    e.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.content = readFile(p);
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

// --- scratch directories ---------------------------------------------------

// A fresh directory for one test; it goes away with everything in it, modes
// a test took away notwithstanding. Only the process that made it removes it,
// so that a forked child (a death test) leaves it to the test.
class ScratchDir {
 public:
  explicit ScratchDir(Reach reach = Reach::owner, std::string_view tag = "talox") {
    const std::string& base = reach == Reach::unprivileged ? unprivilegedBase() : scratchBase();
    if (base.empty()) return;
    static std::atomic<int> made{0};
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string candidate = base + "/" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
                              std::to_string(made++);
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        // The mode is set apart from mkdir, so that no umask takes from it.
        if (reach == Reach::unprivileged) ::chmod(candidate.c_str(), 0755);
        path_ = candidate;
        owner_ = ::getpid();
        return;
      }
      if (errno != EEXIST) break;
    }
    std::fprintf(stderr, "cannot make a scratch directory under %s: %s\n", base.c_str(), std::strerror(errno));
  }
  ~ScratchDir() {
    if (path_.empty() || owner_ != ::getpid()) return;
    openUp(path_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  // The directory's absolute path.
  const std::string& path() const { return path_; }
  // The absolute path of `rel` (with '/') inside the directory.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes a file, making its directories as needed; false when it cannot.
  bool write(std::string_view rel, std::string_view bytes) const { return writeFile(*this / rel, bytes); }
  bool append(std::string_view rel, std::string_view bytes) const { return appendFile(*this / rel, bytes); }
  std::string read(std::string_view rel) const { return readFile(*this / rel); }

  // Whether an entry of that name is there (a link counts, dangling or not).
  bool exists(std::string_view rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }
  bool isRegular(std::string_view rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool isDir(std::string_view rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // The permission bits of the entry itself; 0 when it is missing.
  mode_t mode(std::string_view rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // Makes a directory and those above it, then gives it `mode`.
  bool makeDir(std::string_view rel, mode_t mode = 0755) const {
    std::error_code ignored;
    fs::create_directories(*this / rel, ignored);
    return ::chmod((*this / rel).c_str(), mode) == 0;
  }
  bool chmod(std::string_view rel, mode_t mode) const { return ::chmod((*this / rel).c_str(), mode) == 0; }
  // Makes a symbolic link `rel` to `target` (its directories as needed).
  bool symlink(std::string_view rel, std::string_view target) const {
    std::error_code ignored;
    fs::create_directories(fs::path(*this / rel).parent_path(), ignored);
    return ::symlink(std::string(target).c_str(), (*this / rel).c_str()) == 0;
  }
  // Gives every entry, the directory itself included, to `uid`:`gid`.
  bool chownAll(uid_t uid, gid_t gid) const {
    bool done = ::lchown(path_.c_str(), uid, gid) == 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      done = ::lchown(it->path().c_str(), uid, gid) == 0 && done;
    }
    return done && !ec;
  }

 private:
  // Gives the owner every right on each directory below `dir` before it is
  // looked into, so that all can be removed.
  static void openUp(const std::string& dir) {
    ::chmod(dir.c_str(), 0700);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) openUp(entry.path().string());
    }
  }

  std::string path_;
  pid_t owner_ = 0;
};

// A scratch directory that the test works in: the working directory changes
// into it while it lives, and back afterwards. The test cannot go on in the
// wrong directory, so a directory that cannot be made or entered aborts it.
class WorkingScratchDir : public ScratchDir {
 public:
  explicit WorkingScratchDir(Reach reach = Reach::owner, std::string_view tag = "talox")
      : ScratchDir(reach, tag) {
    std::error_code ec;
    previous_ = fs::current_path(ec);
    if (!ok() || ec || ::chdir(path().c_str()) != 0) {
      std::fprintf(stderr, "cannot work in a scratch directory\n");
      std::abort();
    }
    // The program resolves relative paths from the working directory's path
    // it found once, since it never moves by itself: a test that moves says so.
    talox::forgetAllDirectories();
  }
  ~WorkingScratchDir() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    talox::forgetAllDirectories();
  }

 private:
  fs::path previous_;
};

// --- the console of this process ---------------------------------------------

// Sends file descriptor 1 to `path`, truncated; for death tests, whose child
// cannot hand its console back.
inline void stdoutTo(const std::string& path) {
  std::fflush(stdout);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::dup2(fd, 1) < 0) std::abort();
  ::close(fd);
}

// Runs `body` with file descriptor 1 going to a scratch file and returns the
// bytes it wrote there.
template <typename Body>
std::string captureConsole(Body body) {
  ScratchDir dir(Reach::owner, "talox-console");
  if (!dir.ok()) std::abort();
  const std::string file = dir / "console";
  std::fflush(stdout);
  int saved = ::dup(1);
  stdoutTo(file);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return readFile(file);
}

}  // namespace talox::kit
