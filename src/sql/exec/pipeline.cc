/*
 * Takes the input rows of a SELECT through WHERE, then hands them to one of four routes: window,
 * grouped, DISTINCT or plain. The last two live here and combine sort keys, projection, ordering
 * and OFFSET/LIMIT in different orders. Sort keys sit in a second table parallel to the rows, key
 * row r belonging to row r, so a step that drops or reorders rows before the sort ends must treat
 * both alike. Keys over input columns are computed before the projection consumes the input, and
 * keys naming output columns are filled in after it. Long loops poll the cancel token every 256
 * rows.
 */
#include "sql/exec/pipeline.h"

#include <fmt/format.h>

#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/exec/aggregate.h"
#include "sql/exec/pipeline_walk.h"
#include "sql/exec/select_project.h"
#include "sql/exec/window.h"
#include "sql/values/compare.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

namespace {

// Gives sorting and output columns a definite collation when an expression has none.
Collation known(Collation c) noexcept { return c == kNoCollation ? Collation::Binary : c; }

// Such an item has no key until the projection has run, which decides the order of steps in
// plain_route.
bool has_output_ref(const OrderByItem& o) noexcept { return o.output_name.has_value() || o.output_ordinal.has_value(); }

// k = max(LIMIT, 0) + max(OFFSET, 0), saturating.
SqlResult<std::uint64_t> topk_count(const SelectStmt& s, const RowEvalEnv& env) {
  // The caller must have checked that LIMIT is present, since it is dereferenced here.
  auto l = eval_integer_expr(*s.limit, env);
  if (!l) return std::unexpected(l.error());
  std::uint64_t k = static_cast<std::uint64_t>(std::max<std::int64_t>(*l, 0));
  if (s.offset) {
    auto o = eval_integer_expr(*s.offset, env);
    if (!o) return std::unexpected(o.error());
    // OFFSET is added because apply_offset later removes that many rows from the front of the
    // sorted result: LIMIT 10 OFFSET 5 needs the first 15 rows in order.
    const auto off = static_cast<std::uint64_t>(std::max<std::int64_t>(*o, 0));
    k = k > UINT64_MAX - off ? UINT64_MAX : k + off;
  }
  return k;
}

// One key row per input row; items naming an output column get a NULL placeholder.
SqlResult<RowTable> eval_order_keys_over_input(const RowTable& rows, std::span<const OrderByItem> items,
                                               const ColumnMap& input_map, const RowEvalEnv& env) {
  std::vector<CompiledExpr> exprs;
  for (const OrderByItem& o : items) {
    // An empty entry holds the place of an output reference, so index i means the same item in
    // exprs, in the key row and in items.
    exprs.push_back(has_output_ref(o) ? CompiledExpr() : CompiledExpr::compile(o.expr, input_map));
  }
  RowTable keys(items.size());
  keys.reserve(rows.size());
  EvalContext ctx;
  ctx.columns = &input_map;
  ctx.params = env.params;
  ctx.cancel = env.cancel;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
    ctx.row = rows[r];
    auto k = keys.append_row();
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      // Leaves the cell for fill_output_order_keys to overwrite.
      if (!exprs[i]) continue;
      auto v = exprs[i].eval(ctx, env.slots);
      if (!v) return std::unexpected(std::move(v.error()));
      k[i] = std::move(*v);
    }
  }
  return keys;
}

// Replaces the placeholder keys with cells of the projected rows. Rows are paired by index alone,
// so this must run after the projection and before anything drops or reorders either table.
SqlStatus fill_output_order_keys(RowTable& keys, const RowTable& out_rows, std::span<const OrderByItem> items,
                                 std::span<const ColumnSpec> out_cols, const core::CancelToken* cancel) {
  ColumnMap out_map = ColumnMap::build(out_cols);
  std::vector<std::optional<std::size_t>> target(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!has_output_ref(items[i])) continue;
    // Resolved once per item ahead of the row loop, so an unknown name is an error even when there
    // are no rows.
    auto t = resolve_order_by_item(items[i], out_map, out_cols.size());
    if (!t) return std::unexpected(t.error());
    target[i] = t->output;
  }
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if (auto s = check_cancel_every_256(r, cancel); !s) return s;
    auto k = keys[r];
    auto o = out_rows[r];
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Items without a target keep the key already computed from the input. A target past the end
      // of the row yields a default Value instead of reading out of bounds.
      if (target[i]) k[i] = *target[i] < o.size() ? o[*target[i]] : Value();
    }
  }
  return {};
}

// Picks the collation each key is compared under: the output column's for a reference, the
// expression's own otherwise. A reference that does not resolve falls back silently here, because
// both callers run fill_output_order_keys first and that reports the error.
std::vector<Collation> order_by_collations(std::span<const OrderByItem> items, const ColumnMap& input_map,
                                           std::span<const ColumnSpec> out_cols) {
  ColumnMap out_map = ColumnMap::build(out_cols);
  std::vector<Collation> out;
  for (const OrderByItem& o : items) {
    std::optional<std::size_t> target;
    if (o.output_ordinal && *o.output_ordinal < out_cols.size()) target = *o.output_ordinal;
    if (o.output_name) {
      auto r = out_map.resolve(ascii_lowercase(*o.output_name));
      if (r) target = *r;
    }
    out.push_back(target ? out_cols[*target].key_collation : expr_order_collation(o.expr, input_map));
  }
  return out;
}

// DISTINCT over output rows (and their key rows), keeping first occurrences.
SqlStatus distinct_rows(RowTable& rows, RowTable* keys, std::vector<Collation> collations,
                        const core::CancelToken* cancel) {
  DistinctSet set(std::move(collations));
  std::vector<bool> keep(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = check_cancel_every_256(r, cancel); !s) return s;
    // False for a repeated row: output rows a, b, a give keep = true, true, false.
    keep[r] = set.insert_row(rows[r]);
  }
  if (auto s = check_cancel_flag(cancel); !s) return s;
  rows.compact(keep);
  // The same mask is applied to both tables, which keeps each key row beside its row. A surviving
  // row therefore sorts by the key of its first occurrence.
  if (keys) keys->compact(keep);
  return {};
}

// Duplicates are removed before OFFSET and LIMIT count rows; with LIMIT 2 over a, a, b the result
// is a, b and not a alone. The sort runs on the distinct rows only.
SqlResult<SelectOutput> distinct_route(const PipelineContext& ctx, RowTable rows) {
  const SelectStmt& s = *ctx.stmt;
  ColumnMap input_map = ColumnMap::build(ctx.input_columns);
  auto out_cols = describe_output_columns(s.columns, ctx.input_columns);
  std::optional<RowTable> keys;
  if (!s.order_by.empty()) {
    // Has to precede the projection, which takes the rows by move; ORDER BY may use input columns
    // that are not selected.
    auto k = eval_order_keys_over_input(rows, s.order_by, input_map, ctx.env);
    if (!k) return std::unexpected(k.error());
    keys = std::move(*k);
  }
  auto out = project_select_rows(ctx.input_columns, s.columns, std::move(rows), ctx.env);
  if (!out) return out;
  if (keys) {
    if (auto f = fill_output_order_keys(*keys, out->rows, s.order_by, out_cols, ctx.env.cancel); !f) {
      return std::unexpected(f.error());
    }
  }
  if (auto c = check_cancel_flag(ctx.env.cancel); !c) return std::unexpected(c.error());
  // Runs after the output keys are filled, since filling pairs rows by their index and compaction
  // would shift them.
  if (auto d = distinct_rows(out->rows, keys ? &*keys : nullptr,
                             output_column_collations(s.columns, ctx.input_columns), ctx.env.cancel);
      !d) {
    return std::unexpected(d.error());
  }
  if (keys) {
    auto specs = sort_key_specs(s.order_by, order_by_collations(s.order_by, input_map, out_cols));
    if (auto r = sort_rows_cancellable(out->rows, &*keys, specs, ctx.env.cancel); !r) return std::unexpected(r.error());
  }
  if (auto o = apply_offset(out->rows, s, ctx.env); !o) return std::unexpected(o.error());
  if (auto c = check_cancel_flag(ctx.env.cancel); !c) return std::unexpected(c.error());
  return out;
}

// Orders rows by their key rows: top-k under LIMIT, else a full stable sort.
SqlStatus order_rows(RowTable& rows, RowTable& keys, std::span<const SortKeySpec> specs, const SelectStmt& s,
                     const RowEvalEnv& env) {
  if (s.limit) {
    auto k = topk_count(s, env);
    if (!k) return std::unexpected(k.error());
    // Reached for LIMIT 0 without a positive OFFSET; nothing can survive, so the sort is skipped.
    if (*k == 0) {
      rows.clear();
      keys.clear();
      return {};
    }
    // With k = 15, 1000 rows take the top-k path, while 12 rows fall through to the full sort.
    // OFFSET rows are still present afterwards, and the caller must run apply_offset next.
    if (*k < rows.size()) return topk_rows_by_keys(rows, &keys, specs, *k, env.cancel);
  }
  return sort_rows_cancellable(rows, &keys, specs, env.cancel);
}

// Projects as late as the ORDER BY allows. Without output references the input rows are sorted and
// cut first, so only the rows returned are projected. With even one reference, all rows must be
// projected before they can be ordered.
SqlResult<SelectOutput> plain_route(const PipelineContext& ctx, RowTable rows) {
  const SelectStmt& s = *ctx.stmt;
  if (s.order_by.empty()) {
    // With no ordering to wait for, rows outside the OFFSET/LIMIT window are dropped before any
    // select expression is evaluated for them.
    if (auto o = apply_offset(rows, s, ctx.env); !o) return std::unexpected(o.error());
    return project_select_rows(ctx.input_columns, s.columns, std::move(rows), ctx.env);
  }
  ColumnMap input_map = ColumnMap::build(ctx.input_columns);
  bool output_refs = false;
  for (const OrderByItem& o : s.order_by) output_refs = output_refs || has_output_ref(o);
  auto keys = eval_order_keys_over_input(rows, s.order_by, input_map, ctx.env);
  if (!keys) return std::unexpected(keys.error());
  // The keys depend on input columns alone, so the input rows themselves can be ordered.
  if (!output_refs) {
    std::vector<Collation> colls;
    for (const OrderByItem& o : s.order_by) colls.push_back(expr_order_collation(o.expr, input_map));
    auto specs = sort_key_specs(s.order_by, colls);
    if (auto r = order_rows(rows, *keys, specs, s, ctx.env); !r) return std::unexpected(r.error());
    if (auto o = apply_offset(rows, s, ctx.env); !o) return std::unexpected(o.error());
    auto out = project_select_rows(ctx.input_columns, s.columns, std::move(rows), ctx.env);
    if (!out) return out;
    if (auto c = check_cancel_flag(ctx.env.cancel); !c) return std::unexpected(c.error());
    return out;
  }
  auto out_cols = describe_output_columns(s.columns, ctx.input_columns);
  auto out = project_select_rows(ctx.input_columns, s.columns, std::move(rows), ctx.env);
  if (!out) return out;
  // Completes the keys begun over the input; mixed lists such as one expression and one output
  // name end up in the same key row.
  if (auto f = fill_output_order_keys(*keys, out->rows, s.order_by, out_cols, ctx.env.cancel); !f) {
    return std::unexpected(f.error());
  }
  auto specs = sort_key_specs(s.order_by, order_by_collations(s.order_by, input_map, out_cols));
  if (auto r = order_rows(out->rows, *keys, specs, s, ctx.env); !r) return std::unexpected(r.error());
  if (auto o = apply_offset(out->rows, s, ctx.env); !o) return std::unexpected(o.error());
  if (auto c = check_cancel_flag(ctx.env.cancel); !c) return std::unexpected(c.error());
  return out;
}

}  // namespace

// Used for both output columns and sort keys, so an expression is ordered under the same collation
// whether it is named through the select list or written out.
Collation expr_order_collation(const Expr& e, const ColumnMap& input_map) {
  return known(expr_collation(e, input_map));
}

// An expression without an alias is named by its SQL text.
std::string projection_item_name(const ProjectionItem::Expr& item) {
  return item.alias ? *item.alias : item.expr.to_sql();
}

// Lists the columns the projection yields, without needing rows. An item that is not an expression
// expands to all input columns, so the count can exceed the number of items: one expression
// followed by a star over 3 columns gives 4.
std::vector<ColumnSpec> describe_output_columns(std::span<const ProjectionItem> items,
                                                std::span<const ColumnSpec> input) {
  ColumnMap map = ColumnMap::build(input);
  std::vector<ColumnSpec> out;
  for (const ProjectionItem& it : items) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      ColumnSpec c;
      c.name = projection_item_name(*e);
      c.key_collation = expr_order_collation(e->expr, map);
      c.position = static_cast<std::uint16_t>(out.size());
      out.push_back(std::move(c));
    } else {
      for (const ColumnSpec& in : input) {
        ColumnSpec c = in;
        // The copied position refers to the input and must be renumbered; after one leading
        // expression, input column 0 becomes output column 1.
        c.position = static_cast<std::uint16_t>(out.size());
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

// One entry per output column after expansion, so index i matches cell i of a projected row, as
// DistinctSet expects.
std::vector<Collation> output_column_collations(std::span<const ProjectionItem> items,
                                                std::span<const ColumnSpec> input) {
  std::vector<Collation> out;
  for (const ColumnSpec& c : describe_output_columns(items, input)) out.push_back(c.key_collation);
  return out;
}

// Ordinals are zero-based here but reported one-based: with 3 outputs, ordinal 3 is refused as
// position 4. An item with neither ordinal nor name returns an empty target, meaning its
// expression is the key.
SqlResult<OrderTarget> resolve_order_by_item(const OrderByItem& item, const ColumnMap& output_map,
                                             std::size_t output_count) {
  if (item.output_ordinal) {
    if (*item.output_ordinal >= output_count) {
      return fail_invalid(fmt::format("ORDER BY position {} out of range", *item.output_ordinal + 1));
    }
    return OrderTarget{*item.output_ordinal};
  }
  if (item.output_name) {
    auto r = output_map.resolve(ascii_lowercase(*item.output_name));
    if (!r) return std::unexpected(r.error());
    return OrderTarget{*r};
  }
  return OrderTarget{};
}

// OFFSET must come off before LIMIT is applied: for 10 rows, LIMIT 3 OFFSET 8 drops 8 and keeps
// the remaining 2, whereas truncating first would leave too few rows to skip. Negative values
// count as 0, so LIMIT -1 returns no rows.
SqlStatus apply_offset(RowTable& rows, const SelectStmt& s, const RowEvalEnv& env) {
  if (s.offset) {
    auto n = eval_integer_expr(*s.offset, env);
    if (!n) return std::unexpected(n.error());
    rows.drop_front(static_cast<std::size_t>(std::max<std::int64_t>(*n, 0)));
  }
  if (s.limit) {
    auto n = eval_integer_expr(*s.limit, env);
    if (!n) return std::unexpected(n.error());
    rows.truncate(static_cast<std::size_t>(std::max<std::int64_t>(*n, 0)));
  }
  return {};
}

// Meant for items that are expressions over the input. An item naming an output column would keep
// its placeholder key, equal in every row, and so not influence the order.
SqlStatus sort_rows_by_order_by(RowTable& rows, std::span<const OrderByItem> items,
                                std::span<const ColumnSpec> input, const RowEvalEnv& env) {
  ColumnMap map = ColumnMap::build(input);
  auto keys = eval_order_keys_over_input(rows, items, map, env);
  if (!keys) return std::unexpected(keys.error());
  std::vector<Collation> colls;
  for (const OrderByItem& o : items) colls.push_back(expr_order_collation(o.expr, map));
  return sort_rows_cancellable(rows, &*keys, sort_key_specs(items, colls), env.cancel);
}

// Rewrites a value so that values equal under the collation become plainly equal. Intervals use
// their length whatever collation is passed, and arrays are rebuilt element by element so the same
// holds for what is nested in them.
Value normalize_hash_key_value(const Value& v, Collation c) {
  if (v.is(ValueKind::Interval)) return normalize_key_value(v, Collation::IntervalLength);
  if (v.is(ValueKind::Array)) {
    std::vector<Value> elems;
    for (const Value& e : v.as_array()) elems.push_back(normalize_hash_key_value(e, c));
    return Value::array(std::move(elems));
  }
  return normalize_key_value(v, c);
}

// Takes no collation because both sides were already normalised when their keys were made.
bool DistinctSet::Less::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept {
  return compare_value_slices(a, b) < 0;
}

// Insertion and lookup both go through here, which is what makes them agree on equality. Columns
// beyond the given collations compare as Binary.
std::vector<Value> DistinctSet::normalized_key(std::span<const Value> row) const {
  std::vector<Value> key;
  key.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    key.push_back(normalize_hash_key_value(row[i], i < collations_.size() ? collations_[i] : Collation::Binary));
  }
  return key;
}

// True only the first time a key is seen; a repeat leaves the set unchanged.
bool DistinctSet::insert_row(std::span<const Value> row) { return seen_.insert(normalized_key(row)).second; }

bool DistinctSet::contains(std::span<const Value> row) const { return seen_.contains(normalized_key(row)); }

SqlResult<SelectOutput> run_select_pipeline(const PipelineContext& ctx, RowTable rows) {
  const SelectStmt& s = *ctx.stmt;
  const RowEvalEnv& env = ctx.env;
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  for (const OrderByItem& o : s.order_by) {
    if (!o.output_ordinal) continue;
    // Counted from the expanded list because a star stands for several columns. Checking here
    // rejects a bad ordinal before WHERE is evaluated on any row, and for all routes alike.
    const std::size_t n = describe_output_columns(s.columns, ctx.input_columns).size();
    if (*o.output_ordinal >= n) {
      return fail_invalid(fmt::format("ORDER BY position {} out of range", *o.output_ordinal + 1));
    }
  }
  // Skipped when the caller reports that the rows are already filtered.
  if (s.where_clause && !ctx.where_applied) {
    ColumnMap map = ColumnMap::build(ctx.input_columns);
    CompiledExpr where = CompiledExpr::compile(*s.where_clause, map);
    EvalContext ec;
    ec.columns = &map;
    ec.params = env.params;
    ec.cancel = env.cancel;
    std::vector<bool> keep(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (auto c = check_cancel_every_256(r, env.cancel); !c) return std::unexpected(c.error());
      ec.row = rows[r];
      auto v = where.eval(ec, env.slots);
      if (!v) return std::unexpected(std::move(v.error()));
      // Rows are only marked during the scan and removed in one pass afterwards, so index r stays
      // valid throughout the loop.
      keep[r] = value_is_true(*v);
    }
    rows.compact(keep);
    if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  }
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  // HAVING without GROUP BY also counts as a grouped query.
  bool window = false, aggregate = !s.group_by.empty() || s.having;
  for (const ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      window = window || expr_contains_window_function(e->expr);
      aggregate = aggregate || expr_contains_aggregate(e->expr, false);
    }
  }
  // An aggregate found only in ORDER BY still forces grouping, since the plain route evaluates its
  // keys one input row at a time.
  for (const OrderByItem& o : s.order_by) aggregate = aggregate || expr_contains_aggregate(o.expr, false);
  // The order of these tests matters: a statement with both window functions and grouping goes to
  // the window route, and DISTINCT is tested only when neither applies.
  if (window) return evaluate_window_select(ctx, std::move(rows));
  if (aggregate) return execute_grouped_select(ctx, std::move(rows));
  if (s.distinct) return distinct_route(ctx, std::move(rows));
  return plain_route(ctx, std::move(rows));
}

}  // namespace quorvel::sql
