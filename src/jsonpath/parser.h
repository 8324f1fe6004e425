#pragma once
// Path text to a syntax tree: recursive descent with ordered alternatives,
// a positioned syntax error otherwise.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "jsonpath/ast.h"

namespace quorvel::jsonpath {

struct JsonPathParseError {
  std::string message;
  std::uint64_t position = 0;
  // "at position {}, {}".
  std::string text() const { return "at position " + std::to_string(position) + ", " + message; }
};

// Nesting limit of parentheses, filters, signs and subscripts.
inline constexpr int kMaxPathNesting = 200;

std::expected<JsonPath, JsonPathParseError> parse_json_path(std::string_view text);

// Registers the parser with the SQL front end's time-zone analysis of
// constant path arguments. Call once at start-up; repeated calls are harmless.
void register_json_path_support() noexcept;

}  // namespace quorvel::jsonpath
