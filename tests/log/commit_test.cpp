// A run counts as if every count rewrote its list on its own, one after
// another, though it writes each list once per commit: random boards and
// logs, counted by the real binary and by a small reference written here
// that applies the counts one by one. Each board comes from its own seed,
// so that a failing board can be built again alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/child.h"
#include "../common/scratch.h"

namespace talox {
namespace {

constexpr size_t npos = std::string::npos;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return out;
}

bool holds(std::string_view text, std::string_view word) { return text.find(word) != npos; }

// Whether `name` stands in `text` (both upper case) behind `prefix`: anywhere,
// or with `whole` only apart from other names (no name byte in front or
// behind, and behind a name holding a dot no dot).
bool holdsName(std::string_view text, std::string_view prefix, const std::string& name, bool whole) {
  const std::string needle = std::string(prefix) + name;
  if (!whole) return holds(text, needle);
  auto nameByte = [](char c) {
    return static_cast<unsigned char>(c) >= 128 || std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'()-@^_`{}~").find(c) != npos;
  };
  for (size_t at = text.find(needle); at != npos; at = text.find(needle, at + 1)) {
    const size_t from = at + prefix.size(), behind = at + needle.size();
    if (from > 0 && nameByte(text[from - 1])) continue;
    if (behind < text.size() && (nameByte(text[behind]) || (holds(name, ".") && text[behind] == '.'))) continue;
    return true;
  }
  return false;
}

// --- the reference -------------------------------------------------------------

// A line of a list and the line end it had ("" for a last line without one).
struct ListLine {
  std::string text;
  std::string end;
};
using ListLines = std::vector<ListLine>;

// A line ends at CR LF, at a lone CR or at a lone LF.
ListLines splitList(std::string_view bytes) {
  ListLines lines;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t stop = bytes.find_first_of("\r\n", at);
    if (stop == npos) {
      lines.push_back({std::string(bytes.substr(at)), ""});
      break;
    }
    const size_t endLength = bytes.compare(stop, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({std::string(bytes.substr(at, stop - at)), std::string(bytes.substr(stop, endLength))});
    at = stop + endLength;
  }
  return lines;
}

std::string joinList(const ListLines& lines) {
  std::string bytes;
  for (const ListLine& l : lines) bytes += l.text + l.end;
  return bytes;
}

// The number a field holds: blanks at both ends do not count, anything else
// that is no number is 0.
int64_t fieldValue(std::string_view digits) {
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// One count of `name` (upper case) in a list, as one rewrite of the whole
// list makes it: every line whose first 255 bytes hold the name, in any
// case, and a field ("[" at its first "[", "]" `width` bytes behind it) has
// the field raised by one (999 goes to 0), zero-padded to `width`; a wider
// number is written whole. A line in `done` (raised by this download
// already, through another name) is passed over; a raised line joins it.
// True when a counter went up.
bool countOnce(ListLines& lines, const std::string& name, size_t width, bool whole, std::set<size_t>& done) {
  bool raised = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    ListLine& l = lines[i];
    if (done.count(i) != 0) continue;
    const std::string head = l.text.substr(0, 255);
    const size_t left = head.find('[');
    if (!holdsName(upper(head), "", name, whole) || left == npos) continue;
    const size_t closing = left + width + 1;
    if (closing >= head.size() || head[closing] != ']') continue;
    // A field holds blanks and digits, the digits in one run.
    const std::string field = head.substr(left + 1, width);
    const size_t first = field.find_first_not_of(' ');
    const size_t last = field.find_last_not_of(' ');
    if (field.find_first_not_of(" 0123456789") != npos ||
        (first != npos && field.substr(first, last - first + 1).find(' ') != npos)) {
      continue;
    }
    int64_t n = fieldValue(head.substr(left + 1, head.find(']', left + 1) - left - 1)) + 1;
    if (n > 999) n = 0;
    std::string digits = std::to_string(n);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    l.text.replace(left + 1, width, digits);
    done.insert(i);
    raised = true;
  }
  return raised;
}

// "*" any run of bytes, "?" one byte; both sides upper case.
bool glob(std::string_view mask, std::string_view name) {
  if (mask.empty()) return name.empty();
  if (mask[0] == '*') return glob(mask.substr(1), name) || (!name.empty() && glob(mask, name.substr(1)));
  return !name.empty() && (mask[0] == '?' || mask[0] == name[0]) && glob(mask.substr(1), name.substr(1));
}

// A directory entry fits a mask with ASCII case ignored, a name without a
// dot as if it ended in one; a mask never reaches another directory.
bool fits(std::string_view mask, std::string_view entry) {
  if (mask.find_first_of("/\\") != npos) return false;
  std::string name = upper(entry);
  if (!holds(name, ".")) name += ".";
  return glob(upper(mask), name);
}

struct RefDir {
  std::string name;        // in the board
  bool exists = true;      // the directory itself
  bool hasList = true;     // FILES.BBS in it
  bool blocked = false;    // no TALOX.TMP can be made there: a directory of that name stands in its way
  std::set<std::string> entries;  // as stored, in ascending byte order; FILES.BBS included
  ListLines list;
  bool raised = false;     // a counter of its list went up
};

struct RefBoard {
  size_t width = 3;
  bool whole = false;  // MATCHNAMES WHOLE
  std::vector<std::string> areaPath;  // as talox.cfg stores it: upper case, ending in "\"
  std::vector<size_t> areaDir;        // the directory each area reaches
  std::vector<RefDir> dirs;
  std::vector<std::pair<std::string, std::string>> aliases;  // name, target; upper case, the first wins
  bool tooManyAliases = false;
};

// What a run prints between reading talox.ini and its closing lines, and
// where it leaves talox.ini.
struct RefRun {
  std::string console;  // the FREQ lines and the scan's own lines, and a failure's message
  bool found = false;
  bool failed = false;
  int32_t offset = 0;
  int32_t carry = -1;
};

// A run over `log` from the saved `offset` and `carry`, one rewrite per
// count: for every send line, each recorded name in slot order, an exact
// name sent in every area in area order, a mask's sent entries area by area
// in directory order. A line whose counts reach a list that cannot be read,
// or raise a counter where no TALOX.TMP can be made, fails whole: the run
// ends there, its start saved.
RefRun referenceRun(RefBoard& b, const std::string& log, int32_t offset, int32_t carry) {
  RefRun run;
  auto carryFor = [](int32_t at, int32_t since) { return since < 0 ? -1 : at - since; };
  size_t at = carry > 0 && carry <= offset ? static_cast<size_t>(offset - carry) : static_cast<size_t>(offset);
  std::vector<std::string> slots;
  int32_t open = -1;  // the first request behind the last session's end
  for (;;) {
    const size_t stop = log.find_first_of("\r\n", at);
    if (stop == npos) break;
    const int32_t start = static_cast<int32_t>(at);
    const std::string line = upper(log.substr(at, stop - at));
    at = stop + (log.compare(stop, 2, "\r\n") == 0 ? 2 : 1);
    const int32_t openBefore = open;
    const bool request = holds(line, "SEARCHING");
    const bool done = holds(line, "DONE,");
    if (done) {
      open = -1;
    } else if (request && open < 0) {
      open = start;
    }
    if (request) {
      std::string text = line.substr(std::min(line.size(), line.find("SEARCHING") + 10));
      if (b.tooManyAliases) run.console += "Too many aliases.\r\n";
      for (const auto& [name, target] : b.aliases) {
        if (name == text) {
          text = target;
          break;
        }
      }
      const size_t cut = text.find_last_of("\\/:");
      std::string bare = cut == npos ? text : text.substr(cut + 1);
      if (bare == "." || bare == "..") bare.clear();
      if (slots.size() < 150) slots.push_back(bare);
    }
    if (start >= offset && (holds(line, "Z-SEND") || holds(line, "H-SEND"))) {
      auto sent = [&](const std::string& name) {
        return holdsName(line, "Z-SEND ", name, b.whole) || holdsName(line, "H-SEND ", name, b.whole);
      };
      std::vector<std::pair<std::string, size_t>> counts;  // name, area
      for (const std::string& name : slots) {
        if (name.empty()) continue;
        for (size_t a = 0; a < b.areaPath.size(); ++a) {
          if (name.find_first_of("*?") == npos) {
            if (sent(name)) counts.emplace_back(name, a);
            continue;
          }
          const RefDir& dir = b.dirs[b.areaDir[a]];
          if (!dir.exists) continue;
          for (const std::string& entry : dir.entries) {
            if (fits(name, entry) && sent(upper(entry))) counts.emplace_back(upper(entry), a);
          }
        }
      }
      std::vector<RefDir> dirs = b.dirs;
      std::string printed, failure;
      // The send is one download in each area: each line of the area's list
      // gains one count at most.
      std::map<size_t, std::set<size_t>> raisedLines;
      for (const auto& [name, a] : counts) {
        RefDir& dir = dirs[b.areaDir[a]];
        if (!dir.exists || !dir.hasList) {
          failure = "Cannot open file '" + b.areaPath[a] + "FILES.BBS'";
          break;
        }
        if (!countOnce(dir.list, name, b.width, b.whole, raisedLines[a])) continue;
        if (dir.blocked) {
          failure = "Cannot open file '" + b.areaPath[a] + "TALOX.TMP'";
          break;
        }
        dir.raised = true;
        printed += "\x04 FREQ '" + name + "' founded in '" + b.areaPath[a] + "FILES.BBS'\r\n";
      }
      if (!failure.empty()) {
        run.console += failure + "\r\n";
        run.failed = true;
        run.offset = start;
        run.carry = carryFor(start, openBefore);
        return run;
      }
      b.dirs = std::move(dirs);
      run.console += printed;
      run.found = run.found || !printed.empty();
    }
    if (done) slots.clear();
  }
  run.offset = static_cast<int32_t>(at);
  run.carry = carryFor(run.offset, open);
  return run;
}

// --- random boards -------------------------------------------------------------

// The same numbers for a seed on every machine.
class Dice {
 public:
  explicit Dice(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t state_;
};

// Names that stand inside each other and inside digits a count makes.
const char* const namePool[] = {"A.ZIP", "AB.ZIP", "B.ZIP", "A", "ZIP", "2", "01", "1", "10",
                                "100",   "0",      "README", "READ.ME", "X-1.TXT", "FILES.BBS"};
const char* const maskPool[] = {"*.ZIP", "*", "?", "??", "0*", "1*", "A*", "*.*", "*.", "?.ZIP", "*1*", "READ?E.*"};
const char* const wordPool[] = {"the", "latest", "version", "of", "2", "01", "10", "1.0", "zip", "readme",
                                "\x1A", "x-1", "0", "a.zip", "-", "ab"};

std::string anyCase(Dice& d, std::string_view name) {
  std::string out(name);
  const size_t how = d.below(3);
  for (char& c : out) {
    const bool lower = how == 1 || (how == 2 && d.chance(50));
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

// A counter field of `width` characters: zero-padded, blank-padded or
// blank, often at the top of its range; now and then one of another width,
// which is no field.
std::string field(Dice& d, size_t width) {
  if (d.chance(10)) width = d.chance(50) ? width + 1 : std::max<size_t>(1, width - 1);
  int64_t top = 1;
  for (size_t i = 0; i < width; ++i) top *= 10;
  const int64_t values[] = {0, 1, top - 2, top - 1, top - 1, static_cast<int64_t>(d.below(static_cast<size_t>(top)))};
  std::string digits = std::to_string(std::max<int64_t>(0, d.pick(values)));
  const size_t kind = d.below(100);
  if (kind < 12) return "[" + std::string(width, ' ') + "]";
  const char pad = kind < 35 ? ' ' : '0';
  if (digits.size() < width) digits.insert(0, width - digits.size(), pad);
  return "[" + digits + "]";
}

std::string listLine(Dice& d, size_t width) {
  std::string name = anyCase(d, d.pick(namePool));
  if (d.chance(15)) name += " " + anyCase(d, d.pick(namePool));
  std::string desc;
  for (size_t n = d.below(4); n > 0; --n) desc += " " + std::string(d.pick(wordPool));
  std::string text;
  switch (d.below(6)) {
    case 0:
    case 1:
    case 2: text = name + " " + field(d, width) + desc; break;
    case 3: text = field(d, width) + " " + name + desc; break;
    case 4: text = name + desc; break;                                   // no field
    default: text = name + " [41] " + field(d, width) + desc; break;    // only the first "[" counts
  }
  // Long lines: the name or the field about the 255th byte, or a name far
  // behind it.
  if (d.chance(12)) {
    if (d.chance(50)) {
      text = std::string(230 + d.below(28), '~') + text;
    } else {
      text += " " + std::string(250 + d.below(30), '~') + " " + anyCase(d, d.pick(namePool));
    }
  }
  return text;
}

// A list of a few lines, or with `longer` one of thousands, which the program
// reads in several blocks.
std::string listBytes(Dice& d, size_t width, bool longer = false) {
  const char* const ends[] = {"\r\n", "\n", "\r"};
  const size_t style = d.below(4);  // one line end for all, or any
  std::string bytes;
  const size_t lines = longer ? 2500 + d.below(2000) : d.below(13);
  for (size_t i = 0; i < lines; ++i) {
    bytes += listLine(d, width);
    if (i + 1 < lines || d.chance(80)) bytes += style < 3 ? ends[style] : d.pick(ends);
  }
  return bytes;
}

// A session's names: its requests and sends are mostly of these, so that
// many sends count and several counts of one line meet in one list.
using Chosen = std::vector<std::string>;

std::string someName(Dice& d, const Chosen& chosen) {
  return anyCase(d, d.chance(75) ? chosen[d.below(chosen.size())] : std::string(d.pick(namePool)));
}

std::string request(Dice& d, const RefBoard& b, const Chosen& chosen) {
  const size_t kind = d.below(100);
  if (kind < 55) {
    const char* const paths[] = {"C:\\IN\\", "/srv/in/", "X:", "..\\"};
    std::string name = (d.chance(25) ? std::string(d.pick(paths)) : "") + someName(d, chosen);
    return d.chance(8) ? name + " " : name;
  }
  if (kind < 80) return anyCase(d, d.pick(maskPool));
  if (kind < 88 && !b.aliases.empty()) return anyCase(d, b.aliases[d.below(b.aliases.size())].first);
  const char* const odd[] = {".", "..", "C:\\..", "", " A.ZIP"};
  return d.pick(odd);
}

std::string sendLine(Dice& d, const Chosen& chosen) {
  const std::string name = someName(d, chosen);
  const char* const suffixes[] = {"X", ".BAK", "1", "0", " "};
  std::string sent;
  const size_t kind = d.below(100);
  if (kind < 60) {
    sent = name;
  } else if (kind < 78) {
    sent = name + d.pick(suffixes);  // reports every name it begins with
  } else if (kind < 88) {
    sent = "C:\\IN\\" + name;  // a path in front: not sent
  } else {
    sent = " " + name;  // two blanks: not sent
  }
  const char* const keywords[] = {"Z-SEND", "H-SEND", "z-send"};
  std::string text = std::string("+ 12:01 ") + d.pick(keywords) + " " + sent + (d.chance(70) ? " 1024 bytes" : "");
  if (d.chance(15)) text += ", H-SEND " + someName(d, chosen);  // two names sent by one line
  if (d.chance(3)) text += " DONE,";  // counted first, then the session ends
  return text;
}

// A change between the two runs that lets the failing line be counted.
struct Mend {
  size_t dir = SIZE_MAX;  // SIZE_MAX: nothing to mend
  std::string list;       // the list a dir or list that was missing gets
};

// Builds a random board in `dir` and its model; the log it returns ends
// with a whole line.
std::string buildBoard(Dice& d, const kit::ScratchDir& dir, RefBoard& b, Mend& mend) {
  b.width = 1 + d.below(3);
  b.whole = d.chance(50);
  const bool big = d.chance(12);  // a log of more than a thousand sends
  const size_t count = 1 + d.below(4);
  const bool linked = count >= 2 && d.chance(20);     // the last directory's list is a hard link of the first's
  const bool symlinked = d.chance(25);                // L0 reaches D0 as well
  const size_t broken = d.chance(24) ? d.below(3) : 3;  // 0 no directory, 1 no list, 2 no TALOX.TMP; 3 none
  for (size_t i = 0; i < count; ++i) {
    RefDir rd;
    rd.name = "D" + std::to_string(i);
    for (const char* name : namePool) {
      if (std::string_view(name) != "FILES.BBS" && d.chance(35)) rd.entries.insert(anyCase(d, name));
    }
    for (const std::string& e : rd.entries) EXPECT_TRUE(dir.write(rd.name + "/" + e, "x"));
    EXPECT_TRUE(dir.makeDir(rd.name));
    rd.entries.insert("FILES.BBS");
    if (linked && i == count - 1) {
      rd.list = b.dirs[0].list;
      EXPECT_EQ(::link((dir / "D0/FILES.BBS").c_str(), (dir / (rd.name + "/FILES.BBS")).c_str()), 0);
    } else {
      const std::string bytes = listBytes(d, b.width, !big && d.chance(5));
      rd.list = splitList(bytes);
      EXPECT_TRUE(dir.write(rd.name + "/FILES.BBS", bytes));
    }
    b.dirs.push_back(std::move(rd));
  }
  if (symlinked) {
    EXPECT_TRUE(dir.symlink("L0", "D0"));
  }
  // The broken directory stands apart from the linked lists.
  if (broken == 0) {
    RefDir rd;
    rd.name = "D" + std::to_string(count);
    rd.exists = rd.hasList = false;
    b.dirs.push_back(std::move(rd));
    mend = {count, listBytes(d, b.width)};
  } else if (broken < 3 && count >= (linked ? 3u : 2u)) {
    const size_t i = 1;
    RefDir& rd = b.dirs[i];
    if (broken == 1) {
      rd.hasList = false;
      rd.entries.erase("FILES.BBS");
      rd.list.clear();
      EXPECT_EQ(::unlink((dir / (rd.name + "/FILES.BBS")).c_str()), 0);
      mend = {i, listBytes(d, b.width)};
    } else {
      rd.blocked = true;
      rd.entries.insert("TALOX.TMP");
      EXPECT_TRUE(dir.makeDir(rd.name + "/TALOX.TMP"));
      mend = {i, ""};
    }
  }

  std::string cfg;
  const size_t areas = 1 + d.below(6);
  for (size_t a = 0; a < areas; ++a) {
    const size_t i = d.below(b.dirs.size());
    const std::string n = std::to_string(i);
    std::vector<std::string> spellings = {"D" + n, "d" + n, "./D" + n};
    if (i == 0 && symlinked) spellings.push_back("L0");
    const std::string spelling = spellings[d.below(spellings.size())];
    cfg += "AREACFG " + spelling + "\r\n";
    b.areaPath.push_back(upper(spelling) + "\\");
    b.areaDir.push_back(i);
  }
  cfg += "COUNTERLEN " + std::to_string(b.width) + "\r\n";
  if (b.whole) cfg += "MATCHNAMES WHOLE\r\n";
  EXPECT_TRUE(dir.write("talox.cfg", cfg));

  std::string control;
  if (d.chance(30)) {
    b.aliases = {{"LATEST", "C:\\FILES\\A.ZIP"}, {"NEWEST", "/SRV/FILES/README"}, {"ALLZIP", "*.ZIP"}, {"TWO", "X:2"}};
    for (const auto& [name, target] : b.aliases) control += "ALIAS " + name + " " + target + "\r\n";
  }
  if (d.chance(10)) {
    b.tooManyAliases = true;
    for (int i = 0; i < 151; ++i) control += "ALIAS FILLER" + std::to_string(i) + " F" + std::to_string(i) + ".ARJ\r\n";
  }
  EXPECT_TRUE(dir.write("VOREL!.CTL", control));

  // Sessions of requests and sends, now and then more than a thousand sends
  // so that a run commits several times.
  std::string log;
  auto put = [&](const std::string& text) { log += text + (d.chance(10) ? "\n" : "\r\n"); };
  const size_t sends = big ? 1001 + d.below(1600) : 1 + d.below(30);
  for (size_t made = 0; made < sends;) {
    Chosen chosen;
    for (size_t n = 2 + d.below(3); n > 0; --n) chosen.emplace_back(d.pick(namePool));
    for (size_t n = 1 + d.below(4); n > 0; --n) {
      put((d.chance(10) ? "+ searching " : "+ SEARCHING ") + request(d, b, chosen));
    }
    for (size_t n = 1 + d.below(big ? 40 : 6); n > 0; --n, ++made) {
      if (d.chance(10)) put("+ 12:00 Receiving mail");
      if (d.chance(3)) put("+ 12:00 SEARCHING " + request(d, b, chosen) + " Z-SEND " + someName(d, chosen));
      put(sendLine(d, chosen));
    }
    if (d.chance(85)) put("+ 12:05 DONE, files sent");
  }
  EXPECT_TRUE(dir.write("vorel.log", log));
  return log;
}

// Makes the failing line countable on disk and in the model.
void applyMend(const kit::ScratchDir& dir, RefBoard& b, const Mend& mend) {
  RefDir& rd = b.dirs[mend.dir];
  if (rd.blocked) {
    ASSERT_EQ(::rmdir((dir / (rd.name + "/TALOX.TMP")).c_str()), 0);
    rd.blocked = false;
    rd.entries.erase("TALOX.TMP");
    return;
  }
  ASSERT_TRUE(dir.write(rd.name + "/FILES.BBS", mend.list));
  rd.exists = rd.hasList = true;
  rd.entries.insert("FILES.BBS");
  rd.list = splitList(mend.list);
}

using kit::stateBytes;

// The first line in which two transcripts differ, with its number.
std::string firstDifference(const std::string& got, const std::string& want) {
  size_t at = 0, number = 1;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    if (got[at] == '\n') ++number;
    ++at;
  }
  auto lineAt = [&](const std::string& s) {
    const size_t from = s.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t begin = from == npos || at == 0 ? 0 : from + 1;
    return s.substr(begin, std::min(s.find('\n', at), s.size()) - begin);
  };
  return "line " + std::to_string(number) + ": got \"" + lineAt(got) + "\", want \"" + lineAt(want) + "\"";
}

// Compares the run's console behind its notice of talox.ini with the
// reference: the same lines, then the closing lines of a run that ends
// normally.
void expectConsole(const kit::Outcome& r, bool created, const RefRun& ref, bool dry = false) {
  std::string head = "Reading file pointer from 'talox.ini'\r\n";
  if (created) {
    head += dry ? "Cannot read from file 'TALOX.INI'. Dry run: 'talox.ini' would be created anew.\r\n"
                : "Cannot read from file 'TALOX.INI'. Creating new.\r\n";
  }
  const std::string console = r.console();
  const size_t at = console.find(head);
  ASSERT_NE(at, npos) << console;
  std::string want = ref.console;
  if (!ref.failed) {
    if (!ref.found) want += "\n\x04 No FREQ found.\r\n";
    want += dry ? "\nDry run: nothing written to 'talox.ini'\r\n" : "\nWriting file pointer to 'talox.ini'\r\n";
    want += "\r\nWorking time: HH:MM:SS,hh\r\n";
  }
  const std::string got = console.substr(at + head.size());
  EXPECT_TRUE(got == want) << firstDifference(got, want);
  EXPECT_EQ(r.status, ref.failed ? 255 : 0) << r.err;
  if (!ref.failed) {
    EXPECT_EQ(r.err, "");
  }
}

std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n\n";
    else if (c < 0x20 || c >= 0x7F) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else out += static_cast<char>(c);
  }
  return out;
}

struct Stamp {
  ino_t inode = 0;
  int64_t modifiedNs = 0;
};

Stamp stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void checkBoard(uint64_t seed) {
  kit::ScratchDir dir(kit::Reach::owner, "talox-commit");
  ASSERT_TRUE(dir.ok());
  Dice d(seed);
  RefBoard b;
  Mend mend;
  const std::string log = buildBoard(d, dir, b, mend);
  if (::testing::Test::HasFailure()) return;
  std::string story = "talox.cfg:\n" + shown(dir.read("talox.cfg"));
  for (const RefDir& rd : b.dirs) story += "\n" + rd.name + "/FILES.BBS:\n" + shown(joinList(rd.list));
  if (log.size() < 3000) story += "\nvorel.log:\n" + shown(log);
  SCOPED_TRACE(story);
  std::vector<Stamp> before;
  for (const RefDir& rd : b.dirs) before.push_back(stampOf(dir / (rd.name + "/FILES.BBS")));

  RefRun ref = referenceRun(b, log, 0, -1);
  {
    // A dry run prints what the run prints, and changes nothing.
    SCOPED_TRACE("the dry run");
    const auto unchanged = kit::snapshot(dir.path());
    const kit::Outcome dry = kit::runProgram(dir.path(), {"-n", "vorel.log"});
    expectConsole(dry, true, ref, true);
    EXPECT_TRUE(kit::snapshot(dir.path()) == unchanged);
  }
  kit::Outcome r = kit::runProgram(dir.path(), {"vorel.log"});
  ASSERT_EQ(r.setupError, "");
  expectConsole(r, true, ref);
  EXPECT_EQ(dir.read("talox.ini"), stateBytes(ref.offset, ref.carry));
  if (ref.failed) {
    SCOPED_TRACE("the run after the mend");
    EXPECT_NE(mend.dir, SIZE_MAX);
    if (mend.dir == SIZE_MAX) return;
    applyMend(dir, b, mend);
    ref = referenceRun(b, log, ref.offset, ref.carry);
    EXPECT_FALSE(ref.failed);
    r = kit::runProgram(dir.path(), {"vorel.log"});
    expectConsole(r, false, ref);
    EXPECT_EQ(dir.read("talox.ini"), stateBytes(ref.offset, ref.carry));
  }

  for (size_t i = 0; i < b.dirs.size(); ++i) {
    const RefDir& rd = b.dirs[i];
    SCOPED_TRACE(rd.name);
    if (!rd.exists) continue;
    EXPECT_FALSE(dir.isRegular(rd.name + "/TALOX.TMP"));
    if (!rd.hasList) continue;
    const std::string got = dir.read(rd.name + "/FILES.BBS");
    const std::string want = joinList(rd.list);
    EXPECT_TRUE(got == want) << firstDifference(shown(got), shown(want));
    // A list in which nothing went up was never replaced.
    if (!rd.raised && before[i].inode != 0) {
      const Stamp now = stampOf(dir / (rd.name + "/FILES.BBS"));
      EXPECT_EQ(now.inode, before[i].inode);
      EXPECT_EQ(now.modifiedNs, before[i].modifiedNs);
    }
  }
}

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// TALOX_COMMIT_SEED and TALOX_COMMIT_BOARDS choose other boards; the seed
// of a failing board is in its trace.
TEST(CommitTest, CountsAsOneRewritePerCount) {
  const uint64_t first = fromEnvironment("TALOX_COMMIT_SEED", 20270102);
  const uint64_t boards = fromEnvironment("TALOX_COMMIT_BOARDS", 200);
  for (uint64_t i = 0; i < boards && !HasFailure(); ++i) {
    const uint64_t seed = first + i;
    SCOPED_TRACE("board of seed " + std::to_string(seed) + ", alone: TALOX_COMMIT_SEED=" + std::to_string(seed) +
                 " TALOX_COMMIT_BOARDS=1");
    checkBoard(seed);
  }
}

}  // namespace
}  // namespace talox
