#pragma once
// Small JSON builders and member readers shared by the agent's payloads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/json_value.h"

namespace quorvel::ai {

sql::JsonValue json_u64(std::uint64_t v);
sql::JsonValue json_i64(std::int64_t v);
// The shortest decimal that reads back as the same value; null when not finite.
sql::JsonValue json_f64(double v);

// The member of an object, or null for a missing key or a value that is not
// an object.
const sql::JsonValue* json_member(const sql::JsonValue& v, std::string_view key) noexcept;
// A number written as decimal digits only (no sign, fraction or exponent)
// that fits 64 bits.
std::optional<std::uint64_t> json_unsigned(const sql::JsonValue* v) noexcept;
// A number written as an optional "-" and decimal digits that fits 64 signed bits.
std::optional<std::int64_t> json_signed(const sql::JsonValue* v) noexcept;
// A number whose value is finite as a binary64.
std::optional<double> json_finite(const sql::JsonValue* v) noexcept;

}  // namespace quorvel::ai
