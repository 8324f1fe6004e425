#pragma once
// Prepared plans of simple single-table SELECTs: worked out once per compiled
// statement and reused for every execution. Which stored columns to decode,
// how an output row is formed from a stored row, the output names, the
// row-decoding contexts of DEFAULT-filled and VIRTUAL columns, and whether the
// WHERE clause pins the primary key to one row. A plan only says what to do;
// the scans run it.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "sql/catalog/schema_cache.h"
#include "sql/exec/plan/access_path.h"
#include "sql/parser/expr.h"
#include "sql/values/decode_plan.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

// One projected stored column read at a precomputed offset.
struct FixedOffsetColumn {
  bool fixed = false;
  std::uint32_t width = 0;   // payload bytes when fixed
  std::uint32_t offset = 0;  // from `data_offset`
  std::uint32_t output = 0;
  std::uint8_t tag = 0;
};
// Lets a row with no NULL at or before the highest projected position be read
// without walking it.
struct FixedOffsetRecipe {
  std::uint16_t expected_header = 0;
  std::vector<std::uint8_t> null_mask;
  std::uint32_t data_offset = 0;
  std::vector<FixedOffsetColumn> columns;  // in extraction order
};

// How a stored row becomes an output row (the "decode plan" of a prepared scan).
struct FilterDecodePlan {
  // The items are exactly all columns in table order.
  struct FullRow {
    std::optional<DecodePlan> context;  // only with VIRTUAL columns
    bool straight = false;
  };
  // Some item is an expression.
  struct Expressions {
    const ColumnMap* columns = nullptr;  // the table's map
    std::vector<Expr> exprs;
    std::optional<DecodePlan> context;
  };
  enum class ColumnsKind : std::uint8_t { StoredOnly, WithKey, General };
  // Plain columns or `*`, not exactly all columns in order.
  struct Columns {
    ColumnsKind kind = ColumnsKind::General;
    std::vector<std::size_t> outputs;  // column index per output position
    bool distinct_outputs = true;
    std::optional<DecodePlan> context;
    // Direct kinds: (physical position, output position), by physical position.
    std::vector<std::pair<std::uint16_t, std::size_t>> extraction;
    bool key_first = false;
    bool integer_key = false;
    std::optional<FixedOffsetRecipe> recipe;
  };
  std::variant<FullRow, Expressions, Columns> node;
};

// Where a primary-key column's lookup value comes from.
struct KeyBinding {
  std::variant<Value, std::uint64_t> source;  // a literal, or the number of `$N`
};

// Up to three row-decoding contexts computing DEFAULT-filled and VIRTUAL columns.
struct RowContextPlans {
  std::optional<DecodePlan> all;
  std::optional<DecodePlan> filter;
  std::optional<DecodePlan> rest;
};

struct PreparedScanPlan {
  struct KeyLookup {
    std::string table_name;
    TableSchema table;
    Expr where;
    std::vector<KeyBinding> keys;
    FilterDecodePlan decode;
    std::vector<std::string> output_names;
    std::optional<RowContextPlans> row_plans;
  };
  struct FilteredScan {
    FilterDecodePlan decode;
    Expr where;
    TableSchema table;
    std::vector<std::string> output_names;
    std::vector<std::size_t> decode_list;
    std::optional<RowContextPlans> row_plans;
  };
  std::variant<KeyLookup, FilteredScan> node;
};

std::optional<PreparedScanPlan> build_prepared_scan_plan(const SchemaCache& schema, const SelectStmt& select);
std::optional<FilterDecodePlan> build_filter_decode_plan(std::span<const ProjectionItem> items,
                                                         const TableSchema& table);
std::vector<std::string> build_projection_plan(std::span<const ProjectionItem> items,
                                               std::span<const ColumnSpec> columns);
SqlResult<std::optional<RowContextPlans>> build_generated_columns_plan(const TableSchema& table,
                                                                       const SelectStmt& select,
                                                                       const core::CancelToken* cancel);
SqlResult<std::optional<DecodePlan>> plan_generated_columns(const TableSchema& table, const SelectStmt& select,
                                                            const core::CancelToken* cancel);
std::optional<std::vector<KeyBinding>> bind_primary_key_point(const Expr& where, const TableSchema& table);
// The covering test: each needed column placed at its first key part without
// collation folding (primary-key columns need no place); none when the index
// is partial, has an expression key part or does not cover.
std::optional<std::map<std::size_t, std::size_t>> covering_index_placement(const TableSchema& table,
                                                                           const IndexDef& index,
                                                                           std::span<const std::size_t> decode_list);
// The same test for the index an index path walks.
std::optional<std::map<std::size_t, std::size_t>> covering_index_columns(const TableSchema& table,
                                                                         const AccessPath& path,
                                                                         std::span<const std::size_t> decode_list);
bool where_uses_inverted_operator(const Expr& e);
bool is_simple_projection_expr(const Expr& e);

}  // namespace quorvel::sql
