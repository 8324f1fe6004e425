#pragma once
// Idempotency keys of atom writes. A key is never stored: each keyed write
// stores two digests, the key MAC (kind and key: which binding) and the
// request MAC (the whole request: an exact retry or a changed one), with the
// bound atom's id in memory_idempotency. Encrypted regions digest under their
// identity MAC key (BLAKE3 keyed), plaintext regions with plain BLAKE3; the
// text is 64 lowercase hex digits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secure.h"
#include "mem/core/error.h"
#include "mem/core/new_atom.h"
#include "sql/json/json_value.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

struct RegionHandle;

// The 64-character digest text of a message, keyed when `key` is given.
std::string keyed_digest_hex(const crypto::Key32* key, std::span<const std::uint8_t> message);

std::string idempotency_key_mac(const crypto::Key32* key, std::string_view kind, std::string_view idempotency_key);

// Over the request as the caller gave it (before defaulting or embedding);
// `sorted_sources` ascending and unique.
std::string idempotency_request_mac(const crypto::Key32* key, std::string_view key_mac, const NewAtom& atom,
                                    std::string_view payload_json, std::span<const std::int64_t> sorted_sources,
                                    const sql::JsonValue* evidence);

// Refuses an empty key and a key repeated in the batch; the first offender decides.
MemStatus check_batch_keys(std::span<const std::string> keys);
// The single-entry forms: only the empty key is refused.
MemStatus check_single_key(std::string_view key);

struct KeyedDigests {
  std::string key_mac;
  std::string request_mac;
};

// Per entry in input order: its kind and its two digests (no sources, no evidence).
struct BatchMacs {
  std::vector<std::string> kinds;
  std::vector<KeyedDigests> digests;
};
BatchMacs prepare_batch_macs(const crypto::Key32* key, std::span<const NewAtom> atoms,
                             std::span<const std::string> keys);

// A live binding: its request MAC and atom.
struct IdempotencyBinding {
  std::string request_mac;
  std::int64_t atom_id = 0;
};

// The binding of (region, kind, key MAC), inside the caller's transaction.
// A row whose atom is gone, expired or (encrypted) without its live key is
// stale: none, and deleted first when `delete_stale`.
MemResult<std::optional<IdempotencyBinding>> lookup_idempotency_binding(database::DatabaseCore& db,
                                                                        sql::Connection& conn,
                                                                        const RegionHandle& handle,
                                                                        std::string_view kind,
                                                                        std::string_view key_mac, bool delete_stale);

}  // namespace quorvel::mem
