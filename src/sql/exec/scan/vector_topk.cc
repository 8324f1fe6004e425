#include "sql/exec/scan/vector_topk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <compare>
#include <limits>

#include "sql/eval/structured_ops.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_column.h"
#include "sql/exec/select/select.h"
#include "sql/exec/sort/sort.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

struct VectorTopkPlan {
  std::size_t column = 0;
  bool column_left = true;  // operands keep their written order (error texts name them so)
  VectorMetric metric = VectorMetric::L2;
  Value query;
  double null_distance = -std::numeric_limits<double>::infinity();  // NULL sorts lowest unless NULLS LAST
  std::uint64_t k = 0;       // LIMIT + OFFSET
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  PushedFilter pushed;
  const Expr* where = nullptr;  // evaluated per row when it cannot be pushed down
  DecodePlan decode;
  // The column's slot in the row record when its stored bytes can be scored
  // where they lie (no WHERE to evaluate, a stored column).
  std::optional<std::uint16_t> stored_slot;
};

// The heap's order is the candidate order: arrival numbers rise through the
// walk, so of several rows at one distance the ones met first stay.
bool candidate_less(const VectorTopkCandidate& a, const VectorTopkCandidate& b) {
  return compare_vector_topk_candidates(a, b) < 0;
}

// Arrival numbers: the shard in the high bits, the row's place in its shard
// below, so they rise in walk order across shards of consecutive leaves.
constexpr unsigned kArrivalShardShift = 40;

// Shards in flight per pool thread in the snapshot's walk.
constexpr std::size_t kVectorTopkShardsPerThread = 4;

std::optional<VectorMetric> metric_of(BinaryOpKind op) {
  switch (op) {
    case BinaryOpKind::VectorL2: return VectorMetric::L2;
    case BinaryOpKind::VectorInner: return VectorMetric::InnerProduct;
    case BinaryOpKind::VectorCosine: return VectorMetric::Cosine;
    default: return std::nullopt;
  }
}

// An ORDER BY item `column <op> constant` (either way round) over a VECTOR
// column of the table, with a distance operator.
struct DistanceOrder {
  std::size_t column = 0;
  bool column_left = true;
  VectorMetric metric = VectorMetric::L2;
  const Expr* constant = nullptr;  // reads no column
};

std::optional<DistanceOrder> distance_order(const OrderByItem& o, const TableSchema& table) {
  const auto* op = o.expr.get_if<Expr::BinaryOp>();
  if (!op) return std::nullopt;
  auto metric = metric_of(op->op);
  if (!metric) return std::nullopt;
  // The column on either side, the constant vector on the other.
  const Expr* column = &*op->left;
  const Expr* constant = &*op->right;
  const bool column_left = column->get_if<Expr::Column>() != nullptr;
  if (!column_left) std::swap(column, constant);
  if (!column->is<Expr::Column>()) return std::nullopt;
  auto pos = table_column_of(table, *column);
  if (!pos || !table.columns()[*pos].data_type.is_vector()) return std::nullopt;
  if (expr_any(*constant, [](const Expr& e) {
        return e.get_if<Expr::Column>() != nullptr || e.get_if<Expr::QualifiedColumn>() != nullptr;
      })) {
    return std::nullopt;
  }
  return DistanceOrder{*pos, column_left, *metric, constant};
}

std::optional<VectorTopkPlan> build_plan(const SelectStmt& s, const TableSchema& table, const RowEvalEnv& env) {
  if (!s.limit || s.order_by.size() != 1 || !s.joins.empty() || s.from_subquery || s.from_args ||
      s.from_json_table || !s.group_by.empty() || s.having || s.distinct || select_contains_subquery(s)) {
    return std::nullopt;
  }
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && (expr_contains_aggregate(e->expr, false) || expr_contains_window_function(e->expr))) return std::nullopt;
  }
  const OrderByItem& o = s.order_by[0];
  if (o.descending || o.output_ordinal || o.output_name) return std::nullopt;
  auto order = distance_order(o, table);
  if (!order) return std::nullopt;
  auto q = eval_constant(*order->constant, env);
  if (!q || !q->is(ValueKind::Vector)) return std::nullopt;
  VectorTopkPlan p;
  p.column = order->column;
  p.column_left = order->column_left;
  p.metric = order->metric;
  p.query = std::move(*q);
  if (!o.nulls_first.value_or(true)) p.null_distance = std::numeric_limits<double>::infinity();
  // A LIMIT of 0 or below is not this shape: the general path answers it.
  auto l = eval_integer_expr(*s.limit, env);
  if (!l || *l <= 0) return std::nullopt;
  p.limit = static_cast<std::uint64_t>(*l);
  if (s.offset) {
    auto v = eval_integer_expr(*s.offset, env);
    if (!v) return std::nullopt;
    p.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
  }
  p.k = p.limit > UINT64_MAX - p.offset ? UINT64_MAX : p.limit + p.offset;
  std::vector<std::size_t> needed{p.column};
  if (s.where_clause && !p.pushed.extract(*s.where_clause, table, env)) {
    p.where = &*s.where_clause;
    needed.clear();
    for (std::size_t i = 0; i < table.columns().size(); ++i) needed.push_back(i);
  }
  p.decode = build_scan_decode_plan(table, needed);
  const auto& pk = table.primary_key();
  const std::uint16_t slot = table.physical_of(p.column);
  if (!p.where && std::find(pk.begin(), pk.end(), p.column) == pk.end() &&
      table.columns()[p.column].generated_kind != GeneratedKind::Virtual && slot != kNoPhysicalColumn) {
    p.stored_slot = slot;
  }
  return p;
}

struct VectorShardHeap {
  SqlStatus status;
  std::vector<VectorTopkCandidate> heap;  // max-heap: the worst kept candidate on top
};

// Rows whose vectors are scored side by side, viewed in the shard's leaves
// (a full batch is read there; a short one is copied element-major).
struct ScoreBatch {
  std::vector<float> elements;
  std::array<const std::uint8_t*, kVectorDistanceBatch> vectors{};
  std::array<page::Bytes, kVectorDistanceBatch> keys, values;
  std::array<std::uint64_t, kVectorDistanceBatch> arrivals{};
  std::size_t size = 0;
};

void scan_vector_shard(LeafWalk& w, const TableSchema& table, const VectorTopkPlan& p, const RowEvalEnv& env,
                       const LeafShard& shard, VectorShardHeap& out) {
  RowDecoder dec(table);
  const ColumnMap& map = table.column_map();
  std::uint64_t arrival = static_cast<std::uint64_t>(shard.index) << kArrivalShardShift;
  auto offer = [&](double dist, page::Bytes key, page::Bytes value, std::uint64_t at) {
    if (out.heap.size() >= p.k) {
      // A later row at an equal distance never displaces a kept one.
      if (compare_distances(dist, out.heap.front().distance) >= 0) return;
      // The row it displaces lends its buffers: no allocation once full.
      std::pop_heap(out.heap.begin(), out.heap.end(), candidate_less);
      VectorTopkCandidate& c = out.heap.back();
      c.key.assign(key.begin(), key.end());
      c.value.assign(value.begin(), value.end());
      c.distance = dist;
      c.arrival = at;
    } else {
      out.heap.push_back(VectorTopkCandidate{{key.begin(), key.end()}, {value.begin(), value.end()}, dist, at});
    }
    std::push_heap(out.heap.begin(), out.heap.end(), candidate_less);
  };
  // Rows are offered in arrival order: a batch is scored before any row
  // after it is offered.
  const std::span<const float> query = p.query.as_vector();
  const std::size_t dim = query.size();
  ScoreBatch batch;
  auto flush = [&] {
    if (batch.size == 0) return;
    std::array<double, kVectorDistanceBatch> dist;
    std::array<bool, kVectorDistanceBatch> null;
    if (batch.size < kVectorDistanceBatch || !vector_distances_side_by_side_in_place(p.metric, query, batch.vectors.data(),
                                                                                     dist.data(), null.data())) {
      // Typed stores and a local bound: a byte copy could alias anything,
      // and the bound would be read again at every element.
      batch.elements.resize(dim * kVectorDistanceBatch);
      float* __restrict elements = batch.elements.data();
      for (std::size_t r = 0; r < batch.size; ++r)
        for (std::size_t i = 0, n = dim; i < n; ++i) {
          float x;
          std::memcpy(&x, batch.vectors[r] + 4 * i, 4);
          elements[i * kVectorDistanceBatch + r] = x;
        }
      vector_distances_side_by_side(p.metric, query, elements, batch.size, dist.data(), null.data());
    }
    for (std::size_t r = 0; r < batch.size; ++r)
      offer(null[r] ? p.null_distance : dist[r], batch.keys[r], batch.values[r], batch.arrivals[r]);
    batch.size = 0;
  };
  // An overflow value is read into a buffer the next one reuses: such rows
  // are not batched.
  std::size_t leaf_at = 0;
  auto in_leaves = [&](const std::uint8_t* ptr) {
    for (std::size_t i = leaf_at; i < shard.leaves.size(); ++i) {
      const std::uint8_t* body = shard.leaves[i].body();
      if (ptr >= body && ptr < body + page::kPageSize) {
        leaf_at = i;
        return true;
      }
    }
    return false;
  };
  // The stored vector of a row, scored in a batch; false when the row takes
  // the general path (NULL is offered at once, after the batch).
  auto batched = [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
    auto col = decode_row_column(value, *p.stored_slot);
    if (!col) return std::unexpected(col.error());
    if (col->absent) return false;
    if (col->cell.kind == ColumnCell::Kind::Null) {
      flush();
      offer(p.null_distance, key, value, arrival++);
      return true;
    }
    const std::span<const std::uint8_t> payload = col->cell.bytes;
    if (col->cell.kind != ColumnCell::Kind::Vector || payload.size() < 2 ||
        (payload[0] | (std::size_t{payload[1]} << 8)) != dim || payload.size() < 2 + 4 * dim || !in_leaves(value.data())) {
      return false;
    }
    batch.vectors[batch.size] = payload.data() + 2;
    batch.keys[batch.size] = key;
    batch.values[batch.size] = value;
    batch.arrivals[batch.size] = arrival++;
    if (++batch.size == kVectorDistanceBatch) flush();
    return true;
  };
  out.status = walk_shard_rows(w, shard, [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
    auto pass = p.pushed.passes(key, value);
    if (!pass) return std::unexpected(pass.error());
    if (!*pass) return true;
    if (p.stored_slot) {
      auto done = batched(key, value);
      if (!done) return std::unexpected(done.error());
      if (*done) return true;
      flush();
    }
    if (auto s = dec.decode_with(p.decode, key, value, env.cancel); !s) return std::unexpected(s.error());
    if (p.where) {
      auto v = eval_over_row(*p.where, dec.scratch(), map, env);
      if (!v) return std::unexpected(v.error());
      if (!value_is_true(*v)) return true;
    }
    const Value& v = dec.scratch()[p.column];
    auto d = p.column_left ? vector_distance_op(v, p.query, p.metric) : vector_distance_op(p.query, v, p.metric);
    if (!d) return std::unexpected(d.error());
    double dist = p.null_distance;
    if (d->is(ValueKind::Real)) {
      dist = d->as_real();
    } else if (d->is(ValueKind::Integer)) {
      dist = static_cast<double>(d->as_integer());
    } else if (!d->is_null()) {
      return fail_invalid("ORDER BY vector distance produced a non-numeric " + value_data_type(*d).to_string());
    }
    offer(dist, key, value, arrival++);
    return true;
  });
  if (out.status) flush();
}

}  // namespace

bool vector_topk_applies(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params) {
  return build_plan(stmt, table, RowEvalEnv{params, nullptr}).has_value();
}

namespace {

SqlResult<std::optional<QueryResult>> run_vector_topk(const SelectStmt& stmt, LeafWalk& walk,
                                                      const TableSchema& table, std::span<const Value> params,
                                                      bool parallel) {
  const RowEvalEnv env{params, walk.cancel};
  auto plan = build_plan(stmt, table, env);
  if (!plan) return std::nullopt;
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  std::vector<VectorTopkCandidate> kept;
  if (plan->k > 0) {
    if (auto st = load_leaves(walk, table.name()); !st) return std::unexpected(st.error());
    // A WHERE the stored bytes cannot answer is evaluated on the statement's thread.
    const bool pure = !plan->where && decode_runs_no_expression(plan->decode);
    // Candidates beyond twice k are cut back to the best k as shards merge
    // (the order is total: ties go by arrival).
    SqlStatus failed;
    auto walked = fold_shards<VectorShardHeap>(
        walk, parallel && pure,
        [&](const LeafShard& shard, VectorShardHeap& out) { scan_vector_shard(walk, table, *plan, env, shard, out); },
        [&](VectorShardHeap& s) {
          if (!s.status) {
            failed = std::move(s.status);
            return false;
          }
          merge_top_k(kept, s.heap, plan->k, candidate_less);
          return true;
        });
    if (!failed) return std::unexpected(failed.error());
    if (!walked) return std::unexpected(walked.error());
    if (kept.size() > plan->k) {
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(plan->k), kept.end(), candidate_less);
      kept.resize(plan->k);
    }
    if (auto st = sort_vector_topk_candidates(kept, env.cancel); !st) return std::unexpected(st.error());
  }
  // OFFSET, then LIMIT, then the select list over the survivors.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(plan->offset, kept.size()));
  const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(kept.size(), first + plan->limit));
  RowDecoder dec(table);
  RowTable rows(table.columns().size());
  for (std::size_t i = first; i < last; ++i) {
    if (auto c = check_cancel_every_256(i - first, env.cancel); !c) return std::unexpected(c.error());
    if (auto s = dec.decode_full(kept[i].key, kept[i].value, env.cancel); !s) return std::unexpected(s.error());
    dec.emit(rows);
  }
  SelectStmt projection;
  projection.columns = stmt.columns;
  projection.from = stmt.from;
  projection.from_alias = stmt.from_alias;
  return run_select_rows(projection, table.columns(), std::move(rows), env, true);
}

}  // namespace

SqlResult<std::optional<QueryResult>> try_vector_topk(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                      const TableSchema& table, std::span<const Value> params,
                                                      bool parallel) {
  LeafWalk walk(snapshot);
  // A shard keeps at most k candidates: more shards in flight cost little.
  walk.shards_in_flight_per_thread = kVectorTopkShardsPerThread;
  return run_vector_topk(stmt, walk, table, params, parallel);
}

SqlResult<std::optional<QueryResult>> vector_topk_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                               const TableSchema& table,
                                                               std::span<const Value> params) {
  LeafWalk walk(txn);
  return run_vector_topk(stmt, walk, table, params, false);
}

}  // namespace quorvel::sql
