// Bounded strings and the text helpers. Every operation works in place on at
// most 255 bytes and has a defined result for every input.
#include <algorithm>
#include <cstring>

#include "support/text.h"

namespace talox {

namespace {

int clampCapacity(int capacity) {
  // The clamp must come before the constructors' cast to uint8_t: a capacity of 300 becomes 255
  // here, while the bare cast would make it 44, and 256 would become 0.
  return std::clamp(capacity, 1, BoundedString::maxCapacity);
}

bool isDelimiter(char c) { return c == ' ' || c == '\t' || c == ';'; }

}  // namespace

BoundedString::BoundedString(int capacity)
    : capacity_(static_cast<uint8_t>(clampCapacity(capacity))) {}

BoundedString::BoundedString(std::string_view text, int capacity)
    : capacity_(static_cast<uint8_t>(clampCapacity(capacity))) {
  *this = text;
}

BoundedString& BoundedString::operator=(const BoundedString& other) {
  // Going through the view copies only the text, so this string's own capacity_ stays and cuts a
  // longer source.
  if (this != &other) *this = other.view();
  return *this;
}

BoundedString& BoundedString::operator=(std::string_view text) {
  size_t n = std::min(text.size(), static_cast<size_t>(capacity_));
  // The text may be a view into this very string, as when a tail of it is assigned back, so the
  // ranges can overlap and memcpy would not do.
  if (n > 0) std::memmove(bytes_, text.data(), n);
  length_ = static_cast<uint8_t>(n);
  return *this;
}

int BoundedString::append(std::string_view text) {
  size_t n = std::min(text.size(), static_cast<size_t>(capacity_ - length_));
  // Appending a string's own view is fine: the source ends at or before length_, where the target
  // begins.
  if (n > 0) std::memcpy(bytes_ + length_, text.data(), n);
  length_ = static_cast<uint8_t>(length_ + n);
  return static_cast<int>(n);
}

BoundedString operator+(const BoundedString& a, std::string_view b) {
  // Built from the view, since a copy of `a` would keep its capacity and could cut off `b`.
  BoundedString result(a.view());
  result.append(b);
  return result;
}

BoundedString operator+(const BoundedString& a, const BoundedString& b) { return a + b.view(); }
BoundedString operator+(const BoundedString& a, const char* b) { return a + std::string_view(b); }
BoundedString operator+(const BoundedString& a, char b) { return a + std::string_view(&b, 1); }

int findText(const BoundedString& sub, const BoundedString& s) {
  // The empty case needs its own test, because find reports an empty needle at offset 0, which
  // would come out as position 1.
  if (sub.empty() || sub.size() > s.size()) return 0;
  size_t at = s.view().find(sub.view());
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

BoundedString subText(const BoundedString& s, int64_t index, int64_t count) {
  if (index < 1) index = 1;
  if (count < 0) count = 0;
  if (index > s.size()) return BoundedString();
  // At least 1 here, as index lies within 1 to size. Index 4 of 10 bytes leaves 7; taking the
  // minimum with count avoids adding a huge count to index.
  int64_t available = s.size() - index + 1;
  return BoundedString(s.view().substr(index - 1, std::min(count, available)));
}

void deleteText(BoundedString& s, int64_t index, int64_t count) {
  if (count <= 0) return;
  // Past the end is past the end, however far: keep the sum from overflowing.
  constexpr int64_t farBeyond = 4 * BoundedString::maxCapacity;
  index = std::clamp<int64_t>(index, -farBeyond, farBeyond);
  count = std::min(count, farBeyond);
  // Positions below 1 use up part of the count: index -1 with count 3 covers -1, 0 and 1, so
  // "abcdef" becomes "bcdef".
  BoundedString result = subText(s, 1, index - 1);
  result.append(subText(s, index + count, BoundedString::maxCapacity).view());
  s = result;
}

void insertText(const BoundedString& source, BoundedString& s, int64_t index) {
  if (index < 1) index = 1;
  if (index > s.size() + 1) index = s.size() + 1;
  // `s` is written only at the end, so `source` may be `s` itself. With capacity 5, "XY" put at 3
  // into "abcd" gives "abXYcd", stored as "abXYc".
  BoundedString result = subText(s, 1, index - 1);
  result.append(source.view());
  result.append(subText(s, index, BoundedString::maxCapacity).view());
  s = result;
}

namespace {

// Turns the bytes a to z among the first n into A to Z, eight at a time: a
// byte from a to z has its 0x20 bit taken away.
void upperBytes(char* bytes, int n) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highBits = 0x8080808080808080ull;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    // Without the high bits no sum passes 0x7F + 0x1F = 0x9E, so nothing carries into the
    // neighbouring byte.
    uint64_t low7 = word & ~highBits;
    uint64_t atLeastA = low7 + (0x80 - 'a') * ones;     // high bit set where the byte is >= 'a'
    uint64_t beyondZ = low7 + (0x80 - 'z' - 1) * ones;  // high bit set where the byte is > 'z'
    // 'a' (0x61 + 0x1F) just reaches 0x80, 'z' (0x7A + 5) stops at 0x7F and '{' reaches 0x80.
    // ~word drops bytes that had their high bit set from the start.
    uint64_t lower = atLeastA & ~beyondZ & ~word & highBits;
    // Shifting moves each 0x80 mark to 0x20, the case bit; marked bytes are at least 0x61, so the
    // subtraction never borrows.
    word -= lower >> 2;
    std::memcpy(bytes + i, &word, 8);
  }
  for (; i < n; ++i) {
    if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<char>(bytes[i] - 0x20);
  }
}

}  // namespace

void BoundedString::upperInPlace() { upperBytes(bytes_, length_); }

void BoundedString::assignUpper(const BoundedString& text) {
  *this = text.view();
  upperBytes(bytes_, length_);
}

BoundedString upperAscii(const BoundedString& s) {
  BoundedString result;
  result.assignUpper(s);
  return result;
}

BoundedString trimSpaces(const BoundedString& s) {
  std::string_view v = s.view();
  size_t first = v.find_first_not_of(' ');
  if (first == std::string_view::npos) return BoundedString();
  size_t last = v.find_last_not_of(' ');
  return BoundedString(v.substr(first, last - first + 1));
}

int wordCount(const BoundedString& s) {
  int words = 0;
  bool inWord = false;
  for (char c : s.view()) {
    if (isDelimiter(c)) {
      inWord = false;
    } else if (!inWord) {
      // Counted on entering a word, so runs of delimiters add nothing: "a;;b" has 2 words.
      inWord = true;
      ++words;
    }
  }
  return words;
}

BoundedString extractWord(int n, const BoundedString& s) {
  std::string_view v = s.view();
  size_t i = 0;
  int words = 0;
  while (true) {
    while (i < v.size() && isDelimiter(v[i])) ++i;
    if (i == v.size()) return BoundedString();
    size_t end = i;
    while (end < v.size() && !isDelimiter(v[end])) ++end;
    // The count is 1 at the first word, so an n below 1 never matches and the scan ends with an
    // empty result.
    if (++words == n) {
      BoundedString result;
      // "a;b" gives ";b" for word 2, but "a; b" gives "b", as a blank stands right before it.
      if (i > 0 && v[i - 1] == ';') result.append(";");
      result.append(v.substr(i, end - i));
      return result;
    }
    i = end;
  }
}

int32_t parseInt(const BoundedString& s) {
  BoundedString trimmed = trimSpaces(s);
  std::string_view t = trimmed.view();
  if (t.empty()) return 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
    if (t.empty()) return 0;
  }
  uint32_t bits = 0;
  if (t[0] == '$') {
    t.remove_prefix(1);
    if (t.empty()) return 0;
    for (char c : t) {
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else return 0;
      // Tests the top four bits before the shift, so leading zeros are free and "$FFFFFFFF"
      // passes, coming out as -1.
      if (bits >> 28) return 0;  // a set bit would be shifted out
      bits = (bits << 4) | static_cast<uint32_t>(digit);
    }
  } else {
    int64_t magnitude = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return 0;
      magnitude = magnitude * 10 + (c - '0');
      // Checked after every digit, which keeps magnitude far from overflowing int64_t however long
      // the text is.
      if (magnitude > INT32_MAX) return 0;
    }
    bits = static_cast<uint32_t>(magnitude);
  }
  // Unsigned negation wraps, so it is defined for every pattern, 0x80000000 included.
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

BoundedString formatInt(int64_t n) {
  char digits[24];
  int length = 0;
  // Negated as unsigned because the smallest int64_t has no positive counterpart.
  uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Runs at least once, so 0 gives "0". Digits come out lowest first and are appended from the
  // back; 20 is the most a uint64_t needs.
  do {
    digits[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  BoundedString result;
  if (n < 0) result.append("-");
  while (length > 0) result.append(std::string_view(&digits[--length], 1));
  return result;
}

}  // namespace talox
