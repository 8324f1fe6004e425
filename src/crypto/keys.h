#pragma once
// Derived keys (HKDF-SHA256 under fixed labels), AES key wrap of 32-byte keys
// and authenticated sealing of variable-length payloads.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/db_error.h"
#include "crypto/mac.h"
#include "crypto/secure.h"

namespace quorvel::crypto {

// HKDF expansion labels, each used for one key only. Changing any of them
// makes every existing database unreadable.
namespace label {
inline constexpr std::string_view kPageEncryption = "qv page enc v1";                // 14
inline constexpr std::string_view kPageMac = "qv page mac key v1";                   // 18
inline constexpr std::string_view kAudit = "qv audit chain key 1";                   // 20
inline constexpr std::string_view kRegionWrap = "qv region wrap key v01";            // 22
inline constexpr std::string_view kRegionStoreMac = "qv region store mac key v01";   // 27
inline constexpr std::string_view kKeyFileDataMac = "qv key file data mac key v1";   // 27
inline constexpr std::string_view kLegacyKeyFileMac = "qv legacy key mac 1";         // 19
inline constexpr std::string_view kKeyBackupMac = "qv key backup mac1";              // 18
inline constexpr std::string_view kRecordAes = "qv record aes key1";                 // 18
inline constexpr std::string_view kRecordMac = "qv record mac key1";                 // 18
inline constexpr std::string_view kAtomWrap = "qv atom wrap key v01";                // 20
inline constexpr std::string_view kIdentityMac = "qv region identity mac1";          // 23
// Not an HKDF label: the domain prefix of the commit-slot tag message.
inline constexpr std::string_view kCommitSlotMac = "qv commit slot mac1";            // 19
}  // namespace label

// Page encryption key, page MAC key and audit key, in this order (96 bytes).
struct DatabaseKeys {
  Key32 page_encryption_key;
  Key32 page_mac_key;
  Key32 audit_key;
};

struct RegionKeys {
  Key32 region_wrap_key;
  Key32 region_store_mac_key;
};

// AES-256 key first, HMAC key second.
struct SealingKeys {
  Key32 aes_key;
  Key32 mac_key;
};

using WrappedKey = std::array<std::uint8_t, 40>;

DatabaseKeys derive_database_keys(std::span<const std::uint8_t, 32> master_key) noexcept;
RegionKeys derive_region_keys(std::span<const std::uint8_t, 32> master_key) noexcept;
Key32 derive_keyfile_data_mac_key(std::span<const std::uint8_t, 32> page_mac_key) noexcept;
Key32 derive_legacy_mac_key(std::span<const std::uint8_t, 32> kek) noexcept;
Key32 derive_backup_mac_key(std::span<const std::uint8_t, 32> backup_kek) noexcept;
SealingKeys derive_rck_keys(std::span<const std::uint8_t, 32> root_key) noexcept;
Key32 derive_atom_wrap_key(std::span<const std::uint8_t, 32> key) noexcept;
Key32 derive_identity_mac_key(std::span<const std::uint8_t, 32> key) noexcept;

// AES key wrap (RFC 3394, default IV A6A6A6A6A6A6A6A6).
WrappedKey wrap_key32(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t, 32> key) noexcept;
// KeyUnwrapFailed when the integrity value does not match.
core::DbResult<Key32> unwrap_key32(std::span<const std::uint8_t, 32> kek,
                                   std::span<const std::uint8_t, 40> wrapped) noexcept;

inline constexpr std::size_t kSealOverhead = 48;  // 16-byte IV + 32-byte tag

// IV | AES-256-CTR(plaintext) | HMAC(binding as u64 LE, IV, ciphertext).
std::vector<std::uint8_t> seal_payload(const SealingKeys& keys, std::uint64_t binding,
                                       std::span<const std::uint8_t> plaintext);
// The same envelope made piece by piece, for a plaintext too long to hold
// twice: the IV, each piece's ciphertext in turn, then the tag. Pieces may
// be of any length; joined, the output is seal_payload's.
class PayloadSealer {
 public:
  // Draws the IV.
  PayloadSealer(const SealingKeys& keys, std::uint64_t binding) noexcept;
  const Bytes16& iv() const noexcept { return iv_; }
  // Encrypts the next piece of plaintext where it lies.
  void seal_in_place(std::span<std::uint8_t> piece) noexcept;
  // The tag, once every piece has been sealed.
  Tag32 tag() const noexcept { return mac_.finish(); }

 private:
  Key32 aes_key_;
  MacState mac_;
  Bytes16 iv_{};
  std::uint64_t offset_ = 0;
};
// RegionSealTampered when short or not authentic; nothing is decrypted first.
core::DbResult<std::vector<std::uint8_t>> open_sealed_payload(const SealingKeys& keys, std::uint64_t binding,
                                                              std::span<const std::uint8_t> sealed);
// The same into a buffer the caller owns (and wipes) of exactly
// sealed.size() - kSealOverhead bytes; `out` is untouched on failure.
core::DbStatus open_sealed_payload_into(const SealingKeys& keys, std::uint64_t binding,
                                        std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);
// The authentication of a sealed payload whose bytes come in order, piece
// by piece (a long one as it is read): the same answer as
// sealed_payload_authentic over the whole. The last 32 bytes seen are held
// back as the tag; everything before them is MACed as it arrives.
class SealedPayloadCheck {
 public:
  SealedPayloadCheck(const SealingKeys& keys, std::uint64_t binding) noexcept;
  void update(std::span<const std::uint8_t> piece) noexcept;
  // Once every byte has been fed.
  bool authentic() const noexcept;

 private:
  MacState mac_;
  std::array<std::uint8_t, 32> held_{};
  std::size_t held_len_ = 0;
  std::uint64_t seen_ = 0;
};
// Whether `sealed` is long enough and its tag is right for `binding`.
bool sealed_payload_authentic(const SealingKeys& keys, std::uint64_t binding,
                              std::span<const std::uint8_t> sealed) noexcept;
// Decrypts an authentic sealed payload where it lies (no second buffer for
// a large one) and answers the plaintext inside `sealed`; IV and tag stay.
std::span<std::uint8_t> decrypt_sealed_payload_in_place(const SealingKeys& keys, std::span<std::uint8_t> sealed) noexcept;

}  // namespace quorvel::crypto
