#pragma once
// One join step: the rows produced so far (left, consumed) combined with the
// rows of the next source (right, hashed) under one JOIN clause, in
// left-major order, with residual ON terms and null extension. A join on one
// INTEGER key pair takes a merge or integer-map path without value hashing.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "sql/exec/join/join_hash_table.h"
#include "sql/values/row_table.h"
#include "sql/parser/expr.h"
#include "sql/values/eval_context.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

using JoinType = JoinKind;

// One output column of the last join step: a position within its input.
struct JoinColumnRef {
  std::size_t position = 0;
  bool right = false;
};

struct JoinProjection {
  std::vector<JoinColumnRef> refs;
  std::size_t leading_left = 0;
  bool compactable = false;
  bool distinct = true;
};

struct JoinStepInput {
  const JoinClause* clause = nullptr;
  std::span<const ColumnSpec> combined;  // left then right columns, named qualifier.column
  // The left rows ascend strictly on this column (the FROM table's one-column key).
  std::optional<std::size_t> left_ordered_key;
  const JoinProjection* projection = nullptr;  // ignored unless every ON term is a key pair
  const EquiJoinKeys* keys = nullptr;
  const core::CancelToken* cancel = nullptr;
  const InputSlotSource* slots = nullptr;  // answers subquery slots of the ON condition
};

SqlResult<RowTable> execute_join(RowTable left, const RowTable& right, const JoinStepInput& in);

// The hash-join step over a table built for `right`. The slow probe's
// lazily built indexes go into `table` itself.
SqlResult<RowTable> execute_hash_join(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                      JoinHashTable& table, InterruptCheck& check);
// The same over a table shared with other executions (a cached one): it is
// never written; a probe that needs the slow path works on a private copy.
SqlResult<RowTable> execute_hash_join_shared(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                             const JoinHashTable& table, InterruptCheck& check);

// Right-row positions per 64-bit key, each list in right-table order.
using IntegerKeyMap = std::unordered_map<std::int64_t, PositionList>;

// Declined: a key is neither INTEGER nor NULL; nothing was touched.
struct JoinDeclined {};
using IntegerJoinOutcome = std::variant<RowTable, JoinDeclined>;
SqlResult<IntegerJoinOutcome> execute_integer_key_join(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                                       InterruptCheck& check);

// The map of the right rows' single keys (NULL keys left out); declined at
// the first key that is neither NULL nor INTEGER.
SqlResult<std::variant<IntegerKeyMap, JoinDeclined>> build_integer_key_map(const RowTable& right, std::size_t column,
                                                                          InterruptCheck& check);
// Single-key step through a prebuilt map of the right rows; every left key
// must be NULL or INTEGER. Outer joins are padded.
SqlResult<RowTable> execute_integer_map_join(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                             const IntegerKeyMap& map, InterruptCheck& check);
// Single-key INNER step whose left rows ascend on their INTEGER (or NULL)
// key: a walk of both sides in key order, right rows sorted stably by key
// unless they already come in order. Declined at a right key that is neither
// NULL nor INTEGER.
SqlResult<IntegerJoinOutcome> execute_merge_join(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                                 InterruptCheck& check);
// Whether every left row's key at `column` is NULL or INTEGER.
SqlResult<bool> left_keys_are_integers(const RowTable& left, std::size_t column, InterruptCheck& check);

struct IntegerKeyPair {
  std::int64_t key = 0;
  std::uint64_t position = 0;
};
// Stable by key; Interrupted when the flag is found set.
SqlStatus sort_integer_key_pairs(std::vector<IntegerKeyPair>& pairs, InterruptCheck& check);

}  // namespace quorvel::sql
