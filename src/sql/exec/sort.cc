#include "sql/exec/sort.h"

#include "sql/values/compare.h"

namespace quorvel::sql {

std::vector<SortKeySpec> sort_key_specs(std::span<const OrderByItem> items, std::span<const Collation> collations) {
  std::vector<SortKeySpec> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.push_back({items[i].descending, items[i].nulls_first,
                   i < collations.size() ? collations[i] : Collation::Binary});
  }
  return out;
}

std::weak_ordering compare_rows_by_order_items(std::span<const Value> a, std::span<const Value> b,
                                               std::span<const SortKeySpec> keys) noexcept {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SortKeySpec& k = keys[i];
    const Value& x = a[i];
    const Value& y = b[i];
    if (x.is_null() || y.is_null()) {
      if (x.is_null() && y.is_null()) continue;
      // NULL is the lowest value unless NULLS FIRST / LAST says where it goes.
      const bool null_first = k.nulls_first ? *k.nulls_first : !k.descending;
      const bool x_first = x.is_null() == null_first;
      return x_first ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    std::weak_ordering o = (x.is(ValueKind::Text) && y.is(ValueKind::Text))
                               ? compare_text_collated(k.collation, x.as_text(), y.as_text())
                               : Value::compare(x, y);
    if (o == 0) continue;
    if (k.descending) o = 0 <=> o;
    return o;
  }
  return std::weak_ordering::equivalent;
}

SqlStatus sort_rows_cancellable(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs,
                                const core::CancelToken* cancel) {
  const RowTable& k = keys ? *keys : rows;
  auto perm = cancellable_sort_permutation(
      rows.size(), [&](std::size_t i, std::size_t j) { return compare_rows_by_order_items(k[i], k[j], specs) < 0; },
      cancel);
  if (!perm) {
    rows.clear();
    if (keys) keys->clear();
    return std::unexpected(perm.error());
  }
  rows = rows.take_in_order(*perm);
  if (keys) *keys = keys->take_in_order(*perm);
  return check_cancel_flag(cancel);
}

SqlStatus topk_rows_by_keys(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs, std::size_t k,
                            const core::CancelToken* cancel) {
  const RowTable& kr = keys ? *keys : rows;
  // Ties broken by input position: a strict total order, so the kept rows and
  // their order are those of a stable full sort.
  auto before = [&](std::size_t i, std::size_t j) {
    const auto o = compare_rows_by_order_items(kr[i], kr[j], specs);
    return o != 0 ? o < 0 : i < j;
  };
  std::vector<std::size_t> heap;
  heap.reserve(k + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((i & 255) == 0) {
      if (auto s = check_cancel_flag(cancel); !s) return s;
    }
    if (heap.size() < k) {
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (k != 0 && before(i, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = i;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  rows = rows.take_in_order(heap);
  if (keys) *keys = keys->take_in_order(heap);
  return check_cancel_flag(cancel);
}

}  // namespace quorvel::sql
