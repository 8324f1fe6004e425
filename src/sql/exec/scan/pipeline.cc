/*
 * Takes the input rows of a SELECT through WHERE and on to its output rows. run_select_pipeline
 * checks the statement, filters the rows, then hands them to the window, grouped, DISTINCT or
 * plain route. The last two live here and share one scheme: a table of sort keys runs parallel to
 * the rows, so whatever drops or reorders rows must treat the keys alike. Keys over input columns
 * are computed before projection consumes those rows, and keys that name an output column are
 * filled in afterwards. OFFSET and LIMIT cut the result only once duplicates are gone and the
 * order is settled. The remaining functions resolve names, collations and keys for these steps,
 * and errors and cancellation travel back as failed results.
 */
#include "sql/exec/scan/pipeline.h"

#include <numeric>

#include <fmt/format.h>

#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/eval/operators.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/select/aggregate.h"
#include "sql/exec/select/select_project.h"
#include "sql/exec/window/window.h"
#include "sql/session/work_memory.h"
#include "sql/values/compare.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

namespace {

// Replaces an absent collation by Binary, so that sort specs and column descriptions carry a
// concrete one.
Collation known(Collation c) noexcept { return c == kNoCollation ? Collation::Binary : c; }

bool has_output_ref(const OrderByItem& o) noexcept { return o.output_name.has_value() || o.output_ordinal.has_value(); }

// k = max(LIMIT, 0) + max(OFFSET, 0), saturating.
SqlResult<std::uint64_t> topk_count(const SelectStmt& s, const RowEvalEnv& env) {
  // The statement must have a LIMIT, which both callers test first. OFFSET is added because
  // apply_offset later drops that many rows from the front: LIMIT 10 OFFSET 5 needs the first 15
  // rows, of which 10 remain. A negative value counts as zero, so LIMIT 10 OFFSET -3 gives 10.
  auto l = eval_integer_expr(*s.limit, env);
  if (!l) return std::unexpected(l.error());
  std::uint64_t k = static_cast<std::uint64_t>(std::max<std::int64_t>(*l, 0));
  if (s.offset) {
    auto o = eval_integer_expr(*s.offset, env);
    if (!o) return std::unexpected(o.error());
    const auto off = static_cast<std::uint64_t>(std::max<std::int64_t>(*o, 0));
    k = k > UINT64_MAX - off ? UINT64_MAX : k + off;
  }
  return k;
}

// One key row per row. Output-referencing items are placeholders (NULL) or,
// with `refs_from_row`, read from the row itself.
SqlResult<RowTable> build_order_keys(const RowTable& rows, std::span<const OrderByItem> items, const ColumnMap& map,
                                     const RowEvalEnv& env, bool refs_from_row) {
  std::vector<CompiledExpr> exprs;
  exprs.reserve(items.size());
  for (const OrderByItem& o : items) {
    // The empty expression for an output reference keeps `exprs` aligned with `items` by index; it
    // is never evaluated.
    exprs.push_back(has_output_ref(o) ? CompiledExpr() : CompiledExpr::compile(o.expr, map));
  }
  RowTable keys(items.size());
  keys.reserve(rows.size());
  EvalContext ctx;
  ctx.columns = &map;
  ctx.params = env.params;
  ctx.cancel = env.cancel;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
    ctx.row = rows[r];
    auto k = keys.append_row();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The cell stays a placeholder until fill_output_order_keys writes it from the projected
      // row.
      if (!exprs[i] && !refs_from_row) continue;
      auto v = evaluate_order_key_with_params(items[i], exprs[i], ctx, env.slots);
      if (!v) return std::unexpected(std::move(v.error()));
      k[i] = std::move(*v);
    }
  }
  // The poll in the loop runs only now and then, so a cancel raised during the last rows is caught
  // here.
  if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
  return keys;
}

// DISTINCT works on projected rows, but ORDER BY may use input columns that are not projected. The
// input keys are therefore taken first, while the input rows still exist, and key row r stays
// paired with output row r through every later step.
SqlResult<SelectOutput> distinct_route(const PipelineContext& ctx, RowTable rows) {
  const SelectStmt& s = *ctx.stmt;
  auto out_cols = describe_output_columns(s.columns, ctx.input_columns);
  std::optional<RowTable> keys;
  if (!s.order_by.empty()) {
    auto k = evaluate_input_order_keys(rows, ctx.input_columns, s.order_by, ctx.env);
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
  // The set compares each output column under that column's own collation, so texts equal under it
  // count as duplicates.
  DistinctSet set(output_column_collations(s.columns, ctx.input_columns));
  // Duplicates go before the cut, since LIMIT counts distinct rows: 1, 1, 2 with LIMIT 2 must give
  // 1, 2, while cutting first would leave only 1. The first of several equal rows survives,
  // together with its sort key.
  if (auto d = distinct_rows_by_hash_key(out->rows, set, keys ? &*keys : nullptr, ctx.env.cancel); !d) {
    return std::unexpected(d.error());
  }
  if (keys) {
    auto colls = order_key_collations(s.order_by, ctx.input_columns, out_cols);
    if (!colls) return std::unexpected(colls.error());
    auto specs = sort_key_specs(s.order_by, *colls);
    if (auto r = sort_rows_cancellable(out->rows, &*keys, specs, ctx.env.cancel); !r) return std::unexpected(r.error());
  }
  if (auto o = apply_offset(out->rows, s, ctx.env); !o) return std::unexpected(o.error());
  if (auto c = check_cancel_flag(ctx.env.cancel); !c) return std::unexpected(c.error());
  return out;
}

// Orders rows by their key rows: top-k under LIMIT, else a full stable sort.
SqlStatus order_rows(RowTable& rows, RowTable& keys, std::span<const SortKeySpec> specs, const SelectStmt& s,
                     const RowEvalEnv& env) {
  // Selecting the top k pays off only when some rows can be left out. With k equal to or above the
  // row count, the full sort below does the same job.
  if (s.limit) {
    auto k = topk_count(s, env);
    if (!k) return std::unexpected(k.error());
    // Zero needs both LIMIT and OFFSET to be at most zero. LIMIT 0 OFFSET 5 gives k = 5 instead,
    // and apply_offset then empties the result.
    if (*k == 0) {
      rows.clear();
      keys.clear();
      return {};
    }
    if (*k < rows.size()) return select_top_keyed_rows(rows, &keys, specs, *k, env.cancel);
  }
  return sort_rows_cancellable(rows, &keys, specs, env.cancel);
}

// One-phase keys: the input rows ordered before projection, the first
// LIMIT + OFFSET of them selected when that is fewer than all.
SqlStatus order_input_rows(RowTable& rows, const PipelineContext& ctx) {
  // Unlike order_rows, this takes no key table: the helpers it calls build their own keys, or
  // compare a single column directly. No item may refer to the output here, as plain_route has
  // established.
  const SelectStmt& s = *ctx.stmt;
  if (s.limit) {
    auto k = topk_count(s, ctx.env);
    if (!k) return std::unexpected(k.error());
    if (*k == 0) {
      rows.clear();
      return {};
    }
    if (*k < rows.size()) return select_top_rows(rows, s.order_by, ctx.input_columns, *k, ctx.env);
  }
  return sort_rows_by_order_by(rows, s.order_by, ctx.input_columns, ctx.env);
}

SqlResult<SelectOutput> plain_route(const PipelineContext& ctx, RowTable rows) {
  const SelectStmt& s = *ctx.stmt;
  // With no order to establish, the cut comes before projection, so select expressions are
  // evaluated only for the rows returned.
  if (s.order_by.empty() || ctx.rows_in_order) {
    if (auto o = apply_offset(rows, s, ctx.env); !o) return std::unexpected(o.error());
    return project_select_rows(ctx.input_columns, s.columns, std::move(rows), ctx.env);
  }
  bool output_refs = false;
  for (const OrderByItem& o : s.order_by) output_refs = output_refs || has_output_ref(o);
  // When each key comes from the input, sorting and cutting can also precede projection, which
  // again spares the select expressions of dropped rows.
  if (!output_refs) {
    if (auto r = order_input_rows(rows, ctx); !r) return std::unexpected(r.error());
    if (auto o = apply_offset(rows, s, ctx.env); !o) return std::unexpected(o.error());
    auto out = project_select_rows(ctx.input_columns, s.columns, std::move(rows), ctx.env);
    if (!out) return out;
    if (auto c = check_cancel_flag(ctx.env.cancel); !c) return std::unexpected(c.error());
    return out;
  }
  // At least one key names an output column, so all rows are projected before the order is known.
  // For ORDER BY 2, x the key of x is read from the input row now, while the key for position 2
  // waits until the projected row exists.
  auto keys = evaluate_input_order_keys(rows, ctx.input_columns, s.order_by, ctx.env);
  if (!keys) return std::unexpected(keys.error());
  auto out_cols = describe_output_columns(s.columns, ctx.input_columns);
  auto out = project_select_rows(ctx.input_columns, s.columns, std::move(rows), ctx.env);
  if (!out) return out;
  if (auto f = fill_output_order_keys(*keys, out->rows, s.order_by, out_cols, ctx.env.cancel); !f) {
    return std::unexpected(f.error());
  }
  auto colls = order_key_collations(s.order_by, ctx.input_columns, out_cols);
  if (!colls) return std::unexpected(colls.error());
  auto specs = sort_key_specs(s.order_by, *colls);
  // Keys are complete only after fill_output_order_keys. Sorting earlier would compare the
  // placeholders.
  if (auto r = order_rows(out->rows, *keys, specs, s, ctx.env); !r) return std::unexpected(r.error());
  if (auto o = apply_offset(out->rows, s, ctx.env); !o) return std::unexpected(o.error());
  if (auto c = check_cancel_flag(ctx.env.cancel); !c) return std::unexpected(c.error());
  return out;
}

}  // namespace

// The collation a sort or DISTINCT uses for an expression, with Binary where the expression has
// none of its own.
Collation expr_order_collation(const Expr& e, const ColumnMap& input_map) {
  return known(expr_collation(e, input_map));
}

// An unaliased expression is named by its SQL text, so `a + 1` is a usable output name.
std::string projection_item_name(const ProjectionItem::Expr& item) {
  return item.alias ? *item.alias : item.expr.to_sql();
}

void name_projection_item(const ProjectionItem::Expr& item, ColumnSpec& out) {
  // An alias hides the qualified column, so `t.x AS y` is named y and takes no qualifier from t.
  const auto* q = item.alias ? nullptr : item.expr.get_if<Expr::QualifiedColumn>();
  if (q != nullptr) {
    out.name = q->column;
    out.qualifier = q->table;
    out.qualifier_role = QualifierRole::Shown;
  } else if (item.alias && item.shown_qualifier > 0) {
    out.name = item.alias->substr(item.shown_qualifier + 1);
    out.qualifier = item.alias->substr(0, item.shown_qualifier);
    out.qualifier_role = QualifierRole::Shown;
  } else {
    out.name = projection_item_name(item);
  }
}

// Star items stay unexpanded here, one name for each item, so the count can differ from that of
// describe_output_columns.
std::vector<std::string> select_output_names(std::span<const ProjectionItem> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const ProjectionItem& it : items) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      out.push_back(projection_item_name(*e));
    } else if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      out.push_back("*");
    } else if (std::holds_alternative<ProjectionItem::AllFromOld>(it.node)) {
      out.push_back("old.*");
    } else {
      out.push_back("new.*");
    }
  }
  return out;
}

std::vector<ColumnSpec> describe_output_columns(std::span<const ProjectionItem> items,
                                                std::span<const ColumnSpec> input) {
  // The input's names are needed only for an expression item's collation.
  std::optional<ColumnMap> map;
  std::vector<ColumnSpec> out;
  std::size_t width = 0;
  // An expression yields one column and each kind of star yields all input columns: `a, *` over
  // three inputs reserves 1 + 3 = 4.
  for (const ProjectionItem& it : items) width += std::holds_alternative<ProjectionItem::Expr>(it.node) ? 1 : input.size();
  out.reserve(width);
  for (const ProjectionItem& it : items) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      // Built at the first expression item and reused for later ones, so a select list of stars
      // alone never pays for it.
      if (!map) map.emplace(ColumnMap::build(input));
      ColumnSpec c;
      name_projection_item(*e, c);
      c.key_collation = expr_order_collation(e->expr, *map);
      c.position = static_cast<std::uint16_t>(out.size());
      out.push_back(std::move(c));
    } else {
      for (const ColumnSpec& in : input) {
        // An output column is the query's own: a join's source no longer names
        // it, and it still answers to the name it had there (`x` for `t.x`).
        ColumnSpec c = in;
        c.show_source();
        // The copied position belongs to the input and must be renumbered: in `a, *` the first
        // star column is input 0 but output 1.
        c.position = static_cast<std::uint16_t>(out.size());
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

// Stars are expanded first, so entry i belongs to column i of a projected row.
std::vector<Collation> output_column_collations(std::span<const ProjectionItem> items,
                                                std::span<const ColumnSpec> input) {
  std::vector<Collation> out;
  for (const ColumnSpec& c : describe_output_columns(items, input)) out.push_back(c.key_collation);
  return out;
}

SqlResult<OrderTarget> resolve_order_by_item(const OrderByItem& item, const ColumnMap& output_map,
                                             std::size_t output_count) {
  // Ordinals are stored zero-based and shown one-based. With two output columns, ORDER BY 3 is
  // stored as 2, fails the check 2 >= 2, and is reported as position 3.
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
  // An empty target tells the caller that the key comes from the item's expression over the input
  // row.
  return OrderTarget{};
}

// Leaves output references unfilled. A caller with such items must run fill_output_order_keys
// before sorting.
SqlResult<RowTable> evaluate_input_order_keys(const RowTable& rows, std::span<const ColumnSpec> input,
                                              std::span<const OrderByItem> items, const RowEvalEnv& env) {
  const ColumnMap map = ColumnMap::build(input);
  return build_order_keys(rows, items, map, env, false);
}

SqlStatus fill_output_order_keys(RowTable& keys, const RowTable& out_rows, std::span<const OrderByItem> items,
                                 std::span<const ColumnSpec> out_cols, const core::CancelToken* cancel) {
  const ColumnMap out_map = ColumnMap::build(out_cols);
  // Targets are resolved once for all rows, so a bad name or position fails even when there are no
  // rows.
  std::vector<std::optional<std::size_t>> target(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto t = resolve_order_by_item(items[i], out_map, out_cols.size());
    if (!t) return std::unexpected(t.error());
    target[i] = t->output;
  }
  // Key and output rows pair up by index, and the smaller count keeps r valid in both tables.
  const std::size_t n = std::min(keys.size(), out_rows.size());
  for (std::size_t r = 0; r < n; ++r) {
    if (auto s = check_cancel_every_256(r, cancel); !s) return s;
    auto k = keys[r];
    auto o = out_rows[r];
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Only cells with an output target are written; keys computed from the input keep their
      // values.
      if (target[i]) k[i] = *target[i] < o.size() ? o[*target[i]] : Value();
    }
  }
  return check_cancel_flag(cancel);
}

// Reads output references from `rows` themselves, so `map` and the items' ordinals must describe
// exactly that row layout. No second filling step is needed.
SqlResult<RowTable> evaluate_order_keys_with_params(const RowTable& rows, std::span<const OrderByItem> items,
                                                    const ColumnMap& map, const RowEvalEnv& env) {
  return build_order_keys(rows, items, map, env, true);
}

SqlResult<Value> evaluate_order_key_with_params(const OrderByItem& item, const CompiledExpr& expr,
                                                const EvalContext& ctx, const InputSlotSource* slots) {
  // An output reference was never compiled, so it must branch off here. `ctx.columns` must be set,
  // since it is dereferenced for such an item.
  if (has_output_ref(item)) return evaluate_order_item_on_row(item, ctx.row, *ctx.columns);
  return expr.eval(ctx, slots);
}

// The item must hold an ordinal or an output name: without an ordinal the name is dereferenced
// unchecked. evaluate_order_key_with_params ensures this through has_output_ref.
SqlResult<Value> evaluate_order_item_on_row(const OrderByItem& item, std::span<const Value> row,
                                            const ColumnMap& map) {
  if (item.output_ordinal) {
    if (*item.output_ordinal >= row.size()) {
      return fail_invalid(fmt::format("ORDER BY position {} out of range", *item.output_ordinal + 1));
    }
    return row[*item.output_ordinal];
  }
  auto at = map.resolve(ascii_lowercase(*item.output_name));
  if (!at) return std::unexpected(at.error());
  // The map can know more columns than this row holds, so the resolved index is checked against
  // the row as well.
  if (*at >= row.size()) return fail_invalid(fmt::format("ORDER BY column `{}` is outside the row", *item.output_name));
  return row[*at];
}

SqlResult<Collation> order_item_collation(const OrderByItem& item, const ColumnMap& input_map,
                                          const ColumnMap& output_map, std::size_t output_count) {
  auto t = resolve_order_by_item(item, output_map, output_count);
  if (!t) return std::unexpected(t.error());
  // An item that names an output column sorts under that column's collation; its own expression is
  // consulted only when there is no target.
  if (t->output) return known(output_map.collation(*t->output));
  return expr_order_collation(item.expr, input_map);
}

// Gives one collation for each item, in item order, as sort_key_specs pairs them. Callers that
// sort unprojected rows pass the same columns as input and output.
SqlResult<std::vector<Collation>> order_key_collations(std::span<const OrderByItem> items,
                                                       std::span<const ColumnSpec> input,
                                                       std::span<const ColumnSpec> out_cols) {
  const ColumnMap input_map = ColumnMap::build(input);
  const ColumnMap output_map = ColumnMap::build(out_cols);
  std::vector<Collation> out;
  out.reserve(items.size());
  for (const OrderByItem& o : items) {
    auto c = order_item_collation(o, input_map, output_map, out_cols.size());
    if (!c) return std::unexpected(c.error());
    out.push_back(*c);
  }
  return out;
}

namespace {

// The column a lone ORDER BY item names: ordinal, lower-cased output name,
// lower-cased bare column name.
std::optional<std::size_t> single_key_column(std::span<const OrderByItem> items, const ColumnMap& map) {
  // No result means that the shortcut does not apply, not that the query is wrong. An unknown name
  // or a position out of range also ends up here, and the caller's general path or its own check
  // reports it.
  if (items.size() != 1) return std::nullopt;
  const OrderByItem& o = items[0];
  if (o.output_ordinal) return *o.output_ordinal < map.size() ? std::optional(*o.output_ordinal) : std::nullopt;
  const std::string* name = o.output_name ? &*o.output_name : nullptr;
  if (!name) {
    if (auto* c = o.expr.get_if<Expr::Column>()) name = &c->name;
  }
  if (!name) return std::nullopt;
  auto at = map.resolve(ascii_lowercase(*name));
  if (!at) return std::nullopt;
  return *at;
}

}  // namespace

// A column with a text collation is refused, because the caller compares the stored values
// directly under Binary.
std::optional<std::size_t> single_key_column_binary(std::span<const OrderByItem> items, const ColumnMap& map) {
  auto col = single_key_column(items, map);
  if (!col || is_text_collation(map.collation(*col))) return std::nullopt;
  return col;
}

// Covers two forms: a lone key column whose own collation is a text one, and `x COLLATE c` on a
// bare column.
std::optional<CollatedKeyColumn> single_key_column_collated(std::span<const OrderByItem> items, const ColumnMap& map) {
  if (auto col = single_key_column(items, map); col && is_text_collation(map.collation(*col))) {
    return CollatedKeyColumn{*col, map.collation(*col)};
  }
  // An explicit COLLATE is looked for only in the item's own expression, and its collation
  // replaces the one declared for the column.
  if (items.size() != 1 || items[0].output_ordinal || items[0].output_name) return std::nullopt;
  auto* collate = items[0].expr.get_if<Expr::Collate>();
  if (!collate) return std::nullopt;
  auto* c = collate->expr->get_if<Expr::Column>();
  if (!c) return std::nullopt;
  auto at = map.resolve(ascii_lowercase(c->name));
  if (!at) return std::nullopt;
  return CollatedKeyColumn{*at, collate->collation};
}

// Entry r is the encoded key of row r, so the rows must keep their places while the keys are in
// use. select_top_rows respects this by moving indices first and rows last.
SqlResult<CollatedTextKeys> build_collated_text_keys(const RowTable& rows, std::size_t column, Collation collation,
                                                     const core::CancelToken* cancel) {
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  CollatedTextKeys keys;
  keys.entries.resize(rows.size());
  std::string scratch;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = check_cancel_every_256(r, cancel); !s) return std::unexpected(s.error());
    keys.entries[r] = collated_text_key(rows[r][column], collation, keys, scratch);
  }
  if (auto s = check_cancel_flag(cancel); !s) return std::unexpected(s.error());
  return keys;
}

// Leaves the first `keep` rows in sorted order. `keep` must not exceed the row count, because the
// final permutation is read from the first `keep` entries of `perm`; order_input_rows calls this
// only when it is smaller.
SqlStatus select_top_rows(RowTable& rows, std::span<const OrderByItem> items, std::span<const ColumnSpec> columns,
                          std::size_t keep, const RowEvalEnv& env) {
  const ColumnMap map = ColumnMap::build(columns);
  // The general path, for several items, computed keys or parameters: it builds a whole key table,
  // which the single-column paths below avoid.
  auto keyed = [&]() -> SqlStatus {
    auto keys = evaluate_order_keys_with_params(rows, items, map, env);
    if (!keys) return std::unexpected(keys.error());
    auto colls = order_key_collations(items, columns, columns);
    if (!colls) return std::unexpected(colls.error());
    return select_top_keyed_rows(rows, &*keys, sort_key_specs(items, *colls), keep, env.cancel);
  };
  // The single-column paths never look at parameters, so a statement that has them takes the
  // general path.
  if (!env.params.empty()) return keyed();
  // single_key_column would silently treat a bad position as no shortcut, so it is reported here
  // before any selection work.
  for (const OrderByItem& o : items) {
    if (o.output_ordinal && *o.output_ordinal >= columns.size()) {
      return fail_invalid(fmt::format("ORDER BY position {} out of range", *o.output_ordinal + 1));
    }
  }
  std::vector<std::size_t> perm(rows.size());
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  // Selection shuffles only indices, and the rows are then rearranged once. With rows c, a, b and
  // keep = 2, `perm` starts with 1, 2 and the rows become a, b.
  auto finish = [&](auto cmp) -> SqlStatus {
    if (auto s = select_top_indices(std::span<std::size_t>(perm), keep, cmp, env.cancel); !s) return s;
    return apply_row_permutation(rows, std::span<const std::size_t>(perm.data(), keep), env.cancel);
  };
  if (auto col = single_key_column_binary(items, map)) {
    const SortKeySpec key{items[0].descending, items[0].nulls_first, Collation::Binary};
    return finish([&](std::size_t a, std::size_t b) {
      return compare_rows_on_key_column(rows, *col, key, a, b);
    });
  }
  if (auto col = single_key_column_collated(items, map)) {
    auto keys = build_collated_text_keys(rows, col->column, col->collation, env.cancel);
    if (!keys) return std::unexpected(keys.error());
    const SortKeySpec key{items[0].descending, items[0].nulls_first, col->collation};
    return finish([&](std::size_t a, std::size_t b) {
      return compare_rows_on_encoded_key(*keys, rows, col->column, key, a, b);
    });
  }
  return keyed();
}

// `keys`, when given, must have one row for each of `rows`, since the same flags compact both.
SqlStatus distinct_rows_by_hash_key(RowTable& rows, DistinctSet& set, RowTable* keys,
                                    const core::CancelToken* cancel) {
  // The rows and the set of those kept are DISTINCT's working memory.
  WorkMemoryLease memory;
  if (auto s = memory.charge_rows(rows); !s) return s;
  std::vector<bool> keep(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = check_cancel_every_256(r, cancel); !s) return s;
    keep[r] = set.insert_row(rows[r]);
    if (keep[r]) {
      // Each kept row is charged a second time, because the set holds a key built from it besides
      // the row itself.
      if (auto s = memory.charge_row(rows[r]); !s) return s;
    }
  }
  if (auto s = check_cancel_flag(cancel); !s) return s;
  // Compacting waits until the loop is done: `keep` is indexed by original row numbers, which
  // would shift if rows were removed on the way.
  rows.compact(keep);
  if (keys) keys->compact(keep);
  return {};
}

// The offset must be applied first: LIMIT 2 OFFSET 1 over a, b, c, d drops a and then keeps b, c,
// while truncating first would leave only b. Negative values count as zero, so LIMIT -1 returns no
// rows.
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

// Orders rows that are not yet projected, which is why the input columns also serve as the output
// columns when collations are resolved.
SqlStatus sort_rows_by_order_by(RowTable& rows, std::span<const OrderByItem> items,
                                std::span<const ColumnSpec> input, const RowEvalEnv& env) {
  const ColumnMap map = ColumnMap::build(input);
  auto keys = evaluate_order_keys_with_params(rows, items, map, env);
  if (!keys) return std::unexpected(keys.error());
  auto colls = order_key_collations(items, input, input);
  if (!colls) return std::unexpected(colls.error());
  return sort_rows_cancellable(rows, &*keys, sort_key_specs(items, *colls), env.cancel);
}

Value normalize_hash_key_value(const Value& v, Collation c) {
  // Intervals have a canonical form of their own, whatever collation the column has, so this test
  // comes before the general case.
  if (v.is(ValueKind::Interval)) return normalize_key_value(v, Collation::IntervalLength);
  if (v.is(ValueKind::Array)) {
    // Arrays compare element by element without a collation, so text inside
    // one is never folded; only its intervals take their canonical form.
    if (!value_contains_interval(v)) return v;
    std::vector<Value> elems;
    // The recursion reaches intervals in nested arrays too; passing Binary keeps the column's
    // collation from touching text elements.
    for (const Value& e : v.as_array()) elems.push_back(normalize_hash_key_value(e, Collation::Binary));
    return Value::array(std::move(elems));
  }
  return normalize_key_value(v, c);
}

// Keys are normalized before they enter the set, so a comparison without collations is enough. Two
// keys are duplicates when neither orders before the other.
bool DistinctSet::Less::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept {
  return compare_value_slices(a, b) < 0;
}

std::vector<Value> build_hash_key(std::span<const Value> row, std::span<const Collation> collations) {
  std::vector<Value> key;
  key.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Columns beyond the end of the collation list are compared as Binary, so a short list is
    // allowed.
    key.push_back(normalize_hash_key_value(row[i], i < collations.size() ? collations[i] : Collation::Binary));
  }
  return key;
}

// True when no equal row was inserted before. Callers use this to keep the first of several equal
// rows.
bool DistinctSet::insert_row(std::span<const Value> row) { return seen_.insert(build_hash_key(row, collations_)).second; }

// Builds its key exactly as insert_row does; the two must stay alike or lookups would miss rows
// already inserted.
bool DistinctSet::contains(std::span<const Value> row) const { return seen_.contains(build_hash_key(row, collations_)); }

namespace {

// Whether an expression reads a slot past the row's own values: a subquery
// bound to be answered for each row.
bool reads_past_row(const Expr& e, std::size_t width) {
  // With width 3, references 0 to 2 lie within the row and 3 lies past it. One such reference
  // anywhere in the tree is enough.
  if (const auto* r = e.get_if<Expr::InputRef>(); r != nullptr && r->index >= width) return true;
  bool found = false;
  for_each_child_expr(e, [&](const Expr& c) { found = found || reads_past_row(c, width); });
  return found;
}

// t1 AND t2 AND ...: the terms joined again, left to right.
Expr and_of_terms(std::span<const Expr* const> terms) {
  // Needs at least one term. The terms a, b, c become (a AND b) AND c, built from copies so that
  // the statement's own tree stays unchanged.
  Expr out = *terms.front();
  for (const Expr* t : terms.subspan(1))
    out = Expr(Expr::BinaryOp{Box<Expr>(std::move(out)), BinaryOpKind::And, Box<Expr>(*t)});
  return out;
}

}  // namespace

SqlResult<SelectOutput> run_select_pipeline(const PipelineContext& ctx, RowTable rows) {
  const SelectStmt& s = *ctx.stmt;
  const RowEvalEnv& env = ctx.env;
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  if (auto w = refuse_window_in_group_by(s); !w) return std::unexpected(w.error());
  // Positions are checked up front, so a bad one fails even when no row reaches the sort or
  // another route takes over.
  for (const OrderByItem& o : s.order_by) {
    if (!o.output_ordinal) continue;
    const std::size_t n = describe_output_columns(s.columns, ctx.input_columns).size();
    if (*o.output_ordinal >= n) {
      return fail_invalid(fmt::format("ORDER BY position {} out of range", *o.output_ordinal + 1));
    }
  }
  if (s.where_clause && !ctx.where_applied) {
    ColumnMap map = ColumnMap::build(ctx.input_columns);
    auto filter = [&](const Expr& e) -> SqlStatus {
      // Declared before the compiled filter and therefore destroyed after it, as it may own the
      // expression that was compiled. Parameters are inlined only when more than one row can repay
      // the extra work.
      std::unique_ptr<Expr> inlined;
      CompiledExpr where =
          rows.size() > 1 ? compile_with_parameters(e, map, env.params, inlined) : CompiledExpr::compile(e, map);
      EvalContext ec;
      ec.columns = &map;
      ec.params = env.params;
      ec.cancel = env.cancel;
      std::vector<bool> keep(rows.size());
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (auto c = check_cancel_every_256(r, env.cancel); !c) return c;
        ec.row = rows[r];
        auto v = where.eval(ec, env.slots);
        if (!v) return std::unexpected(std::move(v.error()));
        keep[r] = value_is_true(*v);
      }
      rows.compact(keep);
      return check_cancel_flag(env.cancel);
    };
    // With subqueries bound to be answered per row, the AND terms that need
    // none filter the rows first, on their own; the terms that need one run
    // over the rows left.
    std::vector<const Expr*> early, per_row;
    // Without slots both lists stay empty and the whole clause runs as a single filter.
    if (env.slots != nullptr) {
      for (const Expr* t : split_conjuncts(*s.where_clause))
        (reads_past_row(*t, std::max(ctx.row_width, ctx.input_columns.size())) ? per_row : early).push_back(t);
    }
    // Splitting helps only if both kinds of term occur. For `a > 1 AND EXISTS (...)` over 100 rows
    // of which 10 pass the first term, the subquery term is evaluated for 10 rows instead of 100.
    if (early.empty() || per_row.empty()) {
      if (auto st = filter(*s.where_clause); !st) return std::unexpected(st.error());
    } else {
      // The filter compacts `rows` in place, so the second call sees only the survivors of the
      // first.
      if (auto st = filter(and_of_terms(early)); !st) return std::unexpected(st.error());
      if (auto st = filter(and_of_terms(per_row)); !st) return std::unexpected(st.error());
    }
  }
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  // HAVING makes the query a grouped one even without GROUP BY or an aggregate call.
  bool window = false, aggregate = !s.group_by.empty() || s.having;
  for (const ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      window = window || expr_contains_window_function(e->expr);
      aggregate = aggregate || expr_contains_aggregate(e->expr, false);
    }
  }
  // An aggregate that appears only in ORDER BY also needs grouping, as in ORDER BY count(*).
  for (const OrderByItem& o : s.order_by) aggregate = aggregate || expr_contains_aggregate(o.expr, false);
  // The order of these tests matters: a query with a window function in its select list goes to
  // evaluate_window_select even if it also groups or is DISTINCT, and a grouped DISTINCT query
  // goes to execute_grouped_select.
  if (window) return evaluate_window_select(ctx, std::move(rows));
  if (aggregate) return execute_grouped_select(ctx, std::move(rows));
  if (s.distinct) return distinct_route(ctx, std::move(rows));
  return plain_route(ctx, std::move(rows));
}

}  // namespace quorvel::sql
