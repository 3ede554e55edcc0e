// Baseline for the talox benchmark: the same job as talox on a generated
// board, with the least I/O the job allows. It knows the real paths of the
// areas, their list and the control file (from the plan genboard.py writes),
// so it never searches a directory for a name, whatever case and separators
// talox.cfg writes; the log and the counting rules are its own to follow. It
// runs where talox does, in the board: the plan's paths are relative to it
// where the board's talox.cfg names them so.
//
//   baseline PLAN LOG [--control once|each]
//
// It reads the log once, in large blocks, and follows its request sessions
// (SEARCHING, Z-SEND / H-SEND, DONE,). For every description file the job
// rewrites it reads the file, writes the new content to TALOX.TMP beside it
// in one write, fsyncs it and renames it over the old file; masks list each
// area directory once per send line and mask. At the end every directory
// whose list was replaced is synced once, then ./talox.ini gets the offset.
// With --control each, the control file is read afresh at every SEARCHING
// line (as the job is defined); with --control once (the default) it is read
// the first time it is needed.
//
// It handles what generated boards hold: default counter marks [ and ] with
// three characters, words in ALIAS lines separated by blanks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t lineCap = 255;
constexpr size_t maxSlots = 150;
constexpr size_t maxAliases = 150;
constexpr size_t logBlock = 1 << 20;

struct Area {
  std::string dir;     // real path, ending in '/'
  bool touched = false;
};

struct Alias {
  std::string name, target;
};

std::vector<Area> areas;
std::string descriptName = "FILES.BBS";
std::string controlPath;
bool controlOnce = true;
bool aliasesLoaded = false;
std::vector<Alias> aliases;
std::vector<std::string> slots;

long long rewrites = 0, listings = 0, searchingLines = 0, sendLines = 0;

[[noreturn]] void die(const char* what, const std::string& path) {
  std::fprintf(stderr, "baseline: %s '%s': %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(2);
}

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Upper-cases n bytes; written without branches so that the compiler can
// turn it into vector code.
void upperInto(char* __restrict dst, const char* __restrict src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    dst[i] = static_cast<char>(c - ((static_cast<unsigned char>(c - 'a') < 26) << 5));
  }
}

// For short texts (a line): memchr for the first byte, then compare.
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool readWhole(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) { close(fd); return false; }
  out.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  out.resize(got);
  close(fd);
  return true;
}

// Calls fn(line, length) for every line of a text held whole in memory, by the
// board's text rules: a line ends at CR, one LF behind it belongs to the line
// end, 0x1A ends the text, a last line without CR still counts.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  if (const void* eof = std::memchr(text.data(), 0x1A, text.size()))
    text = text.substr(0, size_t(static_cast<const char*>(eof) - text.data()));
  size_t pos = 0;
  while (pos < text.size()) {
    const void* cr = std::memchr(text.data() + pos, '\r', text.size() - pos);
    size_t end = cr ? size_t(static_cast<const char*>(cr) - text.data()) : text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
    if (cr && pos < text.size() && text[pos] == '\n') ++pos;
  }
}

inline bool delimiter(char c) { return c == ' ' || c == '\t' || c == ';'; }

// The next word of s from pos on (words are separated by blanks, TABs and
// semicolons); empty when there is none.
std::string_view nextWord(std::string_view s, size_t& pos) {
  while (pos < s.size() && delimiter(s[pos])) ++pos;
  size_t from = pos;
  while (pos < s.size() && !delimiter(s[pos])) ++pos;
  return s.substr(from, pos - from);
}

std::string upperCopy(std::string_view s, size_t cap) {
  std::string out(s.substr(0, std::min(cap, s.size())));
  for (char& c : out) c = upper(c);
  return out;
}

void loadAliases() {
  std::string text;
  if (!readWhole(controlPath, text)) die("cannot read", controlPath);
  aliases.clear();
  forEachLine(text, [](std::string_view line) {
    line = line.substr(0, std::min(lineCap, line.size()));
    if (line.empty() || line[0] == ';') return;
    size_t pos = 0;
    std::string_view key = nextWord(line, pos);
    if (key.size() != 5) return;
    for (size_t i = 0; i < 5; ++i)
      if (upper(key[i]) != "ALIAS"[i]) return;
    std::string_view name = nextWord(line, pos);
    if (name.empty()) return;  // a line of one word is no setting
    std::string_view target = nextWord(line, pos);
    if (aliases.size() < maxAliases) aliases.push_back({upperCopy(name, lineCap), upperCopy(target, lineCap)});
  });
  aliasesLoaded = true;
}

std::string resolveAlias(const std::string& request) {
  if (!controlOnce || !aliasesLoaded) loadAliases();
  for (const Alias& a : aliases)
    if (a.name == request) return a.target;
  return {};
}

bool fitsMask(std::string_view mask, std::string_view name) {
  // '*' any run, '?' one byte; both sides upper case already. A mask never
  // reaches another directory.
  if (mask.find_first_of("/\\") != std::string_view::npos) return false;
  size_t m = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) { ++m; ++n; }
    else if (m < mask.size() && mask[m] == '*') { star = m++; mark = n; }
    else if (star != std::string_view::npos) { m = star + 1; n = ++mark; }
    else return false;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

int parseCounter(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (t.empty()) return 0;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string fileText, upText, newText;

// Increments the counter of one line held at out[0..len) when it carries a
// field within its first 255 bytes.
void bumpCounter(char* line, size_t len) {
  size_t view = std::min(lineCap, len);
  const void* lb = std::memchr(line, '[', view);
  if (!lb) return;
  size_t p = size_t(static_cast<const char*>(lb) - line);
  if (p + 4 >= view || line[p + 4] != ']') return;
  std::string_view rest(line + p + 1, view - p - 1);
  int n = parseCounter(rest.substr(0, rest.find(']'))) + 1;
  if (n > 999) n = 0;
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", n);
  std::memcpy(line + p + 1, digits, 3);
}

// True when the rewrite gives the same bytes line for line: every CR is
// followed by LF, the text ends with CR LF, and there is no 0x1A.
bool wellFormed(const std::string& t) {
  if (t.empty()) return true;
  if (t.size() < 2 || t[t.size() - 2] != '\r' || t.back() != '\n') return false;
  if (std::memchr(t.data(), 0x1A, t.size())) return false;
  for (const char* p = t.data(); (p = static_cast<const char*>(std::memchr(p, '\r', t.data() + t.size() - p)));
       ++p)
    if (p[1] != '\n') return false;
  return true;
}

void rewrite(Area& area, const std::string& name) {
  std::string path = area.dir + descriptName;
  if (!readWhole(path, fileText)) die("cannot open", path);
  if (wellFormed(fileText)) {
    // The new content is the old one with the counted lines patched: find
    // the name in an upper-cased copy instead of walking every line.
    newText = fileText;
    upText.resize(fileText.size());
    upperInto(upText.data(), fileText.data(), fileText.size());
    const char* base = upText.data();
    size_t size = upText.size(), pos = 0;
    while (pos < size) {
      const void* hit = memmem(base + pos, size - pos, name.data(), name.size());
      if (!hit) break;
      size_t at = size_t(static_cast<const char*>(hit) - base);
      const void* cr = memrchr(base, '\r', at);
      size_t begin = cr ? size_t(static_cast<const char*>(cr) - base) + 2 : 0;
      size_t end = size_t(static_cast<const char*>(std::memchr(base + at, '\r', size - at)) - base);
      if (at + name.size() <= begin + lineCap) bumpCounter(newText.data() + begin, end - begin);
      pos = end + 2;
    }
  } else {
    newText.clear();
    newText.reserve(fileText.size() + 64);
    char up[lineCap];
    forEachLine(fileText, [&](std::string_view line) {
      size_t start = newText.size();
      newText.append(line);
      newText.append("\r\n");
      size_t view = std::min(lineCap, line.size());
      for (size_t i = 0; i < view; ++i) up[i] = upper(line[i]);
      if (contains(std::string_view(up, view), name)) bumpCounter(newText.data() + start, line.size());
    });
  }
  std::string tmp = area.dir + "TALOX.TMP";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create", tmp);
  size_t done = 0;
  while (done < newText.size()) {
    ssize_t n = write(fd, newText.data() + done, newText.size() - done);
    if (n <= 0) die("cannot write", tmp);
    done += size_t(n);
  }
  if (fsync(fd) != 0) die("cannot sync", tmp);
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename", tmp);
  area.touched = true;
  ++rewrites;
}

bool sentIn(std::string_view line, const std::string& name) {
  std::string z = "Z-SEND " + name, h = "H-SEND " + name;
  return contains(line, z) || contains(line, h);
}

void matchMask(std::string_view line, const std::string& mask) {
  std::vector<std::string> found;
  for (Area& area : areas) {
    ++listings;
    found.clear();
    if (DIR* d = opendir(area.dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        std::string name = upperCopy(raw, 255);
        std::string fit = name.find('.') == std::string::npos ? name + "." : name;
        if (fitsMask(mask, fit) && sentIn(line, name)) found.push_back(std::move(name));
      }
      closedir(d);
    }
    std::sort(found.begin(), found.end());
    for (const std::string& name : found) rewrite(area, name);
  }
}

void handleLine(const char* data, size_t len) {
  char buf[lineCap];
  len = std::min(len, lineCap);
  upperInto(buf, data, len);
  std::string_view line(buf, len);
  if (size_t k = line.find("SEARCHING"); k != std::string_view::npos) {
    ++searchingLines;
    size_t from = k + 10;
    std::string request(from < len ? line.substr(from) : std::string_view());
    std::string name = resolveAlias(request);
    if (name.empty()) name = request;
    size_t cut = name.find_last_of("\\:");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    name = upperCopy(name, lineCap);
    if (name == "." || name == "..") name.clear();  // a directory, never a file
    if (slots.size() < maxSlots) slots.push_back(std::move(name));
  }
  if (contains(line, "Z-SEND") || contains(line, "H-SEND")) {
    ++sendLines;
    for (const std::string& name : slots) {
      if (name.empty()) continue;
      if (name.find_first_of("*?") != std::string::npos) {
        matchMask(line, name);
      } else if (sentIn(line, name)) {
        for (Area& area : areas) rewrite(area, name);
      }
    }
  }
  if (contains(line, "DONE,")) slots.clear();
}

// Case-insensitive search for an upper-case keyword: a keyword holding a
// byte that has no case is found through memchr on that byte, any other by
// Horspool's skips.
struct Finder {
  std::string_view key;
  size_t anchor = std::string_view::npos;  // index of a byte without case
  unsigned char skip[256];
  explicit Finder(std::string_view k) : key(k) {
    for (size_t i = 0; i < k.size(); ++i)
      if (!(k[i] >= 'A' && k[i] <= 'Z')) anchor = i;
    std::memset(skip, int(k.size()), sizeof skip);
    for (size_t i = 0; i + 1 < k.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(k[i]);
      skip[c] = static_cast<unsigned char>(k.size() - 1 - i);
      if (c >= 'A' && c <= 'Z') skip[c + 32] = skip[c];
    }
  }
  // Offset of the first match in d[from..n), or n.
  size_t find(const char* d, size_t from, size_t n) const {
    size_t m = key.size();
    if (anchor != std::string_view::npos) {
      for (size_t a = from + anchor; a < n;) {
        const void* hit = std::memchr(d + a, key[anchor], n - a);
        if (!hit) break;
        a = size_t(static_cast<const char*>(hit) - d);
        size_t i = a - anchor;
        if (a >= from + anchor && i + m <= n) {
          size_t j = 0;
          while (j < m && upper(d[i + j]) == key[j]) ++j;
          if (j == m) return i;
        }
        ++a;
      }
      return n;
    }
    for (size_t i = from; i + m <= n; i += skip[static_cast<unsigned char>(d[i + m - 1])]) {
      if (upper(d[i + m - 1]) != key[m - 1]) continue;
      size_t j = 0;
      while (j + 1 < m && upper(d[i + j]) == key[j]) ++j;
      if (j + 1 == m) return i;
    }
    return n;
  }
};

// Reads the log in large blocks and hands every complete line that may hold
// a keyword to handleLine, which looks at its first 255 bytes. Lines without
// a keyword change nothing, so each block is searched for the keywords
// ("-SEND" stands for both send keywords) instead of being walked line by
// line. A last line without CR is left for a later run. Returns the offset
// behind the last line read.
int64_t scanLog(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open", path);
  static const Finder finders[] = {Finder("SEARCHING"), Finder("-SEND"), Finder("DONE,")};
  constexpr int keys = 3;
  std::vector<char> data;
  size_t carry = 0;        // data[0..carry): the start of a line that has not ended
  int64_t dataOffset = 0;  // file offset of data[0]
  bool ended = false;      // 0x1A seen
  while (!ended) {
    data.resize(carry + logBlock);
    ssize_t n = read(fd, data.data() + carry, logBlock);
    if (n < 0) die("cannot read", path);
    if (n == 0) break;
    size_t size = carry + size_t(n);
    if (const void* eof = std::memchr(data.data() + carry, 0x1A, size_t(n))) {
      size = size_t(static_cast<const char*>(eof) - data.data());
      ended = true;
    }
    const char* d = data.data();
    // The complete lines end at the last CR, with the LF behind it; a CR at
    // the very end may still get its LF from the next block, so its line waits.
    size_t done = 0;
    if (const void* last = memrchr(d, '\r', size)) {
      size_t cr = size_t(static_cast<const char*>(last) - d);
      if (cr + 1 == size && !ended) {
        const void* prev = memrchr(d, '\r', cr);
        if (prev) {
          done = size_t(static_cast<const char*>(prev) - d) + 1;
          if (d[done] == '\n') ++done;
        }
      } else {
        done = cr + 1;
        if (done < size && d[done] == '\n') ++done;
      }
    }
    const char* u = d;
    size_t next[keys];
    auto find = [&](int k, size_t from) { next[k] = finders[k].find(d, from, done); };
    for (int k = 0; k < keys; ++k) find(k, 0);
    for (;;) {
      size_t hit = std::min(std::min(next[0], next[1]), next[2]);
      if (hit >= done) break;
      const void* cr = memrchr(u, '\r', hit);
      size_t begin = 0;
      if (cr) {
        begin = size_t(static_cast<const char*>(cr) - u) + 1;
        if (u[begin] == '\n') ++begin;
      }
      size_t end = size_t(static_cast<const char*>(std::memchr(u + hit, '\r', done - hit)) - u);
      handleLine(d + begin, end - begin);
      size_t after = end + 1;
      if (after < done && u[after] == '\n') ++after;
      for (int k = 0; k < keys; ++k)
        if (next[k] < after) find(k, after);
    }
    if (ended && done < size) {
      // A line that ends at 0x1A is a line; the offset stays on the 0x1A.
      handleLine(d + done, size - done);
      done = size;
    }
    carry = size - done;
    std::memmove(data.data(), d + done, carry);
    dataOffset += int64_t(done);
  }
  if (!ended && carry > 0 && data[carry - 1] == '\r') {
    // The log ends with CR and no LF: that line is complete.
    handleLine(data.data(), carry - 1);
    dataOffset += int64_t(carry);
  }
  close(fd);
  return dataOffset;
}

void syncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("cannot open", dir);
  if (fsync(fd) != 0) die("cannot sync", dir);
  close(fd);
}

void writeState(int64_t offset) {
  unsigned char raw[8] = {};
  uint32_t v = uint32_t(offset);
  for (int i = 0; i < 4; ++i) raw[i] = (v >> (8 * i)) & 0xFF;
  int fd = open("talox.ini", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || pwrite(fd, raw, 8, 0) != 8 || ftruncate(fd, 8) != 0 || fsync(fd) != 0)
    die("cannot write", "talox.ini");
  close(fd);
}

void readPlan(const std::string& path) {
  std::string text;
  if (!readWhole(path, text)) die("cannot read", path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "area") areas.push_back({std::string(value)});
    else if (key == "descript") descriptName = value;
    else if (key == "control") controlPath = value;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: baseline PLAN LOG [--control once|each]\n");
    return 2;
  }
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--control") == 0) controlOnce = std::strcmp(argv[i + 1], "each") != 0;
  }
  readPlan(argv[1]);
  int64_t offset = scanLog(argv[2]);
  for (const Area& area : areas)
    if (area.touched) syncDir(area.dir);
  writeState(offset);
  std::printf("baseline: %lld SEARCHING, %lld send lines, %lld rewrites, %lld listings, offset %lld\n",
              searchingLines, sendLines, rewrites, listings, static_cast<long long>(offset));
  return 0;
}
