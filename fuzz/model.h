// Plain reference versions of the rules the targets check the program
// against: written on std::string, straight from the rules, sharing no code
// with the program. Positions here count from 0 unless a name says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.h"

namespace model {

constexpr size_t lineCapacity = 255;
// What a name or path taken from a line holds: all of the line. So do an
// area's path, the list's name, the control file's path, an alias's name
// and target, and a recorded request.
constexpr size_t nameCapacity = lineCapacity;

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

inline std::string cut(std::string_view s, size_t capacity) {
  return std::string(s.substr(0, capacity));
}

inline std::string trimBlanks(std::string_view s) {
  size_t first = 0, last = s.size();
  while (first < last && s[first] == ' ') ++first;
  while (last > first && s[last - 1] == ' ') --last;
  return std::string(s.substr(first, last - first));
}

inline bool isDelimiter(char c) { return c == ' ' || c == '\t' || c == ';'; }

struct Word {
  size_t start;
  size_t length;
};

inline std::vector<Word> words(std::string_view s) {
  std::vector<Word> found;
  size_t i = 0;
  while (i < s.size()) {
    if (isDelimiter(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !isDelimiter(s[i])) ++i;
    found.push_back({start, i - start});
  }
  return found;
}

// The n-th word (from 1), with a semicolon in front when one stands right
// before it.
inline std::string extractWord(long n, std::string_view s) {
  std::vector<Word> all = words(s);
  if (n < 1 || static_cast<size_t>(n) > all.size()) return {};
  const Word& w = all[static_cast<size_t>(n - 1)];
  std::string out;
  if (w.start > 0 && s[w.start - 1] == ';') out.push_back(';');
  out.append(s.substr(w.start, w.length));
  return cut(out, lineCapacity);
}

// 1-based position of the first occurrence; 0 when absent or `sub` is empty.
// Byte by byte rather than through memcmp, whose every call the fuzzer would
// trace as if the program had made it.
inline int64_t find(std::string_view sub, std::string_view s) {
  if (sub.empty() || sub.size() > s.size()) return 0;
  for (size_t i = 0; i + sub.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < sub.size() && s[i + k] == sub[k]) ++k;
    if (k == sub.size()) return static_cast<int64_t>(i) + 1;
  }
  return 0;
}

// find(upperSub, upper(s)), without the copy.
inline int64_t findFolded(std::string_view upperSub, std::string_view s) {
  if (upperSub.empty() || upperSub.size() > s.size()) return 0;
  for (size_t i = 0; i + upperSub.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < upperSub.size() && upper(s[i + k]) == upperSub[k]) ++k;
    if (k == upperSub.size()) return static_cast<int64_t>(i) + 1;
  }
  return 0;
}

// Under whole names a name counts only where the bytes around it part it
// from other names: letters, digits, bytes from 128 on and !#$%&'()-@^_`{}~
// belong to names; behind a name holding a dot a dot does as well.
inline bool nameByte(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  if (b >= 128) return true;
  if ((b >= '0' && b <= '9') || (upper(c) >= 'A' && upper(c) <= 'Z')) return true;
  for (char n : std::string_view("!#$%&'()-@^_`{}~")) {
    if (c == n) return true;
  }
  return false;
}
inline bool standsApart(std::string_view s, size_t at, size_t length, bool dotted) {
  if (at > 0 && nameByte(s[at - 1])) return false;
  if (at + length == s.size()) return true;
  const char behind = s[at + length];
  return !nameByte(behind) && !(dotted && behind == '.');
}

// Whether `name` stands in `s` behind `prefix` (both compared as they are,
// or with `s` folded), anywhere or, with `whole`, apart from other names.
inline bool holdsName(std::string_view s, std::string_view prefix, std::string_view name, bool folded, bool whole) {
  const std::string sub = std::string(prefix) + std::string(name);
  const bool dotted = name.find('.') != std::string_view::npos;
  for (size_t i = 0; i + sub.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < sub.size() && (folded ? upper(s[i + k]) : s[i + k]) == sub[k]) ++k;
    if (k < sub.size()) continue;
    if (!whole || standsApart(s, i + prefix.size(), sub.size() - prefix.size(), dotted)) return true;
  }
  return false;
}

// 1-based index; an index below 1 counts as 1, a negative count as 0.
inline std::string sub(std::string_view s, int64_t index, int64_t count) {
  if (index < 1) index = 1;
  if (count < 0) count = 0;
  if (index > static_cast<int64_t>(s.size())) return {};
  size_t from = static_cast<size_t>(index - 1);
  size_t n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(s.size() - from)));
  return std::string(s.substr(from, n));
}

inline std::string deleted(std::string_view s, int64_t index, int64_t count) {
  if (count <= 0) return std::string(s);
  return cut(sub(s, 1, index - 1) + sub(s, index + count, 255), lineCapacity);
}

inline std::string inserted(std::string_view source, std::string_view s, int64_t index, size_t capacity) {
  if (index < 1) index = 1;
  return cut(sub(s, 1, index - 1) + std::string(source) + sub(s, index, 255), capacity);
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline int32_t parseInt(std::string_view text) {
  std::string t = trimBlanks(text);
  size_t i = 0;
  if (t.empty()) return 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    if (++i == t.size()) return 0;
  }
  uint64_t value = 0;
  if (t[i] == '$') {
    if (++i == t.size()) return 0;
    for (; i < t.size(); ++i) {
      int d = hexDigit(t[i]);
      if (d < 0) return 0;
      value = value * 16 + static_cast<uint64_t>(d);
      if (value > 0xFFFFFFFFull) return 0;
    }
  } else {
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return 0;
      value = value * 10 + static_cast<uint64_t>(t[i] - '0');
      if (value > 2147483647ull) return 0;
    }
  }
  uint32_t bits = static_cast<uint32_t>(value);
  if (negative) bits = ~bits + 1u;
  return static_cast<int32_t>(bits);
}

inline std::string formatInt(int64_t n) { return std::to_string(n); }

// One line of a text file: its bytes (uncut), how it ended and the offset of
// the byte behind its line end.
enum class End { crLf, cr, lf, stopByte, fileEnd };
struct Line {
  std::string text;
  End end;
  int64_t next;
};

// The bytes of a line end.
inline std::string endBytes(End e) {
  return e == End::crLf ? "\r\n" : e == End::cr ? "\r" : e == End::lf ? "\n" : "";
}

// The lines from `from` on: a line ends at CR LF, at a lone CR or at a lone
// LF; the physical end ends the text, and so does 0x1A when `stopByteEnds`
// (talox.cfg and the control file; in the log and a description file it is an
// ordinary byte).
// `each(text, end, next)` is called for every line in turn, with the line's
// bytes as a view into `bytes`, until it returns false.
template <typename Each>
void eachLine(std::string_view bytes, size_t from, bool stopByteEnds, Each each) {
  auto stops = [&](size_t i) { return stopByteEnds && bytes[i] == 0x1A; };
  size_t i = from;
  while (i < bytes.size() && !stops(i)) {
    size_t start = i;
    while (i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n' && !stops(i)) ++i;
    std::string_view text = bytes.substr(start, i - start);
    End end = End::fileEnd;
    if (i < bytes.size() && stops(i)) {
      end = End::stopByte;
    } else if (i < bytes.size() && bytes[i] == '\n') {
      end = End::lf;
      ++i;
    } else if (i < bytes.size()) {
      ++i;
      end = End::cr;
      if (i < bytes.size() && bytes[i] == '\n') {
        end = End::crLf;
        ++i;
      }
    }
    if (!each(text, end, static_cast<int64_t>(i))) return;
  }
}

inline std::vector<Line> lines(std::string_view bytes, size_t from = 0, bool stopByteEnds = true) {
  std::vector<Line> out;
  eachLine(bytes, from, stopByteEnds, [&](std::string_view text, End end, int64_t next) {
    out.push_back(Line{std::string(text), end, next});
    return true;
  });
  return out;
}

// The reading rules of talox.cfg and of the control file: the lines of a
// setting, each cut to 255, with the line number and key and rest split off.
struct Setting {
  int32_t lineNo;
  std::string key;   // upper case
  std::string rest;  // the line behind as many bytes as the key has
};

inline std::vector<Setting> settingLines(std::string_view bytes) {
  std::vector<Setting> out;
  int32_t lineNo = 0;
  for (const Line& raw : lines(bytes)) {
    ++lineNo;
    std::string line = cut(raw.text, lineCapacity);
    if (line.empty() || line[0] == ';') continue;
    line = trimBlanks(line);
    if (words(line).size() <= 1) continue;
    std::string key = upper(extractWord(1, line));
    std::string rest = key.size() < line.size() ? line.substr(key.size()) : std::string();
    out.push_back({lineNo, key, rest});
  }
  return out;
}

// The alias table of a control file.
struct Aliases {
  std::vector<std::pair<std::string, std::string>> entries;  // name, target
  int aliasLines = 0;
};

inline Aliases readAliases(std::string_view bytes) {
  Aliases table;
  for (const Setting& s : settingLines(bytes)) {
    if (s.key != "ALIAS") continue;
    ++table.aliasLines;
    if (table.entries.size() < 150) {
      table.entries.emplace_back(cut(upper(extractWord(1, s.rest)), nameCapacity),
                                 cut(upper(extractWord(2, s.rest)), nameCapacity));
    }
  }
  return table;
}

inline std::string resolve(const Aliases& table, std::string_view requested) {
  std::string name = upper(cut(requested, lineCapacity));
  for (const auto& [alias, target] : table.entries) {
    if (alias == name) return target;
  }
  return {};
}

// The name a request records for `name` (the request or its alias's
// target): the part behind its last backslash, slash or colon, upper case.
// "." and ".." are directories, never files: they record the empty name.
inline std::string bareName(std::string_view name) {
  const size_t cutAt = name.find_last_of("\\/:");
  std::string bare = cut(upper(cutAt == std::string_view::npos ? name : name.substr(cutAt + 1)), nameCapacity);
  if (bare == "." || bare == "..") bare.clear();
  return bare;
}

// The counter field rules.
struct Counter {
  char left = '[';
  char right = ']';
  int32_t len = 3;
  bool whole = false;  // names only where they stand whole
};

// What counting `name` does to one description-file line: nothing (nullopt),
// the new line, or a stop with `fatalMessage` set.
struct CountResult {
  bool counted = false;
  std::string line;
  std::string fatalMessage;
};

// countLine on the line itself: true when it is counted (or the count
// stops the run: then `fatalMessage` is set and the line left as it was).
inline bool countInPlace(std::string& line, std::string_view upperName, const Counter& c, std::string& fatalMessage) {
  std::string_view head = std::string_view(line).substr(0, lineCapacity);
  if (upperName.empty() || !holdsName(head, "", upperName, true, c.whole)) return false;
  int64_t p = find(std::string_view(&c.left, 1), head);
  if (p == 0) return false;
  int64_t at = p + static_cast<int64_t>(c.len) + 1;
  if (at < 1) at = 1;
  if (at > static_cast<int64_t>(head.size()) || head[static_cast<size_t>(at - 1)] != c.right) return false;
  // The field holds a number: blanks and digits, the digits in one run.
  {
    bool digits = false, behind = false;
    for (int64_t i = p; i < p + c.len && i < static_cast<int64_t>(head.size()); ++i) {
      const char ch = head[static_cast<size_t>(i)];
      if (ch >= '0' && ch <= '9') {
        if (behind) return false;
        digits = true;
      } else if (ch == ' ') {
        behind = digits;
      } else {
        return false;
      }
    }
  }
  std::string t = deleted(head, 1, find(std::string_view(&c.left, 1), head));
  t = deleted(t, find(std::string_view(&c.right, 1), t), static_cast<int64_t>(t.size()));
  if (static_cast<int64_t>(t.size()) > c.len) {
    fatalMessage = "Found counter with length >" + formatInt(c.len);
    return true;
  }
  int64_t n = static_cast<int64_t>(parseInt(t)) + 1;
  if (n > 999) n = 0;
  std::string digits = formatInt(n);
  if (static_cast<int64_t>(digits.size()) < c.len) digits.insert(0, static_cast<size_t>(c.len) - digits.size(), '0');
  std::string out = line.substr(0, static_cast<size_t>(p));
  size_t keep = static_cast<size_t>(p) + (c.len > 0 ? static_cast<size_t>(c.len) : 0);
  out += digits;
  out += line.substr(keep);
  line = out;
  return true;
}

inline CountResult countLine(const std::string& line, std::string_view upperName, const Counter& c) {
  CountResult r{false, line, {}};
  r.counted = countInPlace(r.line, upperName, c, r.fatalMessage);
  return r;
}

// Whether a directory entry fits a mask: "*" any run, "?" one byte, ASCII
// case ignored, a name without a dot matched as if it ended in one; a mask
// with a directory separator fits nothing.
inline bool fits(std::string_view mask, std::string_view name) {
  if (mask.find_first_of("/\\") != std::string_view::npos) return false;
  std::string subject(name);
  if (subject.find('.') == std::string::npos) subject.push_back('.');
  // can(i, j): mask[i..] fits subject[j..]. The table's room is kept for the
  // next call (the names and masks of the targets fit in it from the start).
  const size_t width = subject.size() + 1;
  static thread_local std::vector<char> table(1024);
  table.assign((mask.size() + 1) * width, 0);
  auto can = [&](size_t i, size_t j) -> char& { return table[i * width + j]; };
  can(mask.size(), subject.size()) = 1;
  for (size_t i = mask.size(); i-- > 0;) {
    for (size_t j = subject.size() + 1; j-- > 0;) {
      if (mask[i] == '*') {
        can(i, j) = can(i + 1, j) || (j < subject.size() && can(i, j + 1));
      } else if (j < subject.size() && (mask[i] == '?' || upper(mask[i]) == upper(subject[j]))) {
        can(i, j) = can(i + 1, j + 1);
      }
    }
  }
  return can(0, 0) != 0;
}

}  // namespace model
