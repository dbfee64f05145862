// Small helpers shared by padprobe's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace padprobe_test {

using Bytes = std::vector<std::uint8_t>;

// "02 A0 12" -> bytes, zero-filled to padTo.
inline Bytes hex(const std::string& s, std::size_t padTo = 0) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  if (b.size() < padTo) b.resize(padTo, 0);
  return b;
}

}  // namespace padprobe_test
