#pragma once
// HMAC-SHA256 with a precomputable keyed state, HKDF-SHA256 (extract and one
// expansion block) and the fixed-size MAC helpers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "crypto/secure.h"

namespace quorvel::crypto {

// A SHA-256 context in the crypto library's layout, kept opaque here so that
// its header stays out of ours.
struct alignas(8) Sha256State {
  std::uint8_t raw[112];
};

// HMAC-SHA256 state: the inner and outer hash states after their key block,
// with whatever message bytes were already absorbed. Prepare once, copy per
// message. Wiped when released (it is as good as the key).
class MacState {
 public:
  MacState() noexcept;  // keyed with the empty key
  explicit MacState(std::span<const std::uint8_t> key) noexcept;
  MacState(const MacState&) noexcept = default;
  MacState& operator=(const MacState&) noexcept = default;
  ~MacState();

  MacState& update(std::span<const std::uint8_t> data) noexcept;
  MacState& update(const void* data, std::size_t n) noexcept {
    return update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), n));
  }
  MacState& update_u32_le(std::uint32_t v) noexcept;
  MacState& update_u64_le(std::uint64_t v) noexcept;
  // Finishes a copy; this state is unchanged.
  Tag32 finish() const noexcept;
  void finish_into(std::span<std::uint8_t, 32> out) const noexcept;

 private:
  Sha256State inner_;
  Sha256State outer_;
};

// One-shot HMAC-SHA256 over any message.
Tag32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) noexcept;
Tag32 hmac_sha256_32x32(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> message) noexcept;
// Messages of at most 63 bytes; longer ones are an internal misuse and are
// still computed correctly.
Tag32 hmac_sha256_short(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message) noexcept;
bool hmac_sha256_verify_short(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t, 32> expected) noexcept;

// HKDF-SHA256. No salt means the default salt of 32 zero bytes.
struct HkdfPrk {
  Key32 prk;
  MacState state;  // keyed with prk
};
HkdfPrk hkdf_extract(std::optional<std::span<const std::uint8_t, 32>> salt,
                     std::span<const std::uint8_t, 32> input_key) noexcept;
// One 32-byte block: HMAC(PRK, label || 0x01). Labels are at most 62 bytes.
Key32 hkdf_expand_block(const MacState& prk_state, std::string_view label) noexcept;
// Extract without salt, then one block under `label`.
Key32 hkdf_derive(std::span<const std::uint8_t, 32> input_key, std::string_view label) noexcept;

}  // namespace quorvel::crypto
