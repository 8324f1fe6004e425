#pragma once
// Keyed remembering: atom writes under idempotency keys, so a client can
// retry without storing twice. If-absent writes never rebind a live key (an
// identical retry replays, a changed one conflicts); replacing writes make
// the new request the key's sole occupant, deleting the atom it replaces in
// the same transaction.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mem/core/error.h"
#include "mem/core/new_atom.h"
#include "sql/json/json_value.h"

namespace quorvel::mem {

class MemoryEngine;

struct RememberOutcome {
  std::int64_t id = 0;    // the atom now bound to the key
  bool inserted = false;  // false for an exact replay
  bool operator==(const RememberOutcome&) const = default;
};

struct KeyedAtom {
  NewAtom atom;
  std::string key;
};

MemResult<RememberOutcome> remember_if_absent_keyed(MemoryEngine& engine, std::string_view region,
                                                    const NewAtom& atom, std::span<const std::int64_t> sources,
                                                    const sql::JsonValue* evidence, std::string_view key);
// Outcomes in input order; one conflicting entry fails the whole batch.
MemResult<std::vector<RememberOutcome>> remember_if_absent_keyed_batch(MemoryEngine& engine, std::string_view region,
                                                                       std::span<const KeyedAtom> entries);
MemResult<RememberOutcome> remember_replacing_keyed(MemoryEngine& engine, std::string_view region,
                                                    const NewAtom& atom, std::string_view key);
MemResult<std::vector<RememberOutcome>> remember_replacing_keyed_batch(MemoryEngine& engine, std::string_view region,
                                                                       std::span<const KeyedAtom> entries);

}  // namespace quorvel::mem
