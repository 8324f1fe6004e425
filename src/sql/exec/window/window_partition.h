#pragma once
// Window orderings: the input rows sorted by a call's PARTITION BY and ORDER
// BY, cut into partitions, and the peer groups of a partition. Calls whose
// keys are the same plain columns share one ordering, built on first use and
// released after its last user.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/values/row_table.h"
#include "sql/exec/sort/sort.h"
#include "sql/exec/window/window_frame.h"
#include "sql/values/eval_context.h"

namespace quorvel::sql {

// Row i of a buffer of fixed width; one flat allocation.
using WindowRowBuffer = RowTable;

struct WindowSortKey {
  std::uint64_t column = 0;
  Collation collation = Collation::Binary;
  bool descending = false;
  bool nulls_first = true;
  auto operator<=>(const WindowSortKey&) const = default;
};

struct WindowSortedData {
  std::vector<std::size_t> permutation;  // input-row indexes in window order
  WindowRowBuffer keys;                  // one row per input row, one column per sort item
  std::vector<SortKeySpec> items;        // directions, NULL placements, collations
  std::size_t partition_keys = 0;
  std::vector<std::pair<std::size_t, std::size_t>> partitions;  // [start, end) of permutation positions
};

struct WindowSortGroup {
  std::size_t last_user = 0;
  std::optional<WindowSortedData> sorted;
};

struct WindowSortGroups {
  std::vector<std::size_t> group_of_call;
  std::vector<WindowSortGroup> groups;
};

// rows × width, or "window temporary size overflow".
SqlResult<std::size_t> window_cell_count(std::size_t rows, std::size_t width);

// The column a key expression names (COLLATE looked through), or none.
std::optional<std::size_t> resolve_key_column(const Expr& e, const ColumnMap& map);

SqlResult<WindowSortGroups> build_window_sort_groups(std::span<const WindowCall> calls, const ColumnMap& map,
                                                     const core::CancelToken* cancel);

// The group's sorted data, built on first use.
SqlResult<const WindowSortedData*> materialize_window_group(std::size_t call_index, WindowSortGroups& groups,
                                                            const WindowCall& call, const RowTable& rows,
                                                            const ColumnMap& map, const RowEvalEnv& env);

// Drops the group's sorted data when `call_index` is its last user.
void release_window_group(WindowSortGroups& groups, std::size_t call_index) noexcept;

// True when two key rows agree on every key from `first_key` on (NULL equals
// NULL, TEXT under the key's collation).
bool rows_are_peers(std::span<const Value> a, std::span<const Value> b, std::span<const SortKeySpec> items,
                    std::size_t first_key) noexcept;

// One (first, last) pair per position of the partition `slice`, into `out`
// (its storage is reused from partition to partition).
SqlStatus compute_peer_ranges(std::span<const std::size_t> slice, const WindowSortedData& data,
                              const core::CancelToken* cancel, std::vector<PeerRange>& out);

}  // namespace quorvel::sql
