#pragma once
// The one sort module of the executors: on top of the cancellable stable
// sort (sql/values/stable_sort.h), the top-N selection, row comparators
// under ORDER BY rules and the row moves that apply them.
// Every comparator here is a strict weak order (values compare under the
// engine's total order), so equal rows keep their input order.
#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "sql/values/row_table.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/stable_sort.h"
#include "sql/values/value.h"

namespace quorvel::sql {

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
  using namespace stable_sort_detail;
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

// Sorts the elements stably by `less(a, b)`; on cancellation the input is discarded.
template <class T, class Less>
SqlStatus cancellable_permutation_sort(std::vector<T>& elems, Less less, const core::CancelToken* cancel) {
  auto s = stable_sort_cancellable(elems, cancel, [&](const T& a, const T& b) {
    return less(a, b) ? std::weak_ordering::less
                      : (less(b, a) ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  });
  if (!s) elems.clear();
  return s;
}

// The stable order of the key rows 0..n-1 under compare_rows_by_order_items,
// cancellable as sorted_positions. When the first key's values are all
// INTEGER or all BINARY TEXT (NULLs aside), a 64-bit prefix of that key
// decides most comparisons without reading the rows.
SqlResult<std::vector<std::size_t>> sorted_key_row_positions(const RowTable& keys, std::span<const SortKeySpec> specs,
                                                             const core::CancelToken* cancel);

// Sorts rows (and their key rows, when they are separate) stably by the key rows.
SqlStatus sort_rows_cancellable(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs,
                                const core::CancelToken* cancel);
// Keeps the first `keep` rows of the key order (1 <= keep <= rows), in that
// order, through the top-N selection; the rows (and their separate key rows)
// are cut to `keep`. Tied rows keep their input order.
SqlStatus select_top_keyed_rows(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs, std::size_t keep,
                                const core::CancelToken* cancel);

// ---- Record orders: the small records that the top-k scans, the vector
// and full-text operators, the grouped scan and the merge join sort.

// One key's order of two values under an ORDER BY key: NULL placement, TEXT
// under the key's collation, else the value order; DESC reverses only the
// comparison of two non-NULL values.
std::weak_ordering compare_sort_key_values(const Value& a, const Value& b, const SortKeySpec& key) noexcept;

// One row held by the fused top-k scan: the visited entry's bytes, its value
// of the ORDER BY column and the scan's sort settings (the same in every
// candidate of one scan; `nulls_first` already resolved from the direction).
struct TopkCandidate {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  Value sort_value;
  bool descending = false;
  bool nulls_first = true;
  Collation collation = Collation::Binary;
};

// The candidate order: sort values only, under the settings of `a`; the
// entry bytes never break a tie.
std::weak_ordering compare_topk_candidates(const TopkCandidate& a, const TopkCandidate& b) noexcept;
inline std::weak_ordering compare_topk_candidates_by_index(std::span<const TopkCandidate> list, std::size_t i,
                                                           std::size_t j) noexcept {
  return compare_topk_candidates(list[i], list[j]);
}
// Stable, in place, ascending under compare_topk_candidates.
void sort_topk_candidates(std::vector<TopkCandidate>& list);
// Sorts a run of positions into `list` stably under the candidate order.
void sort_topk_candidate_indices(std::span<std::size_t> run, std::span<const TopkCandidate> list);
// The site's sort: sort_topk_candidates without a flag, the cancellable
// sort of owned items with one; both give the same order.
SqlStatus order_topk_candidates(std::vector<TopkCandidate>& list, const core::CancelToken* cancel);

// A 64-bit float as a signed integer whose order is the IEEE 754 total
// order: -NaN, -inf, negatives, -0, +0, positives, +inf, +NaN. Two floats
// map to one integer only when their bits are identical.
inline std::int64_t float_total_order_key(double d) noexcept {
  const auto x = std::bit_cast<std::int64_t>(d);
  return x < 0 ? x ^ std::numeric_limits<std::int64_t>::max() : x;
}
inline std::weak_ordering compare_distances(double a, double b) noexcept {
  return float_total_order_key(a) <=> float_total_order_key(b);
}

// One row held by the exact vector top-k. The row is held as its entry
// bytes and decoded only once it is among the answers. `arrival` rises in
// scan order and is never shared, so the order is total.
struct VectorTopkCandidate {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  double distance = 0;
  std::uint64_t arrival = 0;
};
// Distance by the total order, then arrival.
inline std::weak_ordering compare_vector_topk_candidates(const VectorTopkCandidate& a,
                                                         const VectorTopkCandidate& b) noexcept {
  if (auto o = compare_distances(a.distance, b.distance); o != 0) return o;
  return a.arrival <=> b.arrival;
}
SqlStatus sort_vector_topk_candidates(std::vector<VectorTopkCandidate>& list, const core::CancelToken* cancel);

// One row found through an ANN index, with its exact distance.
struct AnnTopkCandidate {
  double distance = 0;
  std::int64_t row_id = 0;
  std::vector<Value> row;
};
// Distance by the total order, then row id as a signed number.
inline std::weak_ordering compare_ann_topk_candidates(const AnnTopkCandidate& a, const AnnTopkCandidate& b) noexcept {
  if (auto o = compare_distances(a.distance, b.distance); o != 0) return o;
  return a.row_id <=> b.row_id;
}
SqlStatus sort_ann_topk_candidates(std::vector<AnnTopkCandidate>& list, const core::CancelToken* cancel);

// Posting lists go shortest first; `size()` is the entry count.
template <class List>
std::weak_ordering compare_posting_lists_by_length(const List& a, const List& b) noexcept {
  return static_cast<std::uint64_t>(a.size()) <=> static_cast<std::uint64_t>(b.size());
}
// The lists by ascending entry count, equal counts in term order.
template <class List>
SqlStatus sort_posting_lists(std::vector<List>& lists, const core::CancelToken* cancel) {
  return stable_sort_cancellable(lists, cancel, [](const List& a, const List& b) {
    return compare_posting_lists_by_length(a, b);
  });
}

// One group of the grouped scan over an INTEGER key; keys are unique in a list.
template <class States>
struct IntegerKeyGroup {
  std::int64_t group_key = 0;
  States states{};
};
template <class States>
std::weak_ordering compare_integer_groups_by_key(const IntegerKeyGroup<States>& a,
                                                 const IntegerKeyGroup<States>& b) noexcept {
  return a.group_key <=> b.group_key;
}
template <class States>
void sort_integer_group_positions(std::span<std::size_t> run, std::span<const IntegerKeyGroup<States>> groups) {
  stable_sort_position_run(run, [&](std::size_t i, std::size_t j) {
    return compare_integer_groups_by_key(groups[i], groups[j]);
  });
}
// Ascending by key; with a flag through the cancellable sort of owned items.
template <class States>
SqlStatus sort_integer_groups(std::vector<IntegerKeyGroup<States>>& groups, const core::CancelToken* cancel) {
  return stable_sort_cancellable(groups, cancel, compare_integer_groups_by_key<States>);
}

// One inner row of the integer-key merge join: its key and its row position.
struct JoinKeyEntry {
  std::int64_t key_value = 0;
  std::uint64_t row_position = 0;
};
// By key alone: entries with equal keys compare equal.
inline std::weak_ordering compare_join_key_entries(const JoinKeyEntry& a, const JoinKeyEntry& b) noexcept {
  return a.key_value <=> b.key_value;
}
void sort_join_key_entry_positions(std::span<std::size_t> run, std::span<const JoinKeyEntry> entries);
// Non-decreasing by key; equal keys keep ascending row position (the sort is
// stable with and without a flag).
SqlStatus sort_join_key_entries(std::vector<JoinKeyEntry>& entries, const core::CancelToken* cancel);

// One kept hit of the ranked full-text top-k: the score's bits (inverted for
// an ascending ORDER BY item, so larger always orders first) and the row key.
struct RankedHit {
  std::uint64_t order_key = 0;
  std::int64_t row_key = 0;
};
inline std::uint64_t ranked_order_key(double score, bool descending) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(score);
  return descending ? bits : ~bits;
}
inline double ranked_score(std::uint64_t order_key, bool descending) noexcept {
  return std::bit_cast<double>(descending ? order_key : ~order_key);
}
// Larger order key first, then the smaller row key; equal only when both are.
inline std::weak_ordering compare_ranked_hits(const RankedHit& a, const RankedHit& b) noexcept {
  if (a.order_key != b.order_key) return b.order_key <=> a.order_key;
  return a.row_key <=> b.row_key;
}
void sort_ranked_hit_positions(std::span<std::size_t> positions, std::span<const RankedHit> hits);
// Orders positions into `hits` in place: one stable sort without a flag,
// the cancellable sort of positions with one.
SqlStatus order_ranked_hits(std::span<std::size_t> positions, const core::CancelToken* cancel,
                            std::span<const RankedHit> hits);

}  // namespace quorvel::sql
