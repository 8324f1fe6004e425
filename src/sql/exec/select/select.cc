#include "sql/exec/select/select.h"

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/scan/ann_topk.h"
#include "sql/exec/compiled/compiled_select.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/select/group_fold.h"
#include "sql/exec/select/name_check.h"
#include "sql/exec/select/operand_check.h"
#include "sql/exec/scan/distinct_scan.h"
#include "sql/exec/select/select_from_function.h"
#include "sql/exec/select/select_lateral.h"
#include "sql/exec/fts/fts_select.h"
#include "sql/exec/scan/fused_aggregate.h"
#include "sql/exec/scan/fused_projection.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/exec/explain/explain.h"
#include "sql/parser/placement.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/subquery/subquery_keyed.h"
#include "sql/exec/subquery/subquery_semi_join.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/exec/system_tables/system_tables.h"
#include "sql/exec/scan/topk_scan.h"
#include "sql/exec/scan/vector_topk.h"
#include "sql/exec/scan/row_source.h"
#include "sql/exec/window/window.h"
#include "sql/exec/plan/where_join_keys.h"
#include "sql/session/handlers.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

namespace {

SqlError not_yet(std::string_view what) { return SqlError::unsupported(fmt::format("{} is not supported yet", what)); }

}  // namespace

std::optional<std::uint64_t> scan_row_limit(const SelectStmt& s, const RowEvalEnv& env) {
  if (!s.limit || !s.order_by.empty() || !s.group_by.empty() || s.having || s.distinct) return std::nullopt;
  for (const ProjectionItem& it : s.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && (expr_contains_aggregate(e->expr, false) || expr_contains_window_function(e->expr))) return std::nullopt;
  }
  auto l = eval_integer_expr(*s.limit, env);
  if (!l) return std::nullopt;
  std::uint64_t k = static_cast<std::uint64_t>(std::max<std::int64_t>(*l, 0));
  if (s.offset) {
    auto o = eval_integer_expr(*s.offset, env);
    if (!o) return std::nullopt;
    const auto off = static_cast<std::uint64_t>(std::max<std::int64_t>(*o, 0));
    k = k > UINT64_MAX - off ? UINT64_MAX : k + off;
  }
  return k;
}

namespace {

// ORDER BY the table's one INTEGER primary-key column, ascending, over a
// path that reads in key order (a scan, a key range, prefix or lookup, or an
// index whose entries follow the key after their equality prefix): the rows
// come in that order already: they need no sort, and under LIMIT the scan
// may stop after LIMIT + OFFSET rows.
bool path_follows_order_by(const SelectStmt& s, const TableSchema& table, const std::optional<AccessPath>& path) {
  if (s.order_by.size() != 1 || !path || !s.group_by.empty() || s.having || s.distinct) return false;
  const auto* index = path->get_if<AccessPath::IndexScan>();
  if (index ? !index_path_follows_pk_order(table, *index)
            : !path->is<AccessPath::FullScan>() && !path->is<AccessPath::PkRange>() &&
                  !path->is<AccessPath::PkPrefix>() && !path->is<AccessPath::PkLookup>()) {
    return false;
  }
  if (table.primary_key().size() != 1 || table.has_virtual_columns()) return false;
  const ColumnSpec& pk = table.columns()[table.primary_key()[0]];
  if (pk.data_type.kind != ValueKind::Integer) return false;
  const OrderByItem& o = s.order_by[0];
  if (o.descending || o.nulls_first.value_or(false)) return false;
  // The item may name an output column: the select-list entry it names.
  const Expr* e = &o.expr;
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    auto* item = std::get_if<ProjectionItem::Expr>(&s.columns[i].node);
    if (!item) continue;
    const bool named = o.output_name && item->alias && ascii_lowercase(*item->alias) == ascii_lowercase(*o.output_name);
    if (named || (o.output_ordinal && *o.output_ordinal == i)) e = &item->expr;
  }
  if (o.output_ordinal && e == &o.expr) return false;
  std::string name;
  if (auto* c = e->get_if<Expr::Column>()) {
    name = c->name;
  } else if (auto* q = e->get_if<Expr::QualifiedColumn>()) {
    const std::string qualifier = ascii_lowercase(q->table);
    if (qualifier != ascii_lowercase(s.from_alias ? *s.from_alias : s.from)) return false;
    name = q->column;
  } else {
    return false;
  }
  if (ascii_lowercase(name) != ascii_lowercase(pk.name)) return false;
  return true;
}

// `in_order`: the statement's access path follows its ORDER BY (path_follows_order_by).
std::optional<std::uint64_t> key_order_row_limit(const SelectStmt& s, bool in_order, const RowEvalEnv& env) {
  if (!s.limit || !in_order) return std::nullopt;
  SelectStmt unordered;
  unordered.columns = s.columns;
  unordered.limit = Box<Expr>(*s.limit);
  if (s.offset) unordered.offset = Box<Expr>(*s.offset);
  return scan_row_limit(unordered, env);
}

SqlResult<ExecutionResult> handle_select(StatementContext& ctx, const Statement& stmt) {
  auto* sel = stmt.get_if<Statement::Select>();
  if (!sel || !sel->query) return sql_fail(SqlError::plan("expected a SELECT statement"));
  // WITH ... INSERT / UPDATE / DELETE answers with the body's own result.
  if (ctx.write_txn != nullptr && sel->query->body.is_dml()) return materialize_statement_ctes(ctx, *sel->query, CteMap{});
  auto r = execute_select_query(ctx, *sel->query);
  if (!r) return std::unexpected(r.error());
  return ExecutionResult::rows(std::move(*r));
}

}  // namespace

QueryResult to_query_result(SelectOutput out) {
  // A route that produced no rows may leave its table at another width.
  if (out.rows.empty() && out.rows.width() != out.columns.size()) out.rows = RowTable(out.columns.size());
  return QueryResult{std::move(out.columns), std::move(out.rows)};
}

SqlResult<QueryResult> select_without_from(const SelectStmt& stmt, const RowEvalEnv& env) {
  RowTable one(0);
  one.append_row();
  PipelineContext pc;
  pc.stmt = &stmt;
  pc.env = env;
  auto out = run_select_pipeline(pc, std::move(one));
  if (!out) return std::unexpected(out.error());
  return to_query_result(std::move(*out));
}

bool select_is_grouped(const SelectStmt& s) {
  if (!s.group_by.empty() || s.having) return true;
  for (const ProjectionItem& it : s.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && expr_contains_aggregate(e->expr, false)) return true;
  }
  return false;
}

SqlResult<QueryResult> run_select_rows(const SelectStmt& stmt, std::span<const ColumnSpec> columns, RowTable rows,
                                       const RowEvalEnv& env, bool where_applied, bool rows_in_order) {
  PipelineContext pc;
  pc.rows_in_order = rows_in_order;
  pc.input_columns = columns;
  pc.stmt = &stmt;
  pc.row_width = rows.width();
  pc.env = env;
  pc.where_applied = where_applied;
  auto out = run_select_pipeline(pc, std::move(rows));
  if (!out) return std::unexpected(out.error());
  return to_query_result(std::move(*out));
}

namespace {

// System relations are read by another road.
SqlStatus refuse_other_relation(StatementContext& ctx, const std::string& name) {
  if (find_cte_relation(name)) return {};
  if (lookup_system_relation(ascii_lowercase(name), ctx.schema)) return sql_fail(not_yet("a system table in FROM"));
  return {};
}

// FROM with JOIN items or derived tables: the join driver, then the pipeline.
SqlResult<QueryResult> execute_joined_select(StatementContext& ctx, const SelectStmt& stmt, const ReadSource& read,
                                             const RowEvalEnv& env) {
  if (!stmt.from_subquery) {
    if (auto st = refuse_other_relation(ctx, stmt.from); !st) return std::unexpected(st.error());
  }
  for (const JoinClause& j : stmt.joins) {
    if (j.subquery) continue;
    if (auto st = refuse_other_relation(ctx, j.table.name); !st) return std::unexpected(st.error());
  }
  // Relations other than stored tables load, and subqueries run, through
  // the statement's query service.
  const QueryService& service = statement_query_service();
  const BoundQueryCallback run(service, ctx, ctx.params);
  auto sources = resolve_join_tables(ctx, stmt, service);
  if (!sources) return std::unexpected(sources.error());
  SelectStmt copy = stmt;
  if (stmt.joins.empty() && !stmt.from_subquery && select_contains_subquery(stmt)) {
    // A view's rows as the outer rows of keyed correlated subqueries of the
    // WHERE: they filter the rows first, the rest runs as below.
    auto keyed = filter_view_rows_by_keyed_subqueries(ctx, copy, (*sources)[0]);
    if (!keyed) return std::unexpected(keyed.error());
  }
  CorrelatedApply apply(ctx);
  bool correlated = false;
  if (select_contains_subquery(stmt)) {
    const SourceScope scope = build_join_scope(*sources);
    if (auto st = prepare_join_conditions(ctx, copy.joins, scope, run, apply, correlated); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = bind_select_subqueries(ctx, copy, scope, apply, correlated, run); !st) {
      return std::unexpected(st.error());
    }
  }
  RowEvalEnv e = env;
  e.slots = correlated ? &apply : nullptr;
  // Where the stages' rows are charged, the sources loaded whole are held
  // until the join has read them, and the joined rows until the rest of
  // the SELECT has.
  WorkMemoryLease held;
  if (stage_rows_charged()) {
    for (const JoinSource& s : *sources) {
      if (!s.rows) continue;
      if (auto st = hold_step_output(*s.rows, held); !st) return std::unexpected(st.error());
    }
  }
  if (copy.joins.empty()) {
    // A lone derived table or view reads like a relation of its own: plain column names.
    JoinSource& only = (*sources)[0];
    return run_select_rows(copy, only.columns, std::move(*only.rows), e, false);
  }
  const JoinWhere where{copy.where_clause.get(), env.params};
  // A grouping takes the joined rows as the join hands them over.
  std::optional<GroupedJoinOutput> grouped;
  JoinOutputSink sink;
  if (!correlated && GroupedJoinOutput::wanted(copy, e)) {
    grouped.emplace(copy, e);
    sink = [&](std::span<const ColumnSpec> columns, RowTable& rows) { return grouped->consume(columns, rows); };
  }
  auto joined = run_join_select(read, copy.joins, *sources,
                                correlated ? std::nullopt : join_needed_columns(copy, *sources),
                                correlated ? &apply : nullptr, &where, grouped ? &sink : nullptr);
  if (!joined) return std::unexpected(joined.error());
  if (joined->streamed) return grouped->finish();
  if (stage_rows_charged()) {
    // The sources are gone into the joined rows, whose own charge ended
    // with the join: no more is charged here than was held a moment ago.
    held.reset();
    if (auto st = hold_step_output(joined->rows, held); !st) return std::unexpected(st.error());
  }
  return run_select_rows(copy, joined->columns, std::move(joined->rows), e, false);
}

// Rows handed to a streaming grouping per chunk.
constexpr std::size_t kGroupFoldChunkRows = 4096;

// A grouped SELECT over one table read through a snapshot: the rows are
// folded into their groups a chunk at a time as the scan reads them, never
// held whole. None (with nothing read) when the grouping needs the rows
// gathered; `path` (the statement's planned path, if any) is then left as it was.
SqlResult<std::optional<QueryResult>> fold_single_table_rows(txn::ReadTxn& snapshot, const TableSchema& table,
                                                             const SelectStmt& stmt, const RowEvalEnv& env,
                                                             std::optional<AccessPath>* path) {
  PipelineContext pc;
  pc.input_columns = table.columns();
  pc.stmt = &stmt;
  pc.row_width = table.columns().size();
  pc.env = env;
  pc.where_applied = true;  // every row the chunked scan hands on passed the WHERE
  auto fold = GroupFold::plan(pc);
  if (!fold) return std::nullopt;
  const Expr* where = stmt.where_clause ? stmt.where_clause.get() : nullptr;
  auto generated = build_generated_columns_plan(table, where, env.cancel);
  if (!generated) return std::unexpected(generated.error());
  AccessPath planned =
      path && *path ? std::move(**path) : plan_access_path(table, where, true, env.params);
  RowChunkSink sink;
  sink.chunk_rows = kGroupFoldChunkRows;
  sink.consume = [&](RowTable& chunk) { return fold->add_rows(chunk); };
  if (auto s = scan_table_chunked(snapshot, table, where, std::move(planned), *generated ? &**generated : nullptr,
                                  env.params, sink);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto out = fold->finish();
  if (!out) return std::unexpected(std::move(out.error()));
  return to_query_result(std::move(*out));
}

// The fused operators inside the write transaction, in the order they are
// offered the statement; none when every one declines. There is no
// approximate-index, DISTINCT or full-text operator on this side.
SqlResult<std::optional<QueryResult>> fused_chain_in_write_txn(txn::WriteTxn& txn, const SelectStmt& stmt,
                                                               const TableSchema& table,
                                                               std::span<const Value> params) {
  using Operator = SqlResult<std::optional<QueryResult>> (*)(const SelectStmt&, txn::WriteTxn&, const TableSchema&,
                                                             std::span<const Value>);
  static constexpr Operator kChain[] = {&count_star_in_write_txn,        &stream_aggregate_in_write_txn,
                                        &stream_group_by_in_write_txn,   &vector_topk_in_write_txn,
                                        &execute_topk_scan_in_write_txn, &projection_scan_in_write_txn};
  for (Operator op : kChain) {
    auto r = op(stmt, txn, table, params);
    if (!r || *r) return r;
  }
  return std::nullopt;
}

// Whether the planner has a key or index path for the WHERE: the fused
// operators walk every leaf, so they serve only a WHERE it would scan for.
// A posting-list path never competes with a key path, and the full-text
// operators take it.
bool is_keyed_path(const AccessPath& path) {
  return !path.is<AccessPath::FullScan>() && !path.is<AccessPath::InvertedScan>();
}

bool where_has_keyed_path(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params) {
  return stmt.where_clause && is_keyed_path(plan_access_path(table, stmt.where_clause.get(), false, params));
}

// The outer rows of a correlated SELECT and the part of its WHERE still to apply.
struct OuterRows {
  RowTable rows;
  std::optional<Expr> where_left;
};

// The WHERE terms without a subquery choose the access path and filter the
// scan; when the scan applies them exactly, only the terms with one are left.
SqlResult<OuterRows> read_outer_rows_by_plain_terms(const ReadSource& source, const TableSchema& table,
                                                    const SelectStmt& stmt, std::span<const Value> params) {
  WhereBySubqueries split = split_where_by_subqueries(stmt.where_clause.get());
  OuterRows out;
  if (!split.plain) {
    auto all = scan_table_rows(source, table);
    if (!all) return std::unexpected(std::move(all.error()));
    out.rows = std::move(*all);
    out.where_left = std::move(split.with_subqueries);
    return out;
  }
  SelectStmt scan;
  scan.from = stmt.from;
  scan.from_alias = stmt.from_alias;
  scan.where_clause = Box<Expr>(std::move(*split.plain));
  auto scanned = collect_single_table_rows(source, table, scan, std::nullopt, params);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  out.rows = std::move(scanned->rows);
  if (scanned->where_applied) out.where_left = std::move(split.with_subqueries);
  else out.where_left = *stmt.where_clause;
  return out;
}

// Keyed IN and EXISTS terms of the WHERE become probes tested on each stored
// row; keyed comparisons with scalar subqueries are answered over the rows
// that pass them; the other terms are left.
SqlResult<OuterRows> read_outer_rows_by_probes(StatementContext& ctx, const ReadSource& source,
                                               const TableSchema& table, const SelectStmt& stmt) {
  if (auto c = check_cancel_flag(ctx.cancel); !c) return std::unexpected(c.error());
  OuterRows out;
  if (!stmt.where_clause) {
    auto all = scan_table_rows(source, table);
    if (!all) return std::unexpected(std::move(all.error()));
    out.rows = std::move(*all);
    return out;
  }
  const OuterTableRef outer{&table, stmt.from_alias};
  SemiJoinScanState st(table, outer, RowEvalEnv{ctx.params, source.cancel});
  auto residual = add_keyed_probes(ctx, *stmt.where_clause, st);
  if (!residual) return std::unexpected(std::move(residual.error()));
  SelectStmt left;
  if (st.exists_filters.empty() && st.in_filters.empty()) {
    auto all = scan_table_rows(source, table);
    if (!all) return std::unexpected(std::move(all.error()));
    out.rows = std::move(*all);
    left.where_clause = Box<Expr>(*stmt.where_clause);
  } else {
    st.prepare();
    if (auto s = walk_rows_through_probes(source, table, st); !s) return std::unexpected(s.error());
    out.rows = std::move(st.passed_rows);
    if (auto w = conjoin_exprs(std::move(*residual))) left.where_clause = Box<Expr>(std::move(*w));
  }
  auto rest = filter_rows_by_keyed_subqueries(ctx, left, outer, out.rows);
  if (!rest) return std::unexpected(std::move(rest.error()));
  out.where_left = std::move(*rest);
  return out;
}

}  // namespace

SqlResult<bool> dispatch_correlated_select(StatementContext& ctx, const SelectStmt& stmt, const SourceScope& scope) {
  std::vector<const Expr*> exprs;
  for (const ProjectionItem& it : stmt.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) exprs.push_back(&e->expr);
  }
  exprs.push_back(stmt.where_clause.get());
  for (const Expr& g : stmt.group_by) exprs.push_back(&g);
  exprs.push_back(stmt.having.get());
  for (const OrderByItem& o : stmt.order_by) exprs.push_back(&o.expr);
  for (const JoinClause& j : stmt.joins) exprs.push_back(j.on_clause.get());
  for (const Expr* e : exprs) {
    if (!e || !expr_contains_subquery(*e)) continue;
    // A subquery under CASE or COALESCE runs only for the rows that reach it.
    if (expr_defers_subqueries(*e)) return true;
    // A reference the binder cannot place (a bare name beside a view, whose
    // columns are known only once it runs) is left to the correlated road: its
    // keyed probes run the view first, and its per-row binding reports the
    // error when nothing else answers the term.
    auto r = subquery_references_outer_row(ctx.schema, *e, scope, true);
    if (!r || *r) return r;
  }
  return false;
}

SqlResult<QueryResult> execute_correlated_table_select(StatementContext& ctx, const SelectStmt& stmt,
                                                       const TableSchema& table, const SourceScope& scope) {
  const ReadSource source{ctx.read_txn, ctx.write_txn, ctx.cancel};
  const RowEvalEnv env{ctx.params, ctx.cancel};
  const OuterTableRef outer{&table, stmt.from_alias};
  // Rows of the outer table and the WHERE work left: through keyed probes
  // when the WHERE compares with a keyed scalar subquery or has no term
  // without a subquery to plan an access path from, else through the access
  // path of those terms.
  const bool keyed_comparison = where_compares_scalar_subquery(stmt, outer, ctx.schema);
  const bool plain_terms = split_where_by_subqueries(stmt.where_clause.get()).plain.has_value();
  auto read = keyed_comparison || !plain_terms ? read_outer_rows_by_probes(ctx, source, table, stmt)
                                               : read_outer_rows_by_plain_terms(source, table, stmt, ctx.params);
  if (!read) return std::unexpected(std::move(read.error()));
  RowTable rows = std::move(read->rows);
  // Terms without a subquery drop rows before any subquery runs for them.
  WhereBySubqueries split = split_where_by_subqueries(read->where_left ? &*read->where_left : nullptr);
  if (split.plain) {
    if (auto st = keep_rows_where(rows, *split.plain, table.column_map(), env); !st) {
      return std::unexpected(st.error());
    }
  }
  if (!keyed_comparison && plain_terms && split.with_subqueries) {
    // Keyed IN and EXISTS terms are answered over the rows those terms kept.
    SelectStmt left;
    left.where_clause = Box<Expr>(std::move(*split.with_subqueries));
    auto rest = filter_rows_by_keyed_subqueries(ctx, left, outer, rows);
    if (!rest) return std::unexpected(std::move(rest.error()));
    split.with_subqueries = std::move(*rest);
  }
  SelectStmt copy = stmt;
  copy.where_clause = {};
  if (split.with_subqueries) copy.where_clause = Box<Expr>(std::move(*split.with_subqueries));
  // Keyed scalar subqueries of the select list read their inner table once
  // and answer each row by lookup; the other subqueries are bound per row.
  CorrelatedApply apply(ctx);
  ScalarItemLookups lookups(&apply);
  for (ProjectionItem& it : copy.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) continue;
    if (auto r = lookups.rewrite_scalar_item(ctx, *e, outer); !r) return std::unexpected(std::move(r.error()));
  }
  bool correlated = false;
  if (select_contains_subquery(copy)) {
    if (auto st = bind_select_subqueries(ctx, copy, scope, apply, correlated, DispatcherQueryCallback(ctx)); !st) {
      return std::unexpected(st.error());
    }
  }
  RowEvalEnv e = env;
  e.slots = &lookups;
  return run_select_rows(copy, table.columns(), std::move(rows), e, false);
}

namespace {

// Calls `f` on each argument of the FROM item's function call or JSON_TABLE.
template <class S, class F>
void for_each_from_call_arg(S& stmt, F&& f) {
  if (stmt.from_args) {
    for (auto& a : *stmt.from_args) f(a);
  }
  if (stmt.from_json_table) f(stmt.from_json_table->source);
}

}  // namespace

SqlResult<QueryResult> execute_select(StatementContext& ctx, const SelectStmt& stmt) {
  // Refused before any road is taken: some group rows without the pipeline.
  if (auto w = refuse_window_in_group_by(stmt); !w) return std::unexpected(w.error());
  for (const JoinClause& j : stmt.joins) {
    if (j.table.args) {
      return sql_fail(SqlError::unsupported(fmt::format("table function on the right side of JOIN: {}", j.table.name)));
    }
  }
  // LIMIT and OFFSET read no row: a subquery in them runs once, before the
  // query, whichever road the query then takes.
  if (query_tail_has_subquery({}, stmt.limit, stmt.offset)) {
    SelectStmt bound = stmt;
    if (auto st = bind_query_tail({}, bound.limit, bound.offset, DispatcherQueryCallback(ctx)); !st) {
      return std::unexpected(st.error());
    }
    return execute_select(ctx, bound);
  }
  const RowEvalEnv env{ctx.params, ctx.cancel};
  if (stmt.from.empty() && !stmt.from_subquery) {
    if (!select_contains_subquery(stmt)) return select_without_from(stmt, env);
    // Nothing outside can be read: every subquery runs once, or, under CASE
    // or COALESCE, when the branch that holds it is taken.
    SelectStmt copy = stmt;
    if (select_defers_subqueries(stmt)) {
      CorrelatedApply apply(ctx);
      bool correlated = false;
      if (auto st = bind_select_subqueries(ctx, copy, SourceScope{}, apply, correlated, DispatcherQueryCallback(ctx));
          !st) {
        return std::unexpected(st.error());
      }
      RowEvalEnv e = env;
      e.slots = &apply;
      return select_without_from(copy, e);
    }
    if (auto st = bind_uncorrelated_select(copy, DispatcherQueryCallback(ctx)); !st) return std::unexpected(st.error());
    return select_without_from(copy, env);
  }
  if ((stmt.from_args && !stmt.from_args->empty()) || stmt.from_json_table) {
    // A subquery among the call's arguments runs once, before the call, and
    // the call reads its value.
    SelectStmt bound;
    const SelectStmt* call = &stmt;
    bool args_have_subquery = false;
    for_each_from_call_arg(stmt, [&](const Expr& a) { args_have_subquery |= expr_contains_subquery(a); });
    if (args_have_subquery) {
      bound = stmt;
      call = &bound;
      SqlStatus st;
      for_each_from_call_arg(bound, [&](Expr& a) {
        if (st) st = materialize_uncorrelated_subqueries_in_place(a, DispatcherQueryCallback(ctx));
      });
      if (!st) return std::unexpected(st.error());
    }
    // The function's rows become a relation the rewritten statement reads by name.
    static const CteMap kNoRelations;
    const CteMap* outer = current_relations();
    auto rewrite = materialize_from_function(*call, outer ? *outer : kNoRelations, ctx.schema, ctx.params,
                                             ctx.cancel);
    if (!rewrite) return std::unexpected(rewrite.error());
    if (*rewrite) {
      RelationScope scope(&(*rewrite)->relations);
      return execute_select(ctx, (*rewrite)->stmt);
    }
  }
  // System relations are read now and seen as relations of the statement.
  if (auto sys = system_relations_for(ctx, stmt); !sys) return std::unexpected(sys.error());
  else if (*sys) { RelationScope scope(&**sys); return execute_select(ctx, stmt); }
  ReadSource source{ctx.read_txn, ctx.write_txn, ctx.cancel};
  if (!source.snapshot && !source.write_txn) return sql_fail(SqlError::plan("SELECT has no transaction"));
  // A FROM list linked by WHERE equalities runs as the JOIN ... ON chain they make.
  if (auto keyed = plan_where_join_keys(stmt, ctx.schema)) return execute_select(ctx, *keyed);
  // Joins, derived tables and views run over materialised sources.
  const bool joined = !stmt.joins.empty() || stmt.from_subquery || find_cte_relation(stmt.from) ||
                      (!ctx.schema.get_table(stmt.from) && ctx.schema.lookup_view(stmt.from));
  if (has_lateral_join(stmt)) return execute_lateral_select(ctx, stmt, source, env);
  if (joined) return execute_joined_select(ctx, stmt, source, env);
  if (auto st = refuse_other_relation(ctx, stmt.from); !st) return std::unexpected(st.error());
  const TableSchema* table = ctx.schema.get_table(stmt.from);
  if (!table) return sql_fail(SqlError::table_not_found(stmt.from));
  // A SELECT without subqueries has its access path planned once, for the
  // choice of operator and for the general scan.
  std::optional<AccessPath> path;
  if (!select_contains_subquery(stmt)) {
    path = plan_access_path(*table, stmt.where_clause.get(), ctx.read_txn != nullptr, ctx.params);
  }
  if (path) {
    // A distance ordering narrowed only by the ANN index's filter columns is
    // answered through that index, whatever path its WHERE would take; the
    // operator declines inside the write transaction.
    auto ann = plan_ann_topk(stmt, *table, env);
    if (!ann) return std::unexpected(ann.error());
    if (*ann) {
      auto approximate = try_ann_topk(ctx, stmt, *table, **ann);
      if (!approximate) return std::unexpected(approximate.error());
      if (*approximate) return std::move(**approximate);
    }
  }
  if (ctx.read_txn && path && path->is<AccessPath::PkRange>() && !path_follows_order_by(stmt, *table, path)) {
    // ORDER BY ... LIMIT over a key range: one pass with a bounded heap.
    auto ranged = try_range_topk_scan(stmt, *ctx.read_txn, *table, *path, ctx.params);
    if (!ranged) return std::unexpected(ranged.error());
    if (*ranged) return std::move(**ranged);
  }
  if (ctx.read_txn && path && path->is<AccessPath::IndexScan>()) {
    // COUNT(*) over an index key range that enforces the whole WHERE.
    auto counted = try_index_range_count(stmt, *ctx.read_txn, *table, *path, ctx.params);
    if (!counted) return std::unexpected(counted.error());
    if (*counted) return std::move(**counted);
  }
  if (ctx.read_txn && path && !is_keyed_path(*path)) {
    // Whole-table aggregates fold straight from the pages.
    auto counted = count_rows_from_catalog(stmt, *ctx.read_txn, *table, ctx.params);
    if (!counted) return std::unexpected(counted.error());
    if (*counted) return std::move(**counted);
    auto fused = try_fused_aggregate(stmt, *ctx.read_txn, *table, ctx.params);
    if (!fused) return std::unexpected(fused.error());
    if (*fused) return std::move(**fused);
    auto distinct = try_distinct_scan(stmt, *ctx.read_txn, *table, ctx.params);
    if (!distinct) return std::unexpected(distinct.error());
    if (*distinct) return std::move(**distinct);
    // Full-text matches answered from the postings of a full-text index.
    auto ranked = try_fts_ranked_topk(*ctx.read_txn, *table, stmt, env);
    if (!ranked) return std::unexpected(ranked.error());
    if (*ranked) return std::move(**ranked);
    auto postings = try_fts_index_only_select(*ctx.read_txn, *table, stmt, env);
    if (!postings) return std::unexpected(postings.error());
    if (*postings) return std::move(**postings);
    auto nearest = try_vector_topk(stmt, *ctx.read_txn, *table, ctx.params);
    if (!nearest) return std::unexpected(nearest.error());
    if (*nearest) return std::move(**nearest);
    auto topk = try_topk_scan(stmt, *ctx.read_txn, *table, ctx.params);
    if (!topk) return std::unexpected(topk.error());
    if (*topk) return std::move(**topk);
    auto projected = try_projection_scan(stmt, *ctx.read_txn, *table, ctx.params);
    if (!projected) return std::unexpected(projected.error());
    if (*projected) return std::move(**projected);
  }
  const SelectStmt* run = &stmt;
  SelectStmt copy;
  if (select_contains_subquery(stmt)) {
    const ScopeInputItem item{qualifier_lower(stmt.from, stmt.from_alias), stmt.from, table->columns()};
    const SourceScope scope = build_source_scope(std::span<const ScopeInputItem>(&item, 1));
    auto row_level = dispatch_correlated_select(ctx, stmt, scope);
    if (!row_level) return std::unexpected(std::move(row_level.error()));
    if (*row_level) return execute_correlated_table_select(ctx, stmt, *table, scope);
    // No subquery reads the row: each runs once and is replaced by its result.
    copy = stmt;
    if (auto st = bind_uncorrelated_select(copy, DispatcherQueryCallback(ctx)); !st) return std::unexpected(st.error());
    run = &copy;
  }
  if (!ctx.read_txn && !(run == &stmt ? is_keyed_path(*path) : where_has_keyed_path(*run, *table, ctx.params))) {
    // Inside the write transaction the fused operators see the statement
    // with its uncorrelated subqueries already replaced by their values.
    auto fused = fused_chain_in_write_txn(*ctx.write_txn, *run, *table, ctx.params);
    if (!fused) return std::unexpected(fused.error());
    if (*fused) return std::move(**fused);
  }
  std::optional<std::uint64_t> row_limit = scan_row_limit(*run, env);
  if (ctx.read_txn && !row_limit) {
    auto grouped = fold_single_table_rows(*ctx.read_txn, *table, *run, env, run == &stmt ? &path : nullptr);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    if (*grouped) return std::move(**grouped);
  }
  const bool in_order = run == &stmt && path_follows_order_by(stmt, *table, path);
  if (!row_limit) row_limit = key_order_row_limit(stmt, in_order, env);
  auto scanned = collect_single_table_rows(source, *table, *run, row_limit, ctx.params,
                                           run == &stmt ? std::move(path) : std::nullopt);
  if (!scanned) return std::unexpected(scanned.error());
  return run_select_rows(*run, table->columns(), std::move(scanned->rows), env, scanned->where_applied, in_order);
}

SqlResult<QueryResult> execute_select_query(StatementContext& ctx, const SelectQuery& query) {
  // Nested queries see the relations of the query around them.
  if (const CteMap* outer = current_relations()) return execute_query(ctx, query, *outer);
  return execute_query(ctx, query, CteMap{});
}

void register_select_handlers() {
  register_select_handler(&handle_select);
  register_compiled_select();
  register_explain_handlers();
  register_name_check();
  register_operand_check();
}

}  // namespace quorvel::sql
