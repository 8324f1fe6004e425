#pragma once
// The approximate vector top-k of a single-table SELECT: the shape test that
// decides whether a distance ordering is answered through an ANN index, and
// where the SELECT dispatcher reaches the operator. The operator lives in the
// vector layer above this one, which fills the hook table when it is
// registered; until then the hook declines.
#include <optional>
#include <string>
#include <vector>

#include "sql/exec/scan/pipeline_eval.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// One WHERE conjunct answered by the index's attribute codes: the allowed
// values of one filter column, as distinct collated key encodings (sorted).
struct AnnAttributeFilter {
  std::size_t attribute = 0;  // position in the index's filter columns
  std::vector<std::string> keys;

  bool allows(std::string_view key) const;
};

struct AnnTopKPlan {
  std::optional<Expr> residual;  // the conjuncts that did not become attribute filters, ANDed in order
  std::vector<AnnAttributeFilter> attribute_filters;
  std::vector<float> query_vector;
  std::vector<std::uint16_t> filter_columns;  // the index's filter columns
  std::size_t column = 0;                     // the VECTOR column
  std::uint64_t k = 0;                        // LIMIT, at least 1
  std::uint64_t offset = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;  // 0 l2, 1 inner, 2 cosine
  // NULLS LAST: rows whose distance is NULL come after every other row
  // rather than before them (the default, NULL being the lowest value).
  bool nulls_last = false;
};

// The plan when the statement orders by distance to a constant vector
// through an ANN index of the column and its WHERE is empty or narrows
// through at least one equality or IN list on the index's filter columns;
// none otherwise. Fails when the query vector's length differs from the
// column's dimension (whether or not an index exists) and when LIMIT or
// OFFSET does not evaluate to an integer.
SqlResult<std::optional<AnnTopKPlan>> plan_ann_topk(const SelectStmt& stmt, const TableSchema& table,
                                                    const RowEvalEnv& env);

struct AnnTopkHooks {
  // Runs the plan inside the statement's read snapshot; none when the
  // operator declines it (the exact path answers then).
  SqlResult<std::optional<QueryResult>> (*try_ann_topk)(StatementContext& ctx, const SelectStmt& stmt,
                                                        const TableSchema& table, const AnnTopKPlan& plan) = nullptr;
};

void set_ann_topk_hooks(const AnnTopkHooks& hooks) noexcept;
const AnnTopkHooks& ann_topk_hooks() noexcept;

// The registered operator, or none when no vector layer is registered.
SqlResult<std::optional<QueryResult>> try_ann_topk(StatementContext& ctx, const SelectStmt& stmt,
                                                   const TableSchema& table, const AnnTopKPlan& plan);

}  // namespace quorvel::sql
