#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sql/json/json.h"

namespace quorvel::sql::testing {

// Bytes from a hex string with optional spaces ("7B 51 61").
inline std::vector<std::uint8_t> hex_bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

// Parses text that the test knows to be valid.
inline JsonValue J(const std::string& text) {
  auto v = parse_json_text(text);
  if (!v) return JsonValue::string("<parse failure: " + v.error().text() + ">");
  return std::move(*v);
}

inline std::string compact(const JsonValue& v) { return render_json_text(v, false); }

// Text form of a result's error (empty when it succeeded).
template <class R>
std::string err(const R& r) {
  return r ? std::string() : r.error().text();
}

}  // namespace quorvel::sql::testing
