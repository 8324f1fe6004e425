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
// stored tables also placed in the ON condition of the step where the later
// of the two joins (a CROSS step becoming INNER), and the joined tables
// ordered so that each one, where possible, joins a table already read. The
// WHERE is kept whole, so every row is still tested by it. Tables are
// reordered only when the select list names no `*`, so the output columns
// stay those of the written order; the FROM table stays first. None when
// the FROM list has an outer join, a derived table, a table function, a
// relation other than a stored table, or no CROSS step an equality links.
std::optional<SelectStmt> plan_where_join_keys(const SelectStmt& stmt, const SchemaCache& schema);

}  // namespace quorvel::sql
