#pragma once
// The general SELECT row pipeline: the materialised input rows of one SELECT
// body become its result, through WHERE (unless the producer applied it),
// grouping, DISTINCT, ORDER BY (top-k under LIMIT), OFFSET, LIMIT and the
// SELECT list.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sql/exec/pipeline_eval.h"
#include "sql/exec/scan_rows.h"
#include "sql/exec/sort.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

struct PipelineContext {
  std::span<const ColumnSpec> input_columns;
  const SelectStmt* stmt = nullptr;
  std::size_t row_width = 0;  // at least the number of input columns
  RowEvalEnv env;
  bool where_applied = false;
};

// Output column names and rows.
struct SelectOutput {
  std::vector<std::string> columns;
  RowTable rows;
};

SqlResult<SelectOutput> run_select_pipeline(const PipelineContext& ctx, RowTable rows);

// OFFSET, then LIMIT (constant INTEGER expressions; negative counts as 0).
SqlStatus apply_offset(RowTable& rows, const SelectStmt& stmt, const RowEvalEnv& env);

// The output descriptors of a SELECT list over input columns: name, collation, position.
std::vector<ColumnSpec> describe_output_columns(std::span<const ProjectionItem> items,
                                                std::span<const ColumnSpec> input);
// One collation per output column.
std::vector<Collation> output_column_collations(std::span<const ProjectionItem> items,
                                                std::span<const ColumnSpec> input);
// The output name of an expression item: its alias, else its SQL text.
std::string projection_item_name(const ProjectionItem::Expr& item);

// Where an ORDER BY item takes its key from.
struct OrderTarget {
  std::optional<std::size_t> output;  // a reference to output column i
};
SqlResult<OrderTarget> resolve_order_by_item(const OrderByItem& item, const ColumnMap& output_map,
                                             std::size_t output_count);

// Sorts rows in place by ORDER BY items evaluated over the input columns.
SqlStatus sort_rows_by_order_by(RowTable& rows, std::span<const OrderByItem> items,
                                std::span<const ColumnSpec> input, const RowEvalEnv& env);

// Polls the flag before rows 0, 256, 512, ...
inline SqlStatus check_cancel_every_256(std::size_t i, const core::CancelToken* cancel) {
  if ((i & 255) == 0) return check_cancel_flag(cancel);
  return {};
}

// The collation an expression implies over input columns: its explicit
// COLLATE, else a referenced column's, else BINARY.
Collation expr_order_collation(const Expr& e, const ColumnMap& input_map);

// Rows kept once under per-column collations, in first-seen order.
class DistinctSet {
 public:
  explicit DistinctSet(std::vector<Collation> collations) : collations_(std::move(collations)) {}
  // True when no equal row was inserted before.
  bool insert_row(std::span<const Value> row);
  bool contains(std::span<const Value> row) const;
  // The row with each value in its comparison form under its column's collation.
  std::vector<Value> normalized_key(std::span<const Value> row) const;

  struct Less {
    bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept;
  };

 private:
  std::vector<Collation> collations_;
  std::set<std::vector<Value>, Less> seen_;
};

// The grouping form of a value: TEXT folded under NOCASE / RTRIM, INTERVALs
// by their length.
Value normalize_hash_key_value(const Value& v, Collation c);

}  // namespace quorvel::sql
