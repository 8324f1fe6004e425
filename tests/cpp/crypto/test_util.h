/*
 * Converts between hex text and bytes, so tests can state vectors as strings.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto::testing {

inline std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Takes digits in pairs and drops an odd last one: "abc" gives the single byte 0xab. Upper and
  // lower case both work.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

template <class C>
std::string hex(const C& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

}  // namespace quorvel::crypto::testing
