#pragma once
// The output columns of a query told from its text and the catalog, before
// it runs: each column's name (an item's alias, else its rendered text; the
// columns of a `*`), its collation and, where a source declares one, its
// type. Every consumer that needs another query's columns asks here: set
// operations, CTE, derived-table and view relations, LATERAL sources,
// subquery results and the binding of outer references, so that one query
// has one set of columns whatever shape it is read through.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

class CteMap;
class SchemaCache;

// None when the columns cannot be told without running the query (a source
// the catalog does not know, a relation only execution produces).
using QueryColumns = std::optional<std::vector<ColumnSpec>>;

// `relations`: the in-memory relations the query's FROM names reach before
// the catalog (null: none). Errors come only from stored views: a view that
// reads itself ("recursive view in correlation scope"), a view text that is
// not a SELECT, or does not parse.
SqlResult<QueryColumns> describe_query_columns(const SchemaCache& schema, const CteMap* relations,
                                               const SelectQuery& query);
// A body: a compound is described by its leftmost SELECT.
SqlResult<QueryColumns> describe_body_columns(const SchemaCache& schema, const CteMap* relations,
                                              const SelectBody& body);

SqlResult<QueryColumns> describe_select_columns(const SchemaCache& schema, const CteMap* relations,
                                                const SelectStmt& select);
// The columns of a FROM name, looked up as the dispatcher reads it: the
// relations in force, then tables, views and system relations.
SqlResult<QueryColumns> describe_relation_columns(const SchemaCache& schema, const CteMap* relations,
                                                  const std::string& name);

// The collation of each described column; all BINARY when there is no
// description or it does not have `width` columns.
std::vector<Collation> described_collations(const SqlResult<QueryColumns>& columns, std::size_t width);

// The names a described source makes visible to a bare reference, ASCII
// lower-cased: each column's name and, for a name rendered from a qualified
// column ("t.c"), its part after the last '.'.
std::vector<std::string> visible_column_names(std::span<const ColumnSpec> columns);

}  // namespace quorvel::sql
