#pragma once
// Reading edges back: only live region-local edges (both ends atoms of the
// region, unexpired, and in an encrypted region still holding their keys),
// in (src, dst, kind text) order, in keyset pages.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mem/core/error.h"
#include "mem/core/read_limits.h"
#include "mem/write/edges.h"
#include "sql/values/value.h"

namespace quorvel::mem {

class MemoryEngine;
struct RegionHandle;

// A filter on one end of an edge: any atom, one atom, or any of a list (an
// empty list matches nothing).
struct AtomIdFilter {
  struct Any {};
  std::variant<Any, std::int64_t, std::vector<std::int64_t>> v;

  static AtomIdFilter any() { return {Any{}}; }
  static AtomIdFilter one(std::int64_t id) { return {id}; }
  static AtomIdFilter any_of(std::vector<std::int64_t> ids) { return {std::move(ids)}; }
};

// A listing position: resuming returns only edges sorting strictly after it.
struct EdgeCursor {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  bool operator==(const EdgeCursor&) const = default;
};

struct EdgeQuery {
  AtomIdFilter src = AtomIdFilter::any();
  AtomIdFilter dst = AtomIdFilter::any();
  std::optional<EdgeKind> kind = std::nullopt;
  std::optional<EdgeCursor> after = std::nullopt;
  std::uint64_t limit = 1000;
};

struct EdgePage {
  std::vector<MemoryEdge> edges;
  std::optional<EdgeCursor> next;
};

// At most `limit` edges in listing order.
MemResult<std::vector<MemoryEdge>> list_edges(MemoryEngine& engine, std::string_view region, const EdgeQuery& q);
// One page and the cursor of the next (none on the last page).
MemResult<EdgePage> edge_page(MemoryEngine& engine, std::string_view region, std::optional<std::int64_t> src,
                              std::optional<std::int64_t> dst, std::optional<EdgeKind> kind,
                              std::optional<EdgeCursor> after, std::uint64_t page_size);
// The derived_from edges leaving the atoms, as (src, dst), at most 10001:
// callers answer at most 10000 and learn from the last that there were more.
MemResult<std::vector<std::pair<std::int64_t, std::int64_t>>> provenance_edges(MemoryEngine& engine,
                                                                               std::string_view region,
                                                                               std::span<const std::int64_t> ids);

// A "supersedes" edge between two atoms of a region, both unexpired, with
// the stored key references of its ends (null in a plaintext region); the
// keys' liveness is left to the caller.
struct SupersedesEdge {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  sql::Value src_key_slot, src_key_gen, dst_key_slot, dst_key_gen;
};

// Every such edge of the region at `now`, in the connection's snapshot. The
// edges of the kind are read alone and the atoms at their ends by id: a join
// of the edges with the atom table read the whole table to answer even when
// no edge of the kind exists, which is the usual case.
MemResult<std::vector<SupersedesEdge>> supersedes_edges(sql::Connection& conn, const RegionHandle& handle,
                                                        std::int64_t now, const core::CancelToken* cancel);

// An edge's evidence charged to the innermost budget of `stack`; an edge
// without evidence always passes.
MemStatus charge_read_budget_for_edge(ReadStack stack, const sql::JsonValue* evidence);

}  // namespace quorvel::mem
