/*
 * Turns 32-byte secrets into purpose-bound keys, wraps keys under other keys, and seals payloads
 * as IV, ciphertext and tag. Derivation is one HKDF extract per secret and one expand per label,
 * so keys from the same secret differ only through their labels. PayloadSealer encrypts and MACs
 * in one pass; SealedPayloadCheck recomputes the tag over the still encrypted bytes, and
 * decryption is a separate, later step. Both begin their MAC with the binding value, which is not
 * stored in the envelope, so opening with a different binding fails like a changed byte.
 */
#include "crypto/keys.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/page_cipher.h"

namespace quorvel::crypto {
namespace {

// The labels are hashed byte for byte, so a slip in length would silently derive different keys.
// These checks catch a changed length, but not an edit that keeps it.
static_assert(label::kPageEncryption.size() == 14);
static_assert(label::kPageMac.size() == 18);
static_assert(label::kAudit.size() == 20);
static_assert(label::kRegionWrap.size() == 22);
static_assert(label::kRegionStoreMac.size() == 27);
static_assert(label::kKeyFileDataMac.size() == 27);
static_assert(label::kLegacyKeyFileMac.size() == 19);
static_assert(label::kKeyBackupMac.size() == 18);
static_assert(label::kRecordAes.size() == 18);
static_assert(label::kRecordMac.size() == 18);
static_assert(label::kAtomWrap.size() == 20);
static_assert(label::kIdentityMac.size() == 23);
static_assert(label::kCommitSlotMac.size() == 19);

// Fetched once on first use and kept for the life of the process. A failed fetch is kept too, as
// nullptr, so callers test for it on each use.
const EVP_CIPHER* aes_256_wrap() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-WRAP", nullptr);
  return cipher;
}

const EVP_CIPHER* aes_256_ecb() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

// Frees the context on each return path. It must not be copied, as both copies would free the same
// pointer. The constructor can leave ctx null, which the users check.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// One extract serves all three expands, because hkdf_expand_block() works on a copy of the state.
// The initialiser order must follow the members of DatabaseKeys, since the three have the same
// type and a swap would still compile.
DatabaseKeys derive_database_keys(std::span<const std::uint8_t, 32> master_key) noexcept {
  const HkdfPrk prk = hkdf_extract(std::nullopt, master_key);
  return DatabaseKeys{hkdf_expand_block(prk.state, label::kPageEncryption),
                      hkdf_expand_block(prk.state, label::kPageMac), hkdf_expand_block(prk.state, label::kAudit)};
}

RegionKeys derive_region_keys(std::span<const std::uint8_t, 32> master_key) noexcept {
  const HkdfPrk prk = hkdf_extract(std::nullopt, master_key);
  return RegionKeys{hkdf_expand_block(prk.state, label::kRegionWrap),
                    hkdf_expand_block(prk.state, label::kRegionStoreMac)};
}

// Starts from the page MAC key and not from the master key, so code that holds only the database
// keys can still compute a v1 key file tag.
Key32 derive_keyfile_data_mac_key(std::span<const std::uint8_t, 32> page_mac_key) noexcept {
  return hkdf_derive(page_mac_key, label::kKeyFileDataMac);
}

Key32 derive_legacy_mac_key(std::span<const std::uint8_t, 32> kek) noexcept {
  return hkdf_derive(kek, label::kLegacyKeyFileMac);
}

Key32 derive_backup_mac_key(std::span<const std::uint8_t, 32> backup_kek) noexcept {
  return hkdf_derive(backup_kek, label::kKeyBackupMac);
}

SealingKeys derive_rck_keys(std::span<const std::uint8_t, 32> root_key) noexcept {
  const HkdfPrk prk = hkdf_extract(std::nullopt, root_key);
  return SealingKeys{hkdf_expand_block(prk.state, label::kRecordAes), hkdf_expand_block(prk.state, label::kRecordMac)};
}

Key32 derive_atom_wrap_key(std::span<const std::uint8_t, 32> key) noexcept {
  return hkdf_derive(key, label::kAtomWrap);
}

Key32 derive_identity_mac_key(std::span<const std::uint8_t, 32> key) noexcept {
  return hkdf_derive(key, label::kIdentityMac);
}

// The 32-byte key grows by the 8-byte integrity value to 40 bytes, which the final length test
// confirms. The output is the same for the same two keys, as no randomness goes in.
WrappedKey wrap_key32(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t, 32> key) noexcept {
  WrappedKey out{};
  CipherCtx c;
  int n1 = 0, n2 = 0;
  // Wrapping a fixed-size key cannot fail short of the library being unusable,
  // in which case no key material may be written at all.
  if (c.ctx == nullptr || aes_256_wrap() == nullptr ||
      EVP_EncryptInit_ex2(c.ctx, aes_256_wrap(), kek.data(), nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data(), &n1, key.data(), 32) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + n1, &n2) != 1 || n1 + n2 != 40)
    std::abort();
  return out;
}

core::DbResult<Key32> unwrap_key32(std::span<const std::uint8_t, 32> kek,
                                   std::span<const std::uint8_t, 40> wrapped) noexcept {
  // RFC 3394 unwrap of four 64-bit blocks, written over AES-256-ECB: the
  // library's wrap cipher decrypts with its table-based block function, not
  // the processor's AES instructions, and every sealed read unwraps a key.
  SecretBytes<40> r(wrapped);  // A in bytes 0..7, R[i] at 8 * i
  SecretBytes<16> b;
  CipherCtx c;
  // Padding must be off: with it on, EVP_DecryptUpdate would hold back the last block and the n !=
  // 16 test below would fail.
  if (c.ctx == nullptr || aes_256_ecb() == nullptr ||
      EVP_DecryptInit_ex2(c.ctx, aes_256_ecb(), kek.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1)
    return core::fail(core::DbError::key_unwrap_failed());
  // Undoes the wrap steps in reverse, so t counts down from 4 * 5 + 4 = 24 to 4 * 0 + 1 = 1. Each
  // step XORs t big-endian into A, decrypts A with R[i], and puts the halves back as the new A and
  // R[i].
  for (int j = 5; j >= 0; --j) {
    for (int i = 4; i >= 1; --i) {
      const std::uint64_t t = static_cast<std::uint64_t>(4 * j + i);
      std::memcpy(b.data(), r.data(), 8);
      for (int k = 0; k < 8; ++k) b.data()[7 - k] ^= static_cast<std::uint8_t>(t >> (8 * k));
      std::memcpy(b.data() + 8, r.data() + 8 * i, 8);
      int n = 0;
      if (EVP_DecryptUpdate(c.ctx, b.data(), &n, b.data(), 16) != 1 || n != 16)
        return core::fail(core::DbError::key_unwrap_failed());
      std::memcpy(r.data(), b.data(), 8);
      std::memcpy(r.data() + 8 * i, b.data() + 8, 8);
    }
  }
  static constexpr std::uint8_t kIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
  // A is the only evidence that the KEK was right and the wrapped bytes are unchanged, so the key
  // must not leave this function before the comparison.
  if (CRYPTO_memcmp(r.data(), kIv, 8) != 0) return core::fail(core::DbError::key_unwrap_failed());
  return Key32(std::span<const std::uint8_t, 32>(r.data() + 8, 32));
}

// The MAC input starts with binding and then IV, the order SealedPayloadCheck relies on; the
// pieces follow as they are sealed.
PayloadSealer::PayloadSealer(const SealingKeys& keys, std::uint64_t binding) noexcept
    : aes_key_(keys.aes_key), mac_(keys.mac_key.span()) {
  random_bytes(std::span(iv_));
  mac_.update_u64_le(binding).update(std::span<const std::uint8_t>(iv_));
}

void PayloadSealer::seal_in_place(std::span<std::uint8_t> piece) noexcept {
  // The counter block of the 16 bytes at `offset_`: the IV plus the block
  // number, as one 128-bit big-endian number (how CTR mode counts).
  auto counter = [&] {
    Bytes16 c = iv_;
    std::uint64_t add = offset_ / 16;
    // Adds the block number from the last byte upwards with carry. With a last byte of 0xff and
    // add = 1 the sum is 0x100: that byte becomes 0 and 1 carries into the next. A carry out of
    // byte 0 is dropped, so the counter wraps at 128 bits.
    for (int i = 15; i >= 0 && add != 0; --i) {
      const std::uint64_t sum = std::uint64_t{c[static_cast<std::size_t>(i)]} + (add & 0xff);
      c[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum);
      add = (add >> 8) + (sum >> 8);
    }
    return c;
  };
  std::span<std::uint8_t> rest = piece;
  // With offset_ = 40 and a 20-byte piece, skip is 8 and n is 8, which finishes block 2; the
  // remaining 12 bytes start block 3 and offset_ ends at 60. A piece that ends inside the same
  // block leaves rest empty.
  if (const std::size_t skip = offset_ % 16; skip != 0 && !rest.empty()) {
    // Inside a block a piece before began: its keystream from `skip` on.
    Bytes16 block{};
    const std::size_t n = std::min(16 - skip, rest.size());
    std::copy_n(rest.begin(), n, block.begin() + static_cast<std::ptrdiff_t>(skip));
    aes256_ctr_xor(aes_key_.span(), counter(), std::span(block));
    std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(skip), n, rest.begin());
    // The positions left at zero now hold raw keystream, and the others ciphertext, so the block
    // is wiped.
    zeroize_bytes(block.data(), block.size());
    offset_ += n;
    rest = rest.subspan(n);
  }
  if (!rest.empty()) {
    aes256_ctr_xor(aes_key_.span(), counter(), rest);
    offset_ += rest.size();
  }
  // Must come after the encryption, since the tag is taken over ciphertext.
  mac_.update(piece);
}

// The plaintext is copied into its final place and encrypted there. For 100 bytes the result is
// 148: IV at 0, ciphertext at 16, tag at 116.
std::vector<std::uint8_t> seal_payload(const SealingKeys& keys, std::uint64_t binding,
                                       std::span<const std::uint8_t> plaintext) {
  const std::size_t n = plaintext.size();
  std::vector<std::uint8_t> out(n + kSealOverhead);
  PayloadSealer sealer(keys, binding);
  std::copy(sealer.iv().begin(), sealer.iv().end(), out.begin());
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + 16);
  sealer.seal_in_place(std::span(out).subspan(16, n));
  const Tag32 tag = sealer.tag();
  std::copy(tag.begin(), tag.end(), out.begin() + 16 + static_cast<std::ptrdiff_t>(n));
  return out;
}

core::DbStatus open_sealed_payload_into(const SealingKeys& keys, std::uint64_t binding,
                                        std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  const auto tampered = core::DbError::region_seal_tampered();
  if (sealed.size() < kSealOverhead) return core::fail(tampered);
  const std::size_t n = sealed.size() - kSealOverhead;
  if (out.size() != n)  // a caller's sizing fault, never input-dependent
    return core::fail(core::DbError::io_message(core::IoErrorKind::InvalidInput,
                                                "sealed payload output buffer has the wrong size"));
  // Authentication comes before the copy, which keeps out untouched on failure and no
  // unauthenticated bytes decrypted.
  if (!sealed_payload_authentic(keys, binding, sealed)) return core::fail(tampered);
  std::copy(sealed.begin() + 16, sealed.begin() + 16 + static_cast<std::ptrdiff_t>(n), out.begin());
  aes256_ctr_xor(keys.aes_key, sealed.first<16>(), out);
  return {};
}

SealedPayloadCheck::SealedPayloadCheck(const SealingKeys& keys, std::uint64_t binding) noexcept
    : mac_(keys.mac_key.span()) {
  mac_.update_u64_le(binding);
}

void SealedPayloadCheck::update(std::span<const std::uint8_t> piece) noexcept {
  seen_ += piece.size();
  // The piece alone can fill the 32 held bytes, so everything held before it is no longer a
  // possible tag and goes into the MAC first, keeping the byte order.
  if (piece.size() >= held_.size()) {
    mac_.update(std::span(held_).first(held_len_));
    mac_.update(piece.first(piece.size() - held_.size()));
    std::copy(piece.end() - static_cast<std::ptrdiff_t>(held_.size()), piece.end(), held_.begin());
    held_len_ = held_.size();
    return;
  }
  // A short piece: what it pushes out of the held bytes is MACed.
  const std::size_t out = held_len_ + piece.size() > held_.size() ? held_len_ + piece.size() - held_.size() : 0;
  mac_.update(std::span(held_).first(out));
  std::copy(held_.begin() + static_cast<std::ptrdiff_t>(out), held_.begin() + static_cast<std::ptrdiff_t>(held_len_),
            held_.begin());
  held_len_ -= out;
  std::copy(piece.begin(), piece.end(), held_.begin() + static_cast<std::ptrdiff_t>(held_len_));
  held_len_ += piece.size();
}

// Fewer than 48 bytes cannot hold both IV and tag. finish() works on copies, so asking does not
// disturb the state.
bool SealedPayloadCheck::authentic() const noexcept {
  if (seen_ < kSealOverhead || held_len_ != held_.size()) return false;
  return ct_eq_32(mac_.finish(), held_);
}

bool sealed_payload_authentic(const SealingKeys& keys, std::uint64_t binding,
                              std::span<const std::uint8_t> sealed) noexcept {
  SealedPayloadCheck check(keys, binding);
  check.update(sealed);
  return check.authentic();
}

// Does not look at the tag, so the caller must have authenticated the payload first. A 48-byte
// envelope gives an empty span just as a short one does.
std::span<std::uint8_t> decrypt_sealed_payload_in_place(const SealingKeys& keys, std::span<std::uint8_t> sealed) noexcept {
  if (sealed.size() < kSealOverhead) return {};
  const std::span<std::uint8_t> body = sealed.subspan(16, sealed.size() - kSealOverhead);
  aes256_ctr_xor(keys.aes_key, std::span<const std::uint8_t, 16>(sealed.data(), 16), body);
  return body;
}

core::DbResult<std::vector<std::uint8_t>> open_sealed_payload(const SealingKeys& keys, std::uint64_t binding,
                                                              std::span<const std::uint8_t> sealed) {
  // A short input gets an empty buffer so that the subtraction cannot wrap; the call below then
  // rejects it by length before it compares buffer sizes.
  std::vector<std::uint8_t> plain(sealed.size() < kSealOverhead ? 0 : sealed.size() - kSealOverhead);
  if (auto r = open_sealed_payload_into(keys, binding, sealed, plain); !r) return core::fail(r.error());
  return plain;
}

}  // namespace quorvel::crypto
