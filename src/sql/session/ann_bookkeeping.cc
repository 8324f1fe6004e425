#include "sql/session/ann_bookkeeping.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "database/database.h"
#include "sql/catalog/schema_cache.h"
#include "sql/session/session_state.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Marker updates read, copy and store entries; this keeps two commits'
// updates of one table from interleaving.
std::mutex g_marker_mutex;

std::atomic<AnnCoverageReader> g_coverage_reader{nullptr};

// Removed cached indexes, released after the marker lock is let go (the
// last holder of an index wipes its vectors).
using Released = std::vector<std::shared_ptr<void>>;

void drop_indexes(database::AnnCache& cache, std::string_view table, Released& released) {
  for (auto& e : cache.take_prefix(ann_index_prefix(table))) released.push_back(std::move(e));
}

// Whether some cached index of the table misses rows the history records as
// appended after its build.
bool some_index_stale(database::AnnCache& cache, std::string_view table, const AnnAppendHistory& history) {
  const AnnCoverageReader reader = g_coverage_reader.load(std::memory_order_acquire);
  for (const auto& e : cache.with_prefix(ann_index_prefix(table))) {
    if (reader == nullptr) return true;
    const AnnIndexCoverage c = reader(e);
    if (history.stale_for(c.generation, c.max_key)) return true;
  }
  return false;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <class T>
std::shared_ptr<const T> entry(database::AnnCache& cache, const std::string& key) {
  return std::static_pointer_cast<const T>(cache.get(key));
}

void mark_pending(database::AnnCache& cache, std::string_view table, std::uint64_t id) {
  const std::string key = ann_pending_key(table);
  auto copy = std::make_shared<AnnPendingSet>();
  if (auto old = entry<AnnPendingSet>(cache, key)) *copy = *old;
  if (std::find(copy->ids.begin(), copy->ids.end(), id) == copy->ids.end()) copy->ids.push_back(id);
  cache.put(key, std::move(copy));
}

void clear_pending(database::AnnCache& cache, std::string_view table, std::uint64_t id) {
  const std::string key = ann_pending_key(table);
  auto old = entry<AnnPendingSet>(cache, key);
  if (!old) return;
  auto copy = std::make_shared<AnnPendingSet>(*old);
  std::erase(copy->ids, id);
  if (copy->ids.empty())
    cache.erase(key);
  else
    cache.put(key, std::move(copy));
}

void invalidate(database::AnnCache& cache, std::string_view table, std::uint64_t generation, Released& released) {
  drop_indexes(cache, table, released);
  const std::string key = ann_dml_gen_key(table);
  std::uint64_t g = generation;
  if (auto old = entry<AnnDmlGeneration>(cache, key)) g = std::max(g, old->generation);
  cache.put(key, std::make_shared<AnnDmlGeneration>(AnnDmlGeneration{g}));
}

void record_failed(database::AnnCache& cache, std::string_view table, std::uint64_t id, Released& released) {
  drop_indexes(cache, table, released);
  const std::string key = ann_failed_commit_key(table);
  std::uint64_t v = id;
  if (auto old = entry<AnnFailedCommit>(cache, key)) v = std::max(v, old->id);
  cache.put(key, std::make_shared<AnnFailedCommit>(AnnFailedCommit{v}));
  clear_pending(cache, table, id);
}

bool clear_stale_failed(database::AnnCache& cache, std::string_view table, std::uint64_t id) {
  const std::string key = ann_failed_commit_key(table);
  auto old = entry<AnnFailedCommit>(cache, key);
  if (!old || old->id >= id) return false;
  cache.erase(key);
  return true;
}

// The build generations of the table's cached indexes, ascending.
std::vector<std::uint64_t> cached_build_generations(database::AnnCache& cache, std::string_view table) {
  std::vector<std::uint64_t> out;
  const AnnCoverageReader reader = g_coverage_reader.load(std::memory_order_acquire);
  if (reader == nullptr) return out;
  for (const auto& e : cache.with_prefix(ann_index_prefix(table))) out.push_back(reader(e).generation);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Records the append in the table's history and returns the history stored.
std::shared_ptr<const AnnAppendHistory> record_append(database::AnnCache& cache, std::string_view table,
                                                      std::uint64_t generation, std::int64_t key_min) {
  const std::string key = ann_append_history_key(table);
  auto h = std::make_shared<AnnAppendHistory>();
  if (auto old = entry<AnnAppendHistory>(cache, key)) *h = *old;
  std::vector<std::uint64_t> cached;
  if (h->pairs.size() >= AnnAppendHistory::kMaxPairs) cached = cached_build_generations(cache, table);
  h->record(generation, key_min, cached);
  cache.put(key, h);
  return h;
}

// The record of `built` in `lows` (ascending), or their end.
std::vector<AnnBuildLow>::const_iterator build_low_of(const std::vector<AnnBuildLow>& lows, std::uint64_t built) {
  auto at = std::lower_bound(lows.begin(), lows.end(), built,
                             [](const AnnBuildLow& l, std::uint64_t g) { return l.generation < g; });
  return at != lows.end() && at->generation == built ? at : lows.end();
}

}  // namespace

void AnnAppendHistory::record(std::uint64_t generation, std::int64_t min_key, std::span<const std::uint64_t> cached) {
  auto at = std::find_if(pairs.begin(), pairs.end(), [&](const AnnAppendEntry& e) { return e.generation >= generation; });
  if (at != pairs.end() && at->generation == generation)
    at->min_key = std::min(at->min_key, min_key);
  else
    pairs.insert(at, AnnAppendEntry{generation, min_key});
  while (pairs.size() > kMaxPairs) evict_oldest(cached);
}

void AnnAppendHistory::evict_oldest(std::span<const std::uint64_t> cached) {
  const AnnAppendEntry oldest = pairs.front();
  pairs.pop_front();
  // Only the build generations of indexes still cached keep their exact
  // key. A generation whose record was let go (or never made) while pairs
  // after it left is judged by the summary alone, which is never too lenient.
  std::vector<AnnBuildLow> lows;
  for (const std::uint64_t built : cached) {
    const auto had = build_low_of(build_lows, built);
    const bool known = had != build_lows.end();
    if (built < oldest.generation) {
      // The pair was appended after this build.
      const std::int64_t low = known ? had->low_key : built < evicted_max_gen ? evicted_min_key : oldest.min_key;
      lows.push_back({built, std::min(low, oldest.min_key)});
    } else if (known) {
      lows.push_back(*had);
    }
  }
  build_lows = std::move(lows);
  evicted_max_gen = std::max(evicted_max_gen, oldest.generation);
  evicted_min_key = has_evicted ? std::min(evicted_min_key, oldest.min_key) : oldest.min_key;
  has_evicted = true;
}

bool AnnAppendHistory::stale_for(std::uint64_t built, std::int64_t max_key) const noexcept {
  if (built < evicted_max_gen) {
    if (!has_evicted || max_key < 0) return true;
    const auto low = build_low_of(build_lows, built);
    if (max_key >= (low != build_lows.end() ? low->low_key : evicted_min_key)) return true;
  }
  return std::any_of(pairs.begin(), pairs.end(), [&](const AnnAppendEntry& e) {
    return built < e.generation && (max_key < 0 || e.min_key <= max_key);
  });
}

void set_ann_coverage_reader(AnnCoverageReader reader) noexcept {
  g_coverage_reader.store(reader, std::memory_order_release);
}

std::string ann_index_prefix(std::string_view table) { return "ann:" + lowered(table) + ":"; }
std::string ann_pending_key(std::string_view table) { return "ann_pending:" + lowered(table); }
std::string ann_failed_commit_key(std::string_view table) { return "ann_failed_commit:" + lowered(table); }
std::string ann_dml_gen_key(std::string_view table) { return "ann_dml_gen:" + lowered(table); }
std::string ann_append_history_key(std::string_view table) { return "ann_append_history:" + lowered(table); }

core::DbResult<std::uint64_t> commit_with_ann_markers(std::unique_ptr<txn::WriteTxn> write, SessionState& session,
                                                      database::AnnCache& cache) {
  SchemaCache& schema = session.schema();
  const bool nothing = schema.mark_exempt_tables.unguarded().empty() && schema.table_low_marks.unguarded().empty();
  if (nothing || schema.mark_exempt_tables.in_use() || schema.table_low_marks.in_use())
    return txn::WriteTxn::commit(std::move(write));
  std::vector<std::string> written(schema.mark_exempt_tables.unguarded().begin(),
                                   schema.mark_exempt_tables.unguarded().end());
  std::vector<std::pair<std::string, std::int64_t>> appended;
  for (const auto& [name, bits] : schema.table_low_marks.unguarded())
    appended.emplace_back(name, static_cast<std::int64_t>(bits));
  (void)schema.restore_guarded_sets(GuardedSets{});
  const std::uint64_t id = write->base_id;

  {
    std::lock_guard lock(g_marker_mutex);
    for (const auto& name : written) mark_pending(cache, name, id);
    for (const auto& [name, k] : appended) mark_pending(cache, name, id);
  }
  // Freshness is counted in committed transaction ids (what a snapshot's
  // committed slot carries), not in the manager's commit count that commit returns.
  std::shared_ptr<txn::TxnManager> manager = write->manager;
  auto committed = txn::WriteTxn::commit(std::move(write));
  Released released;  // declared before the lock: released after it
  std::lock_guard lock(g_marker_mutex);
  if (!committed) {
    for (const auto& name : written) record_failed(cache, name, id, released);
    for (const auto& [name, k] : appended) record_failed(cache, name, id, released);
    return committed;
  }
  const std::uint64_t g = manager->committed_slot()->txn_id;
  for (const auto& name : written) {
    clear_stale_failed(cache, name, id);
    invalidate(cache, name, g, released);
    clear_pending(cache, name, id);
  }
  for (const auto& [name, k] : appended) {
    // A failed commit before this one left the cached indexes untrusted; so
    // does an append below the keys an index covers.
    if (clear_stale_failed(cache, name, id) || some_index_stale(cache, name, *record_append(cache, name, g, k)))
      invalidate(cache, name, g, released);
    clear_pending(cache, name, id);
  }
  return committed;
}

}  // namespace quorvel::sql
