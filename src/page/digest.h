#pragma once
// The 28-byte digest form shared by every digest of the file, and the payload
// digest of an overflow chain: BLAKE3 derive-key over (u32 length, value bytes).
#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/blake3.h"

namespace quorvel::page {

inline constexpr std::size_t kMerkleDigestSize = 28;
using MerkleDigest = std::array<std::uint8_t, kMerkleDigestSize>;  // all zero: no digest

// Domain label of payload digests; fixed for every writer and reader of a file.
inline constexpr std::string_view kOverflowPayloadContext = "quorvel 2026-12-13 overflow payload digest.";
static_assert(kOverflowPayloadContext.size() == 43);

inline crypto::Blake3Hasher overflow_payload_hasher() noexcept {
  return crypto::Blake3Hasher::new_derive_key(kOverflowPayloadContext);
}

inline MerkleDigest finish_digest(const crypto::Blake3Hasher& h) noexcept {
  MerkleDigest d;
  h.finalize(d);
  return d;
}

inline bool is_zero_digest(const std::uint8_t* d) noexcept {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < kMerkleDigestSize; ++i) acc |= d[i];
  return acc == 0;
}

// Payload digest of a whole value held in memory.
MerkleDigest overflow_payload_digest(const std::uint8_t* data, std::size_t len) noexcept;

}  // namespace quorvel::page
