#include "mem/engine_repair.h"

namespace quorvel::mem {

// The repair passes are not built yet: opening runs them at their place in
// the sequence, and each leaves the database as it found it.

MemStatus reconcile_region_keys(MemoryEngine&) { return {}; }

MemStatus reconcile_atom_keys(MemoryEngine&) { return {}; }

MemStatus remove_idempotency_orphans(sql::Connection&) { return {}; }

MemStatus reconcile_similarity_links(MemoryEngine&) { return {}; }

}  // namespace quorvel::mem
