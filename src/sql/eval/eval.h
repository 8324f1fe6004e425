#pragma once
// The expression evaluator: the value of one expression for one row.
//
// `eval_expr` evaluates a tree directly (it binds the tree to the context's
// row shape on every call). Executors that evaluate one expression for many
// rows bind it once per statement with `CompiledExpr::compile` and call
// `CompiledExpr::eval` per row: column positions, comparison collations and
// function ids are then resolved once, and evaluating column references,
// constants, comparisons and arithmetic allocates nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/parser/expr.h"
#include "sql/values/eval_context.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

struct IndexKeyPart;

// The one entry: installs the context's session zone (once per context and
// thread) and evaluates.
SqlResult<Value> eval_expr(const Expr& expr, const EvalContext& ctx, const InputSlotSource* source = nullptr);

// Installs `zone` and the local date of the transaction clock in it for one
// evaluation; the previous slot contents come back afterwards.
SqlResult<Value> eval_with_statement_clock(const TimeZonePtr& zone, const Expr& expr, const EvalContext& ctx,
                                           const InputSlotSource* source = nullptr);

// The values of one index key: column parts copy the row's value, expression
// parts evaluate over the row alone.
SqlResult<std::vector<Value>> eval_key_part_values(std::span<const IndexKeyPart> parts, std::span<const Value> row,
                                                   const ColumnMap& columns, const core::CancelToken* cancel);

// Finding a column by name. A plain name is resolved with
// `ColumnMap::resolve`, a qualified one with `ColumnMap::resolve_qualified`,
// over the row shape a clause reads: the evaluator reads every reference so,
// and the planner, the scan filters, the decode plans and the fused scans ask
// the functions below which column an expression names, so that a name finds
// the same column on every path, or none on any (and then its evaluation fails).

// The column a plain or qualified reference finds; none for any other
// expression. A name missing or ambiguous gives the evaluation's error.
std::optional<SqlResult<std::size_t>> resolve_column_reference(const Expr& e, const ColumnMap& columns);
// The column a reference certainly reads in `columns`: none for any other
// expression, a name that finds nothing or several, and a reference qualified
// by OLD, NEW or EXCLUDED (which may read another row).
std::optional<std::size_t> referenced_column(const Expr& e, const ColumnMap& columns);

// An expression bound to one row shape. Cheap to copy (shared), immutable,
// usable from several threads at once. The source tree must outlive it.
class CompiledExpr {
 public:
  struct Program;

  CompiledExpr() = default;
  // Binds `expr` to `columns`. Never fails: a name that does not resolve
  // reports its error when (and if) it is evaluated.
  static CompiledExpr compile(const Expr& expr, const ColumnMap& columns);

  // Evaluates for the row of `ctx`. A context whose column map is another
  // build than the bound one still works: names are then resolved per row.
  SqlResult<Value> eval(const EvalContext& ctx, const InputSlotSource* source = nullptr) const;

  explicit operator bool() const noexcept { return program_ != nullptr; }

 private:
  std::shared_ptr<const Program> program_;
};

}  // namespace quorvel::sql
