#pragma once
// Shared helpers of the value-layer tests: byte literals, one sample value per
// kind, and small stand-ins for the JSON, full-text and date-time seams.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/values/seams.h"
#include "sql/values/value.h"

namespace quorvel::sql::testing {

// "04 81 05" -> bytes.
inline std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& b) {
  static constexpr char k[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += k[b[i] >> 4];
    s += k[b[i] & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One ordinary value of each kind, in kind order.
inline std::vector<Value> one_of_each_kind() {
  return {
      Value(),
      Value::integer(5),
      Value::real(2.5),
      Value::text("t"),
      Value::blob(std::string_view("b")),
      Value::boolean(true),
      Value::time(1000),
      Value::date(10),
      Value::timestamp(100),
      Value::interval(1, 2, 3),
      Value::json("{}"),
      Value::jsonb(bytes("\x70")),
      Value::tsvector(hex("00 00 00 00 00")),
      Value::tsquery(hex("01")),
      Value::array(std::vector<Value>{Value::integer(1)}),
      Value::vector(std::vector<float>{1.0f}),
  };
}

// Stand-ins for the later modules: just enough grammar for these tests.
struct FakeSeams {
  FakeSeams();
  ~FakeSeams();
};

}  // namespace quorvel::sql::testing
