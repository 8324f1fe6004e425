#pragma once
// Decode plans: which columns of a stored row a reader decodes, how missing
// columns of old rows get their DEFAULT, and how VIRTUAL generated columns
// are computed (simple arithmetic without the general evaluator).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// A VIRTUAL column's computation. Kind 0: evaluate; 1: c × k + a; 2: c1 + c2.
struct ColumnProgram {
  std::uint8_t kind = 0;
  std::size_t c1 = 0;
  std::size_t c2 = 0;
  std::int64_t k = 0;
  std::int64_t a = 0;
};

struct PrimaryKeyMove {
  std::size_t key_index;  // among the key's values
  std::size_t logical;
};
struct StoredColumnMove {
  std::uint16_t physical;
  std::size_t logical;
};
struct DefaultEntry {
  std::uint16_t physical;
  std::size_t logical;
  SchemaExprPtr expr;
  std::string name;
  DataType data_type;
  bool nullable;
};
struct VirtualEntry {
  std::size_t logical;
  DataType data_type;
  bool nullable;
  SchemaExprPtr expr;
  ColumnProgram program;
};

struct DecodePlan {
  std::vector<std::size_t> needed;
  std::vector<PrimaryKeyMove> pk_moves;
  std::vector<StoredColumnMove> stored;
  std::vector<PrimaryKeyMove> rest_pk_moves;
  std::vector<StoredColumnMove> rest_stored;
  std::vector<DefaultEntry> defaults;
  std::vector<DefaultEntry> rest_defaults;
  std::vector<VirtualEntry> virtuals;
  const ColumnMap* columns = nullptr;  // the table's map; the schema outlives the plan
  std::size_t logical_count = 0;
  std::size_t pk_count = 0;
  bool strict = false;
  // Physical positions and output slots of `stored`, ready for decode_row_columns.
  std::vector<std::uint16_t> stored_physical;
  std::vector<std::size_t> stored_slots;
};

DecodePlan build_scan_decode_plan(const TableSchema& table, std::span<const std::size_t> needed);
// The columns an expression's references find in `columns` (the evaluator's
// rule: `ColumnMap::resolve`, `ColumnMap::resolve_qualified`), sorted, unique.
std::vector<std::size_t> collect_referenced_columns(const SchemaExpr& expr, const ColumnMap& columns);
ColumnProgram match_affine_column_expr(const SchemaExpr& expr, const TableSchema& table);
void remove_entries_for_columns(DecodePlan& plan, std::span<const std::size_t> logical);

SqlStatus decode_logical_row(const DecodePlan& plan, std::span<const std::uint8_t> pk_bytes,
                             std::span<const std::uint8_t> record, std::vector<Value>& row,
                             const core::CancelToken* cancel);
SqlStatus decode_row_reusing_buffer(const DecodePlan& plan, std::span<const std::uint8_t> pk_bytes,
                                    std::span<const std::uint8_t> record, std::vector<Value>& row,
                                    const core::CancelToken* cancel);

SqlResult<Value> evaluate_column_default(const SchemaExpr& expr, DataType type, bool nullable, std::string_view name,
                                         bool strict, const core::CancelToken* cancel);
SqlResult<Value> eval_column_program(const ColumnProgram& program, const SchemaExpr& expr, std::span<const Value> row,
                                     const ColumnMap& columns, std::span<const Value> params);
SqlResult<Value> eval_constant_expr(const SchemaExpr& expr, const core::CancelToken* cancel);

}  // namespace quorvel::sql
