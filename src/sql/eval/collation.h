#pragma once
// The collation under which two expressions compare (an explicit COLLATE
// first, then a referenced column's declared collation, the left operand
// first), and the two operations that apply it.
#include "core/cancel.h"
#include "sql/parser/expr.h"
#include "sql/values/eval_context.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// The code meaning that no collation was determined.
inline constexpr Collation kNoCollation = static_cast<Collation>(255);

// True for the two collations that change how TEXT compares.
constexpr bool is_text_collation(Collation c) noexcept { return c == Collation::NoCase || c == Collation::Rtrim; }

// The collation of the first COLLATE node met depth-first, or kNoCollation.
Collation expr_explicit_collation(const Expr& expr) noexcept;
// A bound column's code, a referenced column's declared collation (through
// casts), or kNoCollation.
Collation expr_implicit_collation(const Expr& expr, const ColumnMap& map) noexcept;
// The explicit collation, else the implicit one.
Collation expr_collation(const Expr& expr, const ColumnMap& map) noexcept;
// NOCASE, RTRIM or kNoCollation.
Collation comparison_collation(const Expr& left, const Expr& right, const ColumnMap& map) noexcept;
// The same choice for operands that read different rows, each resolved
// through its own map (an inner table's column against an outer row).
Collation comparison_collation(const Expr& left, const ColumnMap& left_map, const Expr& right,
                               const ColumnMap& right_map) noexcept;

// The collation a BinaryOp node applies: its comparison's, none for every
// other operator (which never reads one). Not working one out there keeps
// compiling a long chain of other operators linear: the search walks the
// operands.
Collation binary_op_collation(BinaryOpKind op, const Expr& left, const Expr& right, const ColumnMap& map) noexcept;

// The operator entry of every BinaryOp node: two TEXT values under NOCASE or
// RTRIM compare collated; everything else goes to `eval_binary_op`.
SqlResult<Value> eval_binary_with_collation(const Value& left, BinaryOpKind op, const Value& right,
                                            Collation collation, const core::CancelToken* cancel);
// Equality of IN, CASE and IS DISTINCT FROM: never NULL.
SqlResult<bool> eval_equality_with_collation(const Value& left, const Value& right, Collation collation);

}  // namespace quorvel::sql
