// A scratch directory for one test, and the capture of what goes to the
// console (file descriptor 1).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace talox::testing {

// A fresh directory that the test runs in; removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talox-unit-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends file descriptor 1 to `path`, truncated; for death tests, whose child
// cannot hand its console back.
inline void stdoutTo(const std::string& path) {
  std::fflush(stdout);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dup2(fd, 1) < 0) std::abort();
  close(fd);
}

// Runs `body` with the console going to a file and returns its bytes.
template <typename Body>
std::string captureConsole(Body body) {
  char name[] = "/tmp/talox-console-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  std::fflush(stdout);
  int saved = dup(1);
  stdoutTo(name);
  body();
  dup2(saved, 1);
  close(saved);
  std::string bytes = readFile(name);
  std::remove(name);
  return bytes;
}

}  // namespace talox::testing
