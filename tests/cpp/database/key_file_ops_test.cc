// Helpers shared by the key-file operations, backups and the key restore.
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/mac.h"
#include "database/db_fixture.h"
#include "database/key_file_slot.h"
#include "io/file_header.h"

namespace quorvel::database {
namespace {

using core::DbError;
using core::IoErrorKind;
using testing::create_db;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The detail is a two-byte little-endian length followed by the text. 65535 is the largest length
// that fits, giving FF FF and 65537 bytes in all; one more character is refused rather than cut.
TEST(KeyFileOps, AuditPathDetailLimitAndOutcomeMapping) {
  auto ok = audit_path_detail(std::string(65535, 'p'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 65537u);
  EXPECT_EQ((*ok)[0], 0xFF);
  EXPECT_EQ((*ok)[1], 0xFF);
  auto too_long = audit_path_detail(std::string(65536, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "I/O error: audit path detail exceeds 65535 bytes");
  // Invalid UTF-8 is replaced, so the text grows: "a\xFF" -> "a" + U+FFFD.
  auto lossy = audit_path_detail(std::string("a\xFF", 2));
  // The length counts the bytes after replacement: one for 'a' and three for U+FFFD make 4, stored
  // as 4, 0.
  EXPECT_EQ(*lossy, (std::vector<std::uint8_t>{4, 0, 'a', 0xEF, 0xBF, 0xBD}));

  const core::IoError flush = core::io_error_from_string(IoErrorKind::Other, "dir flush");
  const core::DbStatus audit_ok{};
  const core::DbStatus audit_bad = core::fail(DbError::io_message(IoErrorKind::Other, "log"));
  // The operation itself has succeeded in each of these calls; only the directory flush and the
  // audit write vary. When both fail, a separate kind reports them together so that neither is
  // lost.
  EXPECT_TRUE(operation_outcome("x", std::nullopt, audit_ok));
  EXPECT_EQ(operation_outcome("x", std::nullopt, audit_bad).error().text(),
            "x completed, but audit logging failed: I/O error: log");
  EXPECT_EQ(operation_outcome("x", flush, audit_ok).error().text(),
            "x completed, but its directory entry could not be confirmed durable: dir flush");
  EXPECT_TRUE(
      operation_outcome("x", flush, audit_bad).error().is(DbError::Kind::DurabilityAndAuditFailureAfterOperation));
}

TEST(KeyFileOps, CommitSlotTestsForKeyRestore) {
  TempDir dir;
  const std::string path = dir.file("db");
  ASSERT_TRUE(create_db(path));
  const auto key_image = read_bytes(path + ".quorvel-keys");
  const std::span<const std::uint8_t, 172> image(key_image.data(), 172);
  // The file id is parsed from the same image, so this open tests the passphrase and the record
  // but not whether the file belongs to a certain database.
  auto keys = crypto::KeyFile::open(image, crypto::passphrase_bytes("correct horse"),
                                    crypto::KeyFile::parse(image).file_id);
  ASSERT_TRUE(keys);
  // The check value is an HMAC of the page encryption key under the page MAC key, so it ties a
  // commit slot to both keys.
  const auto key_check = crypto::hmac_sha256_32x32(keys->keys.page_mac_key.span(),
                                                   keys->keys.page_encryption_key.span());
  const auto data = read_bytes(path);
  auto header = io::FileHeader::decode(std::span<const std::uint8_t, 512>(data.data(), 512));
  ASSERT_TRUE(header);
  const std::span<const io::CommitSlot> slots(header->slots, 2);
  crypto::Key32 other;
  other.bytes.fill(9);
  // The right check value with the right MAC key matches. Either one wrong must fail: the MAC key
  // in the second call, the check value in the third.
  EXPECT_TRUE(any_commit_slot_matches(slots, key_check, true, keys->keys.page_mac_key.span()));
  EXPECT_FALSE(any_commit_slot_matches(slots, key_check, true, other.span()));
  EXPECT_FALSE(any_commit_slot_matches(slots, other.bytes, false, keys->keys.page_mac_key.span()));
  EXPECT_TRUE(all_commit_slots_authenticate(slots, keys->keys.page_mac_key.span()));
  EXPECT_FALSE(all_commit_slots_authenticate(slots, other.span()));
  // With no slots there is nothing to contradict the key, so the answer is true even for a wrong
  // one. A caller that needs evidence must make sure the list is not empty.
  EXPECT_TRUE(all_commit_slots_authenticate({}, other.span()));
}

TEST(KeyFileOps, KeyFileRewriteKeepsRecordInStep) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path);
  auto state = core->read_key_file_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->mode, 0600u);

  crypto::KeyFile current = state->record;
  crypto::KeyFile next = current;
  next.reserved_byte = 1;  // any change of the record
  // The target directory is missing, so the write fails. The in-memory record must then keep its
  // old value, or it would describe a key file that is not on disk.
  auto failed = replace_key_file(current, dir.file("missing/dir/k"), next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(current.reserved_byte, 0);

  ASSERT_TRUE(replace_key_file(current, path + ".quorvel-keys", next));
  EXPECT_EQ(current.reserved_byte, 1);
  // The reserved byte is stored at offset 136 of the key file, so the new record is shown to have
  // reached the disk as well as memory.
  EXPECT_EQ(read_bytes(path + ".quorvel-keys")[136], 1);
}

TEST(KeyFileOps, TamperedSourceLeavesNoBackup) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path);
  testing::put_rows(*core, "t", 0, 200);
  // Flip one byte of page 1 in place (the page cache does not serve the copy).
  testing::flip_byte(path, 512 + 8208 + 100, 1);
  auto r = core->backup_to(dir.file("b.db"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(DbError::Kind::PageTampered)) << r.error().text();
  // The copy fails on a page partway through, so both the data file and its key file must be gone;
  // a leftover could be taken for a usable backup.
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.db.quorvel-keys")));
}

}  // namespace
}  // namespace quorvel::database
