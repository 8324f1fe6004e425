/*
 * Serves reads from one committed snapshot, optionally with a writer's overlay on top. Point reads
 * go from open_table, which turns a name into a root, through find_cell, which descends to a leaf
 * cell, to the get variants, which turn the cell into bytes and follow overflow chains. Pages come
 * from the snapshot's own page map first and otherwise through the manager, and a loaded page has
 * to carry the expected id and a transaction id no newer than the commit. The snapshot must
 * already be registered as a reader when the object is built, because the destructor gives that
 * registration back.
 */
#include "txn/read_txn.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "buffer/cursor.h"
#include "buffer/pool.h"
#include "crypto/page_cipher.h"
#include "crypto/xxh64.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/overflow_ref.h"
#include "txn/manager.h"
#include "txn/merkle.h"
#include "txn/read_ahead.h"

namespace quorvel::txn {

using core::fail;
using page::Page;
using page::PageType;
namespace leaf_node = page::leaf_node;
namespace branch_node = page::branch_node;

namespace {

constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(PageType::Leaf);

// A page may stem from the snapshot's commit or an earlier one, hence the inequality: for commit 7
// a page stamped 3 or 7 passes and one stamped 8 fails.
bool page_matches(const std::uint8_t* body, PageId id, TxnId txn_id) noexcept {
  return Page::page_id(body) == id && Page::txn_id(body) <= txn_id;
}

// Brent's cycle detection over a root-to-leaf descent.
struct CycleGuard {
  // Each step is compared with this one page, so the guard needs constant memory however deep the
  // descent goes.
  PageId saved;
  std::uint64_t budget = 1;
  std::uint64_t steps = 0;
  explicit CycleGuard(PageId root) noexcept : saved(root) {}
  bool step(PageId next) noexcept {
    if (next == saved) return false;
    // The saved page moves forward after 1, 2, 4, ... steps, so it ends up inside a loop with a
    // window long enough to come round. For root A and the path B, C, B: B is saved after the
    // first step, C passes, and the second B is refused.
    if (++steps == budget) {
      saved = next;
      // Saturates instead of doubling past the top of the range, where the budget would wrap.
      budget = budget > (UINT64_MAX >> 1) ? UINT64_MAX : budget * 2;
      steps = 0;
    }
    return true;
  }
};

// A snapshot keeps as many pages as the cache, within 16..256: room for its
// cursors' routes and the upper levels of its trees, while the cache itself
// is the shared pool.
std::size_t snapshot_page_capacity(const TxnManager& m) noexcept {
  // A cache of 4 pages gives 16, one of 100 gives 100, and one of 5000 gives 256.
  return std::clamp<std::size_t>(m.cache_capacity(), 16, 256);
}

}  // namespace

// Does not register the reader itself: whoever constructs the object must have done that, as
// sibling does. The page map is sized through the manager parameter, so it has to be initialised
// before that parameter is moved into manager_.
ReadTxn::ReadTxn(std::shared_ptr<TxnManager> manager, std::shared_ptr<const io::CommitSlot> committed,
                 std::shared_ptr<DescriptorCache> cache, std::uint64_t generation,
                 std::vector<AccessCounterWeak> access_counters) noexcept
    : descriptor_cache(std::move(cache)),
      pages(snapshot_page_capacity(*manager)),
      manager_(std::move(manager)),
      committed_(std::move(committed)),
      generation_(generation),
      access_counters_(std::move(access_counters)) {}

// Moving hands over the reader registration too. The source is left with null manager_ and
// committed_, which makes its destructor skip the unregister, so the registration is given back
// once.
ReadTxn::ReadTxn(ReadTxn&& o) noexcept
    : overlay(std::move(o.overlay)),
      descriptor_cache(std::move(o.descriptor_cache)),
      pages(std::move(o.pages)),
      tables(std::move(o.tables)),
      cancel(std::move(o.cancel)),
      read_budget(std::move(o.read_budget)),
      manager_(std::move(o.manager_)),
      committed_(std::move(o.committed_)),
      generation_(o.generation_),
      access_counters_(std::move(o.access_counters_)),
      read_ahead_(std::move(o.read_ahead_)),
      unchecked_(std::move(o.unchecked_)) {}

// Opens a second reader on the same commit. It registers first so that the new object's destructor
// has a registration of its own to give back. The overlay is not passed on, so the sibling sees
// committed state, and its page map and table map start empty.
ReadTxn ReadTxn::sibling() const {
  manager_->register_reader(committed_->txn_id);
  ReadTxn other(manager_, committed_, descriptor_cache, generation_, access_counters_);
  other.cancel = cancel;
  other.read_budget = read_budget;
  return other;
}

ReadTxn::~ReadTxn() {
  // No load started ahead may reach the manager once the snapshot is gone.
  if (read_ahead_) read_ahead_->close();
  // Comes after the read-ahead has closed, so the commit stays registered while a load is still
  // running. Both pointers are null in a moved-from object.
  if (manager_ && committed_) manager_->unregister_reader(committed_->txn_id);
}

// Loads a page without adding it to the map; the callers decide whether to keep it. The bounds
// check comes first because the read-ahead ring ignores ids past the high water mark and would
// merely report them as not held.
DbResult<PageRef> ReadTxn::load_checked(PageId id) {
  if (id >= committed_->high_water_mark) return fail(DbError::page_out_of_bounds(id));
  if (read_ahead_) {
    // A failed or mismatching load ahead is redone below, which reports it.
    PageRef ahead = read_ahead_->take(id);
    if (ahead && page_matches(ahead.body(), id, committed_->txn_id)) return ahead;
  }
  auto pg = manager_->fetch_page(id);
  if (!pg) return fail(pg.error());
  if (!page_matches(pg->body(), id, committed_->txn_id)) return fail(DbError::database_corrupted());
  return pg;
}

// The returned pointer leads to the map's entry and is good for no longer than that entry stays in
// the map.
DbResult<const PageRef*> ReadTxn::load_into_map(PageId id) {
  auto pg = load_checked(id);
  if (!pg) return fail(pg.error());
  return &pages.insert_absent(id, std::move(*pg));
}

// The holder keeps the returned body alive, whether or not the page is in the map. Leaves are left
// out of the map, so point reads scattered over a large table do not fill the bounded map with
// leaves.
DbResult<const std::uint8_t*> ReadTxn::fetch_held(PageId id, PageRef& holder) {
  if (const PageRef* r = pages.find(id)) {
    holder = *r;
    return r->body();
  }
  auto pg = load_checked(id);
  if (!pg) return fail(pg.error());
  if (Page::page_type(pg->body()) != kLeaf) {
    // Branches are few and every descent passes them: they join the map.
    const PageRef& kept = pages.insert_absent(id, std::move(*pg));
    holder = kept;
    return kept.body();
  }
  holder = std::move(*pg);
  return holder.body();
}

// Together with the page map this lets the transaction act as the page source of
// read_overflow_chain, as the table scan uses it.
DbStatus ReadTxn::ensure_page(PageId id) {
  if (pages.contains(id)) return {};
  if (auto r = load_into_map(id); !r) return fail(r.error());
  return {};
}

// A hint only: a load that fails here is dropped, and the later ordinary read repeats it and
// reports the error. With a task runner the loads run in the background through the read-ahead
// ring; with just a batch executor they are finished and in the map before this returns.
void ReadTxn::prefetch(std::span<const PageId> ids) {
  if (const PageTaskRunner* tasks = manager_->page_tasks()) {
    std::array<PageId, ReadAhead::kSlots> want;
    std::size_t n = 0;
    for (PageId id : ids) {
      // Ids beyond the size of the ring are dropped, since the ring could not hold them anyway.
      if (n < want.size() && !pages.contains(id)) want[n++] = id;
    }
    // Pages the pool holds cost one lookup later: no task for them.
    manager_->with_pool([&](const buffer::SieveCache& pool) {
      n = static_cast<std::size_t>(std::remove_if(want.begin(), want.begin() + n,
                                                  [&](PageId id) { return pool.contains(id); }) -
                                   want.begin());
    });
    if (n == 0) return;
    // Created on first use and then kept, so results named by one call can still be taken after
    // later calls.
    if (!read_ahead_) read_ahead_ = std::make_shared<ReadAhead>(*manager_, committed_->high_water_mark);
    read_ahead_->request(std::span<const PageId>(want.data(), n), *tasks);
    return;
  }
  const PageBatchExecutor* executor = manager_->page_executor();
  if (executor == nullptr) return;  // one thread gains nothing by loading early
  std::array<PageId, 64> want;
  // No more than half the bounded map, so pages loaded ahead do not push
  // each other out before the walk reaches them.
  const std::size_t limit =
      pages.capacity() == buffer::SnapshotPageMap::kUnbounded ? want.size() : std::min(want.size(), pages.capacity() / 2);
  std::size_t n = 0;
  for (PageId id : ids) {
    // A map of 40 pages lets 20 ids through, one of 256 the full 64.
    if (n < limit && id < committed_->high_water_mark && !pages.contains(id)) want[n++] = id;
  }
  // A single page has nothing to run beside it, so the walk may as well load it itself.
  if (n < 2) return;
  std::array<PageRef, 64> got;
  // Each task writes its own element of the result array and leaves the page map alone; the map is
  // filled afterwards on the calling thread. An empty element marks a failed or mismatching load.
  run_page_batch(executor, n, [&](std::size_t i) {
    auto pg = manager_->fetch_page(want[i]);
    if (pg && page_matches(pg->body(), want[i], committed_->txn_id)) got[i] = std::move(*pg);
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (got[i]) pages.insert_or_assign(want[i], std::move(got[i]), /*used=*/true);
  }
}

DbResult<const std::uint8_t*> ReadTxn::get_page(PageId id) {
  if (const PageRef* r = pages.find(id)) return r->body();
  auto r = load_into_map(id);
  if (!r) return fail(r.error());
  return (*r)->body();
}

// Returns a reference of the caller's own, so the page outlasts its map entry, unlike the bare
// pointer from get_page.
DbResult<PageRef> ReadTxn::page(PageId id) {
  if (const PageRef* r = pages.find(id)) return *r;
  auto r = load_into_map(id);
  if (!r) return fail(r.error());
  return **r;
}

// Remembers, for children of branches that read_committed_page returned without checking their
// children, which branch named them. The mutex is held around accesses to the map, not across page
// reads.
struct ReadTxn::UncheckedChildren {
  std::mutex mutex;
  std::unordered_map<PageId, PageId> parent_of;
};

// Goes past both the pool and the page map and hands back a copy, so the result depends on
// neither. Digests are not looked at here; read_committed_page does that.
DbResult<crypto::PageBody> ReadTxn::read_committed_body(PageId id) {
  if (id >= committed_->high_water_mark) return fail(DbError::page_out_of_bounds(id));
  auto pg = manager_->read_unpooled_page(id);
  if (!pg) return fail(pg.error());
  if (!page_matches(pg->body(), id, committed_->txn_id)) return fail(DbError::database_corrupted());
  crypto::PageBody body;
  std::memcpy(body.data(), pg->body(), body.size());
  return body;
}

// Puts off the check of a branch's children until one of them is read. Reading branch 5 with
// children 8 and 9 records 5 as the parent of both. Reading 8 later reads 5 again, verifies it
// with its children and removes both records, so reading 9 then needs no second look at 5.
DbResult<crypto::PageBody> ReadTxn::read_committed_page(PageId id) {
  if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
  if (!unchecked_) unchecked_ = std::make_shared<UncheckedChildren>();
  // A child of a branch read unchecked: the branch is read again and its
  // children checked against its digest first, unless a check already gave
  // this page the digest it must carry.
  std::optional<PageId> parent;
  {
    std::lock_guard lock(unchecked_->mutex);
    if (auto it = unchecked_->parent_of.find(id); it != unchecked_->parent_of.end()) parent = it->second;
  }
  if (parent && !manager_->expected_digest(id)) {
    auto p = read_committed_body(*parent);
    if (!p) return fail(p.error());
    if (auto r = manager_->verify_loaded(*parent, p->data()); !r) return fail(r.error());
    std::lock_guard lock(unchecked_->mutex);
    // A branch with n cells has n + 1 children, so the index runs up to and including n: two cells
    // give children 0, 1 and 2.
    const std::size_t n = Page::cell_count(p->data());
    for (std::size_t i = 0; i <= n; ++i) unchecked_->parent_of.erase(page::branch_node::child_at(p->data(), i));
  }
  auto body = read_committed_body(id);
  if (!body) return fail(body.error());
  if (auto r = manager_->verify_loaded(id, body->data(), /*check_children=*/false); !r) return fail(r.error());
  // A branch whose digest field is all zero offers nothing to check its children against, so they
  // are not recorded.
  if (Page::is_type(body->data(), page::PageType::Branch) && !digest_is_zero(page_digest_field(body->data()))) {
    std::lock_guard lock(unchecked_->mutex);
    const std::size_t n = Page::cell_count(body->data());
    for (std::size_t i = 0; i <= n; ++i) {
      const PageId child = page::branch_node::child_at(body->data(), i);
      if (child != core::kNoPage) unchecked_->parent_of.insert_or_assign(child, id);
    }
  }
  // Asked again after the reads, so a cancel that arrived meanwhile yields an interrupt and not a
  // page.
  if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
  return body;
}

// A page for a walk that does not add to `pages`: the map, else the manager.
DbResult<const std::uint8_t*> ReadTxn::fetch_checked(PageId id, PageRef& holder) {
  // On a map hit the holder stays as it was, because the map owns the page. Otherwise the body
  // lives as long as the holder, and a descent that reuses one holder releases each level when it
  // loads the next.
  if (const std::uint8_t* b = buffer::page_map_lookup(pages, id)) return b;
  if (id >= committed_->high_water_mark) return fail(DbError::page_out_of_bounds(id));
  auto pg = manager_->fetch_page(id);
  if (!pg) return fail(pg.error());
  if (!page_matches(pg->body(), id, committed_->txn_id)) return fail(DbError::database_corrupted());
  holder = std::move(*pg);
  return holder.body();
}

// Looks in the tables already opened by this snapshot, then the overlay, then the shared
// descriptor cache, and last descends the catalog tree. An overlay descriptor is returned at once,
// since the commit slot's newer roots and the digest check below concern committed tables.
DbResult<TableDescriptor> ReadTxn::open_table(std::string_view name) {
  const core::CancelToken* c = cancel.get();
  if (core::cancelled(c)) return fail(DbError::interrupted());
  if (auto it = tables.find(name); it != tables.end()) return it->second;
  if (overlay) {
    if (auto it = overlay->tables.find(std::string(name)); it != overlay->tables.end()) {
      tables.emplace(std::string(name), it->second);
      return it->second;
    }
  }
  std::optional<TableDescriptor> desc = descriptor_cache ? descriptor_cache->find(name) : std::nullopt;
  if (!desc) {
    const PageId root = overlay ? overlay->catalog_root : committed_->catalog_root;
    if (root == core::kNoPage) return fail(DbError::table_not_found(lossy_name(name)));
    PageId cur = root;
    CycleGuard guard(root);
    PageRef holder;
    const std::uint8_t* b = nullptr;
    for (;;) {
      if (core::cancelled(c)) return fail(DbError::interrupted());
      auto pg = fetch_checked(cur, holder);
      if (!pg) return fail(pg.error());
      b = *pg;
      const std::uint16_t t = Page::page_type(b);
      if (t == kLeaf) break;
      if (t != kBranch) return fail(DbError::invalid_page_type(t, cur));
      const PageId next = branch_node::child_at(b, branch_node::search_child(b, page::as_bytes(name)));
      // Damaged child links could otherwise lead the descent round forever.
      if (!guard.step(next)) return fail(DbError::database_corrupted());
      cur = next;
    }
    const auto pos = leaf_node::search(b, page::as_bytes(name));
    if (!pos.found) return fail(DbError::table_not_found(lossy_name(name)));
    auto e = leaf_node::read_cell(b, pos.index);
    if (!e) return fail(DbError::database_corrupted());
    // A tombstone marks a name that no longer exists, so it is reported like a missing table.
    // Other kinds of value cannot hold a descriptor and count as corruption.
    if (e->value_type == page::ValueType::Tombstone) return fail(DbError::table_not_found(lossy_name(name)));
    if (e->value_type != page::ValueType::Inline) return fail(DbError::database_corrupted());
    desc = decode_descriptor(e->value);
    if (!desc) return fail(DbError::database_corrupted());
    if (core::cancelled(c)) return fail(DbError::interrupted());
    // Cached as the catalog states it, before the slot's root is applied. The step below therefore
    // runs for cached and freshly read descriptors alike.
    if (descriptor_cache) descriptor_cache->insert(name, *desc);
  }
  // The slot's inline entry carries the newest root of a table.
  const std::uint32_t h = crypto::table_name_hash(name);
  for (const auto& entry : committed_->named_tables) {
    // Entries are matched by hash, which two names can share, so the collision check has to pass
    // before the entry's root is adopted. An entry with root and depth both zero leaves the
    // catalog's values in place.
    if (entry.name_hash != h) continue;
    if (entry.root_page != 0 || entry.depth != 0) {
      if (auto r = manager_->check_named_table_collision(name, c); !r) return fail(r.error());
      desc->root = entry.root_page;
      desc->depth = entry.depth;
      desc->entry_count = entry.count();
      desc->root_digest = {};  // the slot anchors this root itself
    }
    break;
  }
  if (committed_->merkle_scheme == io::MerkleScheme::Scheme2) {
    // Runs after the slot's values are applied, so that it judges the root and digest that readers
    // will actually use.
    if (auto r = manager_->check_table_root(desc->root, desc->root_digest); !r) return fail(r.error());
  }
  if (core::cancelled(c)) return fail(DbError::interrupted());
  // Stored only once the checks have passed, which is why a later call may return the stored copy
  // straight away.
  tables.emplace(std::string(name), *desc);
  return *desc;
}

// A missing table is an ordinary empty result here; other errors are passed on.
DbResult<std::optional<std::pair<PageId, PageRef>>> ReadTxn::table_root_page(std::string_view name) {
  auto d = open_table(name);
  if (!d) {
    if (d.error().is(DbError::Kind::TableNotFound)) return std::nullopt;
    return fail(d.error());
  }
  auto pg = page(d->root);
  if (!pg) return fail(pg.error());
  return std::pair<PageId, PageRef>(d->root, std::move(*pg));
}

// Gathers what the verified chain readers need to work from the file directly, without the
// snapshot's page map. The digest expected of the head comes from the manager.
page::OverflowReaderContext ReadTxn::overflow_context(PageId head) const {
  page::OverflowReaderContext ctx;
  ctx.io = &manager_->io();
  ctx.cipher = &manager_->cipher();
  ctx.txn_id = committed_->txn_id;
  ctx.high_water_mark = committed_->high_water_mark;
  ctx.merkle_scheme = static_cast<std::uint8_t>(committed_->merkle_scheme);
  ctx.expected_head_digest = manager_->expected_digest(head);
  return ctx;
}

DbResult<std::vector<std::uint8_t>> ReadTxn::read_overflow(Bytes reference) {
  auto ref = page::leaf_node::overflow_reference(reference);
  if (!ref) return fail(ref.error());
  const PageId head = ref->first;
  const std::uint32_t len = ref->len;
  if (!overlay) return page::read_overflow_chain_verified(overflow_context(head), head, len, cancel.get(), read_budget.get());
  // An uncommitted chain has no digest yet: read it through the page map,
  // keeping only the most recently fetched chain page.
  struct OverlaySource final : page::PageSource {
    ReadTxn& txn;
    PageId last_id = core::kNoPage;
    PageRef last;
    explicit OverlaySource(ReadTxn& t) : txn(t) {}
    // Must succeed for an id before lookup is asked for it. Loading another page replaces the one
    // held in last, so a body obtained from there does not survive the next load.
    DbStatus ensure(PageId id) override {
      if (txn.pages.contains(id) || (last && id == last_id)) return {};
      if (id >= txn.committed_->high_water_mark) return fail(DbError::page_out_of_bounds(id));
      auto pg = txn.manager_->fetch_page(id);
      if (!pg) return fail(pg.error());
      if (!page_matches(pg->body(), id, txn.committed_->txn_id)) return fail(DbError::database_corrupted());
      last = std::move(*pg);
      last_id = id;
      return {};
    }
    const std::uint8_t* lookup(PageId id) const override {
      if (const std::uint8_t* b = buffer::page_map_lookup(txn.pages, id)) return b;
      return (last && id == last_id) ? last.body() : nullptr;
    }
  } source(*this);
  return page::read_overflow_chain(source, head, len, cancel.get(), read_budget.get());
}

// An overflow value already sits in scratch and is moved out without a second copy, while an
// inline value still points into the leaf and has to be copied. An empty overflow value also takes
// the copying path and gives an empty vector.
DbResult<std::optional<std::vector<std::uint8_t>>> ReadTxn::get(std::string_view table, Bytes key) {
  std::vector<std::uint8_t> scratch;
  PageRef leaf;
  auto v = get_view(table, key, scratch, leaf);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::vector<std::uint8_t>>{};
  if (!scratch.empty() && (*v)->data() == scratch.data()) return std::optional{std::move(scratch)};
  return std::optional{std::vector<std::uint8_t>((*v)->begin(), (*v)->end())};
}

// The caller gets no page reference here, so the leaf goes through the snapshot's page map and is
// pinned there to back an inline view.
DbResult<std::optional<Bytes>> ReadTxn::get_view(std::string_view table, Bytes key, std::vector<std::uint8_t>& scratch) {
  PageRef leaf;
  return find_value(table, key, scratch, leaf, /*keep_leaf=*/true);
}

// An inline view points into the page handed back in leaf, and an overflow view into scratch, so
// the caller must keep both while using the result. The leaf is not added to the page map.
DbResult<std::optional<Bytes>> ReadTxn::get_view(std::string_view table, Bytes key, std::vector<std::uint8_t>& scratch,
                                                 PageRef& leaf) {
  return find_value(table, key, scratch, leaf, /*keep_leaf=*/false);
}

// The returned entry is a view into the leaf, so it may be used only while that page is held. An
// absent key gives an empty result, whereas a tombstone is returned as a cell and the callers turn
// it into absence.
DbResult<std::optional<page::LeafEntry>> ReadTxn::find_cell(std::string_view table, Bytes key, PageRef& leaf,
                                                            bool keep_leaf) {
  if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
  auto d = open_table(table);
  if (!d) return fail(d.error());
  PageId cur = d->root;
  CycleGuard guard(cur);
  for (;;) {
    // Declared inside the loop so that each branch is let go before the next level is fetched.
    PageRef held;
    auto b = keep_leaf ? get_page(cur) : fetch_held(cur, held);
    if (!b) return fail(b.error());
    const std::uint16_t t = Page::page_type(*b);
    if (t == kBranch) {
      const PageId next = branch_node::child_at(*b, branch_node::search_child(*b, key));
      if (!guard.step(next)) return fail(DbError::database_corrupted());
      cur = next;
      continue;
    }
    if (t != kLeaf) return fail(DbError::invalid_page_type(t, cur));
    const auto pos = leaf_node::search(*b, key);
    if (!pos.found) return std::optional<page::LeafEntry>{};
    auto e = leaf_node::read_cell(*b, pos.index);
    if (!e) return fail(DbError::database_corrupted());
    leaf = keep_leaf ? pin(cur) : std::move(held);
    return std::optional<page::LeafEntry>(*e);
  }
}

DbResult<std::optional<Bytes>> ReadTxn::find_value(std::string_view table, Bytes key,
                                                   std::vector<std::uint8_t>& scratch, PageRef& leaf, bool keep_leaf) {
  PageRef held;
  auto e = find_cell(table, key, held, keep_leaf);
  if (!e) return fail(e.error());
  std::optional<Bytes> out;
  if (*e && (*e)->value_type == page::ValueType::Inline) {
    // Inline bytes are charged here, before they are handed out; for overflow values the budget is
    // passed to the chain reader instead.
    if (auto r = page::charge_read_budget(read_budget.get(), (*e)->value.size()); !r) return fail(r.error());
    leaf = std::move(held);
    out = (*e)->value;
  } else if (*e && (*e)->value_type == page::ValueType::Overflow) {
    auto v = read_overflow((*e)->value);
    if (!v) return fail(v.error());
    scratch = std::move(*v);
    // Taken after the move, because the view has to point at the buffer scratch now owns. Any
    // other value type leaves the result empty.
    out = Bytes(scratch);
  }
  if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
  return out;
}

// Returns the value's full length even when it does not fit, and then neither copies nor charges
// anything. A 500-byte value with a 100-byte destination gives 500 and leaves the destination
// untouched, so the caller must compare the length with its buffer before using the bytes.
DbResult<std::optional<std::size_t>> ReadTxn::get_into(std::string_view table, Bytes key,
                                                       std::span<std::uint8_t> dest) {
  PageRef held;
  auto e = find_cell(table, key, held, /*keep_leaf=*/false);
  if (!e) return fail(e.error());
  if (!*e) return std::optional<std::size_t>{};
  const page::LeafEntry& cell = **e;
  std::size_t len = 0;
  if (cell.value_type == page::ValueType::Inline) {
    len = cell.value.size();
    if (len <= dest.size()) {
      if (auto r = page::charge_read_budget(read_budget.get(), len); !r) return fail(r.error());
      std::memcpy(dest.data(), cell.value.data(), len);
    }
  } else if (cell.value_type == page::ValueType::Overflow) {
    auto ref = page::leaf_node::overflow_reference(cell.value);
    if (!ref) return fail(ref.error());
    len = ref->len;
    if (len <= dest.size()) {
      if (overlay) {
        // An uncommitted chain is read the general way.
        auto v = read_overflow(cell.value);
        if (!v) return fail(v.error());
        std::memcpy(dest.data(), v->data(), v->size());
      } else {
        const page::OverflowReaderContext ctx = overflow_context(ref->first);
        // Reads straight into the caller's buffer, which spares the intermediate vector of the
        // general path.
        if (auto r = page::read_overflow_chain_verified_into(ctx, ref->first, dest.first(len),
                                                             cancel.get(), read_budget.get());
            !r)
          return fail(r.error());
      }
    }
  } else {
    return std::optional<std::size_t>{};
  }
  if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
  return std::optional<std::size_t>(len);
}

// Walks the tree with an explicit stack and returns the leaves in key order. The returned
// references keep the leaf pages alive independently of the page map.
DbResult<std::vector<PageRef>> ReadTxn::collect_leaf_pages(std::string_view table) {
  auto d = open_table(table);
  if (!d) return fail(d.error());
  std::vector<PageRef> leaves;
  std::vector<PageId> stack{d->root};
  PageBitmap visited;
  while (!stack.empty()) {
    if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
    const PageId id = stack.back();
    stack.pop_back();
    // In a sound tree each page has one parent, so meeting an id again means a loop or a shared
    // child.
    if (!visited.insert(id)) return fail(DbError::database_corrupted());
    auto pg = page(id);
    if (!pg) return fail(pg.error());
    const std::uint8_t* b = pg->body();
    const std::uint16_t t = Page::page_type(b);
    if (t == kBranch) {
      // The rightmost child goes in first and the others from last to first, so the leftmost is
      // popped first: children A, B and right child C are pushed as C, B, A and visited as A, B,
      // C.
      stack.push_back(Page::right_child(b));
      for (std::size_t i = Page::cell_count(b); i-- > 0;) stack.push_back(branch_node::child_at(b, i));
    } else if (t == kLeaf) {
      leaves.push_back(std::move(*pg));
    } else {
      return fail(DbError::invalid_page_type(t, id));
    }
  }
  return leaves;
}

// Drops handles to counters that are gone before adding the new one, so repeated attaching does
// not pile them up. The transaction keeps a weak handle and does not prolong the counter's life.
AccessCounterGuard ReadTxn::attach_access_counter() {
  std::erase_if(access_counters_, [](const AccessCounterWeak& w) { return w.expired(); });
  AccessCounterGuard g = push_access_counter(*manager_);
  access_counters_.emplace_back(g.counter());
  return g;
}

std::vector<AccessCounterPtr> merge_access_counters(const ReadTxn& txn) {
  std::vector<AccessCounterPtr> out = active_access_counters(txn.manager().manager_id());
  for (const auto& w : txn.access_counters()) {
    AccessCounterPtr c = w.lock();
    if (!c) continue;
    bool present = false;
    // Compared by identity: a counter that is both active and attached must appear once, or each
    // row would be counted twice in it.
    for (const auto& o : out) present = present || o == c;
    if (!present) out.push_back(std::move(c));
  }
  return out;
}

// Values passed to the callback are valid only during the call, since an overflow value lives in a
// local buffer. The counters are gathered once before the first row, so one attached by the
// callback misses this scan.
DbStatus scan_table_rows_with_callback(ReadTxn& txn, std::string_view table, Bytes start_key,
                                       const ScanCallback& callback) {
  if (core::cancelled(txn.cancel.get())) return fail(DbError::interrupted());
  auto d = txn.open_table(table);
  if (!d) return fail(d.error());
  CounterBatch batch(merge_access_counters(txn));
  auto c = buffer::Cursor::seek(txn, d->root, start_key);
  if (!c) return fail(c.error());
  while (c->valid) {
    if (core::cancelled(txn.cancel.get())) return fail(DbError::interrupted());
    // Counted before the entry is read, so a row that then fails or stops the scan is included.
    batch.count();
    auto e = c->entry(txn);
    if (!e) return fail(e.error());
    // Entries that are neither inline nor overflow keep this default and are passed over without
    // calling back.
    DbResult<ScanControl> answer = ScanControl::Continue;
    if (e->value_type == page::ValueType::Inline) {
      if (auto r = page::charge_read_budget(txn.read_budget.get(), e->value.size()); !r) return fail(r.error());
      answer = callback(e->key, e->value);
    } else if (e->value_type == page::ValueType::Overflow) {
      auto ref = page::leaf_node::overflow_reference(e->value);
      if (!ref) return fail(ref.error());
      // Chain pages join the snapshot's page map through ensure_page.
      auto v = page::read_overflow_chain(txn, ref->first, ref->len, txn.cancel.get(), txn.read_budget.get());
      if (!v) return fail(v.error());
      answer = callback(e->key, Bytes(v->data(), v->size()));
    }
    if (!answer) return fail(answer.error());
    // Stopping early is a success, unlike an error returned by the callback.
    if (*answer == ScanControl::Stop) return {};
    auto n = c->next_entry(txn);
    if (!n) return fail(n.error());
  }
  return {};
}

// Tries the page set aside by an earlier call, the page map, the pool and finally a load through
// the manager. The prefetch list works as a stack with the next expected leaf at its back.
DbResult<PageRef> fetch_page_via_path_cache(ScanPageSource& s, PageId id, std::span<const PageId> upcoming) {
  PageRef taken;
  if (!s.prefetch.empty()) {
    if (s.prefetch.back().first == id) {
      taken = std::move(s.prefetch.back().second);
      s.prefetch.pop_back();
    } else {
      // The scan left the predicted order, so the remaining pages set aside no longer line up with
      // it.
      s.prefetch.clear();
    }
  }
  // The map takes precedence, and a copy set aside for the same id is then dropped.
  if (const PageRef* r = s.pages->find(id)) return *r;
  if (taken) {
    // Pages set aside were only tested for being leaves, so id and transaction id are checked now
    // that the page is used.
    if (!page_matches(taken.body(), id, s.txn_id)) return fail(DbError::database_corrupted());
    return taken;
  }
  if (id >= s.high_water_mark) return fail(DbError::page_out_of_bounds(id));
  PageRef hit;
  // Carries the verdict out of the lambda, which cannot return an error for the function.
  bool corrupt = false;
  s.manager->with_pool([&](buffer::SieveCache& pool) {
    hit = pool.get(id);
    if (!hit) return;
    if (!page_matches(hit.body(), id, s.txn_id)) {
      corrupt = true;
      return;
    }
    if (Page::page_type(hit.body()) != kLeaf) return;
    // Resident leaves that come next, up to 31, taken in the same lock hold.
    for (std::size_t i = upcoming.size(); i-- > 0 && s.prefetch.size() < 31;) {
      const PageId next = upcoming[i];
      if (next >= s.high_water_mark) break;
      PageRef p = pool.get(next);
      // Stops at the first gap, because the next call looks only at the back of the list and a
      // skipped leaf would make it discard the rest.
      if (!p || Page::page_type(p.body()) != kLeaf) break;
      s.prefetch.emplace_back(next, std::move(p));
    }
    std::reverse(s.prefetch.begin(), s.prefetch.end());
  });
  if (corrupt) return fail(DbError::database_corrupted());
  if (!hit) {
    // The load happens after with_pool has returned, so the pool is not held during it.
    auto loaded = s.manager->load_page(id);
    if (!loaded) return loaded;
    if (!page_matches(loaded->body(), id, s.txn_id)) return fail(DbError::database_corrupted());
    return loaded;
  }
  return hit;
}

}  // namespace quorvel::txn
