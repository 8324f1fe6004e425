#pragma once
// Running a piece of DDL work so that a failure leaves the trees and the
// schema cache as they were: a write-transaction savepoint and a schema
// snapshot are taken first and put back when the work fails.
#include <utility>

#include "sql/catalog/schema_cache.h"
#include "sql/values/sql_error.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

// `work()` returns SqlStatus or SqlResult<T>. When the rollback itself fails
// its error is returned instead of the work's.
template <class Work>
auto run_with_savepoint(txn::WriteTxn& txn, SchemaCache& cache, Work&& work) -> decltype(work()) {
  auto savepoint = txn.savepoint();
  if (!savepoint) return sql_fail(SqlError::storage(std::move(savepoint.error())));
  SchemaSnapshot snapshot = cache.snapshot();
  auto result = work();
  if (!result) {
    auto rolled = txn.rollback_to(std::move(*savepoint));
    cache.restore(std::move(snapshot));
    if (!rolled) return sql_fail(SqlError::storage(std::move(rolled.error())));
  } else {
    // The copies kept for the way back are let go; a savepoint already made
    // obsolete is just dropped.
    (void)txn.release(std::move(*savepoint));
  }
  return result;
}

}  // namespace quorvel::sql
