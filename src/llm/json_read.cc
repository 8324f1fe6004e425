/*
 * Parses unsigned decimal text, reads 32-bit counts out of JSON numbers and builds small JSON
 * objects; json_u32 adds stricter sign and range rules to parse_plus_decimal.
 */
#include "llm/json_read.h"

namespace quorvel::llm {

std::optional<std::uint64_t> parse_plus_decimal(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps: 1844674407370955161 may still take the digit 5,
    // but not 6.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

sql::JsonValue json_obj(std::initializer_list<std::pair<std::string_view, sql::JsonValue>> members) {
  sql::JsonObject o;
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.put(std::string(k), v);
  return sql::JsonValue::object(std::move(o));
}

std::optional<std::uint32_t> json_u32(const sql::JsonValue* v) noexcept {
  if (v == nullptr || v->kind() != sql::JsonValue::Number) return std::nullopt;
  const std::string& t = v->number_text();
  // parse_plus_decimal would accept the "+"; "-", "." and "e" fail there as non-digits.
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::optional<std::uint64_t> n = parse_plus_decimal(t);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace quorvel::llm
