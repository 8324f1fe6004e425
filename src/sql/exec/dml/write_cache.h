#pragma once
// The per-table write cache of a session's schema cache, kept in step with
// writes so that the commit step can keep cached ANN indexes current: tables
// whose cached state is to be thrown away, and for tables that only received
// appended rows, the smallest INTEGER key appended. And the removal of a
// table's persisted ANN segments before its rows change.
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

class SchemaCache;
class TableSchema;

// Moves the table into the invalidated set (dropping its append mark).
// Called once a row of the table has changed (or its definition has): a
// statement that changed no row leaves the table's cached state alone.
SqlStatus forget_cached_table_entry(SchemaCache& schema, std::string_view table);
// The same after a statement that changed `changed` rows of the table.
SqlStatus note_rows_changed(SchemaCache& schema, std::string_view table, std::uint64_t changed);

// What one INSERT statement did to a table, told at its end. An INSERT that
// neither inserted nor updated a row (`rows_affected` 0) records nothing.
struct TableInsertNote {
  bool had_on_conflict = false;
  bool single_integer_key = false;
  bool key_seen = false;
  std::int64_t smallest_key = 0;
  std::uint64_t rows_affected = 0;
};
SqlStatus note_table_insert(SchemaCache& schema, std::string_view table, const TableInsertNote& note);

// The smallest appended key recorded for a table (lower-cased name), if any.
// The map stores the key's two's-complement bits.
std::optional<std::int64_t> appended_key_of(const SchemaCache& schema, std::string_view table);
bool table_invalidated(const SchemaCache& schema, std::string_view table);

// Drops the tree "__annseg_{table}" (name as passed); a missing tree is success.
SqlStatus drop_ann_segments(txn::WriteTxn& txn, std::string_view table);
// Before rows of `table` are rewritten or removed: its cached indexes leave
// the cache and, when it has an ANN index, its persisted segments go.
SqlStatus forget_table_indexes(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table);

}  // namespace quorvel::sql
