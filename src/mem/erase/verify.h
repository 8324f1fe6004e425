#pragma once
// Attesting stored atoms: each requested id gets a verdict read from the
// stored bytes. A sealed atom is authentic when its blob opens under its own
// live key with its id as associated data, which proves integrity and origin
// (not that the content is benign). Damage is a verdict, never an error.
// Verification only reads.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "crypto/secure.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

enum class AttestationVerdict : std::uint8_t {
  Authentic = 0,
  Tampered = 1,
  KeyErased = 2,
  Missing = 3,
  PlaintextUnattested = 4,
};

// "authentic", "tampered", "key_erased", "missing", "plaintext_unattested".
std::string_view attestation_verdict_text(AttestationVerdict v) noexcept;

struct AtomAttestation {
  std::int64_t atom_id = 0;
  AttestationVerdict verdict = AttestationVerdict::Missing;
  // The key was unwrapped and the blob's tag checked against the atom id.
  bool aad_bound = false;
  std::optional<std::uint32_t> key_slot;  // as the row names it
  std::optional<std::uint64_t> key_gen;   // the slot's generation in the key store

  bool operator==(const AtomAttestation&) const = default;
};

// One attestation per id in request order (repeats repeated), 4096 ids per
// query. With a wrap key the region is encrypted.
MemResult<std::vector<AtomAttestation>> verify_atoms(database::DatabaseCore& db, sql::Connection& conn,
                                                     std::int64_t region_id, std::string_view atom_table,
                                                     const crypto::Key32* atom_wrap_key,
                                                     std::span<const std::int64_t> ids,
                                                     const core::CancelToken* cancel);

// Through an attached region; an empty list needs no region.
MemResult<std::vector<AtomAttestation>> verify(MemoryEngine& engine, std::string_view region,
                                               std::span<const std::int64_t> ids);
// Model-free: the region found by its row.
MemResult<std::vector<AtomAttestation>> maintenance_verify(const std::shared_ptr<database::DatabaseCore>& db,
                                                           std::string_view region,
                                                           std::span<const std::int64_t> ids);

}  // namespace quorvel::mem
