#include "sql/exec/select/select_shape.h"

#include "sql/exec/fts/fts_select.h"
#include "sql/exec/scan/fused_aggregate.h"
#include "sql/exec/scan/topk_scan.h"
#include "sql/exec/scan/vector_topk.h"
#include "sql/exec/select/select.h"
#include "sql/exec/subquery/subquery.h"

namespace quorvel::sql {

const char* SelectShape::label() const noexcept {
  switch (kind) {
    case SelectShapeKind::Pipeline: return nullptr;
    case SelectShapeKind::CatalogCount: return "COUNT(*) FROM CATALOG";
    case SelectShapeKind::StreamAggregate: return "STREAM AGGREGATE (fused scan+aggregate)";
    case SelectShapeKind::StreamGroupBy: return "STREAM GROUP BY (fused scan+group)";
    case SelectShapeKind::AnnTopK: return "ANN TOP-K (approximate index)";
    case SelectShapeKind::FtsRankedTopK: return "FULL-TEXT RANKED TOP-K (postings only)";
    case SelectShapeKind::VectorTopK: return "VECTOR TOP-K (exact, streaming)";
    case SelectShapeKind::TopKScan: return "TOPK SCAN (fused scan+filter+sort+limit)";
  }
  return nullptr;
}

SqlResult<SelectShape> plan_select_shape(const SelectStmt& s, const TableSchema& table, const AccessPath& path,
                                         bool in_write_txn, const RowEvalEnv& env) {
  SelectShape shape;
  // Statements with subqueries run on the row pipeline, their subqueries bound first.
  if (select_contains_subquery(s)) return shape;
  // A posting-list path never competes with a key path: the fused scans serve it.
  const bool full_scan = path.is<AccessPath::FullScan>() || path.is<AccessPath::InvertedScan>();
  if (full_scan && catalog_count_applies(s, table)) {
    shape.kind = SelectShapeKind::CatalogCount;
    return shape;
  }
  if (full_scan && fused_aggregate_applies(s, table, env.params)) {
    shape.kind = s.group_by.empty() ? SelectShapeKind::StreamAggregate : SelectShapeKind::StreamGroupBy;
    return shape;
  }
  auto ann = plan_ann_topk(s, table, env);
  if (!ann) return std::unexpected(std::move(ann.error()));
  if (*ann && !in_write_txn) {
    shape.kind = SelectShapeKind::AnnTopK;
    shape.ann = std::move(*ann);
    return shape;
  }
  if (!in_write_txn) {
    // The ranked top-k reads its own full-text path; its planning errors
    // (an ORDER BY ordinal out of range) are left to the statement's run.
    auto ranked = plan_fts_ranked_topk(table, s, env, nullptr);
    if (ranked && *ranked) {
      shape.kind = SelectShapeKind::FtsRankedTopK;
      return shape;
    }
  }
  if (full_scan && vector_topk_applies(s, table, env.params)) {
    shape.kind = SelectShapeKind::VectorTopK;
    return shape;
  }
  if (full_scan && topk_scan_applies(s, table, env.params)) {
    shape.kind = SelectShapeKind::TopKScan;
    return shape;
  }
  shape.scan_limit = scan_row_limit(s, env);
  return shape;
}

}  // namespace quorvel::sql
