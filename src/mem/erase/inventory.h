#pragma once
// Live counts and the inventory of every stored region. An atom is live when
// its row is there, it has not expired and, in an encrypted region, its key
// slot still holds its key. The inventory is one pass under the session lock,
// so all its counts and key states belong to one moment of the key
// lifecycle; a region that cannot be counted carries the reason instead.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "database/database.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// Exactly one of live_atoms and unavailable is set.
struct InventoryEntry {
  RegionIdentity region;
  std::optional<std::uint64_t> live_atoms;
  std::optional<std::string> unavailable;
};

// Rows of a sealed count are read this many at a time, by id.
inline constexpr std::size_t kLiveCountPage = 4096;

MemResult<std::uint64_t> count_live_sealed_atoms(database::DatabaseCore& db, sql::Connection& conn,
                                                 std::int64_t region_id, std::string_view atom_table,
                                                 std::int64_t now, const core::CancelToken* cancel);
MemResult<std::uint64_t> count_live_atoms(database::DatabaseCore& db, sql::Connection& conn, std::int64_t region_id,
                                          bool encrypted, std::string_view atom_table,
                                          const core::CancelToken* cancel);

// Every region sorted by name (bytewise), each with its count or the text of
// what kept it from being counted.
MemResult<std::vector<InventoryEntry>> maintenance_inventory(const std::shared_ptr<database::DatabaseCore>& db);

// Names sort bytewise, a prefix first.
bool region_name_less(std::string_view a, std::string_view b) noexcept;

}  // namespace quorvel::mem
