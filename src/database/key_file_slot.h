#pragma once
// The key file of an open database: the record as read at open or last
// rewritten, the key-file MAC key, and the operations on the file that the
// database handle offers (passphrase change and check, key-backup export,
// policy rewrite). Also the small shared helpers of those operations.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db_error.h"
#include "crypto/kdf.h"
#include "crypto/key_backup.h"
#include "crypto/key_file.h"
#include "crypto/secure.h"
#include "io/file_header.h"

namespace quorvel::database {

using core::DbError;
using core::DbResult;
using core::DbStatus;

inline constexpr std::string_view kKeyFileSuffix = ".quorvel-keys";

// The database path followed by ".quorvel-keys".
std::string key_file_path_for(const std::string& database_path);

// Exactly 172 bytes of a regular file, read without following a final
// symbolic link; `mode` receives the permission bits when given.
DbResult<crypto::KeyFileImage> read_key_file(const std::string& path, mode_t* mode = nullptr);

// AlreadyExists with the "belongs to a database that was deleted" text when
// `path` exists.
DbStatus refuse_orphan_side_file(const std::string& path, std::string_view label);

// Completed operation, reported with its durability and audit outcomes.
DbStatus operation_outcome(const char* operation, const std::optional<core::IoError>& durability,
                           const DbStatus& audit);

// u16 length, then the path as UTF-8 (invalid sequences replaced by U+FFFD);
// InvalidInput "audit path detail exceeds 65535 bytes" when too long.
DbResult<std::vector<std::uint8_t>> audit_path_detail(const std::string& path);

// Key-restore tests of candidate keys against the header's commit slots.
bool any_commit_slot_matches(std::span<const io::CommitSlot> slots, std::span<const std::uint8_t, 32> key_check,
                             bool v1_required, std::span<const std::uint8_t, 32> slot_mac_key);
bool all_commit_slots_authenticate(std::span<const io::CommitSlot> slots,
                                   std::span<const std::uint8_t, 32> slot_mac_key);

// Creates `path` with `bytes` (mode 0600), refusing an existing file; the
// directory flush's failure comes back as a durability error, any earlier
// failure removes the partial file.
DbResult<std::optional<core::IoError>> write_new_file_exclusive(const std::string& path,
                                                                std::span<const std::uint8_t> bytes);

// A key file as read back for an operation: the record and its permission bits.
struct KeyFileState {
  crypto::KeyFile record;
  mode_t mode = 0600;
};

class KeyFileSlot {
 public:
  KeyFileSlot(std::span<const std::uint8_t, 32> mac_key, crypto::KeyFile record) noexcept
      : mac_key_(mac_key), record_(record) {}

  // Reads and decodes the key file and requires it to equal the held
  // record byte for byte (KeyFileIntegrity otherwise). Caller holds mutex().
  DbResult<KeyFileState> load_locked(const std::string& path) const;
  DbResult<KeyFileState> load(const std::string& path) const;

  // Re-wraps the master key under the new passphrase and replaces the key
  // file atomically. Returns the directory flush's error, if any, once the
  // new file is in place.
  DbResult<std::optional<core::IoError>> change_passphrase(const std::string& path, crypto::Passphrase old_passphrase,
                                                           crypto::Passphrase new_passphrase);
  // The key backup record of the master key under the backup passphrase.
  DbResult<crypto::KeyBackupImage> build_key_backup(const std::string& path, crypto::Passphrase passphrase,
                                                          crypto::Passphrase backup_passphrase) const;
  // False for a wrong passphrase or a key file of another database.
  DbResult<bool> verify_passphrase(const std::string& path, std::uint64_t file_id,
                                   crypto::Passphrase passphrase) const;

  std::mutex& mutex() const noexcept { return mutex_; }
  // Caller holds mutex().
  const crypto::KeyFile& record_locked() const noexcept { return record_; }
  void set_record_locked(const crypto::KeyFile& r) noexcept { record_ = r; }
  std::span<const std::uint8_t, 32> mac_key() const noexcept { return mac_key_.span(); }

 private:
  mutable std::mutex mutex_;
  crypto::Key32 mac_key_;
  crypto::KeyFile record_;
};

// Replaces the key file with `record`; the caller's record slot takes the new
// record once the rename happened ("authenticated format policy upgrade").
DbStatus replace_key_file(crypto::KeyFile& current, const std::string& path, const crypto::KeyFile& record);

}  // namespace quorvel::database
