#pragma once
// Small readers shared by the clients for provider answers and settings.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/json_value.h"

namespace quorvel::llm {

// An optional "+" and at least one decimal digit, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view s) noexcept;

// The string of a member that is a JSON string, else null.
inline const std::string* json_string(const sql::JsonValue* v) noexcept {
  return v != nullptr && v->kind() == sql::JsonValue::String ? &v->as_string() : nullptr;
}

// Builders for request bodies.
inline sql::JsonValue json_str(std::string_view s) { return sql::JsonValue::string(std::string(s)); }
sql::JsonValue json_obj(std::initializer_list<std::pair<std::string_view, sql::JsonValue>> members);

// An unsigned integer below 2^32 written without sign, fraction or exponent.
std::optional<std::uint32_t> json_u32(const sql::JsonValue* v) noexcept;

}  // namespace quorvel::llm
