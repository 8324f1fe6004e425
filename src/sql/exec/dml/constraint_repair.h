#pragma once
// The constraint repair run by the write path when the catalog reports a
// collation-aware primary key or a foreign key without its backing index:
// the index-building body (supplied by the DDL layer) runs as one unit under
// a savepoint and a schema snapshot, and the result is checked afterwards.
#include <optional>

#include "sql/catalog/schema_cache.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

// Builds the missing backing indexes into the write transaction and the
// cache; false when nothing was missing.
using ConstraintRepairBody = SqlResult<bool> (*)(txn::WriteTxn& txn, SchemaCache& cache);

// None when the findings report nothing; otherwise the snapshot of the cache
// from before the repair. On failure the transaction goes back to the
// savepoint and the cache to the snapshot.
SqlResult<std::optional<SchemaSnapshot>> run_constraint_repair(SchemaCache& cache, txn::WriteTxn& txn,
                                                               ConstraintRepairBody body);

// The repair with a fixed body, in the shape `set_constraint_repair` takes.
template <ConstraintRepairBody Body>
SqlResult<std::optional<SchemaSnapshot>> constraint_repair_with(SchemaCache& cache, txn::WriteTxn& txn) {
  return run_constraint_repair(cache, txn, Body);
}

}  // namespace quorvel::sql
