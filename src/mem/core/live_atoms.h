#pragma once
// Whether atoms are live in their region: their row is there with the
// region's id and not expired, and in an encrypted region their key slot
// still holds their key at the row's generation. Writers check this inside
// their transaction before they link or replace anything.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "crypto/secure.h"
#include "database/database.h"
#include "mem/core/error.h"
#include "mem/core/registry.h"
#include "mem/core/sealed.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

class MemoryEngine;

// One atom's liveness at `now` (microseconds), in the connection's transaction.
MemResult<bool> atom_row_is_live(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                                 std::int64_t atom_id, std::int64_t now);

// Every id a live atom of the region, else AtomNotLive naming the lowest
// missing one. An empty list runs no query.
MemStatus require_live_atoms(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                             std::string_view region, std::span<const std::int64_t> ids);

// The region check every write starts with: under the session lock the
// handle is revalidated on a fresh connection, then the region is pinned
// (erasure of its key waits for the pin to go). A tripped token before or
// after fails with the cancellation; RegionNotFound detaches the entry.
MemResult<database::RegionPinGuard> preflight_region(MemoryEngine& engine, std::string_view region,
                                                     const RegionHandle& handle, const core::CancelToken* cancel);

// What every region write starts from: the folded name, the attachment, the
// cancellation token in force, and (after `preflight`) the region pin.
struct RegionWrite {
  std::string name;
  RegionHandle handle;
  core::CancelTokenPtr token;
  std::optional<database::RegionPinGuard> pin;

  const core::CancelToken* cancel() const noexcept { return token.get(); }
  MemStatus preflight(MemoryEngine& engine);
  // What a write transaction checks first: the token, then the handle
  // against its row on `conn` (a region under re-embedding refused).
  MemStatus recheck(MemoryEngine& engine, sql::Connection& conn) const;
  // recheck as the first statement of a write transaction just begun on `conn`.
  MemStatus recheck_at_write_start(MemoryEngine& engine, sql::Connection& conn) const;
};
// Folds the name, resolves the attachment and checks the token.
MemResult<RegionWrite> resolve_region_write(MemoryEngine& engine, std::string_view region);
// The same, then the preflight.
MemResult<RegionWrite> preflight_region_write(MemoryEngine& engine, std::string_view region);

}  // namespace quorvel::mem
