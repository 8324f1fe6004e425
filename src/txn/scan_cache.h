#pragma once
// Storage side of the SQL layer's cached plain single-table SELECT: opening a
// streaming scan at the table's first entry, and collecting every row with
// the table's leaf list kept across executions against the same committed
// state. Deciding whether a statement qualifies, and turning an entry into an
// output row, stay with the SQL layer (the `decode` callback below); it only
// calls these once its plan builder has accepted the statement.
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "buffer/cursor.h"
#include "txn/access_counter.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

// Where a streaming scan starts: the cursor on the table's first entry and
// the counters the row stream charges with what it visits.
struct CachedScanStart {
  buffer::Cursor cursor;
  std::vector<AccessCounterPtr> counters;
};

// The leaf list of one plan's table from its last collection. It names the
// leaves by page id and is reused only by snapshots of the same committed
// state (same generation), so it never keeps pages of an old state alive;
// a reused leaf is taken from the snapshot (pool or file, verified as any
// snapshot page).
class LeafListCache {
 public:
  // The table's leaves in key order for this snapshot.
  DbResult<std::vector<PageRef>> leaves(ReadTxn& snapshot, std::string_view table, PageId root);

  std::optional<std::uint64_t> cached_generation() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::uint64_t> generation_;
  PageId root_ = core::kNoPage;
  std::vector<PageId> leaf_ids_;
};

DbResult<CachedScanStart> open_cached_scan(ReadTxn& snapshot, std::string_view table);

// Visits every live entry of the table in key order through the leaf-list
// cache; `decode` answers `VisitStep::Failed` after keeping its own error.
// Every cell read is counted and published to the scan counters, whatever
// the outcome.
DbStatus collect_cached_entries_raw(ReadTxn& snapshot, LeafListCache& cache, std::string_view table,
                                    FunctionRef<VisitStep(Bytes, Bytes)> decode);

// `decode(key, value) -> std::expected<void, E>` turns one entry into the
// caller's row and keeps it; the first failure ends the collection.
template <class E = DbError, class F>
std::expected<void, E> collect_cached_entries(ReadTxn& snapshot, LeafListCache& cache, std::string_view table,
                                              F&& decode) {
  std::optional<E> failure;
  auto step = [&](Bytes k, Bytes v) -> VisitStep {
    auto r = decode(k, v);
    if (!r) {
      failure.emplace(std::move(r.error()));
      return VisitStep::Failed;
    }
    return VisitStep::Continue;
  };
  auto r = collect_cached_entries_raw(snapshot, cache, table, step);
  if (failure) return std::unexpected<E>(std::move(*failure));
  if (!r) return std::unexpected<E>(E(std::move(r.error())));
  return {};
}

}  // namespace quorvel::txn
