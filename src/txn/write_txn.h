#pragma once
// The single write transaction: its page map, allocator, trees, failure
// latch and cancellation, and its operations on named tables and entries
// (table operations, entry writes, overflow chains, savepoints, update paths
// and entry visitors). Its end and commit work on the same state.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/btree.h"
#include "buffer/page_map.h"
#include "buffer/table_state.h"
#include "core/cancel.h"
#include "core/db_error.h"
#include "page/digest.h"
#include "page/page_source.h"
#include "txn/parent_key_cache.h"

namespace quorvel::io {
struct CommitSlot;
}

namespace quorvel::txn {

class TxnManager;

using buffer::LookupHint;
using buffer::TableState;
using buffer::TreePath;
using core::PageId;

using core::DbError;
using core::DbResult;
using core::DbStatus;
using core::TxnId;
using page::Bytes;

// Latch values of `status`.
inline constexpr std::uint8_t kStatusHealthy = 255;
inline constexpr std::uint8_t kStatusInterrupted = 0;
inline constexpr std::uint8_t kStatusTxnIdExhausted = 1;
inline constexpr std::uint8_t kStatusFailed = 2;

// The failure latch rule: only while healthy, Interrupted -> 0,
// TxnIdExhausted -> 1, anything else -> 2.
void latch_status(std::uint8_t& status, const DbError& e) noexcept;

// The body of page `id` read for its overflow link: the transaction's copy
// when it has one, else the committed page, fetched into `held` and not kept
// in the map (which would otherwise hold a whole value's pages only to free them).
DbResult<const std::uint8_t*> chain_page_body(buffer::PageMap& pages, buffer::CommittedPageFetcher& source, PageId id,
                                              page::PageRef& held);

// Walks the chain from `head` with a cycle guard and puts its pages on `freed`.
DbStatus free_overflow_chain(buffer::PageMap& pages, buffer::CommittedPageFetcher& source,
                             std::vector<PageId>& freed, PageId head, const core::CancelToken* cancel);
// The same, latching a failure into `status` (for batch operations).
DbStatus free_overflow_chain_latching(buffer::PageMap& pages, buffer::CommittedPageFetcher& source,
                                      std::vector<PageId>& freed, PageId head, const core::CancelToken* cancel,
                                      std::uint8_t& status);

// Maps keyed by table name (bytes compared bytewise); looked up by
// string_view without building a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

// Borrowed callable: a pointer to the caller's function object and one
// trampoline, so visitors cost no allocation. The referred object must
// outlive the call it is passed to.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, FunctionRef>)
  FunctionRef(F& f) noexcept  // NOLINT: implicit by design
      : obj_(static_cast<void*>(&f)), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A value ready for a leaf cell: inline bytes borrowed from the caller, or
// the 8-byte reference (head page, total length) of a chain staged in the
// page map.
struct StagedValue {
  page::ValueType value_type = page::ValueType::Inline;
  Bytes inline_bytes;
  std::array<std::uint8_t, page::kOverflowRefSize> reference{};

  Bytes value() const noexcept {
    return value_type == page::ValueType::Overflow ? Bytes(reference.data(), reference.size()) : inline_bytes;
  }
  PageId overflow_head() const noexcept { return page::load_u32(reference.data()); }
};

// A prepared write position: the route to the key's leaf and, after a
// lookup found the key, the cell where it lies.
struct LeafLocation {
  buffer::TreePath path;
  PageId leaf = core::kNoPage;
  std::optional<LookupHint> hint;
};

// Value type 255: nothing found (or no location to look in).
inline constexpr std::uint8_t kLookupNotFound = 255;
struct LoadedLookup {
  std::uint8_t value_type = kLookupNotFound;
  Bytes value;  // borrowed from the page in the page map
};

// A foreign-key check the SQL layer defers to the end of the transaction.
// The transaction only queues, counts, truncates and frees these records.
class DeferredFkCheck {
 public:
  virtual ~DeferredFkCheck() = default;
};
using DeferredFkCheckPtr = std::unique_ptr<DeferredFkCheck>;

// A point the transaction can return to: copies of the small per-tree state
// and of the allocator's positions. It refers to nothing inside the transaction.
struct TxnSavepoint {
  TableState default_tree;
  std::optional<TableState> catalog;
  NameMap<TableState> tables;
  NameMap<std::pair<PageId, std::uint16_t>> loaded_roots;
  buffer::FreeList free_list;
  std::size_t freed_len = 0;
  std::size_t allocated_len = 0;
  std::uint32_t high_water_mark = 0;
  std::size_t deferred_fk_len = 0;
  std::uint64_t mutation_count = 0;
  bool catalog_dirty = false;
  std::uint8_t status = kStatusHealthy;
  std::uint64_t serial = 0;  // order of creation within the transaction
  std::size_t reusable_len = 0;  // released page ids then on top of `free_list`
};

// Answer of a rewrite visitor for one entry.
enum class RewriteAction : std::uint8_t { Unchanged = 0, Changed = 1, Stop = 2 };

// How a visitor call ended, for the non-template walks: `Failed` means the
// visitor holds its own error, which the typed wrappers hand back.
enum class VisitStep : std::uint8_t { Continue, Stop, Failed };
// A rewrite visitor's step: it may overwrite the value bytes and sets the action.
using RewriteStep = FunctionRef<VisitStep(Bytes, std::span<std::uint8_t>, RewriteAction&)>;

// (key, new value) pairs for `WriteTxn::update_batch`, sorted by key.
using KeyValuePairs = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;
inline void push_key_value_pair(KeyValuePairs& pairs, std::vector<std::uint8_t> key, std::vector<std::uint8_t> value) {
  pairs.emplace_back(std::move(key), std::move(value));
}

class WriteTxn {
 public:
  // `source` supplies committed pages (the transaction manager). The allocator
  // and the default tree start from the committed state.
  WriteTxn(buffer::CommittedPageFetcher& source, buffer::PageAllocator allocator, TableState default_tree,
           TxnId base_id);
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  // The end of the transaction releases the writer unless the commit
  // already did; commit consumes the transaction.
  ~WriteTxn();
  static DbResult<std::uint64_t> commit(std::unique_ptr<WriteTxn> txn);

  // The entry check every table and entry operation begins with.
  DbStatus entry_check() const;
  // Records a failure by the latch rule (only while healthy) and returns it.
  DbError latch(DbError e);
  // Cancellation after a completed change: keeps the change, latches, fails.
  DbStatus finish_change();

  // Makes sure the page is in the page map.
  DbStatus page(PageId id);

  // Leaf of `key` under `root`, loading the route; cycles found by Brent's method.
  DbResult<PageId> find_leaf(PageId root, Bytes key);
  // Loads every page of a tree into the page map.
  DbStatus collect_tree_pages(PageId root);

  // ---- Named tables (the catalog tree maps names to descriptors) ----
  // Makes the table present in the table map, loading it from the catalog.
  DbStatus ensure_table(std::string_view name);
  DbStatus create_table(std::string_view name);
  DbStatus drop_table(std::string_view name);
  // Empties the table; answers how many entries it had.
  DbResult<std::uint64_t> clear_table(std::string_view name);
  DbStatus rename_table(std::string_view old_name, std::string_view new_name);
  DbResult<std::uint64_t> table_entry_count(std::string_view name);
  // (root page, transaction id stored in it); none when the table does not exist.
  DbResult<std::optional<std::pair<PageId, TxnId>>> table_version(std::string_view name);
  // Makes `catalog` present (an empty catalog leaf when the file has none).
  DbStatus load_catalog();
  // Map-only descent and leaf search: (value type, copy of the value).
  DbResult<std::optional<std::pair<page::ValueType, std::vector<std::uint8_t>>>> catalog_lookup(PageId root,
                                                                                                 Bytes key) const;
  // Refuses a name whose 32-bit hash another table already has.
  DbStatus check_name_collision(std::string_view name, std::optional<std::string_view> excluded);
  // Puts every page of the tree and of its leaves' chains on the freed list.
  DbStatus free_tree(PageId root);
  TableState* table(std::string_view name);

  // `WriteTxn::delete`: removes the key from the named table; whether it was there.
  DbResult<bool> delete_key(std::string_view name, Bytes key);
  // The same on a tree state the caller holds (fast path, then a located delete).
  DbResult<bool> delete_in_tree(TableState& state, Bytes key);

  // ---- Entry writes ----
  // Stores the value under the key; true for a new key, false for a replacement.
  DbResult<bool> insert(std::string_view table, Bytes key, Bytes value, bool invalidate_side_entry);
  // Stores only when the key has no live value; otherwise answers a copy of it.
  DbResult<std::optional<std::vector<std::uint8_t>>> insert_or_get(std::string_view table, Bytes key, Bytes value);
  // Stores only when the key has no live value; whether it stored.
  DbResult<bool> insert_if_absent(std::string_view table, Bytes key, Bytes value);
  // Stores entries as `insert` would one by one, giving the same tree, fast
  // for keys in ascending order (an index written in key order): each key
  // past the tree's last goes at the end of the rightmost leaf without a
  // descent, a full leaf continuing in a new one. `next(key, value)` sets the
  // next entry and answers false after the last; what it sets stays valid
  // until it is called again, and it must not use this transaction. Answers
  // how many keys were new.
  DbResult<std::uint64_t> insert_ascending(std::string_view table, FunctionRef<bool(Bytes&, Bytes&)> next);

  // The prepared-location protocol: prepare, optionally look, then write;
  // nothing else may change the table in between.
  DbResult<LeafLocation> prepare_leaf_write(PageId root, Bytes key);
  // None when the append path applies.
  DbResult<std::optional<LeafLocation>> prepare_entry_write(TableState& state, Bytes key, std::size_t value_len);
  DbResult<LoadedLookup> lookup_loaded_leaf(TableState& state, std::optional<LeafLocation>& location, Bytes key);
  DbResult<bool> insert_at_location(std::string_view table, Bytes key, Bytes value,
                                    std::optional<LeafLocation> location);
  DbResult<buffer::InsertOutcome> insert_staged(TableState& state, Bytes key, const StagedValue& staged,
                                                std::optional<LeafLocation> location);
  // Appended (true) or not applicable (false); a failure latches `status_ref`.
  DbResult<bool> try_append_inline(TableState& state, Bytes key, Bytes value, std::uint8_t& status_ref);
  // The write of `insert` once the table is open and the entry checked.
  DbResult<bool> insert_in_tree(TableState& state, Bytes key, Bytes value);

  // ---- Overflow chains ----
  // Inline (borrowing `value`) up to 1920 bytes, else a new chain in the page map.
  DbResult<StagedValue> stage_overflow_chain(Bytes value);
  DbResult<std::vector<std::uint8_t>> read_overflow(PageId head, std::uint32_t length);
  // Writes `value` (any length) into a new chain; answers its head page.
  DbResult<PageId> write_overflow_chain(Bytes value);
  DbStatus free_overflow_chain(PageId head);

  // ---- Write-side reads and reserved state ----
  // The key's value as this transaction sees it; none when absent or a tombstone.
  DbResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view table, Bytes key);
  // Stores the replication node id in the default tree; true when the key was new.
  DbResult<bool> store_node_id(std::span<const std::uint8_t, 8> node_id);
  // Marks the tables changed so the commit rewrites their descriptors and a new slot.
  DbStatus refresh_named_table(std::span<const std::string> names);

  // ---- Savepoints ----
  DbResult<TxnSavepoint> savepoint();
  // Consumes the savepoint.
  DbStatus rollback_to(TxnSavepoint savepoint);
  // Gives up the savepoint (and every later one) for good. Pages this
  // transaction made and replaced since, which no savepoint still open can
  // return to, leave the page map and their ids are handed out again.
  // Consumes the savepoint.
  DbStatus release(TxnSavepoint savepoint);
  // Before the commit's free-list work: released ids not handed out again
  // join the freed list, and the free list holds only committed free pages.
  void return_reusable_ids();

  // ---- Deferred foreign-key checks ----
  void push_deferred_fk_check(DeferredFkCheckPtr check) { deferred_fk_checks.push_back(std::move(check)); }
  std::vector<DeferredFkCheckPtr> take_deferred_fk_checks() { return std::exchange(deferred_fk_checks, {}); }
  // Puts taken records back in front of any queued since.
  void put_back_deferred_fk_checks(std::vector<DeferredFkCheckPtr> checks);

  // ---- Update paths and entry visitors ----
  // The typed forms below wrap these; visitors answer `VisitStep::Failed`
  // after keeping their own error.
  DbResult<bool> update_with_raw(std::string_view table, Bytes key, std::vector<std::uint8_t>& buffer,
                                 FunctionRef<VisitStep(std::vector<std::uint8_t>&)> fn);
  DbResult<std::uint64_t> update_batch(std::string_view table, const KeyValuePairs& pairs);
  DbResult<std::uint64_t> rewrite_in_place_raw(std::string_view table, Bytes start, RewriteStep visitor);
  DbStatus for_each_entry_raw(std::string_view table, Bytes start, FunctionRef<VisitStep(Bytes, Bytes)> visitor);
  DbStatus for_each_entry_checked_raw(std::string_view table, FunctionRef<VisitStep(Bytes, Bytes)> visitor);

  // `fn(std::vector<uint8_t>&) -> std::expected<void, E>` rewrites the value;
  // false when the key has no live value (fn is not called).
  template <class E = DbError, class F>
  std::expected<bool, E> update_with(std::string_view table, Bytes key, std::vector<std::uint8_t>& buffer, F&& fn);
  // `visitor(key, value) -> std::expected<bool, E>`: true continues, false stops.
  template <class E = DbError, class F>
  std::expected<void, E> for_each_entry(std::string_view table, Bytes start, F&& visitor);
  // `visitor(key, value) -> std::expected<void, E>`, after loading and checking the whole tree.
  template <class E = DbError, class F>
  std::expected<void, E> for_each_entry_checked(std::string_view table, F&& visitor);
  // `visitor(key, std::span<uint8_t> value) -> std::expected<RewriteAction, E>`;
  // the value may be overwritten but not resized. Answers the Changed count.
  template <class E = DbError, class F>
  std::expected<std::uint64_t, E> rewrite_in_place(std::string_view table, Bytes start, F&& visitor);

  // A page source over this transaction: the page map, loading committed pages.
  page::PageSource& loading_source() noexcept { return loading_; }

  // The manager and the committed slot this transaction started from.
  std::shared_ptr<TxnManager> manager;
  std::shared_ptr<const io::CommitSlot> committed;
  buffer::PageAllocator allocator;
  std::vector<DeferredFkCheckPtr> deferred_fk_checks;
  TableState default_tree;
  std::optional<TableState> catalog;
  buffer::PageMap pages;
  NameMap<TableState> tables;
  NameMap<std::pair<PageId, std::uint16_t>> loaded_roots;
  NameMap<std::string> side_map;
  // Last confirmed key per parent table; every write to a table drops its entry.
  ParentKeyCache parent_keys;
  TxnId base_id;
  TxnId write_id;
  core::CancelTokenPtr cancel;
  core::ReadBudgetPtr read_budget;
  std::uint64_t mutation_count = 0;
  // Savepoints are numbered as they are made; a rollback to one discards
  // every later one (a release discards the savepoint itself too), recorded as
  // ranges (after, upto] of dead numbers.
  std::uint64_t savepoint_serial = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dead_savepoints;
  // Savepoints that may still be returned to, oldest first: their number and
  // the write id they began. A savepoint dropped without `release` stays here,
  // which only keeps more pages alive.
  struct OpenSavepoint {
    std::uint64_t serial = 0;
    TxnId write_id = 0;
  };
  std::vector<OpenSavepoint> open_savepoints;
  // Released page ids lie on top of the allocator's free list; how many are
  // left there, as of the list's total when last counted.
  std::size_t reusable_len = 0;
  std::uint64_t reusable_seen_total = 0;
  bool released = false;
  bool catalog_dirty = false;
  // The commit's Merkle pass: stored digests it read, and the named tables'
  // root digests (taken before their descriptors are written).
  std::unordered_map<PageId, page::MerkleDigest> merkle_fetched;
  NameMap<page::MerkleDigest> table_digests;
  // The leaves (ascending) whose digests went into table_digests.
  std::vector<PageId> digested_leaves;
  bool force_commit = false;
  std::uint8_t status = kStatusHealthy;
  // While set, every overflow chain the transaction writes goes to the file
  // at once, all but its head page, and leaves the page map: the commit's
  // own write of those pages, done early to ids no committed state reaches,
  // so that a large value written once (a persisted index's chunks) holds no
  // memory until the commit. Such a chain must not be read, changed or freed
  // again by the same transaction (its pages are neither in the map nor
  // committed; a read of one fails).
  bool write_chains_early = false;
  // The pages so written: the commit treats them as written pages, and an
  // abandoned transaction of a database with secure delete zeroes them.
  std::vector<PageId> early_pages;

 private:
  // The table's state, loading it first when needed (after the entry checks).
  DbResult<TableState*> open_table_state(std::string_view name);
  DbResult<bool> insert_at_location_in(TableState& state, Bytes key, Bytes value,
                                       std::optional<LeafLocation> location);

  // Route storage reused by located writes, so a write allocates no path.
  buffer::TreePath scratch_path_;
  buffer::CommittedPageFetcher* source_;
  buffer::LoadingPageSource loading_;
};

// ---- Typed visitor wrappers ----

template <class E, class F>
std::expected<bool, E> WriteTxn::update_with(std::string_view table, Bytes key, std::vector<std::uint8_t>& buffer,
                                             F&& fn) {
  std::optional<E> failure;
  auto step = [&](std::vector<std::uint8_t>& b) -> VisitStep {
    auto r = fn(b);
    if (!r) {
      failure.emplace(std::move(r.error()));
      return VisitStep::Failed;
    }
    return VisitStep::Continue;
  };
  auto r = update_with_raw(table, key, buffer, step);
  if (failure) return std::unexpected<E>(std::move(*failure));
  if (!r) return std::unexpected<E>(E(std::move(r.error())));
  return *r;
}

template <class E, class F>
std::expected<void, E> WriteTxn::for_each_entry(std::string_view table, Bytes start, F&& visitor) {
  std::optional<E> failure;
  auto step = [&](Bytes k, Bytes v) -> VisitStep {
    auto r = visitor(k, v);
    if (!r) {
      failure.emplace(std::move(r.error()));
      return VisitStep::Failed;
    }
    return *r ? VisitStep::Continue : VisitStep::Stop;
  };
  auto r = for_each_entry_raw(table, start, step);
  if (failure) return std::unexpected<E>(std::move(*failure));
  if (!r) return std::unexpected<E>(E(std::move(r.error())));
  return {};
}

template <class E, class F>
std::expected<void, E> WriteTxn::for_each_entry_checked(std::string_view table, F&& visitor) {
  std::optional<E> failure;
  auto step = [&](Bytes k, Bytes v) -> VisitStep {
    auto r = visitor(k, v);
    if (!r) {
      failure.emplace(std::move(r.error()));
      return VisitStep::Failed;
    }
    return VisitStep::Continue;
  };
  auto r = for_each_entry_checked_raw(table, step);
  if (failure) return std::unexpected<E>(std::move(*failure));
  if (!r) return std::unexpected<E>(E(std::move(r.error())));
  return {};
}

template <class E, class F>
std::expected<std::uint64_t, E> WriteTxn::rewrite_in_place(std::string_view table, Bytes start, F&& visitor) {
  std::optional<E> failure;
  auto step = [&](Bytes k, std::span<std::uint8_t> v, RewriteAction& action) -> VisitStep {
    auto r = visitor(k, v);
    if (!r) {
      failure.emplace(std::move(r.error()));
      return VisitStep::Failed;
    }
    action = *r;
    return VisitStep::Continue;
  };
  auto r = rewrite_in_place_raw(table, start, step);
  if (failure) return std::unexpected<E>(std::move(*failure));
  if (!r) return std::unexpected<E>(E(std::move(r.error())));
  return *r;
}

// Whether `key` exists in `table` as the transaction sees it: answered by the
// cache when it holds exactly this key for the table, else by a read of the
// table, which records a found key. The read's errors are returned.
DbResult<bool> confirm_parent_key(WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key);

}  // namespace quorvel::txn
