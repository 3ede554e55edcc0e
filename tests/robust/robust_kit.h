// Helpers for the robustness tests: a scratch directory tree in which the
// real talox binary runs as a child process, with the faults the OS can be
// made to produce on demand (another user, a file-size limit, a console that
// fails), a snapshot of a whole tree to prove what a run left alone, and the
// test that a list is a complete version of itself. The tree and the runner
// are the kit's (tests/common/); the names here stay for the tests written
// against them.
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

#include "../common/child.h"
#include "../common/scratch.h"

namespace talox::robust {

namespace fs = std::filesystem;

// The user an unprivileged run becomes when the tests run as root.
inline constexpr uid_t nobodyId = kit::unprivilegedId;
using kit::runningAsRoot;

// What the child's standard output is connected to, and the rest of its
// setup (ChildSetup::outFile for Console::file).
using kit::Console;
using ChildSetup = kit::RunOptions;
using kit::Outcome;

// Runs the binary in `dir` with `args` behind the program name and waits for
// it. Standard input is /dev/null.
inline Outcome runTalox(const std::string& dir, const std::vector<std::string>& args,
                        const ChildSetup& setup = {}) {
  return kit::runProgram(dir, args, setup);
}

// A fresh directory that the unprivileged user can reach; it goes away with
// everything in it.
class Tree : public kit::ScratchDir {
 public:
  Tree() : kit::ScratchDir(kit::Reach::unprivileged, "talox-robust") {}

  const std::string& root() const { return kit::ScratchDir::path(); }
  std::string path(std::string_view rel) const { return *this / rel; }
  void put(std::string_view rel, std::string_view bytes) const { write(rel, bytes); }
};

using kit::Entry;
using kit::snapshot;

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

using kit::stateBytes;

}  // namespace talox::robust
