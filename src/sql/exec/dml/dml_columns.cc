/*
 * Works out which virtual generated columns an INSERT has to compute, and when. Expressions are
 * reduced to column names, which set flags in one of two byte arrays, one for readers before the
 * store and one for readers after it. A last pass over the columns turns the flags into position
 * lists, with the earlier need winning. Flags are set for ordinary columns too and dropped only in
 * that pass.
 */
#include "sql/exec/dml/dml_columns.h"

#include <algorithm>

#include "sql/exec/dml/dml_expr_walk.h"
#include "sql/exec/plan/planner.h"

namespace quorvel::sql {

namespace {

// The column a reference finds by the column map's rule (as its evaluation will).
void mark_name(std::string_view name, const TableSchema& table, std::vector<std::uint8_t>& flags) {
  // A name the table lacks is skipped, since a subquery may name columns of other tables. An inner
  // column that shares its name with one of this table is marked too, which at worst computes a
  // column too many.
  if (auto c = table_column_named(table, name); c && *c < flags.size()) flags[*c] = 1;
}

bool has_insert_event(const TriggerDef& t) {
  return std::any_of(t.events.begin(), t.events.end(),
                     [](const TriggerEvent& e) { return e.kind == TriggerEvent::Kind::Insert; });
}

}  // namespace

void mark_referenced_columns(const Expr& e, const TableSchema& table, std::vector<std::uint8_t>& flags) {
  visit_column_refs(e, [&](std::string_view, std::string_view name) { mark_name(name, table, flags); });
}

void mark_returning_referenced_columns(const Expr& e, const TableSchema& table, std::vector<std::uint8_t>& flags) {
  visit_column_refs(e, [&](std::string_view qualifier, std::string_view name) {
    // With RETURNING old.a, b only b is marked. The qualifier is compared without regard to case,
    // so OLD and old both count.
    if (!ascii_equal_ignore_case(qualifier, "old")) mark_name(name, table, flags);
  });
}

void mark_referenced_columns(const SchemaExpr& e, const TableSchema& table, std::vector<std::uint8_t>& flags) {
  std::vector<ColumnRef> refs;
  e.collect_column_refs(refs);
  for (const ColumnRef& r : refs) mark_name(r.name, table, flags);
}

VirtualColumnNeeds analyze_virtual_column_needs(std::span<const TriggerDef> triggers, const TableSchema& table,
                                                const std::optional<std::vector<ProjectionItem>>& returning) {
  VirtualColumnNeeds out;
  if (!table.has_virtual_columns()) return out;
  const auto& cols = table.columns();
  std::vector<std::uint8_t> before(cols.size(), 0), after(cols.size(), 0);
  auto mark = [&](const SchemaExprPtr& e, std::vector<std::uint8_t>& flags) {
    if (e) mark_referenced_columns(*e, table, flags);
  };

  for (const TriggerDef& t : triggers) {
    if (!t.enabled || !has_insert_event(t)) continue;
    if (t.timing == TriggerTiming::Before && t.granularity == TriggerGranularity::ForEachRow) {
      // The body of a trigger is not examined, so all columns count as read. A BEFORE trigger that
      // is not FOR EACH ROW marks nothing, while AFTER triggers count at either granularity.
      std::fill(before.begin(), before.end(), 1);
    } else if (t.timing == TriggerTiming::After) {
      std::fill(after.begin(), after.end(), 1);
    }
  }
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // The NOT NULL test needs the value itself, even when no expression names the column.
    if (!cols[i].nullable) before[i] = 1;
    mark(cols[i].check_expr, before);
  }
  for (const TableCheckConstraint& c : table.check_constraints()) mark(c.expr, before);
  for (const ForeignKeySchema& fk : table.foreign_keys()) {
    for (std::uint16_t c : fk.columns) {
      if (c < before.size()) before[c] = 1;
    }
  }
  for (const IndexDef& ix : table.indexes()) {
    for (const IndexKeyPart& part : ix.key_parts) {
      if (part.is_expression()) {
        mark(part.expr, before);
      } else if (part.column < before.size()) {
        before[part.column] = 1;
      }
    }
    if (ix.is_partial()) mark(ix.predicate_expr, before);
  }
  if (returning) {
    for (const ProjectionItem& item : *returning) {
      if (std::holds_alternative<ProjectionItem::AllColumns>(item.node) ||
          std::holds_alternative<ProjectionItem::AllFromNew>(item.node)) {
        // Other item kinds, apart from expressions, add no need here.
        std::fill(after.begin(), after.end(), 1);
      } else if (const auto* x = std::get_if<ProjectionItem::Expr>(&item.node)) {
        mark_returning_referenced_columns(x->expr, table, after);
      }
    }
  }
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].generated_kind != GeneratedKind::Virtual) continue;
    // The order of the tests keeps the lists disjoint: a column that is both indexed and named in
    // RETURNING goes to before_store only, as its value is already there after the store.
    if (before[i]) {
      out.before_store.push_back(i);
    } else if (after[i]) {
      out.after_store.push_back(i);
    }
  }
  return out;
}

}  // namespace quorvel::sql
