#pragma once
// Dropping a whole region: every atom row in every table it can occupy, the
// edges and similarity records touching them, its policies, idempotency
// records and its row. An encrypted drop is cryptographic: the region key
// and every atom key are destroyed before any row goes, and the rows then go
// in one transaction that cancellation cannot stop, so a failed drop leaves
// nothing readable and repeating it finishes the job. The attachment and the
// cached region key are let go only once the rows are gone.
#include <string_view>

#include "mem/core/engine.h"
#include "mem/core/error.h"

namespace quorvel::mem {

// A name without a region succeeds (and forgets any attachment of it).
MemStatus drop_region(MemoryEngine& engine, std::string_view region);

}  // namespace quorvel::mem
