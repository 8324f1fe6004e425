#pragma once
// How nested SELECTs are run for the executors. A subquery inside an
// expression that reads no outer row is run through a NestedQueryCallback
// and replaced by its result before any row is evaluated; FROM sources that
// are not stored tables (views, CTE names, system relations) are loaded
// through a QueryService, which also runs nested queries.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/select/derived_table.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct StatementContext;

// The rows of a nested SELECT: output column names, rows, and one
// collation per output column (BINARY where none can be told).
struct SubquerySource {
  std::vector<std::string> columns;
  RowTable rows;
  std::vector<Collation> collations;
};

// The source of an executed SELECT. An outcome without rows (a row count,
// or nothing) gives an empty source: no columns, no rows, no collations.
SubquerySource run_subquery_source(StatementContext& ctx, const SelectStmt& select, ExecutionResult outcome);

// Runs one nested SELECT; errors of the nested execution come back unchanged.
class NestedQueryCallback {
 public:
  virtual SqlResult<SubquerySource> operator()(const SelectStmt& select) const = 0;

 protected:
  ~NestedQueryCallback() = default;
};

// Loads and runs what nested queries and FROM sources need, in the
// statement's transaction (its read snapshot or its write transaction).
class QueryService {
 public:
  // A query with its WITH list. An outcome without rows (a data-modifying
  // body without RETURNING) fails with Plan "expected Query result".
  virtual SqlResult<QueryResult> run_query(StatementContext& ctx, const SelectQuery& query) const = 0;
  // One SELECT body under the given parameters, as a source.
  virtual SqlResult<SubquerySource> run_subquery(StatementContext& ctx, const SelectStmt& select,
                                                 std::span<const Value> params) const = 0;
  // The relation a FROM name reaches: a CTE of the statement, a stored
  // table (every row), a view (its rows under its output names) or a system
  // relation; TableNotFound with the name as written otherwise.
  // `lone_source`: the name is its statement's only FROM source.
  virtual SqlResult<MaterializedSource> load_relation(StatementContext& ctx, std::string_view name,
                                                      bool lone_source) const = 0;

 protected:
  ~QueryService() = default;
};

// The service of the SELECT dispatcher; stateless, shared by every statement.
const QueryService& statement_query_service();

// The dispatcher's callback: the SELECT runs through the dispatcher of the
// captured statement, under the captured parameters.
class DispatcherQueryCallback final : public NestedQueryCallback {
 public:
  DispatcherQueryCallback(StatementContext& ctx, std::span<const Value> params) : ctx_(&ctx), params_(params) {}
  explicit DispatcherQueryCallback(StatementContext& ctx);
  SqlResult<SubquerySource> operator()(const SelectStmt& select) const override;

 private:
  StatementContext* ctx_;
  std::span<const Value> params_;
};

// Forwards each SELECT to a QueryService's run_subquery with the bound
// statement and parameters.
class BoundQueryCallback final : public NestedQueryCallback {
 public:
  BoundQueryCallback(const QueryService& service, StatementContext& ctx, std::span<const Value> params)
      : service_(&service), ctx_(&ctx), params_(params) {}
  SqlResult<SubquerySource> operator()(const SelectStmt& select) const override;

 private:
  const QueryService* service_;
  StatementContext* ctx_;
  std::span<const Value> params_;
};

// Hands each SELECT to an inner callback and its result back; the item
// rewriters give it to the rewriter so that the caller's callback is only
// borrowed.
class ForwardingQueryCallback final : public NestedQueryCallback {
 public:
  explicit ForwardingQueryCallback(const NestedQueryCallback& inner) : inner_(&inner) {}
  SqlResult<SubquerySource> operator()(const SelectStmt& select) const override { return (*inner_)(select); }

 private:
  const NestedQueryCallback* inner_;
};

// Replaces every subquery of `e`, innermost first, by its result: a scalar
// subquery by its value (NULL without a row; SubqueryMultipleRows), EXISTS
// by a boolean, IN (subquery) by a value set, a quantified comparison over a
// subquery by the array of its values; a subquery other than EXISTS with
// more than one column fails with SubqueryMultipleColumns. The set and the
// array compare TEXT under the subquery's output collation. Every subquery
// is taken as reading no outer row.
SqlStatus materialize_uncorrelated_subqueries_in_place(Expr& e, const NestedQueryCallback& run);
// The values of a one-column subquery's rows as one ARRAY, in row order.
SqlResult<Value> subquery_column_array(const SelectStmt& select, const NestedQueryCallback& run);
SqlResult<Expr> materialize_uncorrelated_subqueries(const Expr& e, const NestedQueryCallback& run);

// One SELECT item with its subqueries replaced; an expression item keeps its
// output name (its alias, else its SQL text as written). Star items are copied.
SqlResult<ProjectionItem> rewrite_select_item(const ProjectionItem& item, const NestedQueryCallback& run);
// One ORDER BY item with its subqueries replaced; the rest is copied.
SqlResult<OrderByItem> rewrite_order_by_item(const OrderByItem& item, const NestedQueryCallback& run);
// One JOIN step with the subqueries of its ON condition replaced; the joined
// item and the join type are copied.
SqlResult<JoinClause> rewrite_join_step(const JoinClause& step, const NestedQueryCallback& run);

// The subqueries of a SELECT body that reads no outer row, replaced by
// their results: select items, WHERE, GROUP BY, HAVING, ORDER BY, then the
// ON conditions of the JOIN steps. The first error is returned.
SqlStatus bind_uncorrelated_select(SelectStmt& stmt, const NestedQueryCallback& run);

// The clauses a query evaluates once for all its rows: LIMIT, OFFSET and, of
// a compound, ORDER BY (whose keys read only the output row). A subquery in
// them runs once, before the query, and is replaced by its result. A
// SELECT's own ORDER BY is not given here: its subqueries may read the row.
bool query_tail_has_subquery(std::span<const OrderByItem> order_by, const Box<Expr>& limit, const Box<Expr>& offset);
SqlStatus bind_query_tail(std::span<OrderByItem> order_by, Box<Expr>& limit, Box<Expr>& offset,
                          const NestedQueryCallback& run);

// The top-level AND terms of a WHERE without a subquery and those with one,
// each group joined again with AND in the order written; an absent WHERE
// gives two absent chains.
struct WhereBySubqueries {
  std::optional<Expr> plain;
  std::optional<Expr> with_subqueries;
};
WhereBySubqueries split_where_by_subqueries(const Expr* where);

}  // namespace quorvel::sql
