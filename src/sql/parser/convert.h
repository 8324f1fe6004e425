#pragma once
// Conversion of the general parser's statements into the engine's
// statements: the dispatcher that routes every statement kind, converts the
// transaction, savepoint, DROP, TRUNCATE, view and EXPLAIN statements itself
// and refuses every other kind by name.
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/statement.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

SqlResult<Statement> convert_statement(ast::Statement&& stmt);

// Identifier parts joined with "." as written (quotes removed, case kept).
std::string object_name_to_string(const ast::ObjectName& name);
// A view's column list, each name ASCII-lower-cased.
std::vector<std::string> convert_view_columns(const std::vector<ast::Ident>& columns);
// The boolean value of an EXPLAIN option (absent value: true).
SqlResult<bool> explain_option_bool(const ast::Ident& name, const ast::Expr* value);

// The error sides of a conversion's result.
inline std::unexpected<SqlError> unsupported_error(std::string text) {
  return std::unexpected(SqlError::unsupported(std::move(text)));
}
inline std::unexpected<SqlError> parse_failure(std::string text) {
  return std::unexpected(SqlError::parse(std::move(text)));
}

// A copy with A-Z replaced by a-z; every other byte unchanged.
std::string ascii_lowercase_string(std::string_view s);

// ---- conversions owned by the query, DML and DDL conversion code ----
// Declared here because the dispatcher routes to them; they are defined with
// their conversions (convert_cte.cc, convert_dml.cc, convert_ddl.cc,
// convert_trigger.cc, set_time_zone.cc, set_work_memory.cc) and in qualifiers.cc.
SqlResult<SelectQuery> convert_query(const ast::Query& query);
SqlResult<Statement> convert_insert(const ast::Insert& insert);
SqlResult<Statement> convert_update(const ast::Update& update);
SqlResult<Statement> convert_delete(const ast::Delete& del);
SqlResult<Statement> convert_create_table(const ast::CreateTable& create);
SqlResult<Statement> convert_create_index(const ast::CreateIndex& create);
SqlResult<Statement> convert_alter_table(const ast::AlterTable& alter);
SqlResult<Statement> convert_create_trigger(const ast::CreateTrigger& create);
SqlResult<TimezoneSpec> convert_set_time_zone(const ast::Expr& value);
// The bytes of a SET work_memory value; none for DEFAULT.
SqlResult<std::optional<std::uint64_t>> convert_set_work_memory(const ast::Expr& value);
// Qualifier resolution of a converted statement (rewrites in place).
// `trigger_rows`: the statement is a trigger body's, where NEW and OLD are
// the trigger's rows.
SqlStatus resolve_qualifiers(Statement& stmt, bool lenient, bool trigger_rows = false);

}  // namespace quorvel::sql
