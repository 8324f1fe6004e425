#pragma once
// The output columns of a query told from its text and the catalog, before
// it runs: each column's name (an item's alias, else its rendered text; the
// columns of a `*`), its collation and, where a source declares one, its
// type (an expression item's from the column it names or the type its
// text declares). Every consumer that needs another query's columns asks here: set
// operations, CTE, derived-table and view relations, LATERAL sources,
// subquery results and the binding of outer references, so that one query
// has one set of columns whatever shape it is read through.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Where a query described on its own (a derived table, a CTE body or a
// compound met inside a statement) stands in that statement. `ctes`: the
// WITH lists around it, outermost first, each with how many of its CTEs are
// visible there (a CTE body sees those before it); a FROM name the query's
// own CTEs do not define is looked up in them, innermost first, before the
// relations in force. `outer_type`: the type of a column an item names that
// none of its level's sources has (a LATERAL or correlated reference to an
// enclosing level; none inside a view); null: unknown.
struct EnclosingCtes {
  const SelectQuery* query = nullptr;
  std::size_t visible = 0;
};
using OuterColumnType = std::function<std::optional<DataType>(const std::string* qualifier, std::string_view name)>;
struct DescribeScope {
  std::span<const EnclosingCtes> ctes;
  const OuterColumnType* outer_type = nullptr;
};

// `relations`: the in-memory relations the query's FROM names reach before
// the catalog (null: none). Errors come only from stored views: a view that
// reads itself ("recursive view in correlation scope"), a view text that is
// not a SELECT, or does not parse.
SqlResult<QueryColumns> describe_query_columns(const SchemaCache& schema, const CteMap* relations,
                                               const SelectQuery& query, DescribeScope scope = {});
// A body: a compound is described by its leftmost SELECT.
SqlResult<QueryColumns> describe_body_columns(const SchemaCache& schema, const CteMap* relations,
                                              const SelectBody& body, DescribeScope scope = {});

SqlResult<QueryColumns> describe_select_columns(const SchemaCache& schema, const CteMap* relations,
                                                const SelectStmt& select);
// The columns of a FROM name, looked up as the dispatcher reads it: the
// relations in force, then tables, views and system relations.
SqlResult<QueryColumns> describe_relation_columns(const SchemaCache& schema, const CteMap* relations,
                                                  const std::string& name, DescribeScope scope = {});
// The view that a description of the stored relation `name` leaves
// undescribed because it lies deeper than views expand (32 levels), the
// first met; none when there is none.
std::optional<std::string> view_nested_too_deep(const SchemaCache& schema, const std::string& name);

// The collation of each described column; all BINARY when there is no
// description or it does not have `width` columns.
std::vector<Collation> described_collations(const SqlResult<QueryColumns>& columns, std::size_t width);

}  // namespace quorvel::sql
