#pragma once
// The memory tables: the schema script that creates the six fixed tables and
// seeds the id sequences, the atom tables shared by every region of one
// vector shape and encryption mode, and the cursor index of sealed tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mem/core/decode.h"
#include "mem/core/error.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// Eleven idempotent statements, each in its own implicit transaction.
extern const std::string_view kMemorySchemaScript;

// The index serving reads of the edges entering an atom (by destination, then
// kind). Idempotent: run at every open, so a file made before it gets it too.
extern const std::string_view kEdgeDestinationIndex;

// The largest embedding dimension a region takes.
inline constexpr std::uint64_t kMaxDim = 65535;

// "memory_atoms_d{dim}_{metric}" with "_enc" for an encrypted region.
std::string atom_table_name(std::uint16_t dim, RegionMetric metric, bool encrypted);

// The metric of a sealed atom table name, or none: exactly the names
// atom_table_name gives for encrypted tables (no sign, no leading zero, no
// other case or suffix).
std::optional<RegionMetric> parse_sealed_atom_table_name(std::string_view name);

// Creates a region's atom table with its indexes, or checks the existing one
// (a sealed table must have key_slot and key_gen and a sound cursor index).
// Runs inside the caller's transaction when one is open.
MemStatus ensure_atom_table(sql::Connection& conn, std::uint16_t dim, RegionMetric metric, bool encrypted);

// Creates "{table}_ri" on (region_id, id) when missing and refuses an index of
// that name with another shape.
MemStatus ensure_atom_cursor_index(sql::Connection& conn, std::string_view table);

}  // namespace quorvel::mem
