#include "sql/exec/select/select_project.h"

#include <fmt/format.h>

#include <utility>

#include "sql/eval/eval.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

namespace {

// Each item is a reference that finds the input column at its own position.
bool identity_list(std::span<const ColumnSpec> input, std::span<const ProjectionItem> items) {
  if (items.size() != input.size()) return false;
  const ColumnMap map = ColumnMap::build(input);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* it = std::get_if<ProjectionItem::Expr>(&items[i].node);
    if (!it) return false;
    auto r = resolve_column_reference(it->expr, map);
    if (!r || !*r || **r != i) return false;
  }
  return true;
}

std::vector<std::string> item_names(std::span<const ColumnSpec> input, std::span<const ProjectionItem> items) {
  std::vector<std::string> names;
  for (const ProjectionItem& p : items) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&p.node)) {
      names.push_back(projection_item_name(*e));
    } else {
      for (const ColumnSpec& c : input) names.push_back(c.shown_name());
    }
  }
  return names;
}

// Positions picked by a list of plain references, or none.
std::optional<std::vector<std::size_t>> picked_positions(std::span<const ColumnSpec> input,
                                                         std::span<const ProjectionItem> items) {
  std::vector<std::size_t> picks;
  std::vector<bool> used;
  ColumnMap map = ColumnMap::build(input);
  auto pick = [&](std::size_t p) {
    if (p >= used.size()) used.resize(p + 1, false);
    if (used[p]) return false;
    used[p] = true;
    picks.push_back(p);
    return true;
  };
  for (const ProjectionItem& it : items) {
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      for (const ColumnSpec& c : input) {
        if (!pick(c.position)) return std::nullopt;
      }
      continue;
    }
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) return std::nullopt;
    std::optional<std::size_t> p;
    if (auto* r = e->expr.get_if<Expr::InputRef>()) {
      // Slots beyond the row are computed values, not picks.
      if (r->index >= input.size()) return std::nullopt;
      p = r->index;
    } else if (auto x = resolve_column_reference(e->expr, map); x && *x) {
      p = **x;
    }
    if (!p || !pick(*p)) return std::nullopt;
  }
  return picks;
}

// For a list of expression items each of which is a column reference
// (resolved against `input`, or an input slot below `width`), a literal or
// a parameter, with no slot referenced twice: per item, the slot its value
// can be moved from (none for literals and parameters). None for any other
// list.
std::optional<std::vector<std::optional<std::size_t>>> moved_slots(std::span<const ColumnSpec> input,
                                                                   std::span<const ProjectionItem> items,
                                                                   std::size_t width) {
  ColumnMap map = ColumnMap::build(input);
  std::vector<std::optional<std::size_t>> out;
  std::vector<bool> used(width, false);
  for (const ProjectionItem& it : items) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e == nullptr) return std::nullopt;
    std::optional<std::size_t> slot;
    if (auto* r = e->expr.get_if<Expr::InputRef>()) {
      if (r->collation) return std::nullopt;
      slot = static_cast<std::size_t>(r->index);
    } else if (e->expr.is<Expr::Column>()) {
      auto x = resolve_column_reference(e->expr, map);
      if (!*x) return std::nullopt;
      slot = **x;
    } else if (!e->expr.is<Expr::Literal>() && !e->expr.is<Expr::Parameter>()) {
      return std::nullopt;
    }
    if (slot) {
      if (*slot >= width || used[*slot]) return std::nullopt;
      used[*slot] = true;
    }
    out.push_back(slot);
  }
  return out;
}

// Where the stages' rows are charged (stage_rows_charged), the projected
// rows' storage is charged before it is made; the projection holds the
// charge until it hands the rows on.
SqlStatus charge_projected_rows(WorkMemoryLease& held, std::size_t rows, std::size_t width) {
  if (!stage_rows_charged()) return {};
  return held.charge(static_cast<std::uint64_t>(rows) * width * sizeof(Value));
}

}  // namespace

SqlStatus truncate_rows_to_width(RowTable& rows, std::size_t width, const core::CancelToken* cancel) {
  // All rows share one width, so they are cut in one pass after one read of the flag.
  if (!rows.empty() && rows.width() > width) {
    if (auto s = check_cancel_flag(cancel); !s) return s;
    rows.narrow(width);
  }
  return check_cancel_flag(cancel);
}

SqlStatus project_row_slots(std::span<const std::size_t> slots, std::span<Value> input, std::span<Value> output) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::size_t p = slots[i];
    if (p >= input.size()) {
      for (std::size_t j = 0; j < i; ++j) output[j] = Value();
      return sql_fail(SqlError::plan(fmt::format("input slot {} is outside the projection row", p)));
    }
    output[i] = std::exchange(input[p], Value());
  }
  return {};
}

SqlResult<SelectOutput> project_select_rows(std::span<const ColumnSpec> input, std::span<const ProjectionItem> items,
                                            RowTable rows, const RowEvalEnv& env) {
  if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
  SelectOutput out;
  const bool lone_star = items.size() == 1 && std::holds_alternative<ProjectionItem::AllColumns>(items[0].node);
  if (lone_star || identity_list(input, items)) {
    out.columns = item_names(input, items);
    if (auto s = truncate_rows_to_width(rows, input.size(), env.cancel); !s) return std::unexpected(s.error());
    if (rows.width() > input.size()) rows = RowTable(input.size());  // empty input wider than its columns
    out.rows = std::move(rows);
    return out;
  }
  if (auto picks = picked_positions(input, items)) {
    out.columns = item_names(input, items);
    bool in_order = picks->size() == input.size();
    for (std::size_t i = 0; in_order && i < picks->size(); ++i) in_order = (*picks)[i] == i;
    if (in_order) {
      if (auto s = truncate_rows_to_width(rows, input.size(), env.cancel); !s) return std::unexpected(s.error());
      out.rows = std::move(rows);
      return out;
    }
    RowTable picked(picks->size());
    WorkMemoryLease held;
    if (auto s = charge_projected_rows(held, rows.size(), picked.width()); !s) return std::unexpected(s.error());
    picked.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
      if (auto s = project_row_slots(*picks, rows[r], picked.append_row()); !s) return std::unexpected(s.error());
    }
    if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
    out.rows = std::move(picked);
    return out;
  }
  // General way: one evaluator per output column.
  ColumnMap map = ColumnMap::build(input);
  struct Evaluator {
    CompiledExpr expr;
    std::size_t copy_from = 0;
    std::optional<std::size_t> move_from;
  };
  std::vector<Evaluator> evals;
  for (const ProjectionItem& it : items) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      out.columns.push_back(projection_item_name(*e));
      evals.push_back({CompiledExpr::compile(e->expr, map), 0, std::nullopt});
    } else {
      for (const ColumnSpec& c : input) {
        out.columns.push_back(c.shown_name());
        evals.push_back({CompiledExpr(), c.position, std::nullopt});
      }
    }
  }
  // When every item is a plain reference to a slot of its own, a literal or
  // a parameter, nothing reads a slot after its item: the values are moved
  // out of the rows, which the projection consumes, instead of copied.
  if (auto slots = moved_slots(input, items, rows.width())) {
    for (std::size_t i = 0; i < evals.size(); ++i) evals[i].move_from = (*slots)[i];
  }
  RowTable result(evals.size());
  WorkMemoryLease held;
  if (auto s = charge_projected_rows(held, rows.size(), result.width()); !s) return std::unexpected(s.error());
  const bool charge_values = stage_rows_charged();
  result.reserve(rows.size());
  EvalContext ctx;
  ctx.columns = &map;
  ctx.params = env.params;
  ctx.cancel = env.cancel;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
    const std::span<Value> row = rows[r];
    ctx.row = row;
    auto dst = result.append_row();
    for (std::size_t i = 0; i < evals.size(); ++i) {
      if (evals[i].move_from) {
        dst[i] = std::move(row[*evals[i].move_from]);
      } else if (evals[i].expr) {
        auto v = evals[i].expr.eval(ctx, env.slots);
        if (!v) return std::unexpected(std::move(v.error()));
        if (charge_values) {
          if (auto s = held.charge(value_heap_size(*v)); !s) return std::unexpected(s.error());
        }
        dst[i] = std::move(*v);
      } else if (evals[i].copy_from < ctx.row.size()) {
        dst[i] = ctx.row[evals[i].copy_from];
      }
    }
  }
  if (auto s = check_cancel_flag(env.cancel); !s) return std::unexpected(s.error());
  out.rows = std::move(result);
  return out;
}

}  // namespace quorvel::sql
