#pragma once
// The leaf walk under the fused scans: a table's leaf pages, taken once from
// a read snapshot, cut into shards of consecutive leaves; each shard visits
// its live rows (tombstones skipped, inline values charged to the read
// budget, overflow values read whole) in key order. Shards run on the oneTBB
// pool for large tables; callers merge shard results in shard order, so the
// outcome does not depend on the thread count. Inside the write transaction
// the walk is one shard read through the transaction, on the calling thread,
// so the transaction's own uncommitted rows are seen.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/page.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/sort/sort.h"
#include "sql/values/decode_plan.h"
#include "sql/values/sql_error.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

// Leaves per shard, and the leaf count from which shards run in parallel.
inline constexpr std::size_t kLeavesPerShard = 32;
inline constexpr std::size_t kParallelLeafMinimum = 256;

struct LeafWalk {
  // Exactly one is set: the read snapshot whose leaves are walked in shards,
  // or the write transaction walked as one shard.
  txn::ReadTxn* snap = nullptr;
  txn::WriteTxn* write_txn = nullptr;
  const core::CancelToken* cancel = nullptr;
  std::string table;  // the tree the write transaction walks
  std::vector<page::PageRef> leaves;
  std::mutex overflow_mutex;  // the snapshot's page map is not shared-safe

  explicit LeafWalk(txn::ReadTxn& s) : snap(&s), cancel(s.cancel.get()) {}
  explicit LeafWalk(txn::WriteTxn& t) : write_txn(&t), cancel(t.cancel.get()) {}

  std::size_t shard_count() const noexcept {
    if (write_txn) return 1;
    return std::max<std::size_t>(1, (leaves.size() + kLeavesPerShard - 1) / kLeavesPerShard);
  }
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

// The leaves of `table` in key order (inside the write transaction, only the
// table's name: its walk reads through the transaction).
inline SqlStatus load_leaves(LeafWalk& w, std::string_view table) {
  if (w.write_txn) {
    w.table = std::string(table);
    return check_cancel_flag(w.cancel);
  }
  auto leaves = w.snap->collect_leaf_pages(table);
  if (!leaves) return sql_fail(SqlError::storage(leaves.error()));
  w.leaves = std::move(*leaves);
  return {};
}

// The entries of shard `shard` (tombstones included): a bound on the rows it
// yields, read from its leaves' headers (the table's count in the write
// transaction, none when that cannot be read).
inline std::size_t shard_entry_bound(const LeafWalk& w, std::size_t shard) {
  if (w.write_txn) {
    auto n = w.write_txn->table_entry_count(w.table);
    return n ? static_cast<std::size_t>(*n) : 0;
  }
  std::size_t total = 0;
  const std::size_t last = std::min(w.leaves.size(), (shard + 1) * kLeavesPerShard);
  for (std::size_t l = shard * kLeavesPerShard; l < last; ++l) {
    total += std::min<std::size_t>(page::Page::cell_count(w.leaves[l].body()), page::kMaxCells);
  }
  return total;
}

// Calls `row(key, value)` -> SqlResult<bool> (false stops) for each live row
// of shard `shard`, polling the cancel flag per leaf.
template <class RowFn>
SqlStatus walk_shard_rows(LeafWalk& w, std::size_t shard, RowFn&& row) {
  const core::CancelToken* cancel = w.cancel;
  if (w.write_txn) {
    // The transaction's walk checks its state, cancellation, budget and counters.
    if (shard != 0) return {};
    if (auto c = check_cancel_flag(cancel); !c) return c;
    return w.write_txn->for_each_entry<SqlError>(w.table, page::Bytes(), row);
  }
  txn::CounterBatch batch(txn::merge_access_counters(*w.snap));
  std::vector<std::uint8_t> overflow;
  const std::size_t last = std::min(w.leaves.size(), (shard + 1) * kLeavesPerShard);
  for (std::size_t l = shard * kLeavesPerShard; l < last; ++l) {
    if (auto c = check_cancel_flag(cancel); !c) return c;
    const std::uint8_t* body = w.leaves[l].body();
    const std::size_t n = page::Page::cell_count(body);
    if (n > page::kMaxCells) return sql_fail(SqlError::storage(core::DbError::database_corrupted()));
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
        std::lock_guard lock(w.overflow_mutex);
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

// Runs `shard_fn(i)` -> bool (false: stop the serial loop) for every shard,
// on the pool when the table is large and `parallel` allows.
template <class ShardFn>
void run_shards(const LeafWalk& w, bool parallel, ShardFn&& shard_fn) {
  const std::size_t n = w.shard_count();
  if (parallel && w.leaves.size() >= kParallelLeafMinimum && tbb::this_task_arena::max_concurrency() >= 2) {
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { (void)shard_fn(i); });
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!shard_fn(i)) return;
  }
}

}  // namespace quorvel::sql
