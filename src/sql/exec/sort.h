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

inline SqlStatus check_cancel_flag(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return {};
}

namespace sort_detail {

inline constexpr std::size_t kRun = 1024;
inline constexpr std::size_t kInsertionMax = 20;

template <class Less>
void sort_indices_insertion(std::span<std::size_t> run, Less& less) {
  for (std::size_t i = 1; i < run.size(); ++i) {
    const std::size_t x = run[i];
    std::size_t j = i;
    while (j > 0 && less(x, run[j - 1])) {
      run[j] = run[j - 1];
      --j;
    }
    run[j] = x;
  }
}

// One bottom-up pass merging neighbouring runs of width w from src into dst.
template <class Less>
SqlStatus merge_index_runs(const std::vector<std::size_t>& src, std::vector<std::size_t>& dst, std::size_t w,
                           Less& less, const core::CancelToken* cancel, std::size_t& steps) {
  const std::size_t n = src.size();
  for (std::size_t b = 0; b < n; b += 2 * w) {
    std::size_t i = b, mid = std::min(b + w, n), j = mid, end = std::min(b + 2 * w, n), o = b;
    while (i < mid && j < end) {
      if ((steps++ & 255) == 0) {
        if (auto s = check_cancel_flag(cancel); !s) return s;
      }
      dst[o++] = less(src[j], src[i]) ? src[j++] : src[i++];
    }
    while (i < mid) dst[o++] = src[i++];
    while (j < end) dst[o++] = src[j++];
  }
  return {};
}

}  // namespace sort_detail

// The stable order of indexes 0..n-1 under `less(i, j)`; with a flag it sorts
// runs of 1024 then merges bottom-up, polling the flag.
template <class Less>
SqlResult<std::vector<std::size_t>> cancellable_sort_permutation(std::size_t n, Less less,
                                                                 const core::CancelToken* cancel) {
  using namespace sort_detail;
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  if (n < 2) return idx;
  if (cancel == nullptr) {
    if (n <= kInsertionMax) {
      sort_indices_insertion(std::span<std::size_t>(idx), less);
    } else {
      std::stable_sort(idx.begin(), idx.end(), less);
    }
    return idx;
  }
  for (std::size_t b = 0; b < n; b += kRun) {
    std::span<std::size_t> run(idx.data() + b, std::min(kRun, n - b));
    if (run.size() <= kInsertionMax) {
      sort_indices_insertion(run, less);
    } else {
      std::stable_sort(run.begin(), run.end(), less);
    }
    if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  }
  std::vector<std::size_t> other(n);
  std::size_t steps = 0;
  for (std::size_t w = kRun; w < n; w *= 2) {
    if (auto s = merge_index_runs(idx, other, w, less, cancel, steps); !s) return std::unexpected(s.error());
    idx.swap(other);
    if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  }
  return idx;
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
