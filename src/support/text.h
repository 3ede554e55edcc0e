// Text: bounded strings with their word and number helpers, and ASCII case
// folding, the one way the program compares names and keywords without
// regard to case. Nothing here touches a file; the search of many names at
// once is name_search.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace talox {

// ---------------------------------------------------------------------------
// Bounded strings

// A byte string whose capacity (1 to 255) is fixed when it is declared.
// Assigning a longer text keeps its first `capacity` bytes without notice; any
// byte may stand in it, there is no terminator. Positions count from 1.
class BoundedString {
 public:
  static constexpr int maxCapacity = 255;

  explicit BoundedString(int capacity = maxCapacity);
  // A text of capacity `capacity` holding the first bytes of `text`.
  BoundedString(std::string_view text, int capacity = maxCapacity);
  BoundedString(const char* text) : BoundedString(std::string_view(text)) {}

  // Copies keep the source's capacity; assignment keeps the target's.
  BoundedString(const BoundedString& other) = default;
  BoundedString& operator=(const BoundedString& other);
  BoundedString& operator=(std::string_view text);
  BoundedString& operator=(const char* text) { return *this = std::string_view(text); }

  int capacity() const { return capacity_; }
  int size() const { return length_; }
  bool empty() const { return length_ == 0; }
  const char* data() const { return bytes_; }
  std::string_view view() const { return {bytes_, static_cast<size_t>(length_)}; }
  // The byte at position `index` (1-based); 0 outside the text.
  char at(int index) const { return index >= 1 && index <= length_ ? bytes_[index - 1] : '\0'; }
  // Appends what still fits; returns the number of bytes taken.
  int append(std::string_view text);
  // Assigns upperAscii(text) without a text in between.
  void assignUpper(const BoundedString& text);
  // Becomes upperAscii of itself.
  void upperInPlace();

  friend bool operator==(const BoundedString& a, const BoundedString& b) {
    return a.view() == b.view();
  }

 private:
  uint8_t capacity_;
  uint8_t length_ = 0;
  char bytes_[maxCapacity];
};

// A BoundedString whose capacity is part of its type, for tables of texts
// that all have the same capacity.
template <int Capacity>
class FixedString : public BoundedString {
 public:
  FixedString() : BoundedString(Capacity) {}
  FixedString(const FixedString&) = default;
  using BoundedString::operator=;
  FixedString& operator=(const FixedString& other) {
    BoundedString::operator=(other);
    return *this;
  }
};

// Concatenation; the result has capacity 255 and keeps a's bytes first.
BoundedString operator+(const BoundedString& a, const BoundedString& b);
BoundedString operator+(const BoundedString& a, std::string_view b);
BoundedString operator+(const BoundedString& a, const char* b);
BoundedString operator+(const BoundedString& a, char b);

// Position of the first occurrence of `sub` in `s` (1 = at the start); 0 when
// it does not occur, when `sub` is empty or when it is longer than `s`.
int findText(const BoundedString& sub, const BoundedString& s);
// Up to `count` bytes of `s` from `index` on. An index below 1 counts as 1, a
// negative count as 0; empty when `index` lies beyond the end.
BoundedString subText(const BoundedString& s, int64_t index, int64_t count);
// Removes `count` bytes from `index` on; nothing for a count of 0 or less or an
// index beyond the end.
void deleteText(BoundedString& s, int64_t index, int64_t count);
// Puts `source` in front of position `index` of `s` (an index below 1 counts
// as 1, one beyond the end appends); what exceeds the capacity of `s` goes.
void insertText(const BoundedString& source, BoundedString& s, int64_t index);
// The bytes a..z become A..Z; every other byte stays.
BoundedString upperAscii(const BoundedString& s);
// `s` without its leading and trailing blanks; TABs are not blanks here.
BoundedString trimSpaces(const BoundedString& s);
// Words are runs of bytes other than blank, TAB and semicolon.
int wordCount(const BoundedString& s);
// The n-th word (from 1), with a semicolon in front when the byte before the
// word is a semicolon; empty when there are fewer words.
BoundedString extractWord(int n, const BoundedString& s);
// A decimal number, or hexadecimal after "$", with an optional sign and blanks
// around it; 0 for anything else and for magnitudes beyond 32 bits.
int32_t parseInt(const BoundedString& s);
// `n` in decimal, with a minus sign when negative.
BoundedString formatInt(int64_t n);

// ---------------------------------------------------------------------------
// ASCII case folding: only the bytes a to z have another case. Inline, since
// names are folded byte by byte in every lookup and every match of a mask.

inline bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Each byte's upper and lower case, looked up.
struct CaseTable {
  char upper[256];
  char lower[256];
  constexpr CaseTable() : upper(), lower() {
    for (int i = 0; i < 256; ++i) {
      const char c = static_cast<char>(i);
      upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
      lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
    }
  }
};
inline constexpr CaseTable caseTable;

inline char foldAscii(char c) { return caseTable.upper[static_cast<unsigned char>(c)]; }
inline char lowerAscii(char c) { return caseTable.lower[static_cast<unsigned char>(c)]; }

inline bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

// What a searched text is known to hold: letters in any case, or (a line that
// was upper-cased already) upper case only, which spares the second search.
enum class TextCase { any, upper };

// Where `needle` first stands in `text`, with the ASCII letters of `text`
// taken as upper case; npos when it does not, or when `needle` is empty. The
// needle is given in upper case (a lower-case letter in it never matches).
// Candidates are found by the needle's byte at `anchor`, which should be one
// that is rare in the text (a byte that is no letter has a single case and
// takes a single search), with memchr in each case of that byte; each
// candidate is then compared whole.
inline size_t findFolded(std::string_view text, std::string_view needle, size_t anchor,
                         TextCase textCase = TextCase::any) {
  constexpr size_t none = std::string_view::npos;
  if (needle.empty() || needle.size() > text.size() || anchor >= needle.size()) return none;
  const char* begin = text.data();
  const char one = needle[anchor];
  const char other = textCase == TextCase::upper ? one : lowerAscii(one);
  const size_t end = text.size() - needle.size() + anchor + 1;  // behind the anchor's last place
  auto next = [&](char c, size_t from) {
    const void* hit = std::memchr(begin + from, c, end - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - begin) : end;
  };
  // The next candidate of each case, searched again only once passed.
  size_t oneAt = next(one, anchor);
  size_t otherAt = other == one ? end : next(other, anchor);
  while (true) {
    const size_t at = oneAt < otherAt ? oneAt : otherAt;
    if (at == end) return none;
    const size_t start = at - anchor;
    bool same = true;
    if (textCase == TextCase::upper) {
      same = std::memcmp(begin + start, needle.data(), needle.size()) == 0;
    } else {
      for (size_t k = 0; k < needle.size() && same; ++k) same = foldAscii(begin[start + k]) == needle[k];
    }
    if (same) return start;
    if (oneAt == at) oneAt = next(one, at + 1);
    if (otherAt == at) otherAt = other == one ? end : next(other, at + 1);
  }
}

// The same, by the needle's first byte that is no letter, or its first byte
// when all are letters.
inline size_t findFolded(std::string_view text, std::string_view needle) {
  size_t anchor = 0;
  while (anchor < needle.size() && isAsciiLetter(needle[anchor])) ++anchor;
  return findFolded(text, needle, anchor < needle.size() ? anchor : 0);
}

}  // namespace talox
