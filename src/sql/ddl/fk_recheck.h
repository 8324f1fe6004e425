#pragma once
// Re-checking foreign keys after rows of a table were replaced or removed
// wholesale, or after a foreign key was added to a table holding rows; the
// walk over a table's stored rows that these and ADD COLUMN's checks use.
#include <functional>
#include <span>

#include "sql/catalog/schema_cache.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

// Every table with a foreign key to `table`: all its rows checked against
// those keys. A missing child table is TableNotFound.
SqlStatus revalidate_referencing_foreign_keys(txn::WriteTxn& txn, const SchemaCache& cache, const TableSchema& table);

// Called with each stored row decoded (column order); false stops the walk.
using StoredRowVisitor = std::function<SqlResult<bool>(std::span<const Value> row)>;
// Every stored row of `table`, in key order, in batches of 256 rows read
// through the write transaction. The visitor may not write to the table.
SqlStatus for_each_stored_row(txn::WriteTxn& txn, const TableSchema& table, const StoredRowVisitor& visit_row);

// Every row of `table` checked against each of `keys` (keys of that table), in
// batches of 256 rows read through the write transaction.
SqlStatus check_foreign_keys_of_table(txn::WriteTxn& txn, const SchemaCache& cache, const TableSchema& table,
                                      std::span<const ForeignKeySchema> keys);

}  // namespace quorvel::sql
