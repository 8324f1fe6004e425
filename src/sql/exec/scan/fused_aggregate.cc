/*
 * Computes COUNT, SUM, AVG, MIN and MAX over one table while walking its leaves, either as a
 * single row or per value of one INTEGER column. build_fused_plan turns the statement into a plan
 * or declines; run_fused_plan folds each shard into accumulators of its own, merges those into one
 * set and finishes each group into an output row. An entry point that returns none leaves the
 * statement to another path, and this can happen late, when a stored value turns out not to fit,
 * so output rows are built only after the merge. COUNT(*) also has shortcuts that read a stored
 * entry count or count the index entries of a key range. Write transactions use the same plan and
 * fold, with parallelism off.
 */
#include "sql/exec/scan/fused_aggregate.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <span>

#include "buffer/cursor.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/overflow_ref.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/exec/scan/index_scan.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/scan_column.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/values/compare.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

enum class AggregateKind : std::uint8_t { CountStar, Count, Sum, Avg, Min, Max };

// A default-constructed spec is COUNT(*). Its `column` means nothing then and must not be used to
// read a row.
struct AggregateSpec {
  AggregateKind kind = AggregateKind::CountStar;
  std::size_t column = 0;
  // Matters only to MIN and MAX, and there only when both compared values are text.
  Collation collation = Collation::Binary;
  // Its place among a group's counters (COUNT, SUM, AVG) or best values (MIN, MAX).
  std::size_t slot = 0;
};

bool keeps_best(AggregateKind k) noexcept { return k == AggregateKind::Min || k == AggregateKind::Max; }

// The accumulator of a COUNT, SUM or AVG. Integers sum exactly in 128 bits;
// REAL values (and every AVG input) sum as doubles.
struct AggregateState {
  __int128 int_sum = 0;
  double real_sum = 0;
  // Rows for COUNT(*), non-NULL values for the other counters; AVG divides by it.
  std::int64_t count = 0;
  bool has_real = false;
  // Cleared by the first number SUM or AVG takes, which tells a SUM over no values (NULL) from a
  // SUM that comes to 0. COUNT leaves it true.
  bool empty = true;
};

// One group's accumulators: the counters at their slots in `sums`, and the
// best value of each MIN and MAX at its slot in `bests` (they never keep a
// NULL, so a NULL means none yet). Kept apart and small: a shard folds into
// one set per group, and a walk has several shards in flight.
struct StateRef {
  // Both pointers are borrowed from a GroupStates or a GroupTable and dangle once the owner's
  // arrays grow or are replaced.
  AggregateState* sums = nullptr;
  Value* bests = nullptr;
};

// The accumulators of a group held on their own (no GROUP BY, the NULL key).
struct GroupStates {
  std::vector<AggregateState> sums;
  std::vector<Value> bests;
  // Has to run before the first fold or merge, because those index the slots without a bounds
  // check.
  void reset(std::size_t sum_width, std::size_t best_width) {
    sums.assign(sum_width, AggregateState{});
    bests.assign(best_width, Value());
  }
  StateRef ref() noexcept { return {sums.data(), bests.data()}; }
};

// One select-list item: the group key, or an index into the plan's aggregates. SELECT g, SUM(x),
// COUNT(*) gives the key, aggregate 0 and aggregate 1.
struct FusedOutput {
  bool group_key = false;
  std::size_t aggregate = 0;
  std::string name;
};

// Built once per statement, then handed to the shards as const; whatever a shard changes lives in
// its own ShardResult.
struct FusedPlan {
  std::vector<AggregateSpec> aggregates;
  std::size_t sum_width = 0;   // counters per group
  std::size_t best_width = 0;  // MIN and MAX values per group
  std::vector<FusedOutput> outputs;
  std::optional<std::size_t> group_column;
  bool descending = false;  // ORDER BY the group column DESC
  DecodePlan decode;
  // When every needed column is stored in the record: their physical slots
  // (ascending) and logical positions, read as cells without decoding rows.
  std::vector<std::uint16_t> cell_slots;
  // Runs parallel to `cell_slots`: the cell read from cell_slots[i] belongs to table column
  // cell_columns[i]. Both stay empty when the cell path does not apply.
  std::vector<std::size_t> cell_columns;
  PushedFilter filter;  // the WHERE
};

// Gives the table position of a bare column reference; an expression around the column, such as a
// + 1, gives none.
std::optional<std::size_t> plain_column(const Expr& e, const TableSchema& table) {
  if (!e.is<Expr::Column>()) return std::nullopt;
  return table_column_of(table, e);
}

// Recognises one aggregate call over a bare column, or COUNT with no argument. The slot is left at
// 0 for build_fused_plan to assign, since it depends on the aggregates before it.
std::optional<AggregateSpec> aggregate_spec(const Expr& e, const TableSchema& table) {
  if (e.get_if<Expr::CountStar>()) return AggregateSpec{};
  const auto* f = e.get_if<Expr::Function>();
  // DISTINCT would have to remember the values met and FILTER would need a test per aggregate; the
  // accumulators have no place for either.
  if (!f || f->distinct || f->filter) return std::nullopt;
  const std::string name = ascii_uppercase(f->name);
  if (name == "COUNT" && f->args.empty()) return AggregateSpec{};
  if (f->args.size() != 1) return std::nullopt;
  auto col = plain_column(f->args[0], table);
  if (!col) return std::nullopt;
  AggregateSpec s;
  s.column = *col;
  s.collation = table.columns()[*col].key_collation;
  if (name == "COUNT") s.kind = AggregateKind::Count;
  else if (name == "SUM") s.kind = AggregateKind::Sum;
  else if (name == "AVG") s.kind = AggregateKind::Avg;
  else if (name == "MIN") s.kind = AggregateKind::Min;
  else if (name == "MAX") s.kind = AggregateKind::Max;
  else return std::nullopt;
  return s;
}

// The plan of a fused shape, or none.
std::optional<FusedPlan> build_fused_plan(const SelectStmt& s, const TableSchema& table, const RowEvalEnv& env) {
  if (!s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table || s.having || s.distinct ||
      s.group_by.size() > 1 || s.columns.empty()) {
    return std::nullopt;
  }
  FusedPlan plan;
  // The filter must take the WHERE whole, because no later step of the fold would apply a
  // condition left over.
  if (s.where_clause && !plan.filter.extract(*s.where_clause, table, env)) return std::nullopt;
  if (s.group_by.size() == 1) {
    plan.group_column = plain_column(s.group_by[0], table);
    // The grouped end of run_fused_plan does not apply OFFSET or LIMIT, so a grouped statement
    // with either must decline here. The ungrouped end does apply them to its one row.
    if (!plan.group_column || s.limit || s.offset || s.order_by.size() > 1) return std::nullopt;
  } else if (!s.order_by.empty()) {
    return std::nullopt;
  }
  std::vector<std::size_t> needed;
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) return std::nullopt;
    FusedOutput out;
    out.name = projection_item_name(*e);
    // A bare column is accepted only when it is the group column. Any other one falls through to
    // aggregate_spec, which finds no call in it and declines.
    if (plan.group_column && plain_column(e->expr, table) == plan.group_column) {
      out.group_key = true;
    } else {
      auto spec = aggregate_spec(e->expr, table);
      if (!spec) return std::nullopt;
      if (spec->kind != AggregateKind::CountStar) needed.push_back(spec->column);
      // Counters and best values are numbered apart: SUM(a), MIN(b), COUNT(*) get slots 0, 0 and
      // 1, leaving sum_width at 2 and best_width at 1.
      spec->slot = keeps_best(spec->kind) ? plan.best_width++ : plan.sum_width++;
      out.aggregate = plan.aggregates.size();
      plan.aggregates.push_back(*spec);
    }
    plan.outputs.push_back(std::move(out));
  }
  if (plan.group_column && !s.order_by.empty()) {
    // Only ORDER BY the group column (groups come out in key order).
    const OrderByItem& o = s.order_by[0];
    // The NULL group is placed by sort direction alone, so a set `nulls_first` cannot be honoured
    // and declines.
    if (o.nulls_first) return std::nullopt;
    std::optional<std::size_t> target;
    // The ordinal indexes the select list from 0: for SELECT COUNT(*), g GROUP BY g, ordinal 1 is
    // accepted and ordinal 0 declines.
    if (o.output_ordinal) {
      if (*o.output_ordinal >= plan.outputs.size() || !plan.outputs[*o.output_ordinal].group_key) return std::nullopt;
    } else if (plain_column(o.expr, table) != plan.group_column) {
      return std::nullopt;
    }
    plan.descending = o.descending;
  }
  // The key is read for each row that passes the filter, so it must be decoded even when the
  // select list does not show it.
  if (plan.group_column) needed.push_back(*plan.group_column);
  plan.decode = decode_plan_for_columns(table, needed);
  // Cells come from the record alone. A plan that also takes columns from the primary key or
  // computes virtual ones keeps the cell lists empty and decodes its rows.
  if (plan.decode.pk_moves.empty() && plan.decode.virtuals.empty()) {
    std::vector<std::pair<std::uint16_t, std::size_t>> cells;
    for (const StoredColumnMove& m : plan.decode.stored) cells.emplace_back(m.physical, m.logical);
    // A needed column without a stored move would never be filled on the cell path, so the counts
    // have to agree.
    if (cells.size() == plan.decode.needed.size()) {
      // Pairs sort by slot first and carry the logical position along: (4, 1) and (2, 3) become
      // slots {2, 4} with columns {3, 1}.
      std::sort(cells.begin(), cells.end());
      for (const auto& [slot, logical] : cells) {
        plan.cell_slots.push_back(slot);
        plan.cell_columns.push_back(logical);
      }
    }
  }
  return plan;
}

// Decline drops the whole fused attempt so that another path answers; NotNumeric fails the
// statement.
enum class Fold : std::uint8_t { Ok, Decline, NotNumeric };

// SUM or AVG met a stored value that is neither a number nor an interval.
SqlError not_numeric_error() { return SqlError::type_mismatch("numeric", "non-numeric"); }

// Folds one value into the aggregate's slot. NULL changes nothing except for COUNT(*), which
// counts the row without looking at `v`.
Fold fold_value(const AggregateSpec& a, StateRef states, const Value& v) {
  if (keeps_best(a.kind)) {
    if (v.is_null()) return Fold::Ok;
    Value& best = states.bests[a.slot];
    if (best.is_null()) {
      best = v;
      return Fold::Ok;
    }
    // Text against text follows the column's collation; any other pair follows the general value
    // order.
    const auto o = (v.is(ValueKind::Text) && best.is(ValueKind::Text))
                       ? compare_text_collated(a.collation, v.as_text(), best.as_text())
                       : Value::compare(v, best);
    // The comparison is strict, so among values that compare equal the one met first stays.
    if (a.kind == AggregateKind::Min ? o < 0 : o > 0) best = v;
    return Fold::Ok;
  }
  AggregateState& st = states.sums[a.slot];
  switch (a.kind) {
    case AggregateKind::CountStar: ++st.count; return Fold::Ok;
    case AggregateKind::Count: st.count += v.is_null() ? 0 : 1; return Fold::Ok;
    case AggregateKind::Sum:
    case AggregateKind::Avg:
      if (v.is_null()) return Fold::Ok;
      if (v.is(ValueKind::Integer)) {
        if (a.kind == AggregateKind::Avg) {
          // AVG puts integers into the double sum at once, because finish_state reads only
          // `real_sum` for it; SUM keeps them exact.
          st.real_sum += static_cast<double>(v.as_integer());
        } else {
          st.int_sum += v.as_integer();
        }
      } else if (v.is(ValueKind::Real)) {
        st.real_sum += v.as_real();
        // One REAL is enough to make the whole SUM a REAL, even if the other inputs are integers.
        st.has_real = true;
      } else if (v.is(ValueKind::Interval)) {
        return Fold::Decline;  // interval sums: the general pipeline
      } else {
        return Fold::NotNumeric;
      }
      st.empty = false;
      ++st.count;
      return Fold::Ok;
    case AggregateKind::Min:
    case AggregateKind::Max: return Fold::Ok;  // kept as best values above
  }
  return Fold::Ok;
}

// Adds a later shard's accumulator to the running one. A winning best value is moved out of
// `part_states`, so that side must not be read again; on a tie the earlier shard's value stays.
void merge_state(const AggregateSpec& a, StateRef acc_states, StateRef part_states) {
  if (keeps_best(a.kind)) {
    Value& best = acc_states.bests[a.slot];
    Value& v = part_states.bests[a.slot];
    if (v.is_null()) return;
    if (best.is_null()) {
      best = std::move(v);
      return;
    }
    const auto o = (v.is(ValueKind::Text) && best.is(ValueKind::Text))
                       ? compare_text_collated(a.collation, v.as_text(), best.as_text())
                       : Value::compare(v, best);
    if (a.kind == AggregateKind::Min ? o < 0 : o > 0) best = std::move(v);
    return;
  }
  AggregateState& acc = acc_states.sums[a.slot];
  const AggregateState& part = part_states.sums[a.slot];
  // Fields an aggregate does not use still hold their initial values, so all of them can be
  // combined without looking at the kind.
  acc.count += part.count;
  acc.int_sum += part.int_sum;
  acc.real_sum += part.real_sum;
  acc.has_real = acc.has_real || part.has_real;
  acc.empty = acc.empty && part.empty;
}

SqlResult<Value> finish_state(const AggregateSpec& a, StateRef states) {
  // A MIN or MAX that met only NULLs, or no rows, still holds its initial NULL, which is the
  // result.
  if (keeps_best(a.kind)) return states.bests[a.slot];
  const AggregateState& st = states.sums[a.slot];
  switch (a.kind) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: return Value::integer(st.count);
    case AggregateKind::Sum:
      if (st.empty) return Value();
      // Integers and reals were summed apart and meet only here: 1, 2 and 0.5 leave 3 in `int_sum`
      // and 0.5 in `real_sum`, giving 3.5.
      if (st.has_real) return Value::real(st.real_sum + static_cast<double>(st.int_sum));
      // Only the final total has to fit 64 bits: INT64_MAX, 1 and -1 pass beyond the range on the
      // way and still end as INT64_MAX.
      if (st.int_sum > INT64_MAX || st.int_sum < INT64_MIN) return sql_fail(SqlError::integer_overflow());
      return Value::integer(static_cast<std::int64_t>(st.int_sum));
    case AggregateKind::Avg:
      // NULL inputs were never counted, so they do not dilute the mean: 1, NULL and 2 give 3 / 2 =
      // 1.5. With no values the result is NULL, and the division by zero is avoided.
      if (st.count == 0) return Value();
      return Value::real(st.real_sum / static_cast<double>(st.count));
    case AggregateKind::Min:
    case AggregateKind::Max: break;  // returned above
  }
  return Value();
}

// INTEGER group key -> the group's states: open addressing over a power-of-two
// table of indexes into dense arrays, so a row's lookup touches no allocator.
// The counters of all groups lie in one array, `sum_width` per group, and
// the best values in another, `best_width` per group.
class GroupTable {
 public:
  GroupTable() = default;
  GroupTable(std::size_t sum_width, std::size_t best_width) : sum_width_(sum_width), best_width_(best_width) {}
  // Offsets into the dense arrays are index times width, so a recycled table may be reused only
  // for a plan with the same two widths.
  bool has_widths(std::size_t sum_width, std::size_t best_width) const noexcept {
    return sum_width_ == sum_width && best_width_ == best_width;
  }
  // Room for `groups` groups without growing.
  void reserve(std::size_t groups) {
    keys_.reserve(groups);
    sums_.reserve(groups * sum_width_);
    bests_.reserve(groups * best_width_);
    // At least twice as many slots as groups: 100 groups ask for 200 and get 256, while 1 to 32
    // groups get the minimum of 64. A hint of 0 allocates no slots, and the first find_or_add does
    // it instead.
    if (groups * 2 > slots_.size()) rehash(std::bit_ceil(std::max<std::size_t>(64, groups * 2)));
  }
  StateRef find_or_add(std::int64_t key) {
    // Growing before the probe keeps at least half the slots free, so the loop below must reach an
    // empty one. With 64 slots and 32 groups the next call doubles the table, even if its key
    // turns out to be present.
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(64, slots_.size() * 2));
    std::size_t i = slot_of(key);
    while (slots_[i] != kEmpty) {
      if (keys_[slots_[i]] == key) return states(slots_[i]);
      // Linear probing; the mask wraps the index to 0 after the last slot, which works because the
      // size is a power of two.
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    // The new group's accumulators start as default values at the end of each array, which is
    // where states() looks for the index just added.
    sums_.resize(sums_.size() + sum_width_);
    bests_.resize(bests_.size() + best_width_);
    return states(keys_.size() - 1);
  }
  // No groups; the room stays.
  void clear() noexcept {
    std::fill(slots_.begin(), slots_.end(), kEmpty);
    keys_.clear();
    sums_.clear();
    bests_.clear();
  }
  std::size_t size() const noexcept { return keys_.size(); }
  std::int64_t key(std::size_t i) const noexcept { return keys_[i]; }
  // Valid until the next find_or_add.
  StateRef states(std::size_t i) noexcept {
    // With widths 2 and 1, group 3 has its counters from sums_[6] and its best value at bests_[3].
    return {sums_.data() + i * sum_width_, bests_.data() + i * best_width_};
  }

 private:
  // Marks a free slot, so a group's index has to stay below this value.
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // The low bits of a product depend only on the low bits of the key, so the slot is taken from
  // higher bits; otherwise keys sharing their low bits would pile up in one place.
  std::size_t slot_of(std::int64_t key) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 17) & (slots_.size() - 1);
  }
  // Rebuilds only the slots; the groups keep their indexes and their states stay where they are.
  // Keys are known to be distinct, so none are compared. `slots` must be a power of two larger
  // than the number of groups.
  void rehash(std::size_t slots) {
    slots_.assign(slots, kEmpty);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      std::size_t i = slot_of(keys_[k]);
      while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = static_cast<std::uint32_t>(k);
    }
  }
  std::size_t sum_width_ = 0;
  std::size_t best_width_ = 0;
  std::vector<std::uint32_t> slots_;
  std::vector<std::int64_t> keys_;
  std::vector<AggregateState> sums_;
  std::vector<Value> bests_;
};

// What one shard of leaves folds into.
struct ShardResult {
  SqlStatus status;
  // The shard met a value the fold cannot take. This is not an error, so `status` does not show
  // it.
  bool declined = false;
  GroupStates states;  // ungrouped
  GroupTable groups;   // grouped
  // GroupTable holds integer keys only, so the NULL key has accumulators of its own, created when
  // the first such row appears.
  std::optional<GroupStates> null_group;

  // Makes the result fit for another shard while the vectors keep their capacity. `states` is left
  // without slots until fold_shard resets it.
  void recycle() noexcept {
    status = {};
    declined = false;
    states.sums.clear();
    states.bests.clear();
    groups.clear();
    null_group.reset();
  }
};

// `groups_hint`: the groups met so far, room the shard's table takes at once
// (bounded by its rows) rather than growing into it.
void fold_shard(LeafWalk& w, const TableSchema& table, const FusedPlan& plan, const LeafShard& shard,
                std::size_t groups_hint, ShardResult& out) {
  const core::CancelToken* cancel = w.cancel;
  RowDecoder dec(table);
  // Sized under GROUP BY too, although no row is folded into it then: run_fused_plan merges these
  // states for every plan and needs the slots to exist.
  out.states.reset(plan.sum_width, plan.best_width);
  if (plan.group_column) {
    if (!out.groups.has_widths(plan.sum_width, plan.best_width)) out.groups = GroupTable(plan.sum_width, plan.best_width);
    // With 10,000 groups met so far and a shard of at most 300 entries, room for 300 is enough.
    out.groups.reserve(std::min(groups_hint, shard_entry_bound(w, shard)));
  }
  // An ungrouped COUNT(*) needs no column, so its rows are filtered and counted without being
  // decoded.
  const bool decode = !plan.decode.needed.empty();
  const bool cell_path = decode && !plan.cell_slots.empty();
  std::vector<ColumnCell> cells(plan.cell_slots.size());
  // As wide as the table, so that aggregates index it by logical position just as they index the
  // decoder's scratch. Only the needed columns are ever filled.
  std::vector<Value> cell_row(table.columns().size());
  // INTEGER, REAL and NULL cells fill the row straight from the record; any
  // other row (other types, rows older than a column) is decoded in full.
  auto read_cells = [&](page::Bytes value) -> SqlResult<bool> {
    auto got = decode_row_cells(value, plan.cell_slots, cells);
    // An error and a plain false both go back to the caller, which fails on the first and decodes
    // the row in full on the second.
    if (!got || !*got) return got;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const ColumnCell& c = cells[i];
      Value& v = cell_row[plan.cell_columns[i]];
      switch (c.kind) {
        case ColumnCell::Kind::Null: v = Value(); break;
        case ColumnCell::Kind::Integer: v = Value::integer(c.i); break;
        case ColumnCell::Kind::Real: v = Value::real(c.r); break;
        // Cells already copied do no harm: the caller turns to the decoder's scratch for this row,
        // and the next row read this way overwrites every needed column.
        default: return false;
      }
    }
    return true;
  };
  static const Value kNull;
  out.status = walk_shard_rows(w, shard, [&](page::Bytes key, page::Bytes value) -> SqlResult<bool> {
    // The filter works on the raw key and record, so a rejected row costs no decoding of the
    // aggregated columns.
    auto pass = plan.filter.passes(key, value);
    if (!pass) return std::unexpected(pass.error());
    if (!*pass) return true;
    std::span<const Value> row;
    if (decode) {
      auto fast = cell_path ? read_cells(value) : SqlResult<bool>(false);
      if (!fast) return std::unexpected(fast.error());
      if (*fast) {
        row = cell_row;
      } else {
        if (auto s = dec.decode_with(plan.decode, key, value, cancel); !s) return std::unexpected(s.error());
        row = dec.scratch();
      }
    }
    // The ungrouped accumulators are the starting choice; a grouped plan replaces them below or
    // leaves the row loop.
    StateRef states = out.states.ref();
    if (plan.group_column) {
      const Value& k = row[*plan.group_column];
      if (k.is_null()) {
        if (!out.null_group) out.null_group.emplace().reset(plan.sum_width, plan.best_width);
        states = out.null_group->ref();
      } else if (k.is(ValueKind::Integer)) {
        states = out.groups.find_or_add(k.as_integer());
      } else {
        // The group table has no place for a key of another type. The walk of this shard stops
        // without an error, and `declined` tells run_fused_plan to give up the attempt.
        out.declined = true;
        return false;
      }
    }
    for (std::size_t i = 0; i < plan.aggregates.size(); ++i) {
      const AggregateSpec& a = plan.aggregates[i];
      // COUNT(*) must not touch `row`, which is an empty span when nothing is decoded.
      const Value& v = a.kind == AggregateKind::CountStar ? kNull : row[a.column];
      switch (fold_value(a, states, v)) {
        case Fold::Ok: break;
        case Fold::Decline: out.declined = true; return false;
        case Fold::NotNumeric: return std::unexpected(not_numeric_error());
      }
    }
    return true;
  });
}

void merge_states(const FusedPlan& plan, StateRef acc, StateRef part) {
  for (const AggregateSpec& a : plan.aggregates) merge_state(a, acc, part);
}

// Appends the output row of one group's states; nothing is appended on failure.
SqlStatus append_finished_row(const FusedPlan& plan, StateRef states, const Value& key,
                              RowTable& out) {
  // The row is added first and filled in place; if a SUM overflows, pop_row takes the half-filled
  // row away again.
  std::span<Value> row = out.append_row();
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    const FusedOutput& o = plan.outputs[i];
    if (o.group_key) {
      row[i] = key;
      continue;
    }
    auto v = finish_state(plan.aggregates[o.aggregate], states);
    if (!v) {
      out.pop_row();
      return std::unexpected(v.error());
    }
    row[i] = std::move(*v);
  }
  return {};
}

}  // namespace

// Tests for a lone COUNT(*) with nothing that filters, groups or joins, so that the number of
// stored entries is the answer. OFFSET and LIMIT need no test because count_result applies them.
bool catalog_count_applies(const SelectStmt& s, const TableSchema& table) {
  if (s.columns.size() != 1 || s.where_clause || !s.group_by.empty() || s.having || !s.joins.empty() ||
      s.from_subquery || s.from_args || s.from_json_table) {
    return false;
  }
  const auto* e = std::get_if<ProjectionItem::Expr>(&s.columns[0].node);
  if (!e) return false;
  auto spec = aggregate_spec(e->expr, table);
  return spec && spec->kind == AggregateKind::CountStar && !table.has_virtual_columns();
}

// Builds the full plan and throws it away. True does not promise an answer: a non-integer group
// key or an interval in the rows can still make the fold decline.
bool fused_aggregate_applies(const SelectStmt& s, const TableSchema& table, std::span<const Value> params) {
  return build_fused_plan(s, table, RowEvalEnv{params, nullptr}).has_value();
}

namespace {

// The one-row result of a stored entry count, OFFSET and LIMIT applied.
SqlResult<std::optional<QueryResult>> count_result(const SelectStmt& s, std::uint64_t count,
                                                   std::span<const Value> params, const core::CancelToken* cancel) {
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  // Not checked for null: both callers have passed catalog_count_applies, which requires the one
  // item to be an expression.
  const auto* e = std::get_if<ProjectionItem::Expr>(&s.columns[0].node);
  RowTable one(1);
  one.append_row()[0] = Value::integer(static_cast<std::int64_t>(count));
  if (auto st = apply_offset(one, s, RowEvalEnv{params, cancel}); !st) return std::unexpected(st.error());
  return QueryResult{{e->alias ? *e->alias : "COUNT(*)"}, std::move(one)};
}

// Gives none when a stored value made a shard decline, and an error when the walk, the fold or the
// finishing failed. The plan must come from the same statement and table.
SqlResult<std::optional<QueryResult>> run_fused_plan(const SelectStmt& stmt, LeafWalk& walk, const TableSchema& table,
                                                     const FusedPlan* plan, std::span<const Value> params,
                                                     bool parallel);

}  // namespace

// Takes the entry count kept with the table as this snapshot sees it, so the cost does not grow
// with the table.
SqlResult<std::optional<QueryResult>> count_rows_from_catalog(const SelectStmt& s, txn::ReadTxn& snapshot,
                                                              const TableSchema& table,
                                                              std::span<const Value> params) {
  if (!catalog_count_applies(s, table)) return std::nullopt;
  if (auto c = check_cancel_flag(snapshot.cancel.get()); !c) return std::unexpected(c.error());
  auto d = snapshot.open_table(table.name());
  if (!d) return sql_fail(SqlError::storage(d.error()));
  return count_result(s, d->entry_count, params, snapshot.cancel.get());
}

// Same test and same result row as the snapshot variant, with the count asked of the write
// transaction.
SqlResult<std::optional<QueryResult>> count_star_in_write_txn(const SelectStmt& s, txn::WriteTxn& txn,
                                                              const TableSchema& table,
                                                              std::span<const Value> params) {
  if (!catalog_count_applies(s, table)) return std::nullopt;
  if (auto c = check_cancel_flag(txn.cancel.get()); !c) return std::unexpected(c.error());
  auto n = txn.table_entry_count(table.name());
  if (!n) return sql_fail(SqlError::storage(n.error()));
  return count_result(s, *n, params, txn.cancel.get());
}

// `parallel` is a permission only; run_fused_plan ignores it when decoding would have to evaluate
// an expression.
SqlResult<std::optional<QueryResult>> try_fused_aggregate(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                          const TableSchema& table, std::span<const Value> params,
                                                          bool parallel) {
  auto plan = build_fused_plan(stmt, table, RowEvalEnv{params, snapshot.cancel.get()});
  if (!plan) return std::nullopt;
  LeafWalk walk(snapshot);
  // A shard folds its rows into values it owns: it needs one leaf at a time.
  walk.leaf_at_a_time = true;
  return run_fused_plan(stmt, walk, table, &*plan, params, parallel);
}

namespace {

// A select list of COUNT(*) items only, over one table, giving one row.
bool only_count_star_items(const SelectStmt& s, const TableSchema& table) {
  // WHERE, OFFSET and LIMIT are left untested because try_index_range_count deals with them: the
  // first must be covered by the index bounds, the others apply to the finished row.
  if (s.columns.empty() || !s.group_by.empty() || s.having || s.distinct || !s.order_by.empty() ||
      !s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table) {
    return false;
  }
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) return false;
    auto spec = aggregate_spec(e->expr, table);
    if (!spec || spec->kind != AggregateKind::CountStar) return false;
  }
  return true;
}

// A B-tree index over plain columns without a partial-index predicate.
bool is_plain_index(const TableSchema& table, std::string_view name) {
  for (const IndexDef& ix : table.indexes()) {
    if (!ascii_equal_ignore_case(ix.name, name)) continue;
    // A partial index has no entries for rows outside its predicate, so counting its entries could
    // fall short of the rows.
    if (ix.kind != IndexKind::BTree || ix.is_partial() || ix.key_parts.empty()) return false;
    return std::none_of(ix.key_parts.begin(), ix.key_parts.end(),
                        [](const IndexKeyPart& p) { return p.is_expression(); });
  }
  return false;
}

// Counts the index entries of the path's key range, charging the read
// budget for each entry's value as the row scans do.
SqlResult<std::uint64_t> count_index_range(txn::ReadTxn& snap, const TableSchema& table,
                                           const AccessPath::IndexScan& path) {
  const core::CancelToken* cancel = snap.cancel.get();
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  IndexKeyCount st = index_key_count_state(path, index_part_count(table, path));
  // The walk starts at the equality prefix extended by the range bound, or at the prefix alone
  // when no bound gives a start key.
  const ByteBuffer start = encode_scan_bound(path.eq_key, path.bounds).value_or(path.eq_key);
  auto d = snap.open_table(path.tree_name);
  if (!d) return sql_fail(SqlError::storage(d.error()));
  txn::CounterBatch batch(txn::merge_access_counters(snap));
  auto cur = buffer::Cursor::seek(snap, d->root, page::Bytes(start.data(), start.size()));
  if (!cur) return sql_fail(SqlError::storage(cur.error()));
  while (cur->valid) {
    if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
    auto e = cur->entry(snap);
    if (!e) return sql_fail(SqlError::storage(e.error()));
    batch.count();
    // A tombstone is counted as an entry visited, but it is neither charged to the budget nor
    // added to the result.
    if (e->value_type != page::ValueType::Tombstone) {
      std::uint64_t len = e->value.size();
      // An overflowing value leaves only a reference in the leaf. The charge is the full length
      // stored in that reference, not the size of the reference.
      if (e->value_type == page::ValueType::Overflow) {
        auto ref = page::leaf_node::overflow_reference(e->value);
        if (!ref) return sql_fail(SqlError::storage(ref.error()));
        len = ref->len;
      }
      if (auto r = page::charge_read_budget(snap.read_budget.get(), len); !r)
        return sql_fail(SqlError::storage(r.error()));
      // One call both updates the count for this key and tells when the walk has gone far enough.
      if (count_index_key(st, e->key) == CountStep::Stop) break;
    }
    auto n = cur->next_entry(snap);
    if (!n) return sql_fail(SqlError::storage(n.error()));
  }
  return st.count;
}

}  // namespace

SqlResult<std::optional<QueryResult>> try_index_range_count(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                            const TableSchema& table, const AccessPath& path,
                                                            std::span<const Value> params) {
  const auto* p = path.get_if<AccessPath::IndexScan>();
  // Only keys are looked at, so each part of the WHERE must already be expressed by the index
  // bounds; a condition left out would let too many entries count.
  if (!p || !only_count_star_items(stmt, table) || !is_plain_index(table, p->index_name) ||
      !where_covered_by_index_bounds(table, stmt.where_clause.get(), path, params)) {
    return std::nullopt;
  }
  auto n = count_index_range(snapshot, table, *p);
  if (!n) return std::unexpected(n.error());
  const core::CancelToken* cancel = snapshot.cancel.get();
  QueryResult q{{}, RowTable(stmt.columns.size())};
  std::span<Value> row = q.rows.append_row();
  // Each item is a COUNT(*) and gets the same number, so SELECT COUNT(*), COUNT(*) counts once.
  // The std::get cannot throw because only_count_star_items checked every item.
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    q.columns.push_back(projection_item_name(std::get<ProjectionItem::Expr>(stmt.columns[i].node)));
    row[i] = Value::integer(static_cast<std::int64_t>(*n));
  }
  if (auto st = apply_offset(q.rows, stmt, RowEvalEnv{params, cancel}); !st) return std::unexpected(st.error());
  return q;
}

namespace {

// The write transaction's fold: one pass on the calling thread, for the
// plans `grouped` selects (STREAM GROUP BY or STREAM AGGREGATE).
SqlResult<std::optional<QueryResult>> fold_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                        const TableSchema& table, std::span<const Value> params,
                                                        bool grouped) {
  auto plan = build_fused_plan(stmt, table, RowEvalEnv{params, txn.cancel.get()});
  // Each of the two entry points below answers one shape only; a plan of the other shape gives
  // none rather than a result.
  if (!plan || plan->group_column.has_value() != grouped) return std::nullopt;
  LeafWalk walk(txn);
  return run_fused_plan(stmt, walk, table, &*plan, params, false);
}

}  // namespace

SqlResult<std::optional<QueryResult>> stream_aggregate_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                                    const TableSchema& table,
                                                                    std::span<const Value> params) {
  return fold_in_write_txn(stmt, txn, table, params, false);
}

SqlResult<std::optional<QueryResult>> stream_group_by_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                                   const TableSchema& table,
                                                                   std::span<const Value> params) {
  return fold_in_write_txn(stmt, txn, table, params, true);
}

namespace {

// Walks, merges and finishes a plan. Failures and declines noticed while merging are only recorded
// there, and are acted on after the fold has ended.
SqlResult<std::optional<QueryResult>> run_fused_plan(const SelectStmt& stmt, LeafWalk& walk, const TableSchema& table,
                                                     const FusedPlan* plan, std::span<const Value> params,
                                                     bool parallel) {
  const core::CancelToken* cancel = walk.cancel;
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  if (auto st = load_leaves(walk, table.name()); !st) return std::unexpected(st.error());
  // Shards merge in order as they finish: the first failure wins, sums
  // combine the same way whatever ran them, and a folded shard's pages and
  // groups are let go before the walk goes much further.
  ShardResult acc;
  // Only a hint for how much room a shard reserves, so relaxed access is enough: a stale value
  // costs some growing or some memory, never a wrong result.
  std::atomic<std::size_t> groups_seen{0};
  bool first = true;
  bool declined = false;
  SqlStatus failed;
  // The first callback fills a result that belongs to its shard alone; the second merges it into
  // `acc` and returns false to end the fold.
  auto walked = fold_shards<ShardResult>(
      walk, parallel && decode_runs_no_expression(plan->decode),
      [&](const LeafShard& shard, ShardResult& out) {
        fold_shard(walk, table, *plan, shard, groups_seen.load(std::memory_order_relaxed), out);
      },
      [&](ShardResult& part) {
        if (!part.status) {
          failed = std::move(part.status);
          return false;
        }
        if (part.declined) {
          declined = true;
          return false;
        }
        // The first result is taken over whole, which also gives `acc` its widths. A default
        // GroupTable has widths of 0, so merging groups into it would leave no slots to write to.
        if (first) {
          acc = std::move(part);
          first = false;
          groups_seen.store(acc.groups.size(), std::memory_order_relaxed);
          return true;
        }
        merge_states(*plan, acc.states.ref(), part.states.ref());
        if (part.null_group) {
          if (!acc.null_group) acc.null_group = std::move(part.null_group);
          else merge_states(*plan, acc.null_group->ref(), part.null_group->ref());
        }
        for (std::size_t g = 0; g < part.groups.size(); ++g) {
          // find_or_add may move the arrays of `acc`, but the other reference points into `part`,
          // a different table, and stays valid.
          merge_states(*plan, acc.groups.find_or_add(part.groups.key(g)), part.groups.states(g));
        }
        groups_seen.store(acc.groups.size(), std::memory_order_relaxed);
        return true;
      });
  // The order matters: a shard's own error comes first, then a decline, and only then an error of
  // the walk itself.
  if (!failed) return std::unexpected(failed.error());
  if (declined) return std::nullopt;
  if (!walked) return std::unexpected(walked.error());
  // With no shard merged, `acc` has no slots yet. Sizing it lets an ungrouped query over an empty
  // table give its one row, with COUNT 0 and SUM NULL; a grouped query gives no rows.
  if (first) acc.states.reset(plan->sum_width, plan->best_width);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  QueryResult q{{}, RowTable(plan->outputs.size())};
  for (const FusedOutput& o : plan->outputs) q.columns.push_back(o.name);
  if (!plan->group_column) {
    if (auto st = append_finished_row(*plan, acc.states.ref(), Value(), q.rows); !st) return std::unexpected(st.error());
    // There is exactly one row at this point, and LIMIT 0 or OFFSET 1 can still remove it.
    if (auto st = apply_offset(q.rows, stmt, RowEvalEnv{params, cancel}); !st) return std::unexpected(st.error());
    return q;
  }
  // Groups in key order, the NULL group lowest; all of it reversed when descending.
  std::vector<IntegerKeyGroup<StateRef>> order;
  order.reserve(acc.groups.size());
  // These references stay valid through the sort and the output because no group is added to `acc`
  // from here on.
  for (std::size_t g = 0; g < acc.groups.size(); ++g) order.push_back({acc.groups.key(g), acc.groups.states(g)});
  if (auto st = sort_integer_groups(order, cancel); !st) return std::unexpected(st.error());
  if (plan->descending) std::reverse(order.begin(), order.end());
  auto append_null_group = [&]() -> SqlStatus {
    return acc.null_group ? append_finished_row(*plan, acc.null_group->ref(), Value(), q.rows) : SqlStatus{};
  };
  q.rows.reserve(order.size() + 1);
  // For the keys 3, NULL and 1 the ascending order is NULL, 1, 3 and the descending one 3, 1,
  // NULL, so the NULL group goes in before or after the sorted ones.
  if (!plan->descending) {
    if (auto st = append_null_group(); !st) return std::unexpected(st.error());
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (auto c = check_cancel_every_256(i, cancel); !c) return std::unexpected(c.error());
    if (auto st = append_finished_row(*plan, order[i].states, Value::integer(order[i].group_key), q.rows); !st)
      return std::unexpected(st.error());
  }
  if (plan->descending) {
    if (auto st = append_null_group(); !st) return std::unexpected(st.error());
  }
  return q;
}

}  // namespace

}  // namespace quorvel::sql
