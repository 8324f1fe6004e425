#pragma once
// Typed, directed, weighted edges between atoms of one region (memory_edges),
// the one statement that writes an edge, linking and unlinking, and the
// graph-hop step that the cycle check and graph expansion walk with.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/cancel.h"
#include "mem/core/error.h"
#include "sql/json/json_value.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

class MemoryEngine;
struct RegionHandle;

// The ordinal is the in-memory value; the stored form is always the text.
enum class EdgeKind : std::uint8_t {
  Causes = 0,
  Contradicts = 1,
  Refines = 2,
  Precedes = 3,
  Supersedes = 4,
  DerivedFrom = 5,
  DependsOn = 6,
  SimilarTo = 7,
};

std::string_view edge_kind_str(EdgeKind k) noexcept;
// Exactly the stored texts, case-sensitive: else "unknown edge kind: {}".
MemResult<EdgeKind> parse_edge_kind(std::string_view text);
// The kinds whose edges must stay acyclic.
constexpr bool edge_kind_acyclic(EdgeKind k) noexcept { return k == EdgeKind::Supersedes || k == EdgeKind::DependsOn; }

struct MemoryEdge {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  float weight = 1.0f;
  std::optional<sql::JsonValue> evidence;
};

// Inserts the edge or gives the existing one the new weight and evidence
// (none clears it). Checks nothing; runs in the caller's transaction.
MemStatus upsert_edge(sql::Connection& conn, std::int64_t src, std::int64_t dst, EdgeKind kind,
                      const sql::JsonValue* evidence, float weight);

// Work shared by every hop of one walk.
struct GraphWalkCounters {
  std::uint64_t edges_inspected = 0;
  std::uint64_t edge_limit = 0;
  std::uint64_t atoms_reached = 0;
  std::uint64_t atom_limit = 0;
};

// One hop: from every live frontier atom along edges of the allowed kinds
// (empty: every kind) to live atoms not visited yet. Returns the atoms reached,
// ascending; the visited set is left to the caller. Exceeding the edge
// allowance is WorkLimitExceeded "graph edge inspection", one atom too many
// "graph expansion".
MemResult<std::vector<std::int64_t>> expand_graph_hop(database::DatabaseCore& db, sql::Connection& conn,
                                                      const RegionHandle& handle,
                                                      std::span<const std::int64_t> frontier,
                                                      const std::unordered_set<std::int64_t>& visited,
                                                      std::span<const EdgeKind> kinds, GraphWalkCounters& counters,
                                                      const core::CancelToken* cancel);

// Whether dst already reaches src along edges of `kind`; a path gives
// LinkCycle (src, dst). Bounded by 100000 atoms and 100000 edge rows.
MemStatus check_no_cycle(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                         std::int64_t src, std::int64_t dst, EdgeKind kind, const core::CancelToken* cancel);

// Creates or replaces one edge between two live atoms of the region.
MemStatus link(MemoryEngine& engine, std::string_view region, std::int64_t src, std::int64_t dst, float weight,
               EdgeKind kind, const sql::JsonValue* evidence);
// Removes one exact edge; whether it existed.
MemResult<bool> unlink(MemoryEngine& engine, std::string_view region, std::int64_t src, std::int64_t dst,
                       EdgeKind kind);

}  // namespace quorvel::mem
