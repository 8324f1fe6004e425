/*
 * Connects atoms found by a read to their keys. Result rows are decoded into key references, which
 * are then looked up together in the key store, so a malformed row is reported before the store is
 * read. For a recall on an encrypted region, the candidates are proven live and then pinned under
 * one session guard, after the region handle has been revalidated.
 */
#include "mem/core/atom_ids.h"

#include <algorithm>

#include <fmt/format.h>

#include "mem/core/decode.h"
#include "mem/core/live_atoms.h"
#include "mem/core/new_atom.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

MemResult<std::vector<AtomKeyRef>> decode_row_key_refs(const sql::RowTable& rows, std::size_t first,
                                                       std::size_t count, std::size_t slot_column,
                                                       std::size_t gen_column) {
  std::vector<AtomKeyRef> refs;
  refs.reserve(count);
  // The caller must keep the range inside `rows`, as no bound is tested here: first 10 and count 5
  // read rows 10 to 14.
  for (std::size_t i = first; i < first + count; ++i) {
    const auto row = rows.row(i);
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    auto ref = decode_atom_key_ref(*id, row[slot_column], row[gen_column]);
    if (!ref) return mem_fail(std::move(ref.error()));
    refs.push_back(*ref);
  }
  return refs;
}

MemResult<LiveAtomKeys> read_live_atom_keys(const sql::RowTable& rows, std::size_t first,
                                                        std::size_t count, database::DatabaseCore& db,
                                                        std::size_t slot_column, std::size_t gen_column) {
  auto refs = decode_row_key_refs(rows, first, count, slot_column, gen_column);
  if (!refs) return mem_fail(std::move(refs.error()));
  return read_atom_key_bindings(db, *refs);
}

MemResult<LiveAtomKeys> read_live_atom_keys(const sql::RowTable& rows, database::DatabaseCore& db,
                                                        std::size_t slot_column, std::size_t gen_column) {
  return read_live_atom_keys(rows, 0, rows.size(), db, slot_column, gen_column);
}

MemResult<std::optional<database::AtomPinGuard>> pin_candidate_atoms(MemoryEngine& engine, std::string_view region,
                                                                     const RegionHandle& handle,
                                                                     std::span<const RecallCandidate> candidates) {
  using Out = std::optional<database::AtomPinGuard>;
  if (!handle.encrypted()) return Out{};
  std::vector<std::int64_t> raw;
  raw.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) raw.push_back(c.id);
  // Candidates 9, 4, 9 become 4, 9: each atom is proven once, and a look at the front is enough to
  // catch a negative id.
  std::vector<std::int64_t> ids = sorted_unique_ids(raw);
  if (ids.empty()) return Out{};
  if (ids.front() < 0) return fail_invalid(fmt::format("atom id {} cannot name an atom key", ids.front()));
  EngineSessionGuard guard(*engine.db());
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  if (auto r = handle.revalidate(engine, **conn, region, false); !r) return mem_fail(std::move(r.error()));
  // Each atom is proven live by a point read, smallest id first, so the first
  // one found dead is the one reported; a statement listing the ids would
  // test the list against every row of the region.
  const std::int64_t now = now_micros();
  for (const std::int64_t id : ids) {
    auto live = atom_row_is_live(*engine.db(), **conn, handle, id, now);
    if (!live) return mem_fail(std::move(live.error()));
    if (!*live) return mem_fail(MemError::atom_not_live(id, std::string(region)));
  }
  // The pin is taken before the guard is released, so no gap in the session lies between the
  // proofs and the pin. The ids are moved away and cannot be used afterwards.
  Out pinned;
  pinned.emplace(engine.db()->pin_atoms(std::move(ids)));
  // Written out because leaving the scope would do it the other way round: `conn` is declared
  // after `guard` and would be destroyed first.
  guard.release();
  conn->reset();
  return pinned;
}

void drop_hits_in_set(std::vector<ProtectedHit>& hits, const std::unordered_set<std::int64_t>& ids) {
  std::erase_if(hits, [&](const ProtectedHit& h) { return ids.contains(h.hit().id); });
}

}  // namespace quorvel::mem
