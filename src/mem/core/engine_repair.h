#pragma once
// The repairs that opening runs after the schema is in place, in this order:
// key-store reconciliation (region keys, then atom keys, each only with
// region keys enabled and its side file present), the idempotency-orphan
// pass, and the similarity-link reconciliation. Each is idempotent: a failed
// open leaves what was committed and the next open completes the work.
//
// Keys are the authority: a live key that no valid row names is destroyed,
// and a sealed row that no live key backs is deleted with its dependents.
// Nothing is ever re-bound: no row is pointed at another slot and no
// tombstone is undone.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mem/core/decode.h"
#include "mem/core/error.h"

namespace quorvel::sql {
class Connection;
}
namespace quorvel::database {
class DatabaseCore;
enum class SlotState : std::uint32_t;
}

namespace quorvel::mem {

class MemoryEngine;

// Tombstones live region slots that no committed region row binds.
MemStatus reconcile_region_keys(MemoryEngine& engine);
// Tombstones atom slots no row binds and deletes sealed rows no live key backs.
MemStatus reconcile_atom_keys(MemoryEngine& engine);
// Deletes idempotency records whose atom exists in none of its region's tables.
MemStatus remove_idempotency_orphans(sql::Connection& conn);
// Brings similar_to links in line with the similarity policies.
MemStatus reconcile_similarity_links(MemoryEngine& engine);

// --- pieces of the passes

// What a key slot says of the key a row names (owner id, generation). A
// slot's generation only grows, and only the engine writes records under the
// store's MAC: a slot past the row's generation proves the named key was
// destroyed (erased, perhaps reused since), so the row can never be opened
// again. A slot at or below the row's generation that does not hold the key
// is older than the row, which no crash can leave: the store was cut, rolled
// back or had older records put back, and the rows must not be judged by it.
enum class KeyEvidence : std::uint8_t { Live, Erased, Damaged };
KeyEvidence key_evidence(database::SlotState state, std::uint64_t slot_owner, std::uint64_t slot_generation,
                         std::uint64_t row_owner, std::uint64_t row_generation);
// The refusal of a Damaged slot (`RegionStoreCorrupt`), naming the slot, what
// it holds and the key the row names. `slot_word` is "atom slot" or "slot",
// `owner_word` "atom" or "region".
std::unexpected<MemError> key_store_damage(std::string_view slot_word, std::uint32_t slot,
                                           database::SlotState state, std::uint64_t slot_owner,
                                           std::uint64_t slot_generation, std::string_view owner_word,
                                           std::uint64_t row_owner, std::uint64_t row_generation);

// A region key as a region row names it.
struct RegionKeyName {
  std::int64_t region_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};
// Whether each named key is live in the region key store (false: erased),
// in order; fails without judging anything when a slot is damaged, out of
// bounds or unreadable.
MemResult<std::vector<bool>> region_keys_live(database::DatabaseCore& db, std::span<const RegionKeyName> names);

// (region id, atom ids) whose idempotency rows go, deleted in one transaction.
using OrphanIdempotencyRows = std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>;
MemStatus delete_orphan_idempotency_rows(sql::Connection& conn, const OrphanIdempotencyRows& orphans);

// Deletes the rows `all_ids` of one sealed atom table (whatever their region)
// and, for `dependent_ids` (atoms valid in no table), their idempotency,
// similarity and edge rows; one transaction. Id texts as ids_text renders them.
MemStatus delete_orphan_atom_rows(sql::Connection& conn, std::string_view table, std::string_view all_ids,
                                  std::string_view dependent_ids);

// The table a region's re-embed mark moves its atoms to, from its row's
// model_id and metadata values: none without a mark. The metadata must be
// NULL or text, the mark well formed, the model text, and a repair-phase
// mark must agree with the row.
MemResult<std::optional<std::string>> mark_target_table(std::int64_t region_id, std::uint16_t dim,
                                                        RegionMetric metric, bool encrypted,
                                                        const sql::Value& model_id, const sql::Value& metadata);

// Decimal ids joined by `sep`.
std::string ids_text(std::span<const std::int64_t> ids, std::string_view sep = ", ");

// "__annseg_r{region}__{sealed atom table}" back to its parts: only the
// canonical form (no sign but '-', no leading zero) of a sealed table name.
std::optional<std::pair<std::int64_t, std::string>> parse_segment_table_name(std::string_view name);

// The ids present in any of `tables` with that region id, 256 per probe.
MemResult<std::unordered_set<std::int64_t>> existing_atom_ids(sql::Connection& conn,
                                                               std::span<const std::string> tables,
                                                               std::int64_t region_id,
                                                               std::span<const std::int64_t> ids);
// The repair transaction: dangling links, then orphan sources (their owned
// edges, ownership rows and policies), then ownership rows without a policy.
MemStatus repair_similarity_links(sql::Connection& conn,
                                  std::span<const std::pair<std::int64_t, std::int64_t>> dangling,
                                  std::vector<std::int64_t> orphan_sources);

}  // namespace quorvel::mem
