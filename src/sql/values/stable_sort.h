#pragma once
// The engine's stable sort that yields to a statement's cancel flag: runs of
// 1024 elements sorted one by one, then bottom-up merge passes of doubling
// width, the flag read between runs and every 256 merge comparisons. It
// knows nothing of rows; the executors' sort module (sql/exec/sort.h) and
// the full-text code both build on it. The order is that of std::stable_sort
// under the same comparator, with or without a flag.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

namespace stable_sort_detail {

inline constexpr std::size_t kRunLength = 1024;
inline constexpr std::size_t kInsertionMax = 20;

inline SqlStatus poll_cancel(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return {};
}

// Stable: an element moves left only past strictly greater ones.
template <class T, class Less>
void insertion_sort_positions(std::span<T> run, Less& less) {
  for (std::size_t i = 1; i < run.size(); ++i) {
    const T x = run[i];
    std::size_t j = i;
    while (j > 0 && less(x, run[j - 1])) {
      run[j] = run[j - 1];
      --j;
    }
    run[j] = x;
  }
}

template <class T, class Less>
void stable_sort_positions(std::span<T> run, Less& less) {
  if (run.size() <= kInsertionMax) {
    insertion_sort_positions(run, less);
  } else {
    std::stable_sort(run.begin(), run.end(), [&](const T& a, const T& b) { return less(a, b); });
  }
}

}  // namespace stable_sort_detail

// One bottom-up merge pass: neighbouring sorted runs of `width` in `src`
// become runs of 2 × width in `dst`. The flag is read before merge
// comparisons 1, 257, 513, ... of the whole sort (`steps` counts them).
// `less(a, b)` is "a orders strictly before b"; ties go to the left run.
template <class T, class Less>
SqlStatus merge_index_runs(std::span<const T> src, std::span<T> dst, std::size_t width, Less& less,
                           const core::CancelToken* cancel, std::uint64_t& steps) {
  const std::size_t n = src.size();
  for (std::size_t b = 0; b < n; b += 2 * width) {
    const std::size_t mid = std::min(b + width, n), end = std::min(b + 2 * width, n);
    std::size_t i = b, j = mid, o = b;
    while (i < mid && j < end) {
      if ((steps & 255) == 0) {
        if (auto s = stable_sort_detail::poll_cancel(cancel); !s) return s;
      }
      ++steps;
      dst[o++] = less(src[j], src[i]) ? src[j++] : src[i++];
    }
    while (i < mid) dst[o++] = src[i++];
    while (j < end) dst[o++] = src[j++];
  }
  return {};
}

// Sorts `positions` stably by `less` ("strictly before"): the flag read
// first, runs of 1024 sorted one by one (flag read after each), then merge
// passes of doubling width (flag read every 256 comparisons and after each
// pass). On Interrupted the contents of `positions` are unspecified. The
// elements are positions, or small copyable records (one may carry a position).
template <class T, class Less>
SqlStatus sort_indices_cancellable(std::span<T> positions, Less less, const core::CancelToken* cancel) {
  using namespace stable_sort_detail;
  if (auto s = poll_cancel(cancel); !s) return s;
  const std::size_t n = positions.size();
  if (n < 2) return {};
  for (std::size_t b = 0; b < n; b += kRunLength) {
    stable_sort_positions(positions.subspan(b, std::min(kRunLength, n - b)), less);
    if (auto s = poll_cancel(cancel); !s) return s;
  }
  if (n <= kRunLength) return {};
  std::vector<T> scratch(positions.begin(), positions.end());
  std::span<T> from = positions, to = scratch;
  std::uint64_t steps = 0;
  for (std::size_t w = kRunLength; w < n; w *= 2) {
    if (auto s = merge_index_runs(std::span<const T>(from), to, w, less, cancel, steps); !s) return s;
    std::swap(from, to);
    if (auto s = poll_cancel(cancel); !s) return s;
  }
  if (from.data() != positions.data()) std::copy(from.begin(), from.end(), positions.begin());
  return {};
}

// Small copyable elements in place, stably by `less`: one stable sort
// without a flag, sort_indices_cancellable with one. Both give one order.
template <class T, class Less>
SqlStatus stable_sort_elements(std::span<T> elems, Less less, const core::CancelToken* cancel) {
  if (cancel == nullptr) {
    stable_sort_detail::stable_sort_positions(elems, less);
    return {};
  }
  return sort_indices_cancellable(elems, less, cancel);
}

// sort_indices_cancellable under a three-way comparator of two positions.
template <class Cmp>
SqlStatus sort_positions_cancellable(std::span<std::size_t> positions, const core::CancelToken* cancel, Cmp cmp) {
  return sort_indices_cancellable(
      positions, [&](std::size_t a, std::size_t b) { return cmp(a, b) < 0; }, cancel);
}

// The stable order of positions 0..n-1 under `less`.
template <class Less>
SqlResult<std::vector<std::size_t>> sorted_positions_by_less(std::size_t n, const core::CancelToken* cancel,
                                                             Less less) {
  std::vector<std::size_t> pos(n);
  std::iota(pos.begin(), pos.end(), std::size_t{0});
  if (auto s = stable_sort_elements(std::span<std::size_t>(pos), less, cancel); !s) {
    return std::unexpected(s.error());
  }
  return pos;
}

template <class Cmp>
SqlResult<std::vector<std::size_t>> sorted_positions(std::size_t n, const core::CancelToken* cancel, Cmp cmp) {
  return sorted_positions_by_less(n, cancel, [&](std::size_t a, std::size_t b) { return cmp(a, b) < 0; });
}

// Sorts owned items stably by the three-way `cmp(a, b)` on the items.
// Without a flag: one stable sort of the items themselves. With one: the
// positions are sorted by the cancellable sort, then each item moves once,
// after its place is known; the flag is read while moving, before items 0,
// 256, 512, ... and after the last. On Interrupted every item taken so far
// is put back, so the items stay in their input order.
template <class T, class Cmp>
SqlStatus stable_sort_cancellable(std::vector<T>& items, const core::CancelToken* cancel, Cmp cmp) {
  if (cancel == nullptr) {
    if (items.size() >= 2) {
      std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return cmp(a, b) < 0; });
    }
    return {};
  }
  auto order = sorted_positions(items.size(), cancel,
                                [&](std::size_t a, std::size_t b) { return cmp(items[a], items[b]); });
  if (!order) return std::unexpected(order.error());
  if (auto s = stable_sort_detail::poll_cancel(cancel); !s) return s;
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

// Sorts one run of positions stably under the three-way `cmp` of two positions.
template <class Cmp>
void stable_sort_position_run(std::span<std::size_t> run, Cmp cmp) {
  auto less = [&](std::size_t a, std::size_t b) { return cmp(a, b) < 0; };
  stable_sort_detail::stable_sort_positions(run, less);
}

}  // namespace quorvel::sql
