#include "crypto/page_cipher.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

namespace quorvel::crypto {
namespace {

// Fetched once: an explicit fetch avoids the implicit algorithm lookup on every init.
const EVP_CIPHER* aes_256_ctr() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return cipher;
}

// One cipher context per thread, re-keyed per call; the context itself is
// never shared, so the cipher needs no locks.
struct ThreadCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* thread_ctx() {
  thread_local ThreadCtx t;
  return t.ctx;
}

}  // namespace

void aes256_ctr_xor(KeySpan key, std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data) noexcept {
  aes256_ctr_xor(key, iv, data, data);
}

void aes256_ctr_xor(KeySpan key, std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out) noexcept {
  if (in.size() != out.size()) std::abort();
  EVP_CIPHER_CTX* c = thread_ctx();
  const EVP_CIPHER* cipher = aes_256_ctr();
  // Without a working AES there is no safe way on: writing plaintext or
  // garbage would lose data silently.
  if (c == nullptr || cipher == nullptr || EVP_EncryptInit_ex2(c, cipher, key.data(), iv.data(), nullptr) != 1)
    std::abort();
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min<std::size_t>(in.size() - done, INT_MAX / 2);
    int outl = 0;
    if (EVP_EncryptUpdate(c, out.data() + done, &outl, in.data() + done, static_cast<int>(n)) != 1) std::abort();
    done += n;
  }
  // Drops (and wipes) the key schedule, so no key outlives its caller in
  // this thread's context; re-keying is needed on every call anyway.
  EVP_CIPHER_CTX_reset(c);
}

PageCipher::PageCipher(KeySpan encryption_key, KeySpan mac_key, std::uint32_t page_mac_context) noexcept
    : encryption_key_(encryption_key),
      mac_state_(new_mac_state(mac_key, page_mac_context)),
      page_mac_context_(page_mac_context) {}

MacState PageCipher::new_mac_state(KeySpan mac_key, std::uint32_t page_mac_context) noexcept {
  MacState s(mac_key);
  s.update_u32_le(page_mac_context);
  return s;
}

Tag32 PageCipher::compute_tag(const MacState& state, core::PageId page, std::span<const std::uint8_t, kPageIvSize> iv,
                              PageBodySpan ciphertext) noexcept {
  MacState s = state;
  s.update_u32_le(page).update(iv).update(ciphertext);
  return s.finish();
}

void PageCipher::encrypt_page(KeySpan encryption_key, const MacState& state, core::PageId page, PageBodySpan body,
                              std::span<std::uint8_t, kStoredPageSize> out) noexcept {
  random_public_bytes(out.first<kPageIvSize>());
  aes256_ctr_xor(encryption_key, out.first<kPageIvSize>(), body, out.subspan<kPageIvSize, kPageBodySize>());
  MacState s = state;
  s.update_u32_le(page).update(out.first<kPageTagOffset>());
  s.finish_into(out.subspan<kPageTagOffset, kPageTagSize>());
}

core::DbStatus PageCipher::decrypt_page(KeySpan encryption_key, const MacState& state, core::PageId page,
                                        StoredPageSpan stored, std::span<std::uint8_t, kPageBodySize> body) noexcept {
  const Tag32 tag = compute_tag(state, page, stored.first<kPageIvSize>(), stored.subspan<kPageIvSize, kPageBodySize>());
  if (!ct_eq_32(tag, stored.subspan<kPageTagOffset, kPageTagSize>()))
    return core::fail(core::DbError::page_tampered(page));
  aes256_ctr_xor(encryption_key, stored.first<kPageIvSize>(), stored.subspan<kPageIvSize, kPageBodySize>(), body);
  return {};
}

void PageCipher::decrypt_body_prefix_unchecked(std::span<const std::uint8_t> stored,
                                               std::span<std::uint8_t> body) const noexcept {
  // Counter mode: the prefix of the keystream is the prefix's own.
  aes256_ctr_xor(encryption_key_, stored.first<kPageIvSize>(), stored.subspan(kPageIvSize, body.size()), body);
}

static_assert(kPageBodySize % 16 == 0, "a page body is whole AES blocks");

PageRunDecryptor::PageRunDecryptor(const PageCipher& cipher) noexcept
    : cipher_(cipher), ctx_(EVP_CIPHER_CTX_new()) {
  const EVP_CIPHER* aes = aes_256_ctr();
  if (ctx_ == nullptr || aes == nullptr ||
      EVP_EncryptInit_ex2(ctx_, aes, cipher.encryption_key_.data(), nullptr, nullptr) != 1)
    std::abort();
}

PageRunDecryptor::~PageRunDecryptor() {
  // Freeing the context wipes its key schedule.
  EVP_CIPHER_CTX_free(ctx_);
}

core::DbStatus PageRunDecryptor::decrypt_page(core::PageId page, StoredPageSpan stored,
                                              std::span<std::uint8_t, kPageBodySize> body) noexcept {
  const Tag32 tag = PageCipher::compute_tag(cipher_.mac_state_, page, stored.first<kPageIvSize>(),
                                            stored.subspan<kPageIvSize, kPageBodySize>());
  if (!ct_eq_32(tag, stored.subspan<kPageTagOffset, kPageTagSize>()))
    return core::fail(core::DbError::page_tampered(page));
  // A new IV on the held key: the counter restarts from it. The body is a
  // whole number of AES blocks, so no keystream is left over between pages.
  int outl = 0;
  if (EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, stored.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx_, body.data(), &outl, stored.data() + kPageIvSize, static_cast<int>(kPageBodySize)) != 1 ||
      outl != static_cast<int>(kPageBodySize))
    std::abort();
  return {};
}

void encrypt_page_with_raw_keys(KeySpan encryption_key, KeySpan mac_key, core::PageId page,
                                std::uint32_t page_mac_context, PageBodySpan body,
                                std::span<std::uint8_t, kStoredPageSize> out) noexcept {
  PageCipher::encrypt_page(encryption_key, PageCipher::new_mac_state(mac_key, page_mac_context), page, body, out);
}

}  // namespace quorvel::crypto
