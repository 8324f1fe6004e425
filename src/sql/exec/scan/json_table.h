#pragma once
// Rows out of JSON documents for FROM: JSON_TABLE (with NESTED PATH, FOR
// ORDINALITY and EXISTS columns) and the record-populating functions
// jsonb_populate_record and jsonb_populate_recordset. Everything works on the
// in-memory tree; errors end the source with no partial rows.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/values/row_table.h"
#include "sql/json/json_ops.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

// Output names in declaration order, each NESTED column replaced in place by
// the names of its own columns.
std::vector<std::string> json_table_column_names(std::span<const JsonTableColumnSpec> columns);

// The nodes a simple path reaches from `context`, in order (pointers into
// the tree). Steps that do not apply to a node contribute nothing.
SqlResult<std::vector<const JsonValue*>> eval_simple_json_path(const JsonValue& context,
                                                               std::span<const PathSegment> steps,
                                                               InterruptCheck& check);

// The rows of one column list, for every context node of one source: each
// path is parsed on first use, so a bad path is reported only when a row
// needs it, and only once per source.
struct JsonTableColumnPlan {
  const JsonTableColumnSpec* spec = nullptr;
  std::size_t pos = 0;  // first output position
  std::size_t width = 1;
  std::optional<JsonPathSegments> path;
  std::vector<JsonTableColumnPlan> nested;
};

class JsonTableGenerator {
 public:
  // `columns` must outlive the generator.
  explicit JsonTableGenerator(std::span<const JsonTableColumnSpec> columns);
  std::size_t width() const noexcept { return width_; }
  // The rows of one context node, appended to `out` (of this width); see
  // json_table_rows.
  SqlStatus rows(const JsonValue& context, std::int64_t ordinal, InterruptCheck& check, RowTable& out);

 private:
  std::size_t width_ = 0;
  std::vector<JsonTableColumnPlan> columns_;
};

// Appends the rows of one context node to `out` (whose width is the
// columns' width); `ordinal` is the node's 1-based position among the
// matches of its path. Sibling NESTED columns combine as a cross product,
// the last one changing fastest; a NESTED path without matches contributes
// one row of NULLs.
SqlStatus json_table_rows(const JsonValue& context, std::span<const JsonTableColumnSpec> columns,
                          std::int64_t ordinal, InterruptCheck& check, RowTable& out);

// The texts of the record functions' shape errors.
inline constexpr const char* kPopulateRecordNeedsObject = "jsonb_populate_record requires JSON object";
inline constexpr const char* kPopulateRecordsetNeedsArray = "jsonb_populate_recordset requires JSON array";

// One row for an object under a table's columns: members matched to stored
// column names byte for byte, values converted with CAST.
SqlStatus populate_record_row(const JsonValue& object, std::span<const ColumnSpec> columns, InterruptCheck& check,
                              RowTable& out);
// One row per element of an array of objects, in array order.
SqlStatus populate_recordset_rows(const JsonValue& array, std::span<const ColumnSpec> columns, InterruptCheck& check,
                                  RowTable& out);

}  // namespace quorvel::sql
