// The low-level SHA-256 interface is deprecated in OpenSSL 3 but is the one
// whose context can be copied as plain bytes, which the per-page MAC relies on.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/mac.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

// A batched build may have included the OpenSSL headers before the define
// above took effect, so the deprecation warnings are silenced here as well.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quorvel::crypto {
namespace {

// The header keeps the library's context as raw bytes, and ctx() casts them back, so size must
// match exactly and alignment must be sufficient.
static_assert(sizeof(SHA256_CTX) == sizeof(Sha256State), "Sha256State must match the library's context");
static_assert(alignof(SHA256_CTX) <= alignof(Sha256State));

inline SHA256_CTX* ctx(Sha256State& s) { return reinterpret_cast<SHA256_CTX*>(s.raw); }

constexpr std::size_t kBlock = 64;

}  // namespace

MacState::MacState() noexcept : MacState(std::span<const std::uint8_t>()) {}

// Absorbs the two padded key blocks once, so a copied state can start a new MAC without hashing
// the key again. A key over 64 bytes is replaced by its 32-byte hash; a shorter one is filled up
// with zeros, so a 32-byte key leaves block[32..63] at 0.
MacState::MacState(std::span<const std::uint8_t> key) noexcept {
  std::uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(ctx(inner_));
  SHA256_Update(ctx(inner_), pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(ctx(outer_));
  SHA256_Update(ctx(outer_), pad, kBlock);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

MacState::~MacState() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

MacState& MacState::update(std::span<const std::uint8_t> data) noexcept {
  // An empty span may have a null pointer, which is therefore kept away from the library.
  if (!data.empty()) SHA256_Update(ctx(inner_), data.data(), data.size());
  return *this;
}

MacState& MacState::update_u32_le(std::uint32_t v) noexcept {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return update(b, 4);
}

MacState& MacState::update_u64_le(std::uint64_t v) noexcept {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return update(b, 8);
}

// SHA256_Final uses up its context, so both states are copied first. The object stays usable: more
// data can be added and finish called again.
void MacState::finish_into(std::span<std::uint8_t, 32> out) const noexcept {
  Sha256State in = inner_;
  Sha256State outer = outer_;
  std::uint8_t inner_digest[32];
  SHA256_Final(inner_digest, ctx(in));
  SHA256_Update(ctx(outer), inner_digest, 32);
  SHA256_Final(out.data(), ctx(outer));
  OPENSSL_cleanse(&in, sizeof in);
  OPENSSL_cleanse(&outer, sizeof outer);
}

Tag32 MacState::finish() const noexcept {
  Tag32 t;
  finish_into(t);
  return t;
}

Tag32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) noexcept {
  MacState s(key);
  s.update(message);
  return s.finish();
}

Tag32 hmac_sha256_32x32(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> message) noexcept {
  return hmac_sha256(key, message);
}

Tag32 hmac_sha256_short(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message) noexcept {
  return hmac_sha256(key, message);
}

bool hmac_sha256_verify_short(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t, 32> expected) noexcept {
  const Tag32 t = hmac_sha256_short(key, message);
  return ct_eq_32(t, expected);
}

// A missing salt becomes 32 zero bytes, which HMAC pads to the same key block as an empty key. The
// state returned is already keyed with the PRK, ready for several expands.
HkdfPrk hkdf_extract(std::optional<std::span<const std::uint8_t, 32>> salt,
                     std::span<const std::uint8_t, 32> input_key) noexcept {
  static constexpr std::uint8_t kZeroSalt[32] = {};
  const std::span<const std::uint8_t> s = salt ? std::span<const std::uint8_t>(*salt) : std::span(kZeroSalt);
  HkdfPrk out;
  MacState(s).update(input_key).finish_into(out.prk.span());
  out.state = MacState(out.prk.span());
  return out;
}

// Computes only the first HKDF output block, the HMAC of label and counter byte 0x01, which is
// exactly one 32-byte key; longer output would need further chained blocks. Working on a copy
// leaves prk_state ready for the next label.
Key32 hkdf_expand_block(const MacState& prk_state, std::string_view label) noexcept {
  MacState s = prk_state;
  s.update(label.data(), label.size());
  const std::uint8_t one = 0x01;
  s.update(&one, 1);
  Key32 k;
  s.finish_into(k.span());
  return k;
}

// Suits a secret that yields a single key; for several, extract once and expand per label, as
// derive_database_keys() does.
Key32 hkdf_derive(std::span<const std::uint8_t, 32> input_key, std::string_view label) noexcept {
  return hkdf_expand_block(hkdf_extract(std::nullopt, input_key).state, label);
}

}  // namespace quorvel::crypto

#pragma GCC diagnostic pop
