#pragma once
// Which VIRTUAL generated columns an INSERT computes: before the row is
// stored (a NOT NULL test, CHECK, index, foreign key or BEFORE ROW trigger
// reads them) or only after (AFTER triggers or RETURNING read them).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

struct VirtualColumnNeeds {
  std::vector<std::size_t> before_store;  // column positions, column order
  std::vector<std::size_t> after_store;   // disjoint from before_store
};

// `triggers` are the table's triggers; `returning` the statement's RETURNING
// list, or none.
VirtualColumnNeeds analyze_virtual_column_needs(std::span<const TriggerDef> triggers, const TableSchema& table,
                                                const std::optional<std::vector<ProjectionItem>>& returning);

// Sets flags[i] for every column of `table` that the expression names (by
// column name, ASCII case-insensitively, whatever the qualifier). The
// RETURNING form leaves out references qualified by OLD.
void mark_referenced_columns(const Expr& e, const TableSchema& table, std::vector<std::uint8_t>& flags);
void mark_returning_referenced_columns(const Expr& e, const TableSchema& table, std::vector<std::uint8_t>& flags);
void mark_referenced_columns(const SchemaExpr& e, const TableSchema& table, std::vector<std::uint8_t>& flags);

}  // namespace quorvel::sql
