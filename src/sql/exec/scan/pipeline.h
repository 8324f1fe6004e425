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

#include "sql/eval/eval.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/values/row_table.h"
#include "sql/exec/sort/sort.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

struct PipelineContext {
  std::span<const ColumnSpec> input_columns;
  const SelectStmt* stmt = nullptr;
  std::size_t row_width = 0;  // at least the number of input columns
  RowEvalEnv env;
  bool where_applied = false;
  // The rows arrive in the ORDER BY's order (the access path reads them so):
  // a plain SELECT keeps them as they are instead of sorting.
  bool rows_in_order = false;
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
// One output name per SELECT item: "*", "old.*", "new.*", or the
// expression item's alias, else its SQL text.
std::vector<std::string> select_output_names(std::span<const ProjectionItem> items);
// The output name of an expression item: its alias, else its SQL text.
std::string projection_item_name(const ProjectionItem::Expr& item);
// The name fields of an item's output column: a qualified column written
// without alias is named `x` with `t` shown before it (as a join's `*`
// names it), and so is one aliased `AS t.x` (as a column rename keeps the
// name); any other item by `projection_item_name`.
void name_projection_item(const ProjectionItem::Expr& item, ColumnSpec& out);

// Where an ORDER BY item takes its key from.
struct OrderTarget {
  std::optional<std::size_t> output;  // a reference to output column i
};
SqlResult<OrderTarget> resolve_order_by_item(const OrderByItem& item, const ColumnMap& output_map,
                                             std::size_t output_count);

// Sorts rows in place by ORDER BY items evaluated over the input columns.
SqlStatus sort_rows_by_order_by(RowTable& rows, std::span<const OrderByItem> items,
                                std::span<const ColumnSpec> input, const RowEvalEnv& env);

// ORDER BY keys: one key row per row, one value per item, in item order.
// Every key loop reads the flag before rows 0, 256, 512, ... and after the last.

// Keys over the input rows before projection; items naming an output column
// get a NULL placeholder that fill_output_order_keys replaces.
SqlResult<RowTable> evaluate_input_order_keys(const RowTable& rows, std::span<const ColumnSpec> input,
                                              std::span<const OrderByItem> items, const RowEvalEnv& env);
// Copies each output-referencing item's value from the projected row (NULL
// when that row is too short), for as many rows as both lists hold.
SqlStatus fill_output_order_keys(RowTable& keys, const RowTable& out_rows, std::span<const OrderByItem> items,
                                 std::span<const ColumnSpec> out_cols, const core::CancelToken* cancel);
// Keys over the rows being sorted: output references are read from the row
// itself, other items evaluated with the statement's parameters.
SqlResult<RowTable> evaluate_order_keys_with_params(const RowTable& rows, std::span<const OrderByItem> items,
                                                    const ColumnMap& map, const RowEvalEnv& env);
// One key of the above; `expr` is the item's expression bound to the map of
// `ctx`, whose row is the row being keyed.
SqlResult<Value> evaluate_order_key_with_params(const OrderByItem& item, const CompiledExpr& expr,
                                                const EvalContext& ctx, const InputSlotSource* slots);
// An output-referencing item read from a row: by ordinal, or by the
// lower-cased name resolved in `map`.
SqlResult<Value> evaluate_order_item_on_row(const OrderByItem& item, std::span<const Value> row,
                                            const ColumnMap& map);

// The collation of each item's key: the output column's when the item
// refers to one, else the expression's explicit or implied collation.
SqlResult<std::vector<Collation>> order_key_collations(std::span<const OrderByItem> items,
                                                       std::span<const ColumnSpec> input,
                                                       std::span<const ColumnSpec> out_cols);
SqlResult<Collation> order_item_collation(const OrderByItem& item, const ColumnMap& input_map,
                                          const ColumnMap& output_map, std::size_t output_count);

// Polls the flag before rows 0, 256, 512, ...
inline SqlStatus check_cancel_every_256(std::size_t i, const core::CancelToken* cancel) {
  if ((i & 255) == 0) return check_cancel_flag(cancel);
  return {};
}

// The collation an expression implies over input columns: its explicit
// COLLATE, else a referenced column's, else BINARY.
Collation expr_order_collation(const Expr& e, const ColumnMap& input_map);

// Copies of the row's values, each in its grouping form under its column's
// collation (BINARY past the end of the list).
std::vector<Value> build_hash_key(std::span<const Value> row, std::span<const Collation> collations);

// Rows kept once under per-column collations, in first-seen order.
class DistinctSet {
 public:
  explicit DistinctSet(std::vector<Collation> collations) : collations_(std::move(collations)) {}
  // True when no equal row was inserted before.
  bool insert_row(std::span<const Value> row);
  bool contains(std::span<const Value> row) const;
  // The row with each value in its comparison form under its column's collation.
  std::vector<Value> normalized_key(std::span<const Value> row) const { return build_hash_key(row, collations_); }

  struct Less {
    bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept;
  };

 private:
  std::vector<Collation> collations_;
  std::set<std::vector<Value>, Less> seen_;
};

// The column a lone ORDER BY item names in `map` (by ordinal, output name or
// bare column name) when its collation is BINARY; else nothing.
std::optional<std::size_t> single_key_column_binary(std::span<const OrderByItem> items, const ColumnMap& map);
// The column and collation of a lone item that names a NOCASE or RTRIM
// column, or is an explicit COLLATE over a bare column; else nothing.
struct CollatedKeyColumn {
  std::size_t column = 0;
  Collation collation = Collation::Binary;
};
std::optional<CollatedKeyColumn> single_key_column_collated(std::span<const OrderByItem> items, const ColumnMap& map);
// One collation key per row for the value in `column`.
SqlResult<CollatedTextKeys> build_collated_text_keys(const RowTable& rows, std::size_t column, Collation collation,
                                                     const core::CancelToken* cancel);

// ORDER BY with LIMIT over rows whose keys are still to be derived: keeps
// the first `keep` rows (1 <= keep <= rows) in order. A lone column item is
// compared in place (or through collation keys); otherwise key rows are
// built. Key derivation errors leave the rows untouched.
SqlStatus select_top_rows(RowTable& rows, std::span<const OrderByItem> items, std::span<const ColumnSpec> columns,
                          std::size_t keep, const RowEvalEnv& env);

// Removes rows whose hash key (values normalised under the set's output
// collations) is already in `set`, keeping first occurrences in order; key
// rows, when given, stay aligned with their rows. With a flag it is read
// before rows 0, 256, 512, ... and after the last.
SqlStatus distinct_rows_by_hash_key(RowTable& rows, DistinctSet& set, RowTable* keys,
                                    const core::CancelToken* cancel = nullptr);

// The grouping form of a value: TEXT folded under NOCASE / RTRIM, INTERVALs
// by their length.
Value normalize_hash_key_value(const Value& v, Collation c);

}  // namespace quorvel::sql
