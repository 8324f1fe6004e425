#pragma once
// Inner rows of keyed subqueries hashed on their correlation columns, and the
// probes that answer one outer row: key existence, the candidate rows of a
// key, and whether a candidate satisfies the subquery's other outer terms.
// Keys compare under their collations; a NULL key never matches.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/exec/join/join_hash_table.h"
#include "sql/exec/subquery/subquery_correlation.h"

namespace quorvel::sql {

// A join hash table over rows held elsewhere (the holder keeps them
// unchanged while the index lives). Probe value i meets row column
// keys.pairs[i].right.
struct HashedRowIndex {
  EquiJoinKeys keys;
  JoinHashTable table;
  std::optional<std::vector<std::uint64_t>> positions;  // absent: every row
};

struct HashedRowSet {
  RowTable rows;
  HashedRowIndex index;
};

// Per correlation key its values: tuples of k key values then the
// subquery's value, with three indexes over them.
struct KeyedInSet {
  RowTable rows;
  HashedRowIndex prefix_index;      // one tuple per distinct key
  HashedRowIndex null_value_index;  // tuples whose value is NULL
  HashedRowIndex value_index;       // non-NULL values, key then value
};

// Where one column of a stored row can be read without decoding the row:
// the key of a one-column primary key (INTEGER or another type), or a slot
// of the value record.
struct StoredColumnSlot {
  enum class Kind : std::uint8_t { KeyInteger, KeyOther, ValueSlot };
  Kind kind = Kind::ValueSlot;
  std::uint16_t record_position = 0;
};

SqlResult<Value> read_stored_column(const StoredColumnSlot& slot, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> record);

SqlResult<HashedRowIndex> build_hashed_row_index(const RowTable& rows, std::span<const KeyColumn> keys,
                                                 std::optional<std::vector<std::uint64_t>> positions,
                                                 const core::CancelToken* cancel);
SqlResult<HashedRowSet> build_hashed_row_set(RowTable rows, std::span<const KeyColumn> keys,
                                             const core::CancelToken* cancel);

SqlResult<bool> probe_hashed_row_index(HashedRowIndex& index, const RowTable& rows, std::span<const Value> probe,
                                       const core::CancelToken* cancel);
inline SqlResult<bool> probe_hashed_row_set(HashedRowSet& set, std::span<const Value> probe,
                                            const core::CancelToken* cancel) {
  return probe_hashed_row_index(set.index, set.rows, probe, cancel);
}
// Positions of the rows whose key columns equal the probe, in candidate order.
SqlStatus find_matching_inner_rows(HashedRowIndex& index, const RowTable& rows, std::span<const Value> probe,
                                   const core::CancelToken* cancel, std::vector<std::uint64_t>& out);

// Whether one candidate row satisfies every outer-referencing term bound to the outer row.
SqlResult<bool> exists_matching_candidate(std::span<const Expr> terms, const ColumnMap& inner_map,
                                          const RowTable& rows, std::span<const std::uint64_t> candidates,
                                          std::span<const Value> outer_row, const ColumnMap& outer_map,
                                          const OuterTableRef& outer, const core::CancelToken* cancel);

// The distinct tuples of the rows' key columns, in first-seen order.
SqlResult<RowTable> collect_distinct_key_tuples(const RowTable& rows, std::span<const KeyColumn> keys,
                                                const core::CancelToken* cancel);
SqlResult<KeyedInSet> index_keyed_in_set(RowTable tuples, std::span<const Collation> key_collations,
                                         Collation value_collation, const core::CancelToken* cancel);

}  // namespace quorvel::sql
