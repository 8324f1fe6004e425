#pragma once
// The repairs that opening runs after the schema is in place, in this order:
// key-store reconciliation (region keys, then atom keys, each only with
// region keys enabled and its side file present), the idempotency-orphan
// pass, and the similarity-link reconciliation. Each is idempotent: a failed
// open leaves what was committed and the next open completes the work.
#include "mem/error.h"

namespace quorvel::sql {
class Connection;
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

}  // namespace quorvel::mem
