#pragma once
// Derived tables in FROM and JOIN: the nested query is run once per
// statement and its rows kept as a source of the join, under its alias or a
// generated relation name.
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "sql/values/row_table.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

struct StatementContext;
class QueryService;

struct MaterializedSource {
  std::string name;
  std::vector<ColumnSpec> columns;
  RowTable rows;
};

// The rows of a query result as a source named `name`: output names from
// `names` where given whole (else the name fields of `named`, else the
// result's own names whole), collations from `collations` (BINARY past their
// end). More than 65535 columns fail with InvalidValue.
SqlResult<MaterializedSource> source_from_result(std::string name, QueryResult r, std::span<const std::string> names,
                                                 std::span<const Collation> collations,
                                                 const core::CancelToken* cancel,
                                                 std::span<const ColumnSpec> named = {});

// The relation name of the n-th unnamed derived table of a statement.
std::string derived_table_name(std::size_t n);

// The derived query runs through `service`.
SqlResult<MaterializedSource> materialize_derived_table(StatementContext& ctx, const DerivedTable& table,
                                                        std::size_t ordinal, const QueryService& service);

// The rows of a view: its stored SELECT re-read and run, its declared column
// names applied. Views nested deeper than 32 levels are refused; a view read
// as the statement's only source (`lone_source`) whose body is a bare
// `SELECT *` over a table, which a reader could merge into itself, counts
// no level.
SqlResult<MaterializedSource> materialize_view(StatementContext& ctx, const ViewDef& view, bool lone_source);

}  // namespace quorvel::sql
