#pragma once
// Which operator answers a SELECT that reads one table: one of the fused
// single-table operators, tested in a fixed order, else the row pipeline.
// Pure: it reads the statement, the table's definition and the access path
// the planner chose, never the database.
#include <optional>

#include "sql/exec/plan/access_path.h"
#include "sql/exec/scan/ann_topk.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

enum class SelectShapeKind : std::uint8_t {
  Pipeline,
  CatalogCount,
  StreamAggregate,
  StreamGroupBy,
  AnnTopK,
  FtsRankedTopK,
  VectorTopK,
  TopKScan,
};

struct SelectShape {
  SelectShapeKind kind = SelectShapeKind::Pipeline;
  std::optional<AnnTopKPlan> ann;            // AnnTopK
  std::optional<std::uint64_t> scan_limit;  // Pipeline: rows the scan may stop after

  // The label EXPLAIN prints before the access line; none for the pipeline.
  const char* label() const noexcept;
};

// The shapes in order: COUNT(*) from the catalog, stream aggregate, stream
// group by, ANN top-k, ranked full-text top-k (outside the write
// transaction), exact vector top-k, top-k scan, then the pipeline.
// The fused scans walk every leaf, so they are chosen only when `path` is
// not a key or index path; the ANN top-k is chosen whatever the WHERE's path, except inside
// the write transaction, whose rows no index sees. Errors of the ANN shape
// test (the query vector's dimension, LIMIT and OFFSET) are returned.
SqlResult<SelectShape> plan_select_shape(const SelectStmt& stmt, const TableSchema& table, const AccessPath& path,
                                         bool in_write_txn, const RowEvalEnv& env);

}  // namespace quorvel::sql
