// A clock that a test moves forward instead of waiting, and file times that
// agree with it. While one is installed, the program's clock runs ahead of
// the real one by what letTimePass added, and every file or directory that
// the test says changed (changedNow) shows that moment as its change time,
// as a file system stamps a change with the time it is made. Files not
// marked keep their real times, which lie behind the clock by what passed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "support/paths.h"
#include "support/platform.h"
#include "support/status.h"

namespace talox::testing {

class FakeTimes {
 public:
  FakeTimes() : base_(platform), table_(*platform) {
    instance_ = this;
    table_.clockNs = [] { return instance_->now(); };
    table_.statPath = [](const char* path, FileInfo& info) {
      IoStatus st = instance_->base_->statPath(path, info);
      instance_->restamp(info);
      return st;
    };
    table_.statHandle = [](int handle, FileInfo& info) {
      IoStatus st = instance_->base_->statHandle(handle, info);
      instance_->restamp(info);
      return st;
    };
    table_.linkStatus = [](const char* path, FileInfo& info) {
      IoStatus st = instance_->base_->linkStatus(path, info);
      instance_->restamp(info);
      return st;
    };
    platform = &table_;
    forgetAllDirectories();
  }
  ~FakeTimes() {
    platform = base_;
    instance_ = nullptr;
    forgetAllDirectories();
  }
  FakeTimes(const FakeTimes&) = delete;
  FakeTimes& operator=(const FakeTimes&) = delete;

  // The table in use; a test may replace more entries in it.
  Platform& table() { return table_; }
  int64_t now() const { return base_->clockNs() + aheadNs_; }
  // Lets what exists settle: the clock moves on past the racy window.
  void letTimePass() { aheadNs_ += racyWindowNs + 1'000'000'000; }
  // `path` and everything below it (links not followed) changed now.
  void changedNow(const std::string& path) {
    mark(path);
    std::error_code ec;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      mark(it->path().string());
    }
  }

 private:
  void mark(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) changed_[{st.st_dev, st.st_ino}] = now();
  }
  void restamp(FileInfo& info) const {
    auto found = changed_.find({info.device, info.inode});
    if (found != changed_.end()) info.changedNs = found->second;
  }

  static inline FakeTimes* instance_ = nullptr;
  const Platform* base_;
  Platform table_;
  int64_t aheadNs_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, int64_t> changed_;  // (device, inode) -> change time
};

}  // namespace talox::testing
