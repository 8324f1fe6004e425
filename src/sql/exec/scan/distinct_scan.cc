/*
 * Answers a duplicate-free SELECT of bare columns straight from the table's leaves. The select
 * list first becomes column positions and a decode plan, and an item that does not fit returns
 * none before the leaves are loaded. All shards then share one decoder, one row buffer, one set
 * and one result table, so the walk must not run them in parallel. A row goes from the decoder's
 * scratch to the buffer, and reaches the result only if the set took it as new.
 */
#include "sql/exec/scan/distinct_scan.h"

#include "sql/eval/eval.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

SqlResult<std::optional<QueryResult>> try_distinct_scan(const SelectStmt& s, txn::ReadTxn& snapshot,
                                                        const TableSchema& table, std::span<const Value> params) {
  if (!s.distinct || s.where_clause || !s.group_by.empty() || s.having || !s.joins.empty() || !s.order_by.empty() ||
      s.from_subquery || s.from_args || s.from_json_table || s.columns.empty()) {
    return std::nullopt;
  }
  const ColumnMap& map = table.column_map();
  std::vector<std::size_t> positions;
  std::vector<std::string> names;
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) return std::nullopt;
    const std::optional<std::size_t> pos = referenced_column(e->expr, map);
    // A virtual generated column declines although it has a position in the table.
    if (!pos || table.columns()[*pos].generated_kind == GeneratedKind::Virtual) return std::nullopt;
    positions.push_back(*pos);
    names.push_back(projection_item_name(*e));
  }
  const core::CancelToken* cancel = snapshot.cancel.get();
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  const DecodePlan plan = decode_plan_for_columns(table, positions);
  LeafWalk walk(snapshot);
  if (auto st = load_leaves(walk, table.name()); !st) return std::unexpected(st.error());
  DistinctSet seen(output_column_collations(s.columns, table.columns()));
  RowDecoder dec(table);
  RowTable rows(positions.size());
  std::vector<Value> row(positions.size());
  // First-met order: the shards run one after another.
  WorkMemoryLease memory;
  SqlStatus failed;
  auto walked = fold_shards<SqlStatus>(
      walk, false,
      [&](const LeafShard& shard, SqlStatus& out) {
        out = walk_shard_rows(walk, shard, [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
          if (auto d = dec.decode_with(plan, key, value, cancel); !d) return std::unexpected(d.error());
          // Scratch is indexed by table position and `row` by select-list position: for SELECT b,
          // a over columns (a, b), `positions` is {1, 0} and row[0] takes scratch[1].
          for (std::size_t i = 0; i < positions.size(); ++i) row[i] = dec.scratch()[positions[i]];
          if (!seen.insert_row(row)) return true;
          // Each row kept is held twice: in the set and in the result.
          if (auto m = memory.charge(2 * row_bytes(row)); !m) return std::unexpected(m.error());
          rows.append_row(row);
          return true;
        });
      },
      [&](SqlStatus& st) {
        // Returning false ends the fold at the failing shard; its error is kept here and reported
        // ahead of whatever the walk itself returned.
        if (!st) failed = std::move(st);
        return st.has_value();
      });
  if (!failed) return std::unexpected(failed.error());
  if (!walked) return std::unexpected(walked.error());
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  if (auto st = apply_offset(rows, s, RowEvalEnv{params, cancel}); !st) return std::unexpected(st.error());
  return QueryResult{std::move(names), std::move(rows)};
}

}  // namespace quorvel::sql
