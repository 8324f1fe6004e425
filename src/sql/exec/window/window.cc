/*
 * Evaluates a SELECT that holds window calls and returns its finished output. A grouped statement
 * is first reduced to one row per group, with its aggregate values appended. Each window call in
 * the SELECT list is then replaced by a reference to a slot behind the row, its value is computed
 * for every row, partition by partition, and the ordinary pipeline runs once more over the widened
 * rows. What ties the steps together is the slot layout: input columns, then aggregates, then
 * window calls, in the order in which the rewrites collected them. The cancel token in the
 * environment is polled throughout.
 */
#include "sql/exec/window/window.h"

#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/aggregate.h"
#include "sql/exec/window/window_functions.h"
#include "sql/exec/window/window_partition.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

constexpr std::string_view kOnlyInSelectColumns = "window functions are only allowed in SELECT columns";

// The collation a window call's value keeps: the first explicit COLLATE of
// its arguments, else the first collation an argument implies, else BINARY.
Collation call_collation(std::span<const Expr> args, const ColumnMap& map) {
  // Two passes are needed, because an explicit COLLATE on a later argument outranks a collation
  // that the first argument merely implies.
  for (const Expr& a : args) {
    if (Collation c = expr_explicit_collation(a); c != kNoCollation) return c;
  }
  for (const Expr& a : args) {
    if (Collation c = expr_implicit_collation(a, map); c != kNoCollation) return c;
  }
  return Collation::Binary;
}

// Walks the expression from left to right and turns the calls it meets into slots next_slot,
// next_slot + 1 and so on. `calls` grows in step, and that shared order later links a result
// column to its slot. The walk does not enter the arguments of a call it has replaced.
void replace_window_calls(Expr& e, std::size_t& next_slot, std::vector<WindowCall>& calls, const ColumnMap& map) {
  auto walk = [&](Expr& c) { replace_window_calls(c, next_slot, calls, map); };
  if (auto* w = e.get_if<Expr::WindowFunction>()) {
    WindowCall call;
    call.name = w->name;
    call.args = w->args;
    // Without a window specification the call keeps its default frame and has no partition or
    // order keys.
    if (w->spec) {
      call.frame = w->spec->frame;
      call.partition_by = w->spec->partition_by;
      call.order_by = w->spec->order_by;
    }
    // Read before `call` is moved into the list; afterwards its arguments are gone from here.
    const Collation c = call_collation(call.args, map);
    calls.push_back(std::move(call));
    // This overwrites the node `w` points into, so everything needed from `w` must have been
    // copied by now.
    e = Expr(Expr::InputRef{next_slot++, c});
    return;
  }
  // Node kinds without a branch here are left as they are, so a window call beneath one of them is
  // not collected. A new expression kind with children needs its own branch.
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::BinaryOp> || std::is_same_v<T, Expr::IsDistinctFrom>) {
          walk(*n.left);
          walk(*n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast>) {
          walk(*n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Function> || std::is_same_v<T, Expr::Coalesce>) {
          for (Expr& a : n.args) walk(a);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (n.operand) walk(*n.operand);
          for (auto& [when, then] : n.conditions) {
            walk(when);
            walk(then);
          }
          if (n.else_result) walk(*n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          for (Expr& a : n.elements) walk(a);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          walk(*n.left);
          // Only an array operand is walked; any other kind of right-hand side is left alone.
          if (n.right.kind == QuantifiedOperand::Kind::Array && n.right.array) walk(*n.right.array);
        }
      },
      e.node);
}

// Aggregate calls (and COUNT(*)) outside subqueries become input slots
// base, base + 1, ...; the calls are collected in slot order.
void replace_aggregates(Expr& e, std::size_t base, std::vector<Expr>& aggregates, const ColumnMap& map) {
  const auto* f = e.get_if<Expr::Function>();
  if (e.is<Expr::CountStar>() || (f && is_aggregate_function(f->name, f->args.size()))) {
    // COUNT(*) is a node of its own, so `f` is null for it; the uses of `f` below check for that.
    Collation c = Collation::Binary;
    // MIN and MAX return one of their argument's values, so their slot keeps the collation that
    // argument is ordered by. The other aggregates get BINARY.
    if (f && f->args.size() == 1) {
      const std::string name = window_function_name(f->name);
      if (name == "MIN" || name == "MAX") c = expr_order_collation(f->args[0], map);
    }
    // Taken before the push: with base 5 and two aggregates already collected, this one gets slot
    // 7. Equal calls are not merged, so SUM(x) written twice takes two slots.
    const std::size_t slot = base + aggregates.size();
    aggregates.push_back(std::move(e));
    e = Expr(Expr::InputRef{slot, c});
    return;
  }
  for_each_child_expr(e, [&](Expr& c) { replace_aggregates(c, base, aggregates, map); });
}

// HAVING that names SELECT-list aliases: evaluated over the group's output
// values (items holding window calls, not known yet, read as NULL).
SqlResult<Value> having_over_aliases(const Expr& having, const SelectStmt& stmt, std::span<const Value> row,
                                     const ColumnMap& map, const RowEvalEnv& env) {
  std::vector<std::string> names;
  std::vector<Value> values;
  for (const ProjectionItem& it : stmt.columns) {
    // std::get requires a plain expression item; group_rows_for_windows has refused all other
    // kinds before it gets here.
    const auto& e = std::get<ProjectionItem::Expr>(it.node);
    names.push_back(ascii_lowercase(projection_item_name(e)));
    if (expr_contains_window_function(e.expr)) {
      // A placeholder is pushed so that `values` stays aligned with `names`.
      values.emplace_back();
      continue;
    }
    auto v = eval_over_row(e.expr, row, map, env);
    if (!v) return std::unexpected(v.error());
    values.push_back(std::move(*v));
  }
  return eval_over_row(having, values, ColumnMap::from_names(names), env);
}

// A grouped SELECT with window calls: one row per group that passes HAVING,
// the group's first row (NULLs for an empty group) with the aggregate values
// appended; the statement's aggregate calls are rewritten to read them.
SqlResult<RowTable> group_rows_for_windows(const PipelineContext& ctx, SelectStmt& stmt, const RowTable& rows) {
  const RowEvalEnv& env = ctx.env;
  for (const ProjectionItem& it : stmt.columns) {
    if (!std::holds_alternative<ProjectionItem::Expr>(it.node)) {
      return sql_fail(SqlError::unsupported("SELECT * with GROUP BY"));
    }
  }
  ColumnMap map = ColumnMap::build(ctx.input_columns);
  // The keys are resolved while the SELECT list still holds its expressions as written, so this
  // must come before the aggregate rewrite below.
  auto keys = resolve_group_by_keys(stmt.group_by, stmt.columns, map);
  if (!keys) return std::unexpected(keys.error());
  auto groups = group_rows_by_keys(rows, *keys, map, env);
  if (!groups) return std::unexpected(groups.error());
  // The largest of the three widths, so that an aggregate slot never lands on an input column.
  // Rows of width 4, a row_width of 6 and 5 input columns give base 6, and the first aggregate
  // goes to slot 6.
  const std::size_t base = std::max({rows.width(), ctx.row_width, ctx.input_columns.size()});
  std::vector<Expr> aggregates;
  for (ProjectionItem& it : stmt.columns) {
    // An item without an alias keeps the name its written text gives (SUM(x) + 1),
    // not the text of its rewrite.
    auto& e = std::get<ProjectionItem::Expr>(it.node);
    if (e.alias) {
      replace_aggregates(e.expr, base, aggregates, map);
      continue;
    }
    const Expr written = e.expr;
    replace_aggregates(e.expr, base, aggregates, map);
    e.alias = preserved_output_name(std::nullopt, written, e.expr);
  }
  // ORDER BY and HAVING add to the same aggregate list as the SELECT list, so one appended block
  // serves all three.
  for (OrderByItem& o : stmt.order_by) replace_aggregates(o.expr, base, aggregates, map);
  // HAVING is taken out of the statement and applied here, once per group. With GROUP BY cleared
  // as well, the later pipeline run does not group a second time.
  Box<Expr> having = std::move(stmt.having);
  if (having) replace_aggregates(*having, base, aggregates, map);
  stmt.group_by.clear();
  RowTable out(base + aggregates.size());
  for (std::size_t g = 0; g < groups->size(); ++g) {
    if (auto s = check_cancel_every_256(g, env.cancel); !s) return std::unexpected(s.error());
    const auto& group = (*groups)[g];
    auto row = out.append_row();
    if (!group.empty()) {
      // The group's first row supplies all columns outside aggregates. If rows are narrower than
      // `base`, the cells in between are not written.
      auto first = rows[group[0]];
      std::copy(first.begin(), first.end(), row.begin());
    }
    // All aggregates are stored before HAVING is tested, since the rewritten HAVING reads them
    // from this row.
    for (std::size_t j = 0; j < aggregates.size(); ++j) {
      if (auto* f = aggregates[j].get_if<Expr::Function>()) {
        auto v = evaluate_aggregate_call(*f, rows, group, map, env);
        if (!v) return std::unexpected(v.error());
        row[base + j] = std::move(*v);
      } else {
        // The entry that is not a Function node is COUNT(*), whose value is the number of rows in
        // the group.
        row[base + j] = Value::integer(static_cast<std::int64_t>(group.size()));
      }
    }
    if (having) {
      auto h = eval_over_row(*having, row, map, env);
      // Input columns take precedence: the aliases are tried only after a name was not found among
      // them. Other errors are returned as they are.
      if (!h && h.error().is(SqlError::Kind::ColumnNotFound)) h = having_over_aliases(*having, stmt, row, map, env);
      if (!h) return std::unexpected(h.error());
      // The row was appended before the test, so a group whose HAVING is not true is removed again
      // as the last row.
      if (!value_is_true(*h)) out.pop_row();
    }
  }
  return out;
}

// An aggregate makes the statement grouped even without GROUP BY, whether it stands in the SELECT
// list or only in ORDER BY.
bool is_grouped(const SelectStmt& s) {
  if (!s.group_by.empty() || s.having) return true;
  for (const ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node); e && expr_contains_aggregate(e->expr, false)) return true;
  }
  for (const OrderByItem& o : s.order_by) {
    if (expr_contains_aggregate(o.expr, false)) return true;
  }
  return false;
}

// The statement the pipeline re-runs over the extended rows.
SelectStmt rerun_statement(const SelectStmt& s) {
  // Clauses are copied one by one, so a new clause that the second run needs must be added here.
  // The row filter is not copied; the second run is told that it has already been applied.
  SelectStmt out;
  out.columns = s.columns;
  out.from = s.from;
  out.from_alias = s.from_alias;
  out.from_subquery = s.from_subquery;
  out.from_args = s.from_args;
  out.from_json_table = s.from_json_table;
  out.joins = s.joins;
  out.distinct = s.distinct;
  out.order_by = s.order_by;
  out.limit = s.limit;
  out.offset = s.offset;
  out.group_by = s.group_by;
  out.having = s.having;
  return out;
}

// One buffer per call: row r holds the call's arguments evaluated over input row r.
SqlResult<std::vector<WindowRowBuffer>> evaluate_window_arguments(std::span<const WindowCall> calls,
                                                                  const RowTable& rows, const ColumnMap& map,
                                                                  const RowEvalEnv& env) {
  const std::size_t n = rows.size();
  std::vector<WindowRowBuffer> args;
  args.reserve(calls.size());
  EvalContext ec;
  ec.columns = &map;
  ec.params = env.params;
  ec.cancel = env.cancel;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (auto s = check_cancel_every_256(k, env.cancel); !s) return std::unexpected(s.error());
    const WindowCall& call = calls[k];
    // Rows times arguments is checked before the buffer is reserved, so a count that is refused
    // ends in an error instead of an allocation.
    if (auto c = window_cell_count(n, call.args.size()); !c) return std::unexpected(c.error());
    std::vector<CompiledExpr> compiled;
    // Each argument is compiled once per call and then evaluated for every row.
    for (const Expr& a : call.args) compiled.push_back(CompiledExpr::compile(a, map));
    WindowRowBuffer& buf = args.emplace_back(call.args.size());
    buf.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
      ec.row = rows[r];
      auto out = buf.append_row();
      for (std::size_t j = 0; j < compiled.size(); ++j) {
        auto v = compiled[j].eval(ec, env.slots);
        if (!v) return std::unexpected(std::move(v.error()));
        out[j] = std::move(*v);
      }
    }
  }
  return args;
}

// The result matrix: one row per input row, one column per call (NULL where
// a call writes nothing), each call computed partition by partition.
SqlResult<WindowRowBuffer> compute_window_values(std::span<const WindowCall> calls,
                                                 std::span<const WindowFramePlan> plans,
                                                 std::span<const WindowRowBuffer> args, const RowTable& rows,
                                                 const ColumnMap& map, const RowEvalEnv& env) {
  const std::size_t n = rows.size();
  if (auto c = window_cell_count(n, calls.size()); !c) return std::unexpected(c.error());
  WindowRowBuffer results(calls.size());
  results.reserve(n);
  // All rows exist before any call runs, because partitions are visited in sorted order while
  // results belong to the original row positions.
  for (std::size_t r = 0; r < n; ++r) results.append_row();
  auto groups = build_window_sort_groups(calls, map, env.cancel);
  if (!groups) return std::unexpected(groups.error());
  // Both buffers live outside the loops so that their memory is reused from partition to
  // partition.
  std::vector<PeerRange> ranges;
  std::vector<std::pair<std::size_t, const Value*>> deque_storage;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (auto s = check_cancel_every_256(k, env.cancel); !s) return std::unexpected(s.error());
    const WindowCall& call = calls[k];
    auto data = materialize_window_group(k, *groups, call, rows, map, env);
    if (!data) return std::unexpected(data.error());
    const std::string name = window_function_name(call.name);
    WindowPartitionInput in;
    in.sorted = *data;
    in.args = &args[k];
    in.arg_count = call.args.size();
    in.has_order_by = !call.order_by.empty();
    in.plan = &plans[k];
    in.collation = call.args.empty() ? Collation::Binary : expr_order_collation(call.args[0], map);
    in.results = &results;
    in.column = k;
    in.cancel = env.cancel;
    in.deque_storage = &deque_storage;
    // Peer ranges are worked out only if the function reads its frame and the planned frame
    // depends on them.
    const bool peers = window_function_uses_frame(name) && plans[k].needs_peer_ranges();
    const auto& parts = (*data)->partitions;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (auto s = check_cancel_every_256(p, env.cancel); !s) return std::unexpected(s.error());
      // A partition is a half-open pair of positions in the permutation: (3, 7) becomes subspan(3,
      // 4), that is, four row indexes.
      in.rows = std::span<const std::size_t>((*data)->permutation)
                    .subspan(parts[p].first, parts[p].second - parts[p].first);
      if (peers) {
        if (auto r = compute_peer_ranges(in.rows, **data, env.cancel, ranges); !r) return std::unexpected(r.error());
      }
      // Set after the computation above, because refilling the vector may move its storage.
      in.peers = ranges;
      if (auto s = evaluate_window_partition(name, in); !s) return std::unexpected(s.error());
    }
    // in.rows is a span into the group's permutation, so the release waits until the call's last
    // partition is done.
    release_window_group(*groups, k);
  }
  return results;
}

}  // namespace

Expr rewrite_window_calls(const Expr& e, std::size_t& next_slot, std::vector<WindowCall>& calls,
                          const ColumnMap& map) {
  // The rewrite works on a copy, so the caller can still compare the result with the expression as
  // written.
  Expr out = e;
  replace_window_calls(out, next_slot, calls, map);
  return out;
}

std::optional<std::string> preserved_output_name(const std::optional<std::string>& alias, const Expr& written,
                                                 const Expr& rewritten) {
  if (alias) return alias;
  std::string sql = written.to_sql();
  // A text changed by the rewrite would change the column's heading, so the written text is
  // returned as its name. Equal texts need no alias and give none.
  if (sql != rewritten.to_sql()) return sql;
  return std::nullopt;
}

SqlResult<SelectOutput> evaluate_window_select(const PipelineContext& ctx, RowTable rows) {
  const RowEvalEnv& env = ctx.env;
  if (core::cancelled(env.cancel)) return sql_fail(SqlError::interrupted());
  // The rewrites below alter this copy; the caller's statement stays as it was.
  SelectStmt stmt = rerun_statement(*ctx.stmt);
  if (is_grouped(stmt)) {
    auto grouped = group_rows_for_windows(ctx, stmt, rows);
    if (!grouped) return std::unexpected(grouped.error());
    rows = std::move(*grouped);
  }
  ColumnMap map = ColumnMap::build(ctx.input_columns);
  // After grouping, rows.width() already includes the aggregates: base 6 with two aggregates gives
  // width 8, and the first window call gets slot 8.
  const std::size_t width = std::max({rows.width(), ctx.row_width, ctx.input_columns.size()});
  std::size_t next_slot = width;
  std::vector<WindowCall> calls;
  for (ProjectionItem& it : stmt.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) continue;
    Expr rewritten = rewrite_window_calls(e->expr, next_slot, calls, map);
    // The name must be settled before the next line replaces the written expression.
    e->alias = preserved_output_name(e->alias, e->expr, rewritten);
    e->expr = std::move(rewritten);
  }
  if (calls.empty()) {
    // The window calls sit where the rewrite does not reach them.
    if (!rows.empty()) return sql_fail(SqlError::unsupported(std::string(kOnlyInSelectColumns)));
    // With no rows there is nothing to compute, so the answer is the column names alone, taken
    // from the statement as the caller passed it.
    SelectOutput out;
    for (const ColumnSpec& c : describe_output_columns(ctx.stmt->columns, ctx.input_columns)) {
      out.columns.push_back(c.shown_name());
    }
    return out;
  }
  // Planning comes before the row count is looked at, so a call that cannot be planned fails on
  // empty input too.
  std::vector<WindowFramePlan> plans;
  for (const WindowCall& call : calls) {
    auto plan = plan_window_call(call, env);
    if (!plan) return std::unexpected(plan.error());
    plans.push_back(*plan);
  }
  const std::size_t n = rows.size();
  RowTable extended(width + calls.size());
  if (n > 0) {
    auto args = evaluate_window_arguments(calls, rows, map, env);
    if (!args) return std::unexpected(args.error());
    auto results = compute_window_values(calls, plans, *args, rows, map, env);
    if (!results) return std::unexpected(results.error());
    extended.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
      auto out = extended.append_row();
      auto in_row = rows[r];
      // The input values are moved out, which is possible only now that arguments and results have
      // been computed; `rows` is not read again.
      std::move(in_row.begin(), in_row.end(), out.begin());
      auto res = (*results)[r];
      // Results start at `width` even where the input row is shorter, because the rewritten
      // references point there.
      std::move(res.begin(), res.end(), out.begin() + static_cast<std::ptrdiff_t>(width));
    }
  }
  PipelineContext rerun;
  rerun.input_columns = ctx.input_columns;
  // Points at the local statement, which stays alive until the pipeline call returns.
  rerun.stmt = &stmt;
  rerun.row_width = width + calls.size();
  rerun.env = env;
  rerun.where_applied = true;
  // Grouping has been dealt with above; leaving either clause in place would group the finished
  // rows again.
  stmt.group_by.clear();
  stmt.having = nullptr;
  // DISTINCT, ORDER BY, LIMIT and OFFSET take effect in this run, once the window values are
  // known.
  return run_select_pipeline(rerun, std::move(extended));
}

// Looks at the GROUP BY expressions only. evaluate_window_select does not repeat this check, so it
// has to be made separately.
SqlStatus refuse_window_in_group_by(const SelectStmt& stmt) {
  for (const Expr& g : stmt.group_by) {
    if (expr_contains_window_function(g)) return sql_fail(SqlError::unsupported("window functions in GROUP BY"));
  }
  return {};
}

}  // namespace quorvel::sql
