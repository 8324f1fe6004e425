/*
 * Builds the result of a RETURNING clause in three passes: column headers, compiled expressions,
 * then one output row per change. All three walk `items` in the same order, and `at` is the write
 * position that star runs and single expressions share, so each value lands under its own header.
 */
#include "sql/exec/dml/dml_returning.h"

#include <algorithm>
#include <variant>

#include "sql/eval/eval.h"

namespace quorvel::sql {

namespace {

// Fills the next table-width run of `out` from `side` (NULLs when absent); `at` moves past it.
void fill_star(const TableSchema& table, const std::optional<Row>& side, std::span<Value> out, std::size_t& at) {
  // Copies exactly the table's width, so a present side must hold at least that many values. With
  // 3 columns and `at` 2, slots 2 to 4 are written and `at` becomes 5, whether or not the side
  // exists.
  const std::size_t n = table.columns().size();
  if (side) std::copy_n(side->begin(), n, out.begin() + static_cast<std::ptrdiff_t>(at));
  at += n;
}

}  // namespace

SqlResult<QueryResult> evaluate_returning(const TableSchema& table, std::span<const ProjectionItem> items,
                                          std::span<const RowChange> changes, const core::CancelToken* cancel,
                                          std::span<const Value> params) {
  const ColumnMap& columns = table.column_map();
  QueryResult out;
  for (const ProjectionItem& item : items) {
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node)) {
      out.columns.push_back(e->alias ? *e->alias : e->expr.to_sql());
    } else {
      for (const ColumnSpec& c : table.columns()) out.columns.push_back(c.shown_name());
    }
  }
  // Expressions are bound to the table's row shape once.
  std::vector<CompiledExpr> compiled(items.size());
  // Star items keep an empty entry, which the row loop later uses to tell them from expressions.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&items[i].node)) {
      compiled[i] = CompiledExpr::compile(e->expr, columns);
    }
  }

  // The headers fix the row width: a star over 3 columns plus one expression gives rows of 4
  // slots.
  out.rows = RowTable(out.columns.size());
  out.rows.reserve(changes.size());
  for (const RowChange& change : changes) {
    // Plain columns and `*` read NEW when the change has one, so UPDATE returns the row after the
    // change and DELETE the row before it.
    const std::optional<Row>& current = change.new_row ? change.new_row : change.old_row;
    std::span<Value> row = out.rows.append_row();
    std::size_t at = 0;
    EvalContext ctx;
    ctx.row = current ? std::span<const Value>(*current) : std::span<const Value>();
    ctx.columns = &columns;
    ctx.params = params;
    ctx.cancel = cancel;
    ctx.trigger_map = &columns;
    if (change.old_row) ctx.old_row = std::span<const Value>(*change.old_row);
    if (change.new_row) ctx.new_row = std::span<const Value>(*change.new_row);
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::visit(
          [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, ProjectionItem::AllColumns>) {
              fill_star(table, current, row, at);
            } else if constexpr (std::is_same_v<T, ProjectionItem::AllFromOld>) {
              fill_star(table, change.old_row, row, at);
            } else if constexpr (std::is_same_v<T, ProjectionItem::AllFromNew>) {
              fill_star(table, change.new_row, row, at);
            }
          },
          items[i].node);
      // A star has already filled its run and moved `at`, so there is nothing to evaluate for it.
      if (!compiled[i]) continue;
      auto v = compiled[i].eval(ctx);
      if (!v) return std::unexpected(std::move(v.error()));
      row[at++] = std::move(*v);
    }
  }
  return out;
}

}  // namespace quorvel::sql
