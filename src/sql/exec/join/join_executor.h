#pragma once
// One join step: the rows produced so far (left, consumed) combined with the
// rows of the next source (right, hashed) under one JOIN clause, in
// left-major order, with residual ON terms and null extension. A join on one
// INTEGER key pair takes a merge or integer-map path without value hashing.
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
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
  // The left rows are an earlier step's output: the step charges them.
  bool left_is_step_output = false;
};

SqlResult<RowTable> execute_join(RowTable left, const RowTable& right, const JoinStepInput& in);

class WorkMemoryLease;
// Charges `held` with the storage of a step's left rows that an earlier step
// made (their charge ended with that step): as it was made, grown by
// doubling, up to twice the rows. The caller keeps `held` until its step has
// built its own output.
SqlStatus hold_step_output(const RowTable& rows, WorkMemoryLease& held);

// Fills `out`, a fresh row of NULLs, as a step's output row from a left row
// and its partner (none: the row is NULL-extended): the projection's columns,
// else the left then the right values. `take_left` moves the left values
// (the row's last use); a partner given as mutable values is moved too. A
// projection naming a position twice copies instead.
template <class RightValue>
void fill_join_row(std::span<Value> out, const JoinProjection* proj, std::span<Value> left,
                   std::optional<std::span<RightValue>> right, bool take_left) {
  constexpr bool take_right = !std::is_const_v<RightValue>;
  if (proj) {
    const bool move_left = take_left && proj->distinct;
    const bool move_right = take_right && proj->distinct;
    for (std::size_t i = 0; i < proj->refs.size(); ++i) {
      const JoinColumnRef& r = proj->refs[i];
      if (!r.right) {
        out[i] = move_left ? std::move(left[r.position]) : left[r.position];
      } else if (right) {
        out[i] = move_right ? std::move((*right)[r.position]) : (*right)[r.position];
      }
    }
    return;
  }
  for (std::size_t i = 0; i < left.size(); ++i) out[i] = take_left ? std::move(left[i]) : left[i];
  if (right) {
    for (std::size_t i = 0; i < right->size(); ++i) {
      out[left.size() + i] = take_right ? std::move((*right)[i]) : (*right)[i];
    }
  }
}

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
