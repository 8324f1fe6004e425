#include "vector/ann_topk_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "ann/build_timer.h"
#include "database/database.h"
#include "sql/eval/structured_ops.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_column.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/select/select.h"
#include "sql/exec/sort/sort.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/parser/placement.h"
#include "sql/session/ann_bookkeeping.h"
#include "sql/session/row_decode.h"
#include "sql/values/key_encoding.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "txn/read_ahead.h"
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

// One ranked row: its exact distance, its id and its values' row in the run's store.
struct Candidate {
  double distance = 0;
  std::int64_t row_id = 0;
  std::size_t slot = 0;
  bool null = false;  // the distance is NULL; `distance` holds its place in the order
};

std::weak_ordering compare_candidates(const Candidate& a, const Candidate& b) noexcept {
  if (auto o = sql::compare_distances(a.distance, b.distance); o != 0) return o;
  return a.row_id <=> b.row_id;
}

// Leaves a run read, kept for its later rounds: a round that asks the index
// for more hits meets most of the earlier rounds' leaves again, and would
// otherwise load and verify each of them once more. Bounded: past
// kHeldLeaves leaves (16 MiB of pages) the rest are read again.
class HeldLeaves {
 public:
  static constexpr std::size_t kHeldLeaves = 2048;

  const page::PageRef* find(page::PageId id) const {
    auto it = leaves_.find(id);
    return it == leaves_.end() ? nullptr : &it->second;
  }
  void keep(page::PageId id, const page::PageRef& leaf) {
    if (leaves_.size() < kHeldLeaves) leaves_.try_emplace(id, leaf);
  }
  void clear() noexcept { leaves_.clear(); }

 private:
  std::unordered_map<page::PageId, page::PageRef> leaves_;
};

// Rows of one table read by ascending key. A key inside the leaf of the
// previous one is searched there, so a leaf holding many of the keys is
// loaded and verified once; other keys descend from the root (whose
// branches the snapshot keeps) and hold their leaf in turn. While holding
// is on, the leaves it loads are also kept in `held` for later readers of
// the run, and a leaf found there is not loaded again.
class SortedKeyReader {
 public:
  SortedKeyReader(txn::ReadTxn& snap, std::string_view table, HeldLeaves& held)
      : snap_(snap), table_(table), held_leaves_(held) {}

  // Keeps the leaves loaded from now on in the run's held leaves.
  void hold_leaves() noexcept { holding_ = true; }

  // The leaf the value `find` returned last lies in; none when it was read
  // into the scratch buffer (an overflow value), which the next read reuses.
  const page::PageRef* value_leaf() const noexcept { return value_in_leaf_ ? &held_ : nullptr; }

  // The stored value of `key` (none: absent or deleted); keys must not descend.
  core::DbResult<std::optional<page::Bytes>> find(page::Bytes key) {
    if (body_ == nullptr || count_ == 0 || key_after_leaf(key)) {
      page::PageRef leaf = locate_leaf(key);
      if (leaf) use_leaf(std::move(leaf));
      else body_ = nullptr;  // the general way below finds it or reports why not
    }
    if (body_ != nullptr && count_ > 0 && !key_after_leaf(key)) {
      const page::LeafSearch pos = page::leaf_node::search_range(body_, key, from_, count_);
      from_ = pos.index;
      if (!pos.found) return std::nullopt;
      auto e = page::leaf_node::read_cell(body_, pos.index);
      if (!e) return std::unexpected(e.error());
      if (e->value_type == page::ValueType::Inline) {
        if (auto r = page::charge_read_budget(snap_.read_budget.get(), e->value.size()); !r)
          return std::unexpected(r.error());
        value_in_leaf_ = true;
        return std::optional<page::Bytes>(e->value);
      }
      if (e->value_type == page::ValueType::Tombstone) return std::nullopt;
      // An overflow value is read the general way, into the scratch buffer.
    }
    page::PageRef leaf;
    auto got = snap_.get_view(table_, key, scratch_, leaf);
    if (!got) return got;
    // An inline value comes with its leaf; an overflow value without one.
    value_in_leaf_ = static_cast<bool>(leaf);
    if (leaf) use_leaf(std::move(leaf));
    return got;
  }

  // Names the leaves that hold `keys` (ascending) to the snapshot, which
  // loads and verifies them on its pool while the walk goes on; returns how
  // many keys were covered. The route is read from the branches the
  // snapshot already holds; a child it does not hold is taken for the leaf
  // (a branch named by mistake only loads early).
  std::size_t read_ahead(std::span<const std::int64_t> ids) {
    if (!root_) {
      auto d = snap_.open_table(table_);
      root_ = d ? d->root : core::kNoPage;
      depth_ = d ? d->depth : 0;
    }
    if (*root_ == core::kNoPage) return ids.size();
    std::array<page::PageId, txn::ReadAhead::kSlots> want;
    std::size_t n = 0;
    std::size_t covered = 0;
    sql::ByteBuffer key;
    // Keys below the separator that bounds the last leaf routed share it.
    sql::ByteBuffer bound;
    bool bounded = false;
    bool routed = false;
    for (; covered < ids.size(); ++covered) {
      key.clear();
      sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), ids[covered], key);
      if (routed && (!bounded || std::lexicographical_compare(key.begin(), key.end(), bound.begin(), bound.end())))
        continue;
      routed = true;
      page::PageId cur = *root_;
      bounded = false;
      for (int level = 0; level < 64; ++level) {
        const std::uint8_t* b = snap_.lookup(cur);
        // A branch of the route the snapshot does not hold yet is read now:
        // named in place of its leaves, it would leave those leaves to the
        // walk's own loads. A failed read is the walk's to report.
        if (b == nullptr && level + 1 < depth_) {
          if (auto got = snap_.get_page(cur)) b = *got;
        }
        if (b == nullptr || page::Page::page_type(b) != static_cast<std::uint16_t>(page::PageType::Branch)) break;
        const std::size_t slot = page::branch_node::search_child(b, key);
        if (slot < page::Page::cell_count(b)) {
          const page::Bytes sep = page::branch_node::key_at(b, slot);
          bound.assign(sep.begin(), sep.end());
          bounded = true;
        }
        cur = page::branch_node::child_at(b, slot);
      }
      if (held_leaves_.find(cur) != nullptr) continue;  // nothing to load
      if (n == want.size()) break;
      want[n++] = cur;
    }
    if (n > 0) snap_.prefetch(std::span<const page::PageId>(want.data(), n));
    return std::max<std::size_t>(covered, 1);
  }

 private:
  void use_leaf(page::PageRef leaf) noexcept {
    held_ = std::move(leaf);
    body_ = held_.body();
    count_ = page::Page::cell_count(body_);
    from_ = 0;
  }

  // The leaf whose range holds `key`: from the run's held leaves, or walked
  // down to from the table's root as the general lookup walks (the
  // branches join the snapshot's map, the leaf is loaded and verified the
  // same way). Empty when the walk meets anything else (a failed load, a
  // page of another type, a route too deep): the general lookup then
  // reports it.
  page::PageRef locate_leaf(page::Bytes key) {
    if (!root_) {
      auto d = snap_.open_table(table_);
      root_ = d ? d->root : core::kNoPage;
      depth_ = d ? d->depth : 0;
    }
    page::PageId cur = *root_;
    for (int level = 0; level < 64 && cur != core::kNoPage; ++level) {
      if (const page::PageRef* kept = held_leaves_.find(cur)) return *kept;
      page::PageRef holder;
      auto b = snap_.fetch_held(cur, holder);
      if (!b) return {};
      const std::uint16_t type = page::Page::page_type(*b);
      if (type == static_cast<std::uint16_t>(page::PageType::Leaf)) {
        if (holding_) held_leaves_.keep(cur, holder);
        return holder;
      }
      if (type != static_cast<std::uint16_t>(page::PageType::Branch)) return {};
      cur = page::branch_node::child_at(*b, page::branch_node::search_child(*b, key));
    }
    return {};
  }

  bool key_after_leaf(page::Bytes key) const noexcept {
    const page::Bytes last = page::leaf_node::key_at(body_, count_ - 1);
    return std::lexicographical_compare(last.begin(), last.end(), key.begin(), key.end());
  }

  txn::ReadTxn& snap_;
  std::string_view table_;
  page::PageRef held_;
  const std::uint8_t* body_ = nullptr;
  std::size_t count_ = 0;
  std::size_t from_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::optional<page::PageId> root_;
  std::uint16_t depth_ = 0;  // levels of the table's tree, its leaves included
  HeldLeaves& held_leaves_;
  bool holding_ = false;
  bool value_in_leaf_ = false;
};

// The SELECT items whose expression is the ORDER BY distance, when that
// distance is taken to a parameter or a literal: such an item gives, row by
// row, the very distance the run ranked the row by.
std::vector<std::size_t> distance_items(const sql::SelectStmt& stmt) {
  std::vector<std::size_t> out;
  if (stmt.order_by.size() != 1) return out;
  const sql::Expr& order = stmt.order_by[0].expr;
  const auto* op = order.get_if<sql::Expr::BinaryOp>();
  if (op == nullptr || !(op->right->is<sql::Expr::Parameter>() || op->right->is<sql::Expr::Literal>())) return out;
  const std::string text = order.to_sql();
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    const auto* e = std::get_if<sql::ProjectionItem::Expr>(&stmt.columns[i].node);
    if (e != nullptr && e->expr.is<sql::Expr::BinaryOp>() && e->expr.to_sql() == text) out.push_back(i);
  }
  return out;
}

// The columns a run reads for its output and filters: the projection's
// (but for the items in `reused`, which take the ranking distance), the
// residual WHERE's and the filter columns; every column when the
// projection names them all or cannot be analysed. The vector column is
// among them only when one of those reads it.
std::vector<std::size_t> needed_columns(const sql::SelectStmt& stmt, const sql::TableSchema& table,
                                        const RunPlan& plan, std::span<const std::size_t> reused) {
  const auto columns = table.columns();
  std::vector<std::size_t> all(columns.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<std::size_t> out(plan.spec.filter_columns.begin(), plan.spec.filter_columns.end());
  auto add = [&](const sql::Expr& e) {
    auto cols = sql::referenced_table_columns(e, table);
    if (!cols) return false;
    out.insert(out.end(), cols->begin(), cols->end());
    return true;
  };
  if (plan.shape.residual && !add(*plan.shape.residual)) return all;
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    if (std::ranges::find(reused, i) != reused.end()) continue;
    const auto* e = std::get_if<sql::ProjectionItem::Expr>(&stmt.columns[i].node);
    if (e == nullptr || !add(e->expr)) return all;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class TopkRun {
  static constexpr std::size_t kReservedRows = 65536;

 public:
  TopkRun(sql::StatementContext& ctx, const sql::SelectStmt& stmt, const sql::TableSchema& table, const RunPlan& plan)
      : ctx_(ctx),
        snap_(*ctx.read_txn),
        table_(table),
        plan_(plan),
        env_{ctx.params, ctx.cancel, nullptr},
        residual_(plan.shape.residual ? sql::CompiledExpr::compile(*plan.shape.residual, table.column_map())
                                      : sql::CompiledExpr()),
        reused_(distance_items(stmt)),
        decoder_(table),
        // A slot past the table's columns keeps the ranking distance for
        // the SELECT items that read it.
        store_(table.columns().size() + (reused_.empty() ? 0 : 1)) {
    std::vector<std::size_t> needed = needed_columns(stmt, table, plan, reused_);
    const std::size_t column = plan.spec.vector_column;
    const std::uint16_t slot = table.physical_of(column);
    const auto& pk = table.primary_key();
    // Nothing else reads the vector: its distance is taken from the stored
    // bytes, and only rows those bytes do not serve decode it.
    if (!std::ranges::binary_search(needed, column) && slot != sql::kNoPhysicalColumn &&
        std::ranges::find(pk, column) == pk.end() &&
        table.columns()[column].generated_kind != sql::GeneratedKind::Virtual) {
      raw_slot_ = slot;
      const auto q = plan.query.as_vector();
      query_ = std::span<const float>(q.data(), q.size());
      query_squares_ = sql::vector_sum_of_squares(query_);
      vector_.resize(query_.size());
      pending_.vectors.resize(query_.size() * sql::kVectorDistanceBatch);
      decode_ = sql::build_scan_decode_plan(table, needed);
    }
    needed.insert(std::ranges::lower_bound(needed, column), column);
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    (raw_slot_ ? with_vector_ : decode_) = sql::build_scan_decode_plan(table, needed);
  }

  // The stored elements of a row's vector (the query's length, native
  // floats at any alignment), read in place: a pointer to them when they are
  // there, nullptr when the row's vector is NULL, none when the row must be
  // decoded the general way (a row older than the column, a value of
  // another kind or length: the general way reports or ranks it).
  SqlResult<std::optional<const std::uint8_t*>> stored_vector(page::Bytes value) {
    auto col = sql::decode_row_column(value, *raw_slot_);
    if (!col) return std::unexpected(col.error());
    if (col->absent) return std::nullopt;
    if (col->cell.kind == sql::ColumnCell::Kind::Null) return static_cast<const std::uint8_t*>(nullptr);
    const std::span<const std::uint8_t> payload = col->cell.bytes;
    const std::size_t dim = query_.size();
    if (col->cell.kind != sql::ColumnCell::Kind::Vector || payload.size() < 2 ||
        (payload[0] | (std::size_t{payload[1]} << 8)) != dim || payload.size() < 2 + 4 * dim)
      return std::nullopt;
    return payload.data() + 2;
  }

  // The row's exact distance (none: NULL) when it passes the WHERE; `keep` false otherwise.
  SqlResult<std::optional<double>> score(std::span<const Value> row, bool& keep) {
    keep = false;
    if (residual_) {
      auto v = sql::eval_over_row(residual_, row, table_.column_map(), env_);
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

  // Decodes and ranks one stored row: a candidate (its values moved to the
  // store) when it passes the filters and has a distance.
  SqlResult<std::optional<Candidate>> consider(std::int64_t id, page::Bytes key, page::Bytes value) {
    if (raw_slot_) {
      auto stored = stored_vector(value);
      if (!stored) return std::unexpected(stored.error());
      if (*stored) return consider_stored(id, key, value, **stored);
      return consider_decoded(id, key, value, with_vector_);
    }
    return consider_decoded(id, key, value, decode_);
  }

  // `consider` for a row whose vector `stored_vector` read (`elements`
  // nullptr: NULL): the same tests in the same order, the distance from the
  // stored elements.
  SqlResult<std::optional<Candidate>> consider_stored(std::int64_t id, page::Bytes key, page::Bytes value,
                                                      const std::uint8_t* elements) {
    if (auto st = decoder_.decode_with(decode_, key, value, env_.cancel); !st) return std::unexpected(st.error());
    const std::span<const Value> row = decoder_.scratch();
    if (!passes_constraints(row)) return std::nullopt;
    if (residual_) {
      auto v = sql::eval_over_row(residual_, row, table_.column_map(), env_);
      if (!v) return std::unexpected(v.error());
      if (!sql::value_is_true(*v)) return std::nullopt;
    }
    if (elements == nullptr) return null_candidate(id);
    if (batching_) {
      // Kept with its distance to come (`settle_distances`): its elements
      // are read where they lie while the walk holds their leaf for the
      // batch, else copied.
      pending_.add(elements, value_leaf_);
      const std::size_t slot = store_.size();
      decoder_.emit(store_);
      deferred_ = true;
      return Candidate{0, id, slot};
    }
    std::memcpy(vector_.data(), elements, 4 * vector_.size());
    const auto d = sql::vector_distance(plan_.op_metric, vector_, query_, query_squares_);
    if (!d) return null_candidate(id);
    const std::size_t slot = store_.size();
    decoder_.emit(store_);
    return Candidate{*d, id, slot};
  }

  // A row that passed the filters but whose distance is NULL: a candidate
  // ranked at the NULL place where the phase keeps such rows, else none.
  std::optional<Candidate> null_candidate(std::int64_t id) {
    if (!keep_null_) return std::nullopt;
    const std::size_t slot = store_.size();
    decoder_.emit(store_);
    return Candidate{null_distance_, id, slot, true};
  }

  SqlResult<std::optional<Candidate>> consider_decoded(std::int64_t id, page::Bytes key, page::Bytes value,
                                                       const sql::DecodePlan& plan) {
    if (auto st = decoder_.decode_with(plan, key, value, env_.cancel); !st) return std::unexpected(st.error());
    const std::span<const Value> row = decoder_.scratch();
    if (!passes_constraints(row)) return std::nullopt;
    bool keep = false;
    auto d = score(row, keep);
    if (!d) return std::unexpected(d.error());
    if (!keep) return std::nullopt;
    if (!*d) return null_candidate(id);
    const std::size_t slot = store_.size();
    decoder_.emit(store_);
    return Candidate{**d, id, slot};
  }

  // The candidate of the row with this id, read on its own.
  SqlResult<std::optional<Candidate>> consider_by_id(std::int64_t id) {
    key_.clear();
    sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), id, key_);
    auto got = snap_.get_view(table_.name(), key_, scratch_, leaf_);
    if (!got) return std::unexpected(SqlError::storage(got.error()));
    if (!got->has_value()) return std::nullopt;
    return consider(id, key_, **got);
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
    if (auto e = usable_cached_ann_entry(cache, key, table_.name(), identity, snap_)) return e;
    loaded_ = true;
    return load_persisted_ann_index(snap_, cache, key, table_, plan_.spec);
  }

  // What reading one hit gave.
  enum class HitState : std::uint8_t { Unread, Dropped, Kept, Failed };
  struct HitOutcome {
    HitState state = HitState::Unread;
    Candidate candidate;
  };

  // The outcome an earlier search round of this run recorded for a row.
  const HitOutcome* known_outcome(std::int64_t id) const {
    auto it = std::lower_bound(known_.begin(), known_.end(), id,
                               [](const auto& e, std::int64_t v) { return e.first < v; });
    return it != known_.end() && it->first == id ? &it->second : nullptr;
  }

  // Keeps what this round read for the next, wider one (ids ascending).
  void remember_outcomes(std::span<const std::pair<std::uint64_t, float>> hits,
                         std::span<const HitOutcome> outcomes) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto id = static_cast<std::int64_t>(hits[i].first);
      if ((outcomes[i].state == HitState::Kept || outcomes[i].state == HitState::Dropped) && !known_outcome(id))
        fresh_.emplace_back(id, outcomes[i]);
    }
    std::sort(fresh_.begin(), fresh_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t mid = known_.size();
    known_.insert(known_.end(), fresh_.begin(), fresh_.end());
    fresh_.clear();
    std::inplace_merge(known_.begin(), known_.begin() + static_cast<std::ptrdiff_t>(mid), known_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // Kept rows of a walk whose distances wait to be computed side by side,
  // kVectorDistanceBatch at a time: where their elements lie (in a held
  // leaf, or copied into `vectors`), then their hit positions.
  struct PendingDistances {
    std::vector<float> vectors;
    std::array<const std::uint8_t*, sql::kVectorDistanceBatch> rows{};
    std::array<page::PageRef, sql::kVectorDistanceBatch> leaves;
    std::array<std::uint32_t, sql::kVectorDistanceBatch> hits{};
    std::size_t count = 0;

    std::size_t dim() const noexcept { return vectors.size() / sql::kVectorDistanceBatch; }
    float* copy_of(std::size_t r) noexcept { return vectors.data() + r * dim(); }
    // Row `count`'s elements; `hits[count]` is set by the caller, which counts it.
    void add(const std::uint8_t* elements, const page::PageRef* leaf) {
      if (leaf != nullptr) {
        leaves[count] = *leaf;
        rows[count] = elements;
      } else {
        std::memcpy(copy_of(count), elements, 4 * dim());
        rows[count] = reinterpret_cast<const std::uint8_t*>(copy_of(count));
      }
    }
    void clear() noexcept {
      for (std::size_t r = 0; r < count; ++r) leaves[r].reset();
      count = 0;
    }
  };

  // Gives the waiting rows their distances; a row whose distance is NULL (a
  // zero cosine denominator) is dropped, as an unbatched row is.
  void settle_distances(std::span<HitOutcome> outcomes) noexcept {
    const std::size_t n = pending_.count;
    if (n == 0) return;
    const std::size_t dim = query_.size();
    std::array<double, sql::kVectorDistanceBatch> d{};
    std::array<bool, sql::kVectorDistanceBatch> null{};
    if (n < sql::kVectorDistanceBatch ||
        !sql::vector_distances_side_by_side_in_place(plan_.op_metric, query_, pending_.rows.data(), d.data(),
                                                      null.data())) {
      for (std::size_t r = 0; r < n; ++r) {
        // Elements read in place may lie at any alignment: copied first.
        float* x = pending_.copy_of(r);
        if (pending_.rows[r] != reinterpret_cast<const std::uint8_t*>(x)) std::memcpy(x, pending_.rows[r], 4 * dim);
        const auto dist = sql::vector_distance(plan_.op_metric, std::span<const float>(x, dim), query_, query_squares_);
        null[r] = !dist;
        d[r] = dist.value_or(0);
      }
    }
    for (std::size_t r = 0; r < n; ++r) {
      HitOutcome& o = outcomes[pending_.hits[r]];
      if (null[r]) o.state = HitState::Dropped;
      else o.candidate.distance = d[r];
    }
    pending_.clear();
  }

  // Reads the hits' rows in ascending id order through one SortedKeyReader:
  // those an earlier round read are taken from it, and with `limit` the
  // hits scored beyond it are left unread (the ranking stops before them
  // unless the answer moved). A storage failure ends the walk: the hits it
  // did not reach stay unread and are read one by one if the ranking needs
  // them.
  SqlStatus read_hits(std::span<const std::pair<std::uint64_t, float>> hits, std::optional<float> limit, bool hold,
                      std::vector<HitOutcome>& outcomes, std::vector<std::pair<std::size_t, SqlError>>& errors) {
    outcomes.assign(hits.size(), HitOutcome{});
    pending_.clear();
    // Row ids are signed: the key order is theirs.
    by_id_.clear();
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto id = static_cast<std::int64_t>(hits[i].first);
      if (const HitOutcome* k = known_outcome(id)) {
        outcomes[i] = *k;
      } else if (!limit || hits[i].second <= *limit) {
        by_id_.emplace_back(id, static_cast<std::uint32_t>(i));
      }
    }
    std::sort(by_id_.begin(), by_id_.end());
    order_.resize(by_id_.size());
    ids_.resize(by_id_.size());
    for (std::size_t n = 0; n < by_id_.size(); ++n) {
      ids_[n] = by_id_[n].first;
      order_[n] = by_id_[n].second;
    }
    // Every row the first round reads may be kept: room for them at once
    // (up to a bound). Later rounds let the store grow by doubling.
    if (store_.empty()) store_.reserve(std::min<std::size_t>(order_.size(), kReservedRows));
    SortedKeyReader reader(snap_, table_.name(), held_leaves_);
    if (hold) reader.hold_leaves();
    std::size_t ahead = 0;  // keys whose leaves were named to the snapshot
    std::size_t half = 0;   // where the walk names the next leaves
    for (std::size_t n = 0; n < order_.size(); ++n) {
      if (auto c = sql::check_cancel_every_256(n, env_.cancel); !c) return c;
      // Half-way through the named leaves the next ones are named.
      if (n >= ahead || (n == half && ahead < ids_.size())) {
        const std::size_t from = std::max(n, ahead);
        const std::size_t got = reader.read_ahead(std::span<const std::int64_t>(ids_).subspan(from));
        half = from + got / 2;
        ahead = from + got;
      }
      const std::uint32_t i = order_[n];
      const auto id = static_cast<std::int64_t>(hits[i].first);
      key_.clear();
      sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), id, key_);
      auto got = reader.find(key_);
      if (!got) break;
      if (!got->has_value()) {
        outcomes[i].state = HitState::Dropped;
        reader.hold_leaves();
        continue;
      }
      batching_ = raw_slot_.has_value();
      value_leaf_ = reader.value_leaf();
      auto c = consider(id, key_, **got);
      batching_ = false;
      if (!c) {
        outcomes[i].state = HitState::Failed;
        errors.emplace_back(i, std::move(c.error()));
      } else if (*c) {
        outcomes[i] = {HitState::Kept, **c};
        if (std::exchange(deferred_, false)) {
          pending_.hits[pending_.count++] = i;
          if (pending_.count == sql::kVectorDistanceBatch) settle_distances(outcomes);
        }
      } else {
        outcomes[i].state = HitState::Dropped;
        // Rows the filters drop make a short answer, and so a wider round
        // that reads these leaves again, likely.
        reader.hold_leaves();
      }
    }
    settle_distances(outcomes);
    return {};
  }

  SqlStatus index_phase(const AnnCacheEntry& entry, std::uint64_t needed, std::vector<Candidate>& out) {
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
    // Ties at the cut are settled only where every search scans the index
    // whole, so the answer is the exact one, ties taken by id. A walked
    // graph's answer is approximate already: it is taken from the first
    // round that holds enough rows, ties at the cut in the engine's order
    // (the same for the same index). Settling them there would mean walking
    // the graph again, wider, until it passes the whole tie set, which with
    // many equal distances is most of the index.
    const bool settle_ties = !entry.index.engine().is_graph_searched();
    // One hit past the needed ones shows whether the last needed one has a
    // tie beyond the answer; without it, an answer whose every hit passes
    // would always search and read twice as many rows again to find out.
    std::uint64_t r = std::min(n, settle_ties && needed != UINT64_MAX ? needed + 1 : needed);
    std::vector<HitOutcome> outcomes;
    std::vector<std::pair<std::size_t, SqlError>> errors;
    std::optional<float> read_limit;  // the previous round's boundary
    known_.clear();
    while (true) {
      if (auto c = sql::check_cancel_flag(env_.cancel); !c) return c;
      const std::uint64_t ef = std::max<std::uint64_t>(r > UINT64_MAX / 4 ? UINT64_MAX : 4 * r, entry.index.beam_width());
      auto hits = entry.index.search(plan_.shape.query_vector, r, ef, vf);
      if (!hits) return sql::sql_fail(SqlError::invalid_value(fmt::format("ANN search failed: {}", hits.error().text())));
      out.clear();
      errors.clear();
      // A wider round reads most of this round's leaves again. When the hits
      // already show it coming, the hit past the needed ones tied with the
      // needed-th, this round keeps its leaves from the start (rows the
      // filters drop make a short answer too, and start the keeping then).
      const bool tie_past_cut = settle_ties && hits->size() == r && r < n && needed < hits->size() &&
                                hits->back().second <= (*hits)[needed - 1].second;
      if (auto st = read_hits(*hits, read_limit, tie_past_cut, outcomes, errors); !st) return st;
      // Ranked in the engine's order. When ties are settled, the engine
      // score of the needed-th kept hit: rows tied with it may lie beyond
      // this answer (the engine breaks ties by its own point order).
      std::optional<float> boundary;
      for (std::size_t i = 0; i < hits->size(); ++i) {
        if (auto c = sql::check_cancel_every_256(i, env_.cancel); !c) return c;
        if (boundary && (*hits)[i].second > *boundary) break;
        HitOutcome& o = outcomes[i];
        if (o.state == HitState::Unread) {
          auto c = consider_by_id(static_cast<std::int64_t>((*hits)[i].first));
          if (!c) return std::unexpected(c.error());
          if (*c) o = {HitState::Kept, **c};
        } else if (o.state == HitState::Failed) {
          for (auto& [at, e] : errors)
            if (at == i) return std::unexpected(std::move(e));
        }
        if (o.state != HitState::Kept) continue;
        out.push_back(o.candidate);
        if (out.size() == needed) {
          if (!settle_ties) break;
          boundary = (*hits)[i].second;
        }
      }
      const bool more = hits->size() == r && r < n;
      const bool short_answer = out.size() < needed;
      if (more && (short_answer || (settle_ties && hits->back().second <= *boundary))) {
        // The wider round mostly finds these hits again: their rows are not
        // read twice, and past this boundary only if the answer moves.
        remember_outcomes(*hits, outcomes);
        read_limit = boundary;
        r = std::min(n, r > UINT64_MAX / 2 ? UINT64_MAX : 2 * r);
        continue;
      }
      return {};
    }
  }

  // The rows whose distance is NULL, at or below the index's largest id (the
  // tail scan meets the ones above), in id order: at most `needed` that pass
  // the filters, which is all of them the answer can take, since they rank
  // together, before (or, NULLS LAST, after) every other row.
  SqlResult<std::uint64_t> null_phase(const AnnCacheEntry& entry, std::uint64_t needed, std::vector<Candidate>& out) {
    const auto m = static_cast<std::int64_t>(entry.index.snapshot_max());
    std::uint64_t kept = 0;
    keep_null_ = true;
    for (std::size_t i = 0; i < entry.null_distance.size() && kept < needed; ++i) {
      if (auto c = sql::check_cancel_every_256(i, env_.cancel); !c) return std::unexpected(c.error());
      if (m >= 0 && entry.null_distance[i] > m) break;
      auto c = consider_by_id(entry.null_distance[i]);
      if (!c) return std::unexpected(c.error());
      if (*c) {
        out.push_back(**c);
        ++kept;
      }
    }
    keep_null_ = false;
    return kept;
  }

  // The rows the graph left out, at or below its largest id (the tail scan
  // meets the ones above), ranked from the table.
  SqlStatus unindexed_phase(const AnnCacheEntry& entry, std::vector<Candidate>& out) {
    const auto m = static_cast<std::int64_t>(entry.index.snapshot_max());
    for (std::size_t i = 0; i < entry.unindexed.size(); ++i) {
      if (auto c = sql::check_cancel_every_256(i, env_.cancel); !c) return c;
      if (m >= 0 && entry.unindexed[i] > m) break;
      auto c = consider_by_id(entry.unindexed[i]);
      if (!c) return std::unexpected(c.error());
      if (*c) out.push_back(**c);
    }
    return {};
  }

  // Rows above the index's largest id; false when the tail outgrew the index.
  SqlResult<bool> tail_phase(const AnnCacheEntry& entry, bool limited, std::vector<Candidate>& out) {
    const auto m = static_cast<std::int64_t>(entry.index.snapshot_max());
    if (m < 0 || m == INT64_MAX) return true;
    sql::ByteBuffer start;
    sql::encode_key_integer(static_cast<std::uint8_t>(sql::KeyTag::Integer), m + 1, start);
    keep_null_ = true;
    auto r = scan_phase(start, limited ? &entry : nullptr, out);
    keep_null_ = false;
    return r;
  }

  // Scores the rows from `start` on (the whole table when empty). With an
  // entry, the rows it does not know as left out of its graph count toward
  // the tail limit: false when they outgrew its index.
  SqlResult<bool> scan_phase(page::Bytes start, const AnnCacheEntry* limit_for, std::vector<Candidate>& out) {
    std::uint64_t seen = 0;
    bool overflow = false;
    std::optional<SqlError> failure;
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
      auto c = consider(*id, key, value);
      if (!c) return fail(c.error());
      if (*c) out.push_back(**c);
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
    std::vector<Candidate> candidates;
    ann::BuildTimer timer("query");
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1) ctx_.db.ann_cache().erase(key);
      candidates.clear();
      store_.truncate(0);
      auto entry = obtain(key, *identity);
      if (!entry) return std::unexpected(entry.error());
      if (loaded_) timer.mark("obtain index");
      if (auto c = sql::check_cancel_flag(env_.cancel); !c) return std::unexpected(c.error());
      if (!*entry) {  // an empty graph: every distance comes from the table
        keep_null_ = true;
        auto all = scan_phase({}, nullptr, candidates);
        keep_null_ = false;
        if (!all) return std::unexpected(all.error());
        break;
      }
      // NULL distances rank first unless NULLS LAST: those rows take their
      // share of the answer before the index is asked for the rest.
      // (The index's own distances are finite, so they rank after them; rows
      // outside the graph and the tail may rank before, at minus infinity
      // or a negative NaN, and are read whatever the NULL rows took.)
      std::vector<Candidate> null_rows;
      auto nulls = null_phase(**entry, needed, null_rows);
      if (!nulls) return std::unexpected(nulls.error());
      if (plan_.shape.nulls_last || *nulls < needed) {
        auto indexed = index_phase(**entry, plan_.shape.nulls_last ? needed : needed - *nulls, candidates);
        held_leaves_.clear();
        if (!indexed) return std::unexpected(indexed.error());
      }
      candidates.insert(candidates.end(), null_rows.begin(), null_rows.end());
      if (auto st = unindexed_phase(**entry, candidates); !st) return std::unexpected(st.error());
      auto tail = tail_phase(**entry, attempt == 0, candidates);
      if (!tail) return std::unexpected(tail.error());
      if (loaded_) timer.mark("search+rows+tail");
      if (*tail) break;
    }
    if (auto st = sql::stable_sort_cancellable(candidates, env_.cancel, compare_candidates); !st)
      return std::unexpected(st.error());
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(plan_.shape.offset, candidates.size()));
    const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(candidates.size(), first + plan_.shape.k));
    sql::SelectStmt projection;
    projection.columns = stmt.columns;
    projection.from = stmt.from;
    projection.from_alias = stmt.from_alias;
    // The SELECT items that are the ORDER BY's distance itself read the
    // distance each row was ranked by, kept in a slot past the table's
    // columns: evaluating them again would compute the same value from the
    // same operands.
    const std::vector<std::size_t>& reused = reused_;
    const std::size_t columns = table_.columns().size();
    for (std::size_t i : reused) {
      auto& item = std::get<sql::ProjectionItem::Expr>(projection.columns[i].node);
      item.alias = sql::projection_item_name(item);
      item.expr = sql::Expr(sql::Expr::InputRef{columns, std::nullopt});
    }
    std::vector<std::size_t> order(last - first);
    for (std::size_t i = first; i < last; ++i) {
      if (auto c = sql::check_cancel_every_256(i - first, env_.cancel); !c) return std::unexpected(c.error());
      order[i - first] = candidates[i].slot;
      if (!reused.empty())
        store_.row(candidates[i].slot)[columns] = candidates[i].null ? Value() : Value::real(candidates[i].distance);
    }
    sql::RowTable rows = store_.take_in_order(order);
    return sql::run_select_rows(projection, table_.columns(), std::move(rows), env_, true);
  }

 private:
  sql::StatementContext& ctx_;
  txn::ReadTxn& snap_;
  const sql::TableSchema& table_;
  const RunPlan& plan_;
  sql::RowEvalEnv env_;
  sql::CompiledExpr residual_;  // the WHERE left to test on the rows, bound once
  std::vector<std::size_t> reused_;  // SELECT items that take the ranking distance
  sql::DecodePlan decode_;   // the columns the run reads
  // With a vector scored in place: its stored slot, the query's elements and
  // sum of squares, the elements of the row at hand, and the columns with
  // the vector for rows decoded the general way.
  std::optional<std::uint16_t> raw_slot_;
  std::span<const float> query_;
  double query_squares_ = 0;
  std::vector<float> vector_;
  sql::DecodePlan with_vector_;
  PendingDistances pending_;  // rows of the walk waiting for their distances
  bool batching_ = false;     // `consider` leaves the distance of a stored vector to the walk
  const page::PageRef* value_leaf_ = nullptr;  // the leaf of the value at hand while batching
  bool deferred_ = false;     // and it did so for the row at hand
  sql::RowDecoder decoder_;  // decodes them into one reused row
  sql::RowTable store_;      // the candidates' values, one row each
  sql::ByteBuffer key_;      // scratch row key
  sql::ByteBuffer enc_;      // scratch of passes_constraints
  std::vector<std::uint8_t> scratch_;  // overflow values read one by one
  page::PageRef leaf_;                 // holds the leaf of a value read one by one
  std::vector<std::uint32_t> order_;   // hit positions by ascending id
  std::vector<std::int64_t> ids_;      // their ids in that order
  std::vector<std::pair<std::int64_t, std::uint32_t>> by_id_;  // (id, hit position), sorted
  std::vector<std::pair<std::int64_t, HitOutcome>> known_;     // rows read by earlier rounds, by id
  std::vector<std::pair<std::int64_t, HitOutcome>> fresh_;     // scratch of remember_outcomes
  HeldLeaves held_leaves_;  // leaves of earlier rounds, while filters drop rows
  bool loaded_ = false;  // the index was loaded or built by this run, not taken from the cache
  // Whether `consider` keeps a row whose distance is NULL (at
  // `null_distance_`): the phases that meet such rows only there do (the
  // NULL rows below the index's largest id, the tail); the index's own rows
  // of that kind (zero vectors under cosine) are left to the NULL phase.
  bool keep_null_ = false;
  double null_distance_ = plan_.shape.nulls_last ? std::numeric_limits<double>::infinity()
                                                 : -std::numeric_limits<double>::infinity();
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
  // A query vector the engine cannot take is answered by the exact path, and
  // so is a zero cosine query, whose every distance is NULL.
  if (!ann_indexable(shape.query_vector, shape.dim)) return std::nullopt;
  if (shape.metric == static_cast<std::uint8_t>(AnnMetric::Cosine) &&
      std::ranges::all_of(shape.query_vector, [](float x) { return x == 0.0f; }))
    return std::nullopt;
  auto metric = ann_metric_from_code(shape.metric);
  if (!metric) return std::nullopt;
  RunPlan plan{shape, Value::vector(shape.query_vector), static_cast<sql::VectorMetric>(shape.metric), {}};
  plan.spec.filter_columns = shape.filter_columns;
  plan.spec.vector_column = static_cast<std::uint16_t>(shape.column);
  plan.spec.dim = shape.dim;
  plan.spec.metric = *metric;
  TopkRun run(ctx, stmt, table, plan);
  auto r = run.run(stmt);
  if (!r) return std::unexpected(r.error());
  return std::optional<sql::QueryResult>(std::move(*r));
}

}  // namespace quorvel::vector
