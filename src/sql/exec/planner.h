#pragma once
// The access-path planner: how one table is read for a WHERE clause, by
// fixed rules over the schema, the WHERE tree and the statement parameters.
// It never reads the database and never fails; FullScan is the fallback.
#include <optional>
#include <span>
#include <vector>

#include "sql/exec/access_path.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

// The AND terms of an expression, left to right (never empty).
std::vector<const Expr*> split_conjuncts(const Expr& e);

// Coerces a key constant to a column type for a comparison; none when the
// constant cannot be compared with the column through its stored key.
std::optional<KeyBound> check_key_constant_type(DataType column_type, BinaryOpKind op, const Value& v);

// A literal, a bound parameter, or a CAST of a constant, as a value.
std::optional<Value> fold_key_constant(const Expr& e, std::span<const Value> params);

// The comparison with its operands swapped ("<" becomes ">", "=" stays).
BinaryOpKind flip_comparison(BinaryOpKind op) noexcept;
// The table column a plain or qualified reference names (ASCII case-insensitive).
std::optional<std::size_t> table_column_of(const TableSchema& t, const Expr& e);

// A column whose stored key values are the values themselves.
bool column_is_plainly_keyed(const ColumnSpec& c) noexcept;

// `allow_inverted` is accepted for the callers that can run inverted scans;
// secondary and inverted index paths are not planned yet.
AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool allow_inverted,
                            std::span<const Value> params);

}  // namespace quorvel::sql
