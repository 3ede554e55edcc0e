// The log scanner over arbitrary bytes, on a small fixed board: two areas
// with their lists and a few files, and a control file with aliases. The
// input is the mailer's log. Afterwards every list, the FREQ lines and the
// saved offset must be what a plain reading of the log gives, and no
// TALOX.TMP may be left; then the lists get their original bytes back.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "descfile/descfile.h"
#include "harness.h"
#include "log/log.h"
#include "memfs.h"
#include "model.h"
#include "support/paths.h"

namespace {

struct Area {
  std::string configured;  // as in talox.cfg
  std::string directory;   // on disk
  std::string listName;    // on disk
  std::string list;        // the original bytes of its list
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

std::vector<Area> board() {
  std::string longLine = "NEWS.TXT     [010] " + std::string(240, 'x') + " TAIL.ZIP [001] only after the 255th byte";
  return {
      {"AREA1", "AREA1", "FILES.BBS",
       "ALLFILES.ZIP [041] 81232   List of all files on this board\r\n"
       "TETRIS.ZIP   [999] 40311   Falling blocks\r\n"
       "README       [  7] 412     Read me first\r\n"
       "DATA.ZIP     [abc] 1000    Not a number in the field\r\n"
       "TETRIS.ZIP   [x] [005]     The first bracket opens no field\r\n"
       "ARJ241A.EXE  [12]  Two digits only\r\n" +
           longLine + "\r\n"
           "\r\n"
           "             a line with\na lone LF inside: ALLFILES.ZIP [000]\r\n"
           "LAST.ZIP [000] a last line without a line end",
       {"ALLFILES.ZIP", "DATA.ZIP", "README", "TETRIS.ZIP", "NEWS.TXT"},
       {}},
      {"area2", "area2", "files.bbs",
       "FAQ.TXT      [005] 31022   Questions about the board\n\r"
       "allfiles.zip [100] the list in lower case\r\n"
       "SUBDIR       [001] a directory that fits a mask\r\n"
       "NEG.ZIP      [-5 ] a negative counter\r\n"
       "X?.ZIP       [998] a name holding a wildcard\r\n"
       "XY.ZIP       [000] a name that fits it\r\n"
       "linux-6.1.tar.gz [001] a name longer than twelve\r\n"
       "LINUX-6.1.TAR.XZ [001] the same first twelve\r\n",
       {"FAQ.TXT", "allfiles.zip", "NEG.ZIP", "XY.ZIP", "linux-6.1.tar.gz"},
       {"subdir"}},
  };
}

const std::string controlName = "vorel!.ctl";
const std::string controlContent =
    "; The mailer's control file\r\n"
    "Address 2:5020/9999.0\r\n"
    "Alias ALLFILES  c:\\files\\docs\\ALLFILES.ZIP\r\n"
    "Alias GAME      AREA1\\TETRIS.ZIP\r\n"
    "alias texts     *.txt\r\n"
    "Alias COLON     C:X?.ZIP\r\n"
    "Alias SLASH     files/NEG.ZIP\r\n"
    "Alias KERNEL    /srv/bbs/files/linux/kernel/stable/releases/v6.x/archives/linux-6.1.tar.gz\r\n"
    "Alias UP        ../..\r\n"
    "Alias EMPTY\r\n";

std::vector<Area> areas;
std::vector<std::vector<std::string>> listings;  // entries of each area, in byte order
std::vector<std::vector<model::Line>> originalLines;
model::Aliases aliases;

// A plain reading of the log on the board: the lists afterwards, the console
// and the offset behind the last line handled.
struct Outcome {
  std::vector<std::vector<std::string>> lists;
  std::vector<bool> rewritten;
  std::string console;
  int64_t position = 0;
  long rewrites = 0;
};

// A name with what a line holds that reports it sent, made once per request
// (none for the empty name of a free slot).
struct Sendable {
  std::string name;
  std::string zmodem, hydra;
  explicit Sendable(const std::string& n) : name(n) {
    if (n.empty()) return;
    zmodem = model::cut("Z-SEND " + n, 255);
    hydra = model::cut("H-SEND " + n, 255);
  }
};

// Whether names count only where they stand whole: a log of odd length is
// run under that rule, so that both are searched.
bool wholeNames = false;

bool reportsSent(std::string_view line, const Sendable& s) {
  if (!wholeNames) return model::find(s.zmodem, line) != 0 || model::find(s.hydra, line) != 0;
  if (s.zmodem.size() < 7) return false;
  return model::holdsName(line, "Z-SEND ", std::string_view(s.zmodem).substr(7), false, true) ||
         model::holdsName(line, "H-SEND ", std::string_view(s.hydra).substr(7), false, true);
}

// The lines (area, line) one send line raised so far: a download raises a
// line once, however many of the session's names name it.
using Raised = std::vector<std::pair<size_t, size_t>>;

void count(Outcome& o, size_t area, const std::string& name, Raised& raised) {
  ++o.rewrites;
  bool any = false;
  const std::string upperName = model::upper(name);
  std::string fatalMessage;
  for (size_t k = 0; k < o.lists[area].size(); ++k) {
    if (std::find(raised.begin(), raised.end(), std::make_pair(area, k)) != raised.end()) continue;
    if (!model::countInPlace(o.lists[area][k], upperName, model::Counter{.whole = wholeNames}, fatalMessage)) continue;
    if (!fatalMessage.empty()) fuzzing::fail("the board's lists must not stop a run");
    raised.emplace_back(area, k);
    any = true;
  }
  o.rewritten[area] = true;
  if (any) {
    // A console line holds 255 characters; a request's name may fill most.
    o.console += model::cut("\x04 FREQ '" + name + "' founded in '" +
                                model::upper(model::upper(areas[area].configured) + "\\" + "FILES.BBS") + "'",
                            model::lineCapacity) +
                 "\r\n";
  }
}

Outcome expectedFor(std::string_view log) {
  Outcome o;
  for (const auto& lines : originalLines) {
    o.lists.emplace_back();
    for (const model::Line& l : lines) o.lists.back().push_back(l.text);
    o.rewritten.push_back(false);
  }
  struct Slot {
    Sendable request{std::string()};
    std::vector<std::vector<Sendable>> fitting;  // per area, upper case
  };
  // Made once, with room for every entry, and left empty after every log: a
  // run that leaves more memory taken than it found has the fuzzer run it
  // again to look for a leak.
  static std::vector<Slot> slots = [] {
    std::vector<Slot> made(151, Slot{Sendable(std::string()), std::vector<std::vector<Sendable>>(areas.size())});
    for (Slot& slot : made) {
      for (size_t a = 0; a < areas.size(); ++a) slot.fitting[a].reserve(listings[a].size());
    }
    return made;
  }();
  auto emptySlots = [&] {
    for (Slot& slot : slots) {
      slot.request = Sendable(std::string());
      for (auto& fitting : slot.fitting) fitting.clear();
    }
  };
  int nextSlot = 1;
  std::string line;
  Raised raised;
  model::eachLine(log, 0, false, [&](std::string_view text, model::End end, int64_t next) {
    if (end == model::End::fileEnd) return false;  // still being written
    line.assign(text.substr(0, 255));
    for (char& c : line) c = model::upper(c);
    o.position = next;
    if (int64_t k = model::find("SEARCHING", line); k != 0) {
      std::string rest = model::deleted(line, 1, k + 9);
      std::string name = model::resolve(aliases, rest);
      if (name.empty()) name = rest;
      if (nextSlot <= 150) {
        Slot& slot = slots[nextSlot++];
        slot.request = Sendable(model::bareName(name));
        // The entries a mask fits stay the same while it is recorded.
        for (size_t a = 0; a < areas.size(); ++a) {
          slot.fitting[a].clear();
          if (slot.request.name.find_first_of("*?") == std::string::npos) continue;
          for (const std::string& entry : listings[a]) {
            if (model::fits(slot.request.name, entry)) slot.fitting[a].emplace_back(model::upper(entry));
          }
        }
      }
    }
    if (model::find("Z-SEND", line) != 0 || model::find("H-SEND", line) != 0) {
      raised.clear();
      for (int i = 1; i <= 150; ++i) {
        const Sendable& request = slots[i].request;
        if (request.name.empty()) continue;
        if (request.name.find_first_of("*?") == std::string::npos) {
          if (!reportsSent(line, request)) continue;
          for (size_t a = 0; a < areas.size(); ++a) count(o, a, request.name, raised);
        } else {
          for (size_t a = 0; a < areas.size(); ++a) {
            for (const Sendable& found : slots[i].fitting[a]) {
              if (reportsSent(line, found)) count(o, a, found.name, raised);
            }
          }
        }
      }
    }
    if (model::find("DONE,", line) != 0) {
      for (Slot& slot : slots) slot.request = Sendable(std::string());
      nextSlot = 1;
    }
    return true;
  });
  emptySlots();
  return o;
}

std::string listPath(const Area& a) { return a.directory + "/" + a.listName; }

void restoreBoard() {
  for (const Area& a : areas) fuzzing::memfs::writeFile(listPath(a), a.list);
}

// A list found as it was needs no rewrite.
void restoreRewritten(const std::vector<bool>& rewritten) {
  for (size_t a = 0; a < areas.size(); ++a) {
    if (rewritten[a]) fuzzing::memfs::writeFile(listPath(areas[a]), areas[a].list);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::memfs::setUpInMemory();
  areas = board();
  // Every list lies whole in one block of the reader either way (a count
  // never widens a field); a smaller block only spares each rewrite two
  // large buffers.
  talox::descriptionBlockSize = 4096;
  for (const Area& a : areas) {
    if (a.list.size() >= static_cast<size_t>(talox::descriptionBlockSize)) fuzzing::fail("the list of %s outgrew one block", a.directory.c_str());
  }
  std::string config = "; the fuzz board\r\n";
  for (const Area& a : areas) {
    fuzzing::memfs::makeDirectory(a.directory);
    for (const std::string& f : a.files) fuzzing::memfs::writeFile(a.directory + "/" + f, "data");
    for (const std::string& d : a.directories) fuzzing::memfs::makeDirectory(a.directory + "/" + d);
    std::vector<std::string> entries = a.files;
    entries.insert(entries.end(), a.directories.begin(), a.directories.end());
    entries.push_back(a.listName);
    std::sort(entries.begin(), entries.end());
    listings.push_back(entries);
    originalLines.push_back(model::lines(a.list, 0, false));
    config += "AREACFG " + a.configured + "\r\n";
  }
  config += "VL!CONFIG " + controlName + "\r\n";
  fuzzing::memfs::writeFile("talox.cfg", config);
  fuzzing::memfs::writeFile(controlName, controlContent);
  aliases = model::readAliases(controlContent);
  restoreBoard();
  try {
    talox::readSettings("talox.cfg");
  } catch (const fuzzing::RunEnded&) {
    fuzzing::fail("the board's configuration was refused: %s", fuzzing::lastConsoleLine().c_str());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view log(reinterpret_cast<const char*>(data), size);
  wholeNames = size % 2 == 1;
  talox::settings.matchWhole = wholeNames;
  const Outcome want = expectedFor(log);
  // A log that makes hundreds of lists be rewritten tells nothing new and
  // only slows the search down.
  if (want.rewrites > 100) return 0;

  fuzzing::memfs::writeFile("MAILER.LOG", log);
  talox::logPosition = 0;
  talox::foundAny = false;
  talox::requestSlots.clear();
  talox::nextSlot = 1;
  talox::requestName = std::string_view();
  fuzzing::console().clear();
  try {
    talox::scanLog("MAILER.LOG");
  } catch (const fuzzing::RunEnded& end) {
    fuzzing::fail("the scan stopped with status %d: '%s'\nlog: %s", end.status,
                  fuzzing::shown(fuzzing::lastConsoleLine()).c_str(), fuzzing::shown(log).c_str());
  }

  if (fuzzing::console() != want.console) {
    fuzzing::fail("console:\n%s\nexpected:\n%s\nlog: %s", fuzzing::shown(fuzzing::console(), 2000).c_str(),
                  fuzzing::shown(want.console, 2000).c_str(), fuzzing::shown(log).c_str());
  }
  if (talox::foundAny != !want.console.empty()) fuzzing::fail("foundAny is %d", talox::foundAny);
  if (talox::logPosition != want.position) {
    fuzzing::fail("logPosition %d, expected %lld\nlog: %s", talox::logPosition, static_cast<long long>(want.position),
                  fuzzing::shown(log).c_str());
  }
  for (size_t a = 0; a < areas.size(); ++a) {
    if (fuzzing::memfs::exists(areas[a].directory + "/TALOX.TMP")) fuzzing::fail("TALOX.TMP left in %s", areas[a].directory.c_str());
    std::string got;
    if (!fuzzing::memfs::readFile(listPath(areas[a]), got)) fuzzing::fail("%s is gone", listPath(areas[a]).c_str());
    std::string expected;
    if (want.rewritten[a]) {
      for (size_t l = 0; l < want.lists[a].size(); ++l) {
        expected += want.lists[a][l] + model::endBytes(originalLines[a][l].end);
      }
    } else {
      expected = areas[a].list;
    }
    if (got != expected) {
      fuzzing::fail("%s holds\n%s\nexpected\n%s\nlog: %s", listPath(areas[a]).c_str(), fuzzing::shown(got, 2000).c_str(),
                    fuzzing::shown(expected, 2000).c_str(), fuzzing::shown(log).c_str());
    }
  }
  restoreRewritten(want.rewritten);
  // Every input starts from nothing kept, as every run of the program does.
  talox::forgetAllDirectories();
  return 0;
}
