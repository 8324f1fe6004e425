// Savepoints of the write transaction. Pages that exist at a savepoint are
// never changed afterwards (a fresh write id makes every later change copy
// them), so returning means restoring the small per-tree state, dropping the
// pages allocated since and rewinding the allocator.
#include <algorithm>

#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using core::fail;

namespace {
DbResult<TxnId> take_id(TxnManager* manager) {
  if (manager == nullptr) return fail(page::internal_error("write transaction has no manager to take an id from"));
  return manager->take_txn_id();
}
}  // namespace

DbResult<TxnSavepoint> WriteTxn::savepoint() {
  auto id = take_id(manager.get());
  if (!id) return fail(id.error());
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
  write_id = *id;
  return sp;
}

DbStatus WriteTxn::rollback_to(TxnSavepoint sp) {
  // A rollback to an earlier savepoint made this one obsolete, even once
  // the transaction has allocated past its mark again.
  const bool discarded = std::any_of(dead_savepoints.begin(), dead_savepoints.end(), [&](const auto& range) {
    return sp.serial > range.first && sp.serial <= range.second;
  });
  if (discarded || allocator.allocated.size() < sp.allocated_len) {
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
  if (savepoint_serial > sp.serial) dead_savepoints.emplace_back(sp.serial, savepoint_serial);
  write_id = *id;
  return {};
}

}  // namespace quorvel::txn
