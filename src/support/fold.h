// ASCII case folding, the one way the program compares names and keywords
// without regard to case: only the bytes a to z have another case. Searching
// a text for an upper-case name or keyword is done here, once for all callers.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace talox {

inline bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Each byte's upper and lower case, looked up: names are folded byte by byte
// in every lookup and every match of a mask.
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
