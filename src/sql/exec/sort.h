#pragma once
// The one sort module of the executors: row comparators under ORDER BY rules
// and a stable permutation sort that yields to the statement's cancel flag.
// Every comparator here is a strict weak order (values compare under the
// engine's total order), so equal rows keep their input order.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/exec/row_sort.h"
#include "sql/exec/scan_rows.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// How one ORDER BY key compares.
struct SortKeySpec {
  bool descending = false;
  std::optional<bool> nulls_first;
  Collation collation = Collation::Binary;
};

std::vector<SortKeySpec> sort_key_specs(std::span<const OrderByItem> items, std::span<const Collation> collations);

// Key by key: NULL placement, TEXT under the key's collation, else the value order.
std::weak_ordering compare_rows_by_order_items(std::span<const Value> a, std::span<const Value> b,
                                               std::span<const SortKeySpec> keys) noexcept;

// The window sort comparator: rows a and b of a key matrix (one key per sort
// item) under the items' directions, NULL placements and collations.
inline std::weak_ordering compare_window_rows(const RowTable& keys, std::span<const SortKeySpec> items, std::size_t a,
                                              std::size_t b) noexcept {
  return compare_rows_by_order_items(keys[a], keys[b], items);
}

// Rows of `rows` in the order of `perm` (a permutation of all row indexes),
// each moved once. The flag is read before rows 0, 256, 512, ... and after
// the last; on Interrupted the rows stay in their input order.
SqlStatus apply_row_permutation(RowTable& rows, std::span<const std::size_t> perm, const core::CancelToken* cancel);

inline SqlStatus check_cancel_flag(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return {};
}

// The stable order of indexes 0..n-1 under `less(i, j)`; with a flag it sorts
// runs of 1024 then merges bottom-up, polling the flag.
template <class Less>
SqlResult<std::vector<std::size_t>> cancellable_sort_permutation(std::size_t n, Less less,
                                                                 const core::CancelToken* cancel) {
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  return sorted_positions_by_less(n, cancel, less);
}

// Sorts the elements stably by `less(a, b)`; on cancellation the input is discarded.
template <class T, class Less>
SqlStatus cancellable_permutation_sort(std::vector<T>& elems, Less less, const core::CancelToken* cancel) {
  auto perm = cancellable_sort_permutation(
      elems.size(), [&](std::size_t i, std::size_t j) { return less(elems[i], elems[j]); }, cancel);
  if (!perm) {
    elems.clear();
    return std::unexpected(perm.error());
  }
  std::vector<T> out;
  out.reserve(elems.size());
  for (std::size_t k = 0; k < perm->size(); ++k) {
    if ((k & 255) == 0 && core::cancelled(cancel)) {
      elems.clear();
      return sql_fail(SqlError::interrupted());
    }
    out.push_back(std::move(elems[(*perm)[k]]));
  }
  elems = std::move(out);
  return {};
}

// Sorts rows (and their key rows, when they are separate) stably by the key rows.
SqlStatus sort_rows_cancellable(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs,
                                const core::CancelToken* cancel);
// Keeps the first k rows of the key order (k below the row count), in that order.
SqlStatus topk_rows_by_keys(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs, std::size_t k,
                            const core::CancelToken* cancel);

}  // namespace quorvel::sql
