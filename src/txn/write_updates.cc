// Many-entry operations of the write transaction: read-modify-write of one
// key, sorted batch replacement, in-place rewriting, and the read-only entry
// visitors that see the transaction's own writes.
#include "txn/write_txn.h"

#include <cstring>

#include "buffer/cursor.h"
#include "page/overflow.h"
#include "page/overflow_ref.h"
#include "txn/access_counter.h"
#include "txn/manager.h"
#include "txn/write_limits.h"

namespace quorvel::txn {

using buffer::BTree;
using buffer::Cursor;
using core::fail;
using page::Page;
using page::ValueType;
namespace leaf_node = page::leaf_node;

namespace {

// Stands for a visitor's own error; the typed wrappers return that error instead.
DbError visitor_failed() { return page::internal_error("entry visitor failed"); }

// A transaction without a manager gets an empty list, so the walks below need no null check of
// their own before counting.
std::vector<AccessCounterPtr> counters_for(const TxnManager* manager) {
  if (manager == nullptr) return {};
  return active_access_counters(manager->manager_id());
}

// Pages for a read-only visit: the transaction's own map first, so the visit
// sees uncommitted writes; committed pages it needs besides go to a map of
// its own, so a visit never grows the transaction's page map.
class OverlayPageSource final : public page::PageSource {
 public:
  // Both arguments are kept by reference, so the source must not outlive the transaction's page
  // map or the fetcher.
  OverlayPageSource(const buffer::PageMap& txn_pages, buffer::CommittedPageFetcher& fetcher) noexcept
      : txn_pages_(txn_pages), fetcher_(fetcher) {}
  // A page found in either map costs no fetch, so each committed page is fetched at most once per
  // visit. A failed fetch leaves both maps as they were.
  DbStatus ensure(PageId id) override {
    if (txn_pages_.contains(id) || own_.contains(id)) return {};
    auto r = fetcher_.fetch_committed_page(id);
    if (!r) return fail(r.error());
    own_.insert_or_assign(id, std::move(*r));
    return {};
  }
  // The transaction's map is asked first, so its copy of a page wins over one fetched here.
  // Nothing is fetched by this call: a page in neither map needs `ensure` first.
  const std::uint8_t* lookup(PageId id) const override {
    if (const std::uint8_t* b = buffer::page_map_lookup(txn_pages_, id)) return b;
    return buffer::page_map_lookup(own_, id);
  }

 private:
  const buffer::PageMap& txn_pages_;
  buffer::CommittedPageFetcher& fetcher_;
  buffer::PageMap own_;
};

}  // namespace

// Finds the key's place once and uses it for both the read and the write. That is why `fn` must
// not change this table: the location prepared before it runs is the one written through
// afterwards.
DbResult<bool> WriteTxn::update_with_raw(std::string_view name, Bytes key, std::vector<std::uint8_t>& buffer,
                                         FunctionRef<VisitStep(std::vector<std::uint8_t>&)> fn) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (key.size() > kMaxKeyLength) return fail(DbError::key_too_large(key.size(), kMaxKeyLength));
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  TableState* st = *opened;

  // The new length is unknown until `fn` has run, so 0 is passed. When the append path applies
  // there is no location, the lookup then finds nothing, and the call ends with false.
  auto loc = prepare_entry_write(*st, key, 0);
  if (!loc) return fail(loc.error());
  // Hands the route's storage back for the next located write. Each return from here up to
  // `insert_at_location` calls it first; after that call the location has been moved away and must
  // not be touched.
  auto release = [&] {
    if (*loc) scratch_path_ = std::move((*loc)->path);
  };
  auto look = lookup_loaded_leaf(*st, *loc, key);
  if (!look) {
    release();
    return fail(look.error());
  }
  // A tombstone counts as absent, just like `kLookupNotFound`.
  const bool present = look->value_type == static_cast<std::uint8_t>(ValueType::Inline) ||
                       look->value_type == static_cast<std::uint8_t>(ValueType::Overflow);
  if (present) {
    if (look->value_type == static_cast<std::uint8_t>(ValueType::Overflow)) {
      auto ref = page::leaf_node::overflow_reference(look->value);
      if (!ref) {
        release();
        return fail(ref.error());
      }
      auto v = read_overflow(ref->first, ref->len);
      if (!v) {
        release();
        return fail(v.error());
      }
      buffer = std::move(*v);
    } else {
      if (auto c = page::charge_read_budget(read_budget.get(), look->value.size()); !c) {
        release();
        return fail(c.error());
      }
      // The looked-up value only borrows bytes from the page, so `fn` gets a copy it can resize
      // freely.
      buffer.assign(look->value.begin(), look->value.end());
    }
  }
  // The entry check is repeated on both sides of `fn`, so a state that went bad during the read or
  // inside the visitor stops the call before anything is written.
  if (auto e = entry_check(); !e) {
    release();
    return fail(e.error());
  }
  // For an absent key the caller's buffer keeps its old content, since it is filled only when a
  // value was found.
  if (!present) {
    release();
    return false;
  }
  // Nothing has been written yet, so a visitor's refusal is returned without latching and the
  // transaction can go on.
  if (fn(buffer) == VisitStep::Failed) {
    release();
    return fail(visitor_failed());
  }
  // The length can only be checked here, because `fn` may have grown the buffer.
  if (buffer.size() > page::overflow::kMaxValueLength) {
    release();
    return fail(DbError::value_too_large(buffer.size(), page::overflow::kMaxValueLength));
  }
  if (auto e = entry_check(); !e) {
    release();
    return fail(e.error());
  }
  // Cached facts about the table are dropped just before the write rather than after it, so a
  // write that fails partway cannot leave them stale. A visitor that fails leaves them in place.
  if (!side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  auto r = insert_at_location(name, key, Bytes(buffer.data(), buffer.size()), std::move(*loc));
  if (!r) return fail(r.error());
  ++mutation_count;
  // A cancellation noticed at this point fails the call although the new value stays stored.
  if (auto c = finish_change(); !c) return fail(c.error());
  return true;
}

// Works in phases: load the leaves, stage the new values, swap them in with one tree pass, then
// free the chains no longer referred to. Keys that do not exist are skipped, not inserted. An
// empty batch answers 0 even before the entry check.
DbResult<std::uint64_t> WriteTxn::update_batch(std::string_view name, const KeyValuePairs& pairs) {
  if (pairs.empty()) return std::uint64_t{0};
  if (auto e = entry_check(); !e) return fail(e.error());
  if (!side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  TableState* st = *opened;

  // Load each leaf the pairs touch once.
  for (std::size_t i = 0; i < pairs.size();) {
    if (auto e = entry_check(); !e) return fail(e.error());
    const Bytes k(pairs[i].first.data(), pairs[i].first.size());
    // The batch replacement further down is given only the page map and no page source, so the
    // leaves it will touch have to be loaded here.
    auto leaf = find_leaf(st->root, k);
    if (!leaf) return fail(leaf.error());
    const std::uint8_t* b = buffer::page_map_lookup(pages, *leaf);
    if (b == nullptr) return fail(DbError::page_out_of_bounds(*leaf));
    // Stepping past the current pair first guarantees progress even when its key lies beyond the
    // leaf's last key and the inner loop skips nothing.
    ++i;
    const std::size_t n = Page::cell_count(b);
    // An empty leaf has no last key, and `n - 1` would wrap around.
    if (n == 0) continue;
    const Bytes last = leaf_node::key_at(b, n - 1);
    // Sorted pairs up to the leaf's last key need no descent of their own. With a last key of 40
    // and pairs 10, 25, 40, 55, one descent serves the first three and a second one serves 55.
    while (i < pairs.size() &&
           page::compare_keys(Bytes(pairs[i].first.data(), pairs[i].first.size()), last) <= 0) {
      ++i;
    }
  }
  if (auto e = entry_check(); !e) return fail(e.error());

  // Stage every value; a failure latches once pages have been taken.
  const std::size_t allocated_before = allocator.allocated.size();
  // If the allocated list held 5 pages before staging and the first value stays inline, an
  // oversized key in the second pair is returned unlatched and the transaction stays usable. Had
  // the first value taken chain pages, the list would be longer than 5 and the same error would
  // latch.
  auto staging_failed = [&](DbError e) -> std::unexpected<DbError> {
    if (allocator.allocated.size() > allocated_before) return fail(latch(std::move(e)));
    return fail(std::move(e));
  };
  std::vector<StagedValue> staged;
  staged.reserve(pairs.size());
  for (const auto& [k, v] : pairs) {
    if (core::cancelled(cancel.get())) return staging_failed(DbError::interrupted());
    if (k.size() > kMaxKeyLength) return staging_failed(DbError::key_too_large(k.size(), kMaxKeyLength));
    if (v.size() > page::overflow::kMaxValueLength) {
      return staging_failed(DbError::value_too_large(v.size(), page::overflow::kMaxValueLength));
    }
    auto s = stage_overflow_chain(Bytes(v.data(), v.size()));
    if (!s) return staging_failed(s.error());
    staged.push_back(*s);
  }

  std::vector<buffer::BatchEntry> records;
  records.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // An overflow record borrows the 8 reference bytes inside `staged[i]`, and an inline one
    // borrows from `pairs`. `staged` is therefore complete before the first record is made and
    // must not grow or go away until the replacement is done.
    records.push_back({Bytes(pairs[i].first.data(), pairs[i].first.size()), staged[i].value_type, staged[i].value()});
  }
  std::vector<PageId> replaced_heads;
  std::vector<std::size_t> absent;
  auto replaced = BTree::replace_sorted_batch(*st, pages, allocator, write_id, records, replaced_heads, absent,
                                              cancel.get());
  // The tree may be partly rewritten by now, so this failure always goes through the latch.
  if (!replaced) return fail(latch(replaced.error()));
  // Old chains are freed only after the replacement, when the leaves already hold the new
  // references.
  for (PageId head : replaced_heads) {
    if (auto f = free_overflow_chain_latching(pages, *source_, allocator.freed, head, cancel.get(), status); !f) {
      return fail(f.error());
    }
  }
  // Chains staged for keys that do not exist go back at once.
  for (std::size_t i : absent) {
    // `absent` holds positions in the batch, so they index `staged` directly. An inline value took
    // no pages and has nothing to give back.
    if (staged[i].value_type != ValueType::Overflow) continue;
    if (auto f = free_overflow_chain_latching(pages, *source_, allocator.freed, staged[i].overflow_head(),
                                              cancel.get(), status);
        !f) {
      return fail(f.error());
    }
  }
  if (auto c = finish_change(); !c) return fail(c.error());
  // A batch counts as one mutation however many values it replaced, and as none when no key
  // existed.
  if (*replaced > 0) ++mutation_count;
  if (auto c = finish_change(); !c) return fail(c.error());
  // The answer is the number of pairs given, including those whose key was absent.
  return static_cast<std::uint64_t>(pairs.size());
}

// Makes each leaf that holds a live entry writable before the visitor sees it, then lets the
// visitor overwrite inline values directly in the page. Overflow values are edited in a copy and
// written to a new chain. A leaf is thus copied even when the visitor changes nothing in it.
DbResult<std::uint64_t> WriteTxn::rewrite_in_place_raw(std::string_view name, Bytes start, RewriteStep visitor) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (!side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  TableState* st = *opened;

  // The cursor reads through the loading source, so the pages on its way land in the transaction's
  // own map, where the copying below needs them. A failure here comes before any change and does
  // not latch.
  auto cur = Cursor::seek(loading_, st->root, start);
  if (!cur) return fail(cur.error());

  CounterBatch counted(counters_for(manager.get()));
  std::uint64_t changed = 0;
  // Once the walk has begun the table may be partly rewritten: any failure
  // latches TransactionFailed, except the walk's own cancellation checks.
  auto walk_failed = [&](DbError e) -> std::unexpected<DbError> {
    // This sets the latch directly instead of calling `latch`, so even an interruption reported by
    // a page or chain read ends as `kStatusFailed`. An earlier latch value is kept.
    if (status == kStatusHealthy) status = kStatusFailed;
    return fail(std::move(e));
  };
  auto cancelled_now = [&]() -> std::unexpected<DbError> { return fail(latch(DbError::interrupted())); };
  auto call_visitor = [&](Bytes k, std::span<std::uint8_t> v, RewriteAction& action) -> VisitStep {
    try {
      return visitor(k, v, action);
    } catch (...) {
      // Entries before this one may already be rewritten, so an exception from the visitor latches
      // too before it travels on.
      if (status == kStatusHealthy) status = kStatusFailed;
      throw;
    }
  };

  bool stop = false;
  while (cur->valid && !stop) {
    if (core::cancelled(cancel.get())) return cancelled_now();
    if (auto e = page(cur->leaf); !e) return walk_failed(e.error());
    {
      const std::uint8_t* b = buffer::page_map_lookup(pages, cur->leaf);
      if (b == nullptr) return walk_failed(DbError::page_out_of_bounds(cur->leaf));
      auto cell = leaf_node::read_cell(b, cur->index);
      if (!cell) return walk_failed(cell.error());
      // Tombstones under the cursor are stepped over before the leaf is copied, so a leaf holding
      // nothing else is never copied.
      if (cell->value_type == ValueType::Tombstone) {
        counted.count();
        auto n = cur->next_entry(loading_);
        if (!n) return walk_failed(n.error());
        continue;
      }
      // A leaf stamped with the current write id is already this transaction's to change. One
      // stamped otherwise, be it committed or written under an earlier write id before a
      // savepoint, must stay as it is and is copied.
      if (Page::txn_id(b) != write_id) {
        // Copy the leaf once, then hang the copy into the tree.
        const std::vector<std::uint8_t> route_key(cell->key.begin(), cell->key.end());
        const PageId old_leaf = cur->leaf;
        auto copy = BTree::cow_page(pages, allocator, old_leaf, write_id);
        if (!copy) return walk_failed(copy.error());
        if (*copy != old_leaf) {
          // The route is looked up again from the current root, and must end at the leaf the
          // cursor stands on; otherwise the copy would be hung in the wrong place.
          auto route = BTree::find_leaf_path(st->root, st->depth, pages, Bytes(route_key.data(), route_key.size()));
          if (!route) return walk_failed(route.error());
          if (route->second != old_leaf) {
            return walk_failed(page::internal_error("rewrite route reaches the cursor's leaf"));
          }
          auto root = BTree::make_path_writable(pages, allocator, write_id, route->first, *copy);
          if (!root) return walk_failed(root.error());
          st->root = *root;
          // Paths remembered in the tree state may name pages that were just replaced. The cursor
          // likewise takes over the new route and leaf, so that its next step starts from the
          // copied pages.
          st->clear_paths();
          cur->path = std::move(route->first);
          cur->leaf = *copy;
        }
      }
    }
    PageRef* entry = pages.find(cur->leaf);
    if (entry == nullptr) return walk_failed(DbError::page_out_of_bounds(cur->leaf));
    auto wb = buffer::page_make_mut(*entry);
    if (!wb) return walk_failed(wb.error());
    std::uint8_t* body = *wb;
    const std::size_t n = Page::cell_count(body);
    // The walk handles all remaining cells of the leaf from one writable body, beginning at the
    // cursor's index so that entries before `start` are left out.
    for (std::size_t i = cur->index; i < n && !stop; ++i) {
      auto cell = leaf_node::read_cell(body, i);
      if (!cell) return walk_failed(cell.error());
      if (cell->value_type == ValueType::Overflow) {
        counted.count();
        const std::vector<std::uint8_t> key_copy(cell->key.begin(), cell->key.end());
        auto ref = page::leaf_node::overflow_reference(cell->value);
        if (!ref) return walk_failed(ref.error());
        // Turns the read-only view into a writable pointer by its offset: a reference 300 bytes
        // into the page is at `body + 300`. It is used after chain reads and writes that can add
        // pages to the map, so page bodies must keep their address when the map grows.
        std::uint8_t* ref_at = body + (cell->value.data() - body);
        auto value = read_overflow(ref->first, ref->len);
        if (!value) return walk_failed(value.error());
        RewriteAction action = RewriteAction::Unchanged;
        if (call_visitor(Bytes(key_copy.data(), key_copy.size()), std::span<std::uint8_t>(*value), action) ==
            VisitStep::Failed) {
          return walk_failed(visitor_failed());
        }
        // The edited copy of an overflow value is dropped on `Stop` as on `Unchanged`; only
        // `Changed` writes it back.
        if (action == RewriteAction::Stop) {
          stop = true;
        } else if (action == RewriteAction::Changed) {
          auto chain = write_overflow_chain(Bytes(value->data(), value->size()));
          if (!chain) return fail(latch(chain.error()));
          // Only the head page in the reference changes, say from (12, 5000) to (40, 5000),
          // because the visitor cannot resize the value. The new chain is written first and the
          // old one freed last, so the leaf never refers to a freed chain.
          page::store_u32(ref_at, *chain);
          if (auto f = txn::free_overflow_chain(pages, *source_, allocator.freed, ref->first, cancel.get()); !f) {
            return fail(latch(f.error()));
          }
          ++changed;
        }
        continue;
      }
      if (core::cancelled(cancel.get())) return cancelled_now();
      counted.count();
      if (cell->value_type == ValueType::Tombstone) continue;
      if (auto c = page::charge_read_budget(read_budget.get(), cell->value.size()); !c) return walk_failed(c.error());
      std::uint8_t* value_at = body + (cell->value.data() - body);
      RewriteAction action = RewriteAction::Unchanged;
      // The span points into the page itself, so bytes the visitor overwrites stay changed
      // whatever it answers. It should therefore answer `Changed` whenever it wrote; the other
      // answers leave the change uncounted.
      if (call_visitor(cell->key, std::span<std::uint8_t>(value_at, cell->value.size()), action) ==
          VisitStep::Failed) {
        return walk_failed(visitor_failed());
      }
      if (action == RewriteAction::Changed) ++changed;
      if (action == RewriteAction::Stop) stop = true;
    }
    if (stop) break;
    // The inner loop did not move the cursor, so it is set to the leaf's last cell before going
    // on: index 19 for 20 cells. The test for 0 keeps `n - 1` from wrapping.
    cur->index = static_cast<std::uint16_t>(n == 0 ? 0 : n - 1);
    auto a = cur->advance_leaf(loading_);
    if (!a) return walk_failed(a.error());
  }
  if (changed > 0) ++mutation_count;
  // The rewritten values stay in place when this last check finds a cancellation; the call fails
  // and the latch records it.
  if (core::cancelled(cancel.get())) return cancelled_now();
  return changed;
}

// Walks over an overlay source, so reading a large table leaves the transaction's page map at its
// size. Errors met during the walk are returned without latching, since nothing was changed.
DbStatus WriteTxn::for_each_entry_raw(std::string_view name, Bytes start,
                                      FunctionRef<VisitStep(Bytes, Bytes)> visitor) {
  if (auto e = entry_check(); !e) return e;
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  const TableState* st = *opened;

  OverlayPageSource source(pages, *source_);
  auto cur = Cursor::seek(source, st->root, start);
  if (!cur) return fail(cur.error());
  CounterBatch counted(counters_for(manager.get()));
  std::vector<std::uint8_t> value_buf;
  while (cur->valid) {
    auto cell = cur->entry(source);
    if (!cell) return fail(cell.error());
    if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
    counted.count();
    if (cell->value_type != ValueType::Tombstone) {
      Bytes value = cell->value;
      if (cell->value_type == ValueType::Overflow) {
        auto ref = page::leaf_node::overflow_reference(cell->value);
        if (!ref) return fail(ref.error());
        auto v = page::read_overflow_chain(source, ref->first, ref->len, cancel.get(), read_budget.get());
        if (!v) return fail(v.error());
        value_buf = std::move(*v);
        // The visitor's bytes are borrowed for the one call: the next overflow value replaces this
        // buffer, so a visitor must copy what it wants to keep.
        value = Bytes(value_buf.data(), value_buf.size());
      } else if (auto c = page::charge_read_budget(read_budget.get(), value.size()); !c) {
        return fail(c.error());
      }
      const VisitStep step = visitor(cell->key, value);
      if (step == VisitStep::Failed) return fail(visitor_failed());
      if (step == VisitStep::Stop) break;
    }
    if (auto n = cur->next_entry(source); !n) return fail(n.error());
  }
  return {};
}

DbStatus WriteTxn::for_each_entry_checked_raw(std::string_view name, FunctionRef<VisitStep(Bytes, Bytes)> visitor) {
  if (auto e = entry_check(); !e) return e;
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  const TableState* st = *opened;
  const PageId root = st->root;
  // Every tree page is loaded before the first visitor call, so an unreadable one fails the call
  // before any entry is shown. These pages stay in the transaction's map. Overflow chains are read
  // only as their entries come up, so a bad chain can still end the walk midway.
  if (auto e = collect_tree_pages(root); !e) return e;

  // With the tree loaded, a source over the map alone is enough to move the cursor.
  buffer::MapPageSource source(pages);
  auto cur = Cursor::seek_first(pages, root);
  if (!cur) return fail(cur.error());
  CounterBatch counted(counters_for(manager.get()));
  std::vector<std::uint8_t> key_buf;
  while (cur->valid) {
    if (core::cancelled(cancel.get())) return fail(DbError::interrupted());
    counted.count();
    auto cell = cur->entry(source);
    if (!cell) return fail(cell.error());
    if (cell->value_type == ValueType::Overflow) {
      // Reading the chain may load pages into the map, so the key is copied first.
      key_buf.assign(cell->key.begin(), cell->key.end());
      auto ref = page::leaf_node::overflow_reference(cell->value);
      if (!ref) return fail(ref.error());
      auto v = read_overflow(ref->first, ref->len);
      if (!v) return fail(v.error());
      // Only `Failed` ends this walk; a `Stop` answer is treated like `Continue`.
      if (visitor(Bytes(key_buf.data(), key_buf.size()), Bytes(v->data(), v->size())) == VisitStep::Failed) {
        return fail(visitor_failed());
      }
    } else if (cell->value_type == ValueType::Inline) {
      if (auto c = page::charge_read_budget(read_budget.get(), cell->value.size()); !c) return fail(c.error());
      if (visitor(cell->key, cell->value) == VisitStep::Failed) return fail(visitor_failed());
    }
    if (auto n = cur->next_entry(source); !n) return fail(n.error());
  }
  return {};
}

}  // namespace quorvel::txn
