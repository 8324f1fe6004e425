/*
 * Turns a DatabaseBuilder's options into a running DatabaseCore, over an existing file in open()
 * or a new one in create(). Both consume the builder, check its options, lock and map the data
 * file, start a TxnManager with the key material and finish in assemble_core(), which adds the
 * audit log. open() takes the file id from the header to unlock the key file, while create() makes
 * id and keys before the data file exists. Files made by create() stay registered in CreatedFiles
 * until the core is complete, so a failure removes them. The explain functions add user-facing
 * wording to errors they recognise and return others unchanged.
 */
#include "database/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "crypto/mac.h"
#include "database/database.h"
#include "database/file_hold.h"
#include "database/key_file_slot.h"
#include "io/file_header.h"
#include "io/file_util.h"
#include "page/page.h"
#include "txn/integrity_tbb.h"

namespace quorvel::database {
namespace {

using core::DbError;
using core::DbResult;
using core::DbStatus;
using core::IoErrorKind;


constexpr std::uint32_t kArgon2Memory[3] = {19'456, 65'536, 131'072};
constexpr std::uint32_t kArgon2Lanes[3] = {1, 4, 4};

// Used for both new and unlocked key files, so the two paths yield the same structure. The
// serialized image is what create() writes as the key file. Without `region_keys` the optional
// stays empty, which tells later code that there are none.
KeyMaterial material_from(const crypto::KeyFileKeys& k, bool region_keys) {
  KeyMaterial km;
  km.key_file = k.record;
  km.key_file_image = k.record.serialize();
  km.page_encryption_key = k.keys.page_encryption_key;
  km.page_mac_key = k.keys.page_mac_key;
  km.audit_key = k.keys.audit_key;
  km.page_mac_context = k.record.page_mac_context;
  km.format_flags = k.record.flags;
  if (region_keys)
    km.region_keys = RegionKeyMaterial{k.region_keys.region_wrap_key, k.region_keys.region_store_mac_key};
  return km;
}

// What open() and create() hand to assemble_core(). `hold` points at a local of the caller; its
// content is moved out through the pointer although the struct itself is passed as const, so the
// caller's FileHold is spent afterwards.
struct Prepared {
  std::string path;
  std::string key_file_path;
  std::uint64_t file_id = 0;
  AuditConfig audit;
  bool secure_delete = false;
  FileHold* hold = nullptr;  // the data file's, handed to the core
};

// Opens the audit log (when enabled), assembles the core and records the
// open's first event; a failed append releases the core again.
DbResult<std::shared_ptr<DatabaseCore>> assemble_core(const Prepared& p, std::shared_ptr<txn::TxnManager> manager,
                                                      KeyMaterial& km, const crypto::Key32& key_file_mac_key,
                                                      AuditEvent first_event, std::span<const std::uint8_t> detail) {
  std::shared_ptr<AuditLog> log;
  // A working copy, because opening the log may produce an updated record. The core must receive
  // that newer record and not the one in `km`.
  crypto::KeyFile key_file = km.key_file;
  // A database without a path gets no log even when auditing is enabled.
  if (p.audit.enabled && !p.path.empty()) {
    AuditOpenInputs in{.database_path = p.path,
                       .config = p.audit,
                       .audit_key = km.audit_key.span(),
                       .file_id = p.file_id,
                       .key_file_path = p.key_file_path,
                       .key_file = &key_file,
                       .key_file_mac_key = key_file_mac_key.span(),
                       .database_v1_flagged = manager->v1_required(),
                       .fault_hook = {},
                       .new_database = first_event == AuditEvent::DatabaseCreated};
    std::optional<crypto::KeyFile> updated;
    auto opened = AuditLog::open(in, &updated);
    if (!opened) return core::fail(opened.error());
    log = std::move(*opened);
    if (updated) key_file = *updated;
  }
  DatabaseCore::Parts parts;
  parts.path = p.path;
  parts.key_file_path = p.key_file_path;
  // Moved only after the log's inputs have asked the manager for v1_required(); earlier, that call
  // would go through an empty pointer.
  parts.manager = std::move(manager);
  parts.file_id = p.file_id;
  parts.key_file_mac_key = key_file_mac_key;
  parts.key_file = key_file;
  parts.region_keys = std::move(km.region_keys);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly and `km` no
  // longer claims to have region keys.
  km.region_keys.reset();
  parts.audit_config = p.audit;
  parts.secure_delete = p.secure_delete;
  if (p.hold != nullptr) parts.file_hold = std::move(*p.hold);
  // `log` is passed as a copy of the shared pointer, since the first event is appended through it
  // once the core exists.
  auto core = DatabaseCore::assemble(std::move(parts), log);
  if (log) {
    if (auto r = log->append_first_event(static_cast<std::uint16_t>(first_event), detail); !r)
      return core::fail(r.error());  // releasing `core` closes like a closing database
  }
  return core;
}

// One wording for create() and explain_path_error(), so that the refusal reads the same whether or
// not a hint follows.
std::string already_exists_text(const std::string& path) { return fmt::format("database already exists at {}", path); }

// A file whose header did not read or decode as this engine's: the error
// gains which file it was and what it is instead, when that can be told.
DbError not_a_database(DbError error, const std::string& path, int fd) {
  // If fstat fails, `sized` is false and the size-based notes are skipped, leaving the name check
  // and the general note.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  // Checked before the size, since the name tells more: cutting the suffix off the path gives the
  // database the user probably meant to open.
  if (path.ends_with(kKeyFileSuffix))
    return std::move(error).with_note(
        fmt::format("'{}' is the key file of the database '{}', not a database: open that file instead", path,
                    path.substr(0, path.size() - kKeyFileSuffix.size())));
  if (sized && st.st_size == 0)
    return std::move(error).with_note(fmt::format("'{}' is empty, not a database of this engine", path));
  if (sized && static_cast<std::uint64_t>(st.st_size) < io::kHeaderSize)
    return std::move(error).with_note(fmt::format(
        "'{}' is not a database of this engine: it holds {} bytes, less than a database header", path, st.st_size));
  return std::move(error).with_note(fmt::format("'{}' is not a database of this engine", path));
}

}  // namespace

// The profile's numeric value indexes both tables and also sets the time cost, so it must be 0, 1
// or 2. Value 0 gives 19,456 KiB, 2 passes and 1 lane; value 2 gives 131,072 KiB, 4 passes and 4
// lanes. Reordering the enum would change the cost of new key files.
Argon2Params argon2_params(Argon2Profile profile) noexcept {
  const auto i = static_cast<std::size_t>(profile);
  return Argon2Params{kArgon2Memory[i], static_cast<std::uint32_t>(i) + 2, kArgon2Lanes[i]};
}

// The old secret is wiped before it is replaced, because a plain move would drop its storage
// without zeroing it. The self-assignment test keeps that wipe from destroying the very bytes
// being assigned.
SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void SecretBuffer::wipe() noexcept {
  // Has to precede clear(), which sets the size to zero but leaves the bytes in memory.
  if (!bytes_.empty()) crypto::zeroize_bytes(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Binds the two page keys together: the MAC key authenticates the encryption key, so a change in
// either gives another value. create() passes it to the new manager, and open() compares it with
// the one in the committed state.
std::array<std::uint8_t, 32> compute_key_check(const KeyMaterial& km) noexcept {
  return crypto::hmac_sha256_32x32(km.page_mac_key.span(), km.page_encryption_key.span());
}

DatabaseBuilder& DatabaseBuilder::passphrase(std::span<const std::uint8_t> bytes) {
  passphrase_.reset();  // wipes the previous one
  passphrase_.emplace(bytes);
  return *this;
}

std::string resolve_key_file_path(const DatabaseBuilder& b) {
  return b.key_file_path ? *b.key_file_path : key_file_path_for(b.path);
}

core::DbError explain_missing_key_file(core::DbError error, const DatabaseBuilder& b) {
  const core::IoError* io = error.io_error();
  // Rewords nothing but a missing file; a key file that exists but cannot be read keeps its own
  // error.
  if (!error.is(DbError::Kind::Io) || io == nullptr || io->kind != IoErrorKind::NotFound) return error;
  // With an explicit path, advice about the default place beside the database would mislead, so
  // the two cases get different notes.
  if (b.key_file_path)
    return std::move(error).with_note(
        fmt::format("it was looked for where the options put it; the database '{}' opens only with its own key "
                    "file", b.path));
  return std::move(error).with_note(fmt::format(
      "a database opens only with its key file, which is looked for beside it, at the database's path with '{}' "
      "added: copy or move the two together (a backup writes both)",
      kKeyFileSuffix));
}

// Goes from the specific to the general: passphrase, lock, existing file, permissions, then
// missing file or folder. The later steps look at the file system after the failure, so they
// describe the present state, which may differ from that at the time of the error.
core::DbError explain_path_error(core::DbError error, const std::string& path, bool creating,
                                 const OpenHints& hints) {
  if (path.empty()) return error;
  if (error.is(DbError::Kind::BadPassphrase) && !hints.passphrase.empty())
    return std::move(error).with_note(fmt::format(
        "{} the passphrase this database was created with (or last changed to), with its own key file beside it",
        hints.passphrase));
  if (error.is(DbError::Kind::DatabaseLocked))
    return std::move(error).with_note(fmt::format(
        "another process (a shell, an MCP server or a program) has '{}' open: close it there, then try again", path));
  const core::IoError* io = error.io_error();
  if (!error.is(DbError::Kind::Io) || io == nullptr) return error;
  struct stat st;
  // A create checks for the database before anything else: a file at the
  // path now is the one that refused it.
  if (creating && io->kind == IoErrorKind::AlreadyExists && !hints.open.empty() && ::stat(path.c_str(), &st) == 0)
    return DbError::io_message(IoErrorKind::AlreadyExists,
                               fmt::format("{}; {}", already_exists_text(path), hints.open));
  // For a bare name such as "a.db" the parent is empty. Messages then show ".", and the test for a
  // missing folder further down is skipped.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const std::string shown_folder = folder.empty() ? std::string(".") : folder.string();
  // A folder or file this user may not write (or a read-only file system):
  // said with the path, since the system's text names none.
  if (io->kind == IoErrorKind::PermissionDenied || io->os_errno == EROFS)
    return DbError::io_message(
        io->kind,
        creating ? fmt::format("cannot create a database at '{}': {}; create it in a folder this user can write to",
                               path, io->text())
                 : fmt::format("cannot open the database at '{}' for writing: {}; this user must be able to write "
                               "the database, its key file and side files, and the folder '{}' that holds them",
                               path, io->text(), shown_folder));
  if (io->kind != IoErrorKind::NotFound) return error;
  if (::stat(path.c_str(), &st) == 0) return error;  // something else was missing
  const std::string what = creating ? fmt::format("cannot create a database at '{}'", path)
                                    : fmt::format("no database at '{}'", path);
  if (!folder.empty() && ::stat(folder.c_str(), &st) != 0)
    return DbError::io_message(IoErrorKind::NotFound,
                               fmt::format("{}: the folder '{}' does not exist", what, folder.string()));
  // The folder is there or the path has none, so the missing file does not explain why a create
  // failed; the original error says more.
  if (creating) return error;
  return DbError::io_message(IoErrorKind::NotFound, fmt::format("{}: the file does not exist; {}", what, hints.create));
}

CreatedFiles::~CreatedFiles() {
  if (!armed_) return;
  // Removes the newest file first, so after a failed create() the key file goes before the data
  // file. The directory is synced after each successful unlink to make the removal durable; a
  // failing unlink is passed over, as a destructor has nobody to report to.
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    if (::unlink(it->c_str()) == 0) (void)io::sync_parent_dir(*it);
  }
}

// The lock stays on a file description that is never mapped. A mapping keeps
// its description alive after its process is killed, until the kernel has
// torn the address space down, and a lock on that description would outlive
// the reaped owner for as long: the next open would find the file locked.
core::DbResult<std::unique_ptr<io::PageIo>> map_data_file(const std::string& path, io::UniqueFd locked) {
  // Opening the path again gives a second file description, separate from the locked one.
  // Duplicating the descriptor would not do, because duplicates share one description.
  auto mapping = open_data_file(path, false);
  if (!mapping) return core::fail(mapping.error());
  struct stat a{}, b{};
  if (::fstat(locked.get(), &a) != 0 || ::fstat(mapping->get(), &b) != 0)
    return core::fail_io(core::io_error_from_errno(errno));
  // The path may have come to name another file between the two opens. Equal device and inode
  // numbers show that the mapped file is the locked one.
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return core::fail(DbError::io_message(IoErrorKind::Other, fmt::format("{} was replaced while it was opened", path)));
  // release() gives up ownership of the descriptor, so `mapping` does not close it on return.
  // Until the lock is handed over below, `locked` still owns its own descriptor and closes it on
  // an error return.
  auto mapped = io::MmapIo::open(mapping->release());
  if (!mapped) return core::fail(mapped.error());
  (*mapped)->hold_lock_fd(locked.release());
  return std::unique_ptr<io::PageIo>(std::move(*mapped));
}

core::DbResult<io::UniqueFd> open_data_file(const std::string& path, bool create_new) {
  // O_EXCL makes creation fail if the path already exists, so an existing file is neither opened
  // nor overwritten. Without `create_new` the file has to exist.
  const int flags = O_RDWR | O_CLOEXEC | (create_new ? O_CREAT | O_EXCL : 0);
  for (;;) {
    const int fd = ::open(path.c_str(), flags, io::kSideFileMode);
    if (fd >= 0) return io::UniqueFd(fd);
    // A signal can interrupt the open without anything being wrong, so that case is simply
    // retried.
    if (errno != EINTR) return core::fail_io(core::io_error_from_errno(errno));
  }
}

std::uint64_t max_cache_pages() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_bytes = ::sysconf(_SC_PAGESIZE);
  // When the system cannot tell its memory size, the largest value is returned, which amounts to
  // no upper limit in check_cache_size().
  if (pages <= 0 || page_bytes <= 0) return std::numeric_limits<std::uint64_t>::max();
  // The product is formed in 128 bits so it cannot overflow: 4,194,304 pages of 4,096 bytes make
  // 2^34 bytes, which are then divided by the database's page size. The result is at least 1, so a
  // cache of one page remains allowed.
  const auto bytes = static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page_bytes);
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(bytes / page::kPageSize));
}

DbStatus check_cache_size(std::uint64_t pages) {
  if (pages == 0)
    return core::fail(DbError::io_message(IoErrorKind::InvalidInput, "cache_size must be at least 1 page"));
  // The pool's bookkeeping is sized by the page count when the database
  // opens: a count beyond memory would fail there, or take what it can.
  if (const std::uint64_t limit = max_cache_pages(); pages > limit)
    return core::fail(DbError::io_message(
        IoErrorKind::InvalidInput,
        fmt::format("cache_size must be at most {} pages, the physical memory of this machine", limit)));
  return {};
}

// Runs first in open() and create(), before any file is touched. Both later dereference
// `passphrase_` without a test of their own and rely on the check here.
DbStatus DatabaseBuilder::check_options() const {
  if (auto r = check_cache_size(cache_size); !r) return r;
  if (audit.enabled && audit.max_rotated_files == 0)
    return core::fail(DbError::io_message(IoErrorKind::InvalidInput, "audit max_rotated_files must be at least 1"));
  if (!passphrase_) return core::fail(DbError::passphrase_required());
  return {};
}

DbResult<KeyMaterial> DatabaseBuilder::create_key_material(crypto::Passphrase passphrase,
                                                           std::uint64_t file_id) const {
  // The lambda lets one variable be initialised from either branch. PBKDF2 has just an iteration
  // count, so the two remaining cost arguments are 0, whereas Argon2id takes its three costs from
  // the profile.
  DbResult<crypto::KeyFileKeys> created = [&] {
    if (kdf == Kdf::Pbkdf2)
      return crypto::KeyFile::create(passphrase, crypto::kKdfPbkdf2, pbkdf2_iterations, 0, 0, file_id);
    const Argon2Params a = argon2_params(argon2_profile);
    return crypto::KeyFile::create(passphrase, crypto::kKdfArgon2id, a.memory_kib, a.time_cost, a.parallelism,
                                   file_id);
  }();
  if (!created) return core::fail(created.error());
  return material_from(*created, region_keys);
}

// Works on the key file's bytes in `image`; the path serves only to name the file in error
// messages. `file_id` comes from the database header, and `argon2_open_limit_kib` is passed on to
// the key file's own open.
DbResult<KeyMaterial> DatabaseBuilder::unlock_key_material(bool region_keys, std::uint32_t argon2_open_limit_kib,
                                                           const std::string& key_file_path,
                                                           std::span<const std::uint8_t, crypto::kKeyFileSize> image,
                                                           crypto::Passphrase passphrase, std::uint64_t file_id) {
  auto opened = crypto::KeyFile::open(image, passphrase, file_id, argon2_open_limit_kib,
                                      fmt::format("key file {}", key_file_path));
  if (!opened) return core::fail(opened.error());
  return material_from(*opened, region_keys);
}

DbResult<std::shared_ptr<DatabaseCore>> DatabaseBuilder::open() && {
  DatabaseBuilder b = std::move(*this);  // consumed: the passphrase is wiped when `b` goes
  if (auto r = b.check_options(); !r) return core::fail(r.error());
  const std::string key_path = resolve_key_file_path(b);

  // Declared before the file: forgotten once the file (and its lock) is gone.
  FileHold hold;
  auto fd = open_data_file(b.path, false);
  if (!fd) {
    // Opening a directory for writing fails with EISDIR, whose system text does not name the path,
    // so the note adds it.
    if (const core::IoError* e = fd.error().io_error(); e && e->os_errno == EISDIR)
      return core::fail(std::move(fd.error()).with_note(fmt::format("'{}' is a directory, not a database file", b.path)));
    return core::fail(fd.error());
  }
  // The lock is taken before the header is read, so that the header, the key material and the
  // mapping that follow belong to a file this process holds.
  if (auto r = lock_data_file(fd->get()); !r) return core::fail(r.error());
  hold = FileHold::take(fd->get());
  io::HeaderImage image{};
  // pread may return fewer bytes than asked for, so reading continues at `done` until the image is
  // full. Zero bytes means that the file ends inside the header, which is reported as not being a
  // database.
  for (std::size_t done = 0; done < image.size();) {
    const ssize_t n = ::pread(fd->get(), image.data() + done, image.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail_io(core::io_error_from_errno(errno));
    if (n == 0)
      return core::fail(not_a_database(DbError::io_message(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"),
                                       b.path, fd->get()));
    done += static_cast<std::size_t>(n);
  }
  auto header = io::FileHeader::decode(image);
  // Only a wrong magic suggests a foreign file. Other decoding errors concern a file that does
  // look like a database and are returned without that note.
  if (!header && header.error().is(DbError::Kind::InvalidMagic))
    return core::fail(not_a_database(std::move(header.error()), b.path, fd->get()));
  if (!header) return core::fail(header.error());

  auto key_image = read_key_file(key_path);
  if (!key_image) return core::fail(explain_missing_key_file(std::move(key_image.error()), b));
  auto km = unlock_key_material(b.region_keys, b.argon2_open_limit_kib, key_path, *key_image, b.passphrase_->span(),
                                header->file_id);
  if (!km) return core::fail(km.error());
  const crypto::Key32 key_file_mac_key = crypto::derive_keyfile_data_mac_key(km->page_mac_key.span());
  // Taken from the unlocked keys before the manager opens, then compared below with the value in
  // the committed state.
  const auto key_check = compute_key_check(*km);

  // Passes on the locked descriptor, so `fd` is empty from here on and the lock lives as long as
  // the mapped file.
  auto backend = map_data_file(b.path, std::move(*fd));
  if (!backend) return core::fail(backend.error());
  auto manager = txn::TxnManager::open(std::move(*backend), km->page_encryption_key.span(), km->page_mac_key.span(),
                                       km->page_mac_context, b.cache_size, b.sync_mode,
                                       (km->format_flags & crypto::kKeyFileFlagV1) != 0);
  if (!manager) return core::fail(manager.error());
  (*manager)->set_digest_budget(b.digest_budget);
  txn::install_tbb_page_pool(**manager);  // commit and read-ahead work on the pool
  // A key file that unlocks but belongs to another key hierarchy.
  if (!crypto::ct_eq_32((*manager)->committed_state().key_check, key_check))
    return core::fail(DbError::bad_passphrase());
  // Key stores the key file records as created must still be there: one
  // recreated empty would silently lose every key it held.
  if (b.region_keys) {
    if (auto r = check_marked_key_stores(key_path, km->key_file.key_store_marks); !r) return core::fail(r.error());
  }

  const Prepared p{b.path, key_path, header->file_id, b.audit, b.secure_delete, &hold};
  return assemble_core(p, std::move(*manager), *km, key_file_mac_key, AuditEvent::DatabaseOpened, {});
}

DbResult<std::shared_ptr<DatabaseCore>> DatabaseBuilder::create() && {
  DatabaseBuilder b = std::move(*this);
  if (auto r = b.check_options(); !r) return core::fail(r.error());
  // An existing database is named as such before its side files are looked
  // at: its key file is there too, but it is not left over from anything.
  auto exists = io::path_try_exists(b.path);
  if (!exists) return core::fail_io(exists.error());
  if (*exists) {
    return core::fail(DbError::io_message(IoErrorKind::AlreadyExists, already_exists_text(b.path)));
  }
  const std::string key_path = resolve_key_file_path(b);
  // Runs once the database itself is known to be absent, and before anything is created, so a
  // refusal leaves the directory as it was.
  if (auto r = refuse_leftover_side_files(b.path, key_path); !r) return core::fail(r.error());

  std::uint64_t file_id = 0;
  crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&file_id), sizeof file_id));
  // Key derivation can fail, and doing it before the data file exists means there is nothing to
  // clean up in that case.
  auto km = b.create_key_material(b.passphrase_->span(), file_id);
  if (!km) return core::fail(km.error());
  const crypto::Key32 key_file_mac_key = crypto::derive_keyfile_data_mac_key(km->page_mac_key.span());

  // Declared before the descriptor and the hold, so on failure it is destroyed after them.
  CreatedFiles created;
  FileHold hold;
  // Exclusive creation closes the gap after the existence check above: if another process creates
  // the path in between, this open fails instead of taking over its file.
  auto fd = open_data_file(b.path, true);
  if (!fd) return core::fail(fd.error());
  // Registered only after the file was created here. Pushing the path earlier would let a failed
  // create() delete a file that belongs to someone else; the key file below follows the same rule.
  created.push(b.path);
  if (auto r = io::lock_file_exclusive(fd->get()); !r) return core::fail(r.error());
  hold = FileHold::take(fd->get());
  // Makes the new directory entry durable before the key file is written beside it.
  if (auto r = io::sync_parent_dir(b.path); !r) return core::fail_io(r.error());
  if (auto r = io::create_key_file_exclusive(key_path, km->key_file_image); !r) return core::fail_io(r.error());
  created.push(key_path);
  const auto key_check = compute_key_check(*km);

  auto backend = map_data_file(b.path, std::move(*fd));
  if (!backend) return core::fail(backend.error());
  auto manager = txn::TxnManager::create(std::move(*backend), km->page_encryption_key.span(), km->page_mac_key.span(),
                                         km->page_mac_context, file_id, key_check, b.cache_size, b.sync_mode);
  if (!manager) return core::fail(manager.error());
  (*manager)->set_digest_budget(b.digest_budget);
  txn::install_tbb_page_pool(**manager);

  // Detail bytes of the creation event; the second one records which key derivation was chosen.
  const std::uint8_t detail[2] = {0x00, static_cast<std::uint8_t>(b.kdf)};
  const Prepared p{b.path, key_path, file_id, b.audit, b.secure_delete, &hold};
  auto core = assemble_core(p, std::move(*manager), *km, key_file_mac_key, AuditEvent::DatabaseCreated, detail);
  // The files are kept only when the whole assembly succeeded, including the first audit event. On
  // an error `created` stays armed and removes both.
  if (core) created.disarm();
  return core;
}

}  // namespace quorvel::database
