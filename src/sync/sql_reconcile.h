#pragma once
// Keeping SQL tables whole on the receiving side of a sync. Index,
// constraint and vector-search trees never travel; after a patch changed a
// table's rows or its catalog record, the receiver makes the table match its
// catalog inside the patch's own write transaction: the data tree exists,
// every index tree is rebuilt from the rows, the vector-search segments are
// dropped, and index trees the catalog no longer names are removed.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db_error.h"
#include "sync/patch.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::sql {
class SchemaCache;
class TableSchema;
}
namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sync {

// The foreign-key checks of one written patch, kept for later: the tables of
// a reference cycle are checked once all of their patches are written.
struct ReferenceCheck {
  std::string table;
  Patch patch;
  // Entry index and the stored row as it was, for the rows the patch
  // replaced or deleted in a table other tables refer to.
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> replaced;
};

class SqlReconciler {
 public:
  // Reads the receiver's catalog as it is before the patch is written.
  static core::DbResult<SqlReconciler> begin(txn::WriteTxn& txn, database::DatabaseCore& db);
  SqlReconciler(SqlReconciler&&) noexcept;
  ~SqlReconciler();

  // Before the patch of `tree` is written. A catalog patch that would change
  // the definition of a table, view, trigger or materialized view the
  // receiver holds is refused (see catalog_refusal); the rows a patch replaces or deletes are kept when
  // other tables' foreign keys may refer to them.
  core::DbStatus prepare(txn::WriteTxn& txn, std::string_view tree, const PatchView& patch);
  // After the patch of `tree` was written, before the commit. A failed
  // rebuild (a unique conflict among the merged rows) is the patch's failure,
  // and so is a foreign key left without its referenced row, whether a
  // written row refers to nothing or a replaced or deleted row was still
  // referred to. The texts name the table, the row's key and the values.
  // True when a SQL table was brought in line: once committed, vector
  // indexes cached for its old rows must go (`forget_cached_indexes`).
  // With `defer`, the foreign-key checks are not run but handed over there
  // (the rebuild and its UNIQUE checks still run now).
  core::DbResult<bool> finish(txn::WriteTxn& txn, std::string_view tree, const PatchView& patch,
                              ReferenceCheck* defer = nullptr);
  void forget_cached_indexes() const;
  // The checks `finish` handed over, over the catalog as the transaction
  // holds it now.
  static core::DbStatus run_reference_checks(txn::WriteTxn& txn, database::DatabaseCore& db,
                                             std::span<const ReferenceCheck> checks);
  // The catalog as it was before the patch was written.
  const sql::SchemaCache& schema_before() const { return *before_; }

 private:
  SqlReconciler(database::DatabaseCore& db, std::unique_ptr<sql::SchemaCache> before);

  database::DatabaseCore* db_;
  std::unique_ptr<sql::SchemaCache> before_;
  // The rows the patch replaced or deleted in a table other tables refer
  // to: entry index and the stored row as it was.
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> replaced_;
};

}  // namespace quorvel::sync
