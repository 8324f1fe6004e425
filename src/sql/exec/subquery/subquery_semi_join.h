#pragma once
// The correlated single-table SELECT. Keyed EXISTS and IN conjuncts of its
// WHERE become semi-join filters tested on each stored row of the outer
// table before the row is decoded (only the key columns are read, straight
// from the key or the value record where the layout allows); the rows that
// pass are decoded whole. Keyed comparisons with scalar subqueries then
// filter those rows, and the rest of the WHERE runs row by row. A view's
// rows in FROM are filtered by the same keyed terms once it has run.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/exec/join/join_driver.h"
#include "sql/exec/scan/row_source.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/subquery/subquery_keyed.h"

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

// The WHERE's keyed EXISTS terms, and its keyed IN terms whose operand is a
// column of the outer table (COLLATE allowed), as probes of `st`; the other
// terms are handed back in order.
SqlResult<std::vector<Expr>> add_keyed_probes(StatementContext& ctx, const Expr& where, SemiJoinScanState& st);

// Every stored row of the table through the probes of `st` (prepared); the
// rows that pass all of them are kept whole in `st.passed_rows`, key order.
SqlStatus walk_rows_through_probes(const ReadSource& source, const TableSchema& table, SemiJoinScanState& st);

// A view in FROM (no JOIN) whose WHERE has keyed subquery terms: the view's
// result columns stand for the outer table, those terms filter the source's
// rows in place and `stmt` keeps only the rest of its WHERE. False when no
// term is keyed (nothing changed).
SqlResult<bool> filter_view_rows_by_keyed_subqueries(StatementContext& ctx, SelectStmt& stmt, JoinSource& source);

}  // namespace quorvel::sql
