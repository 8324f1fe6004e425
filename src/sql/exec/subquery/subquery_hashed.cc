/*
 * Indexes inner rows of keyed subqueries by their key columns and answers probes against those
 * indexes. A build copies the key columns into join keys and hands the rows, or a chosen subset of
 * positions, to the join hash table. A probe then asks that table for candidates and confirms them
 * by comparing the key values. The index stores positions rather than rows, so the row table given
 * to a probe must be the one the index was built from.
 */
#include "sql/exec/subquery/subquery_hashed.h"

#include <set>

#include "sql/eval/eval.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/scan_column.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

namespace {

// The source borrows both the row table and the index's position list, so neither may move or die
// while it is in use. An absent list stands for all rows, whereas an empty list stands for none.
JoinBuildSource source_of(const HashedRowIndex& index, const RowTable& rows) {
  if (!index.positions) return {&rows, std::nullopt};
  return {&rows, std::span<const std::uint64_t>(*index.positions)};
}

// Tuples equal value by value with the same kinds: 1 and 1.0 stay apart.
struct SameKindLess {
  // Kinds are compared before values, which is what separates 1 from 1.0. No collation is passed,
  // so two texts that are equal only under a key's collation also stay apart, and the hashed index
  // has to bring them together later.
  bool operator()(std::span<const Value> a, std::span<const Value> b) const noexcept {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i].kind() != b[i].kind()) return a[i].kind() < b[i].kind();
      const auto c = Value::compare(a[i], b[i]);
      if (c != 0) return c < 0;
    }
    return a.size() < b.size();
  }
};

// Candidate positions of one probe, fast path or the converting slow path.
SqlResult<std::span<const std::uint64_t>> candidates(HashedRowIndex& index, const RowTable& rows,
                                                     std::span<const Value> probe, InterruptCheck& check,
                                                     std::vector<std::uint64_t>& scratch) {
  // The returned span may view the index or `scratch`, so the caller keeps both alive and
  // untouched while it walks the positions.
  JoinCandidates c = lookup_join_candidates(index.table, probe, index.keys);
  if (!c.needs_slow_path) return c.positions;
  return lookup_join_candidates_slow(index.table, probe, index.keys, source_of(index, rows), check, scratch);
}

}  // namespace

// An integer key must start with the integer tag byte, and the number is decoded from the bytes
// after it. Other key types are decoded with their tag included. A value slot leaves the switch
// and is read from the record, where an absent cell yields a default Value instead of an error.
SqlResult<Value> read_stored_column(const StoredColumnSlot& slot, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> record) {
  switch (slot.kind) {
    case StoredColumnSlot::Kind::KeyInteger: {
      if (key.empty() || key[0] != static_cast<std::uint8_t>(KeyTag::Integer)) {
        return sql_fail(SqlError::invalid_value("not an integer key"));
      }
      auto v = decode_key_integer(key.subspan(1));
      if (!v) return std::unexpected(std::move(v.error()));
      return Value::integer(v->value);
    }
    case StoredColumnSlot::Kind::KeyOther: {
      auto v = decode_tagged_value(key);
      if (!v) return std::unexpected(std::move(v.error()));
      return std::move(v->value);
    }
    case StoredColumnSlot::Kind::ValueSlot: break;
  }
  auto cell = decode_row_column(record, slot.record_position);
  if (!cell) return std::unexpected(std::move(cell.error()));
  if (cell->absent) return Value();
  return materialize_value(cell->cell);
}

// Pairs probe value i with row column keys[i].position. For example, keys at columns 3 and 1 give
// the pairs (0, 3) and (1, 1), so a probe must list its values in key order.
SqlResult<HashedRowIndex> build_hashed_row_index(const RowTable& rows, std::span<const KeyColumn> keys,
                                                 std::optional<std::vector<std::uint64_t>> positions,
                                                 const core::CancelToken* cancel) {
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  HashedRowIndex index;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    index.keys.pairs.push_back({i, static_cast<std::size_t>(keys[i].position), true});
    index.keys.collations.push_back(keys[i].collation);
  }
  index.keys.all_consumed = true;
  if (positions) positions->shrink_to_fit();
  // The positions must be stored before the table is built, because source_of reads them from the
  // index. Otherwise all rows would be hashed.
  index.positions = std::move(positions);
  InterruptCheck check(cancel);
  auto t = build_join_hash_table(source_of(index, rows), index.keys, check);
  if (!t) return std::unexpected(std::move(t.error()));
  index.table = std::move(*t);
  return index;
}

// The rows move into the set first, so that the index is built over the table that will be probed
// with it.
SqlResult<HashedRowSet> build_hashed_row_set(RowTable rows, std::span<const KeyColumn> keys,
                                             const core::CancelToken* cancel) {
  HashedRowSet set;
  set.rows = std::move(rows);
  auto index = build_hashed_row_index(set.rows, keys, std::nullopt, cancel);
  if (!index) return std::unexpected(std::move(index.error()));
  set.index = std::move(*index);
  return set;
}

// `out` is cleared before anything can fail, and on an error it may hold part of the matches.
// Callers use it only after success.
SqlStatus find_matching_inner_rows(HashedRowIndex& index, const RowTable& rows, std::span<const Value> probe,
                                   const core::CancelToken* cancel, std::vector<std::uint64_t>& out) {
  out.clear();
  if (auto c = check_cancel_flag(cancel); !c) return c;
  InterruptCheck check(cancel);
  std::vector<std::uint64_t> scratch;
  auto found = candidates(index, rows, probe, check, scratch);
  if (!found) return std::unexpected(std::move(found.error()));
  for (std::uint64_t p : *found) {
    if (auto s = interrupt_step(check); !s) return s;
    // The table lookup only proposes candidates. This comparison under the index's collations
    // decides whether the keys are equal.
    auto eq = join_keys_equal(probe, rows.row(static_cast<std::size_t>(p)), index.keys);
    if (!eq) return std::unexpected(std::move(eq.error()));
    if (*eq) out.push_back(p);
  }
  return {};
}

// Does the same work as find_matching_inner_rows but stops at the first equal row, for callers
// that need no positions.
SqlResult<bool> probe_hashed_row_index(HashedRowIndex& index, const RowTable& rows, std::span<const Value> probe,
                                       const core::CancelToken* cancel) {
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  InterruptCheck check(cancel);
  std::vector<std::uint64_t> scratch;
  auto found = candidates(index, rows, probe, check, scratch);
  if (!found) return std::unexpected(std::move(found.error()));
  for (std::uint64_t p : *found) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    auto eq = join_keys_equal(probe, rows.row(static_cast<std::size_t>(p)), index.keys);
    if (!eq) return std::unexpected(std::move(eq.error()));
    if (*eq) return true;
  }
  return false;
}

// Outer values are substituted into the terms once per outer row, so the loop evaluates
// expressions over the inner row alone. With no terms, the first candidate is enough for true.
SqlResult<bool> exists_matching_candidate(std::span<const Expr> terms, const ColumnMap& inner_map,
                                          const RowTable& rows, std::span<const std::uint64_t> candidates,
                                          std::span<const Value> outer_row, const ColumnMap& outer_map,
                                          const OuterTableRef& outer, const core::CancelToken* cancel) {
  if (candidates.empty()) return false;
  std::vector<Expr> bound;
  bound.reserve(terms.size());
  for (const Expr& t : terms) bound.push_back(bind_outer_values(t, outer_row, outer_map, inner_map, outer));
  const RowEvalEnv env{{}, cancel};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto c = check_cancel_every_256(i, cancel); !c) return std::unexpected(c.error());
    const auto row = rows.row(static_cast<std::size_t>(candidates[i]));
    bool all = true;
    for (const Expr& t : bound) {
      auto v = eval_over_row(t, row, inner_map, env);
      if (!v) return std::unexpected(std::move(v.error()));
      // One term that is not true rejects this candidate, and the search goes on with the next
      // one.
      if (!value_is_true(*v)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Output column i holds keys[i], whatever its position in the source row: keys at columns 3 and 1
// turn a row into (row[3], row[1]). Indexes over the result must therefore use positions 0, 1 and
// so on.
SqlResult<RowTable> collect_distinct_key_tuples(const RowTable& rows, std::span<const KeyColumn> keys,
                                                const core::CancelToken* cancel) {
  RowTable out(keys.size());
  std::set<std::vector<Value>, SameKindLess> seen;
  std::vector<Value> tuple;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto c = check_cancel_every_256(i, cancel); !c) return std::unexpected(c.error());
    tuple.clear();
    for (const KeyColumn& k : keys) tuple.push_back(rows.row(i)[static_cast<std::size_t>(k.position)]);
    if (seen.insert(tuple).second) out.append_row(tuple);
  }
  return out;
}

// Expects tuples of k key values followed by one value. With k = 1, the tuples (1, 'a'), (1,
// NULL), (2, 'b') give prefix rows 0 and 2, NULL row 1, and value rows 0 and 2.
SqlResult<KeyedInSet> index_keyed_in_set(RowTable tuples, std::span<const Collation> key_collations,
                                         Collation value_collation, const core::CancelToken* cancel) {
  const std::size_t k = key_collations.size();
  std::vector<std::uint64_t> first_rows, null_rows;
  // Holds views into `tuples` rather than copies, so the tuples must not change while this set is
  // still being filled.
  std::set<std::span<const Value>, SameKindLess> prefixes;
  for (std::size_t r = 0; r < tuples.size(); ++r) {
    if (auto c = check_cancel_every_256(r, cancel); !c) return std::unexpected(c.error());
    const auto row = tuples.row(r);
    if (prefixes.insert(row.first(k)).second) first_rows.push_back(r);
    if (row[k].is_null()) null_rows.push_back(r);
  }
  // Without NULL values the list stays absent, which indexes all rows without storing their
  // positions.
  std::optional<std::vector<std::uint64_t>> value_rows;
  if (!null_rows.empty()) {
    value_rows.emplace();
    for (std::size_t r = 0; r < tuples.size(); ++r) {
      if (auto c = check_cancel_every_256(r, cancel); !c) return std::unexpected(c.error());
      if (!tuples.row(r)[k].is_null()) value_rows->push_back(r);
    }
  }
  std::vector<KeyColumn> keys;
  for (std::size_t i = 0; i < k; ++i) keys.push_back({i, key_collations[i]});
  KeyedInSet set;
  // All three indexes refer to positions in this one table, so it is put in place before the first
  // of them is built.
  set.rows = std::move(tuples);
  auto prefix = build_hashed_row_index(set.rows, keys, std::move(first_rows), cancel);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto nulls = build_hashed_row_index(set.rows, keys, std::move(null_rows), cancel);
  if (!nulls) return std::unexpected(std::move(nulls.error()));
  // The value column joins the keys only now: the prefix and NULL indexes are probed with k
  // values, the value index with k + 1.
  keys.push_back({k, value_collation});
  auto values = build_hashed_row_index(set.rows, keys, std::move(value_rows), cancel);
  if (!values) return std::unexpected(std::move(values.error()));
  set.prefix_index = std::move(*prefix);
  set.null_value_index = std::move(*nulls);
  set.value_index = std::move(*values);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  return set;
}

}  // namespace quorvel::sql
