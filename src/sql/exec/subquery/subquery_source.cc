/*
 * Turns nested SELECTs into plain values an expression can hold, and loads the relations that FROM
 * names reach. A callback runs the SELECT through the dispatcher, its outcome becomes a
 * SubquerySource, and the subquery node is overwritten by a literal, a value set or an array made
 * from those rows. The clause rewriters walk a statement and hand the expressions with a subquery
 * to that one replacement step. A node is replaced once and not per row, so a subquery that reads
 * an outer row must not come this way. The first error stops the walk.
 */
#include "sql/exec/subquery/subquery_source.h"

#include <algorithm>
#include <utility>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/collation.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/select/select.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/system_tables/system_tables.h"
#include "sql/exec/window/window.h"
#include "sql/session/statement_context.h"
#include "sql/session/statement_kind.h"

namespace quorvel::sql {

SubquerySource run_subquery_source(StatementContext& ctx, const SelectStmt& select, ExecutionResult outcome) {
  SubquerySource source;
  if (!outcome.is_rows()) return source;
  QueryResult& q = outcome.query();
  // The collations are worked out while q.columns is still filled; after the move below its size
  // could no longer be relied on.
  source.collations = output_collations(ctx, select, q.columns.size());
  source.columns = std::move(q.columns);
  source.rows = std::move(q.rows);
  return source;
}

namespace {

// One SELECT through the dispatcher of the statement's transaction, under
// `params` (the statement's own unless the caller bound others).
SqlResult<SubquerySource> run_select_source(StatementContext& ctx, const SelectStmt& select,
                                            std::span<const Value> params) {
  // The source is built under the same context the SELECT ran with, so the collations are derived
  // with the parameters that were in force.
  auto run = [&](StatementContext& c) -> SqlResult<SubquerySource> {
    auto r = execute_select(c, select);
    if (!r) return std::unexpected(std::move(r.error()));
    return run_subquery_source(c, select, ExecutionResult::rows(std::move(*r)));
  };
  // Parameters are compared by address and length, not by value: the usual case runs directly on
  // the caller's context and saves copying it.
  if (params.data() == ctx.params.data() && params.size() == ctx.params.size()) return run(ctx);
  // Other parameters go into a copy, so the caller's context keeps its own list whatever the
  // nested run does.
  StatementContext with_params = ctx;
  with_params.params = params;
  return run(with_params);
}

class DispatcherQueryService final : public QueryService {
 public:
  SqlResult<QueryResult> run_query(StatementContext& ctx, const SelectQuery& query) const override {
    // The plain SELECT path serves everything but a query that modifies data inside a write
    // transaction. That one goes through the CTE runner, which is also given the relations now in
    // scope, or an empty map when there are none, so that names from outside still resolve.
    if (ctx.write_txn == nullptr || !query_modifies_data(query)) return execute_select_query(ctx, query);
    const CteMap* outer = current_relations();
    auto r = materialize_statement_ctes(ctx, query, outer ? *outer : CteMap{});
    if (!r) return std::unexpected(std::move(r.error()));
    if (!r->is_rows()) return sql_fail(SqlError::plan("expected Query result"));
    return std::move(r->query());
  }

  SqlResult<SubquerySource> run_subquery(StatementContext& ctx, const SelectStmt& select,
                                         std::span<const Value> params) const override {
    return run_select_source(ctx, select, params);
  }

  // Names are tried in a fixed order: CTE, stored table, view, system relation. The first hit
  // wins, so moving a branch changes which relation a shared name reaches.
  SqlResult<MaterializedSource> load_relation(StatementContext& ctx, std::string_view name,
                                              bool lone_source) const override {
    // A CTE of the statement hides a stored relation of the same name.
    if (const MaterializedRelation* rel = find_cte_relation(name)) {
      MaterializedSource m;
      m.name = std::string(name);
      m.columns = relation_column_specs(*rel);
      // The rows are assigned and not moved, since the CTE's relation must stay whole for further
      // references to the same name.
      m.rows = rel->rows;
      return m;
    }
    if (const TableSchema* t = ctx.schema.get_table(name)) {
      // The scan gets both transactions of the context, as the other table reads of the statement
      // do.
      auto rows = scan_table_rows(ReadSource{ctx.read_txn, ctx.write_txn, ctx.cancel}, *t);
      if (!rows) return std::unexpected(std::move(rows.error()));
      MaterializedSource m;
      m.name = std::string(name);
      m.columns = t->columns();
      m.rows = std::move(*rows);
      return m;
    }
    if (const ViewDef* view = ctx.schema.lookup_view(name)) return materialize_view(ctx, *view, lone_source);
    auto system = read_system_table(ctx.schema, name, ctx.cancel);
    if (!system) return std::unexpected(std::move(system.error()));
    // Three outcomes are told apart here: a failed read was returned above, a present result is
    // the system relation, and an empty one means the name is unknown there too, which ends in the
    // not-found error.
    if (*system) return source_from_result(std::string(name), std::move(**system), {}, {}, ctx.cancel);
    return sql_fail(SqlError::table_not_found(std::string(name)));
  }
};

}  // namespace

const QueryService& statement_query_service() {
  // A function-local static is built on first use, once even with several threads, so the returned
  // reference stays valid for callers that store its address.
  static const DispatcherQueryService service;
  return service;
}

// The parameter span is taken now; giving ctx other parameters later does not change what this
// callback runs with. The context itself is held by pointer and must outlive the callback.
DispatcherQueryCallback::DispatcherQueryCallback(StatementContext& ctx) : ctx_(&ctx), params_(ctx.params) {}

SqlResult<SubquerySource> DispatcherQueryCallback::operator()(const SelectStmt& select) const {
  return run_select_source(*ctx_, select, params_);
}

SqlResult<SubquerySource> BoundQueryCallback::operator()(const SelectStmt& select) const {
  return service_->run_subquery(*ctx_, select, params_);
}

namespace {

// The rows of a subquery that must give one column.
SqlResult<SubquerySource> run_one_column(const NestedQueryCallback& run, const SelectStmt& select) {
  auto r = run(select);
  if (!r) return r;
  // The count is checked on the result, so the SELECT has already run by then. Zero columns, as
  // from an outcome without rows, is refused just like two, and callers may read row[0] of
  // whatever comes back.
  if (r->columns.size() != 1) return sql_fail(SqlError::subquery_multiple_columns());
  return r;
}

// The first column of every row, moved into one ARRAY.
Value column_array(SubquerySource& source) {
  std::vector<Value> values;
  values.reserve(source.rows.size());
  for (std::span<Value> row : source.rows) values.push_back(std::move(row[0]));
  return Value::array(std::move(values));
}

// The collation a value set or array of the subquery's values compares
// TEXT under when the operand has none of its own.
Collation first_text_collation(const SubquerySource& source) {
  const Collation c = source.collations.empty() ? Collation::Binary : source.collations[0];
  return is_text_collation(c) ? c : Collation::Binary;
}

// Replaces one subquery node (its operands already done) by its result.
SqlStatus replace_subquery_node(Expr& e, const NestedQueryCallback& run) {
  // The node kinds are tried in turn, and an expression of another kind is left as it is.
  // Assigning to e destroys the node that sq, ex or in points into, so everything needed from it
  // is taken before that assignment.
  if (auto* sq = e.get_if<Expr::ScalarSubquery>()) {
    auto r = run_one_column(run, *sq->subquery);
    if (!r) return std::unexpected(std::move(r.error()));
    // More than one row is an error even if the values are equal; no row at all becomes NULL
    // below.
    if (r->rows.size() > 1) return sql_fail(SqlError::subquery_multiple_rows());
    e = Expr::Literal{r->rows.empty() ? Value() : std::move(r->rows[0][0])};
  } else if (auto* ex = e.get_if<Expr::Exists>()) {
    auto r = run(*ex->subquery);
    if (!r) return std::unexpected(std::move(r.error()));
    // Comparing the two flags covers both forms: with rows found, EXISTS gives false == false,
    // which is true, and NOT EXISTS gives false == true, which is false.
    e = Expr::Literal{Value::boolean(r->rows.empty() == ex->negated)};
  } else if (auto* in = e.get_if<Expr::InSubquery>()) {
    auto r = run_one_column(run, *in->subquery);
    if (!r) return std::unexpected(std::move(r.error()));
    Expr::InSet set;
    for (std::span<Value> row : r->rows) {
      // A NULL never enters the set; only the flag remembers it, because a failed match against a
      // list holding NULL is unknown and not false.
      if (row[0].is_null()) {
        set.has_null = true;
        continue;
      }
      // The kind has to be read before the next line moves the value away.
      set.families.bits |= ConversionFamilies::of(row[0].kind()).bits;
      set.values.insert(std::move(row[0]));
    }
    set.expr = std::move(in->expr);
    set.negated = in->negated;
    set.collation = first_text_collation(*r);
    e = std::move(set);
  } else if (auto* qu = e.get_if<Expr::Quantified>(); qu && qu->right.kind == QuantifiedOperand::Kind::Subquery) {
    auto r = run_one_column(run, *qu->right.subquery);
    if (!r) return std::unexpected(std::move(r.error()));
    const Collation collation = first_text_collation(*r);
    // The operand changes from subquery to array in place, leaving the comparison and its left
    // side untouched. The array goes in as a BoundColumn because that node carries a collation
    // beside the value. A quantified comparison that already has an array never enters this
    // branch.
    qu->right.kind = QuantifiedOperand::Kind::Array;
    qu->right.subquery.reset();
    qu->right.array = Box<Expr>(Expr(Expr::BoundColumn{column_array(*r), collation}));
  }
  return {};
}

}  // namespace

SqlResult<Value> subquery_column_array(const SelectStmt& select, const NestedQueryCallback& run) {
  auto r = run_one_column(run, select);
  if (!r) return std::unexpected(std::move(r.error()));
  return column_array(*r);
}

// Works from the leaves up: the children are finished before the node itself, so a subquery in the
// operand of an IN is already a value when the IN is replaced. After a failure the remaining
// children are skipped and the node stays as it was.
SqlStatus materialize_uncorrelated_subqueries_in_place(Expr& e, const NestedQueryCallback& run) {
  SqlStatus status;
  for_each_child_expr(e, [&](Expr& child) {
    if (status) status = materialize_uncorrelated_subqueries_in_place(child, run);
  });
  if (!status) return status;
  return replace_subquery_node(e, run);
}

SqlResult<Expr> materialize_uncorrelated_subqueries(const Expr& e, const NestedQueryCallback& run) {
  // The work is done on a copy, so the caller's expression is unchanged whether this succeeds or
  // fails.
  Expr out = e;
  if (auto st = materialize_uncorrelated_subqueries_in_place(out, run); !st) return std::unexpected(st.error());
  return out;
}

SqlResult<ProjectionItem> rewrite_select_item(const ProjectionItem& item, const NestedQueryCallback& run) {
  const auto* e = std::get_if<ProjectionItem::Expr>(&item.node);
  if (!e) return item;
  const ForwardingQueryCallback forward(run);
  auto rewritten = materialize_uncorrelated_subqueries(e->expr, forward);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  // The name is settled from the original expression, before the rewritten one is moved into the
  // item. Without it a column headed by its subquery text could change its heading once the
  // subquery is a literal.
  std::optional<std::string> name = preserved_output_name(e->alias, e->expr, *rewritten);
  return ProjectionItem{ProjectionItem::Expr{std::move(*rewritten), std::move(name)}};
}

SqlResult<OrderByItem> rewrite_order_by_item(const OrderByItem& item, const NestedQueryCallback& run) {
  const ForwardingQueryCallback forward(run);
  auto rewritten = materialize_uncorrelated_subqueries(item.expr, forward);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  return OrderByItem{std::move(*rewritten), item.output_name, item.output_ordinal, item.descending, item.nulls_first};
}

SqlResult<JoinClause> rewrite_join_step(const JoinClause& step, const NestedQueryCallback& run) {
  JoinClause out;
  out.join_type = step.join_type;
  out.table = step.table;
  out.subquery = step.subquery;
  if (step.on_clause) {
    const ForwardingQueryCallback forward(run);
    auto rewritten = materialize_uncorrelated_subqueries(*step.on_clause, forward);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    out.on_clause = Box<Expr>(std::move(*rewritten));
  }
  return out;
}

// Clauses without a subquery are skipped and not rebuilt. A failure leaves the earlier clauses
// already replaced, so after an error the statement is no longer the one passed in.
SqlStatus bind_uncorrelated_select(SelectStmt& stmt, const NestedQueryCallback& run) {
  // Accepts null, which lets an absent WHERE, HAVING or ON go through the same test as a present
  // one.
  auto has = [](const Expr* e) { return e && expr_contains_subquery(*e); };
  for (ProjectionItem& it : stmt.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e || !has(&e->expr)) continue;
    auto r = rewrite_select_item(it, run);
    if (!r) return std::unexpected(std::move(r.error()));
    it = std::move(*r);
  }
  auto bind = [&](Expr* e) -> SqlStatus {
    if (!has(e)) return {};
    return materialize_uncorrelated_subqueries_in_place(*e, run);
  };
  if (auto st = bind(stmt.where_clause.get()); !st) return st;
  for (Expr& g : stmt.group_by) {
    if (auto st = bind(&g); !st) return st;
  }
  if (auto st = bind(stmt.having.get()); !st) return st;
  for (OrderByItem& o : stmt.order_by) {
    if (!has(&o.expr)) continue;
    auto r = rewrite_order_by_item(o, run);
    if (!r) return std::unexpected(std::move(r.error()));
    o = std::move(*r);
  }
  for (JoinClause& j : stmt.joins) {
    if (!has(j.on_clause.get())) continue;
    auto r = rewrite_join_step(j, run);
    if (!r) return std::unexpected(std::move(r.error()));
    j = std::move(*r);
  }
  return {};
}

bool query_tail_has_subquery(std::span<const OrderByItem> order_by, const Box<Expr>& limit, const Box<Expr>& offset) {
  for (const Box<Expr>* b : {&limit, &offset}) {
    if (*b && expr_contains_subquery(**b)) return true;
  }
  return std::any_of(order_by.begin(), order_by.end(),
                     [](const OrderByItem& o) { return expr_contains_subquery(o.expr); });
}

SqlStatus bind_query_tail(std::span<OrderByItem> order_by, Box<Expr>& limit, Box<Expr>& offset,
                          const NestedQueryCallback& run) {
  for (OrderByItem& o : order_by) {
    if (!expr_contains_subquery(o.expr)) continue;
    auto r = rewrite_order_by_item(o, run);
    if (!r) return std::unexpected(std::move(r.error()));
    o = std::move(*r);
  }
  for (Box<Expr>* b : {&limit, &offset}) {
    if (!*b || !expr_contains_subquery(**b)) continue;
    if (auto st = materialize_uncorrelated_subqueries_in_place(**b, run); !st) {
      // Only LIMIT and OFFSET errors are passed through limit_offset_error; those of ORDER BY
      // above are returned as they came.
      return sql_fail(limit_offset_error(std::move(st.error())));
    }
  }
  return {};
}

// Terms are copied, so the input stays usable. For a = 1 AND EXISTS (...) AND b = 2, plain becomes
// a = 1 AND b = 2 and the EXISTS stands alone. A top-level OR is one term, so a = 1 OR EXISTS
// (...) goes whole to the second group.
WhereBySubqueries split_where_by_subqueries(const Expr* where) {
  std::vector<Expr> plain, with_subqueries;
  if (where) {
    for (const Expr* t : split_conjuncts(*where)) {
      (expr_contains_subquery(*t) ? with_subqueries : plain).push_back(*t);
    }
  }
  return {conjoin_exprs(std::move(plain)), conjoin_exprs(std::move(with_subqueries))};
}

}  // namespace quorvel::sql
