#pragma once
// The join driver: resolves the FROM item and the JOIN items of a SELECT,
// reads each source whole, extracts the equality keys of each ON condition
// and runs the join steps left to right. The result is a materialised
// relation whose columns are named qualifier.column.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/join_executor.h"
#include "sql/exec/row_source.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

struct StatementContext;

// One resolved FROM or JOIN item: a stored table, or rows materialised
// before the join (a derived table).
struct JoinSource {
  std::string qualifier;      // alias, else the relation name; ASCII-lowercased
  std::string relation_name;  // as written
  const TableSchema* table = nullptr;
  std::vector<ColumnSpec> columns;  // the source's own columns, in order
  std::optional<RowTable> rows;     // set for materialised sources
};

struct JoinNeededColumns {
  std::vector<std::vector<std::size_t>> per_table;  // per source, its columns to read
  std::vector<std::size_t> output;                  // combined positions read after the join
};

struct JoinResult {
  RowTable rows;
  std::vector<ColumnSpec> columns;
};

std::string qualifier_lower(std::string_view name, const std::optional<std::string>& alias);

// The FROM item then each JOIN item. Stored tables are borrowed from the
// schema cache; derived tables are run and their rows kept.
SqlResult<std::vector<JoinSource>> resolve_join_tables(StatementContext& ctx, const SelectStmt& stmt);

std::optional<JoinNeededColumns> join_needed_columns(const SelectStmt& stmt, std::span<const JoinSource> sources);

// The WHERE clause of the joined SELECT. Its AND terms that read one source
// no join NULL-extends also filter that source's rows before the joins (in
// the table's scan, through the planner's key or index path when there is
// one); the whole clause still runs over the joined rows.
struct JoinWhere {
  const Expr* where = nullptr;
  std::span<const Value> params;
};

SqlResult<JoinResult> run_join_select(const ReadSource& read, std::span<const JoinClause> joins,
                                      std::span<JoinSource> sources, std::optional<JoinNeededColumns> needed,
                                      const InputSlotSource* on_slots = nullptr, const JoinWhere* where = nullptr);

// The combined column list of the first n sources.
std::vector<ColumnSpec> concat_join_columns(std::span<const JoinSource> sources, std::size_t n);
void append_table_scope(std::vector<ColumnSpec>& combined, const JoinSource& source);
std::vector<ColumnSpec> project_column_specs(std::span<const ColumnSpec> columns, std::span<const std::size_t> positions);
EquiJoinKeys extract_equi_join_keys(const Expr* on, std::span<const ColumnSpec> columns, std::size_t left_width);
JoinProjection split_columns_by_join_side(std::span<const std::size_t> positions, std::size_t left_width);

// Whole-table reads of a join input (every column decoded).
SqlResult<RowTable> scan_table_rows(const ReadSource& read, const TableSchema& table);
SqlResult<RowTable> scan_table_rows_projected(const ReadSource& read, const TableSchema& table,
                                              std::span<const std::size_t> positions);

}  // namespace quorvel::sql
