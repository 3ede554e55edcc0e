// A file-size limit lowered for a moment, so that a write beyond it fails as
// on a full disk: the short writes of the text and byte file tests. It leaves
// how a short write is reported to the code under test.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace talox::testing {

// Lowers the limit to `bytes` while it lives; SIGXFSZ is ignored meanwhile,
// so that the write fails instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

}  // namespace talox::testing
