#pragma once
// Writing a received patch into a named table of the local database: one
// write transaction, conditional on the generation the responder advertised
// its tables at; plain patches write and delete, CRDT patches merge record
// by record (the greater version wins, equal versions by the record bytes).
#include <cstdint>
#include <string_view>

#include "core/db_error.h"
#include "sync/patch.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::sync {

struct ApplyOutcome {
  // Stale: another commit came first and nothing was written.
  bool stale = false;
  std::uint64_t applied = 0;    // entries written
  std::uint64_t kept = 0;       // CRDT entries that lost to the stored record
  std::uint64_t unchanged = 0;  // CRDT entries equal to the stored record
  std::uint64_t generation = 0; // after the commit: the next patch's expected generation
};

core::DbResult<ApplyOutcome> apply_patch(database::DatabaseCore& db, std::string_view table, const Patch& patch,
                                         std::uint64_t expected_generation);
// The same for a patch read in place from the message that carried it.
core::DbResult<ApplyOutcome> apply_patch(database::DatabaseCore& db, std::string_view table, const PatchView& patch,
                                         std::uint64_t expected_generation);

}  // namespace quorvel::sync
