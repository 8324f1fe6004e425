/*
 * Serves whole-table reads that are repeated against the same committed state. The collecting path
 * opens the table, asks the cache for its leaves and walks their cells in order, resolving
 * overflow values before it hands key and value to the callback. The cache keeps page ids together
 * with the generation and root they belong to, all under one shared mutex. The streaming path
 * returns a cursor instead and does not touch the cache.
 */
#include "txn/scan_cache.h"

#include <mutex>

#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/overflow_ref.h"

namespace quorvel::txn {

using core::fail;
using page::Page;
using page::PageType;
using page::ValueType;

DbResult<std::vector<PageRef>> LeafListCache::leaves(ReadTxn& snapshot, std::string_view table, PageId root) {
  std::vector<PageId> ids;
  {
    // The ids are copied out so that the lock is not held while pages are fetched below.
    std::shared_lock lock(mutex_);
    if (generation_ == snapshot.generation() && root_ == root) ids = leaf_ids_;
  }
  if (!ids.empty()) {
    std::vector<PageRef> out;
    out.reserve(ids.size());
    bool usable = true;
    for (PageId id : ids) {
      if (core::cancelled(snapshot.cancel.get())) return fail(DbError::interrupted());
      auto p = snapshot.page(id);
      if (!p) return fail(p.error());
      // One listed page that is not a leaf discards the whole partial result and leads to a fresh
      // collection. A page that cannot be fetched ends the call with its error instead.
      if (!Page::is_type(p->body(), PageType::Leaf)) {
        usable = false;
        break;
      }
      out.push_back(std::move(*p));
    }
    if (usable) return out;
  }

  auto collected = snapshot.collect_leaf_pages(table);
  if (!collected) return fail(collected.error());
  ids.clear();
  ids.reserve(collected->size());
  for (const PageRef& p : *collected) ids.push_back(Page::page_id(p.body()));
  // Generation, root and ids change under one exclusive lock, so a reader cannot pair new ids with
  // an old generation. When two callers miss together, the last to store wins.
  std::unique_lock lock(mutex_);
  generation_ = snapshot.generation();
  root_ = root;
  leaf_ids_ = std::move(ids);
  return collected;
}

std::optional<std::uint64_t> LeafListCache::cached_generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

DbResult<CachedScanStart> open_cached_scan(ReadTxn& snapshot, std::string_view table) {
  if (core::cancelled(snapshot.cancel.get())) return fail(DbError::interrupted());
  auto d = snapshot.open_table(table);
  if (!d) return fail(d.error());
  auto c = buffer::Cursor::seek(snapshot, d->root, Bytes());
  if (!c) return fail(c.error());
  return CachedScanStart{std::move(*c), merge_access_counters(snapshot)};
}

DbStatus collect_cached_entries_raw(ReadTxn& snapshot, LeafListCache& cache, std::string_view table,
                                    FunctionRef<VisitStep(Bytes, Bytes)> decode) {
  const core::CancelToken* cancel = snapshot.cancel.get();
  if (core::cancelled(cancel)) return fail(DbError::interrupted());
  auto d = snapshot.open_table(table);
  if (!d) return fail(d.error());
  auto leaves = cache.leaves(snapshot, table, d->root);
  if (!leaves) return fail(leaves.error());
  if (core::cancelled(cancel)) return fail(DbError::interrupted());

  CounterBatch counted(merge_access_counters(snapshot));
  for (const PageRef& leaf : *leaves) {
    if (core::cancelled(cancel)) return fail(DbError::interrupted());
    const std::uint8_t* b = leaf.body();
    const std::size_t n = Page::cell_count(b);
    for (std::size_t i = 0; i < n; ++i) {
      // Counted before the tombstone test: a leaf of 10 cells with 3 tombstones counts 10 and
      // calls the callback 7 times.
      counted.count();
      auto cell = page::leaf_node::read_cell(b, i);
      if (!cell) return fail(cell.error());
      if (cell->value_type == ValueType::Tombstone) continue;
      VisitStep step;
      if (cell->value_type == ValueType::Overflow) {
        auto ref = page::leaf_node::overflow_reference(cell->value);
        if (!ref) return fail(ref.error());
        auto v = page::read_overflow_chain(snapshot, ref->first, ref->len, cancel, snapshot.read_budget.get());
        if (!v) return fail(v.error());
        // The bytes belong to a buffer that dies with this branch, so the callback must copy what
        // it keeps.
        step = decode(cell->key, Bytes(v->data(), v->size()));
      } else {
        if (auto c = page::charge_read_budget(snapshot.read_budget.get(), cell->value.size()); !c) {
          return fail(c.error());
        }
        step = decode(cell->key, cell->value);
      }
      if (step == VisitStep::Failed) return fail(page::internal_error("entry visitor failed"));
    }
  }
  return {};
}

}  // namespace quorvel::txn
