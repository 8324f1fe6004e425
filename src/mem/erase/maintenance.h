#pragma once
// Model-free work on existing memory data: a region is found by its stored
// row, never through an engine's attachment, and sealed atoms are opened with
// the region's keys alone, so regions whose embedding model is unavailable
// can still be counted, read, verified, inventoried and erased. Every call
// runs under the database's session lock on a connection of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "crypto/secure.h"
#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"
#include "mem/erase/forget.h"
#include "mem/erase/inventory.h"
#include "mem/erase/verify.h"
#include "mem/recall/fetch.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// A region resolved from its row.
struct MaintenanceRegion {
  std::string name;  // folded
  RegionRow row;
  std::string atom_table;
  std::optional<crypto::Key32> atom_wrap_key;  // asked for, encrypted regions only
};

// Under the caller's session lock, on its connection, with `name` folded:
// the row (RegionNotFound), no re-embed mark, for an encrypted region region
// keys enabled and its key live (the wrap key derived when asked for), then
// a cancellation check.
MemResult<MaintenanceRegion> resolve_maintenance_region(database::DatabaseCore& db, sql::Connection& conn,
                                                        std::string_view name, bool needs_wrap_key,
                                                        const core::CancelToken* cancel);

// The stored regions sorted by name; no lock taken, no key read.
MemResult<std::vector<RegionIdentity>> maintenance_regions(const std::shared_ptr<database::DatabaseCore>& db);

// The maintenance handle: holds only the database.
class MemoryMaintenance {
 public:
  // Checks the memory schema is there (memory_regions with its columns);
  // creates nothing.
  static MemResult<MemoryMaintenance> open(std::shared_ptr<database::DatabaseCore> db);

  MemResult<std::vector<RegionIdentity>> regions() const;
  MemResult<std::vector<InventoryEntry>> inventory() const;
  MemResult<std::uint64_t> count(std::string_view region) const;
  // A FetchQuery without a kind lists every kind.
  MemResult<std::vector<AtomHit>> fetch(std::string_view region, const FetchQuery& query) const;
  MemResult<std::vector<std::optional<AtomHit>>> fetch_by_ids(std::string_view region,
                                                              std::span<const std::int64_t> ids) const;
  MemResult<std::vector<AtomAttestation>> verify(std::string_view region, std::span<const std::int64_t> ids) const;
  MemResult<ErasureReceipt> forget(std::string_view region, std::span<const std::int64_t> ids, bool force) const;

  const std::shared_ptr<database::DatabaseCore>& db() const noexcept { return db_; }

 private:
  explicit MemoryMaintenance(std::shared_ptr<database::DatabaseCore> db) : db_(std::move(db)) {}
  std::shared_ptr<database::DatabaseCore> db_;
};

}  // namespace quorvel::mem
