/*
 * Replaces a database's key file by wrapping the master key from a backup under a new passphrase.
 * The backup is opened first, then come a short lock probe, the key derivation, and a second lock
 * that is held to the end. Under that lock the header and commit slots must agree with the backup,
 * the audit log is brought up to date, and the key file is written last. An error before that
 * write leaves an existing key file as it was.
 */
#include "python/key_restore.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/kdf.h"
#include "crypto/key_backup.h"
#include "crypto/key_file.h"
#include "crypto/keys.h"
#include "crypto/mac.h"
#include "crypto/secure.h"
#include "database/audit.h"
#include "database/key_file_slot.h"
#include "io/file_header.h"
#include "io/file_util.h"
#include "io/page_io.h"

namespace quorvel::python {

namespace {

using core::DbError;
using core::DbResult;
using core::DbStatus;

DbError invalid_data(std::string message) {
  return DbError::io_message(core::IoErrorKind::InvalidData, std::move(message));
}

// Accepts exactly kKeyBackupSize bytes. The size is tested twice, by fstat and by trying to read
// one byte past the image, because the file can grow in between.
DbResult<crypto::KeyBackupImage> read_backup(const std::string& path) {
  auto fd = io::open_regular_file(path, false);
  if (!fd) return core::fail_io(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::fail(DbError::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) != crypto::kKeyBackupSize)
    return core::fail(invalid_data(fmt::format("{} has incorrect size: expected {} bytes, found {}", path,
                                               crypto::kKeyBackupSize, st.st_size)));
  crypto::KeyBackupImage image{};
  if (auto r = io::read_exact_fd(fd->get(), image); !r) return core::fail_io(r.error());
  std::uint8_t extra = 0;
  ssize_t n;
  do {
    n = ::read(fd->get(), &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return core::fail(DbError::io_errno(errno));
  if (n == 1) return core::fail(invalid_data(fmt::format("{} changed size while it was being read", path)));
  return image;
}

// The data file opened for writing and locked; closing it releases the lock.
DbResult<io::UniqueFd> open_locked(const std::string& path) {
  auto fd = io::open_regular_file(path, true);
  if (!fd) return core::fail_io(fd.error());
  if (auto r = io::lock_file_exclusive(fd->get()); !r) return core::fail(r.error());
  return std::move(*fd);
}

// Brings the audit log in line with the restored key (audit key from the master key).
DbStatus restore_audit_log(const std::string& db_path, std::uint64_t file_id, const crypto::Key32& audit_key,
                           std::uint16_t flags) {
  using database::AuditLog;
  const std::string live = database::audit_log_path_for(db_path);
  // Both recoveries run before the existence check, so the choice between opening and creating is
  // made on the state they leave.
  if (auto r = AuditLog::recover_rotation(live, audit_key.span()); !r) return r;
  if (auto r = AuditLog::recover_upgrade_image(live); !r) return r;
  auto present = io::path_try_exists(live);
  if (!present) return core::fail_io(present.error());
  database::AuditConfig config;
  config.enabled = true;
  config.max_file_size = 10'485'760;
  config.max_rotated_files = 3;
  if (*present) {
    auto writer = AuditLog::open_live(live, file_id, audit_key.span(), config,
                                      (flags & crypto::kKeyFileFlagAuditV2) != 0);
    if (!writer) return core::fail(writer.error());
    if (auto up = AuditLog::upgrade(*writer); !up) return core::fail(up.error());
    return {};
  }
  auto writer = AuditLog::create(live, file_id, audit_key.span(), config, flags, true);
  if (!writer) return core::fail(writer.error());
  return {};
}

}  // namespace

DbStatus restore_key_from_backup(const std::string& backup_path, crypto::Passphrase backup_pass,
                                 crypto::Passphrase new_db_pass, const std::string& db_path) {
  auto image = read_backup(backup_path);
  if (!image) return core::fail(image.error());
  auto contents = crypto::KeyBackup::open(*image, backup_pass);
  // Wiped before the result is looked at, so the image is cleared on the failure path too.
  crypto::zeroize_bytes(image->data(), image->size());
  if (!contents) return core::fail(contents.error());
  const crypto::DatabaseKeys& keys = contents->keys;

  // Fail early, before the key derivation, when the database is open anywhere.
  {
    // This lock ends with the block. The file is locked afresh after the derivation, so the header
    // checks rest on data read under the lock that is still held when the key file is written.
    auto probe = open_locked(db_path);
    if (!probe) return core::fail(probe.error());
  }

  // The salt is new, but the derivation method and its three costs come from the backup and go
  // into the new key file unchanged.
  const crypto::Bytes16 salt = crypto::random_bytes_16();
  auto kek = crypto::derive_kek(contents->kdf_id == crypto::kKdfPbkdf2, new_db_pass, salt, contents->first_cost,
                                contents->second_cost, contents->third_cost);
  if (!kek) return core::fail(kek.error());
  // The master key stays the same and only its wrapping changes, which is why no data page is
  // rewritten here.
  const crypto::WrappedKey wrapped = crypto::wrap_key32(kek->span(), contents->master_key.span());

  auto fd = open_locked(db_path);
  if (!fd) return core::fail(fd.error());
  std::array<std::uint8_t, io::kHeaderSize> header_image{};
  if (auto r = io::read_exact_fd(fd->get(), header_image); !r) return core::fail_io(r.error());
  auto header = io::FileHeader::decode(header_image);
  if (!header) return core::fail(header.error());
  if (header->file_id != contents->file_id) return core::fail(DbError::key_file_mismatch());

  std::uint16_t flags = contents->flags;
  // Either source is enough: the backup's flags or the header can turn on the stricter slot check
  // below.
  if (header->v1_required()) flags |= crypto::kKeyFileFlagV1;
  const bool v1 = (flags & crypto::kKeyFileFlagV1) != 0;
  const std::span<const io::CommitSlot> slots(header->slots, 2);
  // Under v1 a legacy slot with a good checksum counts as a downgrade; one with a bad checksum is
  // passed over.
  if (v1) {
    for (const io::CommitSlot& s : slots)
      if (s.format == io::SlotFormat::Legacy && io::CommitSlot::checksum_ok(s))
        return core::fail(DbError::slot_downgrade_detected());
  }
  // Binds the two page keys into one value to compare with the commit slots. No match means the
  // backup's keys do not fit this file, even though the file id agreed.
  const auto key_check = crypto::hmac_sha256_32x32(keys.page_mac_key.span(), keys.page_encryption_key.span());
  if (!database::any_commit_slot_matches(slots, key_check, v1, keys.page_mac_key.span()))
    return core::fail(DbError::key_file_mismatch());
  // A file whose slots all authenticate gets the flag even if neither the backup nor the header
  // carried it.
  if (database::all_commit_slots_authenticate(slots, keys.page_mac_key.span())) flags |= crypto::kKeyFileFlagV1;

  // The log goes first because the key file then records AuditV2; after a failed upgrade that flag
  // would describe a log that is not in that form.
  if ((flags & crypto::kKeyFileFlagV1) != 0) {
    if (auto r = restore_audit_log(db_path, contents->file_id, keys.audit_key, flags); !r) return r;
    flags |= crypto::kKeyFileFlagAuditV2;
  }

  auto record = crypto::KeyFile::from_parts(contents->file_id, salt, contents->kdf_id, contents->first_cost,
                                            contents->second_cost, contents->third_cost, flags, wrapped,
                                            contents->page_mac_context, kek->span(), keys.page_mac_key.span());
  if (!record) return core::fail(record.error());
  const crypto::KeyFileImage key_image = record->serialize();
  auto written = io::atomic_write_file(database::key_file_path_for(db_path), key_image);
  if (!written) return core::fail_io(written.error());
  // The new key file is already in place at this point; the error says only that its durability is
  // not assured.
  if (!written->durable())
    return core::fail(DbError::durability_failure_after_operation("key-file restore", *written->durability_error));
  return {};
}

}  // namespace quorvel::python
