#pragma once
// RETURNING: the result rows of an INSERT, UPDATE or DELETE, built from the
// row changes the executor collected.
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/exec/dml/dml_rows.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The column names and one row per change. The first evaluation error ends
// the call and is returned; no partial result is kept.
SqlResult<QueryResult> evaluate_returning(const TableSchema& table, std::span<const ProjectionItem> items,
                                          std::span<const RowChange> changes, const core::CancelToken* cancel,
                                          std::span<const Value> params = {});

}  // namespace quorvel::sql
