#pragma once
// Set-returning functions in FROM (JSON_EACH, JSON_OBJECT_KEYS,
// JSON_ARRAY_ELEMENTS and their JSONB and _TEXT forms, JSONB_POPULATE_RECORD
// and JSONB_POPULATE_RECORDSET) and JSON_TABLE: the source is evaluated once
// into an in-memory relation registered as "__quorvel_from_0", and the
// statement is rewritten to read it like a CTE.
#include <optional>
#include <utility>

#include "sql/exec/select/cte.h"

namespace quorvel::sql {

struct FromFunctionRewrite {
  SelectStmt stmt;
  CteMap relations;
};

class SchemaCache;

// None when the FROM item is neither a function call nor JSON_TABLE (an empty
// argument list is then an ordinary relation name). The schema serves the
// row types of the POPULATE functions.
SqlResult<std::optional<FromFunctionRewrite>> materialize_from_function(const SelectStmt& stmt,
                                                                        const CteMap& relations,
                                                                        const SchemaCache& schema,
                                                                        std::span<const Value> params,
                                                                        const core::CancelToken* cancel);

// The columns and rows of one generic set-returning function over its evaluated arguments.
SqlResult<MaterializedRelation> set_returning_function_rows(std::string_view name, std::span<const Value> args,
                                                            const core::CancelToken* cancel);

// The column names a FROM function call provides, known before it runs (the
// call is not evaluated): a POPULATE function's row type's columns, else the
// columns the function gives for a NULL argument.
SqlResult<std::vector<std::string>> table_function_columns(const SchemaCache& schema, const core::CancelToken* cancel,
                                                           std::string_view name, std::span<const Expr> args);

}  // namespace quorvel::sql
