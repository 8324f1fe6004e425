#pragma once
// Atom id operations of the reads: deciding which sealed rows of a result
// still hold a live per-atom key (one key-store batch per call), pinning a
// recall's atoms against erasure, and dropping hits already known. Id lists
// (`sorted_unique_ids`, `join_ids`) and liveness proofs (`require_live_atoms`)
// are shared with the writers (mem/new_atom.h, mem/live_atoms.h).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "crypto/keys.h"
#include "database/database.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"
#include "mem/core/sealed.h"
#include "sql/values/row_table.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// Per sealed row: its wrapped key when the key is live, else none.
using LiveAtomKeys = std::vector<std::optional<crypto::WrappedKey>>;

// The key references of rows [first, first + count) of `rows` (atom id in
// column 0), in row order, each validated as `decode_atom_key_ref` does.
MemResult<std::vector<AtomKeyRef>> decode_row_key_refs(const sql::RowTable& rows, std::size_t first,
                                                       std::size_t count, std::size_t slot_column,
                                                       std::size_t gen_column);

// One record per row of `rows` (atom id in column 0), in row order: live
// when the slot is Live for that atom at that generation. No rows, no store
// read. A missing key store is Invalid ("atom key store is missing for a
// non-empty encrypted region"); other store failures are Database.
MemResult<LiveAtomKeys> read_live_atom_keys(const sql::RowTable& rows, database::DatabaseCore& db,
                                                        std::size_t slot_column, std::size_t gen_column);
// The same for a range of rows [first, first + count) of `rows`.
MemResult<LiveAtomKeys> read_live_atom_keys(const sql::RowTable& rows, std::size_t first,
                                                        std::size_t count, database::DatabaseCore& db,
                                                        std::size_t slot_column, std::size_t gen_column);

// Pins the atoms behind an encrypted region's candidates after proving them
// live, one point read each; none for a plaintext region or no candidates.
MemResult<std::optional<database::AtomPinGuard>> pin_candidate_atoms(MemoryEngine& engine, std::string_view region,
                                                                     const RegionHandle& handle,
                                                                     std::span<const RecallCandidate> candidates);

// Removes, in place and in order, every hit whose id is in `ids`.
void drop_hits_in_set(std::vector<ProtectedHit>& hits, const std::unordered_set<std::int64_t>& ids);

}  // namespace quorvel::mem
