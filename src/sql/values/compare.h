#pragma once
// Orders of values and text collations. Both value orders are strict weak
// orders over all values: NaN sorts after every other number and equals NaN,
// INTEGER against REAL compares exactly, and -0.0 equals 0.0.
#include <compare>
#include <cstdint>
#include <span>
#include <string_view>

#include "sql/values/value.h"

namespace quorvel::sql {

// Two numbers (INTEGER or REAL in any mix) compared exactly; unordered when
// either is NaN. Not defined for other kinds (answers unordered).
std::partial_ordering compare_numeric(const Value& a, const Value& b) noexcept;

// The numeric part of the value orders: -1, 0 or 1, with NaN above every
// other number and equal to any NaN.
int compare_numeric_total(const Value& a, const Value& b) noexcept;

// Lexicographic comparison with `Value::compare_general`, then by length.
std::weak_ordering compare_value_slices(std::span<const Value> a, std::span<const Value> b) noexcept;

// A hash of a slice under the equality of compare_value_slices: slices it
// finds equivalent hash alike (1 and 1.0, every NaN, -0.0 and 0.0).
std::uint64_t hash_value_slice(std::span<const Value> values) noexcept;

// TEXT comparison under a collation byte (Binary for any byte but 1 and 2).
std::weak_ordering compare_text_collated(Collation c, std::string_view a, std::string_view b) noexcept;

}  // namespace quorvel::sql
