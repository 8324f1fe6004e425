#pragma once
// The join driver: resolves the FROM item and the JOIN items of a SELECT,
// reads each source whole, extracts the equality keys of each ON condition
// and runs the join steps left to right. The result is a materialised
// relation whose columns are named qualifier.column.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/join/join_executor.h"
#include "sql/exec/scan/row_source.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

struct StatementContext;
class QueryService;

// One resolved FROM or JOIN item: a stored table, or rows materialised
// before the join (a derived table).
struct JoinSource {
  std::string qualifier;      // alias, else the relation name; ASCII-lowercased
  std::string relation_name;  // as written
  const TableSchema* table = nullptr;
  std::vector<ColumnSpec> columns;  // the source's own columns, in order
  std::optional<RowTable> rows;     // set for materialised sources
  // Materialised rows of a stored table that come in primary-key order.
  bool key_ordered = true;
  // Materialised rows already filtered by the source's share of the WHERE.
  bool where_applied = false;
};

struct JoinNeededColumns {
  std::vector<std::vector<std::size_t>> per_table;  // per source, its columns to read
  std::vector<std::size_t> output;                  // combined positions read after the join
};

struct JoinResult {
  RowTable rows;
  std::vector<ColumnSpec> columns;
  // The rows went to the output sink as they were joined; `rows` is empty.
  bool streamed = false;
};

// Where a join that reads its driving table a chunk at a time hands each
// chunk's output (with the output's columns) instead of keeping it.
using JoinOutputSink = std::function<SqlStatus(std::span<const ColumnSpec> columns, RowTable& rows)>;

std::string qualifier_lower(std::string_view name, const std::optional<std::string>& alias);

// The FROM item then each JOIN item. Stored tables are borrowed from the
// schema cache; derived tables are run and their rows kept.
// Derived tables and relations other than stored tables (CTEs, views) are
// loaded through `service`.
SqlResult<std::vector<JoinSource>> resolve_join_tables(StatementContext& ctx, const SelectStmt& stmt,
                                                       const QueryService& service);

std::optional<JoinNeededColumns> join_needed_columns(const SelectStmt& stmt, std::span<const JoinSource> sources);
// The same, given the column map of all the sources' concatenated columns.
std::optional<JoinNeededColumns> join_needed_columns(const SelectStmt& stmt, std::span<const JoinSource> sources,
                                                     const ColumnMap& map);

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
                                      const InputSlotSource* on_slots = nullptr, const JoinWhere* where = nullptr,
                                      const JoinOutputSink* output = nullptr);

// The FROM source's rows of a join, filtered by the WHERE terms that read
// it alone (through a key or index path where one serves); `in_key_order`
// tells whether they come in primary-key order.
SqlResult<RowTable> read_driving_rows(const ReadSource& read, std::span<const JoinClause> joins,
                                      std::span<JoinSource> sources, const std::optional<JoinNeededColumns>& needed,
                                      const JoinWhere& where, bool& in_key_order);

// Whether a join's driving table is read a chunk at a time: a stored table
// of kStreamMinimumRows rows or more read through a snapshot, every step
// INNER, LEFT or CROSS on equality keys, every joined input at most an
// eighth of its rows (read whole first; a key probe would save little).
bool driving_takes_chunks(const ReadSource& read, std::span<const JoinClause> joins,
                          std::span<const JoinSource> sources);

// The driving table's share of the WHERE, with `key IN (set)` of the keys
// its first joined table's rows allow when that applies (see
// read_driving_rows); null when nothing filters it.
SqlResult<std::unique_ptr<Expr>> driving_filter(const ReadSource& read, std::span<const JoinClause> joins,
                                                std::span<JoinSource> sources,
                                                const std::optional<JoinNeededColumns>& needed,
                                                const JoinWhere& where);

// Runs every join step over one chunk of driving rows, which come in
// primary-key order when `in_key_order` says so.
using JoinChunkSteps = std::function<SqlResult<RowTable>(RowTable rows, bool in_key_order)>;

// The rows of a join whose driving table takes chunks (driving_takes_chunks):
// the driving rows, read through the planner's path for `filter` with
// `columns` decoded, go to `join_chunk` a chunk at a time, each chunk at
// least as large as the largest joined input; the outputs, appended chunk
// after chunk, are the rows of the whole join. Only the output and one chunk
// are held, and the output so far stays charged to the statement's working
// memory until the join is done. With no driving row the steps run once over
// no rows, which gives the output's shape.
// With `output` given, each chunk's joined rows go to it instead and nothing
// is kept (the table returned is empty).
using JoinedRowsSink = std::function<SqlStatus(RowTable& rows)>;
SqlResult<RowTable> join_driving_chunks(const ReadSource& read, const TableSchema& driving,
                                        const std::vector<std::size_t>* columns, const Expr* filter,
                                        std::span<const Value> params, std::size_t largest_input,
                                        const JoinChunkSteps& join_chunk, const JoinedRowsSink* output = nullptr);

// A right input read through its key or an index: when an INNER or LEFT
// step's left rows hold few distinct keys beside the right table's size
// (at most one per kProbeRowsPerKey rows, tables of kProbeMinimumRows rows
// or more), each distinct key is looked up and only the rows sharing a key
// with some left row are read, with the input's share of the WHERE. The
// step then yields the rows it yields over the whole table, in the same
// order. None when that does not apply or no key or index path serves it.
inline constexpr std::uint64_t kProbeRowsPerKey = 64;
inline constexpr std::uint64_t kProbeMinimumRows = 1024;
SqlResult<std::optional<RowTable>> probe_join_input(const ReadSource& read, const JoinSource& right,
                                                    const std::vector<std::size_t>* needed, const Expr* filter,
                                                    std::span<const Value> params, const RowTable& left,
                                                    JoinKind kind, const EquiJoinKeys& keys);

// A step whose right input is a stored table far larger than its left rows
// (at least kStreamMinimumRows rows and more than the left side), which no
// key or index probe serves, reads that table a chunk at a time: each chunk
// is joined with the left rows, and the matches are put back in the order
// the whole-table step yields them. Only the matches and one chunk are held.
// INNER and LEFT steps with equality keys, over a read snapshot.
inline constexpr std::uint64_t kStreamMinimumRows = 65536;
inline constexpr std::size_t kStreamChunkRows = 4096;
bool right_input_streams(const ReadSource& read, const JoinSource& right, JoinKind kind, const EquiJoinKeys& keys,
                         std::size_t left_rows);
// The step of `in` (its clause, its combined columns and keys, the last
// step's projection) over the chunks of `right` filtered by `filter`.
SqlResult<RowTable> join_streamed_right(const ReadSource& read, const JoinSource& right,
                                        const std::vector<std::size_t>* needed, const Expr* filter,
                                        std::span<const Value> params, RowTable left, const JoinStepInput& in);

// The combined column list of the first n sources.
std::vector<ColumnSpec> concat_join_columns(std::span<const JoinSource> sources, std::size_t n);
void append_table_scope(std::vector<ColumnSpec>& combined, const JoinSource& source);
std::vector<ColumnSpec> project_column_specs(std::span<const ColumnSpec> columns, std::span<const std::size_t> positions);
EquiJoinKeys extract_equi_join_keys(const Expr* on, std::span<const ColumnSpec> columns, std::size_t left_width);
// The same, given the column map of `columns`.
EquiJoinKeys extract_equi_join_keys(const Expr* on, std::span<const ColumnSpec> columns, const ColumnMap& map,
                                    std::size_t left_width);
JoinProjection split_columns_by_join_side(std::span<const std::size_t> positions, std::size_t left_width);

// Whole-table reads of a join input (every column decoded).
SqlResult<RowTable> scan_table_rows(const ReadSource& read, const TableSchema& table);
SqlResult<RowTable> scan_table_rows_projected(const ReadSource& read, const TableSchema& table,
                                              std::span<const std::size_t> positions);

}  // namespace quorvel::sql
