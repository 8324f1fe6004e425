/*
 * Runs one join step by a path chosen from its keys. execute_join uses integer keys directly when
 * the condition is exactly one such pair: a merge if the left rows already ascend on that key,
 * else a map of the right rows. Other conditions and key kinds go through a hash table. The paths
 * hand their rows to JoinOutput, which charges memory as rows are added and remembers a failure
 * until finish reports it. Left values are moved out on a row's last output, so a path may decline
 * only before its first emit.
 */
#include "sql/exec/join/join_executor.h"

#include <unordered_map>

#include "sql/eval/eval.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/sort/sort.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

namespace {

bool keeps_unmatched_left(JoinType t) noexcept { return t == JoinType::Left || t == JoinType::FullOuter; }
bool keeps_unmatched_right(JoinType t) noexcept { return t == JoinType::Right || t == JoinType::FullOuter; }

// Builds the output rows of one step: projected or full concatenations.
class JoinOutput {
 public:
  JoinOutput(const JoinProjection* proj, std::size_t left_width, std::size_t right_width, std::size_t reserve)
      : proj_(proj), lw_(left_width), rw_(right_width), reserve_(reserve),
        rows_(proj ? proj->refs.size() : left_width + right_width) {}

  // A matched or null-extended left row; `take_left` moves the left values
  // (the row's last use).
  void emit(std::span<Value> left, std::optional<std::span<const Value>> right, bool take_left) {
    fill_join_row(next(), proj_, left.first(std::min(left.size(), lw_)), right, take_left);
  }
  // The new row starts as NULLs, so the left columns are simply not written. With a projection,
  // only the entries that refer to the right side are copied.
  void emit_unmatched_right(std::span<const Value> right) {
    auto out = next();
    if (proj_) {
      for (std::size_t i = 0; i < proj_->refs.size(); ++i) {
        if (proj_->refs[i].right) out[i] = right[proj_->refs[i].position];
      }
      return;
    }
    for (std::size_t i = 0; i < rw_; ++i) out[lw_ + i] = right[i];
  }
  // A full concatenated row as it was evaluated.
  void emit_full(std::span<const Value> row) {
    auto out = next();
    for (std::size_t i = 0; i < out.size() && i < row.size(); ++i) out[i] = row[i];
  }
  RowTable take() { return std::move(rows_); }
  // Fails once the rows would pass the statement's working memory.
  const SqlStatus& status() const noexcept { return over_; }

 private:
  // The first room made for rows, unless the left input promises fewer.
  static constexpr std::size_t kFirstRows = 1024;

  // Makes room for one row and charges it before the row is appended. A failure sticks in over_:
  // from then on callers write into sink_, a scratch row of the right width, so the emit methods
  // need no error return and finish must be asked before the rows are used.
  std::span<Value> next() {
    if (over_) over_ = reserve_charged_row(rows_, memory_, std::min(reserve_, kFirstRows));
    if (!over_) {
      // Past the limit nothing more is kept; the step fails when it ends.
      sink_.assign(rows_.width(), Value());
      return sink_;
    }
    return rows_.append_row();
  }

  const JoinProjection* proj_;
  std::size_t lw_, rw_, reserve_;
  RowTable rows_;
  // Charged with the rows' storage as it grows.
  WorkMemoryLease memory_;
  SqlStatus over_;
  std::vector<Value> sink_;
};

// The memory failure is looked at first, because after one the table lacks rows and must not be
// returned as a result.
SqlResult<RowTable> finish(JoinOutput& out, const InterruptCheck& check) {
  if (!out.status()) return std::unexpected(out.status().error());
  if (auto s = interrupt_poll(check); !s) return std::unexpected(s.error());
  return out.take();
}

}  // namespace

// The sort module's join-key order, by key alone; the sort is stable with and
// without a flag, so equal keys keep ascending row positions.
SqlStatus sort_integer_key_pairs(std::vector<IntegerKeyPair>& pairs, InterruptCheck& check) {
  return stable_sort_cancellable(pairs, check.flag(), [](const IntegerKeyPair& a, const IntegerKeyPair& b) {
    return compare_join_key_entries(JoinKeyEntry{a.key, a.position}, JoinKeyEntry{b.key, b.position});
  });
}

// Reads all right keys before the first emit, so a decline leaves the left rows intact for another
// path. Only matched pairs are emitted, which is why the caller limits this to Inner and Cross.
// The left keys must be integers or NULL, since they are read through as_integer without a test.
SqlResult<IntegerJoinOutcome> execute_merge_join(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                                 InterruptCheck& check) {
  const std::size_t lk = in.keys->pairs[0].left, rk = in.keys->pairs[0].right;
  JoinOutput out(in.projection, left.width(), right.width(), left.size());
  bool has_null = false, sorted = true;
  std::optional<std::int64_t> prev;
  for (std::size_t r = 0; r < right.size(); ++r) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    const Value& v = right.row(r)[rk];
    if (v.is_null()) {
      has_null = true;
    } else if (!v.is(ValueKind::Integer)) {
      return JoinDeclined{};
    } else {
      // Only a drop in value clears `sorted`. Equal neighbours are fine and NULLs do not touch
      // prev: keys 1, NULL, 3, 3 count as sorted but still need the pair list.
      if (prev && v.as_integer() < *prev) sorted = false;
      prev = v.as_integer();
    }
  }
  std::vector<IntegerKeyPair> seq;
  // Sorted keys with no NULL let row numbers serve as positions, so no pair list is built. With
  // NULLs the list is needed to skip those rows, but it is sorted only if the order was broken.
  const bool direct = sorted && !has_null;
  if (!direct) {
    seq.reserve(right.size());
    for (std::size_t r = 0; r < right.size(); ++r) {
      const Value& v = right.row(r)[rk];
      if (!v.is_null()) seq.push_back({v.as_integer(), r});
    }
    if (!sorted) {
      if (auto s = sort_integer_key_pairs(seq, check); !s) return std::unexpected(s.error());
    }
  }
  const std::size_t n = direct ? right.size() : seq.size();
  auto key_at = [&](std::size_t i) { return direct ? right.row(i)[rk].as_integer() : seq[i].key; };
  auto pos_at = [&](std::size_t i) { return direct ? i : static_cast<std::size_t>(seq[i].position); };
  std::size_t cursor = 0;
  for (std::size_t l = 0; l < left.size(); ++l) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    auto lrow = left.row(l);
    if (lrow[lk].is_null()) continue;
    const std::int64_t key = lrow[lk].as_integer();
    // The cursor never moves back, so a left key smaller than an earlier one would miss its
    // partners; that is why ascending left rows are a precondition.
    while (cursor < n && key_at(cursor) < key) {
      if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
      ++cursor;
    }
    // Equal left keys are allowed: the run of equal right keys is walked again.
    std::size_t at = cursor;
    while (at < n && key_at(at) == key) {
      if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
      const std::size_t p = pos_at(at++);
      // Looking one pair ahead tells when the left values may be moved. With right keys 2, 5, 5, 7
      // and left key 5, positions 1 and 2 are emitted, and the second sees 7 next, so it is the
      // last use. `key` was copied out earlier and survives the move.
      const bool last = at >= n || key_at(at) != key;
      out.emit(lrow, std::span<const Value>(right.row(p)), last);
    }
  }
  auto rows = finish(out, check);
  if (!rows) return std::unexpected(rows.error());
  return IntegerJoinOutcome(std::move(*rows));
}

SqlResult<std::variant<IntegerKeyMap, JoinDeclined>> build_integer_key_map(const RowTable& right, std::size_t column,
                                                                          InterruptCheck& check) {
  IntegerKeyMap map;
  map.reserve(right.size());
  for (std::size_t r = 0; r < right.size(); ++r) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    const Value& v = right.row(r)[column];
    // A NULL key equals nothing, so the row is not filed. A right or full outer join still returns
    // it, because its matched flag stays false.
    if (v.is_null()) continue;
    if (!v.is(ValueKind::Integer)) return JoinDeclined{};
    map[v.as_integer()].push(r);
  }
  return map;
}

// Needed before the integer paths, which read left keys through as_integer without testing the
// kind. An empty left table answers true.
SqlResult<bool> left_keys_are_integers(const RowTable& left, std::size_t column, InterruptCheck& check) {
  for (std::size_t l = 0; l < left.size(); ++l) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    const Value& v = left.row(l)[column];
    if (!v.is_null() && !v.is(ValueKind::Integer)) return false;
  }
  return true;
}

SqlResult<RowTable> execute_integer_map_join(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                             const IntegerKeyMap& map, InterruptCheck& check) {
  const JoinType type = in.clause->join_type;
  const std::size_t lk = in.keys->pairs[0].left;
  JoinOutput out(in.projection, left.width(), right.width(), left.size());
  // One flag per right row, only for joins that return unmatched right rows. For the others the
  // vector is empty, which disables both the marking and the final loop.
  std::vector<bool> matched(keeps_unmatched_right(type) ? right.size() : 0, false);
  for (std::size_t l = 0; l < left.size(); ++l) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    auto lrow = left.row(l);
    std::span<const std::uint64_t> hits;
    if (!lrow[lk].is_null()) {
      if (auto it = map.find(lrow[lk].as_integer()); it != map.end()) hits = it->second.positions();
    }
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
      const auto p = static_cast<std::size_t>(hits[i]);
      if (!matched.empty()) matched[p] = true;
      out.emit(lrow, std::span<const Value>(right.row(p)), i + 1 == hits.size());
    }
    if (hits.empty() && keeps_unmatched_left(type)) out.emit(lrow, std::nullopt, true);
  }
  for (std::size_t r = 0; r < matched.size(); ++r) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    if (!matched[r]) out.emit_unmatched_right(right.row(r));
  }
  return finish(out, check);
}

SqlResult<IntegerJoinOutcome> execute_integer_key_join(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                                       InterruptCheck& check) {
  const JoinType type = in.clause->join_type;
  // The merge emits no unmatched rows and relies on left order, so it is used only for Inner and
  // Cross when the ordered column is the key column itself. Other cases go through the map.
  const bool merge = in.left_ordered_key && *in.left_ordered_key == in.keys->pairs[0].left &&
                     (type == JoinType::Inner || type == JoinType::Cross);
  if (merge) return execute_merge_join(left, right, in, check);
  auto map = build_integer_key_map(right, in.keys->pairs[0].right, check);
  if (!map) return std::unexpected(map.error());
  // The map is built before any left row is moved, so the caller can still run the hash join on
  // the same left table.
  if (std::holds_alternative<JoinDeclined>(*map)) return JoinDeclined{};
  auto rows = execute_integer_map_join(left, right, in, std::get<IntegerKeyMap>(*map), check);
  if (!rows) return std::unexpected(rows.error());
  return IntegerJoinOutcome(std::move(*rows));
}

namespace {

SqlResult<RowTable> hash_join_over(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                   const JoinHashTable& shared, JoinHashTable* writable, InterruptCheck& check);

}  // namespace

namespace {

SqlResult<RowTable> hash_join_over(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                   const JoinHashTable& shared, JoinHashTable* writable, InterruptCheck& check) {
  // The slow probe fills indexes on the table: the caller's own table, else a
  // private copy made at the first such probe.
  std::optional<JoinHashTable> copy;
  // Lookups go through this pointer, which is switched to the private copy once that exists, so
  // later probes see the indexes built there.
  const JoinHashTable* table = writable ? writable : &shared;
  const JoinType type = in.clause->join_type;
  const EquiJoinKeys& keys = *in.keys;
  const std::size_t lw = left.width(), rw = right.width();
  // With extra ON terms the key pairs only narrow the candidates: the whole ON condition, key
  // terms included, is evaluated on the joined row. Projection is then off and the output has full
  // width.
  const bool residual = !keys.all_consumed;
  JoinOutput out(residual ? nullptr : in.projection, lw, rw, left.size());
  std::vector<bool> matched(keeps_unmatched_right(type) ? right.size() : 0, false);
  const ColumnMap map = ColumnMap::build(in.combined);
  const Expr* on = in.clause->on_clause ? in.clause->on_clause.get() : nullptr;
  // Each AND term decides by its own truth value, so a REAL flag term counts
  // as the truth rule says rather than failing the AND operator's type test.
  std::vector<CompiledExpr> on_terms;
  if (residual && on) {
    for (const Expr* t : split_conjuncts(*on)) on_terms.push_back(CompiledExpr::compile(*t, map));
  }
  EvalContext ec;
  ec.columns = &map;
  ec.cancel = in.cancel;
  std::vector<Value> concat(residual ? lw + rw : 0);
  std::vector<std::uint64_t> slow_scratch, matches;
  // No position list means all right rows, numbered by index. The lazily built indexes must use
  // the same numbering as the table, or their positions would point at other rows.
  const JoinBuildSource source{&right, std::nullopt};
  for (std::size_t l = 0; l < left.size(); ++l) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    auto lrow = left.row(l);
    JoinCandidates cand = lookup_join_candidates(*table, lrow, keys);
    std::span<const std::uint64_t> positions = cand.positions;
    if (cand.needs_slow_path) {
      if (writable == nullptr && !copy) {
        copy = shared;
        table = &*copy;
      }
      JoinHashTable& target = writable ? *writable : *copy;
      auto slow = lookup_join_candidates_slow(target, lrow, keys, source, check, slow_scratch);
      if (!slow) return std::unexpected(slow.error());
      positions = *slow;
    }
    // Candidates share a hash, not necessarily a value, so each is tested first and matches are
    // collected before any output. Emitting may move the left values, which the remaining tests
    // still need.
    matches.clear();
    for (std::uint64_t p : positions) {
      if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
      auto rrow = right.row(static_cast<std::size_t>(p));
      bool hit = false;
      if (!residual) {
        auto eq = join_keys_equal(lrow, rrow, keys);
        if (!eq) return std::unexpected(eq.error());
        hit = *eq;
      } else if (!on) {
        hit = true;
      } else {
        std::copy(lrow.begin(), lrow.end(), concat.begin());
        std::copy(rrow.begin(), rrow.end(), concat.begin() + static_cast<std::ptrdiff_t>(lw));
        ec.row = concat;
        hit = true;
        for (const CompiledExpr& t : on_terms) {
          auto v = t.eval(ec, in.slots);
          if (!v) return std::unexpected(std::move(v.error()));
          if (!value_is_true(*v)) {
            hit = false;
            break;
          }
        }
      }
      if (hit) matches.push_back(p);
    }
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const auto p = static_cast<std::size_t>(matches[i]);
      if (!matched.empty()) matched[p] = true;
      out.emit(lrow, std::span<const Value>(right.row(p)), i + 1 == matches.size());
    }
    if (matches.empty() && keeps_unmatched_left(type)) out.emit(lrow, std::nullopt, true);
  }
  for (std::size_t r = 0; r < matched.size(); ++r) {
    if (auto s = interrupt_step(check); !s) return std::unexpected(s.error());
    if (!matched[r]) out.emit_unmatched_right(right.row(r));
  }
  return finish(out, check);
}

}  // namespace

SqlResult<RowTable> execute_hash_join(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                      JoinHashTable& table, InterruptCheck& check) {
  return hash_join_over(left, right, in, table, &table, check);
}

SqlResult<RowTable> execute_hash_join_shared(RowTable& left, const RowTable& right, const JoinStepInput& in,
                                             const JoinHashTable& table, InterruptCheck& check) {
  return hash_join_over(left, right, in, table, nullptr, check);
}

// Counts the allocated capacity rather than the rows in use: room for 1024 rows of 3 columns is
// charged as 3072 Value slots even if only 600 rows are filled.
SqlStatus hold_step_output(const RowTable& rows, WorkMemoryLease& held) {
  if (rows.width() == 0) return {};
  return held.charge(static_cast<std::uint64_t>(rows.capacity_rows()) * rows.width() * sizeof(Value));
}

SqlResult<RowTable> execute_join(RowTable left, const RowTable& right, const JoinStepInput& in) {
  InterruptCheck check(in.cancel);
  if (auto s = interrupt_poll(check); !s) return std::unexpected(s.error());
  // A step after the first holds the previous step's output until it has
  // built its own. A first step's left rows are the driving table's, charged
  // or bounded where they are read.
  WorkMemoryLease held;
  if (in.left_is_step_output) {
    if (auto s = hold_step_output(left, held); !s) return std::unexpected(s.error());
  }
  JoinStepInput step = in;
  const EquiJoinKeys& keys = *in.keys;
  if (!keys.all_consumed) step.projection = nullptr;
  // The integer paths test nothing but this one key, so they need a condition that is exactly one
  // pair. A left key of another kind skips them, and a right key of another kind makes them
  // decline; both cases end in the hash join below with the left values still in place.
  if (keys.pairs.size() == 1 && keys.all_consumed) {
    auto integers = left_keys_are_integers(left, keys.pairs[0].left, check);
    if (!integers) return std::unexpected(integers.error());
    if (*integers) {
      auto r = execute_integer_key_join(left, right, step, check);
      if (!r) return std::unexpected(r.error());
      if (auto* rows = std::get_if<RowTable>(&*r)) {
        if (auto s = interrupt_poll(check); !s) return std::unexpected(s.error());
        return std::move(*rows);
      }
    }
  }
  auto table = build_join_hash_table(JoinBuildSource{&right, std::nullopt}, keys, check);
  if (!table) return std::unexpected(table.error());
  return execute_hash_join(left, right, step, *table, check);
}

}  // namespace quorvel::sql
