#pragma once
// Binding an ON CONFLICT clause to a concrete table when an INSERT is
// prepared: conflict column lists compared as sets, and DO UPDATE SET
// assignments turned from column names into column positions.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

class TableSchema;

// Same length and the same positions the same number of times, in any order.
bool conflict_columns_equal(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);

struct ResolvedAssignment {
  std::uint16_t column = 0;  // position in the table's column list
  Expr value;                // a copy of the assignment's value
};

// In written order; the first failure wins: ColumnNotFound for a name no
// column carries (ASCII case ignored), CannotUpdateGeneratedColumn for a
// generated column.
SqlResult<std::vector<ResolvedAssignment>> resolve_conflict_assignments(
    const std::vector<std::pair<std::string, Expr>>& assignments, const TableSchema& table);

}  // namespace quorvel::sql
