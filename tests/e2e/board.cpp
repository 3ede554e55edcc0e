#include "board.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace talox::e2e {

namespace {

// A run that takes longer than this is stuck.
constexpr int runLimitMs = 60'000;

std::atomic<int> boardsMade{0};

// A fresh directory of digits and lower-case letters only, so that a path
// upper-cased by the program still finds this board and no other.
std::string makeRoot() {
  std::string base = "/tmp";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = base + "/talox-e2e-" + std::to_string(getpid()) + "-" +
                            std::to_string(boardsMade++) + "-" + std::to_string(attempt);
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      ::chmod(candidate.c_str(), 0755);  // reachable for nobody whatever the umask
      return candidate;
    }
  }
  ADD_FAILURE() << "cannot make a board directory under " << base;
  return {};
}

// Appends what one read of `fd` yields; false at the end.
bool readSome(int fd, std::string& into) {
  char block[4096];
  ssize_t n = ::read(fd, block, sizeof block);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  into.append(block, static_cast<size_t>(n));
  return true;
}

void say(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

// The child could not set itself up: status 125 and a line that says why.
[[noreturn]] void childFails(int errFd, const char* what) {
  const char* reason = std::strerror(errno);
  say(errFd, "e2e: ");
  say(errFd, what);
  say(errFd, ": ");
  say(errFd, reason);
  say(errFd, "\n");
  _exit(125);
}

}  // namespace

std::string Outcome::console() const {
  static const std::regex closingTime("Working time: \\d\\d:[0-5]\\d:[0-5]\\d,\\d\\d\r\n$");
  std::smatch m;
  if (!std::regex_search(out, m, closingTime)) return out;
  return out.substr(0, out.size() - m.length()) + "Working time: HH:MM:SS,hh\r\n";
}

Board::Board() : root_(makeRoot()) {}

Board::Board(std::initializer_list<std::pair<std::string, std::string>> files) : Board() {
  for (const auto& [rel, bytes] : files) put(rel, bytes);
}

Board::~Board() {
  std::error_code ignored;
  // Give back what a test made unwritable, so that everything can go.
  for (auto it = fs::recursive_directory_iterator(root_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(root_, ignored);
}

std::string Board::path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

void Board::put(const std::string& rel, std::string_view bytes, mode_t mode) {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write " << p;
  ::chmod(p.c_str(), mode);
}

void Board::put(const Files& files) {
  for (const auto& [rel, bytes] : files) put(rel, bytes);
}

void Board::append(const std::string& rel, std::string_view bytes) {
  std::ofstream out(path(rel), std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out) << "cannot append to " << rel;
}

void Board::makeDir(const std::string& rel, mode_t mode) {
  fs::create_directories(path(rel));
  ::chmod(path(rel).c_str(), mode);
}

void Board::symlink(const std::string& rel, const std::string& target) {
  fs::create_directories(fs::path(path(rel)).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0) << std::strerror(errno);
}

void Board::chmod(const std::string& rel, mode_t mode) {
  ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0) << rel << ": " << std::strerror(errno);
}

void Board::chownAll(uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(root_.c_str(), uid, gid), 0) << std::strerror(errno);
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << std::strerror(errno);
  }
}

bool Board::exists(const std::string& rel) const {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path(rel), ignored));
}

bool Board::isDir(const std::string& rel) const {
  std::error_code ignored;
  return fs::is_directory(fs::symlink_status(path(rel), ignored));
}

std::string Board::read(const std::string& rel) const {
  std::ifstream in(path(rel), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing file " << rel;
    return "<missing>";
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t Board::mode(const std::string& rel) const {
  struct stat st{};
  if (::lstat(path(rel).c_str(), &st) != 0) ADD_FAILURE() << "missing " << rel;
  return st.st_mode & 07777;
}

std::map<std::string, std::string> Board::snapshot() const {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    std::string rel = fs::relative(entry.path(), root_).string();
    if (entry.is_symlink()) {
      entries[rel] = "l:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[rel] = "d";
    } else {
      entries[rel] = "f:" + read(rel);
    }
  }
  return entries;
}

Outcome Board::run(const std::vector<std::string>& args, const RunOptions& options) const {
  Outcome result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<std::string> argStore;
  argStore.push_back(TALOX_BINARY);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool dropToNobody = options.unprivileged && runningAsRoot();

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    // The child: no allocation from here on.
    int errFd = errPipe[1];
    if (::dup2(errFd, 2) < 0) _exit(125);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, 0) < 0) childFails(2, "stdin");
    switch (options.out) {
      case Stdout::pipe:
        if (::dup2(outPipe[1], 1) < 0) childFails(2, "stdout");
        break;
      case Stdout::closed:
        ::close(1);
        break;
      case Stdout::brokenPipe: {
        int broken[2];
        if (::pipe(broken) != 0 || ::dup2(broken[1], 1) < 0) childFails(2, "broken pipe");
        ::close(broken[0]);
        ::close(broken[1]);
        break;
      }
      case Stdout::devFull: {
        int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0 || ::dup2(full, 1) < 0) childFails(2, "/dev/full");
        break;
      }
    }
    if (dropToNobody) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyId) != 0 || ::setuid(nobodyId) != 0) {
        childFails(2, "cannot become nobody");
      }
    }
    if (options.fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) childFails(2, "file size limit");
    }
    if (::chdir(root_.c_str()) != 0) childFails(2, "cannot enter the board");
    ::execv(argv[0], argv.data());
    childFails(2, "exec");
  }

  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both streams are drained together, so that neither pipe fills up.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  while (open > 0) {
    int ready = ::poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!readSome(fds[i].fd, *into[i])) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - started.tv_sec) * 1000 > runLimitMs) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "talox did not finish within " << runLimitMs / 1000 << " s";
      break;
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  result.notEntered = result.status == 125 && result.err.rfind("e2e: ", 0) == 0;
  return result;
}

bool runningAsRoot() { return ::geteuid() == 0; }

std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view l : lines) {
    text.append(l);
    text.append("\r\n");
  }
  return text;
}

std::string stateFile(int32_t offset, uint32_t reserved) {
  std::string bytes(8, '\0');
  uint32_t v = static_cast<uint32_t>(offset);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>(v >> (8 * i) & 0xFF);
    bytes[4 + i] = static_cast<char>(reserved >> (8 * i) & 0xFF);
  }
  return bytes;
}

const std::string& banner() {
  static const std::string text = [] {
    Board empty;
    Outcome r = empty.run({});
    const std::string usage = "Usage: talox [The_Vorel!_log_file]\r\n";
    if (r.out.size() < usage.size() || r.out.compare(r.out.size() - usage.size(), usage.size(), usage) != 0) {
      ADD_FAILURE() << "no usage line after the banner: " << r.out;
      return r.out;
    }
    return r.out.substr(0, r.out.size() - usage.size());
  }();
  return text;
}

std::string opening(bool created) {
  std::string text = banner() + line("Reading Configuration...") + line("Reading file pointer from 'talox.ini'");
  if (created) text += line("Cannot read from file 'TALOX.INI'. Creating new.");
  return text;
}

std::string closing(bool found) {
  std::string text = found ? "" : line("\n\x04 No FREQ found.");
  return text + line("\nWriting file pointer to 'talox.ini'") + line("") + line("Working time: HH:MM:SS,hh");
}

std::string freq(std::string_view name, std::string_view list) {
  return line("\x04 FREQ '" + std::string(name) + "' founded in '" + std::string(list) + "'");
}

}  // namespace talox::e2e

namespace talox::e2e {

void runOneArea(const OneArea& c) {
  Board board({{"talox.cfg", "AREACFG A\r\n" + c.cfg},
               {"VOREL!.CTL", c.control},
               {"A/FILES.BBS", c.list},
               {"vorel.log", c.log}});
  if (c.state) board.put("talox.ini", *c.state);
  board.put(c.extra);
  Outcome r = board.run({"vorel.log"});
  std::string reports;
  for (const std::string& name : c.counted) reports += freq(name, "A\\FILES.BBS");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console(), transcript(!c.state || c.state->size() < 8, reports, !c.counted.empty()));
  EXPECT_EQ(board.read("A/FILES.BBS"), c.after);
  EXPECT_FALSE(board.exists("A/TALOX.TMP"));
  int64_t offset = c.offset < 0 ? static_cast<int64_t>(c.log.size()) : c.offset;
  EXPECT_EQ(board.read("talox.ini"), stateFile(static_cast<int32_t>(offset)));
}

std::string session(std::string_view name, std::string_view sent) {
  return crlf({"SEARCHING " + std::string(name), "Z-SEND " + std::string(sent) + " 1024 bytes",
               "DONE, 1 file(s) sent"});
}

}  // namespace talox::e2e
