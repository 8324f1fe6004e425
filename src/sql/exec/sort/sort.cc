/*
 * Orders rows and small records for the SQL executors. A row sort computes the new order as a list
 * of positions while the table stays still, then moves the rows in one pass, which lets a
 * cancelled sort leave its input as it was. Key comparison for rows and top-k candidates goes
 * through one file-local function that settles NULLs, collation and direction. Full row sorts
 * first test for input already in order; the top-N path goes straight to a selection. The record
 * sorts at the end pair a comparator from the header with a shared stable sort, some on the
 * records and some on positions into them.
 */
#include "sql/exec/sort/sort.h"

#include "sql/session/work_memory.h"
#include "sql/values/compare.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

std::vector<SortKeySpec> sort_key_specs(std::span<const OrderByItem> items, std::span<const Collation> collations) {
  std::vector<SortKeySpec> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Collations pair with items by index, and a shorter collation list is allowed: with three
    // items and one collation, the second and third keys compare as Binary.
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
  if (x.is_null() || y.is_null()) {
    if (x.is_null() && y.is_null()) return std::weak_ordering::equivalent;
    // This returns before the reversal at the end, so an explicit placement holds in both
    // directions. With nulls_first unset and descending set, null_first is false and a NULL
    // compares greater than a value, which puts it last.
    const bool null_first = nulls_first ? *nulls_first : !descending;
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
    // Reached by mixed kinds and by pairs that are neither two INTEGERs nor two TEXTs; the
    // collation plays no part here.
    o = Value::compare(x, y);
  }
  // Comparing 0 with the ordering swaps less and greater and keeps equivalent, so ties remain ties
  // under DESC and stability is not disturbed.
  return descending ? 0 <=> o : o;
}

}  // namespace

// Value i of both rows belongs to key i, so both spans need at least as many values as there are
// keys. The first key that differs decides; an empty key list makes the rows equivalent.
std::weak_ordering compare_rows_by_order_items(std::span<const Value> a, std::span<const Value> b,
                                               std::span<const SortKeySpec> keys) noexcept {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SortKeySpec& k = keys[i];
    if (auto o = compare_key_values(a[i], b[i], k.descending, k.nulls_first, k.collation); o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

// Here the values are found through the key's column, so whole rows can be passed without building
// separate key rows. Every column must be a valid index into both rows.
std::weak_ordering compare_rows_by_sort_keys(std::span<const SortKey> keys, std::span<const Value> a,
                                             std::span<const Value> b) noexcept {
  for (const SortKey& k : keys) {
    if (auto o = compare_key_values(a[k.column], b[k.column], k.descending, k.nulls_first, k.collation); o != 0) {
      return o;
    }
  }
  return std::weak_ordering::equivalent;
}

namespace {

// True when no row orders before the one ahead of it: a stable sort would
// leave them as they are. Rows read through a path that already follows the
// ORDER BY (a key range, an index whose entries follow the key) cost one
// comparison each instead of a sort and a permutation.
template <class Less>
SqlResult<bool> rows_already_ordered(std::size_t n, const core::CancelToken* cancel, Less&& greater_than_next) {
  // This poll comes before the size matters, so a set flag is reported even for a single row.
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  for (std::size_t i = 1; i < n; ++i) {
    if ((i & 4095) == 0) {
      if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
    }
    // Neighbours are enough because the order is transitive. Values 1, 2, 2, 3 pass, since a tie
    // is not a descent; 1, 3, 2 stops at the pair 3, 2.
    if (greater_than_next(i - 1, i)) return false;
  }
  return true;
}

}  // namespace

SqlStatus sort_rows_by_sort_keys(RowTable& rows, std::span<const SortKey> keys, const core::CancelToken* cancel) {
  if (rows.empty()) return {};
  auto ordered = rows_already_ordered(rows.size(), cancel, [&](std::size_t i, std::size_t j) {
    return compare_rows_by_sort_keys(keys, rows[i], rows[j]) > 0;
  });
  if (!ordered) return std::unexpected(ordered.error());
  if (*ordered) return {};
  // The comparator reads the rows by position throughout the sort, so none may move until the
  // whole permutation is known.
  auto perm = sorted_positions(rows.size(), cancel, [&](std::size_t i, std::size_t j) {
    return compare_rows_by_sort_keys(keys, rows[i], rows[j]);
  });
  if (!perm) return std::unexpected(perm.error());
  if (auto s = check_cancel_flag(cancel); !s) return s;
  return apply_row_permutation(rows, *perm, cancel);
}

// Appends the folded bytes but not the key itself: the caller must store the result in
// keys.entries at the row's own index, where the comparison looks it up.
CollatedTextKeys::CollatedTextKey collated_text_key(const Value& v, Collation collation, CollatedTextKeys& keys,
                                                    std::string& scratch) {
  using Kind = CollatedTextKeys::Kind;
  if (v.is_null()) return {};
  if (!v.is(ValueKind::Text)) return {Kind::Unkeyed, 0, 0};
  const std::string_view folded = fold_text_for_collation(collation, v.as_text(), scratch);
  // The offset is taken before the append, so it marks where this text starts. An offset stays
  // valid when the buffer grows and reallocates, which a pointer would not.
  const CollatedTextKeys::CollatedTextKey key{Kind::Folded, keys.bytes.size(), folded.size()};
  keys.bytes.append(folded);
  return key;
}

std::weak_ordering compare_rows_on_encoded_key(const CollatedTextKeys& keys, const RowTable& rows, std::size_t column,
                                               const SortKeySpec& key, std::size_t a, std::size_t b) noexcept {
  using Kind = CollatedTextKeys::Kind;
  const auto& x = keys.entries[a];
  const auto& y = keys.entries[b];
  if (x.kind == Kind::Null || y.kind == Kind::Null) {
    if (x.kind == y.kind) return std::weak_ordering::equivalent;
    const bool null_first = key.nulls_first ? *key.nulls_first : !key.descending;
    return (x.kind == Kind::Null) == null_first ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  std::weak_ordering o = std::weak_ordering::equivalent;
  if (x.kind == Kind::Unkeyed || y.kind == Kind::Unkeyed) {
    // At least one side is not TEXT at this point, so no collation is needed and the original
    // values decide.
    o = Value::compare(rows[a][column], rows[b][column]);
  } else {
    const std::string_view bx(keys.bytes.data() + x.offset, x.length);
    const std::string_view by(keys.bytes.data() + y.offset, y.length);
    o = bx.compare(by) <=> 0;
  }
  return key.descending ? 0 <=> o : o;
}

// The positions must be distinct, because a row is moved out when it is visited. A shorter list
// also works: rows it does not name are dropped when the new table replaces the old one.
SqlStatus apply_row_permutation(RowTable& rows, std::span<const std::size_t> perm, const core::CancelToken* cancel) {
  RowTable out(rows.width());
  out.reserve(perm.size());
  // Undoes the moves made so far: row k of the new table came from position perm[k], so it returns
  // there. With perm 2, 0, 1 and two rows moved, they go back to positions 2 and 0, and row 1 was
  // not touched.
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
  if (core::cancelled(cancel)) return put_back();
  rows = std::move(out);
  return {};
}

namespace {

struct PrefixedPosition {
  std::uint64_t prefix = 0;
  std::size_t position = 0;
};

// The first key of every row as a 64-bit prefix whose order agrees with the
// key's order wherever two prefixes differ (equal prefixes leave the rows to
// the full comparison): INTEGERs with the sign bit flipped, BINARY TEXT by
// its first eight bytes, big-endian, zero-padded; NULLs at either end. None
// when the key holds other values, or both INTEGERs and TEXT.
std::optional<std::vector<PrefixedPosition>> first_key_prefixes(const RowTable& keys, const SortKeySpec& key) {
  enum class Kind : std::uint8_t { Unknown, Integer, Text };
  Kind kind = Kind::Unknown;
  const bool null_first = key.nulls_first ? *key.nulls_first : !key.descending;
  std::vector<PrefixedPosition> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Value& v = keys[i][0];
    std::uint64_t p = 0;
    if (v.is_null()) {
      // The NULL prefix is stored without the DESC inversion because null_first already accounts
      // for direction. It can tie with a real value: the smallest INTEGER also maps to 0 when
      // ascending.
      out[i] = {null_first ? 0 : ~std::uint64_t{0}, i};
      continue;
    }
    if (v.is(ValueKind::Integer) && kind != Kind::Text) {
      kind = Kind::Integer;
      // Flipping the sign bit makes unsigned order match signed order: -1 becomes
      // 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000.
      p = std::bit_cast<std::uint64_t>(v.as_integer()) ^ (std::uint64_t{1} << 63);
    } else if (v.is(ValueKind::Text) && key.collation == Collation::Binary && kind != Kind::Integer) {
      kind = Kind::Text;
      const std::string_view t = v.as_text();
      const std::size_t n = std::min<std::size_t>(t.size(), 8);
      // The first byte lands in the highest position, so "ab" gives 0x6162000000000000 and sorts
      // below "abc". Padding makes "ab" tie with "ab" plus a zero byte, and longer texts can share
      // eight bytes; the full comparison separates them.
      for (std::size_t b = 0; b < 8; ++b) p = (p << 8) | (b < n ? static_cast<std::uint8_t>(t[b]) : 0u);
    } else {
      return std::nullopt;
    }
    // Complementing reverses the unsigned order and keeps equal prefixes equal.
    out[i] = {key.descending ? ~p : p, i};
  }
  return out;
}

}  // namespace

SqlResult<std::vector<std::size_t>> sorted_key_row_positions(const RowTable& keys, std::span<const SortKeySpec> specs,
                                                             const core::CancelToken* cancel) {
  auto full = [&](std::size_t i, std::size_t j) { return compare_rows_by_order_items(keys[i], keys[j], specs); };
  // The empty test guards specs[0]. Without keys, the full comparison finds all rows equivalent
  // and the stable sort keeps the input order.
  auto prefixed = specs.empty() ? std::nullopt : first_key_prefixes(keys, specs[0]);
  if (!prefixed) return sorted_positions(keys.size(), cancel, full);
  // A NULL whose prefix ties with a value's falls to the full comparison too.
  auto less = [&](const PrefixedPosition& a, const PrefixedPosition& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return full(a.position, b.position) < 0;
  };
  std::span<PrefixedPosition> elems(*prefixed);
  if (auto s = stable_sort_elements(elems, less, cancel); !s) return std::unexpected(s.error());
  std::vector<std::size_t> out(elems.size());
  for (std::size_t i = 0; i < elems.size(); ++i) out[i] = elems[i].position;
  return out;
}

SqlStatus sort_rows_cancellable(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs,
                                const core::CancelToken* cancel) {
  if (rows.empty()) return {};
  const RowTable& k = keys ? *keys : rows;
  // The rows, their keys and the order being built are the sort's working memory.
  WorkMemoryLease memory;
  if (auto s = memory.charge_rows(rows); !s) return s;
  if (keys) {
    if (auto s = memory.charge_rows(*keys); !s) return s;
  }
  // Two size_t per row: 1000 rows charge 16000 bytes where size_t has 8. The charges come before
  // any row moves, so a refused one leaves the tables untouched.
  if (auto s = memory.charge(rows.size() * 2 * sizeof(std::size_t)); !s) return s;
  auto ordered = rows_already_ordered(rows.size(), cancel, [&](std::size_t i, std::size_t j) {
    return compare_rows_by_order_items(k[i], k[j], specs) > 0;
  });
  if (!ordered) return std::unexpected(ordered.error());
  if (*ordered) return {};
  // Rows stay in their input order when the sort is cancelled.
  auto perm = sorted_key_row_positions(k, specs, cancel);
  if (!perm) return std::unexpected(perm.error());
  if (auto s = check_cancel_flag(cancel); !s) return s;
  // If this is cancelled, the rows are restored and the key rows have not moved yet, so the two
  // tables still match.
  if (auto s = apply_row_permutation(rows, *perm, cancel); !s) return s;
  // The rows are in place; their key rows follow without another poll.
  if (keys) return apply_row_permutation(*keys, *perm, nullptr);
  return {};
}

SqlStatus select_top_keyed_rows(RowTable& rows, RowTable* keys, std::span<const SortKeySpec> specs, std::size_t keep,
                                const core::CancelToken* cancel) {
  const RowTable& kr = keys ? *keys : rows;
  // Starting from the identity makes an index equal to its input position, which is what the
  // selection uses to break ties.
  std::vector<std::size_t> perm(rows.size());
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  auto cmp = [&](std::size_t i, std::size_t j) { return compare_rows_by_order_items(kr[i], kr[j], specs); };
  if (auto s = select_top_indices(std::span<std::size_t>(perm), keep, cmp, cancel); !s) return s;
  const std::span<const std::size_t> front(perm.data(), keep);
  if (auto s = apply_row_permutation(rows, front, cancel); !s) return s;
  if (keys) return apply_row_permutation(*keys, front, nullptr);
  return {};
}

std::weak_ordering compare_sort_key_values(const Value& a, const Value& b, const SortKeySpec& key) noexcept {
  return compare_key_values(a, b, key.descending, key.nulls_first, key.collation);
}

std::weak_ordering compare_topk_candidates(const TopkCandidate& a, const TopkCandidate& b) noexcept {
  return compare_key_values(a.sort_value, b.sort_value, a.descending, a.nulls_first, a.collation);
}

// Passing no flag leaves nothing to interrupt the sort, hence the void return.
void sort_topk_candidates(std::vector<TopkCandidate>& list) {
  (void)stable_sort_cancellable(list, nullptr, compare_topk_candidates);  // cannot fail without a flag
}

void sort_topk_candidate_indices(std::span<std::size_t> run, std::span<const TopkCandidate> list) {
  stable_sort_position_run(run, [&](std::size_t i, std::size_t j) { return compare_topk_candidates_by_index(list, i, j); });
}

SqlStatus order_topk_candidates(std::vector<TopkCandidate>& list, const core::CancelToken* cancel) {
  return stable_sort_cancellable(list, cancel, compare_topk_candidates);
}

SqlStatus sort_vector_topk_candidates(std::vector<VectorTopkCandidate>& list, const core::CancelToken* cancel) {
  return stable_sort_cancellable(list, cancel, compare_vector_topk_candidates);
}

SqlStatus sort_ann_topk_candidates(std::vector<AnnTopkCandidate>& list, const core::CancelToken* cancel) {
  return stable_sort_cancellable(list, cancel, compare_ann_topk_candidates);
}

// Only the positions move. Keys 7, 3, 7 with run 0, 1, 2 give 1, 0, 2.
void sort_join_key_entry_positions(std::span<std::size_t> run, std::span<const JoinKeyEntry> entries) {
  stable_sort_position_run(run,
                           [&](std::size_t i, std::size_t j) { return compare_join_key_entries(entries[i], entries[j]); });
}

// Equal keys keep the order in which they arrive, so entries must be supplied in ascending row
// position for that order to hold afterwards.
SqlStatus sort_join_key_entries(std::vector<JoinKeyEntry>& entries, const core::CancelToken* cancel) {
  return stable_sort_cancellable(entries, cancel, compare_join_key_entries);
}

// Order keys 5, 9, 9 with row keys 1, 7, 3 turn positions 0, 1, 2 into 2, 1, 0: the larger order
// key leads, and row key 3 goes before 7.
void sort_ranked_hit_positions(std::span<std::size_t> positions, std::span<const RankedHit> hits) {
  stable_sort_position_run(positions, [&](std::size_t i, std::size_t j) { return compare_ranked_hits(hits[i], hits[j]); });
}

SqlStatus order_ranked_hits(std::span<std::size_t> positions, const core::CancelToken* cancel,
                            std::span<const RankedHit> hits) {
  if (cancel == nullptr) {
    sort_ranked_hit_positions(positions, hits);
    return {};
  }
  return sort_positions_cancellable(positions, cancel,
                                    [&](std::size_t i, std::size_t j) { return compare_ranked_hits(hits[i], hits[j]); });
}

}  // namespace quorvel::sql
