#pragma once
// The open database shared by every handle: the transaction manager with the
// file lock, the audit log, the key file and the two key stores, pin counts
// that keep regions and atoms from erasure while in use, erasure listeners,
// the database-wide cancellation slot and the memory-operation mutex.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/db_error.h"
#include "core/opening_process.h"
#include "crypto/key_backup.h"
#include "crypto/key_file.h"
#include "database/atom_store.h"
#include "database/audit.h"
#include "database/builder.h"
#include "database/file_hold.h"
#include "database/key_file_slot.h"
#include "database/region_store.h"
#include "txn/integrity.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::database {

// An owned object a listener hands back; released later, outside every core lock.
using DeferredDrop = std::shared_ptr<void>;

// Told which atoms lost their keys; drops what it caches for them.
class AtomErasureListener {
 public:
  virtual ~AtomErasureListener() = default;
  virtual std::vector<DeferredDrop> atoms_erased(std::span<const std::int64_t> atom_ids) = 0;
};

// Told that a region's key is going away; detaches the region.
class RegionListener {
 public:
  virtual ~RegionListener() = default;
  virtual DeferredDrop region_evicted(std::uint64_t region_id) = 0;
};

// One atom key proven destroyed: the Live slot became a Tombstone at new_gen.
struct SlotErasure {
  std::uint32_t slot = 0;
  std::int64_t atom_id = 0;
  std::uint64_t old_gen = 0;
  std::uint64_t new_gen = 0;
};

// Shared cache of the vector index adapter: string keys, type-erased entries.
class AnnCache {
 public:
  std::shared_ptr<void> get(const std::string& key) const;
  void put(const std::string& key, std::shared_ptr<void> entry);
  void erase(const std::string& key);
  void clear();
  // The entries whose key starts with `prefix`: copied, or taken out of the
  // map (the caller releases them, outside its own locks).
  std::vector<std::shared_ptr<void>> with_prefix(std::string_view prefix) const;
  std::vector<std::shared_ptr<void>> take_prefix(std::string_view prefix);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<void>> map_;
};

class RegionPinGuard;
class AtomPinGuard;

class DatabaseCore : public std::enable_shared_from_this<DatabaseCore> {
 public:
  // What the open or the creation prepared.
  struct Parts {
    std::string path;
    std::string key_file_path;  // empty for an in-memory database
    std::shared_ptr<txn::TxnManager> manager;
    std::uint64_t file_id = 0;
    crypto::Key32 key_file_mac_key;
    crypto::KeyFile key_file;
    std::optional<RegionKeyMaterial> region_keys;
    AuditConfig audit_config;
    bool secure_delete = false;
    FileHold file_hold;  // of the data file, for a file database
  };

  // The one factory. `audit` may be null: auditing disabled (or an
  // in-memory database); every append then succeeds and writes nothing.
  static std::shared_ptr<DatabaseCore> assemble(Parts parts, std::shared_ptr<AuditLog> audit);

  // Records "Database closed", closes the audit writer, then releases the
  // manager (and with it the file lock) and wipes every key.
  ~DatabaseCore();
  DatabaseCore(const DatabaseCore&) = delete;
  DatabaseCore& operator=(const DatabaseCore&) = delete;

  // Transactions carry the cancellation token in force on the calling thread.
  txn::ReadTxn begin_read();
  core::DbResult<std::unique_ptr<txn::WriteTxn>> begin_write();
  core::CancelTokenPtr active_cancel_token() const;
  // The database-wide token (Database.set_cancel); null clears it.
  void set_cancel(core::CancelTokenPtr token);

  // Pins.
  RegionPinGuard pin_region(std::int64_t region_id);
  void unpin_region(std::int64_t region_id);
  AtomPinGuard pin_atoms(std::vector<std::int64_t> atom_ids);
  core::DbStatus ensure_atoms_unpinned(std::span<const std::int64_t> atom_ids) const;
  bool is_region_pinned(std::int64_t region_id) const;

  // Listeners (held weakly; registering drops the dead ones).
  void register_atom_erasure_listener(std::weak_ptr<AtomErasureListener> listener);
  void register_region_listener(std::weak_ptr<RegionListener> listener);
  std::vector<DeferredDrop> notify_erasure_listeners(std::span<const std::int64_t> atom_ids);
  std::vector<DeferredDrop> evict_region_key(std::uint64_t region_id);

  // Atom keys.
  core::DbResult<std::pair<std::uint32_t, std::uint64_t>> allocate_atom_key(
      std::int64_t atom_id, std::span<const std::uint8_t, 40> wrapped_key);
  // One (slot, generation) per (atom id, wrapped key), in order: every slot
  // reserved first, all records written with one flush, all or none kept.
  core::DbResult<std::vector<std::pair<std::uint32_t, std::uint64_t>>> allocate_atom_keys_batch(
      std::span<const std::pair<std::int64_t, crypto::WrappedKey>> keys);
  // `deferred` is the operation guard's deferred-drop list.
  core::DbResult<std::vector<SlotErasure>> tombstone_batch(std::vector<DeferredDrop>& deferred,
                                                           std::span<const AtomKeyRef> refs);
  core::DbResult<std::vector<AtomSlotView>> load_atom_keys(std::span<const std::uint32_t> slots);
  core::DbResult<std::vector<core::DbResult<AtomSlotView>>> read_atom_slots(std::span<const std::uint32_t> slots);
  // The atom-store mutex and the store opened on demand, for the memory
  // engine's batched paths (create = true creates a missing store file).
  // When this call opens the store, `opened_slots` (if given) receives every
  // slot as the open read it; it stays empty when the store was open.
  std::mutex& atom_store_mutex() noexcept { return atom_store_mutex_; }
  core::DbResult<AtomKeyStore*> atom_store_locked(
      bool create, std::optional<std::vector<AtomSlotView>>* opened_slots = nullptr);

  // Lets go of both opened key stores (their free list and slot counts):
  // the next use opens and checks the files again. For a caller that found
  // a store it cannot trust, so that one put right meanwhile is read anew.
  void close_key_stores();

  // Region keys.
  core::DbResult<std::pair<std::uint32_t, std::uint64_t>> allocate_region_key(
      std::uint64_t region_id, std::span<const std::uint8_t, 40> wrapped_key);
  core::DbStatus forget_region_key(std::vector<DeferredDrop>& deferred, std::uint32_t slot, std::uint64_t region_id,
                                   std::uint64_t expected_generation);
  core::DbResult<RegionSlotView> read_region_slot(std::uint32_t slot);
  std::vector<core::DbResult<RegionSlotView>> read_region_slots(std::span<const std::uint32_t> slots);
  core::DbResult<std::vector<RegionKeyRef>> live_region_slots();
  core::DbResult<crypto::Key32> unwrap_region_key(std::span<const std::uint8_t, 40> wrapped_key) const;
  // AES key wrap of a new region key under the region wrap key.
  core::DbResult<crypto::WrappedKey> wrap_region_key(std::span<const std::uint8_t, 32> region_key) const;

  // Key file.
  core::DbStatus change_passphrase(crypto::Passphrase old_passphrase, crypto::Passphrase new_passphrase);
  // Refuses an existing destination: a backup never overwrites a file.
  core::DbStatus export_key_backup(crypto::Passphrase passphrase, crypto::Passphrase backup_passphrase,
                                   const std::string& destination);
  core::DbResult<bool> verify_passphrase(crypto::Passphrase passphrase) const;
  static core::DbResult<KeyFileState> load_key_file(const std::string& key_file_path, const KeyFileSlot& slot);
  core::DbResult<KeyFileState> read_key_file_state() const;
  KeyFileSlot& key_file_slot() noexcept { return key_file_; }
  core::DbStatus audit_path_event(AuditEvent event, const std::string& path);

  // Copies of the committed state to a new path, with the key file and the
  // key stores; an existing destination is refused.
  core::DbStatus backup_to(const std::string& destination);
  core::DbStatus compact_to(const std::string& destination);

  core::DbResult<std::vector<std::string>> named_table_names();

  // The integrity check of the committed file, its page verification spread
  // over the data-parallel pool (the report does not depend on the threads).
  // With `record` and an audit log, the run is recorded as event 8 with the
  // number of findings; a failed append replaces the report with
  // AuditFailureAfterOperation.
  core::DbResult<txn::IntegrityReport> integrity_check(const core::CancelToken* cancel, bool record = true);

  // The whole audit history verified, newest segment first.
  core::DbResult<std::vector<AuditSegmentSummary>> verify_audit_history();
  // Entries the audit writer found missing when it opened; nothing when the
  // database has no audit writer.
  std::optional<std::uint64_t> audit_entries_missing_at_open();

  // Accessors.
  const std::shared_ptr<txn::TxnManager>& manager() const noexcept { return manager_; }
  bool has_audit() const noexcept { return audit_ != nullptr; }
  AuditLog& audit() noexcept { return *audit_; }  // only when has_audit()
  const AuditConfig& audit_config() const noexcept { return audit_config_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& key_file_path() const noexcept { return key_file_path_; }
  std::uint64_t file_id() const noexcept { return file_id_; }
  bool has_region_keys() const noexcept { return region_keys_.has_value(); }
  std::atomic<std::uint64_t>& content_epoch() noexcept { return content_epoch_; }
  // The memory engine's two locks, shared by every engine over this
  // database: the session lock (also taken by backup and compaction) and the
  // write lock of memory-row and key changes, always taken after it.
  std::mutex& memory_operation_mutex() noexcept { return memory_op_mutex_; }
  std::mutex& memory_write_mutex() noexcept { return memory_write_mutex_; }
  AnnCache& ann_cache() noexcept { return *ann_cache_; }
  std::string atom_store_path() const;
  std::string region_store_path() const;

 private:
  friend class AtomPinGuard;
  struct PrivateTag {};

 public:
  DatabaseCore(PrivateTag, Parts parts, std::shared_ptr<AuditLog> audit);

 private:
  enum class CopyKind : std::uint8_t { Backup, Compaction };
  core::DbStatus copy_to(const std::string& destination, CopyKind kind);
  core::DbResult<RegionKeyStore*> region_store_locked(bool create);
  // Refuses to create the store `mark` names when the key file records that
  // it was created before (its file was lost).
  core::DbStatus refuse_lost_key_store(std::uint32_t mark);
  // Records in the key file that the store `mark` names exists.
  core::DbStatus mark_key_store(std::uint32_t mark);

  // First, so released last: after the manager has closed the file.
  FileHold file_hold_;
  // The key file and the key stores are written only in this process (the
  // data file's page I/O and the audit log carry their own).
  core::OpeningProcess opened_by_;
  std::shared_ptr<AuditLog> audit_;
  AuditConfig audit_config_;
  std::string path_;
  std::string key_file_path_;
  std::shared_ptr<txn::TxnManager> manager_;
  std::shared_ptr<AnnCache> ann_cache_;
  std::uint64_t file_id_ = 0;
  KeyFileSlot key_file_;

  std::mutex region_store_mutex_;
  std::optional<RegionKeyStore> region_store_;
  // Reads of a side file whose store is not open here, kept open between
  // reads (each under its store's mutex).
  store_io::HeldFile region_side_reader_{false};
  std::mutex atom_store_mutex_;
  std::optional<AtomKeyStore> atom_store_;
  store_io::HeldFile atom_side_reader_{false};

  mutable std::mutex region_pins_mutex_;
  std::unordered_map<std::int64_t, std::uint64_t> region_pins_;
  mutable std::mutex atom_pins_mutex_;
  std::unordered_map<std::int64_t, std::uint64_t> atom_pins_;
  std::mutex region_listeners_mutex_;
  std::vector<std::weak_ptr<RegionListener>> region_listeners_;
  std::mutex atom_listeners_mutex_;
  std::vector<std::weak_ptr<AtomErasureListener>> atom_listeners_;

  mutable std::mutex cancel_mutex_;
  core::CancelTokenPtr cancel_;
  std::optional<RegionKeyMaterial> region_keys_;
  std::atomic<std::uint64_t> content_epoch_{0};
  std::mutex memory_op_mutex_;
  std::mutex memory_write_mutex_;
};

// NotFound naming the first store that `marks` (the key file's key-store
// marks) says was created and whose file is missing beside `key_file_path`.
core::DbStatus check_marked_key_stores(const std::string& key_file_path, std::uint32_t marks);

// Unpins its region when released.
class RegionPinGuard {
 public:
  RegionPinGuard(std::shared_ptr<DatabaseCore> core, std::int64_t region_id) noexcept
      : core_(std::move(core)), region_id_(region_id) {}
  RegionPinGuard(RegionPinGuard&&) noexcept = default;
  RegionPinGuard& operator=(RegionPinGuard&&) = delete;
  ~RegionPinGuard() {
    if (core_) core_->unpin_region(region_id_);
  }

 private:
  std::shared_ptr<DatabaseCore> core_;
  std::int64_t region_id_;
};

// Unpins each listed atom (once per listing) when released.
class AtomPinGuard {
 public:
  AtomPinGuard(std::shared_ptr<DatabaseCore> core, std::vector<std::int64_t> ids) noexcept
      : core_(std::move(core)), ids_(std::move(ids)) {}
  AtomPinGuard(AtomPinGuard&&) noexcept = default;
  AtomPinGuard& operator=(AtomPinGuard&&) = delete;
  ~AtomPinGuard();

 private:
  friend class DatabaseCore;
  std::shared_ptr<DatabaseCore> core_;
  std::vector<std::int64_t> ids_;
};

// The copy destination's key-file path (D + ".quorvel-keys"), after refusing
// a destination whose key file, key stores or audit files already exist.
core::DbResult<std::string> check_copy_destination(const std::string& destination);
// Refuses a destination whose audit log, rotation journal, upgrade image or
// rotated generations exist.
core::DbStatus check_audit_destination(const std::string& destination);
// Refuses a new database or copy at `destination` while a key file, a key
// store or audit files of an earlier database remain beside it.
core::DbStatus refuse_leftover_side_files(const std::string& destination, const std::string& key_path);
// Writes the key-file record as a new file (never over an existing one) with
// the given permission bits.
core::DbStatus write_key_file_copy(const std::string& path, const crypto::KeyFile& record, mode_t mode);

// Cancellation scopes of the calling thread: the innermost scope naming a
// core decides the token of that core's transactions on this thread.
void push_cancellation_scope(const DatabaseCore& core, core::CancelTokenPtr token);
// Removes the innermost scope; false when there was none or it was not this
// core's (a programming error, reported rather than aborting).
bool pop_cancellation_scope(const DatabaseCore& core);

// Pushes on construction, pops on release.
class CancellationScope {
 public:
  CancellationScope(const DatabaseCore& core, core::CancelTokenPtr token) : core_(core) {
    push_cancellation_scope(core, std::move(token));
  }
  ~CancellationScope() { (void)pop_cancellation_scope(core_); }
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  const DatabaseCore& core_;
};

}  // namespace quorvel::database
