#pragma once
// Persisted sealed ANN segments. An encrypted region's index can be frozen
// into the database so that a cold process loads it instead of rebuilding:
// the plaintext (content fingerprint, engine configuration fingerprint, kind
// dictionary, encoded index) is sealed under a fresh segment key bound to a
// segment id drawn from the atom id sequence, stored in 1 MiB chunks of the
// table "__annseg_r{region}__{atom table}" (key 0: the chunk count, u32 LE;
// key n: chunk n as u32 BE), and the segment key lives wrapped in an atom key
// store slot owned by the segment id, named by the region's "annseg_" rows
// in memory_meta. Tombstoning that slot makes the segment unreadable.
//
// Loading proves the segment still describes the region's atoms (their
// content fingerprint) and opens none of them: the segment carries the
// index's vectors, and the entry's hits are filled once it is stored. A
// segment that cannot be used is refused with a short text, retired and
// rebuilt from a scan.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "crypto/blake3.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/sealed/sealed_ann.h"
#include "vector/ann_persist.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

inline constexpr std::size_t kSealedSegmentChunk = 1'048'576;

// The manifest a persist returns, the same for both kinds of region.
using AnnSegmentManifest = vector::AnnPersistManifest;

// ceil(length / 1 MiB).
std::uint64_t sealed_segment_chunk_count(std::uint64_t envelope_length) noexcept;

// Freezes the region's index: for a plaintext region the SQL engine's
// persistence of its embedding column, for an encrypted one a sealed segment
// replacing the previous one.
MemResult<AnnSegmentManifest> persist_ann_index(MemoryEngine& engine, std::string_view region);

// The SQL engine's persistence of a plaintext atom table's embedding column,
// committed under the memory write lock (waited for unless `cancel` trips):
// its write transaction would otherwise collide with a memory write. A write
// into the table between its build and its commit makes it build again under
// the lock.
MemResult<AnnSegmentManifest> persist_plaintext_ann_index(database::DatabaseCore& db, sql::Connection& conn,
                                                          std::string_view atom_table,
                                                          const core::CancelToken* cancel);

// What a load came to: no segment recorded, a usable entry, or a refusal.
struct SealedSegmentLoad {
  std::shared_ptr<SealedAnnIndexEntry> entry;  // loaded
  std::optional<std::string> refusal;          // refused
};
// Under the region's exclusive cache lock, inside the recall's session.
// Errors are failures (the caller stops); refusals are not.
MemResult<SealedSegmentLoad> load_sealed_ann_segment(sql::Connection& conn, MemoryEngine& engine,
                                                     const RegionHandle& handle, const AtomTableIdentity& identity,
                                                     std::uint64_t epoch, const core::CancelToken* cancel);

// How the region's ANN index is served now: for an encrypted region the
// sealed cache (none unless a fresh entry is held), for a plaintext one the
// SQL engine's cache of its embedding column.
struct AnnCacheReport {
  bool loaded = false;
  crypto::Blake3Digest segment_b3{};
  std::optional<std::string> refusal;
};
MemResult<std::optional<AnnCacheReport>> ann_cache_status(MemoryEngine& engine, std::string_view region);

}  // namespace quorvel::mem
