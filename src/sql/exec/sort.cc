/*
 * Sorts in two stages: a permutation of row positions is worked out first, then each row is moved
 * once into its place. compare_key_values holds the rules for one key, and the two row comparators
 * apply it key by key, differing in where a key's value sits. A single collated column has a
 * second path, in which collated_text_key prepares folded text and compare_rows_on_encoded_key
 * compares it under the same NULL and direction rules. apply_row_permutation does the moving for
 * the sorts here and can undo it on cancellation.
 */
#include "sql/exec/sort.h"

#include "sql/values/compare.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

// Key i takes collation i; three items with one collation give that one, then BINARY twice.
std::vector<SortKeySpec> sort_key_specs(std::span<const OrderByItem> items, std::span<const Collation> collations) {
  std::vector<SortKeySpec> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.push_back({items[i].descending, items[i].nulls_first,
                   i < collations.size() ? collations[i] : Collation::Binary});
  }
  return out;
}

namespace {

// One key's order of two values: NULL placement by `nulls_first` (else NULL
// lowest, so DESC puts NULLs last), TEXT under the collation, else the value
// order; `descending` reverses every other result.
std::weak_ordering compare_key_values(const Value& x, const Value& y, bool descending, std::optional<bool> nulls_first,
                                      Collation collation) noexcept {
  // NULLs are settled before `descending` is applied, so an explicit NULLS FIRST holds under DESC
  // as well.
  if (x.is_null() || y.is_null()) {
    if (x.is_null() && y.is_null()) return std::weak_ordering::equivalent;
    const bool null_first = nulls_first ? *nulls_first : !descending;
    // With NULLs first, a NULL x gives true == true, so less; a NULL y gives false == true, so
    // greater. With NULLs last both flip.
    return x.is_null() == null_first ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  std::weak_ordering o = std::weak_ordering::equivalent;
  if (x.is(ValueKind::Integer) && y.is(ValueKind::Integer)) {
    o = x.as_integer() <=> y.as_integer();
  } else if (x.is(ValueKind::Text) && y.is(ValueKind::Text)) {
    // BINARY: unsigned bytes over the common length, then the shorter first.
    o = collation == Collation::Binary ? x.as_text().compare(y.as_text()) <=> 0
                                       : compare_text_collated(collation, x.as_text(), y.as_text());
  } else {
    o = Value::compare(x, y);
  }
  // Comparing 0 with o mirrors it: less becomes greater, and equivalent stays.
  return descending ? 0 <=> o : o;
}

}  // namespace

// Key i reads value i, so both spans need at least as many values as there are keys.
std::weak_ordering compare_rows_by_order_items(std::span<const Value> a, std::span<const Value> b,
                                               std::span<const SortKeySpec> keys) noexcept {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SortKeySpec& k = keys[i];
    if (auto o = compare_key_values(a[i], b[i], k.descending, k.nulls_first, k.collation); o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_rows_by_sort_keys(std::span<const SortKey> keys, std::span<const Value> a,
                                             std::span<const Value> b) noexcept {
  // The slot comes from the key itself, so whole rows can be compared without building key rows
  // first.
  for (const SortKey& k : keys) {
    if (auto o = compare_key_values(a[k.column], b[k.column], k.descending, k.nulls_first, k.collation); o != 0) {
      return o;
    }
  }
  return std::weak_ordering::equivalent;
}

SqlStatus sort_rows_by_sort_keys(RowTable& rows, std::span<const SortKey> keys, const core::CancelToken* cancel) {
  if (rows.empty()) return {};
  auto perm = sorted_positions(rows.size(), cancel, [&](std::size_t i, std::size_t j) {
    return compare_rows_by_sort_keys(keys, rows[i], rows[j]);
  });
  if (!perm) return std::unexpected(perm.error());
  if (auto s = check_cancel_flag(cancel); !s) return s;
  return apply_row_permutation(rows, *perm, cancel);
}

CollatedTextKeys::CollatedTextKey collated_text_key(const Value& v, Collation collation, CollatedTextKeys& keys,
                                                    std::string& scratch) {
  using Kind = CollatedTextKeys::Kind;
  if (v.is_null()) return {};
  if (!v.is(ValueKind::Text)) return {Kind::Unkeyed, 0, 0};
  const std::string_view folded = fold_text_for_collation(collation, v.as_text(), scratch);
  // Keeps an offset, not a pointer, as the shared buffer may move when it grows. With 5 bytes in
  // it, a folded text of 2 gets offset 5 and length 2. The offset has to be read before the
  // append.
  const CollatedTextKeys::CollatedTextKey key{Kind::Folded, keys.bytes.size(), folded.size()};
  keys.bytes.append(folded);
  return key;
}

std::weak_ordering compare_rows_on_encoded_key(const CollatedTextKeys& keys, const RowTable& rows, std::size_t column,
                                               const SortKeySpec& key, std::size_t a, std::size_t b) noexcept {
  using Kind = CollatedTextKeys::Kind;
  // Entries are indexed by row number, so entry a must have been made from row a's value in
  // `column`.
  const auto& x = keys.entries[a];
  const auto& y = keys.entries[b];
  if (x.kind == Kind::Null || y.kind == Kind::Null) {
    if (x.kind == y.kind) return std::weak_ordering::equivalent;
    const bool null_first = key.nulls_first ? *key.nulls_first : !key.descending;
    return (x.kind == Kind::Null) == null_first ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  std::weak_ordering o = std::weak_ordering::equivalent;
  // One unkeyed side is enough to fall back on the values, since it has no bytes to compare.
  if (x.kind == Kind::Unkeyed || y.kind == Kind::Unkeyed) {
    o = Value::compare(rows[a][column], rows[b][column]);
  } else {
    const std::string_view bx(keys.bytes.data() + x.offset, x.length);
    const std::string_view by(keys.bytes.data() + y.offset, y.length);
    o = bx.compare(by) <=> 0;
  }
  return key.descending ? 0 <=> o : o;
}

// `perm` may also be shorter than `rows`, as in select_top_keyed_rows: {2, 0} over three rows
// keeps rows 2 and 0 and drops row 1. No index may occur twice, as its row would already be moved
// out.
SqlStatus apply_row_permutation(RowTable& rows, std::span<const std::size_t> perm, const core::CancelToken* cancel) {
  RowTable out(rows.width());
  out.reserve(perm.size());
  // Row k of `out` came from rows[perm[k]], so moving its values back there restores the input
  // order.
  auto put_back = [&] {
    for (std::size_t k = 0; k < out.size(); ++k) {
      auto from = out[k];
      auto to = rows[perm[k]];
      for (std::size_t c = 0; c < from.size(); ++c) to[c] = std::move(from[c]);
    }
    return sql_fail(SqlError::interrupted());
  };
  for (std::size_t k = 0; k < perm.size(); ++k) {
    if ((k & 255) == 0 && core::cancelled(cancel)) return put_back();
    out.append_row_moved(rows[perm[k]]);
  }
  // The last point at which the move can be undone; the assignment below drops the old order.
  if (core::cancelled(cancel)) return put_back();
  rows = std::move(out);
  return {};
}

SqlStatus sort_rows_cancellable(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs,
                                const core::CancelToken* cancel) {
  if (rows.empty()) return {};
  // Without separate key rows the rows are their own keys, and key i reads column i.
  const RowTable& k = keys ? *keys : rows;
  // Rows stay in their input order when the sort is cancelled.
  auto perm = sorted_positions(rows.size(), cancel, [&](std::size_t i, std::size_t j) {
    return compare_rows_by_order_items(k[i], k[j], specs);
  });
  if (!perm) return std::unexpected(perm.error());
  if (auto s = check_cancel_flag(cancel); !s) return s;
  if (auto s = apply_row_permutation(rows, *perm, cancel); !s) return s;
  // The rows are in place; their key rows follow without another poll.
  if (keys) return apply_row_permutation(*keys, *perm, nullptr);
  return {};
}

SqlStatus select_top_keyed_rows(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs, std::size_t keep,
                                const core::CancelToken* cancel) {
  const RowTable& kr = keys ? *keys : rows;
  std::vector<std::size_t> perm(rows.size());
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  auto cmp = [&](std::size_t i, std::size_t j) { return compare_rows_by_order_items(kr[i], kr[j], specs); };
  if (auto s = select_top_indices(std::span<std::size_t>(perm), keep, cmp, cancel); !s) return s;
  // Only the first `keep` positions are in final order. With keep 2 and `perm` starting 3, 1, the
  // result is rows 3 and 1.
  const std::span<const std::size_t> front(perm.data(), keep);
  if (auto s = apply_row_permutation(rows, front, cancel); !s) return s;
  // No token here: a cancel at this point would leave rows cut to `keep` beside key rows still at
  // full length.
  if (keys) return apply_row_permutation(*keys, front, nullptr);
  return {};
}

}  // namespace quorvel::sql
