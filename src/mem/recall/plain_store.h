#pragma once
// What a plaintext region's recall reads of its candidate rows, kept in
// memory beside the SQL ANN index of the region's atom table: every atom's
// kind, text, payload and plain columns, and the raw vectors of the atoms
// above the index's largest id. A recall answered from it gives exactly the
// candidates the candidate statement gives, without reading their rows:
// the index is searched as the statement's ANN top-k searches it (the same
// rounds, filters and cut), the rows' tests are made on the held fields,
// and the exact distances come from the index's vectors (l2, inner) or, for
// cosine, whose index holds normalised vectors, are the search's scores,
// within a known bound, the few that decide the answer being read exactly
// from the table.
//
// The store mirrors one cached SQL index entry: it serves only while the
// database's ANN cache would hand that very entry to the statement (any
// change to the table's rows but an append above the index's largest id
// retires the entry), and re-reads the rows above that id whenever the
// table changed since it last read them. It is filled on a thread of its own
// after a recall ran the statement, held by the region's key guard like an
// encrypted region's index, and dropped with it. Appends while it fills are
// read as a filled store reads them; a fill gives up only when the index it
// mirrors is retired meanwhile.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"
#include "mem/core/registry.h"
#include "mem/sealed/sealed_ann.h"
#include "vector/ann_sql.h"

namespace quorvel::mem {

// The atoms above the mirrored index's largest id, as read at one stamp of
// the atom table.
struct PlainStoreTail {
  std::pair<std::uint64_t, std::uint64_t> stamp{};
  SealedHitStore hits;             // the region's atoms among them
  std::vector<std::int64_t> ids;   // their ids, ascending
  std::vector<float> vectors;      // their vectors, dim each, in that order
  std::vector<std::uint8_t> null;  // whose vector is NULL
  bool overflow = false;           // the statement would rebuild the index instead
};

class PlainRecallStore final : public SealedAnnEntry {
 public:
  // The SQL index mirrored; in a store not filled, one found to hold rows
  // the store cannot mirror (no fill starts while the cache holds it).
  vector::AnnCacheEntryPtr ann;
  std::string cache_key;
  SealedHitStore hits;           // the region's atoms up to the index's largest id
  // The index's internal point of each of them, by its position in `hits`.
  std::vector<std::uint32_t> point_at;
  // Cosine only, by position in `hits`: the factor that turns the index's
  // normalised vector back into the stored one, bit for bit, or NaN where
  // none was found (empty when none was found for any). With it the exact
  // distance is computed, not read.
  std::vector<double> cosine_scale;
  std::shared_ptr<const PlainStoreTail> tail;  // replaced whole under the guard's exclusive lock
  bool ready = false;                          // filled; until then the statement answers
  std::atomic<bool> fill_ended{false};         // the fill ran to its end, filled or not

  // The fill, while it runs; declared last, so that it is stopped before
  // anything it fills is released.
  BackgroundHitFill fill;

  bool holds_any_atom(std::span<const std::int64_t> sorted_ids) const override;
  // The fill holds the database: the engine stops and joins it before it
  // lets go of anything, as it does a sealed index's.
  void stop_background_work() noexcept override { fill.stop(); }
};

// Distances a plaintext recall's candidates hold: exact, or (cosine) within
// kApproxDistanceError of the exact f32 value, flagged.
inline constexpr float kApproxDistanceError = 1.0f / (1 << 20);

// The candidates come without their payloads (JSON null), which only the
// hits fusion keeps need: fuse_plain_store_pool puts them in from the store.
struct PlainStorePool {
  std::vector<RecallCandidate> candidates;
  std::vector<std::uint8_t> approximate;  // by position
  std::shared_ptr<const PlainRecallStore> store;
  std::shared_ptr<const PlainStoreTail> tail;
};

// The pool the candidate statement would give, from the region's store;
// none when the store cannot give it (not filled, no longer mirroring the
// cached index, a query it does not serve), in which case the statement
// runs and the caller calls start_plain_store_fill afterwards.
MemResult<std::optional<PlainStorePool>> plain_store_pool(MemoryEngine& engine, std::string_view region,
                                                          const RegionHandle& handle, const RecallQuery& query,
                                                          std::span<const float> vector,
                                                          const core::CancelToken* cancel);

// Whether the store may serve this query at all (no payload filter, no read
// budget in force).
bool plain_store_serves(const RecallQuery& query);

// Starts filling the region's store on a thread of its own unless a fill
// runs or a ready store still mirrors the cached index.
void start_plain_store_fill(MemoryEngine& engine, const RegionHandle& handle);

// Fusion of a store pool: the approximate distances that can change the k
// best, or the pool's range, are read exactly first, so the hits are those
// of the statement's exact distances.
MemResult<std::vector<ProtectedHit>> fuse_plain_store_pool(MemoryEngine& engine, std::string_view region,
                                                           const RegionHandle& handle, PlainStorePool pool,
                                                           std::span<const float> vector, const FusionWeights& weights,
                                                           std::int64_t anchor, std::uint64_t k,
                                                           const core::CancelToken* cancel);

namespace testing {
// On by default. Off: every plaintext recall runs the candidate statement
// and no fill starts; a store already filled stays, so that tests can hold
// the two paths' answers side by side.
void set_plain_store_enabled(bool on) noexcept;
// Whether the region's store is filled.
bool plain_store_ready(const RegionHandle& handle);
// Whether a fill of the region's store runs.
bool plain_store_filling(const RegionHandle& handle);
// Fills the stores have started since the process started.
std::uint64_t plain_store_fills() noexcept;
// Runs `hook` on each fill's thread once the fill has read the rows, before
// it checks that the cache still holds the index it read them against
// (empty: none).
void set_plain_store_fill_hook(std::function<void()> hook);
// Pools the stores have given since the process started.
std::uint64_t plain_store_pools() noexcept;
// Exact cosine distances computed from the index's vectors rather than read
// from the table, since the process started.
std::uint64_t plain_store_computed_distances() noexcept;
}  // namespace testing

}  // namespace quorvel::mem
