#pragma once
// The correlated single-table SELECT. Keyed EXISTS and IN conjuncts of its
// WHERE become semi-join filters tested on each stored row of the outer
// table before the row is decoded (only the key columns are read, straight
// from the key or the value record where the layout allows); the rows that
// pass are decoded whole. Keyed comparisons with scalar subqueries then
// filter those rows, and the rest of the WHERE runs row by row.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/exec/join_driver.h"
#include "sql/exec/row_source.h"
#include "sql/exec/scan_filter.h"
#include "sql/exec/subquery_keyed.h"
#include "sql/session/result.h"

namespace quorvel::sql {

// Where a column of the table can be read without decoding the row: only for
// a one-column primary key and no DEFAULT or VIRTUAL column in the table.
std::optional<StoredColumnSlot> column_storage_slot(const TableSchema& table, std::size_t column);

struct SemiJoinScanState {
  SemiJoinScanState(const TableSchema& table, const OuterTableRef& outer, RowEvalEnv env);

  const TableSchema* table;
  OuterTableRef outer;
  RowEvalEnv env;
  std::vector<std::pair<std::uint64_t, Value>> gathered;
  std::optional<std::vector<StoredColumnSlot>> slots;
  std::vector<std::uint64_t> needed;
  DecodePlan partial_plan;
  RowDecoder decoder;  // the current row: needed columns, then whole
  bool full_decoded = false;
  std::optional<SqlError> last_error;
  std::vector<ExistsFilter> exists_filters;
  std::vector<InFilter> in_filters;
  // Per IN filter: its operand's column and slot when it is a plain outer column.
  std::vector<std::optional<std::pair<std::size_t, StoredColumnSlot>>> in_left_slots;
  RowTable passed_rows;
  KeyedProbeScratch scratch;

  // Needed columns, slots and decode plans, once the filters are in.
  void prepare();
};

// One stored row: true goes on (the row passed and was kept, or failed a
// filter); false stops the scan with the error in `last_error`.
bool semi_join_row_visitor(SemiJoinScanState& st, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> value);

// Every row of the table, all columns, key order.
SqlResult<RowTable> scan_all_table_rows(const ReadSource& source, const TableSchema& table);

// None when no WHERE conjunct is a keyed subquery (the caller's road is taken).
SqlResult<std::optional<QueryResult>> execute_keyed_correlated_select(StatementContext& ctx, const SelectStmt& stmt,
                                                                      const TableSchema& table,
                                                                      const ReadSource& source, const RowEvalEnv& env);

// The same over the rows of a view in FROM (no JOIN): the view's result
// columns stand for the outer table. Takes the source's rows when it answers.
SqlResult<std::optional<QueryResult>> execute_keyed_correlated_select_over_view(StatementContext& ctx,
                                                                                const SelectStmt& stmt,
                                                                                JoinSource& source,
                                                                                const RowEvalEnv& env);

}  // namespace quorvel::sql
