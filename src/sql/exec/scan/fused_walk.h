#pragma once
// The leaf walk under the fused scans: a table's leaves, read in key order as
// the walk goes and handed out in shards of consecutive leaves; each shard
// visits its live rows (tombstones skipped, inline values charged to the read
// budget, overflow values read whole) in key order. A shard's leaves are
// released once it was folded, so a walk holds a few shards of pages at a
// time, not the table. Shards of large tables are folded on the oneTBB pool
// and merged in shard order on the calling thread, so the outcome does not
// depend on the thread count. Inside the write transaction the walk is one
// shard read through the transaction, on the calling thread, so the
// transaction's own uncommitted rows are seen.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/page.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/sort/sort.h"
#include "sql/values/decode_plan.h"
#include "sql/values/sql_error.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

// Leaves per shard, and the leaf count from which shards run in parallel.
inline constexpr std::size_t kLeavesPerShard = 32;
inline constexpr std::size_t kParallelLeafMinimum = 256;

// Consecutive leaves of a walk; the write transaction's one shard holds none.
// A leaf the walk knows only by its id (a sibling of a leaf it read) has an
// empty reference until `load_shard_leaves` reads it, on the thread that
// folds the shard, so leaves are decrypted in parallel.
struct LeafShard {
  std::size_t index = 0;
  std::vector<page::PageRef> leaves;
  std::vector<core::PageId> ids;
};

struct LeafWalk {
  // Exactly one is set: the read snapshot whose leaves are walked in shards,
  // or the write transaction walked as one shard.
  txn::ReadTxn* snap = nullptr;
  txn::WriteTxn* write_txn = nullptr;
  const core::CancelToken* cancel = nullptr;
  std::string table;  // the tree the write transaction walks
  // Guards the snapshot's page map, which is not shared-safe: the leaf
  // reader and shards reading overflow values take it.
  std::mutex snapshot_mutex;
  // The tree walk: branch pages are read as it reaches them, leaves as
  // shards are asked for.
  std::optional<txn::ScanPageSource> source;
  txn::PageVisitStack visit;
  std::size_t next_index = 0;
  // The stack's top entries known to be leaves: the siblings of a leaf that
  // was the first child of its branch (all children of a branch are of one
  // kind). The children a branch pushed last, less the first, until that
  // first child is read.
  std::size_t known_leaves = 0;
  std::optional<std::size_t> siblings_after_first;
  // Leaves per shard. Fewer suit a walk whose shards keep their rows until
  // they are merged: what the shards in flight hold shrinks with them.
  std::size_t leaves_per_shard = kLeavesPerShard;
  // Shards in flight per thread on the pool. One keeps the walk's memory
  // low where shards keep rows; a walk whose shards keep little (a top-k)
  // takes more, so the pool still has shards to fold while the calling
  // thread folds one itself and cannot hand out the next.
  std::size_t shards_in_flight_per_thread = 1;
  // Set once the walk met more leaves than the page cache holds: its leaves
  // are then read past the cache (a hit is still taken), since added to it
  // they would only push each other out, the cache full of leaves read once.
  bool leaves_past_cache = false;
  // Shards whose folds keep nothing of their leaves' bytes read each leaf
  // when walk_shard_rows comes to it and let it go after its rows, so a
  // shard in flight holds one leaf, not all of them. Errors then come in key
  // order within a shard: rows of the leaves before one that fails to load
  // are folded first.
  bool leaf_at_a_time = false;
  // Leaves walked so far and their entries: what a leaf not read yet is
  // expected to hold.
  std::atomic<std::size_t> leaves_walked{0};
  std::atomic<std::size_t> entries_walked{0};

  explicit LeafWalk(txn::ReadTxn& s) : snap(&s), cancel(s.cancel.get()) {}
  explicit LeafWalk(txn::WriteTxn& t) : write_txn(&t), cancel(t.cancel.get()) {}
};

// A WHERE that is one column comparison or BETWEEN, tested on stored bytes.
struct PushedFilter {
  std::optional<ColumnComparison> comparison;
  std::optional<ColumnBetween> between;

  // False when the WHERE is of another form.
  bool extract(const Expr& where, const TableSchema& table, const RowEvalEnv& env) {
    if (table.has_virtual_columns()) return false;
    comparison = extract_column_comparison(where, table, env);
    if (!comparison) between = extract_column_between(where, table, env);
    return comparison || between;
  }
  SqlResult<bool> passes(page::Bytes key, page::Bytes value) const {
    if (comparison) return eval_column_comparison(*comparison, key, value);
    if (between) return eval_column_between(*between, key, value);
    return true;
  }
};

// Whether decoding under `plan` evaluates no expression (the DEFAULT of a
// column missing from old rows, a VIRTUAL column): the evaluator's
// per-statement state lives on the statement's thread only, so shards that
// evaluate must run there.
inline bool decode_runs_no_expression(const DecodePlan& plan) noexcept {
  auto evaluates = [](const DefaultEntry& d) { return d.expr != nullptr; };
  return plan.virtuals.empty() && std::none_of(plan.defaults.begin(), plan.defaults.end(), evaluates) &&
         std::none_of(plan.rest_defaults.begin(), plan.rest_defaults.end(), evaluates);
}

// The decode plan of some columns of a table (in any order, repeats allowed).
inline DecodePlan decode_plan_for_columns(const TableSchema& table, std::vector<std::size_t> columns) {
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return build_scan_decode_plan(table, columns);
}

// Byte order of two stored keys: the walk's order.
inline int compare_key_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Opens the walk of `table` (inside the write transaction, only its name:
// its walk reads through the transaction). No leaf is read yet.
inline SqlStatus load_leaves(LeafWalk& w, std::string_view table) {
  if (w.write_txn) {
    w.table = std::string(table);
    return check_cancel_flag(w.cancel);
  }
  if (auto c = check_cancel_flag(w.cancel); !c) return c;
  auto d = w.snap->open_table(table);
  if (!d) return sql_fail(SqlError::storage(d.error()));
  w.source = txn::ScanPageSource::for_snapshot(*w.snap);
  w.visit = txn::PageVisitStack::make(d->root);
  return {};
}

// The next shard of up to `leaves_per_shard` leaves; false when the walk is
// over. Branches met on the way are read and left behind.
inline SqlResult<bool> next_leaf_shard(LeafWalk& w, LeafShard& out) {
  out.leaves.clear();
  if (w.write_txn) {
    if (w.next_index != 0) return false;
    out.index = w.next_index++;
    return true;
  }
  std::lock_guard lock(w.snapshot_mutex);
  auto corrupt = [] { return sql_fail(SqlError::storage(core::DbError::database_corrupted())); };
  out.ids.clear();
  while (!w.visit.stack.empty() && out.leaves.size() < w.leaves_per_shard) {
    if (auto c = check_cancel_flag(w.cancel); !c) return std::unexpected(c.error());
    const core::PageId id = w.visit.stack.back();
    w.visit.stack.pop_back();
    if (!w.visit.visited.insert(id)) return corrupt();
    if (w.known_leaves > 0) {
      --w.known_leaves;
      out.leaves.emplace_back();
      out.ids.push_back(id);
      continue;
    }
    auto pg = txn::fetch_page_via_path_cache(*w.source, id, w.visit.stack);
    if (!pg) return sql_fail(SqlError::storage(pg.error()));
    const std::uint8_t* body = pg->body();
    const std::uint16_t type = page::Page::page_type(body);
    const std::size_t n = page::Page::cell_count(body);
    const std::optional<std::size_t> siblings = std::exchange(w.siblings_after_first, std::nullopt);
    if (type == static_cast<std::uint16_t>(page::PageType::Branch)) {
      if (n > page::kMaxCells) return corrupt();
      // The first cell's child is visited next.
      w.visit.stack.push_back(page::Page::right_child(body));
      for (std::size_t i = n; i-- > 0;) {
        auto cell = page::branch_node::read_cell(body, i);
        if (!cell) return sql_fail(SqlError::storage(cell.error()));
        w.visit.stack.push_back(cell->child);
      }
      w.siblings_after_first = n;
    } else if (type == static_cast<std::uint16_t>(page::PageType::Leaf)) {
      out.leaves.push_back(std::move(*pg));
      out.ids.push_back(id);
      if (siblings) w.known_leaves = std::min(*siblings, w.visit.stack.size());
    } else {
      return sql_fail(SqlError::storage(core::DbError::invalid_page_type(type, id)));
    }
  }
  if (out.leaves.empty()) return false;
  out.index = w.next_index++;
  return true;
}

// What every leaf handed to a walk must be: the page asked for, written no
// later than the snapshot, and a leaf.
inline SqlStatus check_walk_leaf(const txn::ScanPageSource& src, core::PageId id, const page::PageRef& leaf) {
  const std::uint8_t* body = leaf.body();
  if (page::Page::page_id(body) != id || page::Page::txn_id(body) > src.txn_id)
    return sql_fail(SqlError::storage(core::DbError::database_corrupted()));
  const std::uint16_t type = page::Page::page_type(body);
  if (type == static_cast<std::uint16_t>(page::PageType::Branch))
    return sql_fail(SqlError::storage(core::DbError::database_corrupted()));
  if (type != static_cast<std::uint16_t>(page::PageType::Leaf))
    return sql_fail(SqlError::storage(core::DbError::invalid_page_type(type, id)));
  return {};
}

// A leaf the walk handed out by id from where it is held: the snapshot's own
// page, else (below the high-water mark) the page cache's fetch, which adds
// it, or, for a walk that reads past the cache, a pool hit. Empty when such a
// walk must read the leaf from the file itself. Safe on any thread.
inline SqlResult<page::PageRef> held_walk_leaf(LeafWalk& w, const txn::ScanPageSource& src, core::PageId id) {
  {
    std::lock_guard lock(w.snapshot_mutex);
    if (const page::PageRef* held = src.pages->find(id)) return *held;
  }
  if (id >= src.high_water_mark) return sql_fail(SqlError::storage(core::DbError::page_out_of_bounds(id)));
  if (!w.leaves_past_cache) {
    auto pg = src.manager->fetch_page(id);
    if (!pg) return sql_fail(SqlError::storage(pg.error()));
    return std::move(*pg);
  }
  return src.manager->pooled_page(id);
}

// Reads a leaf the walk handed out by id, as the walk would have: where it is
// held, else from the file, authenticated against the parent's digest and not
// added to the pool. Safe on any thread.
inline SqlResult<page::PageRef> load_walk_leaf(LeafWalk& w, core::PageId id) {
  const txn::ScanPageSource* src = w.source ? &*w.source : nullptr;
  if (src == nullptr) return sql_fail(SqlError::storage(core::DbError::database_corrupted()));
  auto leaf = held_walk_leaf(w, *src, id);
  if (!leaf) return leaf;
  if (!*leaf) {
    auto pg = src->manager->read_unpooled_page(id);
    if (!pg) return sql_fail(SqlError::storage(pg.error()));
    if (auto v = src->manager->verify_loaded(id, pg->body()); !v) return sql_fail(SqlError::storage(v.error()));
    *leaf = std::move(*pg);
  }
  if (auto c = check_walk_leaf(*src, id, *leaf); !c) return std::unexpected(std::move(c.error()));
  return leaf;
}

// Reads the leaves the walk handed out by id, as load_walk_leaf reads each,
// but past the cache leaves of consecutive ids that neither the
// snapshot nor the pool holds are read together (`read_unpooled_pages`);
// each is still authenticated, checked and verified on its own, and the first
// failure in the shard's order is the one reported, as when they were read
// one by one. Safe on any thread.
inline SqlStatus load_shard_leaves(LeafWalk& w, LeafShard& shard) {
  const txn::ScanPageSource* src = w.source ? &*w.source : nullptr;
  // Leaves before run_end, from the last read of a run of pages, still want
  // their digest check; the one at run_failed did not open.
  std::size_t run_end = 0;
  std::size_t run_failed = SIZE_MAX;
  core::DbStatus run_status;
  for (std::size_t i = 0; i < shard.leaves.size(); ++i) {
    const core::PageId id = shard.ids[i];
    if (i >= run_end) {
      if (shard.leaves[i]) continue;
      if (src == nullptr) return sql_fail(SqlError::storage(core::DbError::database_corrupted()));
      auto held = held_walk_leaf(w, *src, id);
      if (!held) return std::unexpected(std::move(held.error()));
      shard.leaves[i] = std::move(*held);
      if (!shard.leaves[i]) {
        // The run: the next leaves while their ids follow on, below the
        // high-water mark, held neither by the snapshot nor by the pool.
        std::size_t n = 1;
        {
          std::lock_guard lock(w.snapshot_mutex);
          while (i + n < shard.leaves.size() && shard.ids[i + n] == id + n && !shard.leaves[i + n] &&
                 id + n < src->high_water_mark && src->pages->find(shard.ids[i + n]) == nullptr)
            ++n;
        }
        n = std::max<std::size_t>(1, src->manager->unpooled_run(id, n));
        run_status = src->manager->read_unpooled_pages(id, std::span(shard.leaves).subspan(i, n));
        run_end = i + n;
        run_failed = SIZE_MAX;
        if (!run_status) {
          run_failed = i;
          while (shard.leaves[run_failed]) ++run_failed;
        }
      }
    }
    if (i < run_end) {
      if (i == run_failed) return sql_fail(SqlError::storage(run_status.error()));
      if (auto v = src->manager->verify_loaded(id, shard.leaves[i].body()); !v)
        return sql_fail(SqlError::storage(v.error()));
    }
    if (auto c = check_walk_leaf(*src, id, shard.leaves[i]); !c) return c;
  }
  return {};
}

// The entries of a shard (tombstones included): a bound on the rows it
// yields, read from its leaves' headers (the table's count in the write
// transaction, none when that cannot be read); a leaf not read yet counts
// as the leaves walked so far held on average (the most a leaf holds
// before any was walked).
inline std::size_t shard_entry_bound(const LeafWalk& w, const LeafShard& shard) {
  if (w.write_txn) {
    auto n = w.write_txn->table_entry_count(w.table);
    return n ? static_cast<std::size_t>(*n) : 0;
  }
  std::size_t unread = page::kMaxCells;
  if (const std::size_t walked = w.leaves_walked.load(std::memory_order_relaxed); walked != 0) {
    unread = std::min(page::kMaxCells, w.entries_walked.load(std::memory_order_relaxed) / walked + 1);
  }
  std::size_t total = 0;
  for (const page::PageRef& leaf : shard.leaves) {
    total += leaf ? std::min<std::size_t>(page::Page::cell_count(leaf.body()), page::kMaxCells) : unread;
  }
  return total;
}

// Calls `row(key, value)` -> SqlResult<bool> (false stops) for each live row
// of the shard, polling the cancel flag per leaf. A leaf the shard holds by
// id only is read here, when its rows come, and let go after them.
template <class RowFn>
SqlStatus walk_shard_rows(LeafWalk& w, const LeafShard& shard, RowFn&& row) {
  const core::CancelToken* cancel = w.cancel;
  if (w.write_txn) {
    // The transaction's walk checks its state, cancellation, budget and counters.
    if (auto c = check_cancel_flag(cancel); !c) return c;
    return w.write_txn->for_each_entry<SqlError>(w.table, page::Bytes(), row);
  }
  txn::CounterBatch batch(txn::merge_access_counters(*w.snap));
  std::vector<std::uint8_t> overflow;
  page::PageRef read_here;  // a leaf read by this walk, let go when the next is read
  for (std::size_t l = 0; l < shard.leaves.size(); ++l) {
    if (auto c = check_cancel_flag(cancel); !c) return c;
    const page::PageRef* leaf = &shard.leaves[l];
    if (!*leaf) {
      read_here = {};
      auto got = load_walk_leaf(w, shard.ids[l]);
      if (!got) return std::unexpected(std::move(got.error()));
      read_here = std::move(*got);
      leaf = &read_here;
    }
    const std::uint8_t* body = leaf->body();
    const std::size_t n = page::Page::cell_count(body);
    if (n > page::kMaxCells) return sql_fail(SqlError::storage(core::DbError::database_corrupted()));
    w.leaves_walked.fetch_add(1, std::memory_order_relaxed);
    w.entries_walked.fetch_add(n, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      batch.count();
      auto e = page::leaf_node::read_cell(body, i);
      if (!e) return sql_fail(SqlError::storage(e.error()));
      page::Bytes value = e->value;
      if (e->value_type == page::ValueType::Tombstone) continue;
      if (e->value_type == page::ValueType::Inline) {
        if (auto r = page::charge_read_budget(w.snap->read_budget.get(), value.size()); !r) {
          return sql_fail(SqlError::storage(r.error()));
        }
      } else {
        if (value.size() < page::kOverflowRefSize) {
          return sql_fail(SqlError::storage(core::DbError::corrupt_overflow_chain("overflow reference is truncated")));
        }
        std::lock_guard lock(w.snapshot_mutex);
        auto v = page::read_overflow_chain(*w.snap, page::load_u32(value.data()), page::load_u32(value.data() + 4),
                                           cancel, w.snap->read_budget.get());
        if (!v) return sql_fail(SqlError::storage(v.error()));
        overflow = std::move(*v);
        value = page::Bytes(overflow.data(), overflow.size());
      }
      auto go_on = row(e->key, value);
      if (!go_on) return std::unexpected(go_on.error());
      if (!*go_on) return {};
    }
  }
  return {};
}

// Moves one shard's top-k candidates into `kept`; once they number more than
// twice k they are cut back to the best k under `less` (a total order), so the
// merged candidates never hold more than a few shards' worth.
template <class T, class Less>
void merge_top_k(std::vector<T>& kept, std::vector<T>& shard_best, std::size_t k, const Less& less) {
  kept.insert(kept.end(), std::make_move_iterator(shard_best.begin()), std::make_move_iterator(shard_best.end()));
  if (kept.size() > k && kept.size() - k > k) {
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end(), less);
    kept.resize(k);
  }
}

// A shard state that can be folded into again: `recycle()` empties it and
// keeps its buffers.
template <class State>
concept RecyclableShardState = requires(State& s) { s.recycle(); };

// Folds every shard of the walk into a fresh `State` with
// `fold(const LeafShard&, State&)`, then hands the states to
// `merge(State&) -> bool` (false: stop the walk) one by one in shard order,
// always on the calling thread, so a merge may do what only the statement's
// thread may (run the evaluator, charge the statement's working memory).
// Shards fold on the pool when `parallel` allows and the table has at least
// kParallelLeafMinimum leaves; the threads times the walk's
// `shards_in_flight_per_thread`, plus one, are in flight at a time, and the
// calling thread folds those no pool thread took yet while it waits. A
// failure to read the leaves is returned after the shards before it were
// merged. A RecyclableShardState, once merged, is recycled for a later
// shard: a walk then allocates its partial results once per shard in
// flight, not once per shard, and keeps on its threads' heaps no more than
// those (a buffer freed on another thread than the one that grew it tends to
// stay resident there).
template <class State, class FoldFn, class MergeFn>
SqlStatus fold_shards(LeafWalk& w, bool parallel, FoldFn&& fold, MergeFn&& merge) {
  // The first leaves are read before choosing: a small table runs here.
  std::deque<LeafShard> ahead;
  std::size_t leaves_ahead = 0;
  bool more = true;
  while (more && leaves_ahead < kParallelLeafMinimum) {
    LeafShard shard;
    auto got = next_leaf_shard(w, shard);
    if (!got) return std::unexpected(got.error());
    more = *got;
    if (!more) break;
    leaves_ahead += shard.leaves.size();
    ahead.push_back(std::move(shard));
    if (w.write_txn) more = false;
  }
  if (more && w.source && leaves_ahead >= w.source->manager->cache_capacity()) w.leaves_past_cache = true;
  const std::size_t threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  std::vector<State> spare;  // merged states kept for later shards
  auto take_state = [&](State& to) {
    if constexpr (RecyclableShardState<State>) {
      if (spare.empty()) return;
      to = std::move(spare.back());
      spare.pop_back();
      to.recycle();
    }
  };
  auto give_back = [&](State& merged) {
    if constexpr (RecyclableShardState<State>) spare.push_back(std::move(merged));
  };
  if (!parallel || !more || threads < 2) {
    for (;;) {
      LeafShard shard;
      if (!ahead.empty()) {
        shard = std::move(ahead.front());
        ahead.pop_front();
      } else {
        if (!more) return {};
        auto got = next_leaf_shard(w, shard);
        if (!got) return std::unexpected(got.error());
        if (!*got) return {};
      }
      if (!w.leaf_at_a_time) {
        if (auto loaded = load_shard_leaves(w, shard); !loaded) return loaded;
      }
      State state{};
      take_state(state);
      fold(std::as_const(shard), state);
      shard.leaves.clear();
      if (!merge(state)) return {};
      give_back(state);
    }
  }
  struct Item {
    LeafShard shard;
    State state{};
    SqlStatus loaded;
    std::exception_ptr failure;
    // Taken by the first thread to fold it; set once it was folded.
    std::atomic<bool> claimed{false};
    std::atomic<bool> done{false};
  };
  std::atomic<bool> stop{false};
  // Counts folded items: the calling thread sleeps on it, not on an item it
  // may free as soon as the item is done.
  std::atomic<std::uint64_t> folded{0};
  auto fold_item = [&](Item& item) {
    if (item.claimed.exchange(true, std::memory_order_acq_rel)) return;
    try {
      if (!stop.load(std::memory_order_relaxed)) {
        if (!w.leaf_at_a_time) item.loaded = load_shard_leaves(w, item.shard);
        if (item.loaded) fold(std::as_const(item.shard), item.state);
      }
    } catch (...) {
      item.failure = std::current_exception();
    }
    item.shard.leaves.clear();
    item.done.store(true, std::memory_order_release);
    folded.fetch_add(1, std::memory_order_release);
    folded.notify_all();
  };
  // Shared with the item's task, which may run after the calling thread
  // folded and merged the item itself.
  std::deque<std::shared_ptr<Item>> in_flight;
  tbb::task_group pool;
  // Every task has ended (or never started) before the items go.
  auto end = [&](SqlStatus status) {
    stop.store(true, std::memory_order_relaxed);
    pool.wait();
    return status;
  };
  SqlStatus read_status;
  // Every thread (the calling one included) has a shard to fold and one more
  // waits: a shard in flight holds its leaves and its partial result, which
  // is most of what the walk's memory is. A walk whose partial results are
  // small keeps more per thread (`shards_in_flight_per_thread`): shards are
  // handed out only as the front one is merged, so with one per thread the
  // pool runs dry whenever the calling thread folds a shard itself.
  const std::size_t max_in_flight = threads * std::max<std::size_t>(w.shards_in_flight_per_thread, 1) + 1;
  for (;;) {
    while (more && in_flight.size() < max_in_flight) {
      auto item = std::make_shared<Item>();
      take_state(item->state);
      if (!ahead.empty()) {
        item->shard = std::move(ahead.front());
        ahead.pop_front();
      } else if (auto got = next_leaf_shard(w, item->shard); !got || !*got) {
        if (!got) read_status = std::unexpected(got.error());
        more = false;
        break;
      }
      in_flight.push_back(item);
      pool.run([&fold_item, task = std::move(item)] { fold_item(*task); });
    }
    if (in_flight.empty()) break;
    Item& front = *in_flight.front();
    for (;;) {
      const std::uint64_t seen = folded.load(std::memory_order_acquire);
      if (front.done.load(std::memory_order_acquire)) break;
      Item* idle = nullptr;
      for (const auto& item : in_flight) {
        if (!item->claimed.load(std::memory_order_relaxed)) {
          idle = item.get();
          break;
        }
      }
      if (idle) {
        fold_item(*idle);
      } else {
        folded.wait(seen, std::memory_order_acquire);
      }
    }
    if (front.failure) {
      (void)end({});
      std::rethrow_exception(front.failure);
    }
    // A leaf that failed to load ends the walk after the shards before it.
    if (!front.loaded) return end(std::move(front.loaded));
    if (!merge(front.state)) return end({});
    give_back(front.state);
    in_flight.pop_front();
  }
  return end(std::move(read_status));
}

}  // namespace quorvel::sql
