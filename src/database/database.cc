/*
 * Runs an open database: starts transactions with their cancellation tokens, counts pins on
 * regions and atoms, manages the two stores of wrapped keys and records operations in the audit
 * log. Each key store opens on first use under its own mutex, and the key file is marked so that a
 * later loss is noticed. Allocation reserves a slot, then writes it; erasure checks the pins,
 * overwrites the slot under the store lock and tells the listeners once that lock is released.
 * Whatever listeners hand back is passed to the caller to drop. Reads work without opening a
 * store.
 */
#include "database/database.h"

#include "txn/integrity_tbb.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "database/key_store_record.h"
#include "io/file_util.h"

namespace quorvel::database {
namespace {

using core::DbError;
using core::DbResult;
using core::DbStatus;


// The calling thread's cancellation scopes, innermost last. The state byte
// outlives the stack object, so a lookup during thread teardown sees
// `Destroyed` instead of touching a released object.
struct ScopeEntry {
  // Compared by address only and never dereferenced, so an entry does not keep its database alive.
  const DatabaseCore* core;
  core::CancelTokenPtr token;
};
enum class StackState : std::uint8_t { NotCreated, Live, Destroyed };
thread_local StackState t_stack_state = StackState::NotCreated;
struct ScopeStack {
  std::vector<ScopeEntry> entries;
  ~ScopeStack() { t_stack_state = StackState::Destroyed; }
};

// Returns null once this thread's stack has been destroyed. The state has to be tested before the
// thread_local below is touched, and callers treat null as having no scopes.
std::vector<ScopeEntry>* scope_stack() {
  if (t_stack_state == StackState::Destroyed) return nullptr;
  thread_local ScopeStack stack;
  t_stack_state = StackState::Live;
  return &stack.entries;
}

// Takes strong references to the live listeners (registry order) and
// compacts away the dead ones.
template <class L>
std::vector<std::shared_ptr<L>> live_listeners(std::mutex& m, std::vector<std::weak_ptr<L>>& registry) {
  // The strong references outlive the lock, so callers invoke listeners with the registry mutex
  // free and a listener may register another one without deadlock.
  std::vector<std::shared_ptr<L>> out;
  std::lock_guard lock(m);
  std::size_t keep = 0;
  for (std::size_t i = 0; i < registry.size(); ++i) {
    if (auto l = registry[i].lock()) {
      out.push_back(std::move(l));
      // Live entries slide down over dead ones. With live, dead, live the third moves to index 1,
      // keep ends at 2 and the resize drops the last entry. An entry already in place is not moved
      // onto itself.
      if (keep != i) registry[keep] = std::move(registry[i]);
      ++keep;
    }
  }
  registry.resize(keep);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// AnnCache

std::shared_ptr<void> AnnCache::get(const std::string& key) const {
  // A miss gives null. A hit shares ownership, so the entry stays usable for the caller even if it
  // is erased or replaced meanwhile.
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}
void AnnCache::put(const std::string& key, std::shared_ptr<void> entry) {
  std::lock_guard lock(mutex_);
  map_[key] = std::move(entry);
}
void AnnCache::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  map_.erase(key);
}
// Leaves the entries in the cache and returns shared references to them; an empty prefix matches
// every key.
std::vector<std::shared_ptr<void>> AnnCache::with_prefix(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<void>> out;
  for (const auto& [key, entry] : map_)
    if (key.starts_with(prefix)) out.push_back(entry);
  return out;
}
// Removes the matching entries but hands them to the caller, so the last reference is not dropped,
// and no entry destructor runs, while the cache mutex is held.
std::vector<std::shared_ptr<void>> AnnCache::take_prefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<void>> out;
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->first.starts_with(prefix)) {
      // The value is moved out before the erase, which invalidates this iterator and returns the
      // next one.
      out.push_back(std::move(it->second));
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}
void AnnCache::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

// ---------------------------------------------------------------------------
// Assembly and release

DatabaseCore::DatabaseCore(PrivateTag, Parts parts, std::shared_ptr<AuditLog> audit)
    : file_hold_(std::move(parts.file_hold)),
      audit_(audit ? std::move(audit) : std::make_shared<AuditLog>()),
      audit_config_(parts.audit_config),
      path_(std::move(parts.path)),
      key_file_path_(std::move(parts.key_file_path)),
      manager_(std::move(parts.manager)),
      ann_cache_(std::make_shared<AnnCache>()),
      file_id_(parts.file_id),
      key_file_(parts.key_file_mac_key.span(), parts.key_file),
      region_keys_(std::move(parts.region_keys)) {
  // Asks manager_ and not parts.manager, which the initializer list has already moved from.
  if (manager_) manager_->set_secure_delete(parts.secure_delete);
}

// Built with make_shared because pin_region and pin_atoms call shared_from_this, which needs an
// owning shared_ptr.
std::shared_ptr<DatabaseCore> DatabaseCore::assemble(Parts parts, std::shared_ptr<AuditLog> audit) {
  return std::make_shared<DatabaseCore>(PrivateTag{}, std::move(parts), std::move(audit));
}

DatabaseCore::~DatabaseCore() {
  file_hold_.closing();  // an open of this file now waits for the close
  (void)audit_->append(static_cast<std::uint16_t>(AuditEvent::DatabaseClosed), {});
  // The writer goes before the file lock, so no second process can open the
  // audit log while this one still holds it.
  audit_->close();
  // The rest is released by hand in a fixed order, the manager first. Members not reset here,
  // file_hold_ among them, are destroyed only after this body ends.
  manager_.reset();
  ann_cache_.reset();
  region_keys_.reset();
  region_store_.reset();
  atom_store_.reset();
}

// Both store paths derive from the key file's path, not the data file's, so the stores follow a
// key file that is kept elsewhere.
std::string DatabaseCore::atom_store_path() const { return store_path_for(key_file_path_, kAtomStoreExtension); }
std::string DatabaseCore::region_store_path() const {
  return store_path_for(key_file_path_, kRegionStoreExtension);
}

// ---------------------------------------------------------------------------
// Transactions and cancellation

core::CancelTokenPtr DatabaseCore::active_cancel_token() const {
  // The innermost scope of this thread that names this database wins; scopes of other databases
  // are passed over. With scopes A, B pushed in that order, a lookup for A skips B and finds A's
  // token. Without a match, the database-wide token applies.
  if (auto* stack = scope_stack()) {
    for (auto it = stack->rbegin(); it != stack->rend(); ++it)
      if (it->core == this) return it->token;
  }
  std::lock_guard lock(cancel_mutex_);
  return cancel_;
}

void DatabaseCore::set_cancel(core::CancelTokenPtr token) {
  // Declared outside the locked block, so the previous token is released after the mutex and its
  // destructor cannot run under it.
  core::CancelTokenPtr old;
  {
    std::lock_guard lock(cancel_mutex_);
    old = std::exchange(cancel_, std::move(token));
  }
}

// The token is picked once, here: a later set_cancel or scope change does not affect a transaction
// already begun.
txn::ReadTxn DatabaseCore::begin_read() {
  txn::ReadTxn txn = manager_->begin_read();
  txn.cancel = active_cancel_token();
  return txn;
}

// Passes no expected generation, so the write is unconditional. The result still has to be tested
// twice, for an error and for a null transaction, before it is dereferenced.
DbResult<std::unique_ptr<txn::WriteTxn>> DatabaseCore::begin_write() {
  auto txn = manager_->begin_write(std::nullopt);
  if (!txn) return core::fail(txn.error());
  // Only a conditional writer can see a generation mismatch.
  if (!*txn) return core::fail(DbError::transaction_failed());
  (*txn)->cancel = active_cancel_token();
  return std::move(*txn);
}

// Does nothing when the thread's stack is already gone; a pop then returns false.
void push_cancellation_scope(const DatabaseCore& core, core::CancelTokenPtr token) {
  if (auto* stack = scope_stack()) stack->push_back({&core, std::move(token)});
}

// Removes the top entry whichever database it belongs to. False means there was nothing to pop or
// the entry belonged to another database, so scopes were not closed in reverse order.
bool pop_cancellation_scope(const DatabaseCore& core) {
  auto* stack = scope_stack();
  if (stack == nullptr || stack->empty()) return false;
  const bool nested = stack->back().core == &core;
  stack->pop_back();
  return nested;
}

// ---------------------------------------------------------------------------
// Pins

RegionPinGuard DatabaseCore::pin_region(std::int64_t region_id) {
  {
    std::lock_guard lock(region_pins_mutex_);
    // Pins are counted: two guards on region 5 bring its count to 2, and the region stays pinned
    // until both are gone. The guard gets a shared reference to the database.
    ++region_pins_[region_id];
  }
  return RegionPinGuard(shared_from_this(), region_id);
}

// An unknown region is ignored. The entry is erased when its count reaches zero because
// is_region_pinned tests for presence, not for the count.
void DatabaseCore::unpin_region(std::int64_t region_id) {
  std::lock_guard lock(region_pins_mutex_);
  auto it = region_pins_.find(region_id);
  if (it == region_pins_.end()) return;
  if (--it->second == 0) region_pins_.erase(it);
}

AtomPinGuard DatabaseCore::pin_atoms(std::vector<std::int64_t> atom_ids) {
  {
    std::lock_guard lock(atom_pins_mutex_);
    // An id listed twice is counted twice; the guard keeps the same list and so takes both counts
    // back.
    for (std::int64_t id : atom_ids) ++atom_pins_[id];
  }
  return AtomPinGuard(shared_from_this(), std::move(atom_ids));
}

AtomPinGuard::~AtomPinGuard() {
  // A guard without a database has nothing to undo. Otherwise core_ keeps the database, and with
  // it the mutex and map used here, alive until this body is done.
  if (!core_) return;
  std::lock_guard lock(core_->atom_pins_mutex_);
  for (std::int64_t id : ids_) {
    if (core_->atom_pins_.empty()) break;
    auto it = core_->atom_pins_.find(id);
    if (it != core_->atom_pins_.end() && --it->second == 0) core_->atom_pins_.erase(it);
  }
}

// Fails on the first pinned id, naming it. Relies on counts that reach zero being erased from the
// map.
DbStatus DatabaseCore::ensure_atoms_unpinned(std::span<const std::int64_t> atom_ids) const {
  std::lock_guard lock(atom_pins_mutex_);
  if (atom_pins_.empty()) return {};
  for (std::int64_t id : atom_ids)
    if (atom_pins_.contains(id)) return core::fail(DbError::atom_in_use(static_cast<std::uint64_t>(id)));
  return {};
}

bool DatabaseCore::is_region_pinned(std::int64_t region_id) const {
  std::lock_guard lock(region_pins_mutex_);
  return region_pins_.contains(region_id);
}

// ---------------------------------------------------------------------------
// Listeners

void DatabaseCore::register_atom_erasure_listener(std::weak_ptr<AtomErasureListener> listener) {
  // Expired listeners are pruned at each registration, so the list does not grow with dead entries
  // even if nothing is ever erased.
  std::lock_guard lock(atom_listeners_mutex_);
  std::erase_if(atom_listeners_, [](const auto& l) { return l.expired(); });
  atom_listeners_.push_back(std::move(listener));
}

void DatabaseCore::register_region_listener(std::weak_ptr<RegionListener> listener) {
  std::lock_guard lock(region_listeners_mutex_);
  std::erase_if(region_listeners_, [](const auto& l) { return l.expired(); });
  region_listeners_.push_back(std::move(listener));
}

// Calls each live listener without holding the registry mutex and collects what they hand back.
// The caller decides when those objects are destroyed, which lets it happen after its own locks
// are released.
std::vector<DeferredDrop> DatabaseCore::notify_erasure_listeners(std::span<const std::int64_t> atom_ids) {
  std::vector<DeferredDrop> out;
  for (auto& l : live_listeners(atom_listeners_mutex_, atom_listeners_)) {
    auto handed = l->atoms_erased(atom_ids);
    for (auto& o : handed) out.push_back(std::move(o));
  }
  return out;
}

// The region counterpart of notify_erasure_listeners: each listener hands back at most one object,
// and an empty one is left out.
std::vector<DeferredDrop> DatabaseCore::evict_region_key(std::uint64_t region_id) {
  std::vector<DeferredDrop> out;
  for (auto& l : live_listeners(region_listeners_mutex_, region_listeners_)) {
    if (auto o = l->region_evicted(region_id)) out.push_back(std::move(o));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Atom keys

namespace {

// Ties a key store's bit in the key file to its file extension and to the words used in errors.
struct StoreKind {
  std::uint32_t mark;
  std::string_view extension;
  const char* label;      // "atom" or "region"
  const char* operation;  // what a failed mark reports
};
// store_kind indexes this table directly, so region has to stay first and atom second.
constexpr StoreKind kStoreKinds[] = {
    {crypto::kKeyStoreMarkRegion, kRegionStoreExtension, "region", "region key store mark"},
    {crypto::kKeyStoreMarkAtom, kAtomStoreExtension, "atom", "atom key store mark"}};

// Any value other than the atom mark yields the region entry, so pass a single mark, not a
// combination.
const StoreKind& store_kind(std::uint32_t mark) {
  return mark == crypto::kKeyStoreMarkAtom ? kStoreKinds[1] : kStoreKinds[0];
}

DbError lost_store_error(const StoreKind& k, const std::string& path) {
  return DbError::io_message(
      core::IoErrorKind::NotFound,
      fmt::format("{} key store '{}' is missing; this database has issued {} keys (its key file records it), so a "
                  "new empty store is not created in its place",
                  k.label, path, k.label));
}

}  // namespace

// Checks that each store whose mark is set still has its file. An unmarked store may be absent,
// and a failed lookup is reported as its own I/O error, not as a lost store.
DbStatus check_marked_key_stores(const std::string& key_file_path, std::uint32_t marks) {
  for (const StoreKind& k : kStoreKinds) {
    if ((marks & k.mark) == 0) continue;
    const std::string path = store_path_for(key_file_path, k.extension);
    auto exists = io::path_try_exists(path);
    if (!exists) return core::fail_io(exists.error());
    if (!*exists) return core::fail(lost_store_error(k, path));
  }
  return {};
}

// Copies the marks under the key file mutex and releases it before touching the file system. The
// mask limits the check to the one store about to be created.
DbStatus DatabaseCore::refuse_lost_key_store(std::uint32_t mark) {
  if (key_file_path_.empty()) return {};
  std::uint32_t marks;
  {
    std::lock_guard lock(key_file_.mutex());
    marks = key_file_.record_locked().key_store_marks;
  }
  return check_marked_key_stores(key_file_path_, marks & mark);
}

// Records in the key file that a store exists. The mutex is held from the test to the update of
// the held record, so no other holder of it can change the key file in between.
DbStatus DatabaseCore::mark_key_store(std::uint32_t mark) {
  if (key_file_path_.empty()) return {};
  std::lock_guard lock(key_file_.mutex());
  const crypto::KeyFile& held = key_file_.record_locked();
  // A legacy key file is sealed under the passphrase's key, which the open
  // database does not keep: it cannot carry the mark.
  if ((held.key_store_marks & mark) != 0 || !held.is_v1()) return {};
  // The record is read again from disk, which also yields the file mode that the replacement has
  // to keep.
  auto st = key_file_.load_locked(key_file_path_);
  if (!st) return core::fail(st.error());
  crypto::KeyFile next = st->record;
  next.key_store_marks |= mark;
  // The marks are part of what the MAC covers, so it is recomputed after the bit is set and before
  // the record is serialized.
  next = crypto::KeyFile::recompute_mac(next, key_file_.mac_key());
  auto replaced = io::atomic_write_file(key_file_path_, next.serialize(), st->mode);
  if (!replaced) return core::fail_io(replaced.error());
  // By now the file is replaced, so the held record follows it even if the flush failed; the
  // durability error is reported afterwards.
  key_file_.set_record_locked(next);
  if (replaced->durability_error)
    return core::fail(DbError::durability_failure_after_operation(
        store_kind(mark).operation, *replaced->durability_error));
  return {};
}

DbResult<AtomKeyStore*> DatabaseCore::atom_store_locked(bool create,
                                                        std::optional<std::vector<AtomSlotView>>* opened_slots) {
  // An opened store is used for writing, and its open may repair the file.
  if (auto r = opened_by_.check_write(); !r) return core::fail(r.error());
  // The caller holds atom_store_mutex_, and the pointer is good only under it, since
  // close_key_stores destroys the store. With the store already open, opened_slots is left
  // untouched, so a caller that wants the slots has to check whether it was filled.
  if (atom_store_) return &*atom_store_;
  if (!region_keys_) return core::fail(DbError::region_keys_disabled());
  if (create) {
    // Creating over a lost store would hide that its keys are gone, so a set mark without a file
    // stops here.
    if (auto r = refuse_lost_key_store(crypto::kKeyStoreMarkAtom); !r) return core::fail(r.error());
  }
  std::vector<AtomSlotView> slots;
  auto opened = AtomKeyStore::open(atom_store_path(), file_id_, region_keys_->store_mac_key.span(), create,
                                   opened_slots ? &slots : nullptr);
  if (!opened) return core::fail(opened.error());
  // Marked only once the file exists, so a crash in between leaves an
  // unmarked store (marked at its next open), never a mark without a store.
  if (auto r = mark_key_store(crypto::kKeyStoreMarkAtom); !r) return core::fail(r.error());
  // Kept only after the mark succeeded: if marking fails, the store is closed again and the next
  // call repeats both steps.
  atom_store_.emplace(std::move(*opened));
  if (opened_slots) opened_slots->emplace(std::move(slots));
  return &*atom_store_;
}

// Reserves a slot and writes the key into it. The returned slot and generation together identify
// the key, and tombstone_batch expects both back in order to erase it.
DbResult<std::pair<std::uint32_t, std::uint64_t>> DatabaseCore::allocate_atom_key(
    std::int64_t atom_id, std::span<const std::uint8_t, 40> wrapped_key) {
  std::lock_guard lock(atom_store_mutex_);
  auto store = atom_store_locked(true);
  if (!store) return core::fail(store.error());
  auto slot = (*store)->reserve_slot();
  if (!slot) return core::fail(slot.error());
  auto gen = (*store)->write_live(*slot, atom_id, wrapped_key);
  if (gen) return std::pair{*slot, *gen};
  // Never leave a reserved slot behind silently.
  if (auto cleaned = (*store)->release_reserved(*slot, atom_id); !cleaned)
    return store_corrupt("{}; additionally failed to clean atom slot {}: {}", gen.error().text(), *slot,
                   cleaned.error().text());
  return core::fail(gen.error());
}

// Writes many keys with shared flushes in place of one round per key. Either every key gets a
// slot, or an error is returned and the reserved slots are given back as far as possible. Results
// are in the order of the keys.
DbResult<std::vector<std::pair<std::uint32_t, std::uint64_t>>> DatabaseCore::allocate_atom_keys_batch(
    std::span<const std::pair<std::int64_t, crypto::WrappedKey>> keys) {
  using Allocation = std::pair<std::uint32_t, std::uint64_t>;
  std::lock_guard lock(atom_store_mutex_);
  auto opened = atom_store_locked(true);
  if (!opened) return core::fail(opened.error());
  AtomKeyStore& store = **opened;
  // Tested after the store is opened, so an empty batch still reports disabled region keys or a
  // store that cannot be opened.
  if (keys.empty()) return std::vector<Allocation>{};

  std::vector<std::uint32_t> slots;
  slots.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto slot = store.reserve_slot();
    if (slot) {
      slots.push_back(*slot);
      continue;
    }
    // Nothing written yet: the reserved slots go straight back, at the
    // generation they hold on disk.
    if (auto fd = store.read_fd()) {
      for (std::uint32_t s : slots)
        if (auto view = store.read_slot(*fd, s)) store.push_free(s, view->generation);
    }
    return core::fail(slot.error());
  }

  std::vector<Allocation> out;
  out.reserve(keys.size());
  // A lambda, so that every failure while writing leaves by one exit and reaches the cleanup
  // below.
  const auto written = [&]() -> DbStatus {
    // One descriptor for the slots' reads, the writes and the read-back.
    auto fd = store.write_fd();
    if (!fd) return core::fail(fd.error());
    std::vector<store_io::BlockWrite> fresh, siblings;
    // Reserved for the full count, so push_back never reallocates and leaves a stale copy of a
    // block in freed memory outside the reach of Wipe.
    fresh.reserve(keys.size());
    siblings.reserve(keys.size());
    // Clears the staged blocks, which contain the wrapped keys, on every way out of the lambda,
    // early error returns included.
    struct Wipe {
      std::vector<store_io::BlockWrite>& a;
      std::vector<store_io::BlockWrite>& b;
      ~Wipe() {
        for (auto& w : a) crypto::zeroize_bytes(w.block.data(), w.block.size());
        for (auto& w : b) crypto::zeroize_bytes(w.block.data(), w.block.size());
      }
    } wipe{fresh, siblings};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint32_t slot = slots[i];
      auto view = store.read_slot(*fd, slot);
      if (!view) return core::fail(view.error());
      // The overflow test comes before the addition, so the generation cannot wrap; the second
      // limit is the largest one the database can refer to.
      if (view->generation == kMaxGeneration) return store_corrupt("atom slot {} generation overflow", slot);
      const std::uint64_t gen = view->generation + 1;
      if (gen > kMaxBindableGeneration)
        return store_corrupt("atom slot {} generation exceeds the database binding range", slot);
      SlotRecord live{SlotState::Live, static_cast<std::uint64_t>(keys[i].first), gen, keys[i].second};
      const Block block = encode_slot(live, SlotBinding{kAtomStoreMagic, slot}, store.mac_key());
      crypto::zeroize_bytes(live.wrapped_key.data(), live.wrapped_key.size());
      // As for one key: the free copy first, its sibling once that is durable.
      fresh.push_back({slot_offset(slot, static_cast<std::uint8_t>(1 - view->copy)), block});
      siblings.push_back({slot_offset(slot, view->copy), block});
      out.emplace_back(slot, gen);
    }
    if (auto w = store_io::write_blocks_to(*fd, fresh, true); !w) return core::fail_io(w.error());
    Block back{};
    // Only the last slot is read back, as a marker for the whole batch: it has to decode as live
    // with the expected generation and atom. There is a last one because an empty batch returned
    // earlier.
    if (auto r = store_io::read_at(*fd, fresh.back().offset, back); !r) return core::fail_io(r.error());
    const auto marker = decode_slot(back, binding_at_offset(kAtomStoreMagic, fresh.back().offset), store.mac_key());
    if (!(marker && marker->state == SlotState::Live && marker->generation == out.back().second &&
          marker->owner == static_cast<std::uint64_t>(keys.back().first)))
      return store_corrupt("write_live_batch marker slot did not persist");
    // Best effort: every key is durable in its first copy already, so the
    // siblings wait for the store's next flush.
    (void)store_io::write_blocks_to(*fd, siblings, false);
    return {};
  }();
  if (written) return out;

  // Cleanup goes on past a slot that fails, so one bad slot does not keep the others reserved. The
  // original error always comes first in the message.
  std::string cleanup_failures;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (auto cleaned = store.release_reserved(slots[i], keys[i].first); !cleaned) {
      if (!cleanup_failures.empty()) cleanup_failures += "; ";
      cleanup_failures += fmt::format("slot {}: {}", slots[i], cleaned.error().text());
    }
  }
  if (!cleanup_failures.empty())
    return store_corrupt("{}; additionally failed to clean atom allocations: {}", written.error().text(),
                         cleanup_failures);
  return core::fail(written.error());
}

// Erases the given atom keys for good and returns the slots newly overwritten here. Slots reused
// by another atom or already tombstoned are accepted but do not appear in the result.
DbResult<std::vector<SlotErasure>> DatabaseCore::tombstone_batch(std::vector<DeferredDrop>& deferred,
                                                                 std::span<const AtomKeyRef> refs) {
  if (refs.empty()) return std::vector<SlotErasure>{};
  std::vector<std::int64_t> ids;
  ids.reserve(refs.size());
  for (const AtomKeyRef& r : refs) ids.push_back(r.atom_id);
  // Refused before anything is written or any listener is told, so one pinned atom leaves the
  // whole batch untouched.
  if (auto r = ensure_atoms_unpinned(ids); !r) return core::fail(r.error());

  const auto result = [&]() -> DbResult<std::vector<SlotErasure>> {
    std::lock_guard lock(atom_store_mutex_);
    auto opened = atom_store_locked(false);
    if (!opened) return core::fail(opened.error());
    AtomKeyStore& store = **opened;
    // The epoch advances before the work and again on every exit, for example from 4 to 5 and then
    // 6, so a value sampled before or during the erasure no longer matches afterwards.
    content_epoch_.fetch_add(1, std::memory_order_acq_rel);
    struct EpochAfter {
      std::atomic<std::uint64_t>& e;
      ~EpochAfter() { e.fetch_add(1, std::memory_order_acq_rel); }
    } epoch_after{content_epoch_};

    std::unordered_set<std::uint32_t> seen;
    // Two references to one slot would both be planned from the same state on disk, so duplicates
    // are refused before the slots are read.
    for (const AtomKeyRef& r : refs)
      if (!seen.insert(r.slot).second) return store_corrupt("duplicate atom slot {} in tombstone batch", r.slot);

    auto fd = store.read_fd();
    if (!fd) return core::fail(fd.error());
    std::vector<store_io::BlockWrite> first_phase, second_phase;
    std::vector<SlotErasure> erased;
    for (const AtomKeyRef& r : refs) {
      auto view = store.read_slot(*fd, r.slot);
      if (!view) return core::fail(view.error());
      switch (view->state) {
        case SlotState::Live:
          if (view->atom_id != static_cast<std::uint64_t>(r.atom_id)) continue;  // reused since
          if (view->generation != r.generation)
            return store_corrupt("atom slot {} holds atom {} at gen {} not {}", r.slot, r.atom_id, view->generation,
                           r.generation);
          if (view->generation == kMaxGeneration) return store_corrupt("atom slot {} generation overflow", r.slot);
          {
            // The tombstone is one generation above the key it replaces: a key at generation 7
            // gives a tombstone at 8, which outranks any remaining copy of the key.
            const Block tomb = encode_slot(tombstone_record(view->generation + 1), SlotBinding{kAtomStoreMagic, r.slot},
                                           store.mac_key());
            // The current copy is overwritten first, the reverse of allocation, so the first flush
            // already destroys the block that a read would choose. The second phase removes the
            // older sibling.
            first_phase.push_back({slot_offset(r.slot, view->copy), tomb});
            second_phase.push_back({slot_offset(r.slot, static_cast<std::uint8_t>(1 - view->copy)), tomb});
            erased.push_back({r.slot, r.atom_id, view->generation, view->generation + 1});
          }
          break;
        case SlotState::Tombstone:
          if (r.generation == kMaxGeneration)
            return store_corrupt("atom slot {} generation cannot advance past {}", r.slot, r.generation);
          // A tombstone newer than the reference means an earlier call got this far. For a
          // reference at 7, a tombstone at 8 is accepted and its sibling scrubbed, in case the
          // second phase was cut short; one at 7 is an error.
          if (view->generation > r.generation) {
            if (auto s = store.scrub_sibling(r.slot, view->generation, view->copy); !s) return core::fail(s.error());
            store.push_free(r.slot, view->generation);
            break;
          }
          return store_corrupt("atom slot {} is tombstoned at gen {} before {}", r.slot, view->generation,
                         r.generation + 1);
        case SlotState::Free: return store_corrupt("forget of atom slot {} which holds no live key", r.slot);
      }
    }
    // Nothing is staged when each slot was reused or already tombstoned.
    if (!first_phase.empty()) {
      if (auto w = store.write_blocks_synced(first_phase); !w) return core::fail(w.error());
      // Every tombstone is read back, not just a marker, before the second phase starts. The
      // staged block is decoded to learn which generation to expect.
      for (const store_io::BlockWrite& b : first_phase) {
        Block back{};
        if (auto rr = store_io::read_at(*fd, b.offset, back); !rr) return core::fail_io(rr.error());
        const SlotBinding at = binding_at_offset(kAtomStoreMagic, b.offset);
        const auto want = decode_slot(b.block, at, store.mac_key());
        if (!is_tombstone_at(decode_slot(back, at, store.mac_key()), want->generation))
          return store_corrupt("tombstone_batch slot at offset {} did not persist", b.offset);
      }
      if (auto w = store.write_blocks_synced(second_phase); !w) return core::fail(w.error());
      // Slots become available again only after both copies are durably overwritten.
      for (const SlotErasure& e : erased) store.push_free(e.slot, e.new_gen);
    }
    return erased;
  }();

  // Runs with the store lock released and also when the erasure failed, since some tombstones may
  // have reached the file by then and cached keys should go either way.
  auto handed = notify_erasure_listeners(ids);
  for (auto& o : handed) deferred.push_back(std::move(o));
  return result;
}

// The outer result fails when the request as a whole cannot be served; the inner ones carry each
// slot's own outcome.
DbResult<std::vector<DbResult<AtomSlotView>>> DatabaseCore::read_atom_slots(std::span<const std::uint32_t> slots) {
  if (slots.empty()) return std::vector<DbResult<AtomSlotView>>{};
  std::lock_guard lock(atom_store_mutex_);
  if (atom_store_) {
    auto fd = atom_store_->read_fd();
    if (!fd) return core::fail(fd.error());
    return AtomKeyStore::read_slots_from(*fd, slots, atom_store_->slot_count(), atom_store_->mac_key());
  }
  if (!region_keys_) return core::fail(DbError::region_keys_disabled());
  // Not open in this process: read the side file as it is, repairing nothing.
  auto fd = atom_side_reader_.fd(atom_store_path());
  if (!fd) return core::fail_io(fd.error());
  // The slot count comes from the file's header, checked with the file id and MAC key, because no
  // open store is there to supply it.
  const crypto::Key32 mac_key = region_keys_->store_mac_key;
  auto count = AtomKeyStore::read_header_count(*fd, file_id_, mac_key.span());
  if (!count) return core::fail(count.error());
  return AtomKeyStore::read_slots_from(*fd, slots, *count, mac_key.span());
}

// All or nothing: the first unreadable slot fails the call, where read_atom_slots reports slot by
// slot. An empty request still reports disabled region keys.
DbResult<std::vector<AtomSlotView>> DatabaseCore::load_atom_keys(std::span<const std::uint32_t> slots) {
  if (slots.empty()) {
    std::lock_guard lock(atom_store_mutex_);
    if (!atom_store_ && !region_keys_) return core::fail(DbError::region_keys_disabled());
    return std::vector<AtomSlotView>{};
  }
  auto each = read_atom_slots(slots);
  if (!each) return core::fail(each.error());
  std::vector<AtomSlotView> out;
  out.reserve(each->size());
  for (auto& r : *each) {
    if (!r) return core::fail(r.error());
    out.push_back(*r);
  }
  return out;
}

// Closes the stores and the read-only side readers, one mutex at a time. Later calls open them
// again on demand.
void DatabaseCore::close_key_stores() {
  {
    std::lock_guard lock(region_store_mutex_);
    region_store_.reset();
    region_side_reader_.close();
  }
  std::lock_guard lock(atom_store_mutex_);
  atom_store_.reset();
  atom_side_reader_.close();
}

// ---------------------------------------------------------------------------
// Region keys

DbResult<RegionKeyStore*> DatabaseCore::region_store_locked(bool create) {
  // Works like atom_store_locked, with region_store_mutex_ held by the caller: refuse a lost
  // store, open, mark the key file, then keep the store.
  if (auto r = opened_by_.check_write(); !r) return core::fail(r.error());
  if (region_store_) return &*region_store_;
  if (!region_keys_) return core::fail(DbError::region_keys_disabled());
  if (create) {
    if (auto r = refuse_lost_key_store(crypto::kKeyStoreMarkRegion); !r) return core::fail(r.error());
  }
  auto opened = RegionKeyStore::open(region_store_path(), file_id_, region_keys_->store_mac_key.span(), create);
  if (!opened) return core::fail(opened.error());
  if (auto r = mark_key_store(crypto::kKeyStoreMarkRegion); !r) return core::fail(r.error());
  region_store_.emplace(std::move(*opened));
  return &*region_store_;
}

DbResult<std::pair<std::uint32_t, std::uint64_t>> DatabaseCore::allocate_region_key(
    std::uint64_t region_id, std::span<const std::uint8_t, 40> wrapped_key) {
  std::lock_guard lock(region_store_mutex_);
  auto store = region_store_locked(true);
  if (!store) return core::fail(store.error());
  auto slot = (*store)->reserve_slot();
  if (!slot) return core::fail(slot.error());
  auto gen = (*store)->write_live(*slot, region_id, wrapped_key);
  if (gen) return std::pair{*slot, *gen};
  // The reserved slot is released after a failed write; if that fails too, both errors are
  // reported together.
  if (auto cleaned = (*store)->release_reserved(*slot, region_id); !cleaned)
    return store_corrupt("{}; additionally failed to clean region slot {}: {}", gen.error().text(), *slot,
                   cleaned.error().text());
  return core::fail(gen.error());
}

DbStatus DatabaseCore::forget_region_key(std::vector<DeferredDrop>& deferred, std::uint32_t slot,
                                         std::uint64_t region_id, std::uint64_t expected_generation) {
  // Tested before the store is opened, so a pinned region changes nothing and no listener is told.
  if (is_region_pinned(static_cast<std::int64_t>(region_id)))
    return core::fail(DbError::region_in_use(region_id));
  const DbStatus result = [&]() -> DbStatus {
    std::lock_guard lock(region_store_mutex_);
    auto store = region_store_locked(false);
    if (!store) return core::fail(store.error());
    // Advanced on both sides of the tombstone, whether or not it succeeds, as in tombstone_batch.
    content_epoch_.fetch_add(1, std::memory_order_acq_rel);
    auto r = (*store)->tombstone_slot(slot, region_id, expected_generation);
    content_epoch_.fetch_add(1, std::memory_order_acq_rel);
    return r;
  }();
  // Done after the store lock is released, and also after a failure, so that no listener keeps a
  // key whose erasure was attempted.
  auto handed = evict_region_key(region_id);
  for (auto& o : handed) deferred.push_back(std::move(o));
  return result;
}

// Gives one result per requested slot and has no outer error. An open store answers directly;
// otherwise the side file is read without opening the store.
std::vector<DbResult<RegionSlotView>> DatabaseCore::read_region_slots(std::span<const std::uint32_t> slots) {
  if (slots.empty()) return {};
  std::lock_guard lock(region_store_mutex_);
  DbResult<std::vector<DbResult<RegionSlotView>>> all = [&]() -> DbResult<std::vector<DbResult<RegionSlotView>>> {
    if (region_store_) return region_store_->read_slots(slots);
    if (!region_keys_) return core::fail(DbError::region_keys_disabled());
    const crypto::Key32 mac_key = region_keys_->store_mac_key;
    return RegionKeyStore::read_slots_unopened(region_side_reader_, region_store_path(), file_id_, mac_key.span(),
                                               slots);
  }();
  if (all) return std::move(*all);
  // One error for the whole request: every slot reports it.
  return std::vector<DbResult<RegionSlotView>>(slots.size(), core::fail(all.error()));
}

DbResult<RegionSlotView> DatabaseCore::read_region_slot(std::uint32_t slot) {
  auto one = read_region_slots(std::span(&slot, 1));
  // A request that fails as a whole is also spread over its slots, so there is a first element to
  // take.
  return std::move(one.front());
}

// Goes through region_store_locked, so unlike read_region_slots it needs write access and opens
// the store, though it does not create one.
DbResult<std::vector<RegionKeyRef>> DatabaseCore::live_region_slots() {
  std::lock_guard lock(region_store_mutex_);
  auto store = region_store_locked(false);
  if (!store) return core::fail(store.error());
  return (*store)->live_slots();
}

// Needs only the key-encryption key held in memory, so no store has to be open. The MAC key next
// to it is for the stores' own records.
DbResult<crypto::Key32> DatabaseCore::unwrap_region_key(std::span<const std::uint8_t, 40> wrapped_key) const {
  if (!region_keys_) return core::fail(DbError::region_keys_disabled());
  return crypto::unwrap_key32(region_keys_->region_kek.span(), wrapped_key);
}

DbResult<crypto::WrappedKey> DatabaseCore::wrap_region_key(std::span<const std::uint8_t, 32> region_key) const {
  if (!region_keys_) return core::fail(DbError::region_keys_disabled());
  return crypto::wrap_key32(region_keys_->region_kek.span(), region_key);
}

// ---------------------------------------------------------------------------
// Key file

DbResult<KeyFileState> DatabaseCore::load_key_file(const std::string& key_file_path, const KeyFileSlot& slot) {
  // Takes no lock itself: the caller holds the slot's mutex, as mark_key_store does.
  return slot.load_locked(key_file_path);
}

DbResult<KeyFileState> DatabaseCore::read_key_file_state() const { return key_file_.load(key_file_path_); }

// The detail is built from the path first; if that fails, nothing is appended.
DbStatus DatabaseCore::audit_path_event(AuditEvent event, const std::string& path) {
  auto detail = audit_path_detail(path);
  if (!detail) return core::fail(detail.error());
  return audit_->append(static_cast<std::uint16_t>(event), *detail);
}

DbStatus DatabaseCore::change_passphrase(crypto::Passphrase old_passphrase, crypto::Passphrase new_passphrase) {
  if (auto r = opened_by_.check_write(); !r) return r;
  auto changed = key_file_.change_passphrase(key_file_path_, old_passphrase, new_passphrase);
  if (!changed) return core::fail(changed.error());
  // The change has already happened, so it is logged even if its flush failed, and
  // operation_outcome weighs both results.
  const DbStatus audit = audit_->append(static_cast<std::uint16_t>(AuditEvent::PassphraseChanged), {});
  return operation_outcome("passphrase change", *changed, audit);
}

// Has no write check, as only the new file at the destination is written. The image is built
// before that file is created, so a failure there leaves no file behind.
DbStatus DatabaseCore::export_key_backup(crypto::Passphrase passphrase, crypto::Passphrase backup_passphrase,
                                         const std::string& destination) {
  auto image = key_file_.build_key_backup(key_file_path_, passphrase, backup_passphrase);
  if (!image) return core::fail(image.error());
  auto written = write_new_file_exclusive(destination, *image);
  if (!written) return core::fail(written.error());
  const DbStatus audit = audit_path_event(AuditEvent::KeyBackupExported, destination);
  return operation_outcome("key backup export", *written, audit);
}

DbResult<bool> DatabaseCore::verify_passphrase(crypto::Passphrase passphrase) const {
  return key_file_.verify_passphrase(key_file_path_, file_id_, passphrase);
}

// ---------------------------------------------------------------------------
// Named tables

DbResult<std::vector<std::string>> DatabaseCore::named_table_names() {
  auto tables = manager_->scan_named_tables();
  if (!tables) return core::fail(tables.error());
  std::vector<std::string> names;
  names.reserve(tables->size());
  for (auto& t : *tables) names.push_back(std::move(t.name));
  return names;
}

core::DbResult<txn::IntegrityReport> DatabaseCore::integrity_check(const core::CancelToken* cancel, bool record) {
  // One executor for the whole process, set up at the first check and shared by all databases.
  static const txn::PageBatchExecutor pool = txn::tbb_page_executor();
  auto report = txn::integrity_check(*manager_, cancel, &pool);
  // A check that failed is returned as it is and leaves no audit entry.
  if (!report || !record || !audit_) return report;
  const auto n = static_cast<std::uint32_t>(report->issues.size());
  // The issue count is stored as four bytes, lowest first: 300 issues become 44, 1, 0, 0.
  const std::uint8_t detail[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  // If the entry cannot be written, the caller gets this error in place of the report.
  if (auto a = audit_->append(static_cast<std::uint16_t>(AuditEvent::IntegrityCheckPerformed), detail); !a)
    return core::fail(core::DbError::audit_failure_after_operation("integrity check", std::move(a.error())));
  return report;
}

core::DbResult<std::vector<AuditSegmentSummary>> DatabaseCore::verify_audit_history() {
  if (!audit_)
    return core::fail(core::DbError::io_message(core::IoErrorKind::Other, "audit logging is not enabled"));
  return audit_->verify_history(path_, file_id_);
}

std::optional<std::uint64_t> DatabaseCore::audit_entries_missing_at_open() {
  if (!audit_) return std::nullopt;
  return audit_->entries_missing_at_open();
}

}  // namespace quorvel::database
