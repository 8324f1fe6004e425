#pragma once
// Sealed atoms of encrypted regions. Each atom's embedding, text and payload
// are sealed together under a key of that atom alone:
//   blob = IV (16) | AES-256-CTR(plaintext) | HMAC-SHA256(atom id u64 LE, IV, ciphertext) (32)
// with the data and MAC keys derived from the atom key. The atom key lives
// only in the atom key store, wrapped under the region's atom wrap key, in
// the slot the row names (key_slot, key_gen); tombstoning that slot erases
// the atom. Binding the id into the tag keeps a blob from opening on another row.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "crypto/keys.h"
#include "database/atom_store.h"
#include "mem/core/error.h"
#include "mem/core/plaintext.h"
#include "sql/json/json_value.h"
#include "sql/values/value.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::mem {

// A sealed row's validated key reference: atom id >= 0, slot, generation <= 2^63 - 1.
using AtomKeyRef = database::AtomKeyRef;

// Checks, first failure wins: key_slot an integer, key_slot in u32 range,
// atom id not negative, key_gen an integer, key_gen not negative.
MemResult<AtomKeyRef> decode_atom_key_ref(std::int64_t atom_id, const sql::Value& key_slot,
                                          const sql::Value& key_gen);

// A freshly sealed atom: the row's blob and the atom key wrapped for its slot.
struct SealedAtom {
  std::vector<std::uint8_t> blob;
  crypto::WrappedKey wrapped_key{};
};

// Seals a plaintext under a given atom key (a re-seal keeps the atom's key).
std::vector<std::uint8_t> seal_atom_plaintext(const crypto::Key32& atom_key, std::uint64_t atom_id,
                                              std::span<const std::uint8_t> plaintext);
// Draws a new atom key, seals the atom under it and wraps the key under the
// region's atom wrap key; every key and the plaintext are wiped.
MemResult<SealedAtom> seal_new_atom(const crypto::Key32& atom_wrap_key, std::uint64_t atom_id,
                                    std::span<const float> embedding, std::string_view text,
                                    std::string_view payload_json);

// The decrypted plaintext of a sealed blob, after the wrapped key unwrapped
// (KeyUnwrapFailed) and the tag matched (RegionSealTampered).
MemResult<PlainBytes> open_sealed_atom_plaintext(const crypto::Key32& atom_wrap_key,
                                                 std::span<const std::uint8_t, 40> wrapped_key,
                                                 std::uint64_t atom_id, std::span<const std::uint8_t> blob);

// How many sealed blobs this process has opened (verified and decrypted).
std::uint64_t sealed_atoms_opened() noexcept;

struct OpenedAtom {
  PlainText text;  // valid UTF-8
  sql::JsonValue payload;
};

// Opens one sealed atom to its text and payload (the embedding is not
// returned). The caller has matched the row's slot to a Live key.
MemResult<OpenedAtom> open_sealed_atom(const crypto::Key32& atom_wrap_key,
                                       std::span<const std::uint8_t, 40> wrapped_key, std::uint64_t atom_id,
                                       std::span<const std::uint8_t> blob);

// One sealed atom to open: its id, the wrapped key of its Live slot and its blob.
struct SealedOpenJob {
  std::uint64_t atom_id = 0;
  const crypto::WrappedKey* wrapped_key = nullptr;
  std::span<const std::uint8_t> blob;
};
// What open_sealed_atoms gives, one result per job in job order; every
// payload still held is wiped when the batch is released.
struct OpenedAtomBatch {
  std::vector<MemResult<OpenedAtom>> atoms;
  OpenedAtomBatch() = default;
  OpenedAtomBatch(OpenedAtomBatch&&) noexcept = default;
  OpenedAtomBatch& operator=(OpenedAtomBatch&& other) noexcept;
  ~OpenedAtomBatch();
};
// Opens each job's atom as open_sealed_atom does, several at once on the
// worker threads: opening is pure CPU and every atom has its own key. Once
// `cancel` trips, the jobs not yet started fail with the cancellation.
OpenedAtomBatch open_sealed_atoms(const crypto::Key32& atom_wrap_key, std::span<const SealedOpenJob> jobs,
                                  const core::CancelToken* cancel);

// Per reference in order: the wrapped key when the slot is Live for that atom
// at that generation, else none. One batch read of the store under its
// mutex. A missing store is Invalid ("atom key store is missing for a
// non-empty encrypted region"); other failures are Database.
MemResult<std::vector<std::optional<crypto::WrappedKey>>> read_atom_key_bindings(database::DatabaseCore& db,
                                                                                 std::span<const AtomKeyRef> refs);
// The same as one flag per reference: whether the slot holds the key.
MemResult<std::vector<bool>> read_atom_key_slots(database::DatabaseCore& db, std::span<const AtomKeyRef> refs);

// Payload containment on sealed atoms, whose payload SQL cannot see: objects
// by key with values of the same kind, arrays element-wise (a scalar pattern
// matches any equal element), anything else by equality (numbers by text).
bool json_contains(const sql::JsonValue& document, const sql::JsonValue& pattern);

}  // namespace quorvel::mem
