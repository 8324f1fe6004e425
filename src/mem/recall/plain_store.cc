#include "mem/recall/plain_store.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "ann/build_timer.h"
#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/new_atom.h"
#include "mem/core/read_limits.h"
#include "mem/core/region_read.h"
#include "mem/core/statement.h"
#include "mem/recall/fusion.h"
#include "mem/recall/recall.h"
#include "sql/eval/structured_ops.h"
#include "sql/exec/sort/sort.h"
#include "sql/json/json.h"
#include "sql/session/connection.h"
#include "sql/values/key_encoding.h"
#include "txn/read_txn.h"
#include "vector/ann_topk_exec.h"

namespace quorvel::mem {

namespace {

// On unless a test turns it off to hold the statement's answer beside the store's.
std::atomic<bool> g_store_enabled{true};
std::atomic<std::uint64_t> g_store_pools{0};
std::atomic<std::uint64_t> g_computed_distances{0};
std::atomic<std::uint64_t> g_fills_started{0};
std::mutex g_fill_hook_mutex;
std::function<void()> g_fill_hook;

void run_fill_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_fill_hook_mutex);
    hook = g_fill_hook;
  }
  if (hook) hook();
}

// The statement's pool for a query of k: max(4k, 4096), written as a LIMIT.
std::uint64_t store_pool_size(std::uint64_t k) noexcept {
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::max(k >= kMaxLimit / 4 ? kMaxLimit : 4 * k, std::uint64_t{4096});
}

// The SQL index of the region's atom table as the candidate statement finds it.
struct AnnTarget {
  std::string key;
  vector::AnnIndexIdentity identity;
  sql::Collation region_collation = sql::Collation::Binary;
  sql::Collation kind_collation = sql::Collation::Binary;
  std::size_t region_attribute = 0, kind_attribute = 0;
};

std::optional<AnnTarget> ann_target(sql::Connection& conn, const RegionHandle& handle) {
  auto table = conn.table_schema(handle.atom_table);
  if (!table) return std::nullopt;
  const auto& map = table->column_map();
  const auto column = map.find("embedding");
  const auto region = map.find("region_id");
  const auto kind = map.find("kind");
  if (!column || !region || !kind) return std::nullopt;
  auto spec = vector::ann_index_spec_for(*table, *column);
  if (!spec) return std::nullopt;
  auto identity = vector::AnnIndexIdentity::from_spec(*spec, *table);
  if (!identity) return std::nullopt;
  AnnTarget t;
  const auto& filters = spec->filter_columns;
  const auto r = std::find(filters.begin(), filters.end(), *region);
  const auto k = std::find(filters.begin(), filters.end(), *kind);
  // The statement narrows the index by region and kind; another index shape
  // is left to it.
  if (r == filters.end() || k == filters.end()) return std::nullopt;
  t.region_attribute = static_cast<std::size_t>(r - filters.begin());
  t.kind_attribute = static_cast<std::size_t>(k - filters.begin());
  t.region_collation = table->columns()[*region].key_collation;
  t.kind_collation = table->columns()[*kind].key_collation;
  t.key = vector::ann_cache_key(table->name(), spec->vector_column, spec->metric);
  t.identity = std::move(*identity);
  return t;
}

std::string collated_key(const sql::Value& v, sql::Collation c) {
  sql::ByteBuffer enc;
  sql::encode_key_value_collated(v, c, enc);
  return std::string(enc.begin(), enc.end());
}

// The atom table's root stamp and the cached index the statement would use
// now; none when it would load or build one.
struct CurrentIndex {
  std::pair<std::uint64_t, std::uint64_t> stamp{};
  vector::AnnCacheEntryPtr ann;
};

std::optional<CurrentIndex> current_index(database::DatabaseCore& db, const RegionHandle& handle,
                                          const AnnTarget& target) {
  txn::ReadTxn snap = db.begin_read();
  auto stamp = vector::read_table_root_stamp(snap, handle.atom_table);
  if (!stamp || !*stamp) return std::nullopt;
  CurrentIndex out;
  out.stamp = **stamp;
  out.ann = vector::usable_cached_ann_entry(db.ann_cache(), target.key, handle.atom_table, target.identity, snap);
  if (!out.ann) return std::nullopt;
  return out;
}

// "id, kind, payload, text_content, score, confidence, created_at,
// expires_at, NULL, 0.0, immutable": the candidate row's shape (its distance
// NULL), then region_id and embedding.
constexpr std::string_view kStoreColumns =
    "id, kind, payload, text_content, score, confidence, created_at, expires_at, NULL, 0.0, immutable, region_id, "
    "embedding";

// Reads the table's rows above `after` in id order, a chunk per statement in
// one snapshot, handing each to `row` (its error ends the read; false stops
// it early).
template <class F>
MemStatus read_rows_above(sql::Connection& conn, std::string_view table, std::int64_t after,
                          const core::CancelToken* cancel, F&& row) {
  const std::string sql = fmt::format("SELECT {} FROM {} WHERE id > $1 ORDER BY id LIMIT {}", kStoreColumns, table,
                                      kRowChunk);
  std::int64_t from = after;
  bool going = true;
  return read_row_chunks(conn, cancel, [&]() -> MemResult<bool> {
    if (!going) return false;
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const sql::Value params[] = {sql::Value::integer(from)};
    auto rows = query(conn, sql, params);
    if (!rows) return mem_fail(std::move(rows.error()));
    const sql::RowTable& t = rows->rows;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::span<const sql::Value> r = t[i];
      auto id = value_as_i64(r[0]);
      if (!id) return mem_fail(std::move(id.error()));
      from = *id;
      auto more = row(*id, r);
      if (!more) return mem_fail(std::move(more.error()));
      if (!*more) {
        going = false;
        return false;
      }
    }
    return t.size() == kRowChunk;
  });
}

// Puts a candidate row (the store's shape) of the region in `hits`.
MemStatus keep_row(SealedHitStore& hits, std::int64_t id, std::span<const sql::Value> row) {
  auto c = decode_recall_candidate_row(row.first(11));
  if (!c) return mem_fail(std::move(c.error()));
  hits.put(id, c->kind, c->text, c->payload,
           StoredAtomFields{c->importance, c->confidence, c->created_at, c->expires_at, c->immutable});
  return {};
}

// The rows above the index's largest id, counted as the statement counts
// its tail (every row of the table), those of the region kept.
MemResult<std::shared_ptr<PlainStoreTail>> read_tail(sql::Connection& conn, const RegionHandle& handle,
                                                     const vector::AnnCacheEntry& ann,
                                                     std::pair<std::uint64_t, std::uint64_t> stamp,
                                                     const core::CancelToken* cancel) {
  auto tail = std::make_shared<PlainStoreTail>();
  tail->stamp = stamp;
  const auto m = static_cast<std::int64_t>(ann.index.snapshot_max());
  std::uint64_t seen = 0;
  auto st = read_rows_above(conn, handle.atom_table, m, cancel,
                            [&](std::int64_t id, std::span<const sql::Value> r) -> MemResult<bool> {
                              if (vector::ann_tail_overflows(++seen, ann.index.len())) {
                                tail->overflow = true;
                                return false;
                              }
                              auto region = value_as_i64(r[11]);
                              if (!region) return mem_fail(std::move(region.error()));
                              if (*region != handle.region_id) return true;
                              if (auto k = keep_row(tail->hits, id, r); !k) return mem_fail(std::move(k.error()));
                              tail->ids.push_back(id);
                              const sql::Value& v = r[12];
                              const bool null = v.is_null() || !v.is(sql::ValueKind::Vector) ||
                                                v.as_vector().size() != handle.dim;
                              tail->null.push_back(null ? 1 : 0);
                              if (null) tail->vectors.resize(tail->vectors.size() + handle.dim, 0.0f);
                              else tail->vectors.insert(tail->vectors.end(), v.as_vector().begin(), v.as_vector().end());
                              return true;
                            });
  if (!st) return mem_fail(std::move(st.error()));
  return tail;
}

bool is_this(const std::weak_ptr<SealedAnnEntry>& weak, const std::shared_ptr<SealedAnnEntry>& held) {
  return held && !weak.owner_before(held) && !held.owner_before(weak);
}

// The guard's exclusive lock, waited for a few milliseconds at a time
// until `stop` trips (the store's release, which stops the fill, may be
// waiting on whoever holds it).
std::unique_lock<std::shared_timed_mutex> exclusive_until_stopped(KeyLifecycleGuard& g,
                                                                  const core::CancelToken& stop) {
  auto l = g.lock_exclusive_within(std::chrono::milliseconds(5));
  while (!l.owns_lock() && !stop.is_cancelled()) l = g.lock_exclusive_within(std::chrono::milliseconds(5));
  return l;
}

// The distance the candidate statement's distance column gives for `d`.
MemResult<std::optional<float>> column_distance(std::optional<double> d) {
  if (!d) return std::optional<float>{};
  return decode_stored_opt_f32(sql::Value::real(*d));
}

sql::VectorMetric sql_metric(RegionMetric m) noexcept {
  return static_cast<sql::VectorMetric>(static_cast<std::uint8_t>(region_ann_metric(m)));
}

// One pool candidate before it is materialised: NULL-distance rows carry
// the NULL place (-infinity) in `distance`.
struct Ranked {
  double distance = 0;
  std::int64_t id = 0;
  bool null = false;
  bool approximate = false;
  bool tail = false;
  std::uint32_t pos = 0;  // in the store's hits, or the tail's
};

std::weak_ordering compare_ranked(const Ranked& a, const Ranked& b) noexcept {
  if (auto o = sql::compare_distances(a.distance, b.distance); o != 0) return o;
  return a.id <=> b.id;
}

// Rows' exact distances, in double as the statement orders by them (none:
// NULL), by id. The distance column a candidate shows is column_distance of it.
using ExactDistances = std::vector<std::pair<std::int64_t, std::optional<double>>>;

// Exact distances of `ids` (ascending, distinct) from the table, by id.
MemResult<ExactDistances> exact_distances_sorted(sql::Connection& conn, const RegionHandle& handle,
                                                 std::span<const float> vector, std::span<const std::int64_t> ids) {
  ExactDistances out;
  if (ids.empty()) return out;
  const char* op = handle.metric == RegionMetric::L2 ? "<->" : handle.metric == RegionMetric::Inner ? "<#>" : "<=>";
  const sql::Value params[] = {sql::Value::vector(vector)};
  for (std::size_t at = 0; at < ids.size(); at += kRowChunk) {
    const auto part = ids.subspan(at, std::min(kRowChunk, ids.size() - at));
    auto rows = query(conn,
                      fmt::format("SELECT id, embedding {} $1 FROM {} WHERE id IN ({})", op, handle.atom_table,
                                  join_ids(part)),
                      params);
    if (!rows) return mem_fail(std::move(rows.error()));
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      const std::span<const sql::Value> r = rows->rows[i];
      auto id = value_as_i64(r[0]);
      if (!id) return mem_fail(std::move(id.error()));
      if (r[1].is(sql::ValueKind::Real)) {
        out.emplace_back(*id, r[1].as_real());
        continue;
      }
      auto d = decode_stored_opt_f32(r[1]);  // NULL, or the error another type gives
      if (!d) return mem_fail(std::move(d.error()));
      out.emplace_back(*id, *d);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

MemResult<ExactDistances> exact_distances(sql::Connection& conn, const RegionHandle& handle,
                                          std::span<const float> vector, std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return exact_distances_sorted(conn, handle, vector, ids);
}

// The exact distances of `ids` (ascending, distinct) read from the table, in
// shares of at least `per_share` rows on the pool's threads.
MemResult<ExactDistances> read_exact_distances(MemoryEngine& engine, std::string_view region,
                                               const RegionHandle& handle, std::span<const float> vector,
                                               std::span<const std::int64_t> ids, std::size_t per_share) {
  if (ids.empty()) return ExactDistances{};
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t shares = std::clamp<std::size_t>(ids.size() / per_share, 1, threads);
  auto read = [&](std::span<const std::int64_t> part) {
    return run_region_read(engine, region, handle, [&](sql::Connection& conn) {
      return exact_distances_sorted(conn, handle, vector, part);
    });
  };
  if (shares == 1) return read(ids);
  std::vector<std::optional<MemResult<ExactDistances>>> parts(shares);
  tbb::parallel_for(std::size_t{0}, shares, [&](std::size_t s) {
    const std::size_t from = s * ids.size() / shares, to = (s + 1) * ids.size() / shares;
    parts[s].emplace(read(std::span<const std::int64_t>(ids).subspan(from, to - from)));
  });
  ExactDistances out;
  out.reserve(ids.size());
  for (auto& part : parts) {
    if (!*part) return mem_fail(std::move(part->error()));
    out.insert(out.end(), (*part)->begin(), (*part)->end());
  }
  return out;
}

// The factor that gives `stored` back from `normalised` (the index's copy
// of it, each element divided by the root of the sum of squares, in double,
// and rounded): that root when multiplying by it and rounding returns every
// element bit for bit, else NaN. It holds for most vectors of unit length
// and of small integers, seldom for others.
double cosine_scale_of(std::span<const float> stored, std::span<const float> normalised) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  if (stored.size() != normalised.size()) return kNone;
  double s = -0.0;
  for (const float x : stored) s += static_cast<double>(x) * static_cast<double>(x);
  if (!(s > 0.0) || !std::isfinite(s)) return kNone;
  const double root = std::sqrt(s);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const float back = static_cast<float>(static_cast<double>(normalised[i]) * root);
    if (std::bit_cast<std::uint32_t>(back) != std::bit_cast<std::uint32_t>(stored[i])) return kNone;
  }
  return root;
}

// The exact distance of row `id` computed as the statement's `<=>` computes
// it, from the stored vector the index's copy and the scale give back; none
// when the store has no such scale for the row.
std::optional<std::optional<double>> computed_cosine_distance(const PlainRecallStore& store, std::int64_t id,
                                                              std::span<const float> vector, double query_squares,
                                                              std::vector<float>& scratch) {
  if (store.cosine_scale.empty()) return std::nullopt;
  const auto pos = store.hits.position(id);
  if (!pos || *pos >= store.cosine_scale.size() || *pos >= store.point_at.size()) return std::nullopt;
  const double scale = store.cosine_scale[*pos];
  const std::uint32_t point = store.point_at[*pos];
  if (std::isnan(scale) || point == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const std::span<const float> normalised = store.ann->index.engine().points.vector(point);
  scratch.resize(normalised.size());
  for (std::size_t i = 0; i < normalised.size(); ++i)
    scratch[i] = static_cast<float>(static_cast<double>(normalised[i]) * scale);
  return sql::vector_distance(sql::VectorMetric::Cosine, scratch, vector, query_squares);
}

// The exact distances of `ids`: computed where the store can, the rest read
// in region reads of their own, in shares on the pool's threads when there
// are enough rows (each row is a table page of its own to authenticate and
// decrypt, which is most of the read's time).
MemResult<ExactDistances> exact_distances_shared(MemoryEngine& engine, std::string_view region,
                                                 const RegionHandle& handle, const PlainRecallStore& store,
                                                 std::span<const float> vector, std::vector<std::int64_t> ids) {
  constexpr std::size_t kRowsPerShare = 16;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ExactDistances computed;
  if (!store.cosine_scale.empty()) {
    const double query_squares = sql::vector_sum_of_squares(vector);
    std::vector<float> scratch;
    std::size_t kept = 0;
    for (const std::int64_t id : ids) {
      if (auto d = computed_cosine_distance(store, id, vector, query_squares, scratch)) computed.emplace_back(id, *d);
      else ids[kept++] = id;
    }
    ids.resize(kept);
    g_computed_distances.fetch_add(computed.size(), std::memory_order_relaxed);
  }
  auto read = read_exact_distances(engine, region, handle, vector, ids, kRowsPerShare);
  if (!read) return mem_fail(std::move(read.error()));
  if (computed.empty()) return read;
  ExactDistances out;
  out.reserve(computed.size() + read->size());
  std::merge(computed.begin(), computed.end(), read->begin(), read->end(), std::back_inserter(out),
             [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

bool PlainRecallStore::holds_any_atom(std::span<const std::int64_t> sorted_ids) const {
  if (!ready) return false;
  return std::any_of(sorted_ids.begin(), sorted_ids.end(), [&](std::int64_t id) {
    return hits.contains(id) || (tail && tail->hits.contains(id));
  });
}

bool plain_store_serves(const RecallQuery& query) {
  return !query.payload_filter && !current_read_budget(ReadStack::Scan);
}

void start_plain_store_fill(MemoryEngine& engine, const RegionHandle& handle) {
  if (handle.encrypted() || !handle.key_guard || !g_store_enabled.load(std::memory_order_relaxed)) return;
  const std::shared_ptr<database::DatabaseCore> db = engine.db();
  std::shared_ptr<PlainRecallStore> store;
  std::shared_ptr<SealedAnnEntry> old;
  {
    auto lock = handle.key_guard->lock_exclusive();
    std::shared_ptr<SealedAnnEntry>& held = handle.key_guard->cache();
    if (auto* s = dynamic_cast<PlainRecallStore*>(held.get())) {
      if (!s->ready && !s->fill_ended.load(std::memory_order_acquire)) return;  // filling
      // Filled from, or found unable to mirror, the index the cache still
      // holds: the statement ran for another reason. A fill that gave up
      // for any other reason (the index changed while it read) holds no
      // index, and a new one starts.
      if (s->ann &&
          std::static_pointer_cast<const vector::AnnCacheEntry>(db->ann_cache().get(s->cache_key)) == s->ann)
        return;
    }
    store = std::make_shared<PlainRecallStore>();
    old = std::exchange(held, store);
  }
  old.reset();  // outside the lock: a store's release joins its finished fill
  const std::weak_ptr<SealedAnnEntry> weak_store = store;
  const std::weak_ptr<KeyLifecycleGuard> weak_guard = handle.key_guard;
  RegionHandle region;
  region.atom_table = handle.atom_table;
  region.region_id = handle.region_id;
  region.dim = handle.dim;
  region.metric = handle.metric;
  // The store outlives its fill (its release joins the fill first).
  PlainRecallStore* const filled = store.get();
  g_fills_started.fetch_add(1, std::memory_order_relaxed);
  store->fill.start([weak_store, weak_guard, db, filled, region = std::move(region)](const core::CancelToken& stop) {
    struct Ended {
      PlainRecallStore* s;
      ~Ended() { s->fill_ended.store(true, std::memory_order_release); }
    } ended{filled};
    auto conn = open_connection(db);
    if (!conn) return;
    auto target = ann_target(**conn, region);
    if (!target) return;
    auto before = current_index(*db, region, *target);
    if (!before) return;
    // Under the guard, if the store is still the region's.
    auto with_store = [&](auto&& body) {
      const std::shared_ptr<KeyLifecycleGuard> guard = weak_guard.lock();
      if (!guard) return;
      auto lock = exclusive_until_stopped(*guard, stop);
      if (!lock.owns_lock() || stop.is_cancelled() || !is_this(weak_store, guard->cache())) return;
      body(static_cast<PlainRecallStore&>(*guard->cache()));
    };
    // Rows of the index the statement cannot read from the index alone: no
    // store mirrors this index, and none is filled again while it is cached.
    if (!before->ann->unindexed.empty()) {
      with_store([&](PlainRecallStore& s) {
        s.ann = before->ann;
        s.cache_key = target->key;
      });
      return;
    }
    const vector::AnnCacheEntry& ann = *before->ann;
    const auto m = static_cast<std::int64_t>(ann.index.snapshot_max());
    // Under cosine, each row's vector is checked against the index's copy as
    // it goes by (the rows come in id order, as do these points).
    const bool cosine = region.metric == RegionMetric::Cosine;
    std::vector<std::pair<std::int64_t, std::uint32_t>> points_by_id;
    std::vector<std::pair<std::int64_t, double>> scales;
    if (cosine) {
      const auto& ids = ann.index.ids();
      points_by_id.reserve(ids.size());
      for (std::size_t p = 0; p < ids.size(); ++p)
        points_by_id.emplace_back(static_cast<std::int64_t>(ids[p]), static_cast<std::uint32_t>(p));
      std::sort(points_by_id.begin(), points_by_id.end());
    }
    std::size_t next_point = 0;
    SealedHitStore hits;
    auto st = read_rows_above(**conn, region.atom_table, std::numeric_limits<std::int64_t>::min(), &stop,
                              [&](std::int64_t id, std::span<const sql::Value> r) -> MemResult<bool> {
                                if (id > m) return false;
                                auto rid = value_as_i64(r[11]);
                                if (!rid) return mem_fail(std::move(rid.error()));
                                if (*rid != region.region_id) return true;
                                if (auto k = keep_row(hits, id, r); !k) return mem_fail(std::move(k.error()));
                                if (!cosine || !r[12].is(sql::ValueKind::Vector)) return true;
                                while (next_point < points_by_id.size() && points_by_id[next_point].first < id) ++next_point;
                                if (next_point < points_by_id.size() && points_by_id[next_point].first == id) {
                                  const double scale = cosine_scale_of(
                                      r[12].as_vector(), ann.index.engine().points.vector(points_by_id[next_point].second));
                                  if (!std::isnan(scale)) scales.emplace_back(id, scale);
                                }
                                return true;
                              });
    if (!st) return;
    points_by_id = {};
    // The rows above the index, labelled with the stamp read before them: a
    // commit during their read leaves that stamp behind, and the first recall
    // reads them again (the table's stamp never comes back to an old value).
    auto latest = current_index(*db, region, *target);
    if (!latest || latest->ann != before->ann) return;
    auto tail = read_tail(**conn, region, ann, latest->stamp, &stop);
    if (!tail) return;
    run_fill_hook();
    // While the cache still hands the statement the index read against, every
    // commit since it was built appended rows above its largest id (any other
    // change retires it): the rows read up to that id are the index's, at
    // whatever state of the table they were read. Appends meanwhile (the
    // agent remembering what its recall found) are the tail's, read as a
    // filled store reads them; only a changed index makes the fill give up.
    auto after = current_index(*db, region, *target);
    if (!after || after->ann != before->ann) return;
    hits.shrink_to_fit();
    std::vector<std::uint32_t> point_at(hits.size(), std::numeric_limits<std::uint32_t>::max());
    const auto& ids = ann.index.ids();
    for (std::size_t p = 0; p < ids.size(); ++p) {
      if ((p & 4095) == 0 && stop.is_cancelled()) return;
      if (auto pos = hits.position(static_cast<std::int64_t>(ids[p]))) point_at[*pos] = static_cast<std::uint32_t>(p);
    }
    // Left empty when no row has a scale: every distance is then read.
    std::vector<double> cosine_scale;
    if (!scales.empty()) {
      cosine_scale.assign(hits.size(), std::numeric_limits<double>::quiet_NaN());
      for (const auto& [id, scale] : scales)
        if (auto pos = hits.position(id)) cosine_scale[*pos] = scale;
      scales = {};
    }
    with_store([&](PlainRecallStore& s) {
      s.ann = before->ann;
      s.cache_key = target->key;
      s.hits = std::move(hits);
      s.point_at = std::move(point_at);
      s.cosine_scale = std::move(cosine_scale);
      s.tail = std::move(*tail);
      s.ready = true;
    });
    // The chunks were read into this thread's heap: its free pages go back.
    conn->reset();
    release_free_memory();
  });
}

MemResult<std::optional<PlainStorePool>> plain_store_pool(MemoryEngine& engine, std::string_view region,
                                                          const RegionHandle& handle, const RecallQuery& query,
                                                          std::span<const float> vector,
                                                          const core::CancelToken* cancel) {
  using None = std::optional<PlainStorePool>;
  if (handle.encrypted() || !handle.key_guard || !plain_store_serves(query) ||
      !g_store_enabled.load(std::memory_order_relaxed))
    return None();
  // A zero cosine query measures nothing: the statement orders by id.
  if (handle.metric == RegionMetric::Cosine && is_zero_vector(vector)) return None();
  std::shared_ptr<PlainRecallStore> store;
  {
    auto lock = handle.key_guard->lock_shared();
    store = std::dynamic_pointer_cast<PlainRecallStore>(handle.key_guard->cache());
    if (!store || !store->ready) return None();
  }
  const std::int64_t now = now_micros();
  ann::BuildTimer timer("plain store");
  return run_region_read(engine, region, handle, [&](sql::Connection& conn) -> MemResult<None> {
    timer.mark("region read");
    auto target = ann_target(conn, handle);
    if (!target || target->key != store->cache_key) return None();
    auto current = current_index(*engine.db(), handle, *target);
    if (!current || current->ann != store->ann) return None();
    std::shared_ptr<const PlainStoreTail> tail;
    {
      auto lock = handle.key_guard->lock_shared();
      tail = store->tail;
    }
    if (tail->stamp != current->stamp) {
      auto fresh = read_tail(conn, handle, *store->ann, current->stamp, cancel);
      if (!fresh) return mem_fail(std::move(fresh.error()));
      auto again = current_index(*engine.db(), handle, *target);
      if (!again || again->stamp != current->stamp || again->ann != store->ann) return None();
      tail = *fresh;
      auto lock = handle.key_guard->lock_exclusive();
      if (handle.key_guard->cache().get() == store.get()) store->tail = tail;
    }
    if (tail->overflow) return None();
    timer.mark("index check");

    std::vector<std::int64_t> superseded;
    if (!query.include_superseded) {
      auto ids = read_superseded_ids(conn, handle, now);
      if (!ids) return mem_fail(std::move(ids.error()));
      superseded = std::move(*ids);
    }
    timer.mark("superseded");
    const vector::AnnCacheEntry& ann = *store->ann;
    std::vector<std::string> kind_keys;
    for (const std::string& kind : query.kinds) kind_keys.push_back(collated_key(sql::Value::text(kind), target->kind_collation));
    std::sort(kind_keys.begin(), kind_keys.end());
    kind_keys.erase(std::unique(kind_keys.begin(), kind_keys.end()), kind_keys.end());
    // The row tests the statement makes: its kind (the index filter, tested
    // again on the row), expiry and supersession.
    auto passes = [&](const SealedHitStore::View& h, std::int64_t id) -> bool {
      if (!kind_keys.empty() &&
          !std::binary_search(kind_keys.begin(), kind_keys.end(),
                              collated_key(sql::Value::text(std::string(h.kind)), target->kind_collation)))
        return false;
      if (h.fields->expires_at && !(*h.fields->expires_at > now)) return false;
      return !std::binary_search(superseded.begin(), superseded.end(), id);
    };
    const std::uint64_t needed = store_pool_size(query.k);
    const auto m = static_cast<std::int64_t>(ann.index.snapshot_max());
    const sql::VectorMetric metric = sql_metric(handle.metric);
    const double query_squares = sql::vector_sum_of_squares(vector);
    const bool cosine = handle.metric == RegionMetric::Cosine;
    std::vector<Ranked> ranked;

    // The NULL-distance rows below the index's largest id, first.
    std::uint64_t nulls = 0;
    for (std::int64_t id : ann.null_distance) {
      if (nulls >= needed || id > m) break;
      auto pos = store->hits.position(id);
      if (!pos || !passes(store->hits.at(*pos), id)) continue;
      ranked.push_back({-std::numeric_limits<double>::infinity(), id, true});
      ranked.back().pos = *pos;
      ++nulls;
    }

    // The index, searched as the statement searches it.
    if (nulls < needed) {
      const std::uint64_t want = needed - nulls;
      std::vector<ann::FilterConstraint> filter;
      bool contributes = true;
      auto constrain = [&](std::size_t attribute, std::vector<std::string> keys) {
        std::vector<std::uint32_t> codes;
        for (const std::string& k : keys)
          if (auto it = ann.dictionaries[attribute].find(k); it != ann.dictionaries[attribute].end())
            codes.push_back(it->second);
        if (codes.empty()) contributes = false;
        filter.emplace_back(attribute, std::move(codes));
      };
      constrain(target->region_attribute,
                {collated_key(sql::Value::integer(handle.region_id), target->region_collation)});
      if (contributes && !kind_keys.empty()) constrain(target->kind_attribute, kind_keys);
      if (contributes) {
        const ann::VexilFilter vf = ann::VexilFilter::create(std::move(filter));
        const std::uint64_t n = std::max<std::uint64_t>(ann.index.len(), 1);
        const bool settle_ties = !ann.index.engine().is_graph_searched();
        std::uint64_t r = std::min(n, settle_ties && want != UINT64_MAX ? want + 1 : want);
        std::vector<Ranked> out;
        while (true) {
          if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
          const std::uint64_t ef = std::max<std::uint64_t>(r > UINT64_MAX / 4 ? UINT64_MAX : 4 * r, ann.index.beam_width());
          auto hits = ann.index.search(vector, r, ef, vf);
          if (!hits) return fail_invalid(fmt::format("ANN search failed: {}", hits.error().text()));
          timer.mark("ann search");
          out.clear();
          std::optional<float> boundary;
          for (std::size_t i = 0; i < hits->size(); ++i) {
            if (boundary && (*hits)[i].second > *boundary) break;
            const auto id = static_cast<std::int64_t>((*hits)[i].first);
            auto pos = store->hits.position(id);
            if (!pos || !passes(store->hits.at(*pos), id) ||
                std::binary_search(ann.null_distance.begin(), ann.null_distance.end(), id))
              continue;
            // A cosine score is the index's distance between the normalised
            // vectors, computed in double and rounded to f32 once: within
            // the bound of the exact distance (each normalised component is
            // one rounding off, and the norms divide out).
            out.push_back({cosine ? static_cast<double>((*hits)[i].second) : 0.0, id, false, cosine});
            out.back().pos = *pos;
            if (out.size() == want) {
              if (!settle_ties) break;
              boundary = (*hits)[i].second;
            }
          }
          const bool more = hits->size() == r && r < n;
          if (more && (out.size() < want || (settle_ties && hits->back().second <= *boundary))) {
            r = std::min(n, r > UINT64_MAX / 2 ? UINT64_MAX : 2 * r);
            continue;
          }
          break;
        }
        timer.mark("search");
        // The exact distances of l2 and inner from the index's vectors, which
        // are the stored ones (a cosine distance is the search's score).
        if (!cosine) {
          const ann::PointStore& points = ann.index.engine().points;
          for (Ranked& c : out) {
            const std::uint32_t point = store->point_at[c.pos];
            if (point == std::numeric_limits<std::uint32_t>::max()) return None();
            auto d = sql::vector_distance(metric, points.vector(point), vector, query_squares);
            if (!d) return None();
            c.distance = *d;
          }
        }
        ranked.insert(ranked.end(), out.begin(), out.end());
      }
    }

    timer.mark("distances");
    // The rows above the index's largest id, exactly.
    for (std::size_t i = 0; i < tail->ids.size(); ++i) {
      const std::int64_t id = tail->ids[i];
      auto pos = tail->hits.position(id);
      if (!pos || !passes(tail->hits.at(*pos), id)) continue;
      Ranked c{0, id};
      c.tail = true;
      c.pos = *pos;
      std::optional<double> d;
      if (!tail->null[i])
        d = sql::vector_distance(metric,
                                 std::span<const float>(tail->vectors.data() + i * handle.dim, handle.dim), vector,
                                 query_squares);
      if (d) c.distance = *d;
      else {
        c.distance = -std::numeric_limits<double>::infinity();
        c.null = true;
      }
      ranked.push_back(c);
    }
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

    // The statement's order and cut. Approximate distances near the cut are
    // read exactly first, in double as the statement orders them (rows whose
    // f32 distances tie may not tie there), so the cut falls where it does.
    auto by_order = [](const Ranked& a, const Ranked& b) { return compare_ranked(a, b) < 0; };
    std::stable_sort(ranked.begin(), ranked.end(), by_order);
    if (ranked.size() > needed) {
      const double edge = ranked[needed - 1].distance;
      std::vector<std::int64_t> near;
      for (const Ranked& c : ranked)
        if (c.approximate && std::fabs(c.distance - edge) <= 4.0 * kApproxDistanceError) near.push_back(c.id);
      if (!near.empty()) {
        auto exact = exact_distances(conn, handle, vector, near);
        if (!exact) return mem_fail(std::move(exact.error()));
        for (Ranked& c : ranked) {
          if (!c.approximate) continue;
          auto it = std::lower_bound(exact->begin(), exact->end(), c.id,
                                     [](const auto& e, std::int64_t v) { return e.first < v; });
          if (it == exact->end() || it->first != c.id) continue;
          if (!it->second) return None();
          c.distance = *it->second;
          c.approximate = false;
        }
        std::stable_sort(ranked.begin(), ranked.end(), by_order);
      }
      ranked.resize(needed);
    }

    PlainStorePool pool;
    pool.candidates.reserve(ranked.size());
    pool.approximate.reserve(ranked.size());
    auto view = [&](const Ranked& r) { return r.tail ? tail->hits.at(r.pos) : store->hits.at(r.pos); };
    // Each hit's texts are on their way a few candidates ahead of the copy.
    constexpr std::size_t kAhead = 4;
    for (std::size_t i = 0; i < std::min(kAhead, ranked.size()); ++i) __builtin_prefetch(view(ranked[i]).kind.data());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if ((i & 255) == 0)
        if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      if (i + kAhead < ranked.size()) __builtin_prefetch(view(ranked[i + kAhead]).kind.data());
      const Ranked& r = ranked[i];
      const SealedHitStore::View h = view(r);
      auto d = column_distance(r.null ? std::nullopt : std::optional<double>(r.distance));
      if (!d) return mem_fail(std::move(d.error()));
      RecallCandidate c;
      c.id = r.id;
      c.kind.assign(h.kind);
      c.text.assign(h.text);
      c.importance = h.fields->score;
      c.confidence = h.fields->confidence;
      c.created_at = h.fields->created_at;
      c.expires_at = h.fields->expires_at;
      c.immutable = h.fields->immutable;
      c.distance = *d;
      pool.candidates.push_back(std::move(c));
      pool.approximate.push_back(r.approximate ? 1 : 0);
    }
    pool.store = store;
    pool.tail = tail;
    g_store_pools.fetch_add(1, std::memory_order_relaxed);
    timer.mark("materialise");
    return std::optional<PlainStorePool>(std::move(pool));
  });
}

MemResult<std::vector<ProtectedHit>> fuse_plain_store_pool(MemoryEngine& engine, std::string_view region,
                                                           const RegionHandle& handle, PlainStorePool pool,
                                                           std::span<const float> vector, const FusionWeights& w,
                                                           std::int64_t anchor, std::uint64_t k,
                                                           const core::CancelToken* cancel) {
  std::vector<RecallCandidate>& cands = pool.candidates;
  std::vector<std::uint8_t>& approx = pool.approximate;
  auto any_approximate = [&] { return std::find(approx.begin(), approx.end(), 1) != approx.end(); };
  // Reads the exact distances of the flagged candidates.
  auto refine = [&](const std::vector<std::size_t>& at) -> MemStatus {
    if (at.empty()) return {};
    std::vector<std::int64_t> ids;
    for (std::size_t i : at) ids.push_back(cands[i].id);
    auto exact = exact_distances_shared(engine, region, handle, *pool.store, vector, std::move(ids));
    if (!exact) return mem_fail(std::move(exact.error()));
    for (std::size_t i : at) {
      auto it = std::lower_bound(exact->begin(), exact->end(), cands[i].id,
                                 [](const auto& e, std::int64_t v) { return e.first < v; });
      // A row gone meanwhile keeps what the store read.
      if (it != exact->end() && it->first == cands[i].id) {
        auto d = column_distance(it->second);
        if (!d) return mem_fail(std::move(d.error()));
        cands[i].distance = *d;
      }
      approx[i] = 0;
    }
    return {};
  };
  auto distance_range = [&] {
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (const RecallCandidate& c : cands)
      if (c.distance) {
        lo = std::min(lo, *c.distance);
        hi = std::max(hi, *c.distance);
      }
    return std::pair{lo, hi};
  };
  // The pool's nearest and farthest: every approximate distance that may be
  // either.
  auto ends = [&] {
    const auto [lo, hi] = distance_range();
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < cands.size(); ++i)
      if (approx[i] && cands[i].distance &&
          (*cands[i].distance <= lo + 2 * kApproxDistanceError || *cands[i].distance >= hi - 2 * kApproxDistanceError))
        at.push_back(i);
    return at;
  };
  // Every approximate candidate whose score is within reach of the k-th
  // best. With exact ends (`ends_slack` 1), a candidate left approximate is
  // below all of the k best, whatever its exact distance; approximate ends
  // can each move a distance's normalised score as far again.
  auto within_reach = [&](float ends_slack) {
    const std::vector<float> scores = fuse_scores(cands, w, anchor);
    const auto [lo, hi] = distance_range();
    const float range = std::max(hi - lo, std::numeric_limits<float>::epsilon());
    const float weight_sum = std::fabs(w.semantic) + std::fabs(w.keyword) + std::fabs(w.recency) + std::fabs(w.importance);
    const float reach = std::fabs(w.semantic) * (2 * ends_slack * kApproxDistanceError / range + 1.0f / (1 << 21)) +
                        weight_sum / (1 << 20);
    std::vector<std::size_t> at;
    if (k >= cands.size() || !std::isfinite(reach)) {
      for (std::size_t i = 0; i < cands.size(); ++i)
        if (approx[i]) at.push_back(i);
      return at;
    }
    std::vector<float> sorted = scores;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k - 1), sorted.end(),
                     std::greater<float>());
    const float kth = sorted[k - 1];
    for (std::size_t i = 0; i < cands.size(); ++i)
      if (approx[i] && !(scores[i] < kth - 2 * reach)) at.push_back(i);
    return at;
  };
  if (any_approximate()) {
    // Both sets in one read, the second as the approximate ends place it:
    // what is read here is what the exact steps below would read, or more,
    // so they seldom find anything left.
    std::vector<std::size_t> first = ends(), second = within_reach(2);
    first.insert(first.end(), second.begin(), second.end());
    std::sort(first.begin(), first.end());
    first.erase(std::unique(first.begin(), first.end()), first.end());
    if (auto r = refine(first); !r) return mem_fail(std::move(r.error()));
  }
  if (any_approximate())
    if (auto r = refine(ends()); !r) return mem_fail(std::move(r.error()));
  if (any_approximate())
    if (auto r = refine(within_reach(1)); !r) return mem_fail(std::move(r.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  std::vector<ProtectedHit> hits = fuse_and_rank(std::move(cands), w, anchor, k);
  // The payloads of the hits kept.
  for (ProtectedHit& h : hits) {
    AtomHit& hit = h.hit();
    auto held = pool.store->hits.find(hit.id);
    if (!held) held = pool.tail->hits.find(hit.id);
    auto payload = sql::parse_json_text(held->payload);
    if (!payload) return fail_invalid(fmt::format("stored payload is invalid JSON: {}", json_reader_message(payload.error())));
    hit.payload = std::move(*payload);
  }
  return hits;
}

namespace testing {

void set_plain_store_enabled(bool on) noexcept { g_store_enabled.store(on, std::memory_order_relaxed); }

std::uint64_t plain_store_pools() noexcept { return g_store_pools.load(std::memory_order_relaxed); }

std::uint64_t plain_store_computed_distances() noexcept {
  return g_computed_distances.load(std::memory_order_relaxed);
}

void set_plain_store_fill_hook(std::function<void()> hook) {
  std::lock_guard lock(g_fill_hook_mutex);
  g_fill_hook = std::move(hook);
}

std::uint64_t plain_store_fills() noexcept { return g_fills_started.load(std::memory_order_relaxed); }

bool plain_store_filling(const RegionHandle& handle) {
  auto lock = handle.key_guard->lock_shared();
  const auto* s = dynamic_cast<const PlainRecallStore*>(handle.key_guard->cache().get());
  return s != nullptr && !s->fill_ended.load(std::memory_order_acquire);
}

bool plain_store_ready(const RegionHandle& handle) {
  auto lock = handle.key_guard->lock_shared();
  const auto* s = dynamic_cast<const PlainRecallStore*>(handle.key_guard->cache().get());
  return s != nullptr && s->ready;
}

}  // namespace testing

}  // namespace quorvel::mem
