#pragma once
// Prebuilt plans of UNION / INTERSECT / EXCEPT of two plain single-table
// SELECTs, held by a compiled SELECT: each branch table is read once per data
// key and the set operation runs over the cached branch rows.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"
#include "sql/session/handlers.h"
#include "sql/session/result.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sql {

struct CompoundBranch {
  TableSchema table;
  // Table column positions of the branch's output row, in SELECT-list order.
  std::vector<std::size_t> positions;
};

struct CompoundPlan {
  std::vector<CompoundBranch> branches;  // left, right
  std::vector<std::string> column_names;
  std::vector<Collation> collations;
  bool all = false;
  CompoundOp op = CompoundOp::Union;
};

// Both branches' rows (output order) under one data key.
struct CompoundInputs {
  CompiledDataKey key;
  RowTable rows[2];
};

// Lookup and fill both happen under the mutex, so a new data key reads the
// branch tables once however many executions race.
struct CompoundInputCache {
  std::mutex mutex;
  std::shared_ptr<const CompoundInputs> inputs;
};

std::optional<CompoundPlan> build_compound_plan(const SchemaCache& schema, const CompoundSelect& compound);
// `compound` is the statement's compound body (its operator and ALL flag).
SqlResult<QueryResult> execute_compound_plan(txn::ReadTxn& snapshot, const CompoundPlan& plan,
                                             CompoundInputCache& cache, const CompoundSelect& compound);

}  // namespace quorvel::sql
