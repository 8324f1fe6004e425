#pragma once
// Where an expression may stand: the tests that keep aggregates, window
// calls, subqueries, parameters and clock-, chance- or zone-dependent calls
// out of generated columns, CHECK constraints, index keys and predicates,
// RETURNING, ON CONFLICT and FILTER, and the yes/no questions the planner and
// executors ask of expression trees. All are pure; none changes its input.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// On the parser's tree, before conversion: Unsupported "window functions are
// not allowed in {}" or "aggregate functions are not allowed in {}".
SqlStatus check_no_aggregates_or_windows(const ast::Expr& e, std::string_view context);

struct VolatilityFinding {
  enum class Kind : std::uint8_t { None, SessionTimeZone, VolatileCall };
  Kind kind = Kind::None;
  std::string function;  // VolatileCall: the name as stored in the tree
  explicit operator bool() const { return kind != Kind::None; }
};
// The first clock-, chance- or session-time-zone-dependent node in walk order
// (a node before its children, subqueries included).
VolatilityFinding find_volatile_or_session_tz_call(const Expr& e);
// Unsupported "volatile function {}() not allowed in {}" or
// "session-time-zone-dependent JSON path evaluation not allowed in {}".
SqlStatus check_no_volatile_calls(const Expr& e, std::string_view context);

// The first construct a partial-index predicate may not hold: one of
// "cross-table references", "aggregates", "non-deterministic functions",
// "subqueries", "bound parameters", "window functions".
std::optional<std::string_view> partial_index_predicate_violation(const Expr& e);

// A subquery anywhere in the tree (a quantified comparison over an array is none).
bool expr_contains_subquery(const Expr& e);
// An aggregate call or COUNT(*) outside subqueries; a window call answers
// `window_counts`.
bool expr_contains_aggregate(const Expr& e, bool window_counts);
// SUM, AVG, COUNT, JSON_AGG, JSONB_AGG; MIN and MAX with one argument;
// JSON_OBJECT_AGG and JSONB_OBJECT_AGG with two. Any letter case.
bool is_aggregate_function(std::string_view name, std::size_t arg_count);

// ---- catalog-side helpers the front end uses ----

// Byte strings of equal length, equal after folding A-Z to a-z (strings of
// different lengths are never equal).
bool ascii_eq_ignore_case(std::string_view a, std::string_view b) noexcept;
// Whether a call reads the clock or chance. `name` upper-cased.
bool is_time_dependent_call(std::string_view name, const std::vector<Expr>& args);

}  // namespace quorvel::sql
