/*
 * Decides whether a JSON path call can give different results under different session time zones,
 * and infers types and text search settings from expressions. A call is first classified by
 * function name; for the plain path functions the path argument is then reduced to constant text
 * and handed to a parser registered at run time. Every step that cannot reach an answer reports a
 * dependency. The name tables are in upper case and compared exactly, so callers must pass names
 * in that form.
 */
#include "sql/parser/timezone_dependency.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <string>

#include "sql/parser/convert.h"

namespace quorvel::sql {
namespace {

// Atomic because registration and lookups may happen on different threads. The pointer is not
// owned, so the registered object must outlive every use.
std::atomic<const JsonPathSeam*> g_json_path_seam{nullptr};

constexpr std::array<std::string_view, 5> kTzFamily = {
    "JSONB_PATH_EXISTS_TZ", "JSONB_PATH_MATCH_TZ", "JSONB_PATH_QUERY_TZ", "JSONB_PATH_QUERY_ARRAY_TZ",
    "JSONB_PATH_QUERY_FIRST_TZ"};

// Plain path functions: they depend on the zone only as far as their path does.
constexpr std::array<std::string_view, 7> kPathArgFamily = {
    "JSON_VALUE",       "JSON_QUERY",       "JSON_EXISTS",           "JSONB_PATH_EXISTS",
    "JSONB_PATH_MATCH", "JSONB_PATH_QUERY_ARRAY", "JSONB_PATH_QUERY_FIRST"};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  for (std::string_view n : list)
    if (n == name) return true;
  return false;
}

}  // namespace

void register_json_path_seam(const JsonPathSeam* seam) noexcept { g_json_path_seam.store(seam); }

std::optional<ParsedJsonPathTz> parse_json_path(std::string_view text) {
  const JsonPathSeam* s = g_json_path_seam.load();
  // Without a registered parser the result is empty, which json_path_arg_depends_on_session_tz
  // turns into "depends".
  if (s == nullptr || s->parse_json_path == nullptr) return std::nullopt;
  return s->parse_json_path(text);
}

bool json_path_call_depends_on_session_tz(std::string_view name, const std::vector<Expr>& args) {
  if (one_of(name, kTzFamily)) return true;
  // The path is the second argument; a call with fewer than two passes null, which also counts as
  // dependent.
  if (one_of(name, kPathArgFamily)) return json_path_arg_depends_on_session_tz(args.size() >= 2 ? &args[1] : nullptr);
  return false;
}

// Looks through collations and casts to text, since these leave the text unchanged. Any other cast
// or node yields nothing. The view refers to text held by the expression, so it must not outlive
// e.
std::optional<std::string_view> constant_path_text(const Expr& e) {
  if (const auto* l = e.get_if<Expr::Literal>()) {
    if (l->value.is(ValueKind::Text)) return l->value.as_text();
    return std::nullopt;
  }
  if (const auto* c = e.get_if<Expr::Collate>()) return constant_path_text(*c->expr);
  if (const auto* c = e.get_if<Expr::Cast>()) {
    if (c->data_type.kind == ValueKind::Text) return constant_path_text(*c->expr);
    return std::nullopt;
  }
  return std::nullopt;
}

// True is the cautious answer: a missing, non-constant or unparsable path is treated as zone
// dependent, and only a parsed path can yield false.
bool json_path_arg_depends_on_session_tz(const Expr* path) {
  if (path == nullptr) return true;
  auto text = constant_path_text(*path);
  if (!text) return true;
  auto parsed = parse_json_path(*text);
  if (!parsed) return true;
  return path_uses_session_time_zone(*parsed);
}

std::optional<DataType> infer_expr_type(const Expr& e) {
  if (const auto* l = e.get_if<Expr::Literal>()) return value_data_type(l->value);
  if (const auto* b = e.get_if<Expr::BoundColumn>()) return value_data_type(b->value);
  if (const auto* f = e.get_if<Expr::Function>()) {
    // The case numbers are positions in kNames of fts_function_kind: 0 builds a vector, 1 to 4
    // build queries, and 255 means no match. Reordering that table changes the types inferred
    // here.
    switch (fts_function_kind(f->name)) {
      case 0: return DataType(ValueKind::TsVector);
      case 1:
      case 2:
      case 3:
      case 4: return DataType(ValueKind::TsQuery);
      default: return std::nullopt;
    }
  }
  if (const auto* c = e.get_if<Expr::Cast>()) return c->data_type;
  if (const auto* c = e.get_if<Expr::Collate>()) return infer_expr_type(*c->expr);
  return std::nullopt;
}

std::uint8_t fts_function_kind(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"TO_TSVECTOR", "TO_TSQUERY", "PLAINTO_TSQUERY",
                                                             "PHRASETO_TSQUERY", "WEBSEARCH_TO_TSQUERY"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<std::uint8_t>(i);
  return 255;
}

SqlResult<std::uint8_t> parse_fts_config(std::string_view name) {
  // Lowercased first, so any letter case is accepted and the error message shows the lowercase
  // name.
  std::string low = ascii_lowercase_string(name);
  if (low == "simple") return std::uint8_t{0};
  if (low == "english" || low == "pg_catalog.english") return std::uint8_t{1};
  return std::unexpected(SqlError::unsupported(fmt::format("unknown text search configuration: {}", low)));
}

}  // namespace quorvel::sql
