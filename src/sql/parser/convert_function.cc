// Function calls: the engine name of a call, the decorations it accepts
// (DISTINCT, FILTER, OVER), COUNT(*), the IIF / NULLIF / COALESCE rewrites and
// window definitions. Whether the function exists is the evaluator's
// question, not this one's.
#include <fmt/format.h>

#include "sql/parser/convert.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/convert_query.h"
#include "sql/parser/placement.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

// Turns one parsed call into an engine expression: a window function, a CountStar, a Case, a
// Coalesce or a plain function. The steps run in a fixed order: refuse unsupported decorations,
// convert the arguments, convert FILTER, check how DISTINCT, FILTER and OVER combine, then choose
// the node. OVER is decided before the rewrites by name, so a call with a window never reaches
// them. convert_function_args serves the argument list, and convert_window_spec with
// convert_frame_bound serves the OVER clause.
SqlResult<Expr> convert_function_call(const ast::Function& f) {
  const std::string name = ascii_uppercase(object_name_to_string(f.name));
  const bool has_over = f.over || f.over_name;
  // RESPECT NULLS is accepted for these four window functions and only with OVER. IGNORE NULLS is
  // refused for all calls.
  const bool respect_nulls_ok =
      has_over && (name == "LAG" || name == "LEAD" || name == "FIRST_VALUE" || name == "LAST_VALUE");

  if (f.parameters) return unsupported_error("parametric functions");
  if (f.null_treatment == ast::NullTreatment::Ignore ||
      (f.null_treatment == ast::NullTreatment::Respect && !respect_nulls_ok))
    return unsupported_error("function NULL treatment");
  if (!f.within_group.empty()) return unsupported_error("WITHIN GROUP");

  std::vector<Expr> args;
  bool distinct = false;
  bool count_star = false;
  // A call written without parentheses has no list to convert, so `args` stays empty.
  if (!f.parens) {
    count_star = name == "COUNT";
  } else if (f.subquery) {
    return unsupported_error("subquery in function");
  } else {
    // Clauses inside the parentheses, in the order the parser reads them.
    if (f.arg_null_treatment != ast::NullTreatment::None &&
        !(f.arg_null_treatment == ast::NullTreatment::Respect && respect_nulls_ok))
      return unsupported_error("function argument NULL treatment");
    if (!f.arg_order_by.empty()) return unsupported_error("function argument ORDER BY");
    if (f.arg_limit) return unsupported_error("function argument LIMIT");
    distinct = f.quantifier == "DISTINCT";
    // COUNT() with an empty list takes the same path as COUNT(*).
    if (f.args.empty() && name == "COUNT") {
      count_star = true;
    } else {
      auto converted = convert_function_args(f.args, name, f.args.size());
      if (!converted) return std::unexpected(converted.error());
      // For COUNT(*) `args` stays empty, and the flag alone carries the star to the checks and
      // node choices below.
      if (name == "COUNT" && converted->wildcard && f.args.size() == 1) count_star = true;
      else args = std::move(converted->args);
    }
  }

  Box<Expr> filter;
  if (f.filter) {
    auto c = convert_expr(*f.filter);
    if (!c) return c;
    filter = Box<Expr>(std::move(*c));
  }

  // The argument count takes part in deciding whether the name is an aggregate, so this has to
  // wait until the arguments are converted.
  const bool aggregate = is_aggregate_function(name, count_star ? 0 : args.size());
  // The OVER tests come before the aggregate tests, so a call with both DISTINCT and OVER is
  // refused as a window function whatever its name.
  if (distinct && has_over) return unsupported_error("DISTINCT window functions");
  if (distinct && count_star) return unsupported_error("COUNT(DISTINCT *)");
  if (distinct && !aggregate) return unsupported_error("DISTINCT on scalar expressions");
  if (filter && has_over) return unsupported_error("aggregate FILTER in window functions");
  if (filter && !aggregate) return unsupported_error("FILTER on scalar functions");
  // FILTER picks the rows that are fed to the aggregate, so it cannot itself depend on an
  // aggregate result.
  if (filter && expr_contains_aggregate(*filter, true))
    return unsupported_error("aggregate or window functions in FILTER");

  if (has_over) {
    if (f.over_name) return unsupported_error("named windows");
    // `over` is set here: has_over holds and the over_name case has just returned.
    auto spec = convert_window_spec(*f.over);
    if (!spec) return std::unexpected(spec.error());
    return Expr(Expr::WindowFunction{name, std::move(args), Box<WindowSpec>(std::move(*spec))});
  }

  if (count_star) {
    // CountStar has no place for a filter, so COUNT(*) FILTER (WHERE p) becomes a COUNT function
    // with no arguments that carries p.
    if (!filter) return Expr(Expr::CountStar{});
    return Expr(Expr::Function{"COUNT", {}, false, std::move(filter)});
  }
  if (name == "IIF") {
    if (args.size() != 3) return std::unexpected(SqlError::parse("IIF requires exactly three arguments"));
    std::vector<std::pair<Expr, Expr>> conditions;
    conditions.emplace_back(std::move(args[0]), std::move(args[1]));
    // IIF(c, x, y) becomes CASE WHEN c THEN x ELSE y END. The null first field means a CASE
    // without an operand.
    return Expr(Expr::Case{nullptr, std::move(conditions), Box<Expr>(std::move(args[2]))});
  }
  if (name == "NULLIF") {
    if (args.size() != 2) return std::unexpected(SqlError::parse("NULLIF requires exactly two arguments"));
    // The first argument is needed twice, in the comparison and as the ELSE value, so it is copied
    // before args[0] is moved away. NULLIF(a, b) becomes CASE WHEN a = b THEN NULL ELSE a END:
    // NULLIF(5, 5) gives NULL and NULLIF(5, 3) gives 5.
    Expr a_copy = args[0];
    Expr test(Expr::BinaryOp{Box<Expr>(std::move(a_copy)), BinaryOpKind::Eq, Box<Expr>(std::move(args[1]))});
    std::vector<std::pair<Expr, Expr>> conditions;
    conditions.emplace_back(std::move(test), Expr(Expr::Literal{Value::null()}));
    return Expr(Expr::Case{nullptr, std::move(conditions), Box<Expr>(std::move(args[0]))});
  }
  if (name == "COALESCE") {
    if (args.empty()) return std::unexpected(SqlError::parse("COALESCE requires at least one argument"));
    return Expr(Expr::Coalesce{std::move(args)});
  }
  return Expr(Expr::Function{name, std::move(args), distinct, std::move(filter)});
}

SqlResult<ConvertedArgs> convert_function_args(const std::vector<ast::FunctionArg>& args, std::string_view name,
                                               std::size_t count) {
  ConvertedArgs out;
  out.args.reserve(args.size());
  for (const ast::FunctionArg& a : args) {
    // Named arguments and t.* are refused for every function, COUNT included.
    if (a.name || a.kind == ast::FunctionArg::Kind::QualifiedWildcard)
      return unsupported_error(fmt::format("function arg type in {}", name));
    if (a.kind == ast::FunctionArg::Kind::Wildcard) {
      // COUNT(*) has a count of 1 and passes. COUNT(*, x) has a count of 2 and is refused, as is
      // SUM(*).
      if (name != "COUNT" || count != 1)
        return unsupported_error(fmt::format("wildcard must be the sole argument of COUNT, got {}", name));
      out.wildcard = true;
      continue;
    }
    auto x = convert_expr(*a.expr);
    if (!x) return std::unexpected(x.error());
    out.args.push_back(std::move(*x));
  }
  return out;
}

SqlResult<WindowSpec> convert_window_spec(const ast::WindowSpec& spec) {
  if (spec.window_name) return unsupported_error("named base windows");
  WindowSpec out;
  auto partition = convert_expr_list(spec.partition_by);
  if (!partition) return std::unexpected(partition.error());
  out.partition_by = std::move(*partition);
  // These items do not go through mark_ordinals as those of a query do, so ORDER BY 1 inside a
  // window stays the constant 1 and names no output column.
  auto order = convert_order_by_items(spec.order_by);
  if (!order) return std::unexpected(order.error());
  out.order_by = std::move(*order);
  if (spec.frame) {
    if (spec.frame->units == ast::FrameUnits::Groups) return unsupported_error("GROUPS window frame");
    WindowFrame frame;
    // GROUPS was refused above, so whatever is not ROWS here is RANGE.
    frame.units = spec.frame->units == ast::FrameUnits::Rows ? FrameUnits::Rows : FrameUnits::Range;
    auto start = convert_frame_bound(spec.frame->start);
    if (!start) return std::unexpected(start.error());
    frame.start = std::move(*start);
    if (spec.frame->end) {
      auto end = convert_frame_bound(*spec.frame->end);
      if (!end) return std::unexpected(end.error());
      frame.end = std::move(*end);
    } else {
      // The short form without BETWEEN ends at the current row: ROWS 2 PRECEDING means from two
      // rows before up to the current one.
      frame.end.kind = FrameBound::Kind::CurrentRow;
    }
    out.frame = std::move(frame);
  }
  return out;
}

SqlResult<FrameBound> convert_frame_bound(const ast::FrameBound& bound) {
  using AK = ast::FrameBound::Kind;
  FrameBound out;
  if (bound.kind == AK::CurrentRow) {
    out.kind = FrameBound::Kind::CurrentRow;
    return out;
  }
  const bool preceding = bound.kind == AK::Preceding;
  // A missing offset is how the parser marks UNBOUNDED, so this return must come before the offset
  // is dereferenced.
  if (!bound.offset) {  // UNBOUNDED
    out.kind = preceding ? FrameBound::Kind::UnboundedPreceding : FrameBound::Kind::UnboundedFollowing;
    return out;
  }
  auto x = convert_expr(*bound.offset);
  if (!x) return std::unexpected(x.error());
  out.kind = preceding ? FrameBound::Kind::Preceding : FrameBound::Kind::Following;
  out.offset = Box<Expr>(std::move(*x));
  return out;
}

}  // namespace quorvel::sql
