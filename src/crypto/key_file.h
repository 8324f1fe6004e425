#pragma once
// The key file (172 bytes beside the database): the master key wrapped under a
// passphrase-derived KEK, the KDF salt and costs, the file id binding it to its
// database, the page MAC context and an HMAC-SHA256 tag over bytes 0..140.
#include <array>
#include <cstdint>
#include <span>

#include "core/db_error.h"
#include "crypto/kdf.h"
#include "crypto/keys.h"
#include "crypto/secure.h"

namespace quorvel::crypto {

inline constexpr std::size_t kKeyFileSize = 172;
inline constexpr std::size_t kKeyFileMacInputSize = 140;
inline constexpr std::uint32_t kKeyFileMagic = 0x4B455953;  // "SYEK" on disk
inline constexpr std::uint32_t kKeyFileVersion = 1;
// Flag bit 0: authenticated (v1) key file, V1 commit slots mandatory.
inline constexpr std::uint16_t kKeyFileFlagV1 = 1;
// Flag bit 1: the audit log is in its authenticated format; only with bit 0.
inline constexpr std::uint16_t kKeyFileFlagAuditV2 = 2;
inline constexpr std::uint16_t kKeyFileFlagsNew = kKeyFileFlagV1 | kKeyFileFlagAuditV2;
// Key-store marks (bytes 132..136), set once the database has created its
// region or atom key store: a store that is then missing was lost, not
// never made. Other bits are carried unchanged.
inline constexpr std::uint32_t kKeyStoreMarkRegion = 1;
inline constexpr std::uint32_t kKeyStoreMarkAtom = 2;

using KeyFileImage = std::array<std::uint8_t, kKeyFileSize>;

// The flag combinations a key record may carry: none, version 1, version 1 with the audit log v2.
inline bool key_file_flags_valid(std::uint16_t flags) noexcept { return flags == 0 || flags == 1 || flags == 3; }

struct KeyFileKeys;

// The record in memory; serialise() gives the on-disk layout.
struct KeyFile {
  std::uint32_t magic = kKeyFileMagic;
  std::uint32_t version = kKeyFileVersion;
  std::uint64_t file_id = 0;
  Bytes16 salt{};
  std::uint32_t first_cost = 0;   // PBKDF2 iterations or Argon2id memory KiB
  std::uint32_t second_cost = 0;  // Argon2id passes
  std::uint32_t third_cost = 0;   // Argon2id lanes
  std::uint8_t cipher_id = 0;     // 0 AES-256-CTR; 1 legacy, read as 0
  std::uint8_t kdf_id = kKdfPbkdf2;
  std::uint16_t flags = kKeyFileFlagsNew;
  WrappedKey wrapped_master_key{};
  std::uint32_t page_mac_context = 1;
  std::array<std::uint8_t, 40> reserved_wrapped_key{};  // carried unchanged
  std::uint32_t key_store_marks = 0;                    // kKeyStoreMark* bits
  std::uint8_t reserved_byte = 0;                       // 0 or 1
  std::array<std::uint8_t, 3> padding{};                // must be zero
  Tag32 tag{};

  bool is_v1() const noexcept { return (flags & kKeyFileFlagV1) != 0; }
  bool is_pbkdf2() const noexcept { return kdf_id == kKdfPbkdf2; }

  KeyFileImage serialize() const noexcept;
  // Field by field, no checks (open() checks).
  static KeyFile parse(std::span<const std::uint8_t, kKeyFileSize> image) noexcept;

  static core::DbResult<KeyFileKeys> create(Passphrase passphrase, std::uint8_t kdf_id, std::uint32_t first_cost,
                                            std::uint32_t second_cost, std::uint32_t third_cost,
                                            std::uint64_t file_id);
  // `file` names the key file in errors; stored Argon2 memory costs above
  // `argon2_limit_kib` are refused before any allocation.
  static core::DbResult<KeyFileKeys> open(std::span<const std::uint8_t, kKeyFileSize> image, Passphrase passphrase,
                                          std::uint64_t expected_file_id,
                                          std::uint32_t argon2_limit_kib = kArgon2DefaultOpenLimitKiB,
                                          std::string_view file = "the key file");
  // With a KEK already derived from the record's KDF, costs and salt.
  static core::DbStatus verify(const KeyFile& record, std::span<const std::uint8_t, 32> kek);
  static core::DbStatus verify_mac(const KeyFile& record, std::span<const std::uint8_t, 32> mac_key);
  // BadPassphrase when the KEK does not unwrap the master key.
  static core::DbResult<Key32> unwrap_master_key(const KeyFile& record, std::span<const std::uint8_t, 32> kek);
  static core::DbResult<KeyFile> reseal_with_kek(KeyFile record, std::span<const std::uint8_t, 32> kek);
  static KeyFile recompute_mac(KeyFile record, std::span<const std::uint8_t, 32> data_mac_key);
  static KeyFile upgrade_v1(KeyFile record, std::span<const std::uint8_t, 32> data_mac_key);
  static KeyFile upgrade_full(KeyFile record, std::span<const std::uint8_t, 32> data_mac_key);
  static core::DbResult<KeyFile> from_parts(std::uint64_t file_id, const Bytes16& salt, std::uint8_t kdf_id,
                                            std::uint32_t first_cost, std::uint32_t second_cost,
                                            std::uint32_t third_cost, std::uint16_t flags,
                                            const WrappedKey& wrapped_master_key, std::uint32_t page_mac_context,
                                            std::span<const std::uint8_t, 32> kek,
                                            std::span<const std::uint8_t, 32> page_mac_key);
};

// What creating or opening a key file yields; every key wipes itself.
struct KeyFileKeys {
  KeyFile record;
  DatabaseKeys keys;
  RegionKeys region_keys;
};

// HMAC-SHA256 over the first 140 bytes of the serialised record.
Tag32 key_file_mac(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kKeyFileSize> image) noexcept;

}  // namespace quorvel::crypto
