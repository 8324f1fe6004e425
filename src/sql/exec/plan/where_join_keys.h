#pragma once
// FROM lists whose sources are linked by equalities in the WHERE
// (`FROM a, b, c WHERE a.x = b.y AND b.z = c.w`): without help the join
// would build the whole cross product and filter it afterwards. The rewrite
// below hands those equalities to the join steps as their keys, so the list
// runs like the equivalent JOIN ... ON chain.
#include <optional>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/expr.h"

namespace quorvel::sql {

// The statement with every WHERE equality between columns of two of its
// sources (stored tables, CTEs, views, derived tables) also placed in the ON
// condition of the step where the later of the two joins (a CROSS step
// becoming INNER), and the joined sources ordered so that each one, where
// possible, joins one already read. The WHERE is kept whole, so every row is
// still tested by it. Sources are reordered only when the select list names
// no `*`, so the output columns stay those of the written order; the FROM
// source stays first. None when the FROM list has an outer join, a LATERAL
// derived table, a table function, a system relation, or no CROSS step an
// equality links.
std::optional<SelectStmt> plan_where_join_keys(const SelectStmt& stmt, const SchemaCache& schema);

}  // namespace quorvel::sql
