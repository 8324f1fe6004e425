#pragma once
// CREATE TABLE: the definition checked and stored, its trees created, its
// constraint indexes built, its catalog record written, the cache updated.
#include <span>
#include <string>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}
namespace quorvel::core {
class CancelToken;
}

namespace quorvel::sql {

// The most logical columns a table or view may have.
inline constexpr std::size_t kMaxLogicalColumns = 65535;

SqlResult<ExecutionResult> execute_create_table(txn::WriteTxn& txn, SchemaCache& cache, const CreateTableStmt& stmt);

// Creates "_schema" when it does not exist yet.
SqlStatus ensure_schema_tree(txn::WriteTxn& txn);

// Refuses a generated column whose expression names another generated column
// (GeneratedColumnReference with the referring column's name).
SqlStatus check_generated_column_refs(std::span<const ColumnSpec> columns);
// The lower-cased column names an expression refers to, through operators,
// casts, function arguments (and FILTER), CASE and COALESCE only.
std::vector<std::string> collect_column_refs(const Expr& expr);

// TableSchema::create over the given parts (no dropped slots).
SqlResult<TableSchema> build_table_schema(std::string name, std::vector<ColumnSpec> columns,
                                          std::vector<std::uint16_t> primary_key, std::vector<IndexDef> indexes,
                                          std::vector<TableCheckConstraint> checks,
                                          std::vector<ForeignKeySchema> foreign_keys);

// The stored column of a column definition at `position`.
SqlResult<ColumnSpec> stored_column(const ColumnDef& def, std::uint16_t position);

// A column's DEFAULT fills a value wherever one is left out (an INSERT that
// names other columns, rows stored before the column was added) and is then
// converted to the column's type as an inserted value is; a generated
// column's expression gives its value at each write (STORED) or read
// (VIRTUAL). One that would fail each such use is refused where it is
// declared: evaluated and converted when its value is the same at every use,
// judged by the types its values can have (`expr_value_types`: every value
// of each must convert, `column_type_accepts`) when it reads columns or calls
// a function whose value changes from call to call; a NULL is left to NOT
// NULL for a DEFAULT, which uses it only where no value is given. The two checks give the reason alone; `columns` are the table's
// columns, which a generation may read.
SqlStatus check_column_default(const ColumnSpec& column, bool strict, const core::CancelToken* cancel);
SqlStatus check_column_generation(const ColumnSpec& column, std::span<const ColumnSpec> columns, bool strict,
                                  const core::CancelToken* cancel);
// Both, refused naming the column and what of it is refused.
SqlStatus check_declared_column_values(const ColumnSpec& column, std::span<const ColumnSpec> columns, bool strict,
                                       const core::CancelToken* cancel);

// A CHECK's text over the table's `columns`: one with an operator that
// refuses every value its operands can have (`b + 1` over a TEXT b) fails
// each write where they are not NULL, so it is refused where it is
// declared; the error is the one each such write would give.
SqlStatus check_check_expression(std::string_view sql, std::span<const ColumnSpec> columns);
// The CHECKs of the columns `checked` and the table CHECKs given, refused
// naming the constraint (`column_check_label`, `table_check_label`).
SqlStatus check_declared_checks(std::span<const ColumnSpec> columns, std::span<const ColumnSpec> checked,
                                std::span<const TableCheckConstraint> table_checks);
std::string column_check_label(const ColumnSpec& column);
std::string table_check_label(const TableCheckConstraint& check);

// A statement expression in the form schema objects hold (null when absent;
// an internal error while no expression layer is registered).
SqlResult<SchemaExprPtr> to_schema_expr(const std::optional<Expr>& expr);

}  // namespace quorvel::sql
