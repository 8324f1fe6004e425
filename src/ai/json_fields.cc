/*
 * Converts between C++ numbers and JSON numbers, with the readers judging the number's text as
 * well as its value. The readers accept the pointer json_member returns, so a lookup and a read
 * can be chained without a null test; a missing key, another type and a number out of range all
 * come back as nullopt.
 */
#include "ai/json_fields.h"

#include <cmath>

#include "sql/json/json.h"

namespace quorvel::ai {

sql::JsonValue json_u64(std::uint64_t v) { return sql::JsonValue::number(std::to_string(v)); }
sql::JsonValue json_i64(std::int64_t v) { return sql::JsonValue::number(std::to_string(v)); }

sql::JsonValue json_f64(double v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) return sql::JsonValue::null();
  return sql::JsonValue::number(sql::json_number_text_from_double(v));
}

const sql::JsonValue* json_member(const sql::JsonValue& v, std::string_view key) noexcept {
  return v.kind() == sql::JsonValue::Object ? v.as_object().find(key) : nullptr;
}

std::optional<std::uint64_t> json_unsigned(const sql::JsonValue* v) noexcept {
  if (v == nullptr || v->kind() != sql::JsonValue::Number) return std::nullopt;
  const std::string& t = v->number_text();
  // Testing the first character turns away "-0" and "+5" before the conversion sees them.
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  if (!sql::json_text_to_u64(t, n)) return std::nullopt;
  return n;
}

std::optional<std::int64_t> json_signed(const sql::JsonValue* v) noexcept {
  if (v == nullptr || v->kind() != sql::JsonValue::Number) return std::nullopt;
  const std::string& t = v->number_text();
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  if (!sql::json_text_to_i64(t, n)) return std::nullopt;
  return n;
}

std::optional<double> json_finite(const sql::JsonValue* v) noexcept {
  if (v == nullptr || v->kind() != sql::JsonValue::Number) return std::nullopt;
  double d = 0.0;
  // A failed conversion and an infinite result are treated alike, so 1e999 cannot come out as
  // infinity.
  if (!sql::json_text_to_double(v->number_text(), d) || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace quorvel::ai
