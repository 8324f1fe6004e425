#pragma once
// Static questions about the session time zone: whether a JSON path call or
// path argument can depend on it, and the type of an expression where it is
// known without a schema (to tell a JSON path match from a full-text match,
// which share "@@"). What cannot be decided counts as depending on the zone.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// `name` is upper-cased by the caller; `args` are the call's arguments.
bool json_path_call_depends_on_session_tz(std::string_view name, const std::vector<Expr>& args);
// `path` absent when the call has fewer than two arguments.
bool json_path_arg_depends_on_session_tz(const Expr* path);
// A TEXT literal, looked for through COLLATE and casts to TEXT.
std::optional<std::string_view> constant_path_text(const Expr& e);
// The type of a literal, a CAST or a full-text constructor, known without a
// schema; nullopt for anything else. `expr_value_types` (sql/eval) builds on
// it to type whole expressions over columns, operators and functions.
std::optional<DataType> infer_expr_type(const Expr& e);

// ---- seam to the SQL/JSON path language ----
// The path language registers its parser here. Until it does, no path text
// parses, so every plain path call and operator counts as depending on the
// session time zone (the safe answer for stored expressions).
struct ParsedJsonPathTz {
  bool uses_session_time_zone = false;
};
struct JsonPathSeam {
  // Parses path text; nullopt when it does not parse, else whether evaluating
  // the parsed path (expression or predicate body) can consult the zone.
  std::optional<ParsedJsonPathTz> (*parse_json_path)(std::string_view text) = nullptr;
};
// The table must outlive every later use (a static); nullptr removes it.
void register_json_path_seam(const JsonPathSeam* seam) noexcept;
std::optional<ParsedJsonPathTz> parse_json_path(std::string_view text);
inline bool path_uses_session_time_zone(const ParsedJsonPathTz& path) { return path.uses_session_time_zone; }

// ---- full-text names the front end needs ----
// 0 TO_TSVECTOR, 1 TO_TSQUERY, 2 PLAINTO_TSQUERY, 3 PHRASETO_TSQUERY,
// 4 WEBSEARCH_TO_TSQUERY, 255 any other name (compared exactly).
std::uint8_t fts_function_kind(std::string_view name);
// A text search configuration name: "simple" gives code 0, "english" and
// "pg_catalog.english" code 1 (ASCII letter case ignored); Unsupported
// "unknown text search configuration: {}" otherwise.
SqlResult<std::uint8_t> parse_fts_config(std::string_view name);

}  // namespace quorvel::sql
