#include "sql/exec/scan/topk_scan.h"

#include <algorithm>

#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_column.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/scan/scan_table.h"
#include "sql/exec/select/select.h"
#include "sql/exec/sort/sort.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

struct TopkPlan {
  std::size_t column = 0;
  bool descending = false;
  bool nulls_first = true;
  Collation collation = Collation::Binary;
  std::uint64_t k = 0;  // LIMIT + OFFSET
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  DecodePlan sort_decode;
  PushedFilter filter;
  // The sort is the leading primary-key column, ascending, in byte order:
  // the walk meets rows in output order and stops after k accepted rows.
  bool key_order = false;
};

// The heap's order: the candidate order, ties by key, so that of several
// rows with one sort value the ones met first in the walk are kept, whatever
// the shards.
struct CandidateLess {
  bool operator()(const TopkCandidate& a, const TopkCandidate& b) const {
    const auto c = compare_topk_candidates(a, b);
    return c != 0 ? c < 0 : compare_key_bytes(a.key, b.key) < 0;
  }
};

// One table read with ORDER BY and LIMIT, and nothing that needs all rows
// (grouping, DISTINCT, aggregates, windows) or other sources.
bool plain_limited_read(const SelectStmt& s, const TableSchema& table) {
  if (!s.limit || s.order_by.empty() || !s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table ||
      !s.group_by.empty() || s.having || s.distinct || table.has_virtual_columns() || select_contains_subquery(s)) {
    return false;
  }
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && (expr_contains_aggregate(e->expr, false) || expr_contains_window_function(e->expr))) return false;
  }
  return true;
}

// The stored table column an ORDER BY item sorts by, directly or through a
// select-list position; none for anything else.
std::optional<std::size_t> order_by_column(const SelectStmt& s, const OrderByItem& o, const TableSchema& table) {
  const Expr* key = &o.expr;
  if (o.output_ordinal) {
    if (*o.output_ordinal >= s.columns.size()) return std::nullopt;
    const auto* e = std::get_if<ProjectionItem::Expr>(&s.columns[*o.output_ordinal].node);
    if (!e) return std::nullopt;
    key = &e->expr;
  } else if (o.output_name) {
    // An alias of the select list would bind differently from a column of the same name.
    for (const ProjectionItem& it : s.columns) {
      const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
      if (e && e->alias && ascii_lowercase(*e->alias) == ascii_lowercase(*o.output_name)) return std::nullopt;
    }
  }
  if (!key->is<Expr::Column>()) return std::nullopt;
  return table_column_of(table, *key);
}

std::optional<TopkPlan> build_topk_plan(const SelectStmt& s, const TableSchema& table, const RowEvalEnv& env) {
  if (!plain_limited_read(s, table) || s.order_by.size() != 1) return std::nullopt;
  const OrderByItem& o = s.order_by[0];
  auto pos = order_by_column(s, o, table);
  if (!pos) return std::nullopt;
  TopkPlan p;
  p.column = *pos;
  p.descending = o.descending;
  p.nulls_first = o.nulls_first.value_or(!o.descending);
  p.collation = table.columns()[*pos].key_collation;
  auto l = eval_integer_expr(*s.limit, env);
  if (!l) return std::nullopt;
  if (*l >= 1) {
    if (s.offset) {
      auto v = eval_integer_expr(*s.offset, env);
      if (!v) return std::nullopt;
      p.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
    }
    p.limit = static_cast<std::uint64_t>(*l);
    p.k = p.limit > UINT64_MAX - p.offset ? UINT64_MAX : p.limit + p.offset;
  }
  if (s.where_clause && !p.filter.extract(*s.where_clause, table, env)) return std::nullopt;
  const std::size_t needed[] = {p.column};
  p.sort_decode = build_scan_decode_plan(table, needed);
  const ValueKind kind = table.columns()[p.column].data_type.kind;
  p.key_order = !table.primary_key().empty() && table.primary_key()[0] == p.column && !p.descending &&
                p.collation == Collation::Binary && kind != ValueKind::Interval && kind != ValueKind::Array &&
                kind != ValueKind::Vector;
  return p;
}

struct ShardHeap {
  SqlStatus status;
  std::vector<TopkCandidate> heap;  // a max-heap: the worst kept row on top
};

void scan_shard(LeafWalk& w, const TableSchema& table, const TopkPlan& p, const LeafShard& shard, ShardHeap& out) {
  const core::CancelToken* cancel = w.cancel;
  const CandidateLess less;
  const SortKeySpec spec{p.descending, p.nulls_first, p.collation};
  RowDecoder dec(table);
  out.status = walk_shard_rows(w, shard, [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
    auto pass = p.filter.passes(key, value);
    if (!pass) return std::unexpected(pass.error());
    if (!*pass) return true;
    if (auto s = dec.decode_with(p.sort_decode, key, value, cancel); !s) return std::unexpected(s.error());
    const Value& sort = dec.scratch()[p.column];
    if (out.heap.size() >= p.k) {
      // Keys rise through the walk: a tie with the worst kept row loses.
      if (compare_sort_key_values(sort, out.heap.front().sort_value, spec) >= 0) return true;
      std::pop_heap(out.heap.begin(), out.heap.end(), less);
      out.heap.pop_back();
    }
    out.heap.push_back(TopkCandidate{{key.begin(), key.end()}, {value.begin(), value.end()}, sort, p.descending,
                                     p.nulls_first, p.collation});
    std::push_heap(out.heap.begin(), out.heap.end(), less);
    return !(p.key_order && out.heap.size() >= p.k);
  });
}

}  // namespace

bool topk_scan_applies(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params) {
  return build_topk_plan(stmt, table, RowEvalEnv{params, nullptr}).has_value();
}

namespace {

// OFFSET, then LIMIT, then the select list over the kept rows, which are in
// output order: only the survivors are decoded whole.
template <class Kept>
SqlResult<std::optional<QueryResult>> finish_kept_rows(const SelectStmt& stmt, const TableSchema& table,
                                                       const std::vector<Kept>& kept, std::uint64_t offset,
                                                       std::uint64_t limit, const RowEvalEnv& env) {
  const core::CancelToken* cancel = env.cancel;
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kept.size()));
  const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(kept.size() - first, limit)) + first;
  RowDecoder dec(table);
  RowTable rows(table.columns().size());
  rows.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (auto c = check_cancel_every_256(i - first, cancel); !c) return std::unexpected(c.error());
    if (auto s = dec.decode_full(kept[i].key, kept[i].value, cancel); !s) return std::unexpected(s.error());
    dec.emit(rows);
  }
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  SelectStmt projection;
  projection.columns = stmt.columns;
  projection.from = stmt.from;
  projection.from_alias = stmt.from_alias;
  auto out = run_select_rows(projection, table.columns(), std::move(rows), env, true);
  if (!out) return std::unexpected(out.error());
  return std::move(*out);
}

SqlResult<std::optional<QueryResult>> run_topk(const SelectStmt& stmt, LeafWalk& walk, const TableSchema& table,
                                               std::span<const Value> params, bool parallel) {
  const core::CancelToken* cancel = walk.cancel;
  const RowEvalEnv env{params, cancel};
  auto plan = build_topk_plan(stmt, table, env);
  if (!plan) return std::nullopt;
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  std::vector<TopkCandidate> kept;
  if (plan->k > 0) {
    if (auto st = load_leaves(walk, table.name()); !st) return std::unexpected(st.error());
    // Each shard's heap joins the candidates as it is merged (ties go by key).
    const CandidateLess less;
    SqlStatus failed;
    auto walked = fold_shards<ShardHeap>(
        walk, parallel && decode_runs_no_expression(plan->sort_decode),
        [&](const LeafShard& shard, ShardHeap& out) { scan_shard(walk, table, *plan, shard, out); },
        [&](ShardHeap& s) {
          if (!s.status) {
            failed = std::move(s.status);
            return false;
          }
          merge_top_k(kept, s.heap, plan->k, less);
          return true;
        });
    if (!failed) return std::unexpected(failed.error());
    if (!walked) return std::unexpected(walked.error());
    // The best k over all shards, back in walk (key) order, then stably in
    // the candidate order: ties come out as a stable sort of the table would.
    if (kept.size() > plan->k) {
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(plan->k), kept.end(), less);
      kept.resize(plan->k);
    }
    std::sort(kept.begin(), kept.end(),
              [](const TopkCandidate& a, const TopkCandidate& b) { return compare_key_bytes(a.key, b.key) < 0; });
    if (auto st = order_topk_candidates(kept, cancel); !st) return std::unexpected(st.error());
  }
  return finish_kept_rows(stmt, table, kept, plan->offset, plan->limit, env);
}

// One row kept by the range top-k: its stored bytes and its ORDER BY values.
struct RangeCandidate {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  std::vector<Value> sort;
};

}  // namespace

SqlResult<std::optional<QueryResult>> try_range_topk_scan(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                          const TableSchema& table, const AccessPath& path,
                                                          std::span<const Value> params) {
  const auto* range = path.get_if<AccessPath::PkRange>();
  if (range == nullptr || !range->exact || !plain_limited_read(stmt, table)) return std::nullopt;
  const core::CancelToken* cancel = snapshot.cancel.get();
  const RowEvalEnv env{params, cancel};
  std::vector<std::size_t> columns;
  std::vector<Collation> collations;
  for (const OrderByItem& o : stmt.order_by) {
    auto pos = order_by_column(stmt, o, table);
    if (!pos) return std::nullopt;
    columns.push_back(*pos);
    collations.push_back(table.columns()[*pos].key_collation);
  }
  auto limit = eval_integer_expr(*stmt.limit, env);
  if (!limit || *limit < 1) return std::nullopt;
  std::uint64_t offset = 0;
  if (stmt.offset) {
    auto v = eval_integer_expr(*stmt.offset, env);
    if (!v) return std::nullopt;
    offset = static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
  }
  const std::uint64_t lim = static_cast<std::uint64_t>(*limit);
  const std::uint64_t k = lim > UINT64_MAX - offset ? UINT64_MAX : lim + offset;
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  const std::vector<SortKeySpec> specs = sort_key_specs(stmt.order_by, collations);
  // The candidate order, ties by key: of rows that tie on every ORDER BY
  // value the ones met first in the walk (key order) stay, as in a stable sort.
  auto order = [&](const RangeCandidate& a, const RangeCandidate& b) {
    const auto c = compare_rows_by_order_items(a.sort, b.sort, specs);
    return c != 0 ? c < 0 : compare_key_bytes(a.key, b.key) < 0;
  };
  // Only the ORDER BY columns are decoded while the range is read; a row
  // that does not beat the worst kept one is not copied.
  const DecodePlan sort_decode = build_scan_decode_plan(table, columns);
  RowDecoder dec(table);
  std::vector<RangeCandidate> heap;  // a max-heap under `order`: the worst kept row on top
  // The decoded row's ORDER BY values against the worst kept row's.
  auto beats_worst = [&]() {
    const std::vector<Value>& worst = heap.front().sort;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const auto c = compare_sort_key_values(dec.scratch()[columns[i]], worst[i], specs[i]);
      if (c != 0) return c < 0;
    }
    return false;  // keys rise through the walk: a tie with the worst kept row loses
  };
  // A first ORDER BY column stored as a number is read in place: against
  // the worst kept row it settles most rows without decoding them. Anything
  // it cannot settle (NULLs, equal values, a row older than the column) is
  // decoded and compared in full.
  std::optional<std::uint16_t> first_slot;
  if (const ValueKind kind = table.columns()[columns[0]].data_type.kind;
      kind == ValueKind::Integer || kind == ValueKind::Real) {
    for (const StoredColumnMove& m : sort_decode.stored) {
      if (m.logical == columns[0]) first_slot = m.physical;
    }
  }
  auto cannot_beat_worst = [&](page::Bytes value) -> SqlResult<bool> {
    const Value& worst = heap.front().sort[0];
    if (!first_slot || worst.is_null()) return false;
    auto cell = decode_row_column(value, *first_slot);
    if (!cell) return std::unexpected(cell.error());
    if (cell->absent || cell->cell.kind == ColumnCell::Kind::Null) return false;
    auto o = cell_order(cell->cell, worst);
    if (!o) return std::unexpected(o.error());
    return *o == (specs[0].descending ? CellOrder::Less : CellOrder::Greater);
  };
  auto walked = walk_pk_range(snapshot, table, *range, [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
    if (heap.size() >= k) {
      auto skip = cannot_beat_worst(value);
      if (!skip) return std::unexpected(skip.error());
      if (*skip) return true;
    }
    if (auto s = dec.decode_with(sort_decode, key, value, cancel); !s) return std::unexpected(s.error());
    if (heap.size() >= k) {
      if (!beats_worst()) return true;
      std::pop_heap(heap.begin(), heap.end(), order);
    } else {
      heap.emplace_back();
    }
    RangeCandidate& slot = heap.back();
    slot.key.assign(key.begin(), key.end());
    slot.value.assign(value.begin(), value.end());
    slot.sort.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) slot.sort[i] = dec.scratch()[columns[i]];
    std::push_heap(heap.begin(), heap.end(), order);
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  std::sort_heap(heap.begin(), heap.end(), order);
  return finish_kept_rows(stmt, table, heap, offset, lim, env);
}

SqlResult<std::optional<QueryResult>> try_topk_scan(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                    const TableSchema& table, std::span<const Value> params,
                                                    bool parallel) {
  LeafWalk walk(snapshot);
  return run_topk(stmt, walk, table, params, parallel);
}

SqlResult<std::optional<QueryResult>> execute_topk_scan_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                                     const TableSchema& table,
                                                                     std::span<const Value> params) {
  LeafWalk walk(txn);
  return run_topk(stmt, walk, table, params, false);
}

}  // namespace quorvel::sql
