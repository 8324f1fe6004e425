#pragma once
// Conversion of the general parser's expressions, function calls and type
// names into the engine's `Expr` and `DataType`. Every statement conversion
// and the catalog's stored-expression reader go through these, so stored
// definitions and fresh statements convert alike. Purely syntactic: nothing is
// resolved against a schema; refused constructs fail with a text naming them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// ---- data types ----

// A written type to the engine's column type; lengths, precisions and
// time-zone wordings are dropped. Unsupported "data type: {}" for any other
// type name.
SqlResult<DataType> convert_data_type(const ast::DataType& type);

// ---- expressions ----

SqlResult<Expr> convert_expr(const ast::Expr& e);
SqlResult<std::vector<Expr>> convert_expr_list(const std::vector<ast::Expr>& list);
// The query of IN (SELECT ...), EXISTS, a scalar subquery or ANY/ALL: one
// plain SELECT block (no WITH, no set operation, no DML body).
SqlResult<SelectStmt> convert_expr_subquery(const ast::Query& query);
// A binary operator as the parser spells it ("+", "->", "AND", "<#>", ...).
SqlResult<BinaryOpKind> convert_binary_op(std::string_view op);
// An `ast::Expr::Kind::Quantified` node: a op ANY|SOME|ALL (array or query).
SqlResult<Expr> convert_quantified(const ast::Expr& quantified);
// BINARY, NOCASE or RTRIM in any letter case.
SqlResult<Collation> resolve_collation(const ast::ObjectName& name);
// The ESCAPE value of LIKE / ILIKE: a single-quoted string only.
SqlResult<Expr> convert_like_escape(const ast::Expr& escape);
// An `ast::Expr::Kind::Interval` node to an INTERVAL literal.
SqlResult<Expr> convert_interval_expr(const ast::Expr& interval);
// The WHEN/THEN list of a CASE node (flattened as the parser keeps it: WHEN,
// THEN, WHEN, THEN, ...), each WHEN converted before its THEN.
SqlResult<std::vector<std::pair<Expr, Expr>>> convert_case_branches(const std::vector<ast::Expr>& when_then);

// ---- function calls ----

SqlResult<Expr> convert_function_call(const ast::Function& call);

struct ConvertedArgs {
  std::vector<Expr> args;
  bool wildcard = false;  // a bare * was accepted (COUNT(*)); its slot is not in `args`
};
// `name` is the upper-cased call name; `count` the length of the written list.
SqlResult<ConvertedArgs> convert_function_args(const std::vector<ast::FunctionArg>& args, std::string_view name,
                                               std::size_t count);
SqlResult<WindowSpec> convert_window_spec(const ast::WindowSpec& spec);
SqlResult<FrameBound> convert_frame_bound(const ast::FrameBound& bound);

// ---- SET TIME ZONE values ----

// The value of SET TIME ZONE / SET timezone to a zone spec (not resolved
// here: the session decides whether a named zone exists).
SqlResult<TimezoneSpec> convert_set_time_zone_value(const ast::Expr& value);
// A decimal number of hours with an optional sign to whole seconds east of
// UTC (fractions of a second cut off), range-checked.
SqlResult<TimezoneSpec> parse_numeric_offset_hours(std::string_view text);

}  // namespace quorvel::sql
