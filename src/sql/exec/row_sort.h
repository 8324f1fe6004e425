#pragma once
// The row-sort kernels every sort site shares: the stable run-and-merge sort
// of row positions that yields to the statement's cancel flag, the generic
// stable sort of owned items built on it, and the window row comparator.
// Comparators are three-way and must be strict weak orders; a sort only asks
// whether a result is Less, so equal positions keep their input order.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

namespace row_sort_detail {

inline constexpr std::size_t kRunLength = 1024;
inline constexpr std::size_t kInsertionMax = 20;

inline SqlStatus poll_cancel(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return {};
}

// Stable: a position moves left only past strictly greater ones.
template <class Less>
void insertion_sort_positions(std::span<std::size_t> run, Less& less) {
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

template <class Less>
void stable_sort_positions(std::span<std::size_t> run, Less& less) {
  if (run.size() <= kInsertionMax) {
    insertion_sort_positions(run, less);
  } else {
    std::stable_sort(run.begin(), run.end(), [&](std::size_t a, std::size_t b) { return less(a, b); });
  }
}

}  // namespace row_sort_detail

// One bottom-up merge pass: neighbouring sorted runs of `width` in `src`
// become runs of 2 × width in `dst`. The flag is read before merge
// comparisons 1, 257, 513, ... of the whole sort (`steps` counts them).
// `less(a, b)` is "a orders strictly before b"; ties go to the left run.
template <class Less>
SqlStatus merge_sorted_runs(std::span<const std::size_t> src, std::span<std::size_t> dst, std::size_t width,
                            const core::CancelToken* cancel, std::uint64_t& steps, Less& less) {
  const std::size_t n = src.size();
  for (std::size_t b = 0; b < n; b += 2 * width) {
    const std::size_t mid = std::min(b + width, n), end = std::min(b + 2 * width, n);
    std::size_t i = b, j = mid, o = b;
    while (i < mid && j < end) {
      if ((steps & 255) == 0) {
        if (auto s = row_sort_detail::poll_cancel(cancel); !s) return s;
      }
      ++steps;
      dst[o++] = less(src[j], src[i]) ? src[j++] : src[i++];
    }
    while (i < mid) dst[o++] = src[i++];
    while (j < end) dst[o++] = src[j++];
  }
  return {};
}

// Sorts `positions` stably by `less` ("strictly before"): runs of 1024
// sorted one by one (flag read after each), then merge passes of doubling
// width (flag read every 256 comparisons and after each pass). On
// Interrupted the contents of `positions` are unspecified.
template <class Less>
SqlStatus sort_positions_cancellable_by_less(std::span<std::size_t> positions, const core::CancelToken* cancel,
                                             Less less) {
  using namespace row_sort_detail;
  if (auto s = poll_cancel(cancel); !s) return s;
  const std::size_t n = positions.size();
  if (n < 2) return {};
  for (std::size_t b = 0; b < n; b += kRunLength) {
    stable_sort_positions(positions.subspan(b, std::min(kRunLength, n - b)), less);
    if (auto s = poll_cancel(cancel); !s) return s;
  }
  if (n <= kRunLength) return {};
  std::vector<std::size_t> scratch(positions.begin(), positions.end());
  std::span<std::size_t> from = positions, to = scratch;
  std::uint64_t steps = 0;
  for (std::size_t w = kRunLength; w < n; w *= 2) {
    if (auto s = merge_sorted_runs(std::span<const std::size_t>(from), to, w, cancel, steps, less); !s) return s;
    std::swap(from, to);
    if (auto s = poll_cancel(cancel); !s) return s;
  }
  if (from.data() != positions.data()) std::copy(from.begin(), from.end(), positions.begin());
  return {};
}

// The same sort under a three-way comparator of two positions.
template <class Cmp>
SqlStatus sort_positions_cancellable(std::span<std::size_t> positions, const core::CancelToken* cancel, Cmp cmp) {
  return sort_positions_cancellable_by_less(positions, cancel,
                                            [&](std::size_t a, std::size_t b) { return cmp(a, b) < 0; });
}

// The stable order of positions 0..n-1 under `less`: one stable sort without
// a flag, the cancellable run-and-merge sort with one. Both give one order.
template <class Less>
SqlResult<std::vector<std::size_t>> sorted_positions_by_less(std::size_t n, const core::CancelToken* cancel,
                                                             Less less) {
  std::vector<std::size_t> pos(n);
  std::iota(pos.begin(), pos.end(), std::size_t{0});
  if (cancel == nullptr) {
    row_sort_detail::stable_sort_positions(std::span<std::size_t>(pos), less);
    return pos;
  }
  if (auto s = sort_positions_cancellable_by_less(std::span<std::size_t>(pos), cancel, less); !s) {
    return std::unexpected(s.error());
  }
  return pos;
}

template <class Cmp>
SqlResult<std::vector<std::size_t>> sorted_positions(std::size_t n, const core::CancelToken* cancel, Cmp cmp) {
  return sorted_positions_by_less(n, cancel, [&](std::size_t a, std::size_t b) { return cmp(a, b) < 0; });
}

// Sorts owned items stably by the three-way `cmp(a, b)` on the items; each
// item moves once, after its place is known. The flag is read while moving,
// before items 0, 256, 512, ... and after the last; on Interrupted every item
// taken so far is put back, so the items stay in their input order.
template <class T, class Cmp>
SqlStatus stable_sort_cancellable(std::vector<T>& items, const core::CancelToken* cancel, Cmp cmp) {
  auto order = sorted_positions(items.size(), cancel,
                                [&](std::size_t a, std::size_t b) { return cmp(items[a], items[b]); });
  if (!order) return std::unexpected(order.error());
  std::vector<T> out;
  out.reserve(items.size());
  auto put_back = [&] {
    for (std::size_t k = 0; k < out.size(); ++k) items[(*order)[k]] = std::move(out[k]);
  };
  for (std::size_t k = 0; k < order->size(); ++k) {
    if ((k & 255) == 0 && core::cancelled(cancel)) {
      put_back();
      return sql_fail(SqlError::interrupted());
    }
    out.push_back(std::move(items[(*order)[k]]));
  }
  if (core::cancelled(cancel)) {
    put_back();
    return sql_fail(SqlError::interrupted());
  }
  items = std::move(out);
  return {};
}

}  // namespace quorvel::sql
