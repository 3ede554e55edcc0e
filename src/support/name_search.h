// Names in text: whether a name stands whole where it occurs, and the
// search of many names in a text at once, ASCII case ignored, for the names
// a commit counts in the lines of a list and the checks of the tools. What a
// name is and which names are asked for is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talox {

// Whether the `length` bytes of `text` at `at` stand there as a whole name:
// the byte in front is no byte of a file name as boards write them (ASCII
// letters and digits, the bytes 128-255, ! # $ % & ' ( ) - @ ^ _ ` { } ~),
// and the byte behind is none either, nor, for a name holding a dot, a "."
// (so ALLFILES stands whole in ALLFILES.ZIP, KEYS.ZIP not in GL_KEYS.ZIP,
// LS.C not in LS.COM).
bool standsWhole(std::string_view text, size_t at, size_t length, bool holdsDot);

// Which of many names occur in a text, ASCII case ignored, in one pass over
// the text: at each place of the text only the names that begin with its two
// bytes there are compared (found by the first byte's range and a binary
// search for the second). For the names a commit counts in the lines of a
// list.
class NameSearch {
 public:
  // The names are given in upper case; an empty one never occurs. With
  // `whole`, a name occurs only where it stands whole (standsWhole).
  explicit NameSearch(std::vector<std::string> names, bool whole = false);
  size_t size() const { return names_.size(); }
  const std::string& name(size_t i) const { return names_[i]; }
  // Sets found[i] (sized to size()) for every name i that occurs in `text`;
  // the other flags are cleared.
  void find(std::string_view text, std::vector<char>& found) const;
  // Whether any name occurs in `text`.
  bool any(std::string_view text) const;
  // Calls `at(i, position)` for every place of `text` where name i occurs,
  // in the order of the places.
  void each(std::string_view text, const std::function<void(size_t, size_t)>& at) const;

 private:
  template <typename Hit>
  bool scan(std::string_view text, Hit hit) const;
  std::vector<std::string> names_;
  bool whole_ = false;
  std::vector<char> holdsDot_;     // by name, for the test of a whole name
  std::vector<uint32_t> byFirst_;  // where the names of one byte begin in oneByte_, by that byte
  std::vector<uint32_t> oneByte_;
  std::vector<uint32_t> byPair_;   // where the longer names begin in paired_, by their first byte
  std::vector<uint32_t> paired_;   // sorted by their first two bytes
};

}  // namespace talox
