#pragma once
// CREATE TRIGGER and DROP TRIGGER: trigger definitions stored in "_triggers"
// and kept in the schema cache's per-table lists. Trigger names are unique
// across the whole database.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

SqlResult<ExecutionResult> execute_create_trigger(txn::WriteTxn& txn, SchemaCache& cache,
                                                  const CreateTriggerStmt& stmt);
SqlResult<ExecutionResult> execute_drop_trigger(txn::WriteTxn& txn, SchemaCache& cache, const DropTriggerStmt& stmt);

// A BEFORE or AFTER trigger on `target` (as written) is refused when it names
// a view or a materialized view, where it could never fire. CREATE TRIGGER
// checks it; a file written before may hold such a trigger.
SqlStatus check_trigger_target(const SchemaCache& cache, std::string_view target, TriggerTiming timing);

// The trigger of that name (ASCII case-insensitive) on any table: the key of
// its list and the definition; none when no trigger has the name.
struct FoundTrigger {
  std::string table_key;
  const TriggerDef* trigger = nullptr;
};
std::optional<FoundTrigger> find_trigger(const SchemaCache& cache, std::string_view name);

// Removes the "_triggers" record of the (lower-cased) name, creating the tree
// when it is missing; a missing record is not an error. The cache is not touched.
SqlStatus delete_trigger_record(txn::WriteTxn& txn, std::string_view name);

// The creation time of a new trigger or materialized view: the transaction
// clock when one is set (the start of the explicit transaction, else of the
// statement), else the wall clock (microseconds since the Unix epoch).
std::int64_t creation_time_micros();

// Appends a definition to its table's list (keyed by the lower-cased table),
// keeps the list in name order and moves the cache generation.
void add_trigger(SchemaCache& cache, TriggerDef trigger);

}  // namespace quorvel::sql
