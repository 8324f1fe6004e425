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

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

struct KeyLess {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept {
    return compare_value_slices(a, b) < 0;
  }
};

EvalContext make_ctx(const ColumnMap& map, const RowEvalEnv& env) {
  EvalContext c;
  c.columns = &map;
  c.params = env.params;
  c.cancel = env.cancel;
  return c;
}

// The rows of the group that the call's FILTER keeps.
SqlResult<std::vector<std::size_t>> filtered_rows(const Expr::Function& call, const RowTable& rows,
                                                  std::span<const std::size_t> group, const ColumnMap& map,
                                                  const RowEvalEnv& env) {
  std::vector<std::size_t> out;
  if (!call.filter) {
    out.assign(group.begin(), group.end());
    return out;
  }
  CompiledExpr f = CompiledExpr::compile(*call.filter, map);
  EvalContext ctx = make_ctx(map, env);
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (auto s = check_cancel_every_256(i, env.cancel); !s) return std::unexpected(s.error());
    ctx.row = rows[group[i]];
    auto v = f.eval(ctx, env.slots);
    if (!v) return std::unexpected(std::move(v.error()));
    if (value_is_true(*v)) out.push_back(group[i]);
  }
  return out;
}

// The argument evaluated over the selected rows, in order (NULLs included).
SqlResult<std::vector<Value>> argument_values(const Expr& arg, const RowTable& rows, std::span<const std::size_t> sel,
                                              const ColumnMap& map, const RowEvalEnv& env) {
  CompiledExpr a = CompiledExpr::compile(arg, map);
  EvalContext ctx = make_ctx(map, env);
  std::vector<Value> out;
  out.reserve(sel.size());
  for (std::size_t i = 0; i < sel.size(); ++i) {
    if (auto s = check_cancel_every_256(i, env.cancel); !s) return std::unexpected(s.error());
    ctx.row = rows[sel[i]];
    auto v = a.eval(ctx, env.slots);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Keeps the first value of each class of values equal under the collation.
SqlStatus keep_distinct_values(std::vector<Value>& vals, Collation collation, const core::CancelToken* cancel) {
  ValueSet seen;
  std::vector<bool> keep(vals.size());
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (auto s = check_cancel_every_256(i, cancel); !s) return s;
    keep[i] = !value_set_insert(seen, normalize_hash_key_value(vals[i], collation));
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (keep[i]) vals[w++] = std::move(vals[i]);
  }
  vals.resize(w);
  return {};
}

SqlResult<Value> sum_or_avg(const std::vector<Value>& vals, bool avg, const core::CancelToken* cancel) {
  auto interval = first_non_null_is_interval(vals, cancel);
  if (!interval) return std::unexpected(interval.error());
  if (*interval) {
    Interval total{};
    std::int64_t months = 0, days = 0;
    __int128 micros = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < vals.size(); ++i) {
      if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
      const Value& v = vals[i];
      if (v.is_null()) continue;
      if (!v.is(ValueKind::Interval)) {
        return sql_fail(SqlError::type_mismatch("INTERVAL", value_data_type(v).to_string()));
      }
      ++n;
      if (avg) {
        months += v.as_interval().months;
        days += v.as_interval().days;
        micros += v.as_interval().micros;
      } else {
        auto t = datetime::interval_add(total, v.as_interval());
        if (!t) return std::unexpected(t.error());
        total = *t;
      }
    }
    if (n == 0) return Value();
    if (!avg) return Value::interval(total);
    auto r = datetime::interval_scale(static_cast<double>(months), static_cast<double>(days),
                                      static_cast<double>(micros), static_cast<double>(n), true);
    if (!r) return std::unexpected(r.error());
    return Value::interval(*r);
  }
  __int128 isum = 0;
  double rsum = 0;
  bool any_real = false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
    const Value& v = vals[i];
    if (v.is_null()) continue;
    ++n;
    if (v.is(ValueKind::Integer)) {
      if (avg) {
        rsum += static_cast<double>(v.as_integer());
      } else {
        isum += v.as_integer();
      }
    } else if (v.is(ValueKind::Real)) {
      rsum += v.as_real();
      any_real = true;
    } else {
      return sql_fail(SqlError::type_mismatch("numeric", value_data_type(v).to_string()));
    }
  }
  if (n == 0) return Value();
  if (avg) return Value::real(rsum / static_cast<double>(n));
  if (any_real) return Value::real(rsum + static_cast<double>(isum));
  if (isum > INT64_MAX || isum < INT64_MIN) return sql_fail(SqlError::integer_overflow());
  return Value::integer(static_cast<std::int64_t>(isum));
}

SqlResult<Value> min_or_max(const std::vector<Value>& vals, bool min, Collation coll, const core::CancelToken* cancel) {
  const Value* best = nullptr;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
    const Value& v = vals[i];
    if (v.is_null()) continue;
    if (!best) {
      best = &v;
      continue;
    }
    const auto o = compare_min_max(coll, v, *best);
    if (min ? o < 0 : o > 0) best = &v;
  }
  return best ? *best : Value();
}

// JSON_OBJECT_AGG: key then value per row, in row order.
SqlResult<Value> json_object_aggregate(const Expr::Function& call, const RowTable& rows,
                                       std::span<const std::size_t> sel, const ColumnMap& map, const RowEvalEnv& env,
                                       ValueKind type) {
  CompiledExpr key = CompiledExpr::compile(call.args[0], map);
  CompiledExpr value = CompiledExpr::compile(call.args[1], map);
  EvalContext ctx = make_ctx(map, env);
  std::vector<std::pair<Value, Value>> pairs;
  pairs.reserve(sel.size());
  for (std::size_t i = 0; i < sel.size(); ++i) {
    if (auto s = check_cancel_every_256(i, env.cancel); !s) return std::unexpected(s.error());
    ctx.row = rows[sel[i]];
    auto k = key.eval(ctx, env.slots);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = value.eval(ctx, env.slots);
    if (!v) return std::unexpected(std::move(v.error()));
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return build_json_object_agg(pairs, type, env.cancel);
}

// A copy of e with each aggregate call replaced by its value over the group.
SqlStatus substitute_in_place(Expr& e, const RowTable& rows, std::span<const std::size_t> group, const ColumnMap& map,
                              const RowEvalEnv& env) {
  if (e.is<Expr::CountStar>()) {
    e = Expr(Expr::Literal{Value::integer(static_cast<std::int64_t>(group.size()))});
    return {};
  }
  if (auto* f = e.get_if<Expr::Function>(); f && is_aggregate_function(f->name, f->args.size())) {
    auto v = evaluate_aggregate_call(*f, rows, group, map, env);
    if (!v) return std::unexpected(v.error());
    e = Expr(Expr::Literal{std::move(*v)});
    return {};
  }
  SqlStatus status;
  for_each_child_expr(e, [&](Expr& c) {
    if (status) status = substitute_in_place(c, rows, group, map, env);
  });
  return status;
}

SqlResult<Value> eval_over_group(const Expr& e, const RowTable& rows, std::span<const std::size_t> group,
                                 const ColumnMap& map, const std::vector<Value>& null_row, const RowEvalEnv& env) {
  if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
  std::span<const Value> rep = group.empty() ? std::span<const Value>(null_row) : rows[group[0]];
  if (!expr_contains_aggregate(e, false)) return eval_over_row(e, rep, map, env);
  auto copy = substitute_group_aggregates(e, rows, group, map, env);
  if (!copy) return std::unexpected(copy.error());
  return eval_over_row(*copy, rep, map, env);
}

}  // namespace

bool value_set_insert(ValueSet& set, Value v) { return !set.insert(std::move(v)); }

SqlResult<bool> first_non_null_is_interval(std::span<const Value> vals, const core::CancelToken* cancel) {
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (auto s = check_cancel_every_256(i, cancel); !s) return std::unexpected(s.error());
    if (!vals[i].is_null()) return vals[i].is(ValueKind::Interval);
  }
  return false;
}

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
    if (k.is_null()) continue;
    name.clear();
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

SqlResult<Expr> substitute_group_aggregates(const Expr& e, const RowTable& rows, std::span<const std::size_t> group,
                                            const ColumnMap& map, const RowEvalEnv& env) {
  Expr copy = e;
  if (auto s = substitute_in_place(copy, rows, group, map, env); !s) return std::unexpected(s.error());
  return copy;
}

SqlResult<Value> evaluate_aggregate_call(const Expr::Function& call, const RowTable& rows,
                                         std::span<const std::size_t> group, const ColumnMap& map,
                                         const RowEvalEnv& env) {
  auto sel = filtered_rows(call, rows, group, map, env);
  if (!sel) return std::unexpected(sel.error());
  const std::string name = upper(call.name);
  if (name == "JSON_OBJECT_AGG" || name == "JSONB_OBJECT_AGG") {
    if (call.args.size() != 2) return sql_fail(SqlError::unsupported(fmt::format("{} requires 2 arguments", name)));
    if (call.distinct) return sql_fail(SqlError::unsupported(fmt::format("DISTINCT not supported with {}", name)));
    if (sel->empty()) return Value();
    return json_object_aggregate(call, rows, *sel, map, env,
                                 name == "JSONB_OBJECT_AGG" ? ValueKind::Jsonb : ValueKind::Json);
  }
  if (name == "COUNT" && call.args.empty()) return Value::integer(static_cast<std::int64_t>(sel->size()));
  if (call.args.size() != 1) {
    return sql_fail(SqlError::unsupported(fmt::format("{} with {} args", name, call.args.size())));
  }
  auto vals = argument_values(call.args[0], rows, *sel, map, env);
  if (!vals) return std::unexpected(vals.error());
  const Collation coll = expr_order_collation(call.args[0], map);
  if (call.distinct) {
    if (auto s = keep_distinct_values(*vals, coll, env.cancel); !s) return std::unexpected(s.error());
  }
  if (name == "COUNT") {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < vals->size(); ++i) {
      if (auto s = check_cancel_every_256(i, env.cancel); !s) return std::unexpected(s.error());
      n += (*vals)[i].is_null() ? 0 : 1;
    }
    return Value::integer(n);
  }
  if (name == "SUM" || name == "AVG") return sum_or_avg(*vals, name == "AVG", env.cancel);
  if (name == "MIN" || name == "MAX") return min_or_max(*vals, name == "MIN", coll, env.cancel);
  if (name == "JSON_AGG" || name == "JSONB_AGG") {
    if (vals->empty()) return Value();
    return build_json_agg(*vals, name == "JSONB_AGG" ? ValueKind::Jsonb : ValueKind::Json, env.cancel);
  }
  return sql_fail(SqlError::unsupported(fmt::format("aggregate function: {}", name)));
}

SqlResult<Expr> resolve_group_by_expr(const Expr& g, std::span<const ProjectionItem> items, const ColumnMap& map) {
  if (auto* c = g.get_if<Expr::Column>()) {
    if (map.resolve(c->name)) return g;
    // Source columns win; a SELECT alias is consulted only for unknown names.
    for (const ProjectionItem& it : items) {
      auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
      if (e && e->alias && ascii_eq_ignore_case(*e->alias, c->name)) return e->expr;
    }
    return g;
  }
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

// A group's map node and position list beside its key values.
constexpr std::uint64_t kGroupEntryBytes = 96;

SqlResult<std::vector<std::vector<std::size_t>>> group_rows_by_keys(const RowTable& rows, std::span<const Expr> keys,
                                                                    const ColumnMap& map, const RowEvalEnv& env) {
  std::vector<std::vector<std::size_t>> groups;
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
  std::vector<CompiledExpr> compiled;
  std::vector<Collation> colls;
  for (const Expr& k : keys) {
    compiled.push_back(CompiledExpr::compile(k, map));
    colls.push_back(expr_order_collation(k, map));
  }
  // The grouped rows, a position per row and a key per group are the
  // grouping's working memory.
  WorkMemoryLease memory;
  if (auto s = memory.charge_rows(rows); !s) return std::unexpected(s.error());
  if (auto s = memory.charge(rows.size() * sizeof(std::size_t)); !s) return std::unexpected(s.error());
  std::map<std::vector<Value>, std::size_t, KeyLess> index;
  EvalContext ctx = make_ctx(map, env);
  // One key buffer for all rows; it is copied only for a new group.
  std::vector<Value> key(compiled.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
    ctx.row = rows[r];
    for (std::size_t i = 0; i < compiled.size(); ++i) {
      auto v = compiled[i].eval(ctx, env.slots);
      if (!v) return std::unexpected(std::move(v.error()));
      key[i] = normalize_hash_key_value(*v, colls[i]);
    }
    auto it = index.find(key);
    if (it == index.end()) {
      if (auto s = memory.charge(row_bytes(key) + kGroupEntryBytes); !s) return std::unexpected(s.error());
      it = index.emplace(key, groups.size()).first;
      groups.emplace_back();
    }
    groups[it->second].push_back(r);
  }
  std::vector<std::vector<std::size_t>> ordered;
  ordered.reserve(groups.size());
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
  auto out_cols = describe_output_columns(s.columns, ctx.input_columns);
  ColumnMap out_map = ColumnMap::build(out_cols);
  std::vector<OrderTarget> targets;
  for (const OrderByItem& o : s.order_by) {
    auto t = resolve_order_by_item(o, out_map, out_cols.size());
    if (!t) return std::unexpected(t.error());
    targets.push_back(*t);
  }
  auto colls = order_key_collations(s.order_by, ctx.input_columns, out_cols);
  if (!colls) return std::unexpected(colls.error());
  const std::vector<Value> null_row(std::max(ctx.row_width, ctx.input_columns.size()));
  RowTable out_rows(out_cols.size());
  RowTable key_rows(s.order_by.size());
  std::vector<Value> values(out_cols.size());
  for (std::size_t g = 0; g < groups->size(); ++g) {
    if (auto c = check_cancel_every_256(g, env.cancel); !c) return std::unexpected(c.error());
    const auto& group = (*groups)[g];
    auto project = [&]() -> SqlStatus {
      for (std::size_t i = 0; i < s.columns.size(); ++i) {
        auto* e = std::get_if<ProjectionItem::Expr>(&s.columns[i].node);
        if (!e) return sql_fail(SqlError::unsupported("SELECT * with GROUP BY"));
        auto v = eval_over_group(e->expr, rows, group, map, null_row, env);
        if (!v) return std::unexpected(v.error());
        values[i] = std::move(*v);
      }
      return {};
    };
    // HAVING drops groups before the select list is evaluated for them.
    bool projected = false;
    if (s.having) {
      auto h = eval_over_group(*s.having, rows, group, map, null_row, env);
      if (!h && h.error().is(SqlError::Kind::ColumnNotFound)) {
        // A SELECT-list alias: evaluate over the group's output values.
        if (auto st = project(); !st) return std::unexpected(st.error());
        projected = true;
        h = eval_over_row(*s.having, values, out_map, env);
      }
      if (!h) return std::unexpected(h.error());
      if (!value_is_true(*h)) continue;
    }
    if (!projected) {
      if (auto st = project(); !st) return std::unexpected(st.error());
    }
    if (!s.order_by.empty()) {
      auto k = key_rows.append_row();
      for (std::size_t i = 0; i < s.order_by.size(); ++i) {
        if (targets[i].output) {
          k[i] = *targets[i].output < values.size() ? values[*targets[i].output] : Value();
          continue;
        }
        auto v = eval_over_group(s.order_by[i].expr, rows, group, map, null_row, env);
        if (!v) return std::unexpected(v.error());
        k[i] = std::move(*v);
      }
    }
    out_rows.append_row(values);
  }
  if (s.distinct) {
    DistinctSet set(output_column_collations(s.columns, ctx.input_columns));
    if (auto d = distinct_rows_by_hash_key(out_rows, set, s.order_by.empty() ? nullptr : &key_rows, env.cancel); !d) {
      return std::unexpected(d.error());
    }
  }
  if (!s.order_by.empty()) {
    if (auto r = sort_rows_cancellable(out_rows, &key_rows, sort_key_specs(s.order_by, *colls), env.cancel); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  if (auto o = apply_offset(out_rows, s, env); !o) return std::unexpected(o.error());
  SelectOutput out;
  out.columns = select_output_names(s.columns);
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  out.rows = std::move(out_rows);
  return out;
}

}  // namespace quorvel::sql
