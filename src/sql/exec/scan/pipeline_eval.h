#pragma once
// The executors' door to the expression evaluator: one row, its name map, the
// statement's parameters and cancel flag. Kept in one place so that every
// stage evaluates the same way.
#include <cstdint>
#include <span>

#include "core/cancel.h"
#include "sql/parser/expr.h"
#include "sql/values/eval_context.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// What every evaluation of one statement shares.
struct RowEvalEnv {
  std::span<const Value> params;
  const core::CancelToken* cancel = nullptr;
  // Answers the input slots that stand for correlated subqueries.
  const InputSlotSource* slots = nullptr;
};

SqlResult<Value> eval_over_row(const Expr& e, std::span<const Value> row, const ColumnMap& columns,
                               const RowEvalEnv& env);
// The same for an expression compiled once for many rows.
class CompiledExpr;
SqlResult<Value> eval_over_row(const CompiledExpr& e, std::span<const Value> row, const ColumnMap& columns,
                               const RowEvalEnv& env);
// A constant expression (no row).
SqlResult<Value> eval_constant(const Expr& e, const RowEvalEnv& env);
// LIMIT / OFFSET: a constant INTEGER ("type mismatch: expected INTEGER, got ...").
SqlResult<std::int64_t> eval_integer_expr(const Expr& e, const RowEvalEnv& env);
// An error met while working out LIMIT or OFFSET: a column not found there
// is said to be one they cannot read, as they are computed before any row.
SqlError limit_offset_error(SqlError e);
// Binary and unary operators over evaluated operands.
SqlResult<Value> apply_binary_op(const Value& left, BinaryOpKind op, const Value& right);
SqlResult<Value> apply_unary_op(UnaryOpKind op, const Value& operand);

// NULL false, BOOLEAN its value, INTEGER non-zero, any other value true.
inline bool value_is_true(const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Boolean: return v.as_boolean();
    case ValueKind::Integer: return v.as_integer() != 0;
    default: return true;
  }
}

}  // namespace quorvel::sql
