#pragma once
// Replacing the JSON payload of one live, mutable atom. Nothing else of the
// atom changes; an encrypted atom is opened and sealed again under its own
// key with a fresh IV, keeping its slot and generation.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
class EngineSessionGuard;
struct RegionHandle;

// True when the stored payload was replaced, false when it already equalled
// `payload` (deep JSON equality; numbers by their text).
MemResult<bool> update_atom_payload(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                    const sql::JsonValue& payload);

// Makes the new payload from the stored one, read in the same operation as
// the write; none leaves the atom as it is.
using PayloadRewrite = std::function<std::optional<sql::JsonValue>(const sql::JsonValue& stored)>;

// update_atom_payload with the payload `rewrite` makes from the stored one,
// so a caller that derives the new payload from the old reads the atom once
// and cannot lose a change made between its read and its write.
MemResult<bool> rewrite_atom_payload(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                     const PayloadRewrite& rewrite);

// rewrite_atom_payload's change inside the caller's open write transaction on
// `conn`, which holds the write lock and, for a sealed region, the session
// lock. The payload written as compact JSON, or none when the rewrite gives
// none or the same payload. For a sealed region the caller retires the
// persisted segment first, outside any write transaction
// (retire_sealed_ann_segment_key: it holds the old payload), and brings the
// index along once the transaction commits (follow_sealed_payload after
// advancing the content epoch).
MemResult<std::optional<std::string>> rewrite_payload_in_transaction(database::DatabaseCore& db, sql::Connection& conn,
                                                                     const std::string& name,
                                                                     const RegionHandle& handle, std::int64_t atom_id,
                                                                     const PayloadRewrite& rewrite);

// After a committed payload change of `atom_id` that advanced the content
// epoch from `before`: the region's sealed index takes the new payload and
// the new epoch, or is dropped when it cannot.
void follow_sealed_payload(const RegionHandle& handle, EngineSessionGuard& guard, std::uint64_t before,
                           std::int64_t atom_id, std::string_view json);

}  // namespace quorvel::mem
