/*
 * Computes aggregate calls and finishes grouped SELECTs. An AggregateFold is compiled once from a
 * call, takes rows one by one through add into a separate State, and yields the value in finish;
 * evaluate_aggregate_call runs that cycle over one group. execute_grouped_select resolves the
 * keys, splits row positions into groups and gives finish_grouped_select a callback that evaluates
 * an expression for a group by replacing its aggregate calls with literals. finish_grouped_select
 * knows groups only by number, and applies HAVING, the select list, DISTINCT, ORDER BY and OFFSET
 * in that order. Data errors met by a fold wait in its State until finish.
 */
#include "sql/exec/select/aggregate.h"

#include <map>

#include <fmt/format.h>

#include "sql/datetime/arithmetic.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/window/window_functions.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_value.h"
#include "sql/session/work_memory.h"
#include "sql/values/compare.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {

// Changes ASCII letters only, whatever the locale, so function names compare without regard to
// case: 'a' (97) becomes 'A' (65), and other bytes stay as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The context holds a pointer to map, so map must outlive it. The row is left unset here; whoever
// evaluates with the context sets it for each row.
EvalContext make_ctx(const ColumnMap& map, const RowEvalEnv& env) {
  EvalContext c;
  c.columns = &map;
  c.params = env.params;
  c.cancel = env.cancel;
  return c;
}

// A copy of e with each aggregate call replaced by its value over the group.
SqlStatus substitute_in_place(Expr& e, const RowTable& rows, std::span<const std::size_t> group, const ColumnMap& map,
                              const RowEvalEnv& env) {
  return for_each_aggregate_call(e, [&](Expr& call) -> SqlStatus {
    // COUNT(*) needs no fold: its value is the number of positions in the group, 0 for an empty
    // one.
    if (call.is<Expr::CountStar>()) {
      call = Expr(Expr::Literal{Value::integer(static_cast<std::int64_t>(group.size()))});
      return {};
    }
    auto v = evaluate_aggregate_call(*call.get_if<Expr::Function>(), rows, group, map, env);
    if (!v) return std::unexpected(v.error());
    // The call is overwritten only after its value is computed, since the evaluation reads the
    // function node that this assignment destroys.
    call = Expr(Expr::Literal{std::move(*v)});
    return {};
  });
}

// Columns outside aggregate calls are read from one representative row, the group's first. The
// aggregates are replaced by literals beforehand, so the row evaluator never meets an aggregate
// call.
SqlResult<Value> eval_over_group(const Expr& e, const RowTable& rows, std::span<const std::size_t> group,
                                 const ColumnMap& map, const std::vector<Value>& null_row, const RowEvalEnv& env) {
  if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
  // An empty group has no first row, so null_row stands in: over no rows, a bare column beside
  // COUNT(*) reads as NULL while the count is 0.
  std::span<const Value> rep = group.empty() ? std::span<const Value>(null_row) : rows[group[0]];
  // Without an aggregate there is nothing to substitute, which saves copying the expression tree
  // for each group.
  if (!expr_contains_aggregate(e, false)) return eval_over_row(e, rep, map, env);
  auto copy = substitute_group_aggregates(e, rows, group, map, env);
  if (!copy) return std::unexpected(copy.error());
  return eval_over_row(*copy, rep, map, env);
}

}  // namespace

// Returns true when the value was already in the set, the reverse of what insert reports, so
// callers can skip duplicates directly.
bool value_set_insert(ValueSet& set, Value v) { return !set.insert(std::move(v)); }

// Only the first non-NULL value decides; an empty or all-NULL input answers false.
SqlResult<bool> first_non_null_is_interval(std::span<const Value> vals, const core::CancelToken* cancel) {
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
    if (!vals[i].is_null()) return vals[i].is(ValueKind::Interval);
  }
  return false;
}

// NULL inputs are not skipped, so the array has one element per input value. An empty input gives
// an empty array here; turning that into SQL NULL is left to AggregateFold::finish.
SqlResult<Value> build_json_agg(std::span<const Value> vals, ValueKind type, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  JsonArray arr;
  arr.reserve(vals.size());
  for (const Value& v : vals) {
    auto t = value_to_json_tree(v, check);
    if (!t) return std::unexpected(t.error());
    arr.push_back(std::move(*t));
  }
  return json_tree_to_value(JsonValue::array(std::move(arr)), DataType(type), check);
}

SqlResult<Value> build_json_object_agg(std::span<const std::pair<Value, Value>> pairs, ValueKind type,
                                       const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  JsonObject obj;
  std::string name;
  for (const auto& [k, v] : pairs) {
    // A pair with a NULL key is dropped, as an object member needs a name; a NULL value under a
    // non-NULL key is kept.
    if (k.is_null()) continue;
    name.clear();
    // Text and JSON keys give their text as the member name; other kinds are rendered as a literal
    // into the same buffer, which is why it is cleared for each pair.
    if (k.is(ValueKind::Text) || k.is(ValueKind::Json)) {
      name = k.as_text();
    } else {
      format_value_literal(k, name);
    }
    auto t = value_to_json_tree(v, check);
    if (!t) return std::unexpected(t.error());
    obj.put(name, std::move(*t));
  }
  return json_tree_to_value(JsonValue::object(std::move(obj)), DataType(type), check);
}

// Works on a copy because the same expression is evaluated again for the next group, and
// substitution destroys the aggregate calls it replaces.
SqlResult<Expr> substitute_group_aggregates(const Expr& e, const RowTable& rows, std::span<const std::size_t> group,
                                            const ColumnMap& map, const RowEvalEnv& env) {
  Expr copy = e;
  if (auto s = substitute_in_place(copy, rows, group, map, env); !s) return std::unexpected(s.error());
  return copy;
}

// A node that is not a function call is taken as COUNT(*), so callers must pass only aggregate
// calls.
AggregateFold::AggregateFold(const Expr& call, const ColumnMap& map) {
  if (const auto* f = call.get_if<Expr::Function>()) {
    *this = AggregateFold(*f, map);
  } else {
    kind_ = Kind::CountStar;
  }
}

// The constructor cannot return an error, so an unusable call is recorded in invalid_ and reported
// by finish. The filter is compiled before the checks, which lets a failing FILTER on some row
// still be reported ahead of a bad argument count or name.
AggregateFold::AggregateFold(const Expr::Function& f, const ColumnMap& map) {
  if (f.filter) filter_ = CompiledExpr::compile(*f.filter, map);
  distinct_ = f.distinct;
  const std::string name = upper(f.name);
  if (name == "JSON_OBJECT_AGG" || name == "JSONB_OBJECT_AGG") {
    if (f.args.size() != 2) {
      invalid_ = SqlError::unsupported(fmt::format("{} requires 2 arguments", name));
    } else if (f.distinct) {
      invalid_ = SqlError::unsupported(fmt::format("DISTINCT not supported with {}", name));
    } else {
      kind_ = Kind::JsonObjectAgg;
      jsonb_ = name == "JSONB_OBJECT_AGG";
      args_.push_back(CompiledExpr::compile(f.args[0], map));
      args_.push_back(CompiledExpr::compile(f.args[1], map));
    }
    return;
  }
  // COUNT without arguments is counted in add, after the filter. CountStar instead takes the group
  // size given to finish and ignores the rows added.
  if (name == "COUNT" && f.args.empty()) {
    kind_ = Kind::CountRows;
    return;
  }
  if (f.args.size() != 1) {
    invalid_ = SqlError::unsupported(fmt::format("{} with {} args", name, f.args.size()));
    return;
  }
  args_.push_back(CompiledExpr::compile(f.args[0], map));
  // The argument's collation serves both the MIN/MAX comparison and the DISTINCT keys.
  collation_ = expr_order_collation(f.args[0], map);
  if (name == "COUNT") kind_ = Kind::Count;
  else if (name == "SUM") kind_ = Kind::Sum;
  else if (name == "AVG") kind_ = Kind::Avg;
  else if (name == "MIN") kind_ = Kind::Min;
  else if (name == "MAX") kind_ = Kind::Max;
  else if (name == "JSON_AGG" || name == "JSONB_AGG") {
    kind_ = Kind::JsonAgg;
    jsonb_ = name == "JSONB_AGG";
  } else {
    // The argument is evaluated (its errors come first), then the name fails.
    invalid_ = SqlError::unsupported(fmt::format("aggregate function: {}", name));
    takes_args_ = true;
  }
}

namespace {

// Keeps `e` unless the state holds an error that goes before it.
void note_fold_error(AggregateFold::State& st, SqlError e, std::uint8_t rank) {
  // Ranks are 3 for the filter, 2 for an argument and 1 for accumulating a value. A higher rank
  // replaces a lower one and the first error of a rank stays, as if each stage had run over the
  // whole group before the next. For example, a type error on row 1 (rank 1) gives way to an
  // argument error on row 5 (rank 2), while another argument error on row 7 is ignored.
  if (st.error_rank >= rank) return;
  st.keep().error = std::move(e);
  st.error_rank = rank;
}

}  // namespace

// Returns an error only when a memory charge fails; evaluation and type errors go into the State
// and the caller keeps feeding rows, because a later row may hold an error of higher rank. A null
// memory pointer means nothing is charged.
SqlStatus AggregateFold::add(State& st, std::span<const Value> row, EvalContext& ctx, const InputSlotSource* slots,
                             WorkMemoryLease* memory) const {
  if (kind_ == Kind::CountStar || st.error_rank >= 3) return {};
  ctx.row = row;
  if (filter_) {
    auto keep = filter_->eval(ctx, slots);
    if (!keep) {
      note_fold_error(st, std::move(keep.error()), 3);
      return {};
    }
    if (!value_is_true(*keep)) return {};
  }
  // For an object aggregate this counts rows before their keys are looked at, so finish can tell a
  // group without rows (NULL) from one whose keys are all NULL (an empty object).
  if (kind_ == Kind::CountRows || kind_ == Kind::JsonObjectAgg) ++st.sums().count;
  // After an argument error the filter still runs on later rows, since its error would outrank the
  // one held, but the arguments need not be evaluated again.
  if (kind_ == Kind::CountRows || st.error_rank >= 2 || (kind_ == Kind::Invalid && !takes_args_)) return {};
  auto v = args_[0].eval(ctx, slots);
  if (!v) {
    note_fold_error(st, std::move(v.error()), 2);
    return {};
  }
  if (kind_ == Kind::JsonObjectAgg) {
    auto value = args_[1].eval(ctx, slots);
    if (!value) {
      note_fold_error(st, std::move(value.error()), 2);
      return {};
    }
    // Tested only after both arguments are evaluated, so that their errors can still replace one
    // of lower rank.
    if (st.error_rank > 0) return {};
    if (memory) {
      if (auto s = memory->charge(row_bytes(std::span<const Value>(&*v, 1)) + row_bytes(std::span<const Value>(&*value, 1))); !s) return s;
    }
    // Keys and values alternate in one vector, and finish reads them back two at a time. keep()
    // has to come first, as the next line dereferences kept directly.
    st.keep().values.push_back(std::move(*v));
    st.kept->values.push_back(std::move(*value));
    return {};
  }
  if (st.error_rank > 0 || kind_ == Kind::Invalid) return {};
  if (distinct_) {
    // Only the set holds the normalized key; the value accumulated below is the original one, so
    // of several values equal under the collation the first met takes part.
    Value key = normalize_hash_key_value(*v, collation_);
    // The size is taken before the key is moved into the set, and charged only if the key proves
    // new.
    const std::uint64_t bytes = row_bytes(std::span<const Value>(&key, 1)) + sizeof(std::uint32_t) * 2;
    if (value_set_insert(st.keep().seen, std::move(key))) return {};
    if (memory) {
      if (auto s = memory->charge(bytes); !s) return s;
    }
  }
  const Value& x = *v;
  switch (kind_) {
    case Kind::Count: st.sums().count += x.is_null() ? 0 : 1; return {};
    case Kind::Sum:
    case Kind::Avg: {
      if (x.is_null()) return {};
      // The first value decides between numbers and intervals.
      if (st.mode == 0) st.mode = x.is(ValueKind::Interval) ? 2 : 1;
      if (st.mode == 2) {
        if (!x.is(ValueKind::Interval)) {
          note_fold_error(st, SqlError::type_mismatch("INTERVAL", value_data_type(x).to_string()), 1);
          return {};
        }
        ++st.sums().count;
        // AVG adds months, days and microseconds apart, the last in int_sum, and leaves the
        // division to finish. SUM keeps a running interval, whose addition can fail.
        if (kind_ == Kind::Avg) {
          st.keep().months += x.as_interval().months;
          st.kept->days += x.as_interval().days;
          st.sums().int_sum += x.as_interval().micros;
        } else {
          auto t = datetime::interval_add(st.keep().total, x.as_interval());
          if (!t) {
            note_fold_error(st, std::move(t.error()), 1);
            return {};
          }
          st.kept->total = *t;
        }
        return {};
      }
      // SUM keeps integers in an exact integer total and reals in a separate one, so an
      // all-integer SUM never passes through floating point. AVG always ends as a real, so its
      // integers go straight to real_sum.
      if (x.is(ValueKind::Integer)) {
        if (kind_ == Kind::Avg) {
          st.sums().real_sum += static_cast<double>(x.as_integer());
        } else {
          st.sums().int_sum += x.as_integer();
        }
      } else if (x.is(ValueKind::Real)) {
        st.sums().real_sum += x.as_real();
        st.any_real = true;
      } else {
        note_fold_error(st, SqlError::type_mismatch("numeric", value_data_type(x).to_string()), 1);
        return {};
      }
      ++st.sums().count;
      return {};
    }
    case Kind::Min:
    case Kind::Max: {
      if (x.is_null()) return {};
      // A NULL best means no value has been seen, which is unambiguous because NULL inputs return
      // above.
      if (st.best().is_null()) {
        st.best() = x;
        return {};
      }
      const auto o = compare_min_max(collation_, x, st.best());
      // The comparison is strict, so among values that compare equal the first met stays.
      if (kind_ == Kind::Min ? o < 0 : o > 0) st.best() = x;
      return {};
    }
    case Kind::JsonAgg:
      if (memory) {
        if (auto s = memory->charge(row_bytes(std::span<const Value>(&x, 1))); !s) return s;
      }
      st.keep().values.push_back(std::move(*v));
      return {};
    default: return {};
  }
}

SqlResult<Value> AggregateFold::finish(const State& st, std::size_t group_rows, const core::CancelToken* cancel) const {
  // An error from the rows goes before the constructor's, so an unknown function whose argument
  // fails reports the argument's error.
  if (st.kept && st.kept->error) return std::unexpected(*st.kept->error);
  if (invalid_) return std::unexpected(*invalid_);
  switch (kind_) {
    case Kind::CountStar: return Value::integer(static_cast<std::int64_t>(group_rows));
    case Kind::CountRows:
    case Kind::Count: return Value::integer(st.sums().count);
    case Kind::Sum:
    case Kind::Avg: {
      // SUM and AVG over no non-NULL value are NULL; this also rules out a division by zero below.
      if (st.sums().count == 0) return Value();
      const auto n = static_cast<double>(st.sums().count);
      // A nonzero count in interval mode means add has already called keep(), so kept can be
      // dereferenced here.
      if (st.mode == 2) {
        if (kind_ == Kind::Sum) return Value::interval(st.kept->total);
        auto r = datetime::interval_scale(static_cast<double>(st.kept->months), static_cast<double>(st.kept->days),
                                          static_cast<double>(st.sums().int_sum), n, true);
        if (!r) return std::unexpected(r.error());
        return Value::interval(*r);
      }
      if (kind_ == Kind::Avg) return Value::real(st.sums().real_sum / n);
      // any_real decides the result type, since real_sum may be 0 even when reals were seen.
      // Adding 1, 2 and 0.5 leaves int_sum 3 and real_sum 0.5, giving the real 3.5.
      if (st.any_real) return Value::real(st.sums().real_sum + static_cast<double>(st.sums().int_sum));
      // The range is tested on the final total, not at each addition, so only a result outside 64
      // bits is an overflow.
      if (st.sums().int_sum > INT64_MAX || st.sums().int_sum < INT64_MIN) return sql_fail(SqlError::integer_overflow());
      return Value::integer(static_cast<std::int64_t>(st.sums().int_sum));
    }
    case Kind::Min:
    case Kind::Max: return st.best();
    case Kind::JsonAgg:
      if (!st.kept || st.kept->values.empty()) return Value();
      return build_json_agg(st.kept->values, jsonb_ ? ValueKind::Jsonb : ValueKind::Json, cancel);
    case Kind::JsonObjectAgg: {
      if (st.sums().count == 0) return Value();
      std::vector<std::pair<Value, Value>> pairs;
      if (st.kept) {
        const std::vector<Value>& kv = st.kept->values;
        pairs.reserve(kv.size() / 2);
        for (std::size_t i = 0; i + 1 < kv.size(); i += 2) pairs.emplace_back(kv[i], kv[i + 1]);
      }
      return build_json_object_agg(pairs, jsonb_ ? ValueKind::Jsonb : ValueKind::Json, cancel);
    }
    case Kind::Invalid: break;
  }
  return Value();
}

// The positions in group index into rows. An empty group goes straight to finish, giving 0 for
// COUNT and NULL for SUM. No memory lease is passed, so the values kept here are not charged.
SqlResult<Value> evaluate_aggregate_call(const Expr::Function& call, const RowTable& rows,
                                         std::span<const std::size_t> group, const ColumnMap& map,
                                         const RowEvalEnv& env) {
  const AggregateFold fold(call, map);
  AggregateFold::State st;
  EvalContext ctx = make_ctx(map, env);
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (auto s = check_cancel_every_256(i, env.cancel); !s) return std::unexpected(s.error());
    if (auto s = fold.add(st, rows[group[i]], ctx, env.slots, nullptr); !s) return std::unexpected(s.error());
  }
  return fold.finish(st, group.size(), env.cancel);
}

SqlResult<Expr> resolve_group_by_expr(const Expr& g, std::span<const ProjectionItem> items, const ColumnMap& map) {
  if (auto* c = g.get_if<Expr::Column>()) {
    if (map.resolve(c->name)) return g;
    // Source columns win; a SELECT alias is consulted only for unknown names.
    for (const ProjectionItem& it : items) {
      auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
      if (e && e->alias && ascii_eq_ignore_case(*e->alias, c->name)) return e->expr;
    }
    // An unknown name is returned unchanged; no error is raised at this point.
    return g;
  }
  // An integer literal is a position in the select list counted from 1: with SELECT a, b + 1,
  // GROUP BY 2 yields b + 1. The test for n < 1 comes before the unsigned cast, where a negative
  // number would turn into a huge one.
  if (auto* l = g.get_if<Expr::Literal>(); l && l->value.is(ValueKind::Integer)) {
    const std::int64_t n = l->value.as_integer();
    if (n < 1 || static_cast<std::uint64_t>(n) > items.size()) {
      return fail_invalid(fmt::format("GROUP BY position {} out of range", n));
    }
    auto* e = std::get_if<ProjectionItem::Expr>(&items[static_cast<std::size_t>(n - 1)].node);
    if (!e) return sql_fail(SqlError::unsupported("GROUP BY position references SELECT *"));
    return e->expr;
  }
  return g;
}

SqlResult<std::vector<Expr>> resolve_group_by_keys(std::span<const Expr> group_by,
                                                   std::span<const ProjectionItem> items, const ColumnMap& map) {
  std::vector<Expr> out;
  out.reserve(group_by.size());
  for (const Expr& g : group_by) {
    auto e = resolve_group_by_expr(g, items, map);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The two vectors run in parallel: entry i of each belongs to key i.
GroupKeyEval::GroupKeyEval(std::span<const Expr> keys, const ColumnMap& map) {
  for (const Expr& k : keys) {
    compiled_.push_back(CompiledExpr::compile(k, map));
    collations_.push_back(expr_order_collation(k, map));
  }
}

// key must already have one slot per key expression, as the slots are overwritten in place. After
// an error it may hold a mix of this row's values and the previous row's.
SqlStatus GroupKeyEval::eval(const EvalContext& ctx, const InputSlotSource* slots, std::vector<Value>& key) const {
  for (std::size_t i = 0; i < compiled_.size(); ++i) {
    auto v = compiled_[i].eval(ctx, slots);
    if (!v) return std::unexpected(std::move(v.error()));
    key[i] = normalize_hash_key_value(*v, collations_[i]);
  }
  return {};
}

// The map treats two keys as the same when neither is less, so this order decides both which rows
// share a group and the order of the groups.
bool GroupKeyLess::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept {
  return compare_value_slices(a, b) < 0;
}

SqlResult<std::vector<std::vector<std::size_t>>> group_rows_by_keys(const RowTable& rows, std::span<const Expr> keys,
                                                                    const ColumnMap& map, const RowEvalEnv& env) {
  std::vector<std::vector<std::size_t>> groups;
  // Without keys there is exactly one group, even over no rows, so an aggregate query without
  // GROUP BY still returns a row. With keys, no rows means no groups.
  if (keys.empty()) {
    groups.emplace_back();
    groups[0].reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
      groups[0].push_back(r);
    }
    if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
    return groups;
  }
  const GroupKeyEval key_eval(keys, map);
  // The grouped rows, a position per row and a key per group are the
  // grouping's working memory.
  WorkMemoryLease memory;
  if (auto s = memory.charge_rows(rows); !s) return std::unexpected(s.error());
  if (auto s = memory.charge(rows.size() * sizeof(std::size_t)); !s) return std::unexpected(s.error());
  std::map<std::vector<Value>, std::size_t, GroupKeyLess> index;
  EvalContext ctx = make_ctx(map, env);
  // One key buffer for all rows; it is copied only for a new group.
  std::vector<Value> key(key_eval.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
    ctx.row = rows[r];
    if (auto s = key_eval.eval(ctx, env.slots, key); !s) return std::unexpected(std::move(s.error()));
    auto it = index.find(key);
    if (it == index.end()) {
      if (auto s = memory.charge(row_bytes(key) + kGroupEntryBytes); !s) return std::unexpected(s.error());
      // The new group's number is the size before the vector grows, so the index entry must be
      // made before emplace_back.
      it = index.emplace(key, groups.size()).first;
      groups.emplace_back();
    }
    groups[it->second].push_back(r);
  }
  std::vector<std::vector<std::size_t>> ordered;
  ordered.reserve(groups.size());
  // Walking the map puts the groups in key order, with row positions rising inside each. Keys b,
  // a, b give groups {0, 2} and {1} in order of arrival, returned as {1}, {0, 2}.
  for (auto& [k, g] : index) ordered.push_back(std::move(groups[g]));
  return ordered;
}

SqlResult<SelectOutput> execute_grouped_select(const PipelineContext& ctx, RowTable rows) {
  const SelectStmt& s = *ctx.stmt;
  const RowEvalEnv& env = ctx.env;
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  ColumnMap map = ColumnMap::build(ctx.input_columns);
  auto keys = resolve_group_by_keys(s.group_by, s.columns, map);
  if (!keys) return std::unexpected(keys.error());
  auto groups = group_rows_by_keys(rows, *keys, map, env);
  if (!groups) return std::unexpected(groups.error());
  // As wide as the larger of the two counts, so a column slot read for an empty group stays in
  // range.
  const std::vector<Value> null_row(std::max(ctx.row_width, ctx.input_columns.size()));
  // The callback holds rows, groups, map and null_row by reference, so they must live until this
  // call returns.
  return finish_grouped_select(ctx, groups->size(), [&](const Expr& e, std::size_t g) {
    return eval_over_group(e, rows, (*groups)[g], map, null_row, env);
  });
}

namespace {

// Sorts grouped rows by the output columns their ORDER BY names, the rows and
// their order charged to work_memory as sort_rows_cancellable charges them.
SqlStatus sort_rows_by_output_columns(RowTable& rows, std::span<const OrderTarget> targets,
                                      std::span<const SortKeySpec> specs, const core::CancelToken* cancel) {
  // Each target must name an output column, as it is dereferenced unchecked; the caller takes this
  // path only when all do. targets and specs run in parallel, one entry per ORDER BY item.
  std::vector<SortKey> keys;
  keys.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    keys.push_back(SortKey{*targets[i].output, specs[i].descending, specs[i].collation, specs[i].nulls_first});
  }
  WorkMemoryLease memory;
  if (auto s = memory.charge_rows(rows); !s) return s;
  if (auto s = memory.charge(rows.size() * 2 * sizeof(std::size_t)); !s) return s;
  return sort_rows_by_sort_keys(rows, keys, cancel);
}

}  // namespace

// eval(e, g) gives an expression's value for group g. done, when set, is called once a group is
// dropped by HAVING or its row is stored, and eval is not asked about that group again. An error
// returns without calling done for the current group.
SqlResult<SelectOutput> finish_grouped_select(const PipelineContext& ctx, std::size_t group_count,
                                              const GroupExprEval& eval, const GroupDone& done) {
  const SelectStmt& s = *ctx.stmt;
  const RowEvalEnv& env = ctx.env;
  auto out_cols = describe_output_columns(s.columns, ctx.input_columns);
  ColumnMap out_map = ColumnMap::build(out_cols);
  std::vector<OrderTarget> targets;
  // Resolved before any group is evaluated, so a bad ORDER BY item fails even when there are no
  // groups.
  for (const OrderByItem& o : s.order_by) {
    auto t = resolve_order_by_item(o, out_map, out_cols.size());
    if (!t) return std::unexpected(t.error());
    targets.push_back(*t);
  }
  auto colls = order_key_collations(s.order_by, ctx.input_columns, out_cols);
  if (!colls) return std::unexpected(colls.error());
  RowTable out_rows(out_cols.size());
  RowTable key_rows(s.order_by.size());
  // An ORDER BY of output columns alone sorts the rows by those columns: no
  // copy of its keys (DISTINCT keeps the key rows beside the rows it keeps).
  const bool keys_in_rows =
      !s.distinct && std::all_of(targets.begin(), targets.end(), [&](const OrderTarget& t) {
        return t.output && *t.output < out_cols.size();
      });
  const bool copies_keys = !s.order_by.empty() && !keys_in_rows;
  if (!s.having) {
    // A row per group: sized at once, not doubled (many groups hold half
    // again as much, and twice that while a doubling copies).
    (void)out_rows.try_reserve(group_count);
    if (copies_keys) (void)key_rows.try_reserve(group_count);
  }
  std::vector<Value> values(out_cols.size());
  for (std::size_t g = 0; g < group_count; ++g) {
    if (auto c = check_cancel_every_256(g, env.cancel); !c) return std::unexpected(c.error());
    auto project = [&]() -> SqlStatus {
      for (std::size_t i = 0; i < s.columns.size(); ++i) {
        auto* e = std::get_if<ProjectionItem::Expr>(&s.columns[i].node);
        if (!e) return sql_fail(SqlError::unsupported("SELECT * with GROUP BY"));
        auto v = eval(e->expr, g);
        if (!v) return std::unexpected(v.error());
        values[i] = std::move(*v);
      }
      return {};
    };
    // HAVING drops groups before the select list is evaluated for them.
    bool projected = false;
    if (s.having) {
      auto h = eval(*s.having, g);
      // Only an unknown column leads to the alias attempt; other errors are final. HAVING total >
      // 10 over SUM(x) AS total is answered this way, and the projected flag keeps the select list
      // from being evaluated twice.
      if (!h && h.error().is(SqlError::Kind::ColumnNotFound)) {
        // A SELECT-list alias: evaluate over the group's output values.
        if (auto st = project(); !st) return std::unexpected(st.error());
        projected = true;
        h = eval_over_row(*s.having, values, out_map, env);
      }
      if (!h) return std::unexpected(h.error());
      if (!value_is_true(*h)) {
        if (done) done(g);
        continue;
      }
    }
    if (!projected) {
      if (auto st = project(); !st) return std::unexpected(st.error());
    }
    // Key rows and output rows are appended in step, so row i of one belongs to row i of the
    // other; DISTINCT and the sort below rely on that pairing.
    if (copies_keys) {
      auto k = key_rows.append_row();
      for (std::size_t i = 0; i < s.order_by.size(); ++i) {
        if (targets[i].output) {
          // An output position past the select list sorts as NULL instead of reading out of
          // bounds.
          k[i] = *targets[i].output < values.size() ? values[*targets[i].output] : Value();
          continue;
        }
        auto v = eval(s.order_by[i].expr, g);
        if (!v) return std::unexpected(v.error());
        k[i] = std::move(*v);
      }
    }
    out_rows.append_row(values);
    if (done) done(g);
  }
  // Duplicates go before the sort, and the key rows are passed along so they are thinned together
  // with the output rows.
  if (s.distinct) {
    DistinctSet set(output_column_collations(s.columns, ctx.input_columns));
    if (auto d = distinct_rows_by_hash_key(out_rows, set, s.order_by.empty() ? nullptr : &key_rows, env.cancel); !d) {
      return std::unexpected(d.error());
    }
  }
  if (copies_keys) {
    if (auto r = sort_rows_cancellable(out_rows, &key_rows, sort_key_specs(s.order_by, *colls), env.cancel); !r) {
      return std::unexpected(r.error());
    }
  } else if (!s.order_by.empty()) {
    if (auto r = sort_rows_by_output_columns(out_rows, targets, sort_key_specs(s.order_by, *colls), env.cancel); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  // Comes after DISTINCT and the sort because OFFSET counts rows of the final order.
  if (auto o = apply_offset(out_rows, s, env); !o) return std::unexpected(o.error());
  SelectOutput out;
  out.columns = select_output_names(s.columns);
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  out.rows = std::move(out_rows);
  return out;
}

}  // namespace quorvel::sql
