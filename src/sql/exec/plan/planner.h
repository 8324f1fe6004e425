#pragma once
// The access-path planner: how one table is read for a WHERE clause, by
// fixed rules over the schema, the WHERE tree and the statement parameters.
// It never reads the database and never fails; FullScan is the fallback.
// Also the small expression analyses the planner and its callers share.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/exec/plan/access_path.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

// The AND terms of an expression, left to right (never empty).
std::vector<const Expr*> split_conjuncts(const Expr& e);

// Coerces a key constant to a column type for a comparison; none when the
// constant cannot be compared with the column through its stored key.
std::optional<KeyBound> check_key_constant_type(DataType column_type, BinaryOpKind op, const Value& v);

// A literal, a bound parameter, or a function call or CAST constant over a
// scan (evaluated once), as a value; none otherwise or on an evaluation error.
std::optional<Value> fold_key_constant(const Expr& e, std::span<const Value> params);

// The comparison with its operands swapped ("<" becomes ">", "=" stays).
BinaryOpKind flip_comparison(BinaryOpKind op) noexcept;
// The table column a plain or qualified reference reads (`referenced_column`
// over the table's column map).
std::optional<std::size_t> table_column_of(const TableSchema& t, const Expr& e);
// The table column a bare name finds by the same rule (any letter case); none
// when it finds none or several.
std::optional<std::size_t> table_column_named(const TableSchema& t, std::string_view name);

// The normalisation of a column's values in stored keys: Binary (none),
// NoCase, Rtrim (TEXT) or IntervalLength (INTERVAL).
Collation column_key_normalization(const ColumnSpec& c) noexcept;
// A column whose stored key values are the values themselves.
bool column_is_plainly_keyed(const ColumnSpec& c) noexcept;

// Whether an expression's value is fixed for a whole scan.
bool is_scan_constant_expr(const Expr& e);
// Whether a call (upper-cased name) gives the same value throughout a scan.
bool function_is_scan_stable(std::string_view upper_name, const std::vector<Expr>& args);
// A `$N` anywhere in the expression.
bool expr_has_parameter(const Expr& e);

// The index the path names is a B-tree over plain columns whose key part
// right after the equality prefix is the table's single primary-key column,
// keyed plainly under BINARY: its entries then come in primary-key order.
bool is_single_pk_column_lookup(const TableSchema& table, const AccessPath::IndexScan& path);

// Whether the entries the path walks come in the order of the table's single
// primary-key column: the key part after the equality prefix is that column
// (`is_single_pk_column_lookup`), or the prefix fixes every key part of a
// B-tree index, whose entries then differ only in the row key they end with.
bool index_path_follows_pk_order(const TableSchema& table, const AccessPath::IndexScan& path);

// A WHERE conjunct that compares a table column with a constant (=, <, >,
// <=, >=), oriented as column op constant.
struct ColumnComparisonTerm {
  Value constant;
  BinaryOpKind op = BinaryOpKind::Eq;
  std::size_t column = 0;
};
std::optional<ColumnComparisonTerm> classify_column_comparison(const Expr& conjunct, const TableSchema& table,
                                                               std::span<const Value> params = {});

// `allow_inverted` lets the planner choose an InvertedScan; only callers that
// can run one pass true.
AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool allow_inverted,
                            std::span<const Value> params);

}  // namespace quorvel::sql
