#pragma once
// Correlation analysis of a subquery over one relation: which WHERE terms of
// the subquery are equalities between an inner column and a column of the
// outer table (correlation keys), which read only the inner relation and
// which read the outer row otherwise; and the eligibility tests of the keyed
// subquery filters built on it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/eval/eval.h"
#include "sql/values/row_table.h"
#include "sql/parser/expr.h"
#include "sql/values/eval_context.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

class SchemaCache;
struct StatementContext;

// The outer relation of a keyed subquery: its schema and FROM alias.
struct OuterTableRef {
  const TableSchema* table = nullptr;
  std::optional<std::string> alias;
};

// An expression over the outer row alone: its outer columns read by
// position (InputRef), compiled for a row of the outer table.
struct OuterRowExpr {
  std::shared_ptr<const Expr> expr;
  CompiledExpr compiled;
  explicit operator bool() const noexcept { return static_cast<bool>(compiled); }
};

// One equality between an inner column and an outer column, or (a computed
// key) a value computed from the outer row's columns and constants.
struct CorrelationKey {
  std::string inner_column;  // ASCII-lowercased
  std::uint64_t outer_position = 0;
  Collation collation = Collation::Binary;  // the comparison's, BINARY when it has none
  OuterRowExpr computed;                    // empty for a column
};

// `e` over the outer row; none when it reads no outer column, reads a column
// that is not the outer row's, or holds a subquery, an aggregate or a
// volatile call.
std::optional<OuterRowExpr> compile_outer_row_expr(const Expr& e, const OuterTableRef& outer,
                                                   const TableSchema& inner, const std::optional<std::string>& alias);
// Its value for one outer row (`env` gives parameters, time zone and cancel flag).
SqlResult<Value> eval_outer_row_expr(const OuterRowExpr& e, std::span<const Value> outer_row, const EvalContext& env);

// The probe value of a key for one outer row: the row's column, or the
// computed key evaluated over the row (`env` gives its parameters, time zone
// and cancel flag).
SqlResult<Value> correlation_key_value(const CorrelationKey& key, std::span<const Value> outer_row,
                                       const EvalContext& env);

// One key column of a hashed row index.
struct KeyColumn {
  std::uint64_t position = 0;
  Collation collation = Collation::Binary;
};

struct SubqueryColumnRef {
  std::string column;                    // ASCII-lowercased
  std::optional<std::string> qualifier;  // ASCII-lowercased
};

struct SplitPredicates {
  std::optional<Expr> inner_filter;  // AND chain of the inner-only terms
  std::vector<Expr> outer_terms;     // terms reading the outer row, WHERE order
};

// Appends every column reference outside nested subqueries, in walk order.
void collect_column_refs(const Expr& e, std::vector<SubqueryColumnRef>& out);
bool schema_has_column(std::string_view name, const TableSchema& schema);

std::optional<CorrelationKey> match_correlation_key(const Expr& left, const Expr& right, const OuterTableRef& outer,
                                                    const TableSchema& inner, const std::optional<std::string>& alias,
                                                    bool written_order);
// With `computed_keys`, an equality between an inner column and an
// expression over outer columns and constants (no subquery, aggregate or
// window call) is a key as well; callers that read keys by outer position
// leave it off.
SplitPredicates split_correlated_predicates(const Expr* where, const OuterTableRef& outer, const TableSchema& inner,
                                            const std::optional<std::string>& alias, bool computed_keys = false);
// The correlation keys of a WHERE, in term order (written orientation first).
std::vector<CorrelationKey> extract_equi_keys(const Expr* where, const OuterTableRef& outer, const TableSchema& inner,
                                              const std::optional<std::string>& alias, bool computed_keys = false);

SqlResult<std::vector<KeyColumn>> resolve_key_columns(std::span<const CorrelationKey> keys, const TableSchema& inner);
std::vector<KeyColumn> rebase_key_columns(std::span<const KeyColumn> keys);
// The inner column an IN subquery's single item reads ("complex IN subquery column").
SqlResult<std::size_t> resolve_in_subquery_column(const Expr& item, const TableSchema& inner);

// A copy of `e` with its outer column references replaced by the outer row's values.
Expr bind_outer_values(const Expr& e, std::span<const Value> outer_row, const ColumnMap& outer_map,
                       const ColumnMap& inner_map, const OuterTableRef& outer);

// One FROM table, no JOIN, derived table, table function, grouping, ordering
// or limits, and no subquery or volatile call in WHERE or the select list.
bool select_is_flattenable(const SelectStmt& s);
// The FROM names a table or view and the subquery reads an outer column.
bool subquery_keyed_by_table(const SelectStmt& sub, const OuterTableRef& outer, const SchemaCache& schema);
// WHERE terms other than the key equalities read the outer row.
bool has_outer_reference_terms(const SelectStmt& sub, const OuterTableRef& outer, const TableSchema& inner);
// A flattenable subquery over a stored table whose one item is a column of it.
bool lookup_keyed_subquery_table(const SchemaCache& schema, const SelectStmt& sub, const TableSchema& inner);

// A schema of plain columns (names, types, collations) for materialised rows.
SqlResult<TableSchema> table_schema_for_relation(std::string name, std::span<const ColumnSpec> columns);

// The inner relation of a keyed subquery: a table's schema, or a view's
// result layout with its rows (run once).
struct ResolvedRelation {
  TableSchema schema;
  std::optional<RowTable> view_rows;
};
SqlResult<ResolvedRelation> resolve_relation_schema(StatementContext& ctx, std::string_view name_as_written);

}  // namespace quorvel::sql
