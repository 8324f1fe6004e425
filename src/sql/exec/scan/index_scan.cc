/*
 * Decides what each entry of an ordered index walk means for a query, working on key bytes handed
 * in by the caller. A walk that fetches rows passes its entries to collect_index_entry, which
 * gathers primary keys in IndexScanState; an index-only count uses count_index_key and
 * IndexKeyCount instead. Both need entries in key order, since Stop means that no later entry can
 * match or, when collecting, that the batch is full. The conjunct functions tell which parts of a
 * WHERE the path's bounds already enforce, and intersect_posting_lists merges sorted key lists.
 */
#include "sql/exec/scan/index_scan.h"

#include <algorithm>
#include <cstring>

#include "sql/exec/plan/planner.h"
#include "sql/exec/sort/sort.h"

namespace quorvel::sql {

namespace {

// Bytewise over the common length, then the shorter first.
int compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty span may hold a null pointer, which memcmp must not be given even for a length of
  // zero.
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

SqlStatus poll(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return {};
}

}  // namespace

// The start key is inclusive even for ">": for b > 5 it is the key of b = 5, so entries equal to
// the bound still turn up and are passed over by check_index_range or count_index_key. Several
// lower bounds reduce to the greatest, as an entry must meet them all.
std::optional<ByteBuffer> encode_scan_bound(std::span<const std::uint8_t> prefix, std::span<const KeyBound> bounds) {
  std::optional<ByteBuffer> best;
  for (const auto& [op, v] : bounds) {
    if (op != BinaryOpKind::Gt && op != BinaryOpKind::GtEq) continue;
    ByteBuffer cand(prefix.begin(), prefix.end());
    encode_key_value(v, cand);
    if (!best || compare_bytes(cand, *best) >= 0) best = std::move(cand);
  }
  return best;
}

// Steps over the leading parts by decoding them, then compares the next part by value. A failed
// upper bound gives Stop, a failed lower bound PassOver: for b > 5 AND b < 9, a 5 is passed over,
// a 7 is in range and a 9 ends the walk.
SqlResult<IndexEntryStep> check_index_range(std::span<const std::uint8_t> key, std::uint64_t prefix_len,
                                            std::span<const KeyBound> bounds, std::uint64_t part_count) {
  if (bounds.empty() || part_count < prefix_len + 1) return IndexEntryStep::InRange;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < prefix_len; ++i) {
    auto d = decode_tagged_value(key.subspan(at));
    if (!d) return std::unexpected(std::move(d.error()));
    at += d->consumed;
  }
  auto d = decode_tagged_value(key.subspan(at));
  if (!d) return std::unexpected(std::move(d.error()));
  // Kept as a flag rather than returned at once, because a later bound in the list may still call
  // for Stop, which wins.
  bool pass_over = false;
  for (const auto& [op, bound] : bounds) {
    const auto o = Value::compare_general(d->value, bound);
    switch (op) {
      case BinaryOpKind::Lt:
        if (!(o < 0)) return IndexEntryStep::Stop;
        break;
      case BinaryOpKind::LtEq:
        if (o > 0) return IndexEntryStep::Stop;
        break;
      case BinaryOpKind::Gt: pass_over = pass_over || !(o > 0); break;
      case BinaryOpKind::GtEq: pass_over = pass_over || o < 0; break;
      default: break;
    }
  }
  return pass_over ? IndexEntryStep::PassOver : IndexEntryStep::InRange;
}

SqlResult<std::span<const std::uint8_t>> extract_index_pk(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> value, bool unique,
                                                          std::uint64_t part_count, std::uint64_t pk_count) {
  // A unique entry with a non-empty value carries the primary key there; with an empty value it is
  // read from the key, as for a non-unique index.
  if (unique && !value.empty()) return value;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < part_count; ++i) {
    auto d = decode_tagged_value(key.subspan(at));
    if (!d) return std::unexpected(std::move(d.error()));
    at += d->consumed;
  }
  // The primary-key values follow the key parts, already in key encoding.
  const std::size_t start = at;
  // Decoded only to find where the values end: with key parts of 3 and 5 bytes and one primary-key
  // value of 4, start is 8, at ends at 12 and the result is bytes 8 to 11.
  for (std::uint64_t i = 0; i < pk_count; ++i) {
    auto d = decode_tagged_value(key.subspan(at));
    if (!d) return std::unexpected(std::move(d.error()));
    at += d->consumed;
  }
  return key.subspan(start, at - start);
}

// Neither s.keys nor s.resume_key is reset here, so a caller going on after a full batch must
// clear the keys first, or the next entry collected would end the batch again. Stop stands for
// both the end of the range and a full batch; the size of s.keys against batch_size tells them
// apart.
SqlResult<CollectStep> collect_index_entry(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                           IndexScanState& s) {
  const ByteBuffer& prefix = s.path->eq_key;
  // Entries that share the equality prefix lie together in key order, so the first one without it
  // ends the walk.
  if (key.size() < prefix.size() || (!prefix.empty() && std::memcmp(key.data(), prefix.data(), prefix.size()) != 0)) {
    return CollectStep::Stop;
  }
  // A walk restarted at resume_key meets that entry again; passing over the exact match keeps its
  // primary key from being collected twice.
  if (s.resume_key && compare_bytes(key, *s.resume_key) == 0) return CollectStep::PassOver;
  auto range = check_index_range(key, s.path->eq_count, s.path->bounds, s.part_count);
  if (!range) return std::unexpected(std::move(range.error()));
  if (*range == IndexEntryStep::Stop) return CollectStep::Stop;
  if (*range == IndexEntryStep::PassOver) return CollectStep::PassOver;
  auto pk = extract_index_pk(key, value, s.path->unique, s.part_count, s.pk_count);
  if (!pk) return std::unexpected(std::move(pk.error()));
  s.keys.push(*pk);
  // Tested after the push, so a full batch holds at least one key even when batch_size is 0.
  if (s.batch_size && s.keys.size() >= *s.batch_size) {
    s.resume_key = ByteBuffer(key.begin(), key.end());
    return CollectStep::Stop;
  }
  return CollectStep::Continue;
}

std::uint64_t index_part_count(const TableSchema& table, const AccessPath::IndexScan& path) {
  for (const IndexDef& ix : table.indexes()) {
    if (ascii_equal_ignore_case(ix.name, path.index_name)) return ix.key_parts.size();
  }
  return path.key_columns.size();
}

namespace {

// Sorts the conjuncts of `where` into those an IndexScan's equality prefix
// and range bounds enforce and the rest (`rest`, in their order). False when
// the path cannot be trusted for them: a prefix column without exactly one
// "=" among them, a range bound without its comparison, an interval key.
bool split_by_index_bounds(const TableSchema& table, const Expr& where, const AccessPath::IndexScan& p,
                           std::span<const Value> params, std::vector<const Expr*>& rest) {
  if (index_part_count(table, p) < p.eq_count || p.key_columns.size() < p.eq_count) return false;
  std::vector<std::size_t> equalities;
  std::size_t ranges = 0;
  const auto prefix = std::span(p.key_columns).first(p.eq_count);
  for (const Expr* term : split_conjuncts(where)) {
    auto c = classify_column_comparison(*term, table, params);
    // A term that is no column comparison, or compares with NULL, is not matched to a bound and
    // stays for the row filter.
    if (!c || c->constant.is_null()) {
      rest.push_back(term);
      continue;
    }
    // Interval keys are normalised to their length, which "=" does not follow.
    if (column_key_normalization(table.columns()[c->column]) == Collation::IntervalLength) return false;
    if (c->op == BinaryOpKind::Eq) {
      if (std::find(prefix.begin(), prefix.end(), c->column) == prefix.end()) {
        rest.push_back(term);
        continue;
      }
      // The prefix holds one value per column, so with a = 1 AND a = 2 one of the two would go
      // unenforced.
      if (std::find(equalities.begin(), equalities.end(), c->column) != equalities.end()) return false;
      equalities.push_back(c->column);
    } else if (p.key_columns.size() > p.eq_count && p.key_columns[p.eq_count] == c->column) {
      ++ranges;
    } else {
      rest.push_back(term);
    }
  }
  // For key (a, b) with eq_count 1 and two bounds, a = 1 AND b > 5 AND b < 9 AND c = 3 gives one
  // equality, two ranges and c = 3 in rest, so the split holds. With only one bound in the path,
  // the two ranges would not match it and the result is false; rest is then of no use.
  return equalities.size() == p.eq_count && ranges == p.bounds.size();
}

}  // namespace

bool where_covered_by_index_bounds(const TableSchema& table, const Expr* where, const AccessPath& path,
                                   std::span<const Value> params) {
  const auto* p = path.get_if<AccessPath::IndexScan>();
  if (!p || where == nullptr) return false;
  std::vector<const Expr*> rest;
  return split_by_index_bounds(table, *where, *p, params, rest) && rest.empty();
}

// No value means the whole WHERE must still be tested; an empty list means nothing is left to
// test. index_rows_need_no_filter depends on that difference.
std::optional<std::vector<const Expr*>> index_residual_conjuncts(const TableSchema& table, const Expr* where,
                                                                 const AccessPath& path,
                                                                 std::span<const Value> params) {
  const auto* p = path.get_if<AccessPath::IndexScan>();
  if (!p || where == nullptr) return std::nullopt;
  // Entries with a NULL range column sort first and come through an upper
  // bound alone (check_index_range); only a lower bound passes over them.
  const bool nulls_excluded =
      p->bounds.empty() || std::any_of(p->bounds.begin(), p->bounds.end(), [](const KeyBound& b) {
        return b.first == BinaryOpKind::Gt || b.first == BinaryOpKind::GtEq;
      });
  std::vector<const Expr*> rest;
  if (!nulls_excluded || !split_by_index_bounds(table, *where, *p, params, rest)) return std::nullopt;
  return rest;
}

bool index_rows_need_no_filter(const TableSchema& table, const Expr* where, const AccessPath& path,
                               std::span<const Value> params) {
  auto rest = index_residual_conjuncts(table, where, path, params);
  return rest && rest->empty();
}

// Encodes the bounds once, without the prefix, so that count_index_key can compare bytes instead
// of decoding each key. A ">=" bound is not kept, because the walk already starts at it; of the
// ">" bounds only the greatest matters, as entries equal to a smaller one lie before the start.
IndexKeyCount index_key_count_state(const AccessPath::IndexScan& path, std::uint64_t part_count) {
  IndexKeyCount st;
  st.prefix = path.eq_key;
  st.ranged = !path.bounds.empty() && path.eq_count < part_count;
  for (const auto& [op, v] : path.bounds) {
    ByteBuffer enc;
    encode_key_value(v, enc);
    if (op == BinaryOpKind::Gt) {
      if (!st.excluded_lower || compare_bytes(enc, *st.excluded_lower) > 0) st.excluded_lower = std::move(enc);
    } else if (op == BinaryOpKind::Lt || op == BinaryOpKind::LtEq) {
      st.upper_bounds.emplace_back(std::move(enc), op == BinaryOpKind::LtEq);
    }
  }
  return st;
}

CountStep count_index_key(IndexKeyCount& st, std::span<const std::uint8_t> key) {
  const ByteBuffer& prefix = st.prefix;
  if (key.size() < prefix.size() || (!prefix.empty() && std::memcmp(key.data(), prefix.data(), prefix.size()) != 0)) {
    return CountStep::Stop;
  }
  if (st.ranged) {
    const auto rest = key.subspan(prefix.size());
    auto starts_with = [&rest](const ByteBuffer& b) {
      return rest.size() >= b.size() && (b.empty() || std::memcmp(rest.data(), b.data(), b.size()) == 0);
    };
    // NULL satisfies no range comparison, but its entries sort first, so the walk goes on to those
    // that may count.
    if (!rest.empty() && rest[0] == static_cast<std::uint8_t>(KeyTag::Null)) return CountStep::Continue;
    if (st.excluded_lower && starts_with(*st.excluded_lower)) return CountStep::Continue;
    for (const auto& [bound, inclusive] : st.upper_bounds) {
      // The rest of the key may run on past the range part, so equality with the bound shows as a
      // shared beginning. This test must come first: compare_bytes ranks the longer key higher and
      // would end b <= 9 at the first 9.
      if (starts_with(bound)) {
        if (!inclusive) return CountStep::Stop;
      } else if (compare_bytes(rest, bound) > 0) {
        return CountStep::Stop;
      }
    }
  }
  ++st.count;
  return CountStep::Continue;
}

SqlResult<KeyList> intersect_posting_lists(std::vector<KeyList> lists, const core::CancelToken* cancel) {
  if (lists.empty()) return KeyList();
  if (auto c = poll(cancel); !c) return std::unexpected(c.error());
  if (auto s = sort_posting_lists(lists, cancel); !s) return std::unexpected(s.error());
  // Starting from the shortest list keeps the intermediate result no longer than that list, and
  // the loop ends as soon as it is empty.
  KeyList run = std::move(lists[0]);
  KeyList next;
  for (std::size_t li = 1; li < lists.size() && !run.empty(); ++li) {
    if (li % 256 == 0) {
      if (auto c = poll(cancel); !c) return std::unexpected(c.error());
    }
    const KeyList& other = lists[li];
    next.clear();
    std::size_t i = 0, j = 0, steps = 0;
    while (i < run.size() && j < other.size()) {
      // With steps starting at 0, each merge polls before its first comparison and then every 256
      // steps.
      if (steps++ % 256 == 0) {
        if (auto c = poll(cancel); !c) return std::unexpected(c.error());
      }
      const int c = compare_bytes(run[i], other[j]);
      if (c < 0) {
        ++i;
      } else if (c > 0) {
        ++j;
      } else {
        // Equal keys come out next to each other, so comparing with the last one pushed is enough
        // to drop repeats: a, a against a, a gives one a.
        if (next.empty() || compare_bytes(next.back(), run[i]) != 0) next.push(run[i]);
        ++i;
        ++j;
      }
    }
    std::swap(run, next);
  }
  return run;
}

}  // namespace quorvel::sql
