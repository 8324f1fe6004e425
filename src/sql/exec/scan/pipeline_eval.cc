/*
 * Evaluates expressions for the executor stages by packing one row, its name map and the
 * statement's shared environment into an EvalContext and handing that to the evaluator. Constants
 * take the same path with an empty row and map, and LIMIT and OFFSET add an INTEGER check and
 * their own column error on top. The operator wrappers pass evaluated operands straight through.
 */
#include "sql/exec/scan/pipeline_eval.h"

#include "sql/eval/eval.h"
#include "sql/eval/operators.h"

namespace quorvel::sql {

SqlResult<Value> eval_over_row(const Expr& e, std::span<const Value> row, const ColumnMap& columns,
                               const RowEvalEnv& env) {
  EvalContext ctx;
  ctx.row = row;
  ctx.columns = &columns;
  ctx.params = env.params;
  ctx.cancel = env.cancel;
  return eval_expr(e, ctx, env.slots);
}

SqlResult<Value> eval_over_row(const CompiledExpr& e, std::span<const Value> row, const ColumnMap& columns,
                               const RowEvalEnv& env) {
  EvalContext ctx;
  ctx.row = row;
  ctx.columns = &columns;
  ctx.params = env.params;
  ctx.cancel = env.cancel;
  return e.eval(ctx, env.slots);
}

SqlResult<Value> eval_constant(const Expr& e, const RowEvalEnv& env) {
  return eval_over_row(e, {}, ColumnMap::empty(), env);
}

SqlError limit_offset_error(SqlError e) {
  if (!e.is(SqlError::Kind::ColumnNotFound) || e.count(0) != 0) return e;
  return SqlError::column_not_found_in_limit(e.text_field());
}

SqlResult<std::int64_t> eval_integer_expr(const Expr& e, const RowEvalEnv& env) {
  auto v = eval_constant(e, env);
  if (!v) return sql_fail(limit_offset_error(std::move(v.error())));
  // No conversion is tried: a NULL or a REAL such as 5.0 fails here just as TEXT does.
  if (!v->is(ValueKind::Integer)) return sql_fail(SqlError::type_mismatch("INTEGER", value_data_type(*v).to_string()));
  return v->as_integer();
}

SqlResult<Value> apply_binary_op(const Value& left, BinaryOpKind op, const Value& right) {
  return eval_binary_op(left, op, right);
}

SqlResult<Value> apply_unary_op(UnaryOpKind op, const Value& operand) { return eval_unary_op(op, operand); }

}  // namespace quorvel::sql
