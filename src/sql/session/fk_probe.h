#pragma once
// The checks of DEFERRABLE INITIALLY DEFERRED foreign keys that every commit
// runs. INSERT and UPDATE queue one `DeferredFkRecord` per postponed check
// on the write transaction; the commit paths of the session run them through
// the foreign-key probe the DML layer registers.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

class SchemaCache;

// One postponed check, kept in the order added. The foreign key is named by
// its contents, so a record whose key was dropped later in the transaction
// is ignored.
struct DeferredFkRecord : txn::DeferredFkCheck {
  std::string child_table;
  std::vector<std::uint8_t> child_key;  // the child row's encoded primary key
  std::vector<std::string> child_columns;
  std::string foreign_table;  // the referenced table
  std::vector<std::string> referred_columns;
};

// The immediate check of one child row (values in the child's column order):
// passes with a NULL in a foreign-key column, else ForeignKeyViolation when
// no parent row exists. Registered by the DML layer.
using ForeignKeyProbe = SqlStatus (*)(txn::WriteTxn& txn, const SchemaCache& schema, const ForeignKeySchema& fk,
                                      std::span<const Value> row, std::vector<std::uint8_t>& key_buffer);
void register_foreign_key_probe(ForeignKeyProbe probe) noexcept;

// Runs and empties the transaction's deferred list: records whose child
// table, foreign key or child row is gone are skipped.
SqlStatus run_deferred_fk_checks(txn::WriteTxn& txn, const SchemaCache& schema);

}  // namespace quorvel::sql
