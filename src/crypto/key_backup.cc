/*
 * Writes and reads a fixed-size backup record that holds a master key wrapped under a
 * passphrase-derived key. Building derives that key with a new salt, wraps the master key, then
 * computes the tag over the serialized fields. Opening goes the other way: it checks the plain
 * fields, derives the key, verifies the tag and only then unwraps. Because the tag's key comes
 * from the passphrase too, nothing in the record is authenticated until the costly derivation has
 * run.
 */
#include "crypto/key_backup.h"

#include <cstring>

#include "crypto/bytes_le.h"

namespace quorvel::crypto {
namespace {

using core::DbError;
using Kind = core::DbError::Kind;

}  // namespace

// The offsets must stay in step with parse. The tag starts at 92, right after the MAC input, and
// its 32 bytes end the image at 124.
KeyBackupImage KeyBackup::serialize() const noexcept {
  KeyBackupImage b{};
  std::uint8_t* p = b.data();
  put_u32(p + 0, magic);
  put_u32(p + 4, version);
  put_u64(p + 8, file_id);
  p[16] = cipher_id;
  p[17] = kdf_id;
  put_u16(p + 18, flags);
  put_u32(p + 20, first_cost);
  put_u32(p + 24, second_cost);
  put_u32(p + 28, third_cost);
  std::memcpy(p + 32, salt.data(), 16);
  std::memcpy(p + 48, wrapped_master_key.data(), 40);
  put_u32(p + 88, page_mac_context);
  std::memcpy(p + 92, tag.data(), 32);
  return b;
}

// Copies fields without judging them; any image of the right size parses, and open does the
// checks.
KeyBackup KeyBackup::parse(std::span<const std::uint8_t, kKeyBackupSize> image) noexcept {
  const std::uint8_t* p = image.data();
  KeyBackup r;
  r.magic = get_u32(p + 0);
  r.version = get_u32(p + 4);
  r.file_id = get_u64(p + 8);
  r.cipher_id = p[16];
  r.kdf_id = p[17];
  r.flags = get_u16(p + 18);
  r.first_cost = get_u32(p + 20);
  r.second_cost = get_u32(p + 24);
  r.third_cost = get_u32(p + 28);
  std::memcpy(r.salt.data(), p + 32, 16);
  std::memcpy(r.wrapped_master_key.data(), p + 48, 40);
  r.page_mac_context = get_u32(p + 88);
  std::memcpy(r.tag.data(), p + 92, 32);
  return r;
}

Tag32 key_backup_mac(const MacState& state, std::span<const std::uint8_t, kKeyBackupSize> image) noexcept {
  // Works on a copy, so the caller's keyed state stays unchanged and can be used again.
  MacState s = state;
  s.update(image.first<kKeyBackupMacInputSize>());
  return s.finish();
}

core::DbResult<KeyBackup> KeyBackup::build(const KeyFile& key_file, std::span<const std::uint8_t, 32> master_key,
                                           Passphrase backup_passphrase) {
  KeyBackup b;
  random_bytes(b.salt);
  auto kek = derive_kek(key_file.is_pbkdf2(), backup_passphrase, b.salt, key_file.first_cost,
                        key_file.second_cost, key_file.third_cost);
  if (!kek) return core::fail(kek.error());
  b.wrapped_master_key = wrap_key32(*kek, master_key);
  b.file_id = key_file.file_id;
  b.cipher_id = 0;
  b.kdf_id = key_file.kdf_id;
  b.flags = key_file.flags;
  b.first_cost = key_file.first_cost;
  b.second_cost = key_file.second_cost;
  b.third_cost = key_file.third_cost;
  b.page_mac_context = key_file.page_mac_context;
  const Key32 mac_key = derive_backup_mac_key(*kek);
  // Every other field must be set by now, as a later change would break the tag. The tag is still
  // zero in this image, which is harmless because it lies outside the 92 bytes covered.
  b.tag = key_backup_mac(MacState(mac_key.span()), b.serialize());
  return b;
}

core::DbResult<KeyBackupContents> KeyBackup::open(std::span<const std::uint8_t, kKeyBackupSize> image,
                                                  Passphrase backup_passphrase) {
  const KeyBackup r = parse(image);
  if (r.magic != kKeyBackupMagic) return core::fail(DbError::invalid_magic(kKeyBackupMagic, r.magic));
  if (r.version != kKeyBackupVersion) return core::fail(DbError::unsupported_version(r.version));
  if (r.cipher_id > 1) return core::fail(DbError::unsupported_cipher(r.cipher_id));
  if (r.kdf_id > 1) return core::fail(DbError::unsupported_kdf(r.kdf_id));
  if (!key_file_flags_valid(r.flags)) return core::fail(DbError::key_file_integrity());
  // The costs are not yet authenticated, so they are limited before they can drive a large
  // allocation.
  if (auto ok = check_stored_kdf_costs(r.kdf_id, r.first_cost, kArgon2DefaultOpenLimitKiB, "the key backup"); !ok)
    return core::fail(ok.error());

  auto kek = derive_kek(r.kdf_id == kKdfPbkdf2, backup_passphrase, r.salt, r.first_cost, r.second_cost,
                        r.third_cost);
  if (!kek) return core::fail(kek.error());
  const Key32 mac_key = derive_backup_mac_key(*kek);
  // A wrong passphrase gives a different MAC key and so normally fails here, reported the same way
  // as a damaged record.
  if (!ct_eq_32(key_backup_mac(MacState(mac_key.span()), image), r.tag))
    return core::fail(DbError::key_file_integrity());
  auto master = unwrap_key32(*kek, r.wrapped_master_key);
  if (!master) return core::fail(DbError::bad_passphrase());

  KeyBackupContents out;
  out.master_key = *master;
  // The database keys are not stored in the backup; they are derived again from the recovered
  // master key.
  out.keys = derive_database_keys(*master);
  out.file_id = r.file_id;
  out.first_cost = r.first_cost;
  out.second_cost = r.second_cost;
  out.third_cost = r.third_cost;
  out.page_mac_context = r.page_mac_context;
  out.flags = r.flags;
  out.kdf_id = r.kdf_id;
  return out;
}

}  // namespace quorvel::crypto
