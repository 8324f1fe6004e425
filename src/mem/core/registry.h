#pragma once
// The regions one engine has attached: each a `RegionEntry` (embedder, keys,
// high-water mark, the guard over its sealed index) under its folded name in
// the engine's `RegionRegistry`. Operations work on a `RegionHandle`, a cheap
// copy that shares the entry's fields, and check it against the stored row
// before use, since another engine may have changed the region meanwhile.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/secure.h"
#include "mem/core/decode.h"
#include "mem/core/embedder.h"
#include "mem/core/error.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// The in-memory index sealed recall keeps over a region's decrypted atoms;
// the guard below only holds it, and erasure asks it which atoms it holds.
class SealedAnnEntry {
 public:
  virtual ~SealedAnnEntry() = default;
  // Whether any of the ids (ascending, unique) is in the index.
  virtual bool holds_any_atom(std::span<const std::int64_t> sorted_ids) const = 0;
  // Stops the work the index runs on threads of its own and waits until it
  // has ended (those threads hold the database).
  virtual void stop_background_work() noexcept {}
};

// A sealed index that can follow a committed insertion without a rebuild:
// true when it was at `expected` and now stands at `next`.
class RestampableSealedCache {
 public:
  virtual ~RestampableSealedCache() = default;
  virtual bool restamp(std::uint64_t expected, std::uint64_t next) = 0;
};

// Readers-writer lock over one attachment's optional sealed index: readers
// of the index hold it shared; whatever changes the region's sealed atoms or
// their keys takes it exclusively, briefly, to discard or replace the index.
class KeyLifecycleGuard {
 public:
  std::shared_lock<std::shared_timed_mutex> lock_shared() { return std::shared_lock(mutex_); }
  std::unique_lock<std::shared_timed_mutex> lock_exclusive() { return std::unique_lock(mutex_); }
  // Exclusive once free within `wait` (readers are not kept out while it
  // waits); otherwise a lock that owns nothing.
  std::unique_lock<std::shared_timed_mutex> lock_exclusive_within(std::chrono::milliseconds wait) {
    return std::unique_lock(mutex_, wait);
  }
  // Shared once no writer holds it within `wait`; otherwise owns nothing.
  std::shared_lock<std::shared_timed_mutex> lock_shared_within(std::chrono::milliseconds wait) {
    return std::shared_lock(mutex_, wait);
  }
  // Under one of the locks above.
  std::shared_ptr<SealedAnnEntry>& cache() noexcept { return cache_; }
  // Takes the index out under the exclusive lock, leaving none.
  std::shared_ptr<SealedAnnEntry> take_cache();

 private:
  std::shared_timed_mutex mutex_;
  std::shared_ptr<SealedAnnEntry> cache_;
};

using SharedKey32 = std::shared_ptr<const crypto::Key32>;

// The last region check that passed, by the root stamp (root page and the
// transaction that wrote it) the regions table had before its row was read:
// while the committed table keeps that stamp, the row is the one checked, so
// a check outside a transaction reads the stamp instead of the row. The
// region key's slot is still read from its store every time.
struct RegionCheckMemo {
  std::mutex mutex;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp;
  std::string name;
  std::optional<std::uint32_t> rsk_slot;
  std::optional<std::uint64_t> rsk_gen;
};

// One attachment. Shared fields are shared by the entry and all its handles.
struct RegionEntry {
  EmbedderPtr embedder;
  std::shared_ptr<const std::string> model_id;  // validated, trimmed
  std::shared_ptr<KeyLifecycleGuard> key_guard;
  // The highest atom id known for the region; only ever raised. Read by
  // sealed recall alone: a plaintext region's is not looked up when it is
  // attached and starts at 0.
  std::shared_ptr<std::atomic<std::int64_t>> high_water;
  // None: every check reads the row.
  std::shared_ptr<RegionCheckMemo> check_memo;
  std::int64_t region_id = 0;
  SharedKey32 atom_wrap_key;     // encrypted regions only
  SharedKey32 identity_mac_key;  // exactly when atom_wrap_key is
  std::uint16_t dim = 0;
  RegionMetric metric{};

  bool encrypted() const noexcept { return atom_wrap_key != nullptr; }
  // Raises the high-water mark to at least `id`.
  void raise_high_water(std::int64_t id) const noexcept;
};

class MemoryEngine;

// What operations receive: the entry's fields and the atom table they name.
struct RegionHandle : RegionEntry {
  std::string atom_table;

  // Checks the handle against its memory_regions row inside the connection's
  // snapshot or transaction: a row gone, renamed or of another mode is
  // RegionNotFound, a dead region key RegionForgotten; a changed shape or
  // model, or a pending re-embedding (unless `allow_repair_phase` and the mark
  // is in its repair phase), is Invalid.
  MemStatus revalidate(MemoryEngine& engine, sql::Connection& conn, std::string_view name,
                       bool allow_repair_phase) const;
  // The same first thing in a write transaction the connection has just
  // begun: no commit can land while it is open, so until it writes, its view
  // of the regions table is the committed one and the remembered check holds.
  MemStatus revalidate_at_write_start(MemoryEngine& engine, sql::Connection& conn, std::string_view name) const;

 private:
  MemStatus check_row(MemoryEngine& engine, sql::Connection& conn, std::string_view name, bool allow_repair_phase,
                      bool may_remember) const;
};

// An entry taken out of a registry with its sealed index; dropped only once
// the engine session lock is released.
struct DetachedRegion {
  std::shared_ptr<SealedAnnEntry> cache;
  RegionEntry entry;
  std::int64_t region_id = 0;
};

class RegionRegistry {
 public:
  std::optional<RegionHandle> get(std::string_view name) const;
  // The entry itself, for comparing it with a stored row.
  std::optional<RegionEntry> entry(std::string_view name) const;
  // Replaces any entry under the name; the previous one comes back detached
  // (its sealed index taken out).
  std::optional<DetachedRegion> insert(std::string name, RegionEntry entry);
  // With `expected_region_id`, only an entry of that region is removed.
  std::optional<DetachedRegion> remove(std::string_view name, std::optional<std::int64_t> expected_region_id);
  // The entry of a region id, whatever its name (erasure of its key).
  std::optional<DetachedRegion> remove_region_id(std::int64_t region_id);
  // The guard of every entry.
  std::vector<std::shared_ptr<KeyLifecycleGuard>> key_guards() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RegionEntry> map_;
};

// Region names are folded to lower case, ASCII letters only.
std::string fold_region_name(std::string_view name);

}  // namespace quorvel::mem
