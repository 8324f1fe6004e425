// Backups and compacted copies of an open database, with their key file and
// key stores, written beside a destination that must not exist yet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "database/backup.h"
#include "database/database.h"
#include "io/file_util.h"

namespace quorvel::database {
namespace {

using core::DbError;
using core::DbResult;
using core::DbStatus;
using core::IoErrorKind;

// Used when the first look finds a file without a key file, and when the exclusive create in
// copy_to finds that the path was taken in between.
DbError destination_taken(const std::string& destination) {
  return DbError::io_message(IoErrorKind::AlreadyExists,
                             fmt::format("{} already exists; a copy never overwrites a file", destination));
}

}  // namespace

// Refuses a destination whose audit log, rotation journal, upgrade image or rotated generations
// are still around. It runs before the copy and again in copy_to, just before the new log is
// started.
DbStatus check_audit_destination(const std::string& destination) {
  const std::string live = audit_log_path_for(destination);
  if (auto r = refuse_orphan_side_file(live, "audit log"); !r) return r;
  if (auto r = refuse_orphan_side_file(live + ".rotation-work", "audit rotation journal"); !r) return r;
  if (auto r = refuse_orphan_side_file(live + ".upgrade", "audit upgrade image"); !r) return r;
  auto listing = list_audit_generations(live);
  if (!listing) return core::fail(listing.error());
  // Generation 0 alone is no obstacle; a listing with numbers 0 and 3, or one flagged malformed,
  // is refused.
  bool retained = listing->malformed;
  for (const AuditGeneration& g : listing->generations) retained = retained || g.number != 0;
  if (retained)
    return core::fail(DbError::io_message(IoErrorKind::InvalidData,
                                          "cannot create a new audit log while retained or malformed rotated "
                                          "generations remain"));
  return {};
}

// Whether two paths name one existing file (same device and inode).
static bool refers_to_same_file(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa {}, sb {};
  // A path that cannot be examined, such as a destination not created yet, is compared as text, so
  // it differs from the source unless spelled the same.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An empty destination limits the check to the key file and the two key stores.
DbStatus refuse_leftover_side_files(const std::string& destination, const std::string& key_path) {
  if (auto r = refuse_orphan_side_file(key_path, "key file"); !r) return r;
  if (auto r = refuse_orphan_side_file(store_path_for(key_path, kRegionStoreExtension), "region key store"); !r)
    return r;
  if (auto r = refuse_orphan_side_file(store_path_for(key_path, kAtomStoreExtension), "atom key store"); !r) return r;
  if (!destination.empty()) return check_audit_destination(destination);
  return {};
}

// Returns the destination's key file path, so copy_to writes to the very path that was checked
// here.
DbResult<std::string> check_copy_destination(const std::string& destination) {
  const std::string key_path = key_file_path_for(destination);
  // A database there has side files too: say what is there, not that they
  // were left behind by one deleted.
  auto exists = io::path_try_exists(destination);
  if (!exists) return core::fail_io(exists.error());
  if (*exists) {
    // The key file decides the wording: with one, the destination is called a database, without
    // one, just an existing file.
    auto keyed = io::path_try_exists(key_path);
    if (!keyed) return core::fail_io(keyed.error());
    if (!*keyed) return core::fail(destination_taken(destination));
    return core::fail(DbError::io_message(
        IoErrorKind::AlreadyExists,
        fmt::format("{} already holds a database; a backup or compacted copy needs a new path", destination)));
  }
  if (auto r = refuse_leftover_side_files(destination, key_path); !r) return core::fail(r.error());
  return key_path;
}

// Writes and flushes a new key file. The caller lists it in CreatedFiles only after success, so a
// failure past the open has to unlink it here.
DbStatus write_key_file_copy(const std::string& path, const crypto::KeyFile& record, mode_t mode) {
  int raw = -1;
  do {
    // O_EXCL turns an existing file into an error. The file starts at kSecretFileMode and takes
    // the source's mode only once its content is written.
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, io::kSecretFileMode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return core::fail_io(core::io_error_from_errno(errno));
  io::UniqueFd fd(raw);
  const auto image = record.serialize();
  io::IoStatus r = io::write_all_fd(fd.get(), image);
  // Each step runs only if those before it succeeded, and r keeps the first error. The close
  // counts too, since a write error can surface there.
  if (r && ::fchmod(fd.get(), mode) != 0) r = std::unexpected(core::io_error_from_errno(errno));
  if (r) r = io::full_flush(fd.get());
  if (r) r = fd.close();
  if (!r) {
    fd.reset();
    ::unlink(path.c_str());
    return core::fail_io(r.error());
  }
  return {};
}

DbStatus DatabaseCore::backup_to(const std::string& destination) { return copy_to(destination, CopyKind::Backup); }
DbStatus DatabaseCore::compact_to(const std::string& destination) {
  return copy_to(destination, CopyKind::Compaction);
}

// Copies the data, key file, key stores and audit log in that order. A return before disarm
// destroys dest first and created later, so the mapping is closed before the files are removed.
DbStatus DatabaseCore::copy_to(const std::string& destination, CopyKind kind) {
  // Checked first: the side-file checks below would otherwise report this
  // database's own key file as a leftover.
  if (refers_to_same_file(destination, path_))
    return core::fail(DbError::io_message(
        IoErrorKind::AlreadyExists,
        fmt::format("{} is the database being copied; a backup or compacted copy needs a new path", destination)));
  // A missing folder is named, not left as a bare "No such file or directory".
  auto key_path = check_copy_destination(destination);
  if (!key_path) return core::fail(explain_path_error(std::move(key_path.error()), destination, true, {}));
  {
    std::lock_guard memory_op(memory_op_mutex_);
    // Read before the destination is created, so an unreadable key file leaves nothing to undo.
    auto source_key = key_file_.load(key_file_path_);
    if (!source_key) return core::fail(source_key.error());

    CreatedFiles created;
    auto fd = open_data_file(destination, true);
    if (!fd) {
      if (const core::IoError* e = fd.error().io_error(); e && e->os_errno == EEXIST)
        return core::fail(destination_taken(destination));
      return core::fail(explain_path_error(std::move(fd.error()), destination, true, {}));
    }
    // Listed only now: a file this call did not create must not be removed when it fails.
    created.push(destination);
    if (auto r = io::lock_file_exclusive(fd->get()); !r) return r;
    auto dest = map_data_file(destination, std::move(*fd));
    if (!dest) return core::fail(dest.error());
    if (kind == CopyKind::Backup) {
      if (auto r = write_backup_file(*manager_, **dest); !r) return r;
    } else {
      if (auto r = manager_->compact_into(**dest); !r) return r;
    }
    if (auto r = write_key_file_copy(*key_path, source_key->record, source_key->mode); !r) return r;
    created.push(*key_path);
    {
      // No key operation changes a store while it is copied.
      std::lock_guard regions(region_store_mutex_);
      std::lock_guard atoms(atom_store_mutex_);
      // A store the source does not have is skipped.
      for (std::string_view ext : {kRegionStoreExtension, kAtomStoreExtension}) {
        const std::string src = store_path_for(key_file_path_, ext);
        auto exists = io::path_try_exists(src);
        if (!exists) return core::fail_io(exists.error());
        if (!*exists) continue;
        const std::string dst = store_path_for(*key_path, ext);
        if (auto r = io::copy_file_synced(src, dst); !r) return core::fail_io(r.error());
        created.push(dst);
      }
    }
    if (auto r = io::sync_parent_dir(destination); !r) return core::fail_io(r.error());
    // Checked again, because a log may have appeared while the data was being copied.
    if (auto r = check_audit_destination(destination); !r) return r;
    if (has_audit()) {
      // The copy's key file says it keeps a log, so it gets one of its own.
      created.push(audit_log_path_for(destination));
      const AuditEvent first = kind == CopyKind::Backup ? AuditEvent::BackupCreated : AuditEvent::CompactionPerformed;
      // The log's path is already in created, so one left half written is removed too.
      if (auto r = audit_->start_copy_log(destination, first); !r) return r;
    }
    // Closes the copy and releases its lock; from disarm on the files stay.
    dest->reset();
    created.disarm();
  }
  const bool backup = kind == CopyKind::Backup;
  // The copy is kept whatever happens here, so a failed append is reported as an audit failure
  // after the operation.
  if (auto r = audit_path_event(backup ? AuditEvent::BackupCreated : AuditEvent::CompactionPerformed, destination);
      !r)
    return core::fail(
        DbError::audit_failure_after_operation(backup ? "database backup" : "database compaction", r.error()));
  return {};
}

}  // namespace quorvel::database
