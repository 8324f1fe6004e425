#pragma once
// Materialized views: a stored SELECT whose result rows are kept in an
// ordinary backing table of the view's lower-cased name, keyed by its first
// column. Creation, the body checks shared with refresh, row storage, and
// DROP MATERIALIZED VIEW.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

// CREATE MATERIALIZED VIEW, in the context's write transaction. It takes its
// own savepoint and schema snapshot and undoes everything on failure.
SqlResult<ExecutionResult> create_materialized_view(StatementContext& ctx, const CreateMatviewStmt& stmt);
// DROP MATERIALIZED VIEW [IF EXISTS] name [CASCADE].
SqlResult<ExecutionResult> execute_drop_matview(txn::WriteTxn& txn, SchemaCache& cache, const DropMatviewStmt& stmt);
// What CASCADE drops with a relation (lower-cased key): every view and
// materialized view that reads it, directly or through others.
SqlStatus drop_readers(txn::WriteTxn& txn, SchemaCache& cache, const std::string& relation);

// Runs a query inside the context's write transaction (its own changes seen).
SqlResult<QueryResult> execute_select_statement(StatementContext& ctx, const SelectQuery& query);

// Refuses data-modifying bodies and clock-reading calls in the select list,
// WHERE, GROUP BY, HAVING and ORDER BY.
SqlStatus check_matview_body(const SelectQuery& query);
SqlStatus check_expr_deterministic(const Expr& expr);
// "schema exceeds 65535 logical columns" from 65536 columns on, then
// "encoded row exceeds 32767 physical columns" from 32769 on.
SqlStatus check_matview_width(std::size_t columns);

// The backing table's columns: names lower-cased and unique, the type of the
// first non-NULL value, else the type `described_types` gives the column
// (kind Null: none), else TEXT; the first column NOT NULL.
SqlResult<std::vector<ColumnSpec>> derive_matview_columns(std::span<const std::string> names, const RowTable& rows,
                                                          std::span<const Collation> collations,
                                                          std::span<const DataType> described_types = {});
// The name fields the query gave the columns, told from each one's stored
// text (`ColumnSpec::shown_name`) and the query's description: one a join's
// `*` named after its source (`t.x`) is named `x` with `t` shown before it,
// as the query's output column is; a text the description does not show so
// is kept whole, its split unknown (it answers to the part after any '.').
// `earlier_rows`: the columns an earlier build stored without their fields,
// each of whose names answered to the part after any '.' where no other name
// did; one the query names whole still does.
void name_matview_columns(const SchemaCache& cache, const SelectQuery& query, std::vector<ColumnSpec>& columns,
                          bool earlier_rows = false);
// The backing tables of every materialized view of a freshly loaded cache,
// their columns named so (the catalog keeps only the names).
void name_loaded_matview_columns(SchemaCache& cache);
// The columns of a materialized view whose query gave `result`, as CREATE
// MATERIALIZED VIEW takes them: `derive_matview_columns` with what the
// query's description tells of each column: its collation (an explicit
// COLLATE, else the collation of the column an item reads, through joins,
// derived tables and views; BINARY where that cannot be told) and its type
// (the column an item names, or a CAST), for a column no row gives a value.
// So an empty view has the types its query declares, whether it was created
// empty or refreshed to no rows; the dump asks what a CREATE would give.
SqlResult<std::vector<ColumnSpec>> matview_columns(const SchemaCache& cache, const SelectQuery& query,
                                                   const QueryResult& result);
// The unique index a collation-aware first column needs, or none.
std::optional<IndexDef> build_matview_pk_backing_index(const TableSchema& table, const SchemaCache& cache);
// A row of the expected width with a non-NULL first value.
SqlStatus check_matview_row(std::size_t width, std::span<const Value> row);
// Stores rows (and their index entries) in the backing table; a repeated key
// is DuplicateKey. Polls the transaction's cancellation flag per row.
SqlStatus insert_matview_rows(txn::WriteTxn& txn, const TableSchema& table, const RowTable& rows);
void register_matview_def(SchemaCache& cache, MatviewDef def);

// The cancellation flag of the write transaction, as an error.
SqlStatus check_txn_cancel(txn::WriteTxn& txn);

}  // namespace quorvel::sql
