#pragma once
// Forgetting atoms. In an encrypted region every atom is sealed under its own
// key, so forgetting destroys those keys first (one flushed, read-back
// tombstone batch of the atom key store) and only then deletes the rows and
// everything hanging on them in one transaction that cancellation cannot
// stop: once the keys are gone nothing in the file can open the atoms, even
// if the row deletion fails, and repeating the forget finishes it. In a
// plaintext region forgetting is a logical delete of the same rows. What was
// destroyed comes back as an `ErasureReceipt`.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "database/database.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/registry.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// One atom key proven destroyed: its slot went from Live at old_gen to a
// tombstone at new_gen = old_gen + 1.
using SlotErasure = database::SlotErasure;

inline constexpr std::string_view kErasureAlgorithm = "AES-256-KW(RFC3394)";
inline constexpr std::uint32_t kWrappedAtomKeySize = 40;
extern const std::string_view kErasureScopeCaveat;

struct ErasureReceipt {
  std::vector<SlotErasure> slots_erased;  // in the order the key query returned the atoms
  std::vector<std::int64_t> immutable_skipped;  // ascending, unique
  std::string algorithm;  // kErasureAlgorithm for an encrypted region, else empty
  std::string scope_caveat;
  std::uint64_t rows_deleted = 0;
  std::uint64_t erased_count = 0;
  std::uint32_t wrapped_key_size = 0;
  bool cryptographic_erasure = false;
  // The key store was flushed and every tombstone read back: what a
  // successful tombstone batch that wrote anything guarantees.
  bool readback_confirmed = false;
  bool fsync = false;
};

ErasureReceipt make_erasure_receipt(bool encrypted, std::vector<SlotErasure> slots, std::uint64_t rows_deleted,
                                    std::vector<std::int64_t> immutable_skipped);

// Id lists are written into statements at most this many at a time.
inline constexpr std::size_t kIdListChunk = 4096;
// Calls `fn(chunk)` for consecutive chunks of at most kIdListChunk ids; the
// first failure stops the walk.
MemStatus for_each_id_chunk(std::span<const std::int64_t> ids,
                            const std::function<MemStatus(std::span<const std::int64_t>)>& fn);

// Removes the immutable atoms of the region from `ids` in place (order and
// duplicates of the others kept); the removed ids ascending and unique.
MemResult<std::vector<std::int64_t>> filter_immutable_atoms(sql::Connection& conn, std::int64_t region_id,
                                                            std::string_view atom_table,
                                                            std::vector<std::int64_t>& ids,
                                                            const core::CancelToken* cancel);

// Which dependent tables an erasure clears besides the idempotency records
// and the typed edges (a database without them still erases).
struct ErasureTables {
  bool similarity_policies = true;
  bool similarity_edges = true;
};

struct AtomErasure {
  std::uint64_t rows_deleted = 0;
  std::vector<SlotErasure> slots;
};

// The erasure proper, under the caller's session and write locks, after its
// region checks: for an encrypted region the key references of the listed
// atoms of the region are read and refused if any atom is pinned; then the
// last cancellation check; then the region's sealed segment key is retired,
// the atom keys tombstoned in one batch and the rows deleted in one
// transaction no cancellation interrupts. A plaintext region deletes in one
// transaction. Ids of no atom of the region are ignored, duplicates count once.
MemResult<AtomErasure> erase_listed_atoms(database::DatabaseCore& db, sql::Connection& conn, EngineSessionGuard& guard,
                                          std::int64_t region_id, std::string_view atom_table, bool encrypted,
                                          std::span<const std::int64_t> ids, ErasureTables tables,
                                          const core::CancelToken* cancel);

// Forgets atoms of an attached region; immutable ones are skipped unless forced.
MemResult<ErasureReceipt> forget(MemoryEngine& engine, std::string_view region, std::span<const std::int64_t> ids,
                                 bool force);
// The erasure of a fixed, non-empty id list with no immutable filtering;
// `name` is folded. Takes both locks and revalidates the handle.
MemResult<AtomErasure> erase_atoms(MemoryEngine& engine, std::string_view name, const RegionHandle& handle,
                                   std::span<const std::int64_t> ids, const core::CancelToken* cancel);
// Forgets the atoms and, transitively, every atom of the region derived from
// them (at most 10,000 in all); an immutable member refuses the whole set
// unless forced.
MemResult<ErasureReceipt> forget_cascade(MemoryEngine& engine, std::string_view region,
                                         std::span<const std::int64_t> ids, bool force);
// The model-free forget: the region found by its stored row, the dependent
// tables checked before anything is erased.
MemResult<ErasureReceipt> maintenance_forget(const std::shared_ptr<database::DatabaseCore>& db,
                                             std::string_view region, std::span<const std::int64_t> ids, bool force);

}  // namespace quorvel::mem
