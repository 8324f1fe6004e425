#pragma once
// Deleting atom rows with everything that hangs on them, and retiring the key
// of an encrypted region's persisted sealed ANN segment: the segment still
// holds the vectors of atoms that a write changes or erases, so every such
// write destroys its key (cryptographic erasure), drops its table and removes
// the three memory_meta rows ("annseg_slot:{id}", "annseg_gen:{id}",
// "annseg_id:{id}") that record it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mem/core/error.h"
#include "mem/core/sealed.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

class EngineSessionGuard;

struct SealedSegmentKey {
  std::uint32_t slot = 0;
  std::uint64_t gen = 0;
  std::int64_t id = 0;
};

// "annseg_{field}:{region}" as an INTEGER, else none.
MemResult<std::optional<std::int64_t>> read_annseg_meta(sql::Connection& conn, std::int64_t region_id,
                                                        std::string_view field);
// None unless all three rows are there; then range-checked.
MemResult<std::optional<SealedSegmentKey>> read_sealed_segment_key(sql::Connection& conn, std::int64_t region_id);
// Whether any encrypted atom table holds a row with this id.
MemResult<bool> atom_id_in_use(sql::Connection& conn, std::int64_t id);
// In a write transaction of its own; an absent table counts as dropped.
MemStatus drop_sealed_segment_table(database::DatabaseCore& db, const std::string& table);
MemStatus delete_sealed_segment_meta(sql::Connection& conn, std::int64_t region_id);
// "__annseg_r{region}__{atom table}".
std::string sealed_segment_table_name(std::int64_t region_id, std::string_view atom_table);
// Destroys the segment's key (unless a live atom owns that slot), drops its
// table and deletes its rows. Runs inside the caller's session lock, with no
// write transaction open on this thread; repeatable until it succeeds.
MemStatus retire_sealed_ann_segment_key(database::DatabaseCore& db, sql::Connection& conn, std::int64_t region_id,
                                        std::string_view atom_table, EngineSessionGuard& guard);

// The statements that delete the listed atoms of one region and their
// dependents (idempotency records, similarity policies and ownership rows,
// typed edges), atom rows last; $1 is the region id. `id_list` holds only
// ids the engine rendered itself.
std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, std::string_view id_list,
                                                      bool with_similarity_policies, bool with_similarity_edges);
// The same statements for ids already known to be atoms of the region (read
// in the deleting transaction): the dependents' statements name the ids
// instead of selecting them from the atom table again, so a deletion reads
// each atom row once for its region rather than once per subselect. Only
// the last statement binds $1.
std::vector<std::string> build_resolved_atom_delete_statements(std::string_view atom_table,
                                                               std::string_view owned_ids,
                                                               bool with_similarity_policies,
                                                               bool with_similarity_edges);
// The statements as one recovery batch (its own write transaction, not
// cancellable); the number of atom rows deleted.
MemResult<std::uint64_t> delete_atom_rows(sql::Connection& conn, std::int64_t region_id,
                                          std::string_view atom_table, std::string_view id_list,
                                          bool with_similarity_policies, bool with_similarity_edges);
// The same statements inside the caller's transaction.
MemStatus execute_atom_deletion(sql::Connection& conn, std::int64_t region_id, std::string_view atom_table,
                                std::string_view id_list, bool with_similarity_policies, bool with_similarity_edges);
// The key references of the listed sealed atoms of the region, in row order.
MemResult<std::vector<AtomKeyRef>> read_sealed_key_refs(sql::Connection& conn, std::int64_t region_id,
                                                        std::string_view atom_table, std::string_view id_list);

}  // namespace quorvel::mem
