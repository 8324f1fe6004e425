#pragma once
// Set-returning functions in FROM (JSON_EACH, JSON_OBJECT_KEYS,
// JSON_ARRAY_ELEMENTS and their JSONB and _TEXT forms): the call is evaluated
// once into an in-memory relation registered as "__quorvel_from_0", and the
// statement is rewritten to read it like a CTE.
#include <optional>
#include <utility>

#include "sql/exec/cte.h"

namespace quorvel::sql {

struct FromFunctionRewrite {
  SelectStmt stmt;
  CteMap relations;
};

// None when the FROM item is not a function call (an empty argument list is
// then an ordinary relation name).
SqlResult<std::optional<FromFunctionRewrite>> materialize_from_function(const SelectStmt& stmt,
                                                                        const CteMap& relations,
                                                                        std::span<const Value> params,
                                                                        const core::CancelToken* cancel);

// The columns and rows of one generic set-returning function over its evaluated arguments.
SqlResult<MaterializedRelation> set_returning_function_rows(std::string_view name, std::span<const Value> args,
                                                            const core::CancelToken* cancel);

}  // namespace quorvel::sql
