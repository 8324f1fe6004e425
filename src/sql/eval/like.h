#pragma once
// value [NOT] LIKE pattern [ESCAPE escape]; ILIKE builds the same node, and
// both fold A-Z to a-z only.
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

inline constexpr std::size_t kLikePatternMaxBytes = 10000;

// `escape` is null when there is no ESCAPE clause.
SqlResult<Value> eval_like(const Value& value, const Value& pattern, const Value* escape, bool negated);

// The match itself on UTF-8 texts; `escape` is a code point or -1 for none.
bool like_match(std::string_view text, std::string_view pattern, char32_t escape) noexcept;
inline constexpr char32_t kNoLikeEscape = static_cast<char32_t>(-1);

// A constant pattern without '_' and without ESCAPE whose '%' stand only at
// its ends: matched as exact text, prefix, suffix or infix without decoding,
// with the same results as `like_match`.
struct LikeShortcut {
  enum class Kind : std::uint8_t { None, Any, Exact, Prefix, Suffix, Contains } kind = Kind::None;
  std::string literal;
};
LikeShortcut plan_like_pattern(std::string_view pattern);
bool like_shortcut_match(const LikeShortcut& plan, std::string_view text) noexcept;

}  // namespace quorvel::sql
