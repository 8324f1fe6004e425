#include "sql/exec/scan/fused_projection.h"

#include "sql/eval/eval.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/exec/scan/pipeline.h"

namespace quorvel::sql {

namespace {

struct ShardRows {
  SqlStatus status;
  RowTable rows;
};

// Copies the selected columns of the decoder's scratch row into a new row of
// `out` (values keep scalars and short texts inline: nothing is allocated).
void append_selected(const RowDecoder& dec, std::span<const std::size_t> positions, RowTableWriter& out) {
  std::span<Value> row = out.begin_row();
  for (std::size_t i = 0; i < positions.size(); ++i) row[i] = dec.scratch()[positions[i]];
  out.commit_row();
}

SqlResult<std::optional<QueryResult>> run_projection(const SelectStmt& s, LeafWalk& walk, const TableSchema& table,
                                                     std::span<const Value> params, bool parallel) {
  if (s.distinct || !s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset ||
      !s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table || s.columns.empty()) {
    return std::nullopt;
  }
  const ColumnMap& map = table.column_map();
  std::vector<std::size_t> positions;
  for (const ProjectionItem& it : s.columns) {
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      for (std::size_t i = 0; i < table.columns().size(); ++i) positions.push_back(i);
      continue;
    }
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e == nullptr || !e->expr.is<Expr::Column>()) return std::nullopt;
    // A name that finds no column, or several, is left to the evaluator to refuse.
    const auto pos = referenced_column(e->expr, map);
    if (!pos) return std::nullopt;
    positions.push_back(*pos);
  }
  const RowEvalEnv env{params, walk.cancel};
  PushedFilter filter;
  if (s.where_clause && !filter.extract(*s.where_clause, table, env)) return std::nullopt;
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  const DecodePlan plan = decode_plan_for_columns(table, positions);
  // Every table column in table order: rows decode straight into their output row.
  bool whole_rows = positions.size() == table.columns().size();
  for (std::size_t i = 0; whole_rows && i < positions.size(); ++i) whole_rows = positions[i] == i;
  if (auto st = load_leaves(walk, table.name()); !st) return std::unexpected(st.error());
  QueryResult q{{}, RowTable(positions.size())};
  for (const ColumnSpec& c : describe_output_columns(s.columns, table.columns())) q.columns.push_back(c.shown_name());
  SqlStatus failed;
  auto walked = fold_shards<ShardRows>(
      walk, parallel && decode_runs_no_expression(plan),
      [&](const LeafShard& shard, ShardRows& out) {
        RowDecoder dec(table);
        out.rows = RowTable(positions.size());
        // Without a filter every entry is a row: the shard's table is sized once.
        if (!s.where_clause) out.rows.try_reserve(shard_entry_bound(walk, shard));
        // The shard's table holds the rows once the writer is gone.
        std::optional<RowTableWriter> writer(std::in_place, out.rows);
        out.status = walk_shard_rows(walk, shard, [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
          auto pass = filter.passes(key, value);
          if (!pass) return std::unexpected(pass.error());
          if (!*pass) return true;
          if (whole_rows) {
            if (auto d = dec.decode_full_into(key, value, env.cancel, *writer); !d) return std::unexpected(d.error());
            return true;
          }
          if (auto d = dec.decode_with(plan, key, value, env.cancel); !d) return std::unexpected(d.error());
          append_selected(dec, positions, *writer);
          return true;
        });
      },
      // The shards in key order: the first table is taken over, the values
      // of the rest are moved behind it.
      [&](ShardRows& sh) {
        if (!sh.status) {
          failed = std::move(sh.status);
          return false;
        }
        q.rows.append_rows_from(std::move(sh.rows));
        return true;
      });
  if (!failed) return std::unexpected(failed.error());
  if (!walked) return std::unexpected(walked.error());
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  return q;
}

}  // namespace

SqlResult<std::optional<QueryResult>> try_projection_scan(const SelectStmt& s, txn::ReadTxn& snapshot,
                                                          const TableSchema& table, std::span<const Value> params,
                                                          bool parallel) {
  LeafWalk walk(snapshot);
  return run_projection(s, walk, table, params, parallel);
}

SqlResult<std::optional<QueryResult>> projection_scan_in_write_txn(const SelectStmt& s, txn::WriteTxn& txn,
                                                                   const TableSchema& table,
                                                                   std::span<const Value> params) {
  LeafWalk walk(txn);
  return run_projection(s, walk, table, params, false);
}

}  // namespace quorvel::sql
