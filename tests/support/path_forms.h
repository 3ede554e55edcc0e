// Small helpers the support tests share: a bounded string as a std::string,
// a path in the form the system writes it (backslashes), and the names a
// directory holds.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "support/text.h"

namespace talox::testing {

inline std::string str(const BoundedString& s) { return std::string(s.view()); }

// The path as the system writes it, with backslashes.
inline std::string systemForm(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

inline std::set<std::string> entries(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace talox::testing
