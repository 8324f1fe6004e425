// Savepoints of the write transaction. Pages that exist at a savepoint are
// never changed afterwards (a fresh write id makes every later change copy
// them), so returning means restoring the small per-tree state, dropping the
// pages allocated since and rewinding the allocator.
//
// Releasing a savepoint lets go of the copies it kept alive: a page this
// transaction made after the innermost savepoint still open, and replaced
// after the released one, can be reached by no savepoint any more. Its
// buffer leaves the page map and its id goes back on top of the free list,
// to be handed out again before any committed free page. Pages that were
// committed before the transaction are never reused inside it.
#include <algorithm>

#include "buffer/page_map.h"
#include "page/page.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using core::fail;

namespace {
DbResult<TxnId> take_id(TxnManager* manager) {
  if (manager == nullptr) return fail(page::internal_error("write transaction has no manager to take an id from"));
  return manager->take_txn_id();
}

bool is_discarded(const WriteTxn& txn, const TxnSavepoint& sp) {
  const bool dead = std::any_of(txn.dead_savepoints.begin(), txn.dead_savepoints.end(), [&](const auto& range) {
    return sp.serial > range.first && sp.serial <= range.second;
  });
  return dead || txn.allocator.allocated.size() < sp.allocated_len || txn.allocator.freed.size() < sp.freed_len;
}

// Every savepoint numbered above `after` is obsolete from now on. Dead
// ranges that the new one covers or touches are folded into it, so the list
// stays short.
void discard_after(WriteTxn& txn, std::uint64_t after) {
  auto& open = txn.open_savepoints;
  while (!open.empty() && open.back().serial > after) open.pop_back();
  if (txn.savepoint_serial <= after) return;
  auto& dead = txn.dead_savepoints;
  while (!dead.empty() && dead.back().first >= after) dead.pop_back();
  if (!dead.empty() && dead.back().second >= after) {
    dead.back().second = txn.savepoint_serial;
  } else {
    dead.emplace_back(after, txn.savepoint_serial);
  }
}

// Ids taken off the free list since the last count came from the released
// ids on its top first.
void count_reusable(WriteTxn& txn) {
  const std::uint64_t total = txn.allocator.free_list.total();
  if (txn.reusable_seen_total > total) {
    const std::uint64_t taken = txn.reusable_seen_total - total;
    txn.reusable_len -= static_cast<std::size_t>(std::min<std::uint64_t>(taken, txn.reusable_len));
  }
  txn.reusable_seen_total = total;
}
}  // namespace

DbResult<TxnSavepoint> WriteTxn::savepoint() {
  auto id = take_id(manager.get());
  if (!id) return fail(id.error());
  count_reusable(*this);
  TxnSavepoint sp;
  sp.default_tree = default_tree;
  sp.catalog = catalog;
  sp.tables = tables;
  sp.loaded_roots = loaded_roots;
  sp.free_list = allocator.free_list;
  sp.freed_len = allocator.freed.size();
  sp.allocated_len = allocator.allocated.size();
  sp.high_water_mark = allocator.high_water_mark;
  sp.deferred_fk_len = deferred_fk_checks.size();
  sp.mutation_count = mutation_count;
  sp.catalog_dirty = catalog_dirty;
  sp.status = status;
  sp.serial = ++savepoint_serial;
  sp.reusable_len = reusable_len;
  open_savepoints.push_back({sp.serial, *id});
  write_id = *id;
  return sp;
}

DbStatus WriteTxn::rollback_to(TxnSavepoint sp) {
  // A rollback to an earlier savepoint (or its release) made this one
  // obsolete, even once the transaction has allocated past its mark again.
  if (is_discarded(*this, sp)) {
    return fail(page::internal_error("savepoint was invalidated by a rollback to an earlier savepoint"));
  }
  auto id = take_id(manager.get());
  if (!id) return fail(latch(id.error()));

  for (std::size_t i = sp.allocated_len; i < allocator.allocated.size(); ++i) pages.erase(allocator.allocated[i]);
  default_tree = std::move(sp.default_tree);
  allocator.high_water_mark = sp.high_water_mark;
  allocator.free_list = std::move(sp.free_list);
  if (allocator.freed.size() >= sp.freed_len) allocator.freed.resize(sp.freed_len);
  allocator.allocated.resize(sp.allocated_len);
  tables = std::move(sp.tables);
  catalog = std::move(sp.catalog);
  catalog_dirty = sp.catalog_dirty;
  loaded_roots = std::move(sp.loaded_roots);
  status = sp.status;
  mutation_count = sp.mutation_count;
  if (deferred_fk_checks.size() >= sp.deferred_fk_len) deferred_fk_checks.resize(sp.deferred_fk_len);
  side_map.clear();
  // Keys confirmed since the savepoint may belong to rows taken back.
  parent_keys.clear();
  reusable_len = sp.reusable_len;
  reusable_seen_total = allocator.free_list.total();
  // The savepoint itself stays open: the state it recorded is the current one
  // again, and a copy of the record may return to it later.
  discard_after(*this, sp.serial);
  write_id = *id;
  return {};
}

DbStatus WriteTxn::release(TxnSavepoint sp) {
  if (is_discarded(*this, sp)) {
    return fail(page::internal_error("savepoint was invalidated by a rollback to an earlier savepoint"));
  }
  // `sp` and every later savepoint go; the pages made since the innermost
  // one still open carry at least its write id (ids only grow), and no open
  // savepoint saw them.
  discard_after(*this, sp.serial - 1);
  const TxnId made_from = open_savepoints.empty() ? base_id : open_savepoints.back().write_id;
  count_reusable(*this);

  // Only pages replaced since `sp` are looked at: earlier ones were either
  // let go by earlier releases or are still seen by an open savepoint.
  // Page 0 is never put back (the free list keeps zeros apart).
  auto& freed = allocator.freed;
  std::vector<PageId> reusable;
  std::size_t kept = sp.freed_len;
  for (std::size_t i = sp.freed_len; i < freed.size(); ++i) {
    const PageId id = freed[i];
    const std::uint8_t* b = buffer::page_map_lookup(pages, id);
    if (id != 0 && b != nullptr && page::Page::txn_id(b) >= made_from) {
      pages.erase(id);
      reusable.push_back(id);
    } else {
      freed[kept++] = id;
    }
  }
  freed.resize(kept);
  if (!reusable.empty()) {
    allocator.free_list.push_ids(reusable);
    reusable_len += reusable.size();
  }
  reusable_seen_total = allocator.free_list.total();
  return {};
}

void WriteTxn::return_reusable_ids() {
  count_reusable(*this);
  for (; reusable_len > 0; --reusable_len) {
    auto id = allocator.free_list.pop();
    if (!id) break;
    allocator.freed.push_back(*id);
  }
  reusable_len = 0;
  reusable_seen_total = allocator.free_list.total();
}

}  // namespace quorvel::txn
