/*
 * Checks the key file record and the key backup: their byte layout, the order of checks on open,
 * and that the same keys come back after a passphrase change, an upgrade or a restore. A
 * passphrase and salt derive a key-encryption key (KEK), which unwraps the master key; a tag
 * guards the rest of the record. Tests build a record with make(), change fields or serialized
 * bytes, and look at the error kind that open gives. A changed field needs its tag recomputed
 * before the record can open again.
 */
#include "crypto/key_file.h"

#include <gtest/gtest.h>

#include "crypto/key_backup.h"
#include "crypto/page_cipher.h"

namespace quorvel::crypto {
namespace {

using Kind = core::DbError::Kind;

// Small Argon2id costs keep the tests fast.
constexpr std::uint32_t kM = 8, kT = 1, kP = 1;
constexpr std::uint64_t kFileId = 0x1122334455667788ull;
const Passphrase kPw = passphrase_bytes("right passphrase");

// Returns the serializable record together with the unwrapped keys, so tests can compare what open
// recovers with what was created.
KeyFileKeys make() {
  auto r = KeyFile::create(kPw, kKdfArgon2id, kM, kT, kP, kFileId);
  EXPECT_TRUE(r);
  return *r;
}

// If the open succeeds against expectation, Interrupted stands in for the missing error. No test
// here expects that kind, so the caller's own comparison fails as well.
Kind open_error(const KeyFileImage& img, Passphrase pw = kPw, std::uint64_t id = kFileId) {
  auto r = KeyFile::open(img, pw, id);
  EXPECT_FALSE(r);
  return r ? Kind::Interrupted : r.error().kind();
}

TEST(KeyFile, FreshRecordLayout) {
  const KeyFileImage img = make().record.serialize();
  // Two little-endian 32-bit fields: the magic number 0x4B455953, then version 1.
  const std::uint8_t head[] = {0x53, 0x59, 0x45, 0x4B, 1, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), img.begin()));
  EXPECT_EQ(img[44], 0);
  EXPECT_EQ(img[45], kKdfArgon2id);
  EXPECT_EQ(img[46], 3);
  EXPECT_EQ(img[47], 0);
  EXPECT_EQ(img[88], 1);
  // The OR is zero only if all three bytes are, which with the byte before makes a little-endian
  // 1.
  EXPECT_EQ(img[89] | img[90] | img[91], 0);
  EXPECT_TRUE(std::all_of(img.begin() + 92, img.begin() + 140, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(KeyFile::parse(img).serialize(), img);
}

TEST(KeyFile, OpenYieldsTheCreatedKeys) {
  const KeyFileKeys created = make();
  auto opened = KeyFile::open(created.record.serialize(), kPw, kFileId);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->keys.page_encryption_key.bytes, created.keys.page_encryption_key.bytes);
  EXPECT_EQ(opened->keys.page_mac_key.bytes, created.keys.page_mac_key.bytes);
  EXPECT_EQ(opened->keys.audit_key.bytes, created.keys.audit_key.bytes);
  EXPECT_EQ(opened->region_keys.region_wrap_key.bytes, created.region_keys.region_wrap_key.bytes);
  EXPECT_EQ(opened->region_keys.region_store_mac_key.bytes, created.region_keys.region_store_mac_key.bytes);
  EXPECT_NE(created.keys.page_encryption_key.bytes, created.keys.page_mac_key.bytes);
}

// A damaged memory cost is refused before anything is allocated, naming the
// file; a caller that raised the limit gets past the bound (and then the tag
// check fails, since the record was altered).
TEST(KeyFile, ImplausibleStoredMemoryCostIsRefusedFirst) {
  KeyFile damaged = make().record;
  // Setting this bit on the stored 8 gives 2097152 + 8 = 2097160 KiB, the figure in the message.
  damaged.first_cost |= 1u << 21;  // 2 GiB
  const KeyFileImage img = damaged.serialize();
  auto r = KeyFile::open(img, kPw, kFileId, kArgon2DefaultOpenLimitKiB, "key file /x/db.quorvel-keys");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("key file /x/db.quorvel-keys asks for 2097160 KiB of Argon2 memory"), std::string::npos)
      << r.error().text();
  KeyFile within = make().record;
  // 16 is exactly the limit passed to open, so the bound is inclusive. The tag still belongs to
  // the old cost, so the open fails later and for another reason.
  within.first_cost = 16;
  auto tag = KeyFile::open(within.serialize(), kPw, kFileId, 16);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().text().find("Argon2 memory"), std::string::npos) << tag.error().text();
}

TEST(KeyFile, HeaderChecksComeFirstAndInOrder) {
  KeyFile base = make().record;
  base.first_cost = 1;  // an invalid cost proves no derivation ran
  struct Case {
    const char* what;
    void (*edit)(KeyFileImage&);
    Kind kind;
  } cases[] = {
      {"magic", [](KeyFileImage& i) { i[0] ^= 1; }, Kind::InvalidKeyFileMagic},
      {"version", [](KeyFileImage& i) { i[4] = 2; }, Kind::UnsupportedVersion},
      {"cipher", [](KeyFileImage& i) { i[44] = 2; }, Kind::UnsupportedCipher},
      {"kdf", [](KeyFileImage& i) { i[45] = 2; }, Kind::UnsupportedKdf},
      {"flags 2", [](KeyFileImage& i) { i[46] = 2; }, Kind::KeyFileIntegrity},
      {"flags 4", [](KeyFileImage& i) { i[46] = 4; }, Kind::KeyFileIntegrity},
      {"reserved byte", [](KeyFileImage& i) { i[136] = 2; }, Kind::KeyFileIntegrity},
      {"padding", [](KeyFileImage& i) { i[139] = 1; }, Kind::KeyFileIntegrity},
      {"file id", [](KeyFileImage& i) { i[8] ^= 1; }, Kind::KeyFileMismatch},
  };
  for (const auto& c : cases) {
    // Starts from a fresh image each time, so one case's edit does not carry over to the next.
    KeyFileImage img = base.serialize();
    c.edit(img);
    EXPECT_EQ(open_error(img), c.kind) << c.what;
  }
  // The unedited record passes the header checks and reaches the derivation, which refuses the
  // cost of 1. The cases above got other kinds, so they stopped earlier.
  auto r = KeyFile::open(base.serialize(), kPw, kFileId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);  // the derivation's own refusal, unchanged
}

TEST(KeyFile, WrongPassphraseAndDamageNeverOpen) {
  const KeyFileImage img = make().record.serialize();
  EXPECT_EQ(open_error(img, passphrase_bytes("wrong")), Kind::BadPassphrase);
  KeyFileImage salt = img;
  // The salt feeds the derivation, so a changed bit gives a different KEK, and the failed unwrap
  // looks the same as a wrong passphrase.
  salt[20] ^= 1;
  EXPECT_EQ(open_error(salt), Kind::BadPassphrase);
  KeyFileImage tag = img;
  // The tag starts at byte 140. Here the master key still unwraps, so the damage is told apart
  // from a wrong passphrase.
  tag[171] ^= 1;
  EXPECT_EQ(open_error(tag), Kind::KeyFileIntegrity);
  // Bytes 48 to 87 hold the wrapped master key; the test accepts either kind of refusal for damage
  // there.
  for (int i = 48; i < 88; ++i) {
    KeyFileImage w = img;
    w[i] ^= 0x10;
    const Kind k = open_error(w);
    EXPECT_TRUE(k == Kind::BadPassphrase || k == Kind::KeyFileIntegrity) << i;
  }
  KeyFileImage reserved = img;  // covered by the tag
  reserved[100] = 1;
  EXPECT_EQ(open_error(reserved), Kind::KeyFileIntegrity);
}

TEST(KeyFile, LegacyRecordChecksTagUnderKekFirst) {
  const KeyFileKeys k = make();
  auto kek = derive_kek(false, kPw, k.record.salt, kM, kT, kP);
  ASSERT_TRUE(kek);
  // Flags 0 makes a legacy record, whose tag is keyed by the KEK. Reusing the salt and the wrapped
  // master key means that it must open to the same keys.
  auto legacy = KeyFile::from_parts(kFileId, k.record.salt, kKdfArgon2id, kM, kT, kP, 0, k.record.wrapped_master_key,
                                    1, *kek, k.keys.page_mac_key);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->is_v1());
  auto opened = KeyFile::open(legacy->serialize(), kPw, kFileId);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->keys.page_mac_key.bytes, k.keys.page_mac_key.bytes);
  // The tag is checked before the unwrap here, so a wrong passphrase shows up as an integrity
  // failure and not as BadPassphrase.
  EXPECT_EQ(open_error(legacy->serialize(), passphrase_bytes("wrong")), Kind::KeyFileIntegrity);
  EXPECT_TRUE(KeyFile::verify(*legacy, *kek));

  // Flag value 2 without 1 is refused when the record is built, just as open refuses it.
  auto bad_flags = KeyFile::from_parts(kFileId, k.record.salt, kKdfArgon2id, kM, kT, kP, 2,
                                       k.record.wrapped_master_key, 1, *kek, k.keys.page_mac_key);
  ASSERT_FALSE(bad_flags);
  EXPECT_EQ(bad_flags.error().kind(), Kind::KeyFileIntegrity);

  // Upgrading sets the flag bits and reseals under the data MAC key.
  const Key32 data_mac = derive_keyfile_data_mac_key(k.keys.page_mac_key);
  const KeyFile v1 = KeyFile::upgrade_v1(*legacy, data_mac);
  EXPECT_EQ(v1.flags, 1);
  EXPECT_TRUE(KeyFile::open(v1.serialize(), kPw, kFileId));
  const KeyFile full = KeyFile::upgrade_full(*legacy, data_mac);
  EXPECT_EQ(full.flags, 3);
  EXPECT_TRUE(KeyFile::verify_mac(full, data_mac));
}

TEST(KeyFile, VerifyAndLegacyCipherIdReseal) {
  const KeyFileKeys k = make();
  auto kek = derive_kek(false, kPw, k.record.salt, kM, kT, kP);
  auto wrong = derive_kek(false, passphrase_bytes("nope"), k.record.salt, kM, kT, kP);
  EXPECT_TRUE(KeyFile::verify(k.record, *kek));
  // A current record is unwrapped before its tag is checked, hence BadPassphrase; reseal_with_kek
  // reports the same wrong key as KeyFileIntegrity.
  EXPECT_EQ(KeyFile::verify(k.record, *wrong).error().kind(), Kind::BadPassphrase);

  // Cipher id 1 is accepted on open (tag made to match) and resealing writes 0.
  KeyFile one = k.record;
  one.cipher_id = 1;
  const Key32 data_mac = derive_keyfile_data_mac_key(k.keys.page_mac_key);
  // The image still holds the old tag while the new one is computed, so the result must not depend
  // on the tag bytes.
  one.tag = key_file_mac(data_mac, one.serialize());
  EXPECT_TRUE(KeyFile::open(one.serialize(), kPw, kFileId));
  auto resealed = KeyFile::reseal_with_kek(one, *kek);
  ASSERT_TRUE(resealed);
  EXPECT_EQ(resealed->cipher_id, 0);
  EXPECT_TRUE(KeyFile::open(resealed->serialize(), kPw, kFileId));
  EXPECT_EQ(KeyFile::reseal_with_kek(one, *wrong).error().kind(), Kind::KeyFileIntegrity);
}

TEST(KeyFile, PassphraseChangeKeepsEverythingButSaltWrapAndTag) {
  const KeyFileKeys k = make();
  auto old_kek = derive_kek(false, kPw, k.record.salt, kM, kT, kP);
  auto master = KeyFile::unwrap_master_key(k.record, *old_kek);
  ASSERT_TRUE(master);
  KeyFile changed = k.record;
  // The order matters from here on: the new salt feeds the new KEK, that KEK wraps the master key,
  // and the tag comes last because it covers both.
  random_bytes(changed.salt);
  const Passphrase new_pw = passphrase_bytes("new passphrase");
  auto new_kek = derive_kek(false, new_pw, changed.salt, kM, kT, kP);
  changed.wrapped_master_key = wrap_key32(*new_kek, *master);
  // The MAC key comes from the page MAC key, which stays the same because the master key does; no
  // key derived from the new passphrase is needed for the tag.
  changed = KeyFile::recompute_mac(changed, derive_keyfile_data_mac_key(k.keys.page_mac_key));

  const KeyFileImage a = k.record.serialize(), b = changed.serialize();
  for (std::size_t i = 0; i < kKeyFileSize; ++i) {
    // The salt is at 16 to 31, the wrapped master key at 48 to 87 and the tag from 140 on. A
    // difference elsewhere would mean that the change touched the file id, the costs or the flags.
    const bool may_change = (i >= 16 && i < 32) || (i >= 48 && i < 88) || i >= 140;
    if (!may_change) {
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }
  EXPECT_EQ(open_error(b), Kind::BadPassphrase);
  auto opened = KeyFile::open(b, new_pw, kFileId);
  ASSERT_TRUE(opened);
  // Pages written under the old record still decrypt under the new one.
  auto body = std::make_unique<PageBody>();
  body->fill(0x42);
  auto stored = std::make_unique<StoredPage>();
  PageCipher(k.keys.page_encryption_key, k.keys.page_mac_key, 1).encrypt_page(3, *body, *stored);
  auto out = std::make_unique<PageBody>();
  EXPECT_TRUE(PageCipher(opened->keys.page_encryption_key, opened->keys.page_mac_key, 1).decrypt_page(3, *stored, *out));
  EXPECT_EQ(*out, *body);
}

TEST(KeyFile, Pbkdf2RecordHasZeroSecondAndThirdCost) {
  auto k = KeyFile::create(kPw, kKdfPbkdf2, 600'000, 0, 0, 9);
  ASSERT_TRUE(k);
  const KeyFileImage img = k->record.serialize();
  EXPECT_EQ(img[45], kKdfPbkdf2);
  // Bytes 36 to 43 are the second and third costs, which PBKDF2 leaves at zero.
  EXPECT_TRUE(std::all_of(img.begin() + 36, img.begin() + 44, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(KeyFile::open(img, kPw, 9));
}

// ---------------------------------------------------------------------------
// Key backups

TEST(KeyBackup, RoundTripCarriesKdfAndRebuildsAKeyFile) {
  const KeyFileKeys k = make();
  auto kek = derive_kek(false, kPw, k.record.salt, kM, kT, kP);
  auto master = KeyFile::unwrap_master_key(k.record, *kek);
  ASSERT_TRUE(master);
  const Passphrase backup_pw = passphrase_bytes("backup passphrase");
  // The backup takes the KDF and its costs from the record but is locked with its own passphrase,
  // so it opens without the key file's.
  auto backup = KeyBackup::build(k.record, *master, backup_pw);
  ASSERT_TRUE(backup);
  const KeyBackupImage img = backup->serialize();
  const std::uint8_t head[] = {0x42, 0x59, 0x45, 0x4B, 1, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), img.begin()));
  EXPECT_EQ(img[17], kKdfArgon2id);
  EXPECT_EQ(backup->first_cost, kM);
  EXPECT_EQ(backup->second_cost, kT);
  EXPECT_EQ(backup->third_cost, kP);

  auto opened = KeyBackup::open(img, backup_pw);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->master_key.bytes, master->bytes);
  EXPECT_EQ(opened->keys.page_mac_key.bytes, k.keys.page_mac_key.bytes);
  EXPECT_EQ(opened->file_id, kFileId);
  EXPECT_EQ(opened->flags, 3);
  EXPECT_EQ(opened->page_mac_context, 1u);

  // A key file rebuilt from the backup under a new passphrase opens to the same keys.
  Bytes16 salt;
  random_bytes(salt);
  const Passphrase new_pw = passphrase_bytes("restored");
  // The costs come from the opened backup, not from the test's constants, and must equal those
  // stored in the rebuilt record, or a later open would derive another KEK.
  auto new_kek = derive_kek(false, new_pw, salt, opened->first_cost, opened->second_cost, opened->third_cost);
  auto rebuilt = KeyFile::from_parts(opened->file_id, salt, opened->kdf_id, opened->first_cost, opened->second_cost,
                                     opened->third_cost, opened->flags, wrap_key32(*new_kek, opened->master_key),
                                     opened->page_mac_context, *new_kek, opened->keys.page_mac_key);
  ASSERT_TRUE(rebuilt);
  auto reopened = KeyFile::open(rebuilt->serialize(), new_pw, kFileId);
  ASSERT_TRUE(reopened);
  // The audit key is not handed to from_parts, so a match shows that it was derived again from the
  // restored master key.
  EXPECT_EQ(reopened->keys.audit_key.bytes, k.keys.audit_key.bytes);
}

TEST(KeyBackup, ChecksAndErrors) {
  const KeyFileKeys k = make();
  auto kek = derive_kek(false, kPw, k.record.salt, kM, kT, kP);
  auto master = KeyFile::unwrap_master_key(k.record, *kek);
  const Passphrase backup_pw = passphrase_bytes("backup passphrase");
  KeyBackup b = *KeyBackup::build(k.record, *master, backup_pw);

  const auto err = [&](const KeyBackupImage& img, Passphrase pw) {
    auto r = KeyBackup::open(img, pw);
    EXPECT_FALSE(r);
    return r ? core::DbError(Kind::Interrupted) : r.error();
  };
  // Unlike a current key file, a backup reports a wrong passphrase as an integrity failure.
  EXPECT_EQ(err(b.serialize(), passphrase_bytes("wrong")).kind(), Kind::KeyFileIntegrity);

  // A key file offered as a backup.
  KeyBackupImage as_backup{};
  const KeyFileImage kf = k.record.serialize();
  // Copies only as many bytes as a backup holds. The magic differs in its first byte alone, 0x53
  // against 0x42, and that is enough to refuse the image.
  std::copy(kf.begin(), kf.begin() + kKeyBackupSize, as_backup.begin());
  EXPECT_EQ(err(as_backup, backup_pw).text(), "invalid magic number: expected 0x4B455942, found 0x4B455953");

  KeyBackup bad = b;
  bad.first_cost = 1;  // proves no derivation runs before the flag check
  bad.flags = 2;
  EXPECT_EQ(err(bad.serialize(), backup_pw).kind(), Kind::KeyFileIntegrity);
  // Starting again from the good backup also restores the valid cost, so each case below has a
  // single altered field.
  bad = b;
  bad.version = 3;
  EXPECT_EQ(err(bad.serialize(), backup_pw).kind(), Kind::UnsupportedVersion);
  bad = b;
  bad.cipher_id = 2;
  EXPECT_EQ(err(bad.serialize(), backup_pw).kind(), Kind::UnsupportedCipher);
  bad = b;
  bad.kdf_id = 2;
  EXPECT_EQ(err(bad.serialize(), backup_pw).kind(), Kind::UnsupportedKdf);
  KeyBackupImage flipped = b.serialize();
  flipped[60] ^= 1;
  EXPECT_EQ(err(flipped, backup_pw).kind(), Kind::KeyFileIntegrity);
}

}  // namespace
}  // namespace quorvel::crypto
