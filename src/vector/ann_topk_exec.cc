#include "vector/ann_topk_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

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

// The shapes plan with what the run derives from it once.
struct RunPlan {
  const sql::AnnTopKPlan& shape;
  Value query;
  sql::VectorMetric op_metric = sql::VectorMetric::L2;
  AnnIndexSpec spec;
};

using sql::AnnTopkCandidate;

class TopkRun {
 public:
  TopkRun(sql::StatementContext& ctx, const sql::TableSchema& table, const RunPlan& plan)
      : ctx_(ctx), snap_(*ctx.read_txn), table_(table), plan_(plan), env_{ctx.params, ctx.cancel, nullptr} {}

  // The row's exact distance (none: NULL) when it passes the WHERE; `keep` false otherwise.
  SqlResult<std::optional<double>> score(std::span<const Value> row, bool& keep) {
    keep = false;
    if (plan_.shape.residual) {
      auto v = sql::eval_over_row(*plan_.shape.residual, row, table_.column_map(), env_);
      if (!v) return std::unexpected(v.error());
      if (!sql::value_is_true(*v)) return std::nullopt;
    }
    const Value& vec = row[plan_.spec.vector_column];
    if (!vec.is_null() && !vec.is(sql::ValueKind::Vector))
      return std::unexpected(SqlError::invalid_value("ANN column produced non-vector value"));
    auto d = sql::vector_distance_op(vec, plan_.query, plan_.op_metric);
    if (!d) return std::unexpected(d.error());
    keep = true;
    if (d->is_null()) return std::nullopt;
    return d->is(sql::ValueKind::Real) ? d->as_real() : static_cast<double>(d->as_integer());
  }

  // Scores the row with this id when it exists and passes the WHERE; true
  // when it joined `out` (a row without a distance never does).
  SqlResult<bool> add_row_by_id(std::int64_t id, std::vector<AnnTopkCandidate>& out) {
    key_.clear();
    sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), id, key_);
    auto got = snap_.get(table_.name(), key_);
    if (!got) return std::unexpected(SqlError::storage(got.error()));
    if (!got->has_value()) return false;
    if (auto st = sql::decode_row_into(table_, key_, **got, row_, env_.cancel); !st) return std::unexpected(st.error());
    if (!passes_constraints(row_)) return false;
    bool keep = false;
    auto d = score(row_, keep);
    if (!d) return std::unexpected(d.error());
    if (!keep || !*d) return false;
    out.push_back(AnnTopkCandidate{**d, id, row_});
    return true;
  }

  bool passes_constraints(std::span<const Value> row) {
    for (const sql::AnnAttributeFilter& f : plan_.shape.attribute_filters) {
      const std::uint16_t col = plan_.spec.filter_columns[f.attribute];
      enc_.clear();
      sql::encode_key_value_collated(row[col], table_.columns()[col].key_collation, enc_);
      if (!f.allows(std::string_view(reinterpret_cast<const char*>(enc_.data()), enc_.size()))) return false;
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
    for (const sql::AnnAttributeFilter& f : plan_.shape.attribute_filters) {
      std::vector<std::uint32_t> codes;
      for (const std::string& k : f.keys)
        if (auto it = entry.dictionaries[f.attribute].find(k); it != entry.dictionaries[f.attribute].end())
          codes.push_back(it->second);
      if (codes.empty()) return {};  // no indexed row can match
      filter.emplace_back(f.attribute, std::move(codes));
    }
    const ann::VexilFilter vf = ann::VexilFilter::create(std::move(filter));
    const std::uint64_t n = std::max<std::uint64_t>(entry.index.len(), 1);
    std::uint64_t r = std::min(n, needed);
    while (true) {
      if (auto c = sql::check_cancel_flag(env_.cancel); !c) return c;
      const std::uint64_t ef = std::max<std::uint64_t>(r > UINT64_MAX / 4 ? UINT64_MAX : 4 * r, entry.index.beam_width());
      auto hits = entry.index.search(plan_.shape.query_vector, r, ef, vf);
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

  SqlResult<sql::QueryResult> run(const sql::SelectStmt& stmt) {
    const std::string key = ann_cache_key(table_.name(), plan_.spec.vector_column, plan_.spec.metric);
    auto identity = AnnIndexIdentity::from_spec(plan_.spec, table_);
    if (!identity) return std::unexpected(identity.error());
    const std::uint64_t sum = plan_.shape.k > UINT64_MAX - plan_.shape.offset ? UINT64_MAX : plan_.shape.k + plan_.shape.offset;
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
    if (auto st = sql::sort_ann_topk_candidates(candidates, env_.cancel); !st) return std::unexpected(st.error());
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(plan_.shape.offset, candidates.size()));
    const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(candidates.size(), first + plan_.shape.k));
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
  const RunPlan& plan_;
  sql::RowEvalEnv env_;
  sql::ByteBuffer key_;     // scratch of add_row_by_id
  sql::ByteBuffer enc_;     // scratch of passes_constraints
  std::vector<Value> row_;  // scratch of add_row_by_id
};

}  // namespace

bool ann_tail_overflows(std::uint64_t tail_rows, std::uint64_t indexed_rows) noexcept {
  return tail_rows > 2048 || tail_rows > indexed_rows / 4;
}

SqlResult<std::optional<sql::QueryResult>> execute_ann_topk(sql::StatementContext& ctx, const sql::SelectStmt& stmt,
                                                            const sql::TableSchema& table,
                                                            const sql::AnnTopKPlan& shape) {
  // Inside the write transaction the index cannot see the transaction's rows.
  if (ctx.read_txn == nullptr || ctx.write_txn != nullptr) return std::nullopt;
  // A query vector the engine cannot take is answered by the exact path.
  if (!ann_indexable(shape.query_vector, shape.dim)) return std::nullopt;
  auto metric = ann_metric_from_code(shape.metric);
  if (!metric) return std::nullopt;
  RunPlan plan{shape, Value::vector(shape.query_vector), static_cast<sql::VectorMetric>(shape.metric), {}};
  plan.spec.filter_columns = shape.filter_columns;
  plan.spec.vector_column = static_cast<std::uint16_t>(shape.column);
  plan.spec.dim = shape.dim;
  plan.spec.metric = *metric;
  TopkRun run(ctx, table, plan);
  auto r = run.run(stmt);
  if (!r) return std::unexpected(r.error());
  return std::optional<sql::QueryResult>(std::move(*r));
}

}  // namespace quorvel::vector
