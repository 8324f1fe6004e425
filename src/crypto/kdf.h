#pragma once
// Passphrase stretching into a 32-byte key-encryption key (KEK): PBKDF2-HMAC-
// SHA256 (KDF id 1) or Argon2id (KDF id 0), with bounds on their costs.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/db_error.h"
#include "crypto/secure.h"

namespace quorvel::crypto {

// Raw bytes, never normalised.
using Passphrase = std::span<const std::uint8_t>;
inline Passphrase passphrase_bytes(std::string_view s) noexcept {
  return Passphrase(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline constexpr std::uint8_t kKdfArgon2id = 0;
inline constexpr std::uint8_t kKdfPbkdf2 = 1;

inline constexpr std::uint32_t kPbkdf2MinIterations = 600'000;
inline constexpr std::uint32_t kPbkdf2MaxIterations = 10'000'000;
inline constexpr std::uint32_t kArgon2MaxPasses = 16;
inline constexpr std::uint32_t kArgon2MaxLanes = 16'777'215;
// The most Argon2 memory a stored key file may ask for before anything is
// allocated: the largest profile this build writes. A flipped bit in a stored
// cost must not make an open allocate gigabytes before the tag check fails.
inline constexpr std::uint32_t kArgon2DefaultOpenLimitKiB = 131'072;

// Refuses stored Argon2 costs above `memory_limit_kib` (PBKDF2 records have
// their own fixed bounds), naming the file they came from.
core::DbStatus check_stored_kdf_costs(std::uint8_t kdf_id, std::uint32_t memory_kib, std::uint32_t memory_limit_kib,
                                      std::string_view file);

// Refusals are Io errors: kind invalid input for bounds and parameters, out of
// memory for the two memory checks.
core::DbResult<Key32> derive_kek_pbkdf2(Passphrase passphrase, std::span<const std::uint8_t, 16> salt,
                                        std::uint32_t iterations);
core::DbResult<Key32> derive_kek_argon2id(Passphrase passphrase, std::span<const std::uint8_t, 16> salt,
                                          std::uint32_t memory_kib, std::uint32_t passes, std::uint32_t lanes);
core::DbResult<Key32> derive_kek(bool is_pbkdf2, Passphrase passphrase, std::span<const std::uint8_t, 16> salt,
                                 std::uint32_t first_cost, std::uint32_t second_cost, std::uint32_t third_cost);

// Physical memory in bytes, lowered to the cgroup memory limit when one is
// set; none when the system does not say.
std::optional<std::uint64_t> physical_memory_bytes();

}  // namespace quorvel::crypto
