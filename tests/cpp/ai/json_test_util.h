#pragma once
// JSON from text and back, and the non-finite doubles, for the agent tests.
#include <limits>
#include <string>
#include <string_view>

#include "sql/json/json.h"

namespace quorvel::ai {

inline sql::JsonValue parse(std::string_view text) { return *sql::parse_json_text(text); }
inline std::string text(const sql::JsonValue& v) { return sql::render_json_text(v); }

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace quorvel::ai
