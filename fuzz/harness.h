// What every fuzz target shares: a private working directory, console output
// captured instead of printed, and a way out of a run that ends through fatal
// or a runtime error report, so that the fuzzer goes on with the next input.
// The targets' oracles live beside it in model.h.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "driver/driver.h"
#include "support/platform.h"
#include "support/status.h"

namespace fuzzing {

// Thrown by the run-end hook; caught in the fuzz entry point.
struct RunEnded {
  int status;
};

[[noreturn]] inline void endRunByThrowing(int status) { throw RunEnded{status}; }

// Everything the program wrote to the console since the last clear.
inline std::string& console() {
  static std::string text;
  return text;
}

inline const talox::Platform& capturingPlatform() {
  static talox::Platform table = [] {
    talox::Platform t = talox::posixPlatform();
    t.write = [](int handle, const void* buffer, int32_t length, int32_t& written) -> talox::IoStatus {
      if (handle != 1) return talox::posixPlatform().write(handle, buffer, length, written);
      console().append(static_cast<const char*>(buffer), static_cast<size_t>(length));
      written = length;
      return 0;
    };
    // What the targets check is what the files hold, not whether they would
    // outlast a crash: flushing to the disk only costs time.
    t.sync = [](int) -> talox::IoStatus { return 0; };
    return t;
  }();
  return table;
}

// A failed property: says what and where, then aborts so that the fuzzer
// keeps the input.
[[noreturn]] inline void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("\n*** property failed: ", stderr);
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
  va_end(args);
  abort();
}

// Quotes bytes for a failure message: printable ASCII as is, the rest as \xNN.
inline std::string shown(std::string_view bytes, size_t limit = 400) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create %s", path.c_str());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("cannot write %s", path.c_str());
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The file's bytes; false when it cannot be read.
inline bool readFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[65536];
  while (true) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Makes a private directory (under TMPDIR, else /dev/shm, else /tmp), makes it
// the current directory, sends fd 1 to /dev/null, captures the console and
// installs the run-end hook. Call once, from LLVMFuzzerInitialize.
inline void setUpProcess() {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    dup2(devNull, 1);
    ::close(devNull);
  }
  std::string base;
  if (const char* tmp = getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else if (std::filesystem::is_directory("/dev/shm")) {
    base = "/dev/shm";
  } else {
    base = "/tmp";
  }
  std::string pattern = base + "/talox-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a directory under %s", base.c_str());
  static std::string directory = pattern;
  if (chdir(directory.c_str()) != 0) fail("cannot enter %s", directory.c_str());
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  });
  talox::platform = &capturingPlatform();
  talox::runEndHook = endRunByThrowing;
}

// The last console line (without its CR LF), or the empty text.
inline std::string lastConsoleLine() {
  std::string_view text = console();
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
  size_t start = text.rfind("\r\n");
  return std::string(start == std::string_view::npos ? text : text.substr(start + 2));
}

// Reads the input front to back; past the end every read yields zeros.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  uint8_t byte() { return at_ < size_ ? static_cast<uint8_t>(data_[at_++]) : 0; }
  std::string_view take(size_t n) {
    n = n < size_ - at_ ? n : size_ - at_;
    std::string_view part(data_ + at_, n);
    at_ += n;
    return part;
  }
  std::string_view rest() { return take(size_ - at_); }
  size_t left() const { return size_ - at_; }

 private:
  const char* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzzing
