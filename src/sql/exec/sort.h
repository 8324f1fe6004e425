#pragma once
// The one sort module of the executors: the stable run-and-merge sort of row
// indices that yields to the statement's cancel flag, the top-N selection,
// row comparators under ORDER BY rules and the row moves that apply them.
// Every comparator here is a strict weak order (values compare under the
// engine's total order), so equal rows keep their input order.
#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "sql/exec/scan_rows.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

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
SqlStatus merge_index_runs(std::span<const std::size_t> src, std::span<std::size_t> dst, std::size_t width, Less& less,
                           const core::CancelToken* cancel, std::uint64_t& steps) {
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
SqlStatus sort_indices_cancellable(std::span<std::size_t> positions, Less less, const core::CancelToken* cancel) {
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
    if (auto s = merge_index_runs(std::span<const std::size_t>(from), to, w, less, cancel, steps); !s) return s;
    std::swap(from, to);
    if (auto s = poll_cancel(cancel); !s) return s;
  }
  if (from.data() != positions.data()) std::copy(from.begin(), from.end(), positions.begin());
  return {};
}

// The same sort under a three-way comparator of two positions.
template <class Cmp>
SqlStatus sort_positions_cancellable(std::span<std::size_t> positions, const core::CancelToken* cancel, Cmp cmp) {
  return sort_indices_cancellable(
      positions, [&](std::size_t a, std::size_t b) { return cmp(a, b) < 0; }, cancel);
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
  if (auto s = sort_indices_cancellable(std::span<std::size_t>(pos), less, cancel); !s) {
    return std::unexpected(s.error());
  }
  return pos;
}

template <class Cmp>
SqlResult<std::vector<std::size_t>> sorted_positions(std::size_t n, const core::CancelToken* cancel, Cmp cmp) {
  return sorted_positions_by_less(n, cancel, [&](std::size_t a, std::size_t b) { return cmp(a, b) < 0; });
}

// Top-N selection: moves the first `keep` indices of the order of the
// three-way `cmp` (on indices) to the front of `perm`, in that order;
// 1 <= keep <= perm.size(). Without a flag: one selection, then a stable sort
// of the front. With a flag: a three-way quickselect with a budget of twice
// the bit length of n partitioning steps (then the rest of the range is
// sorted), the flag read every 256 comparisons, then the cancellable sort of
// the front. Ties go by the index itself, so the kept indices and their
// order are those of a stable full sort, whatever the partitioning did.
template <class Cmp>
SqlStatus select_top_indices(std::span<std::size_t> perm, std::size_t keep, Cmp key_cmp,
                             const core::CancelToken* cancel) {
  using namespace row_sort_detail;
  auto cmp = [&](std::size_t a, std::size_t b) {
    const std::weak_ordering o = key_cmp(a, b);
    return o != 0 ? o : a <=> b;
  };
  auto less = [&](std::size_t a, std::size_t b) { return cmp(a, b) < 0; };
  const std::size_t n = perm.size();
  if (cancel == nullptr) {
    if (keep == 1) {
      std::size_t first = 0;
      for (std::size_t i = 1; i < n; ++i) {
        if (less(perm[i], perm[first])) first = i;
      }
      std::swap(perm[0], perm[first]);
    } else if (keep < n) {
      std::nth_element(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(keep - 1), perm.end(), less);
    }
    stable_sort_positions(perm.first(keep), less);
    return {};
  }
  if (auto s = poll_cancel(cancel); !s) return s;
  if (keep < n) {
    std::uint64_t steps = 0;
    bool stop = false;
    auto counted = [&](std::size_t a, std::size_t b) {
      if ((steps++ & 255) == 0 && core::cancelled(cancel)) stop = true;
      return cmp(a, b);
    };
    const std::size_t target = keep - 1;
    std::size_t lo = 0, hi = n;
    std::size_t budget = 2 * static_cast<std::size_t>(std::bit_width(n));
    while (hi - lo >= 2) {
      if (budget == 0) {
        if (auto s = sort_indices_cancellable(perm.subspan(lo, hi - lo), less, cancel); !s) return s;
        break;
      }
      --budget;
      // Median of three; the pivot is a row index, its key stays the reference.
      const std::size_t a = perm[lo], b = perm[lo + (hi - lo) / 2], c = perm[hi - 1];
      const bool a_after_b = counted(a, b) > 0;
      const std::size_t big = a_after_b ? a : b, small = a_after_b ? b : a;
      const std::size_t mid = counted(big, c) > 0 ? c : big;
      const std::size_t pivot = counted(small, mid) > 0 ? small : mid;
      if (stop) return sql_fail(SqlError::interrupted());
      std::size_t lt = lo, i = lo, gt = hi;
      while (i < gt) {
        const auto o = counted(perm[i], pivot);
        if (stop) return sql_fail(SqlError::interrupted());
        if (o < 0) {
          std::swap(perm[lt++], perm[i++]);
        } else if (o > 0) {
          std::swap(perm[i], perm[--gt]);
        } else {
          ++i;
        }
      }
      if (target < lt) {
        hi = lt;
      } else if (target < gt) {
        break;
      } else {
        lo = gt;
      }
    }
    if (auto s = poll_cancel(cancel); !s) return s;
  }
  if (auto s = sort_indices_cancellable(perm.first(keep), less, cancel); !s) return s;
  return poll_cancel(cancel);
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

// One resolved ORDER BY key naming the position of its value in each row.
struct SortKey {
  std::size_t column = 0;
  bool descending = false;
  Collation collation = Collation::Binary;
  std::optional<bool> nulls_first;
};

// Two whole rows key by key in list order, under the same rules as
// compare_rows_by_order_items; no key tells them apart gives equivalent.
std::weak_ordering compare_rows_by_sort_keys(std::span<const SortKey> keys, std::span<const Value> a,
                                             std::span<const Value> b) noexcept;

// Sorts rows stably by compare_rows_by_sort_keys, each row moved once after
// the order is known; on Interrupted the rows stay in their input order.
SqlStatus sort_rows_by_sort_keys(RowTable& rows, std::span<const SortKey> keys, const core::CancelToken* cancel);

// The window sort comparator: rows a and b of a key matrix (one key per sort
// item) under the items' directions, NULL placements and collations.
inline std::weak_ordering compare_window_rows(const RowTable& keys, std::span<const SortKeySpec> items, std::size_t a,
                                              std::size_t b) noexcept {
  return compare_rows_by_order_items(keys[a], keys[b], items);
}

// One column of the rows as the only sort key, under one key's direction
// and NULL placement (the column's own collation is BINARY).
inline std::weak_ordering compare_rows_on_key_column(const RowTable& rows, std::size_t column, const SortKeySpec& key,
                                                     std::size_t a, std::size_t b) noexcept {
  return compare_rows_by_order_items(rows[a].subspan(column, 1), rows[b].subspan(column, 1), std::span(&key, 1));
}

// One key per row for a single collated column: the TEXT folded once under
// the collation (bytes in one shared buffer), a NULL marker, or a marker that
// sends the comparison to the values themselves.
struct CollatedTextKeys {
  enum class Kind : std::uint8_t { Null, Folded, Unkeyed };
  struct CollatedTextKey {
    Kind kind = Kind::Null;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::string bytes;
  std::vector<CollatedTextKey> entries;
};

// The key of one value: Null, Unkeyed for a non-TEXT value, else the text
// folded under `collation` and appended to `keys.bytes`.
CollatedTextKeys::CollatedTextKey collated_text_key(const Value& v, Collation collation, CollatedTextKeys& keys,
                                                    std::string& scratch);

// Rows a and b by their collation keys: NULL markers by the placement, an
// Unkeyed side compares the two values in `column`, folded texts bytewise
// then by length; `key.descending` inverts a non-NULL result.
std::weak_ordering compare_rows_on_encoded_key(const CollatedTextKeys& keys, const RowTable& rows, std::size_t column,
                                               const SortKeySpec& key, std::size_t a, std::size_t b) noexcept;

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
// Keeps the first `keep` rows of the key order (1 <= keep <= rows), in that
// order, through the top-N selection; the rows (and their separate key rows)
// are cut to `keep`. Tied rows keep their input order.
SqlStatus select_top_keyed_rows(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs, std::size_t keep,
                                const core::CancelToken* cancel);

}  // namespace quorvel::sql
