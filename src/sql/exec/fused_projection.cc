/*
 * Answers a plain SELECT of bare columns or * from one table by decoding the needed columns
 * straight from its leaf pages. Both entry points build a LeafWalk, over a read snapshot or a
 * write transaction, and pass it to one shared routine. That routine returns nullopt for a
 * statement shape it does not take, before it loads a leaf. Otherwise each shard fills its own
 * slot, and the slots are joined in shard order, so row order does not depend on which shard
 * finishes first.
 */
#include "sql/exec/fused_projection.h"

#include "sql/exec/fused_walk.h"
#include "sql/exec/pipeline.h"

namespace quorvel::sql {

namespace {

struct ShardRows {
  SqlStatus status;
  std::vector<Row> rows;
};

SqlResult<std::optional<QueryResult>> run_projection(const SelectStmt& s, LeafWalk& walk, const TableSchema& table,
                                                     std::span<const Value> params, bool parallel) {
  if (s.distinct || !s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset ||
      !s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table || s.columns.empty()) {
    return std::nullopt;
  }
  const ColumnMap& map = table.column_map();
  // Table positions in select-list order, repeats kept: over columns (a, b), SELECT b, * gives 1,
  // 0, 1.
  std::vector<std::size_t> positions;
  for (const ProjectionItem& it : s.columns) {
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      for (std::size_t i = 0; i < table.columns().size(); ++i) positions.push_back(i);
      continue;
    }
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    const auto* c = e ? e->expr.get_if<Expr::Column>() : nullptr;
    if (!c) return std::nullopt;
    auto pos = map.find(c->name);
    if (!pos) return std::nullopt;
    positions.push_back(*pos);
  }
  const RowEvalEnv env{params, walk.cancel};
  PushedFilter filter;
  // A WHERE the filter cannot take in declines the whole statement, since going on would return
  // unfiltered rows.
  if (s.where_clause && !filter.extract(*s.where_clause, table, env)) return std::nullopt;
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  const DecodePlan plan = decode_plan_for_columns(table, positions);
  if (auto st = load_leaves(walk, table.name()); !st) return std::unexpected(st.error());
  std::vector<ShardRows> shards(walk.shard_count());
  // Shards may run in parallel only if the caller allows it and decoding evaluates no expression.
  run_shards(walk, parallel && decode_runs_no_expression(plan), [&](std::size_t i) {
    RowDecoder dec(table);
    ShardRows& out = shards[i];
    out.status = walk_shard_rows(walk, i, [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
      // Tested before decoding, so a rejected row costs no decode.
      auto pass = filter.passes(key, value);
      if (!pass) return std::unexpected(pass.error());
      if (!*pass) return true;
      if (auto d = dec.decode_with(plan, key, value, env.cancel); !d) return std::unexpected(d.error());
      Row& row = out.rows.emplace_back();
      row.reserve(positions.size());
      // Copied rather than moved, because a column selected twice is read from the scratch row
      // twice.
      for (std::size_t p : positions) row.push_back(dec.scratch()[p]);
      return true;
    });
    return out.status.has_value();
  });
  QueryResult q;
  for (const ColumnSpec& c : describe_output_columns(s.columns, table.columns())) q.columns.push_back(c.name);
  std::size_t total = 0;
  // The first failed shard in shard order supplies the error, and no partial rows are returned.
  for (const ShardRows& sh : shards) {
    if (!sh.status) return std::unexpected(sh.status.error());
    total += sh.rows.size();
  }
  q.rows.reserve(total);
  for (ShardRows& sh : shards) {
    for (Row& r : sh.rows) q.rows.push_back(std::move(r));
  }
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
  // Parallel running is always off for a write transaction.
  return run_projection(s, walk, table, params, false);
}

}  // namespace quorvel::sql
