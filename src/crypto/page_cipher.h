#pragma once
// Page encryption and authentication: AES-256-CTR over the 8160-byte body,
// HMAC-SHA256 over (MAC context, page number, IV, ciphertext).
//
// Stored page (8208 bytes): IV (16) | ciphertext (8160) | tag (32).
// Page n lives at file offset 512 + n * 8208.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/db_error.h"
#include "core/ids.h"
#include "crypto/mac.h"
#include "crypto/secure.h"

struct evp_cipher_ctx_st;

namespace quorvel::crypto {

inline constexpr std::size_t kPageBodySize = 8160;
inline constexpr std::size_t kStoredPageSize = 8208;
inline constexpr std::size_t kPageIvSize = 16;
inline constexpr std::size_t kPageTagSize = 32;
inline constexpr std::size_t kPageTagOffset = kPageIvSize + kPageBodySize;  // 8176
inline constexpr std::uint64_t kFileHeaderSize = 512;

using PageBody = std::array<std::uint8_t, kPageBodySize>;
using StoredPage = std::array<std::uint8_t, kStoredPageSize>;
using PageBodySpan = std::span<const std::uint8_t, kPageBodySize>;
using StoredPageSpan = std::span<const std::uint8_t, kStoredPageSize>;
using KeySpan = std::span<const std::uint8_t, 32>;

constexpr std::uint64_t page_offset(core::PageId id) noexcept {
  return kFileHeaderSize + static_cast<std::uint64_t>(id) * kStoredPageSize;
}

// One per open database; immutable after construction and shared by every
// thread without locks.
class PageCipher {
 public:
  PageCipher(KeySpan encryption_key, KeySpan mac_key, std::uint32_t page_mac_context) noexcept;

  // HMAC state keyed with the MAC key that has absorbed the context (4 bytes LE).
  static MacState new_mac_state(KeySpan mac_key, std::uint32_t page_mac_context) noexcept;
  static Tag32 compute_tag(const MacState& state, core::PageId page, std::span<const std::uint8_t, kPageIvSize> iv,
                           PageBodySpan ciphertext) noexcept;
  // Fresh IV, encrypt, tag. Cannot fail.
  static void encrypt_page(KeySpan encryption_key, const MacState& state, core::PageId page, PageBodySpan body,
                           std::span<std::uint8_t, kStoredPageSize> out) noexcept;
  // Tag checked in constant time before any decryption; PageTampered(page) on
  // mismatch, and then `body` is not written.
  static core::DbStatus decrypt_page(KeySpan encryption_key, const MacState& state, core::PageId page,
                                     StoredPageSpan stored, std::span<std::uint8_t, kPageBodySize> body) noexcept;

  // The same with this cipher's own keys.
  void encrypt_page(core::PageId page, PageBodySpan body, std::span<std::uint8_t, kStoredPageSize> out) const noexcept {
    encrypt_page(encryption_key_, mac_state_, page, body, out);
  }
  core::DbStatus decrypt_page(core::PageId page, StoredPageSpan stored,
                              std::span<std::uint8_t, kPageBodySize> body) const noexcept {
    return decrypt_page(encryption_key_, mac_state_, page, stored, body);
  }

  // The first body.size() bytes of a stored page's body, decrypted WITHOUT
  // checking its tag: `stored` is the start of the stored page (the IV, then
  // at least as many bytes of ciphertext). Only for a field whose worth is
  // proven another way before anything relies on it.
  void decrypt_body_prefix_unchecked(std::span<const std::uint8_t> stored,
                                     std::span<std::uint8_t> body) const noexcept;

  const MacState& mac_state() const noexcept { return mac_state_; }
  std::uint32_t page_mac_context() const noexcept { return page_mac_context_; }

 private:
  friend class PageRunDecryptor;

  Key32 encryption_key_;
  MacState mac_state_;
  std::uint32_t page_mac_context_;
};

// Decrypts a run of pages on one thread (a scan's batch of leaves) under one
// AES key schedule, set up when the run starts, so each page sets only its
// IV. The schedule is wiped when this object goes: keep it no longer than the
// run, never in a cache or a thread-local.
class PageRunDecryptor {
 public:
  explicit PageRunDecryptor(const PageCipher& cipher) noexcept;
  ~PageRunDecryptor();
  PageRunDecryptor(const PageRunDecryptor&) = delete;
  PageRunDecryptor& operator=(const PageRunDecryptor&) = delete;

  // PageCipher::decrypt_page: the tag is checked before any decryption.
  core::DbStatus decrypt_page(core::PageId page, StoredPageSpan stored,
                              std::span<std::uint8_t, kPageBodySize> body) noexcept;

 private:
  const PageCipher& cipher_;
  evp_cipher_ctx_st* ctx_;
};

// The same stored form as PageCipher::encrypt_page, keying the HMAC on the spot
// (database creation, compaction into another file).
void encrypt_page_with_raw_keys(KeySpan encryption_key, KeySpan mac_key, core::PageId page,
                                std::uint32_t page_mac_context, PageBodySpan body,
                                std::span<std::uint8_t, kStoredPageSize> out) noexcept;

// AES-256-CTR keystream XOR in place, counter block = iv as a 128-bit
// big-endian integer, plus one per 16-byte block. Shared with payload sealing.
void aes256_ctr_xor(KeySpan key, std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data) noexcept;
// The same from `in` into `out`, of one size: one buffer or two apart.
void aes256_ctr_xor(KeySpan key, std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out) noexcept;

}  // namespace quorvel::crypto
