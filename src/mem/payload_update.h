#pragma once
// Replacing the JSON payload of one live, mutable atom. Nothing else of the
// atom changes; an encrypted atom is opened and sealed again under its own
// key with a fresh IV, keeping its slot and generation.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "mem/error.h"
#include "sql/json/json_value.h"

namespace quorvel::mem {

class MemoryEngine;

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

}  // namespace quorvel::mem
