#pragma once
// The key backup (124 bytes, anywhere the user chooses): the master key wrapped
// under a KEK from a separate backup passphrase, with what is needed to rebuild
// a key file, and an HMAC-SHA256 tag over bytes 0..92 keyed from that KEK.
#include <array>
#include <cstdint>
#include <span>

#include "core/db_error.h"
#include "crypto/kdf.h"
#include "crypto/key_file.h"
#include "crypto/keys.h"
#include "crypto/mac.h"

namespace quorvel::crypto {

inline constexpr std::size_t kKeyBackupSize = 124;
inline constexpr std::size_t kKeyBackupMacInputSize = 92;
inline constexpr std::uint32_t kKeyBackupMagic = 0x4B455942;  // "BYEK" on disk
inline constexpr std::uint32_t kKeyBackupVersion = 1;

using KeyBackupImage = std::array<std::uint8_t, kKeyBackupSize>;

struct KeyBackupContents;

struct KeyBackup {
  std::uint32_t magic = kKeyBackupMagic;
  std::uint32_t version = kKeyBackupVersion;
  std::uint64_t file_id = 0;
  std::uint8_t cipher_id = 0;
  std::uint8_t kdf_id = kKdfPbkdf2;
  std::uint16_t flags = 0;
  std::uint32_t first_cost = 0;
  std::uint32_t second_cost = 0;
  std::uint32_t third_cost = 0;
  Bytes16 salt{};
  WrappedKey wrapped_master_key{};
  std::uint32_t page_mac_context = 1;
  Tag32 tag{};

  KeyBackupImage serialize() const noexcept;
  static KeyBackup parse(std::span<const std::uint8_t, kKeyBackupSize> image) noexcept;

  // Builds a backup of `master_key` for the database of `key_file` under the
  // backup passphrase: new salt, the key file's KDF and costs, tag computed.
  static core::DbResult<KeyBackup> build(const KeyFile& key_file, std::span<const std::uint8_t, 32> master_key,
                                         Passphrase backup_passphrase);
  static core::DbResult<KeyBackupContents> open(std::span<const std::uint8_t, kKeyBackupSize> image,
                                                Passphrase backup_passphrase);
};

// What opening a backup yields; the keys wipe themselves.
struct KeyBackupContents {
  Key32 master_key;
  DatabaseKeys keys;
  std::uint64_t file_id = 0;
  std::uint32_t first_cost = 0;
  std::uint32_t second_cost = 0;
  std::uint32_t third_cost = 0;
  std::uint32_t page_mac_context = 0;
  std::uint16_t flags = 0;
  std::uint8_t kdf_id = 0;
};

// Tag over bytes 0..92 from a MAC state keyed with the backup MAC key.
Tag32 key_backup_mac(const MacState& state, std::span<const std::uint8_t, kKeyBackupSize> image) noexcept;

}  // namespace quorvel::crypto
