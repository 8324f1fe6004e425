#pragma once
// Replacing the JSON payload of one live, mutable atom. Nothing else of the
// atom changes; an encrypted atom is opened and sealed again under its own
// key with a fresh IV, keeping its slot and generation.
#include <cstdint>
#include <string_view>

#include "mem/error.h"
#include "sql/json/json_value.h"

namespace quorvel::mem {

class MemoryEngine;

// True when the stored payload was replaced, false when it already equalled
// `payload` (deep JSON equality; numbers by their text).
MemResult<bool> update_atom_payload(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                    const sql::JsonValue& payload);

}  // namespace quorvel::mem
