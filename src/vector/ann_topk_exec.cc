#include "vector/ann_topk_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "database/database.h"
#include "sql/eval/structured_ops.h"
#include "sql/exec/pipeline.h"
#include "sql/exec/pipeline_eval.h"
#include "sql/exec/pipeline_walk.h"
#include "sql/exec/select.h"
#include "sql/exec/sort.h"
#include "sql/exec/subquery.h"
#include "sql/parser/placement.h"
#include "sql/session/ann_bookkeeping.h"
#include "sql/session/row_decode.h"
#include "sql/values/key_encoding.h"
#include "txn/read_txn.h"
#include "vector/ann_sql.h"

namespace quorvel::vector {

namespace {

using sql::SqlError;
using sql::SqlResult;
using sql::Value;
using sql::SqlStatus;

struct FilterConstraint {
  std::size_t filter = 0;                // position in the index's filter columns
  std::unordered_set<std::string> keys;  // collated key encodings
};

struct AnnTopkPlan {
  const sql::Expr* residual = nullptr;  // the whole WHERE: index filters are only a narrowing
  Value query;
  std::vector<float> query_values;
  bool column_left = true;
  sql::VectorMetric op_metric = sql::VectorMetric::L2;
  AnnIndexSpec spec;
  std::vector<FilterConstraint> constraints;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

using sql::AnnTopkCandidate;

// A NULL distance (a NULL or zero-norm vector) ranks as +infinity, as on the
// exact path, so both paths give one order: after every finite distance, by
// row id among the infinite ones, before a NaN.
constexpr double kNullDistance = std::numeric_limits<double>::infinity();

std::optional<sql::VectorMetric> metric_of(sql::BinaryOpKind op) {
  switch (op) {
    case sql::BinaryOpKind::VectorL2: return sql::VectorMetric::L2;
    case sql::BinaryOpKind::VectorInner: return sql::VectorMetric::InnerProduct;
    case sql::BinaryOpKind::VectorCosine: return sql::VectorMetric::Cosine;
    default: return std::nullopt;
  }
}

bool has_column_ref(const sql::Expr& e) {
  return sql::expr_any(e, [](const sql::Expr& x) {
    return x.get_if<sql::Expr::Column>() != nullptr || x.get_if<sql::Expr::QualifiedColumn>() != nullptr;
  });
}

// `col = const`, `const = col` and `col IN (consts)` conjuncts on filter columns.
void collect_constraints(const sql::Expr& e, const sql::TableSchema& table, AnnTopkPlan& p,
                         const sql::RowEvalEnv& env) {
  if (const auto* b = e.get_if<sql::Expr::BinaryOp>()) {
    if (b->op == sql::BinaryOpKind::And) {
      collect_constraints(*b->left, table, p, env);
      collect_constraints(*b->right, table, p, env);
      return;
    }
    if (b->op != sql::BinaryOpKind::Eq) return;
    const sql::Expr* col = &*b->left;
    const sql::Expr* val = &*b->right;
    if (!col->get_if<sql::Expr::Column>()) std::swap(col, val);
    const auto* c = col->get_if<sql::Expr::Column>();
    if (!c || has_column_ref(*val)) return;
    auto pos = table.column_map().find(c->name);
    if (!pos) return;
    auto at = std::find(p.spec.filter_columns.begin(), p.spec.filter_columns.end(), *pos);
    if (at == p.spec.filter_columns.end()) return;
    auto v = sql::eval_constant(*val, env);
    if (!v) return;
    FilterConstraint fc;
    fc.filter = static_cast<std::size_t>(at - p.spec.filter_columns.begin());
    if (!v->is_null()) {
      sql::ByteBuffer enc;
      sql::encode_key_value_collated(*v, table.columns()[*pos].key_collation, enc);
      fc.keys.emplace(enc.begin(), enc.end());
    }
    p.constraints.push_back(std::move(fc));
    return;
  }
  if (const auto* in = e.get_if<sql::Expr::InList>()) {
    const auto* c = in->expr->get_if<sql::Expr::Column>();
    if (in->negated || !c) return;
    auto pos = table.column_map().find(c->name);
    if (!pos) return;
    auto at = std::find(p.spec.filter_columns.begin(), p.spec.filter_columns.end(), *pos);
    if (at == p.spec.filter_columns.end()) return;
    FilterConstraint fc;
    fc.filter = static_cast<std::size_t>(at - p.spec.filter_columns.begin());
    for (const sql::Expr& item : in->list) {
      if (has_column_ref(item)) return;
      auto v = sql::eval_constant(item, env);
      if (!v) return;
      if (v->is_null()) continue;
      sql::ByteBuffer enc;
      sql::encode_key_value_collated(*v, table.columns()[*pos].key_collation, enc);
      fc.keys.emplace(enc.begin(), enc.end());
    }
    p.constraints.push_back(std::move(fc));
  }
}

std::optional<AnnTopkPlan> build_plan(const sql::SelectStmt& s, const sql::TableSchema& table,
                                      const sql::RowEvalEnv& env) {
  if (!s.limit || s.order_by.size() != 1 || !s.joins.empty() || s.from_subquery || s.from_args ||
      s.from_json_table || !s.group_by.empty() || s.having || s.distinct || sql::select_contains_subquery(s))
    return std::nullopt;
  for (const sql::ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<sql::ProjectionItem::Expr>(&it.node);
    if (e && (sql::expr_contains_aggregate(e->expr, false) || sql::expr_contains_window_function(e->expr)))
      return std::nullopt;
  }
  // One INTEGER primary-key column: row ids are its values.
  if (table.primary_key().size() != 1 ||
      table.columns()[table.primary_key()[0]].data_type.kind != sql::ValueKind::Integer)
    return std::nullopt;
  const sql::OrderByItem& o = s.order_by[0];
  const auto* op = o.expr.get_if<sql::Expr::BinaryOp>();
  if (!op || o.descending || o.output_ordinal || o.output_name || o.nulls_first.value_or(false)) return std::nullopt;
  auto metric = metric_of(op->op);
  if (!metric) return std::nullopt;
  const sql::Expr* column = &*op->left;
  const sql::Expr* constant = &*op->right;
  const bool column_left = column->get_if<sql::Expr::Column>() != nullptr;
  if (!column_left) std::swap(column, constant);
  const auto* c = column->get_if<sql::Expr::Column>();
  if (!c || has_column_ref(*constant)) return std::nullopt;
  auto pos = table.column_map().find(c->name);
  if (!pos) return std::nullopt;
  auto spec = ann_index_spec_for(table, *pos);
  if (!spec || static_cast<std::uint8_t>(spec->metric) != static_cast<std::uint8_t>(*metric)) return std::nullopt;
  auto q = sql::eval_constant(*constant, env);
  if (!q || !q->is(sql::ValueKind::Vector) || q->as_vector().size() != spec->dim) return std::nullopt;
  // A query the engine cannot take is answered by the exact path.
  if (!ann_indexable(q->as_vector(), spec->dim)) return std::nullopt;
  AnnTopkPlan p;
  p.spec = std::move(*spec);
  p.query = std::move(*q);
  p.query_values.assign(p.query.as_vector().begin(), p.query.as_vector().end());
  p.column_left = column_left;
  p.op_metric = *metric;
  auto l = sql::eval_integer_expr(*s.limit, env);
  if (!l) return std::nullopt;
  p.limit = static_cast<std::uint64_t>(std::max<std::int64_t>(*l, 0));
  if (s.offset) {
    auto v = sql::eval_integer_expr(*s.offset, env);
    if (!v) return std::nullopt;
    p.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
  }
  if (s.where_clause) {
    p.residual = &*s.where_clause;
    collect_constraints(*s.where_clause, table, p, env);
  }
  return p;
}

class TopkRun {
 public:
  TopkRun(sql::StatementContext& ctx, const sql::TableSchema& table, const AnnTopkPlan& plan)
      : ctx_(ctx), snap_(*ctx.read_txn), table_(table), plan_(plan), env_{ctx.params, ctx.cancel, nullptr} {}

  // The row's exact distance (none: NULL) when it passes the WHERE; `keep` false otherwise.
  SqlResult<std::optional<double>> score(std::span<const Value> row, bool& keep) {
    keep = false;
    if (plan_.residual) {
      auto v = sql::eval_over_row(*plan_.residual, row, table_.column_map(), env_);
      if (!v) return std::unexpected(v.error());
      if (!sql::value_is_true(*v)) return std::nullopt;
    }
    const Value& vec = row[plan_.spec.vector_column];
    if (!vec.is_null() && !vec.is(sql::ValueKind::Vector))
      return std::unexpected(SqlError::invalid_value("ANN column produced non-vector value"));
    auto d = plan_.column_left ? sql::vector_distance_op(vec, plan_.query, plan_.op_metric)
                               : sql::vector_distance_op(plan_.query, vec, plan_.op_metric);
    if (!d) return std::unexpected(d.error());
    keep = true;
    if (d->is_null()) return std::nullopt;
    return d->is(sql::ValueKind::Real) ? d->as_real() : static_cast<double>(d->as_integer());
  }

  // Scores the row with this id when it exists and passes the WHERE; true
  // when it joined `out` (NULL distances come from the final pass).
  SqlResult<bool> add_row_by_id(std::int64_t id, std::vector<AnnTopkCandidate>& out) {
    key_.clear();
    sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), id, key_);
    auto got = snap_.get(table_.name(), key_);
    if (!got) return std::unexpected(SqlError::storage(got.error()));
    if (!got->has_value()) return false;
    if (auto st = sql::decode_row_into(table_, key_, **got, row_, env_.cancel); !st) return std::unexpected(st.error());
    bool keep = false;
    auto d = score(row_, keep);
    if (!d) return std::unexpected(d.error());
    if (!keep || !*d) return false;
    out.push_back(AnnTopkCandidate{**d, id, row_});
    return true;
  }

  bool passes_constraints(std::span<const Value> row) {
    sql::ByteBuffer enc;
    for (const FilterConstraint& c : plan_.constraints) {
      const std::uint16_t col = plan_.spec.filter_columns[c.filter];
      enc.clear();
      sql::encode_key_value_collated(row[col], table_.columns()[col].key_collation, enc);
      if (!c.keys.contains(std::string(enc.begin(), enc.end()))) return false;
    }
    return true;
  }

  // The cached entry when the reuse rule allows it, else a load or rebuild.
  SqlResult<AnnCacheEntryPtr> obtain(const std::string& key, const AnnIndexIdentity& identity) {
    database::AnnCache& cache = ctx_.db.ann_cache();
    if (snapshot_shareable(snap_) && !cache.get(sql::ann_pending_key(table_.name())) &&
        !cache.get(sql::ann_failed_commit_key(table_.name()))) {
      if (auto e = std::static_pointer_cast<const AnnCacheEntry>(cache.get(key))) {
        if (snap_.committed().txn_id >= e->generation) {
          if (e->identity == identity &&
              ann_cache_admits(cache, table_.name(), static_cast<std::int64_t>(e->index.snapshot_max()), e->generation))
            return e;
          cache.erase(key);
        }
      }
    }
    return load_persisted_ann_index(snap_, cache, key, table_, plan_.spec);
  }

  SqlStatus index_phase(const AnnCacheEntry& entry, std::uint64_t needed, std::vector<AnnTopkCandidate>& out) {
    std::vector<ann::FilterConstraint> filter;
    for (const FilterConstraint& c : plan_.constraints) {
      std::vector<std::uint32_t> codes;
      for (const std::string& k : c.keys)
        if (auto it = entry.dictionaries[c.filter].find(k); it != entry.dictionaries[c.filter].end())
          codes.push_back(it->second);
      if (codes.empty()) return {};  // no indexed row can match
      filter.emplace_back(c.filter, std::move(codes));
    }
    const ann::VexilFilter vf = ann::VexilFilter::create(std::move(filter));
    const std::uint64_t n = std::max<std::uint64_t>(entry.index.len(), 1);
    std::uint64_t r = std::min(n, needed);
    while (true) {
      if (auto c = sql::check_cancel_flag(env_.cancel); !c) return c;
      const std::uint64_t ef = std::max<std::uint64_t>(r > UINT64_MAX / 4 ? UINT64_MAX : 4 * r, entry.index.beam_width());
      auto hits = entry.index.search(plan_.query_values, r, ef, vf);
      if (!hits) return sql::sql_fail(SqlError::invalid_value(fmt::format("ANN search failed: {}", hits.error().text())));
      out.clear();
      // Engine score of the needed-th kept hit: rows tied with it may lie
      // beyond this answer (the engine breaks ties by its own point order).
      std::optional<float> boundary;
      for (std::size_t i = 0; i < hits->size(); ++i) {
        if (auto c = sql::check_cancel_every_256(i, env_.cancel); !c) return c;
        if (boundary && (*hits)[i].second > *boundary) break;
        auto added = add_row_by_id(static_cast<std::int64_t>((*hits)[i].first), out);
        if (!added) return std::unexpected(added.error());
        if (*added && out.size() == needed) boundary = (*hits)[i].second;
      }
      const bool more = hits->size() == r && r < n;
      if (more && (!boundary || hits->back().second <= *boundary)) {
        r = std::min(n, r > UINT64_MAX / 2 ? UINT64_MAX : 2 * r);
        continue;
      }
      return {};
    }
  }

  // The rows the graph left out, at or below its largest id (the tail scan
  // meets the ones above), ranked from the table.
  SqlStatus unindexed_phase(const AnnCacheEntry& entry, std::vector<AnnTopkCandidate>& out) {
    const auto m = static_cast<std::int64_t>(entry.index.snapshot_max());
    for (std::size_t i = 0; i < entry.unindexed.size(); ++i) {
      if (auto c = sql::check_cancel_every_256(i, env_.cancel); !c) return c;
      if (m >= 0 && entry.unindexed[i] > m) break;
      if (auto added = add_row_by_id(entry.unindexed[i], out); !added) return std::unexpected(added.error());
    }
    return {};
  }

  // Rows above the index's largest id; false when the tail outgrew the index.
  SqlResult<bool> tail_phase(const AnnCacheEntry& entry, bool limited, std::vector<AnnTopkCandidate>& out) {
    const auto m = static_cast<std::int64_t>(entry.index.snapshot_max());
    if (m < 0 || m == INT64_MAX) return true;
    sql::ByteBuffer start;
    sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), m + 1, start);
    return scan_phase(start, limited ? &entry : nullptr, out);
  }

  // Scores the rows from `start` on (the whole table when empty). With an
  // entry, the rows it does not know as left out of its graph count toward
  // the tail limit: false when they outgrew its index.
  SqlResult<bool> scan_phase(page::Bytes start, const AnnCacheEntry* limit_for, std::vector<AnnTopkCandidate>& out) {
    std::uint64_t seen = 0;
    bool overflow = false;
    std::optional<SqlError> failure;
    std::vector<Value> row;
    auto visit = [&](page::Bytes key, page::Bytes value) -> core::DbResult<txn::ScanControl> {
      auto fail = [&](SqlError e) {
        failure = std::move(e);
        return txn::ScanControl::Stop;
      };
      auto id = row_id_of_key(key);
      if (!id) return fail(id.error());
      if (limit_for != nullptr && !std::ranges::binary_search(limit_for->unindexed, *id) &&
          ann_tail_overflows(++seen, limit_for->index.len())) {
        overflow = true;
        return txn::ScanControl::Stop;
      }
      if (auto st = sql::decode_row_into(table_, key, value, row, env_.cancel); !st) return fail(st.error());
      if (!passes_constraints(row)) return txn::ScanControl::Continue;
      bool keep = false;
      auto d = score(row, keep);
      if (!d) return fail(d.error());
      if (!keep || !*d) return txn::ScanControl::Continue;
      out.push_back(AnnTopkCandidate{**d, *id, row});
      return txn::ScanControl::Continue;
    };
    auto st = txn::scan_table_rows_with_callback(snap_, table_.name(), start, visit);
    if (failure) return std::unexpected(std::move(*failure));
    if (!st) return std::unexpected(SqlError::storage(st.error()));
    if (overflow) return false;
    if (auto c = sql::check_cancel_flag(env_.cancel); !c) return std::unexpected(c.error());
    return true;
  }

  // The rows whose distance is NULL, in row-id order, up to `wanted`.
  SqlStatus null_phase(std::uint64_t wanted, std::vector<AnnTopkCandidate>& out) {
    std::optional<SqlError> failure;
    std::vector<Value> row;
    std::uint64_t added = 0;
    auto visit = [&](page::Bytes key, page::Bytes value) -> core::DbResult<txn::ScanControl> {
      auto fail = [&](SqlError e) {
        failure = std::move(e);
        return txn::ScanControl::Stop;
      };
      if (auto st = sql::decode_row_into(table_, key, value, row, env_.cancel); !st) return fail(st.error());
      bool keep = false;
      auto d = score(row, keep);
      if (!d) return fail(d.error());
      if (!keep || *d) return txn::ScanControl::Continue;
      auto id = row_id_of_key(key);
      if (!id) return fail(id.error());
      out.push_back(AnnTopkCandidate{kNullDistance, *id, row});
      return ++added >= wanted ? txn::ScanControl::Stop : txn::ScanControl::Continue;
    };
    auto st = txn::scan_table_rows_with_callback(snap_, table_.name(), {}, visit);
    if (failure) return sql::sql_fail(std::move(*failure));
    if (!st) return sql::sql_fail(SqlError::storage(st.error()));
    return {};
  }

  SqlResult<sql::QueryResult> run(const sql::SelectStmt& stmt) {
    const std::string key = ann_cache_key(table_.name(), plan_.spec.vector_column, plan_.spec.metric);
    auto identity = AnnIndexIdentity::from_spec(plan_.spec, table_);
    if (!identity) return std::unexpected(identity.error());
    const std::uint64_t sum = plan_.limit > UINT64_MAX - plan_.offset ? UINT64_MAX : plan_.limit + plan_.offset;
    const std::uint64_t needed = std::max<std::uint64_t>(1, sum);
    std::vector<AnnTopkCandidate> candidates;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1) ctx_.db.ann_cache().erase(key);
      candidates.clear();
      auto entry = obtain(key, *identity);
      if (!entry) return std::unexpected(entry.error());
      if (auto c = sql::check_cancel_flag(env_.cancel); !c) return std::unexpected(c.error());
      if (!*entry) {  // an empty graph: every non-NULL distance comes from the table
        if (auto all = scan_phase({}, nullptr, candidates); !all) return std::unexpected(all.error());
        break;
      }
      if (auto st = index_phase(**entry, needed, candidates); !st) return std::unexpected(st.error());
      if (auto st = unindexed_phase(**entry, candidates); !st) return std::unexpected(st.error());
      auto tail = tail_phase(**entry, attempt == 0, candidates);
      if (!tail) return std::unexpected(tail.error());
      if (*tail) break;
    }
    // NULL distances tie with +infinity: they can enter the answer only while
    // fewer than `needed` candidates order strictly before it.
    const auto below = static_cast<std::uint64_t>(
        std::count_if(candidates.begin(), candidates.end(),
                      [](const AnnTopkCandidate& c) { return sql::compare_distances(c.distance, kNullDistance) < 0; }));
    if (below < needed) {
      if (auto st = null_phase(needed - below, candidates); !st) return std::unexpected(st.error());
    }
    if (auto st = sql::sort_ann_topk_candidates(candidates, env_.cancel); !st) return std::unexpected(st.error());
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(plan_.offset, candidates.size()));
    const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(candidates.size(), first + plan_.limit));
    sql::RowTable rows(table_.columns().size());
    for (std::size_t i = first; i < last; ++i) {
      if (auto c = sql::check_cancel_every_256(i - first, env_.cancel); !c) return std::unexpected(c.error());
      rows.append_row_moved(candidates[i].row);
    }
    sql::SelectStmt projection;
    projection.columns = stmt.columns;
    projection.from = stmt.from;
    projection.from_alias = stmt.from_alias;
    return sql::run_select_rows(projection, table_.columns(), std::move(rows), env_, true);
  }

 private:
  sql::StatementContext& ctx_;
  txn::ReadTxn& snap_;
  const sql::TableSchema& table_;
  const AnnTopkPlan& plan_;
  sql::RowEvalEnv env_;
  sql::ByteBuffer key_;     // scratch of add_row_by_id
  std::vector<Value> row_;  // scratch of add_row_by_id
};

}  // namespace

bool ann_tail_overflows(std::uint64_t tail_rows, std::uint64_t indexed_rows) noexcept {
  return tail_rows > 2048 || tail_rows > indexed_rows / 4;
}

bool ann_topk_applies(const sql::SelectStmt& stmt, const sql::TableSchema& table, std::span<const sql::Value> params) {
  return build_plan(stmt, table, sql::RowEvalEnv{params, nullptr, nullptr}).has_value();
}

SqlResult<std::optional<sql::QueryResult>> execute_ann_topk(sql::StatementContext& ctx, const sql::SelectStmt& stmt,
                                                            const sql::TableSchema& table) {
  if (ctx.read_txn == nullptr || ctx.write_txn != nullptr) return std::nullopt;
  const sql::RowEvalEnv env{ctx.params, ctx.cancel, nullptr};
  auto plan = build_plan(stmt, table, env);
  if (!plan) return std::nullopt;
  TopkRun run(ctx, table, *plan);
  auto r = run.run(stmt);
  if (!r) return std::unexpected(r.error());
  return std::optional<sql::QueryResult>(std::move(*r));
}

}  // namespace quorvel::vector
