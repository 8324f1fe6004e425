#pragma once
// CREATE [OR REPLACE] VIEW and DROP VIEW: a view is stored as its SQL text.
#include <string_view>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

SqlResult<ExecutionResult> execute_create_view(txn::WriteTxn& txn, SchemaCache& cache, const CreateViewStmt& stmt);
// What CREATE VIEW checks of the definition itself, its name aside: the body
// a SELECT that parses as a user's, two columns never of one name, no circle
// of reads through it.
SqlStatus check_view_body(const SchemaCache& cache, const CreateViewStmt& stmt);
SqlResult<ExecutionResult> execute_drop_view(txn::WriteTxn& txn, SchemaCache& cache, const DropViewStmt& stmt);
// The drop itself (lower-cased stored name): its record, its INSTEAD OF
// triggers, then its cache entry.
SqlStatus drop_view_definition(txn::WriteTxn& txn, SchemaCache& cache, const std::string& name);

// Deletes the "_views" record of the lower-cased name; a missing "_views"
// tree is ViewNotFound naming the view as passed; a missing record is not an error.
SqlStatus delete_view_record(txn::WriteTxn& txn, std::string_view name);

}  // namespace quorvel::sql
