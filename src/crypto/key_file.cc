/*
 * Builds, opens, checks and re-tags the fixed-size record that carries a database's wrapped master
 * key. Opening runs from parsed fields through plausibility checks to a passphrase-derived KEK,
 * then to the unwrapped master key and the keys derived from it. The tag has two keyings: records
 * with flag bit 0 use a key reached through the master key and its page MAC key, the others one
 * derived straight from the KEK, so that flag also decides whether tag or unwrap is checked first.
 * The tag covers the fields before it, so sealing has to be the last change made to a record.
 */
#include "crypto/key_file.h"

#include <algorithm>
#include <cstring>

#include "crypto/bytes_le.h"

namespace quorvel::crypto {
namespace {

using core::DbError;
using Kind = core::DbError::Kind;

std::unexpected<DbError> err(Kind k) { return core::fail(DbError(k)); }

// The record is serialised with whatever tag it holds; the MAC input stops before the tag bytes,
// so a stale or zero tag does not affect the result.
void seal(KeyFile& record, std::span<const std::uint8_t, 32> mac_key) {
  record.tag = key_file_mac(mac_key, record.serialize());
}

}  // namespace

// These offsets are the file format and must stay in step with parse(). They leave no gaps: the
// 40-byte wrapped key at 48 ends where page_mac_context starts at 88, and the 32-byte tag at 140
// ends at 172.
KeyFileImage KeyFile::serialize() const noexcept {
  KeyFileImage b{};
  std::uint8_t* p = b.data();
  put_u32(p + 0, magic);
  put_u32(p + 4, version);
  put_u64(p + 8, file_id);
  std::memcpy(p + 16, salt.data(), 16);
  put_u32(p + 32, first_cost);
  put_u32(p + 36, second_cost);
  put_u32(p + 40, third_cost);
  p[44] = cipher_id;
  p[45] = kdf_id;
  put_u16(p + 46, flags);
  std::memcpy(p + 48, wrapped_master_key.data(), 40);
  put_u32(p + 88, page_mac_context);
  std::memcpy(p + 92, reserved_wrapped_key.data(), 40);
  put_u32(p + 132, key_store_marks);
  p[136] = reserved_byte;
  std::memcpy(p + 137, padding.data(), 3);
  std::memcpy(p + 140, tag.data(), 32);
  return b;
}

KeyFile KeyFile::parse(std::span<const std::uint8_t, kKeyFileSize> image) noexcept {
  const std::uint8_t* p = image.data();
  KeyFile r;
  r.magic = get_u32(p + 0);
  r.version = get_u32(p + 4);
  r.file_id = get_u64(p + 8);
  std::memcpy(r.salt.data(), p + 16, 16);
  r.first_cost = get_u32(p + 32);
  r.second_cost = get_u32(p + 36);
  r.third_cost = get_u32(p + 40);
  r.cipher_id = p[44];
  r.kdf_id = p[45];
  r.flags = get_u16(p + 46);
  std::memcpy(r.wrapped_master_key.data(), p + 48, 40);
  r.page_mac_context = get_u32(p + 88);
  std::memcpy(r.reserved_wrapped_key.data(), p + 92, 40);
  r.key_store_marks = get_u32(p + 132);
  r.reserved_byte = p[136];
  std::memcpy(r.padding.data(), p + 137, 3);
  std::memcpy(r.tag.data(), p + 140, 32);
  return r;
}

Tag32 key_file_mac(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kKeyFileSize> image) noexcept {
  return hmac_sha256(key, image.first<kKeyFileMacInputSize>());
}

core::DbResult<KeyFileKeys> KeyFile::create(Passphrase passphrase, std::uint8_t kdf_id, std::uint32_t first_cost,
                                            std::uint32_t second_cost, std::uint32_t third_cost,
                                            std::uint64_t file_id) {
  KeyFile r;
  random_bytes(r.salt);
  Key32 master;
  random_bytes(master.span());
  // The salt has to be drawn before this point because it feeds the KEK; open() repeats the
  // derivation from the stored salt and costs.
  auto kek = derive_kek(kdf_id == kKdfPbkdf2, passphrase, r.salt, first_cost, second_cost, third_cost);
  if (!kek) return core::fail(kek.error());
  r.wrapped_master_key = wrap_key32(*kek, master);
  r.file_id = file_id;
  r.first_cost = first_cost;
  r.second_cost = second_cost;
  r.third_cost = third_cost;
  r.cipher_id = 0;
  r.kdf_id = kdf_id;
  r.flags = kKeyFileFlagsNew;
  r.page_mac_context = 1;
  KeyFileKeys out{r, derive_database_keys(master), derive_region_keys(master)};
  const Key32 data_mac = derive_keyfile_data_mac_key(out.keys.page_mac_key);
  // The tag goes into out.record, the copy that is returned, while the local r keeps its zero tag.
  // New records have flag bit 0 set, so the key must be the one open() uses for v1.
  seal(out.record, data_mac);
  return out;
}

core::DbResult<KeyFileKeys> KeyFile::open(std::span<const std::uint8_t, kKeyFileSize> image, Passphrase passphrase,
                                          std::uint64_t expected_file_id, std::uint32_t argon2_limit_kib,
                                          std::string_view file) {
  const KeyFile r = parse(image);
  if (r.magic != kKeyFileMagic) return err(Kind::InvalidKeyFileMagic);
  if (r.version != kKeyFileVersion) return core::fail(DbError::unsupported_version(r.version));
  // A stored 1 is kept as it is: byte 44 is under the tag, and verify_mac() serialises the record
  // again.
  if (r.cipher_id > 1) return core::fail(DbError::unsupported_cipher(r.cipher_id));
  if (r.kdf_id > 1) return core::fail(DbError::unsupported_kdf(r.kdf_id));
  if (!key_file_flags_valid(r.flags)) return err(Kind::KeyFileIntegrity);
  if (r.reserved_byte > 1 || r.padding != std::array<std::uint8_t, 3>{}) return err(Kind::KeyFileIntegrity);
  if (r.file_id != expected_file_id) return err(Kind::KeyFileMismatch);
  // The costs are not yet authenticated, since the tag key depends on the KDF result, so they are
  // checked before derive_kek() acts on them.
  if (auto ok = check_stored_kdf_costs(r.kdf_id, r.first_cost, argon2_limit_kib, file); !ok)
    return core::fail(ok.error());

  auto kek = derive_kek(r.is_pbkdf2(), passphrase, r.salt, r.first_cost, r.second_cost, r.third_cost);
  if (!kek) return core::fail(kek.error());
  // Without flag bit 0 a wrong passphrase is reported here as KeyFileIntegrity; with it, the
  // unwrap comes first and reports BadPassphrase.
  if (!r.is_v1()) {
    // A legacy tag is keyed from the KEK, so it is checked before the unwrap.
    if (auto ok = verify_mac(r, derive_legacy_mac_key(*kek)); !ok) return core::fail(ok.error());
  }
  auto master = unwrap_master_key(r, *kek);
  if (!master) return core::fail(master.error());
  KeyFileKeys out{r, derive_database_keys(*master), {}};
  // For v1 the tag key exists only after the unwrap: master key, page MAC key, then data MAC key.
  // The region keys are left empty until this check has passed.
  if (r.is_v1()) {
    if (auto ok = verify_mac(r, derive_keyfile_data_mac_key(out.keys.page_mac_key)); !ok)
      return core::fail(ok.error());
  }
  out.region_keys = derive_region_keys(*master);
  return out;
}

core::DbResult<Key32> KeyFile::unwrap_master_key(const KeyFile& record, std::span<const std::uint8_t, 32> kek) {
  auto master = unwrap_key32(kek, record.wrapped_master_key);
  if (!master) return err(Kind::BadPassphrase);
  return master;
}

// A legacy record is judged by its tag alone and its master key is not unwrapped. A v1 record
// needs the unwrap to reach its tag key, so a wrong KEK ends in BadPassphrase before the tag is
// compared.
core::DbStatus KeyFile::verify(const KeyFile& record, std::span<const std::uint8_t, 32> kek) {
  if (!record.is_v1()) return verify_mac(record, derive_legacy_mac_key(kek));
  auto master = unwrap_master_key(record, kek);
  if (!master) return core::fail(master.error());
  const DatabaseKeys keys = derive_database_keys(*master);
  return verify_mac(record, derive_keyfile_data_mac_key(keys.page_mac_key));
}

// Works from the parsed record instead of the original image, which is valid only because parse()
// and serialize() carry all bytes, reserved ones and padding included.
core::DbStatus KeyFile::verify_mac(const KeyFile& record, std::span<const std::uint8_t, 32> mac_key) {
  const Tag32 t = key_file_mac(mac_key, record.serialize());
  if (!ct_eq_32(t, record.tag)) return err(Kind::KeyFileIntegrity);
  return {};
}

// The old tag is not checked. For v1 the KEK must unwrap the master key, and failure is
// KeyFileIntegrity here, not BadPassphrase. The legacy branch does no unwrap, so the caller must
// pass the KEK that wrapped the key.
core::DbResult<KeyFile> KeyFile::reseal_with_kek(KeyFile record, std::span<const std::uint8_t, 32> kek) {
  record.cipher_id = 0;
  if (record.is_v1()) {
    auto master = unwrap_key32(kek, record.wrapped_master_key);
    if (!master) return err(Kind::KeyFileIntegrity);
    const DatabaseKeys keys = derive_database_keys(*master);
    seal(record, derive_keyfile_data_mac_key(keys.page_mac_key));
  } else {
    seal(record, derive_legacy_mac_key(kek));
  }
  return record;
}

// The key must come from derive_keyfile_data_mac_key(), and open() accepts the result only if flag
// bit 0 is set; both upgrades set it before calling this.
KeyFile KeyFile::recompute_mac(KeyFile record, std::span<const std::uint8_t, 32> data_mac_key) {
  record.cipher_id = 0;
  seal(record, data_mac_key);
  return record;
}

// Flags 0 become 1, and 3 stays 3. Salt, costs and wrapped key do not change, so the same
// passphrase still opens the record.
KeyFile KeyFile::upgrade_v1(KeyFile record, std::span<const std::uint8_t, 32> data_mac_key) {
  record.flags |= kKeyFileFlagV1;
  return recompute_mac(std::move(record), data_mac_key);
}

KeyFile KeyFile::upgrade_full(KeyFile record, std::span<const std::uint8_t, 32> data_mac_key) {
  record.flags |= kKeyFileFlagV1 | kKeyFileFlagAuditV2;
  return recompute_mac(std::move(record), data_mac_key);
}

// Only one of the two keys is used: page_mac_key when flags have bit 0, kek otherwise. Fields
// without a parameter keep their defaults, so key_store_marks starts at 0.
core::DbResult<KeyFile> KeyFile::from_parts(std::uint64_t file_id, const Bytes16& salt, std::uint8_t kdf_id,
                                            std::uint32_t first_cost, std::uint32_t second_cost,
                                            std::uint32_t third_cost, std::uint16_t flags,
                                            const WrappedKey& wrapped_master_key, std::uint32_t page_mac_context,
                                            std::span<const std::uint8_t, 32> kek,
                                            std::span<const std::uint8_t, 32> page_mac_key) {
  if (!key_file_flags_valid(flags)) return err(Kind::KeyFileIntegrity);
  KeyFile r;
  r.file_id = file_id;
  r.salt = salt;
  r.kdf_id = kdf_id;
  r.first_cost = first_cost;
  r.second_cost = second_cost;
  r.third_cost = third_cost;
  r.flags = flags;
  r.wrapped_master_key = wrapped_master_key;
  r.page_mac_context = page_mac_context;
  r.cipher_id = 0;
  if (r.is_v1()) {
    seal(r, derive_keyfile_data_mac_key(page_mac_key));
    return r;
  }
  return reseal_with_kek(std::move(r), kek);
}

}  // namespace quorvel::crypto
