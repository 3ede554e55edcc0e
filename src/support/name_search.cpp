// Names in text: the test of a whole name and the search of many names at
// once. The search sorts the names by their first two bytes, so that each
// place of a line is compared only with the names that begin so there.
#include "support/name_search.h"

#include <algorithm>

#include "support/text.h"

namespace talox {

namespace {

// Whether `c` is a byte of a file name as boards write them.
bool isNameByte(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  if (b >= 128 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

}  // namespace

bool standsWhole(std::string_view text, size_t at, size_t length, bool holdsDot) {
  if (at > 0 && isNameByte(text[at - 1])) return false;
  const size_t behind = at + length;
  return behind >= text.size() || !(isNameByte(text[behind]) || (holdsDot && text[behind] == '.'));
}

NameSearch::NameSearch(std::vector<std::string> names, bool whole) : names_(std::move(names)), whole_(whole) {
  for (const std::string& name : names_) holdsDot_.push_back(name.find('.') != std::string::npos ? 1 : 0);
  // The names of one byte by that byte; the others sorted by their first two
  // bytes, and found by their first byte's range and a search for the
  // second in it.
  byFirst_.assign(257, 0);
  for (uint32_t i = 0; i < names_.size(); ++i) {
    if (names_[i].size() == 1) oneByte_.push_back(i);
    if (names_[i].size() >= 2) paired_.push_back(i);
  }
  auto byte = [&](uint32_t id, size_t k) { return static_cast<unsigned char>(names_[id][k]); };
  std::sort(oneByte_.begin(), oneByte_.end(), [&](uint32_t a, uint32_t b) { return byte(a, 0) < byte(b, 0); });
  std::sort(paired_.begin(), paired_.end(), [&](uint32_t a, uint32_t b) {
    return byte(a, 0) != byte(b, 0) ? byte(a, 0) < byte(b, 0) : byte(a, 1) < byte(b, 1);
  });
  byPair_.assign(257, 0);
  for (uint32_t id : oneByte_) ++byFirst_[byte(id, 0) + 1];
  for (uint32_t id : paired_) ++byPair_[byte(id, 0) + 1];
  for (size_t i = 1; i < 257; ++i) {
    byFirst_[i] += byFirst_[i - 1];
    byPair_[i] += byPair_[i - 1];
  }
}

template <typename Hit>
bool NameSearch::scan(std::string_view text, Hit hit) const {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char first = static_cast<unsigned char>(foldAscii(text[i]));
    for (uint32_t k = byFirst_[first]; k < byFirst_[first + 1]; ++k) {
      const uint32_t id = oneByte_[k];
      if (whole_ && !standsWhole(text, i, 1, holdsDot_[id] != 0)) continue;
      if (hit(id, i)) return true;
    }
    uint32_t from = byPair_[first], to = byPair_[first + 1];
    if (from == to || i + 1 == n) continue;
    const unsigned char second = static_cast<unsigned char>(foldAscii(text[i + 1]));
    // The names beginning with these two bytes: a range of the sorted ones.
    auto secondOf = [&](uint32_t k) { return static_cast<unsigned char>(names_[paired_[k]][1]); };
    while (from < to && secondOf(from) < second) {
      const uint32_t mid = from + (to - from) / 2;
      if (secondOf(mid) < second) from = mid + 1;
      else to = mid;
    }
    for (uint32_t k = from; k < byPair_[first + 1] && secondOf(k) == second; ++k) {
      const uint32_t id = paired_[k];
      const std::string& name = names_[id];
      if (name.size() > n - i) continue;
      bool same = true;
      for (size_t j = 2; j < name.size() && same; ++j) same = foldAscii(text[i + j]) == name[j];
      if (!same || (whole_ && !standsWhole(text, i, name.size(), holdsDot_[id] != 0))) continue;
      if (hit(id, i)) return true;
    }
  }
  return false;
}

void NameSearch::find(std::string_view text, std::vector<char>& found) const {
  found.assign(names_.size(), 0);
  scan(text, [&](uint32_t id, size_t) {
    found[id] = 1;
    return false;
  });
}

void NameSearch::each(std::string_view text, const std::function<void(size_t, size_t)>& at) const {
  scan(text, [&](uint32_t id, size_t position) {
    at(id, position);
    return false;
  });
}

bool NameSearch::any(std::string_view text) const {
  return scan(text, [](uint32_t, size_t) { return true; });
}

}  // namespace talox
