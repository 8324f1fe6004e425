#pragma once
// UPDATE and DELETE of a view: the view's rows that match the WHERE clause
// are read inside the write transaction and handed, row by row, to the
// view's INSTEAD OF triggers as OLD (and, for UPDATE, NEW) rows. Whatever the
// triggers do is the statement's effect; the result is the number of rows.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct StatementContext;

// One bare column description per view column name (`names`: the view's
// declared names, else those its rows were read with), as the triggers of a
// view see its columns: a declared name whole, else with the name fields the
// view's query gives it (`query_output_names`); ASCII-lowercased. Without a
// statement context every name is whole.
std::vector<ColumnSpec> view_column_specs(StatementContext* ctx, const ViewDef& view, std::string_view lookup,
                                          std::span<const std::string> names);

// SELECT * FROM the view WHERE the statement's condition.
SelectQuery build_view_source_query(std::string_view lookup_name, const Expr* where);

// `view` is the view named by the statement; `lookup` its lowercased name.
SqlResult<ExecutionResult> update_view_instead_of(StatementContext& ctx, const UpdateStmt& stmt, const ViewDef& view,
                                                  const std::string& lookup);
SqlResult<ExecutionResult> delete_view_instead_of(StatementContext& ctx, const DeleteStmt& stmt, const ViewDef& view,
                                                  const std::string& lookup);

}  // namespace quorvel::sql
