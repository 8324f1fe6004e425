#pragma once
// A read snapshot of one committed state. It sees exactly the trees of the
// slot that was committed when it began; the manager counts live snapshots
// per commit so freed pages are not reused while a snapshot can still reach
// them. The pages it reads are kept in a bounded map (see SnapshotPageMap):
// a long scan holds what its cursors and the page cache need, and a page
// asked for again after it was dropped is fetched and verified again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "buffer/page_map.h"
#include "buffer/snapshot_page_map.h"
#include "core/cancel.h"
#include "core/db_error.h"
#include "crypto/page_cipher.h"
#include "io/file_header.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/page.h"
#include "page/page_ref.h"
#include "page/page_source.h"
#include "txn/access_counter.h"
#include "txn/catalog.h"

namespace quorvel::txn {

using core::DbError;
using core::DbResult;
using core::DbStatus;
using core::TxnId;
using page::Bytes;
using page::PageRef;

class TxnManager;
class ReadAhead;

// A write transaction's uncommitted tables, for readers of its state.
struct TableOverlay {
  std::unordered_map<std::string, TableDescriptor> tables;
  std::uint64_t entry_count = 0;
  PageId root_page = core::kNoPage;
  PageId catalog_root = core::kNoPage;
};

enum class ScanControl : std::uint8_t { Continue, Stop };
using ScanCallback = std::function<DbResult<ScanControl>(Bytes key, Bytes value)>;

// Visited page ids of a whole-tree walk: id / 64 -> bit mask.
class PageBitmap {
 public:
  // True when the id was not yet marked.
  bool insert(PageId id) {
    std::uint64_t& m = words_[id >> 6];
    const std::uint64_t bit = 1ull << (id & 63);
    if (m & bit) return false;
    m |= bit;
    return true;
  }
  bool contains(PageId id) const {
    auto it = words_.find(id >> 6);
    return it != words_.end() && (it->second & (1ull << (id & 63))) != 0;
  }

 private:
  std::unordered_map<std::uint32_t, std::uint64_t> words_;
};

// The page source of a snapshot is its `SnapshotPages` view: `ensure` loads a
// page into the snapshot's page map (bounds and transaction checks included).
class ReadTxn final : public page::PageSource {
 public:
  ReadTxn(std::shared_ptr<TxnManager> manager, std::shared_ptr<const io::CommitSlot> committed,
          std::shared_ptr<DescriptorCache> descriptor_cache, std::uint64_t generation,
          std::vector<AccessCounterWeak> access_counters) noexcept;
  ReadTxn(ReadTxn&& o) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ReadTxn(const ReadTxn&) = delete;
  ~ReadTxn();

  // Another snapshot of the same committed state, for reading on another
  // thread (a snapshot is used by one thread at a time): its own page map,
  // the same cancellation flag and read budget. Not for a snapshot with an
  // overlay, whose uncommitted tables it would not see.
  ReadTxn sibling() const;

  // Keyed read of a named table; none when the key is absent or a tombstone.
  DbResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view table, Bytes key);
  // The same without copying: an inline value is viewed in its leaf, which
  // `leaf` holds for as long as the caller keeps it; an overflow value is read
  // into `scratch` and viewed there.
  DbResult<std::optional<Bytes>> get_view(std::string_view table, Bytes key, std::vector<std::uint8_t>& scratch,
                                          PageRef& leaf);
  // Without the holder the view lasts while the leaf stays in the snapshot's
  // page map: until more than its capacity of other pages were read through
  // this snapshot.
  DbResult<std::optional<Bytes>> get_view(std::string_view table, Bytes key, std::vector<std::uint8_t>& scratch);
  // Keyed read into the caller's buffer: the value's length, or none when the
  // key is absent. A value longer than `dest` is not read (only its length is
  // returned); a shorter one fills the start of `dest`.
  DbResult<std::optional<std::size_t>> get_into(std::string_view table, Bytes key, std::span<std::uint8_t> dest);
  // The table's descriptor (TableNotFound when it does not exist).
  DbResult<TableDescriptor> open_table(std::string_view table);
  // None when the table does not exist.
  DbResult<std::optional<std::pair<PageId, PageRef>>> table_root_page(std::string_view table);
  // Every leaf of the table in key order.
  DbResult<std::vector<PageRef>> collect_leaf_pages(std::string_view table);

  // `ReadTxn::ensure_page`.
  DbStatus ensure_page(PageId id);
  DbResult<const std::uint8_t*> get_page(PageId id);
  DbResult<PageRef> page(PageId id);
  // A copy of the page straight from the file, bypassing pool and page map.
  // A branch's children are checked against its digest only when the first
  // of them is read this way: a walk that compares a branch's digest and
  // goes no deeper (a sync diff of equal subtrees) reads none of them.
  DbResult<crypto::PageBody> read_committed_page(PageId id);

  DbStatus ensure(PageId id) override { return ensure_page(id); }
  DbResult<const std::uint8_t*> fetch(PageId id) override { return get_page(id); }
  // Starts loading the pages not yet held on the manager's pool tasks (see
  // ReadAhead); without them, loads them in parallel on its executor.
  void prefetch(std::span<const PageId> ids) override;
  const std::uint8_t* lookup(PageId id) const override { return buffer::page_map_lookup(pages, id); }
  PageRef pin(PageId id) const override {
    const PageRef* r = pages.find(id);
    return r ? *r : PageRef();
  }
  // A page not in the map stays out of it: the holder keeps it.
  DbResult<const std::uint8_t*> fetch_held(PageId id, PageRef& holder) override;

  AccessCounterGuard attach_access_counter();

  TxnManager& manager() const noexcept { return *manager_; }
  const std::shared_ptr<TxnManager>& manager_ptr() const noexcept { return manager_; }
  const io::CommitSlot& committed() const noexcept { return *committed_; }
  const std::shared_ptr<const io::CommitSlot>& committed_ptr() const noexcept { return committed_; }
  std::uint64_t generation() const noexcept { return generation_; }
  const std::vector<AccessCounterWeak>& access_counters() const noexcept { return access_counters_; }
  // Pages held in the snapshot's page map now (at most its capacity).
  std::size_t cached_pages() const noexcept { return pages.size(); }

  // Readers of a write transaction's state install these (see TableOverlay).
  std::optional<TableOverlay> overlay;
  std::shared_ptr<DescriptorCache> descriptor_cache;
  buffer::SnapshotPageMap pages;
  // Searched by string_view, so a lookup by table name does not build a string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, TableDescriptor, NameHash, std::equal_to<>> tables;
  core::CancelTokenPtr cancel;
  core::ReadBudgetPtr read_budget;

 private:
  friend DbStatus scan_table_rows_with_callback(ReadTxn& txn, std::string_view table, Bytes start_key,
                                                const ScanCallback& callback);
  DbResult<const std::uint8_t*> fetch_checked(PageId id, PageRef& holder);
  // Loads a page that is not in `pages` yet, checks it and adds it.
  DbResult<const PageRef*> load_into_map(PageId id);
  // The same without adding it.
  DbResult<PageRef> load_checked(PageId id);
  DbResult<std::vector<std::uint8_t>> read_overflow(Bytes reference);
  // What the verifying chain reader needs to read the chain at `head`.
  page::OverflowReaderContext overflow_context(PageId head) const;
  // The lookup behind get_view; `keep_leaf` leaves the leaf in the page map.
  DbResult<std::optional<Bytes>> find_value(std::string_view table, Bytes key, std::vector<std::uint8_t>& scratch,
                                            PageRef& leaf, bool keep_leaf);
  // The leaf cell of `key`, its value viewed in the leaf `leaf` holds.
  DbResult<std::optional<page::LeafEntry>> find_cell(std::string_view table, Bytes key, PageRef& leaf, bool keep_leaf);
  // One page from the file, decrypted and checked on its own (no digests).
  DbResult<crypto::PageBody> read_committed_body(PageId id);

  // Children of branches read by read_committed_page whose digests are not
  // checked yet, each with its parent.
  struct UncheckedChildren;

  std::shared_ptr<TxnManager> manager_;
  std::shared_ptr<const io::CommitSlot> committed_;
  std::uint64_t generation_ = 0;
  std::vector<AccessCounterWeak> access_counters_;
  std::shared_ptr<ReadAhead> read_ahead_;  // made by the first prefetch on a pool
  std::shared_ptr<UncheckedChildren> unchecked_;  // made by the first read_committed_page
};

// Calls the callback for every entry from the first key not below `start_key`.
DbStatus scan_table_rows_with_callback(ReadTxn& txn, std::string_view table, Bytes start_key,
                                       const ScanCallback& callback);

// The counters a snapshot scan charges: this thread's for the manager, then
// the snapshot's captured ones that are still alive and not already listed.
std::vector<AccessCounterPtr> merge_access_counters(const ReadTxn& txn);

// The state of one SQL leaf scan: prefetched leaves taken from the pool in
// one lock hold, checked against the snapshot when they are used.
struct ScanPageSource {
  std::vector<std::pair<PageId, PageRef>> prefetch;  // top = back
  const buffer::SnapshotPageMap* pages = nullptr;
  TxnManager* manager = nullptr;
  TxnId txn_id = 0;
  std::uint32_t high_water_mark = 0;

  static ScanPageSource for_snapshot(const ReadTxn& txn) {
    ScanPageSource s;
    s.pages = &txn.pages;
    s.manager = &txn.manager();
    s.txn_id = txn.committed().txn_id;
    s.high_water_mark = txn.committed().high_water_mark;
    return s;
  }
};

// Page ids still to visit (the next one last) and the visited set.
struct PageVisitStack {
  std::vector<PageId> stack;
  PageBitmap visited;
  static PageVisitStack make(PageId root) {
    PageVisitStack s;
    s.stack.push_back(root);
    return s;
  }
};

DbResult<PageRef> fetch_page_via_path_cache(ScanPageSource& source, PageId id, std::span<const PageId> upcoming);

}  // namespace quorvel::txn
