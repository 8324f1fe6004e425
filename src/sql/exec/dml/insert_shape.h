#pragma once
// What an INSERT works out from its statement and the catalog alone, before
// its first row: the target columns, the defaults and generated columns to
// compute, the trigger and constraint facts and the resolved ON CONFLICT
// clause. A compiled plan keeps it for the catalog generation it was built
// in; the table itself is looked up again at each execution.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sql/exec/dml/on_conflict.h"
#include "sql/exec/dml/trigger.h"
#include "sql/parser/expr.h"
#include "sql/values/decode_plan.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

class SchemaCache;

struct InsertShape {
  // A generated column computed before the row is stored (a VIRTUAL one
  // too where some row could fail it or the statement reads it, so that no
  // row is stored whose value cannot be computed).
  struct GeneratedStep {
    std::size_t column = 0;
    ColumnProgram program;
  };
  std::string table;                      // the table's stored name
  std::vector<std::size_t> targets;       // source value position -> column
  std::vector<std::size_t> defaults;      // defaulted columns, table order
  std::vector<GeneratedStep> generated;   // before storage, table order
  bool check = false;
  bool single_integer_key = false;
  bool returning = false;
  InsertTriggerFlags row_triggers;
  bool statement_triggers = false;
  std::optional<ResolvedConflict> conflict;
};

// Whether some VALUES expression holds a subquery (false for a query source).
bool values_contain_subquery(const InsertStmt& stmt);

// The shape of an INSERT into a table (not a view); the statement's errors
// (unknown or generated target column, a bad conflict target) are returned.
// `every_generated`: every generated column is computed, also a VIRTUAL one
// that no row can fail and nothing reads.
SqlResult<InsertShape> prepare_insert_shape(const SchemaCache& schema, const TableSchema& table,
                                            const InsertStmt& stmt, bool every_generated = false);

// The checks an INSERT naming every column that is not generated runs on a
// row before storing it, prepared once for a table, for a caller that holds
// whole rows (the shell's dump judging what its restore will take).
class InsertedRowCheck {
 public:
  // A generated column whose value could not be computed, and why.
  struct Failed {
    std::size_t column = 0;
    SqlError error;
  };
  static SqlResult<InsertedRowCheck> prepare(const SchemaCache& schema, const TableSchema& table);
  // Computes each generated column of `row` (one value per column) anew,
  // converted to its column's type, then checks NOT NULL and the CHECK
  // constraints, as the INSERT does, and returns its error. With `failed`,
  // a generated column whose value cannot be computed is listed there, left
  // NULL, and the others are still computed (the result then tells nothing).
  SqlStatus complete(std::vector<Value>& row, std::vector<Failed>* failed = nullptr) const;

 private:
  const TableSchema* table_ = nullptr;
  InsertShape shape_;
};

}  // namespace quorvel::sql
