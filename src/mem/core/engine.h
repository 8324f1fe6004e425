#pragma once
// The memory engine over one open database: its tables live in the
// database's SQL tables, its region and atom keys in the database's key
// stores. Opening creates or checks the schema and repairs what interrupted
// operations left; several engines may be open over one database and learn of
// every key erasure through the listeners each registers.
//
// Locks, always in this order: the session lock (DatabaseCore's memory
// operation mutex), the write lock (its memory write mutex, taken by every
// change of memory rows or keys), one region's KeyLifecycleGuard, then the
// core's pin-map and key-store mutexes. The registry's mutex is held only for
// single map operations, never while taking a KeyLifecycleGuard. Embedders,
// rerankers and plaintext reads after pinning run under no engine lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/embedder.h"
#include "mem/core/error.h"
#include "mem/core/registry.h"
#include "mem/core/sealed_content.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

class ConnectionPool;

// Holds the session lock (and, once asked, the write lock) of a database and
// the items removed while they are held; releasing it unlocks first, then
// drops the items in the order they were queued.
class EngineSessionGuard {
 public:
  explicit EngineSessionGuard(database::DatabaseCore& db);
  // Waits for the session lock unless `cancel` trips first; held() tells.
  EngineSessionGuard(database::DatabaseCore& db, const core::CancelToken* cancel);
  ~EngineSessionGuard() { release(); }
  EngineSessionGuard(const EngineSessionGuard&) = delete;
  EngineSessionGuard& operator=(const EngineSessionGuard&) = delete;

  bool held() const noexcept { return session_.owns_lock(); }
  bool holds_write() const noexcept { return write_.owns_lock(); }
  // The cancellation error when the constructor gave up its wait.
  MemStatus wait_status() const;
  // Takes the write lock, after the session lock already held.
  void lock_write();
  // The same, giving up the wait with the cancellation error when `cancel`
  // trips first (or when the session wait was given up already).
  MemStatus lock_write(const core::CancelToken* cancel);
  // Gives the write lock back, keeping the session lock.
  void unlock_write() {
    if (write_.owns_lock()) write_.unlock();
  }
  void defer(database::DeferredDrop item) { deferred_.push_back(std::move(item)); }
  // What key-store calls hand their listeners' leftovers to.
  std::vector<database::DeferredDrop>& deferred() noexcept { return deferred_; }
  void release();

 private:
  database::DatabaseCore& db_;
  std::unique_lock<std::mutex> session_;
  std::unique_lock<std::mutex> write_;
  std::vector<database::DeferredDrop> deferred_;
};

// Waits for `mutex` unless `cancel` trips first (the cancellation error).
MemStatus lock_unless_cancelled(std::unique_lock<std::mutex>& lock, std::mutex& mutex,
                                const core::CancelToken* cancel);

enum class RerankStrategy : std::uint8_t { Rrf, Replace };

// The engine's reranker, if one is set.
struct RerankerSetting {
  RerankerPtr reranker;
  RerankStrategy strategy = RerankStrategy::Rrf;
  float rrf_k = 20.0f;
};

// One atom's accesses as recall records them in this engine only.
struct AccessTally {
  std::int64_t last_access_micros = 0;
  std::uint32_t count = 0;
};

// What a region records about itself, read from its row.
struct RegionIdentity {
  std::string name;
  std::uint16_t dim = 0;
  RegionMetric metric{};
  bool encrypted = false;
  std::string model_id;
};

// The two keys an encrypted attachment keeps, derived from its region key.
struct RegionKeys {
  SharedKey32 atom_wrap_key;
  SharedKey32 identity_mac_key;
};

class MemoryEngine : public std::enable_shared_from_this<MemoryEngine> {
  struct PrivateTag {};

 public:
  // Creates or checks the schema and runs the repairs; takes over `db`.
  static MemResult<std::shared_ptr<MemoryEngine>> open(std::shared_ptr<database::DatabaseCore> db);

  MemoryEngine(PrivateTag, std::shared_ptr<database::DatabaseCore> db);
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;
  // Stops and joins the threads its attachments' indexes started before
  // anything is released: whoever lets go of the last engine reference lets
  // go of its database reference too, so closing the last handle closes the file.
  ~MemoryEngine();

  const std::shared_ptr<database::DatabaseCore>& db() const noexcept { return db_; }
  RegionRegistry& registry() noexcept { return *registry_; }
  // The idle connections operations take theirs from (open_connection).
  ConnectionPool& connections() noexcept { return *connections_; }

  // Creates the region, or attaches the existing compatible one; the region id.
  MemResult<std::int64_t> create_region(std::string_view name, EmbedderPtr embedder);
  MemResult<std::int64_t> create_encrypted_region(std::string_view name, EmbedderPtr embedder);
  // None when no such region exists; needs no attachment.
  MemResult<std::optional<RegionIdentity>> region_identity(std::string_view name);

  // The attachment of a folded name, else RegionNotFound or RegionNotAttached.
  MemResult<RegionHandle> attached_region(std::string_view folded_name);

  // The wrapped region key of an encrypted row whose slot is live for it,
  // else RegionForgotten.
  MemResult<crypto::SecretBytes<40>> check_region_key_live(std::string_view name, const RegionRow& row);
  MemResult<RegionKeys> region_keys(std::string_view name, const RegionRow& row);
  // The highest atom id of the region in `table` (0 for none), one grouped
  // query per table and commit.
  MemResult<std::int64_t> region_max_atom_id(sql::Connection& conn, const std::string& table,
                                             std::int64_t region_id, const core::CancelToken* cancel);
  // The high-water mark an attachment of the stored region starts from.
  MemResult<std::int64_t> attach_high_water(sql::Connection& conn, const RegionRow& stored,
                                            const core::CancelToken* cancel);
  // Records what that grouped query would answer for `table` at commit
  // `stamp`, found by a scan that read every row of the table at that commit
  // (the reconciliation at open does): an attachment before the next commit
  // then needs no query of its own.
  void seed_region_max_atom_ids(const std::string& table, std::uint64_t stamp,
                                std::unordered_map<std::int64_t, std::int64_t> max_ids);
  // A region's content fingerprint, found by the reconciliation at open over
  // its rows in `table`, left for the region's first segment load.
  void seed_sealed_content(const std::string& table, std::int64_t region_id, SealedContentSeed seed);
  // What was left for the region in `table`, taken: asked for once.
  std::optional<SealedContentSeed> take_sealed_content(const std::string& table, std::int64_t region_id);

  // Engine-wide reranker (read under the shared side).
  std::shared_mutex& reranker_mutex() noexcept { return reranker_mutex_; }
  std::optional<RerankerSetting>& reranker_slot() noexcept { return reranker_; }
  // region id -> atom id -> tally.
  std::mutex& access_tallies_mutex() noexcept { return tallies_mutex_; }
  std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, AccessTally>>& access_tallies() noexcept {
    return tallies_;
  }

 private:
  class RegionDetacher;
  class SealedCacheDropper;
  struct HighWaterRecord {
    std::uint64_t commit_stamp = 0;
    std::unordered_map<std::int64_t, std::int64_t> max_ids;
  };

  MemResult<std::int64_t> create_or_attach_region(std::string_view name, EmbedderPtr embedder, bool encrypted,
                                                  const core::CancelToken* cancel);

  // Declared in reverse of their release order: the database reference goes
  // first, then the registry, the listeners, the reranker and the two maps.
  std::mutex tallies_mutex_;
  std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, AccessTally>> tallies_;
  std::mutex high_water_mutex_;
  std::unordered_map<std::string, HighWaterRecord> high_water_cache_;
  std::mutex content_seeds_mutex_;
  std::map<std::pair<std::string, std::int64_t>, SealedContentSeed> content_seeds_;
  std::shared_mutex reranker_mutex_;
  std::optional<RerankerSetting> reranker_;
  std::shared_ptr<database::AtomErasureListener> atom_listener_;
  std::shared_ptr<database::RegionListener> region_listener_;
  std::shared_ptr<RegionRegistry> registry_;
  std::shared_ptr<database::DatabaseCore> db_;
  // Its connections hold the database too: they go just before db_.
  std::shared_ptr<ConnectionPool> connections_;
};

using MemoryEnginePtr = std::shared_ptr<MemoryEngine>;

// A repair-phase mark must name the stored model, dimension and metric.
MemStatus check_repair_mark(const ReembedMark& mark, std::string_view stored_model, std::uint16_t stored_dim,
                            RegionMetric stored_metric, std::int64_t region_id);

// After an operation failed with RegionNotFound or RegionForgotten: detaches
// the entry if it still names `region_id`, dropping it once `guard` releases.
void detach_stale_region_after_error(MemoryEngine& engine, std::string_view name, std::int64_t region_id,
                                     const MemError& error, EngineSessionGuard& guard);

// The trimmed model id, refusing an empty one and the placeholders.
MemResult<std::string> validate_model_id(std::string_view model_id);

// What an embedder asks of a region: its dimension (1 to kMaxDim), metric
// and checked model id.
struct EmbedderShape {
  std::uint64_t dim = 0;
  RegionMetric metric = RegionMetric::Cosine;
  std::string model;
};
MemResult<EmbedderShape> embedder_shape(const Embedder& embedder);
// Whether an attached entry still describes the stored row.
bool entry_matches_row(const RegionEntry& e, const RegionRow& row);
// The request against what a region already is: dimension, metric, model.
MemStatus compare_region_shape(const std::string& name, std::uint16_t have_dim, RegionMetric have_metric,
                               const std::string& have_model, const EmbedderShape& want);

// `count` consecutive ids from a memory_meta sequence, inside the caller's
// transaction; the first of them.
MemResult<std::int64_t> allocate_id_range(sql::Connection& conn, std::string_view key, std::int64_t count);

// The atom tables a region's rows may be in: its own, then the re-embedding
// target while a mark names another.
MemResult<std::vector<std::string>> region_atom_tables(sql::Connection& conn, const RegionRow& row);

}  // namespace quorvel::mem
