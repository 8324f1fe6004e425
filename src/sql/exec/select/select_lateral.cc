#include "sql/exec/select/select_lateral.h"

#include <fmt/format.h>

#include <limits>

#include "sql/catalog/schema_cache.h"
#include "sql/catalog/volatile_calls.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/join/join_hash_table.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/select/derived_table.h"
#include "sql/exec/select/select.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

SqlResult<JoinSource> resolve_one(StatementContext& ctx, const SelectStmt& stmt, const JoinClause* j) {
  SelectStmt one;
  if (!j) {
    one.from = stmt.from;
    one.from_alias = stmt.from_alias;
    one.from_subquery = stmt.from_subquery;
  } else {
    one.from = j->table.name;
    one.from_alias = j->table.alias;
    one.from_subquery = j->subquery;
  }
  auto sources = resolve_join_tables(ctx, one, statement_query_service());
  if (!sources) return std::unexpected(sources.error());
  return std::move((*sources)[0]);
}

SqlResult<RowTable> source_rows(const ReadSource& read, JoinSource& src) {
  if (src.rows) return std::move(*src.rows);
  return scan_table_rows(read, *src.table);
}

// The keyed form of a LATERAL query over one table correlated with the left
// side by equalities only: the query runs once without its correlated terms,
// and each left row probes a hash index of its rows by key.
struct KeyedLateral {
  const TableSchema* table = nullptr;
  SelectStmt once;                        // SELECT * FROM table WHERE residual ORDER BY ...
  std::vector<std::size_t> projection;    // table column per output column
  std::vector<ColumnSpec> columns;        // the LATERAL source's columns
  std::vector<Expr> outer_keys;           // per key: its expression over the left row
  EquiJoinKeys keys;                      // key i: probe value i against a table column
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
};

// Whether the SELECT reads a column of the left sources; none when that
// cannot be told (the caller then takes the general path).
std::optional<bool> reads_left_side(const SchemaCache& schema, const SourceScope& scope, SelectStmt s) {
  CorrelatedBinder binder(schema, scope);
  if (!binder.bind_query(s)) return std::nullopt;
  return !binder.finish().empty();
}

// The table column a bare or qualified reference of the inner side names.
std::optional<std::size_t> lateral_inner_column(const Expr& e, const TableSchema& table, std::string_view qualifier) {
  std::string_view name;
  if (const auto* c = e.get_if<Expr::Column>()) {
    name = c->name;
  } else if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (ascii_lowercase(q->table) != qualifier) return std::nullopt;
    name = q->column;
  } else {
    return std::nullopt;
  }
  const std::string lower = ascii_lowercase(name);
  const auto& cols = table.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (ascii_lowercase(cols[i].name) == lower) return i;
  }
  return std::nullopt;
}

// Whether an expression reads only the left side (every column reference
// captured by the binder, no subquery), seen from inside the LATERAL query.
bool over_left_side_only(const SchemaCache& schema, const SourceScope& scope, const SelectStmt& inner,
                         const Expr& e) {
  if (expr_contains_subquery(e)) return false;
  SelectStmt probe;
  probe.from = inner.from;
  probe.from_alias = inner.from_alias;
  probe.columns.push_back(ProjectionItem{ProjectionItem::Expr{e, std::nullopt}});
  CorrelatedBinder binder(schema, scope);
  if (!binder.bind_query(probe)) return false;
  const Expr& bound = std::get<ProjectionItem::Expr>(probe.columns[0].node).expr;
  return !expr_any(bound, [](const Expr& n) { return n.is<Expr::Column>() || n.is<Expr::QualifiedColumn>(); });
}

// The fast-path plan, or none when the LATERAL item does not have its shape.
std::optional<KeyedLateral> plan_keyed_lateral(StatementContext& ctx, const JoinClause& j, const SourceScope& scope,
                                               const ColumnMap& left_map) {
  const SelectQuery& q = j.subquery->query;
  const auto* body = std::get_if<Box<SelectStmt>>(&q.body.node);
  // ON TRUE is no condition: it is how a LEFT JOIN, which must have an ON, is written without one.
  if (j.on_clause) {
    const auto* lit = j.on_clause->get_if<Expr::Literal>();
    if (!lit || !lit->value.is(ValueKind::Boolean) || !lit->value.as_boolean()) return std::nullopt;
  }
  if (!q.ctes.empty() || !body || !*body) return std::nullopt;
  const SelectStmt& s = **body;
  if (!s.joins.empty() || !s.group_by.empty() || s.having || s.distinct || s.from_subquery ||
      (s.from_args && !s.from_args->empty()) || s.from_json_table || !s.where_clause || s.from.empty()) {
    return std::nullopt;
  }
  if (find_cte_relation(ascii_lowercase(s.from))) return std::nullopt;
  KeyedLateral plan;
  plan.table = ctx.schema.get_table(s.from);
  if (!plan.table) return std::nullopt;
  const std::string qualifier = qualifier_lower(s.from, s.from_alias);
  const auto& table_cols = plan.table->columns();
  auto add_output = [&](std::size_t pos) -> ColumnSpec& {
    ColumnSpec& c = plan.columns.emplace_back(table_cols[pos]);
    c.position = static_cast<std::uint16_t>(plan.columns.size() - 1);
    plan.projection.push_back(pos);
    return c;
  };
  for (const ProjectionItem& it : s.columns) {
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      for (std::size_t i = 0; i < table_cols.size(); ++i) add_output(i);
      continue;
    }
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) return std::nullopt;
    auto pos = lateral_inner_column(e->expr, *plan.table, qualifier);
    if (!pos) return std::nullopt;
    // Named as the query's own run names the item.
    ColumnSpec& c = add_output(*pos);
    c.name_whole({});
    name_projection_item(*e, c);
  }
  if (plan.columns.empty()) return std::nullopt;
  if (!constant_limit_and_offset(s, plan.limit, plan.offset)) return std::nullopt;
  std::vector<std::string> aliases;
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && e->alias) aliases.push_back(*e->alias);
  }
  auto reads_alias = [&](const Expr& x) {
    return expr_any(x, [&](const Expr& n) {
      const auto* c = n.get_if<Expr::Column>();
      return c && name_in_list(aliases, c->name);
    });
  };
  for (const OrderByItem& o : s.order_by) {
    // Positions and output names would read the projection, which the single run replaces by *.
    if (o.output_name || o.output_ordinal || reads_alias(o.expr) || expr_contains_aggregate(o.expr, false) ||
        expr_has_time_dependent_call(o.expr)) {
      return std::nullopt;
    }
  }
  if (expr_has_time_dependent_call(*s.where_clause)) return std::nullopt;
  SelectStmt rest = s;
  rest.where_clause = {};
  if (reads_left_side(ctx.schema, scope, rest) != false) return std::nullopt;
  std::vector<Expr> residual;
  for (const Expr* term : split_conjuncts(*s.where_clause)) {
    SelectStmt one;
    one.from = s.from;
    one.from_alias = s.from_alias;
    one.columns.push_back(ProjectionItem{ProjectionItem::AllColumns{}});
    one.where_clause = Box<Expr>(*term);
    auto reads = reads_left_side(ctx.schema, scope, std::move(one));
    if (!reads) return std::nullopt;
    if (!*reads) {
      residual.push_back(*term);
      continue;
    }
    const auto* eq = term->get_if<Expr::BinaryOp>();
    if (!eq || eq->op != BinaryOpKind::Eq) return std::nullopt;
    bool keyed = false;
    for (bool outer_first : {true, false}) {
      const Expr& outer = outer_first ? *eq->left : *eq->right;
      const Expr& inner = outer_first ? *eq->right : *eq->left;
      auto pos = lateral_inner_column(inner, *plan.table, qualifier);
      if (!pos || !over_left_side_only(ctx.schema, scope, s, outer)) continue;
      // The comparison's collation as the query run per row finds it: the
      // inner column resolves through its table, the outer operand through
      // the left row.
      const ColumnMap& inner_map = plan.table->column_map();
      const Collation c = outer_first ? comparison_collation(outer, left_map, inner, inner_map)
                                      : comparison_collation(inner, inner_map, outer, left_map);
      plan.keys.pairs.push_back({plan.outer_keys.size(), *pos, outer_first});
      plan.keys.collations.push_back(c == kNoCollation ? Collation::Binary : c);
      plan.outer_keys.push_back(outer);
      keyed = true;
      break;
    }
    if (!keyed) return std::nullopt;
  }
  if (plan.outer_keys.empty()) return std::nullopt;
  plan.once.from = s.from;
  plan.once.from_alias = s.from_alias;
  plan.once.columns.push_back(ProjectionItem{ProjectionItem::AllColumns{}});
  if (auto w = conjoin_exprs(std::move(residual))) plan.once.where_clause = Box<Expr>(std::move(*w));
  plan.once.order_by = s.order_by;
  return plan;
}

// Runs the keyed plan: one query, one hash index, one probe per left row.
// None when the single run does not return the table's columns.
SqlResult<std::optional<RowTable>> run_keyed_lateral(StatementContext& ctx, const KeyedLateral& plan,
                                                     const JoinClause& j, const RowTable& left,
                                                     const ColumnMap& left_map, const RowEvalEnv& env) {
  auto once = execute_select(ctx, plan.once);
  if (!once) return std::unexpected(once.error());
  const std::size_t width = plan.table->columns().size();
  if (once->columns.size() != width) return std::optional<RowTable>{};
  const RowTable inner = std::move(once->rows);
  InterruptCheck check(env.cancel);
  auto index = build_join_hash_table(JoinBuildSource{&inner, std::nullopt}, plan.keys, check);
  if (!index) return std::unexpected(index.error());
  const std::size_t lw = left.width();
  RowTable out(lw + plan.projection.size());
  std::vector<Value> probe(plan.outer_keys.size());
  std::vector<std::uint64_t> scratch;
  const std::int64_t take = plan.limit.value_or(std::numeric_limits<std::int64_t>::max());
  for (std::size_t r = 0; r < left.size(); ++r) {
    if (auto c = check_cancel_every_256(r, env.cancel); !c) return std::unexpected(c.error());
    bool has_null = false;
    for (std::size_t k = 0; k < plan.outer_keys.size(); ++k) {
      auto v = eval_over_row(plan.outer_keys[k], left[r], left_map, env);
      if (!v) return std::unexpected(v.error());
      has_null = has_null || v->is_null();
      probe[k] = std::move(*v);
    }
    std::span<const std::uint64_t> candidates;
    if (!has_null && take > 0) {
      JoinCandidates found = lookup_join_candidates(*index, probe, plan.keys);
      if (found.needs_slow_path) {
        auto slow = lookup_join_candidates_slow(*index, probe, plan.keys, JoinBuildSource{&inner, std::nullopt}, check,
                                                scratch);
        if (!slow) return std::unexpected(slow.error());
        candidates = *slow;
      } else {
        candidates = found.positions;
      }
    }
    std::int64_t seen = 0, taken = 0;
    for (std::uint64_t pos : candidates) {
      if (taken >= take) break;
      if (auto c = check_cancel_every_256(static_cast<std::size_t>(seen), env.cancel); !c) {
        return std::unexpected(c.error());
      }
      auto equal = join_keys_equal(probe, inner[pos], plan.keys);
      if (!equal) return std::unexpected(equal.error());
      if (!*equal || seen++ < plan.offset) continue;
      ++taken;
      auto dst = out.append_row();
      for (std::size_t i = 0; i < lw; ++i) dst[i] = left[r][i];
      for (std::size_t i = 0; i < plan.projection.size(); ++i) dst[lw + i] = inner[pos][plan.projection[i]];
    }
    if (taken == 0 && j.join_type == JoinKind::Left) {
      auto dst = out.append_row();
      for (std::size_t i = 0; i < lw; ++i) dst[i] = left[r][i];
    }
  }
  return std::optional<RowTable>(std::move(out));
}

// Calls f on every SELECT of a query: the WITH bodies, then the body, both
// sides of each set operation.
template <class F>
void for_each_query_select(SelectQuery& q, F&& f) {
  auto body = [&](SelectBody& b, auto& self) -> void {
    if (auto* s = std::get_if<Box<SelectStmt>>(&b.node); s && *s) f(**s);
    if (auto* c = std::get_if<Box<CompoundSelect>>(&b.node); c && *c) {
      self((*c)->left, self);
      self((*c)->right, self);
    }
  };
  for (CteDefinition& d : q.ctes) body(d.body, body);
  body(q.body, body);
}

// A LATERAL query with placeholders for the left columns it reads.
struct BoundLateral {
  SelectQuery query;
  std::vector<CapturedSlot> captured;  // in placeholder order; empty: no left column read
};

// The left columns are found by name resolution, as a correlated subquery's
// outer references are; a name that resolution cannot place fails.
SqlResult<BoundLateral> bind_derived_query(StatementContext& ctx, const SourceScope& scope, const SelectQuery& query) {
  BoundLateral b{query, {}};
  CorrelatedBinder binder(ctx.schema, scope);
  SqlStatus st;
  for_each_query_select(b.query, [&](SelectStmt& s) {
    if (st) st = binder.bind_query(s);
  });
  if (!st) return std::unexpected(std::move(st.error()));
  b.captured = binder.finish();
  return b;
}

// The values a left row gives the placeholders.
std::vector<Value> gather_outer_values(std::span<const CapturedSlot> captured, std::span<const Value> row) {
  std::vector<Value> values;
  values.reserve(captured.size());
  for (const CapturedSlot& c : captured) values.push_back(row[c.slot]);
  return values;
}

SelectQuery bind_left_values(const BoundLateral& b, std::span<const Value> values) {
  SelectQuery q = b.query;
  for_each_query_select(q, [&](SelectStmt& s) { substitute_captured_values(s, values, b.captured); });
  return q;
}

// The keyed form of a LATERAL query over one table whose items are all
// aggregates or none (no volatile call), or none.
std::optional<KeyedSubquery> plan_keyed_rows(StatementContext& ctx, const BoundLateral& bound) {
  const auto* body = std::get_if<Box<SelectStmt>>(&bound.query.body.node);
  if (!bound.query.ctes.empty() || !body || !*body) return std::nullopt;
  const SelectStmt& s = **body;
  if (s.where_clause && expr_has_time_dependent_call(*s.where_clause)) return std::nullopt;
  if (s.having && expr_has_time_dependent_call(*s.having)) return std::nullopt;
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e || expr_has_time_dependent_call(e->expr)) return std::nullopt;
  }
  for (const OrderByItem& o : s.order_by) {
    if (expr_has_time_dependent_call(o.expr)) return std::nullopt;
  }
  return analyse_keyed_rows(ctx.schema, s, bound.captured);
}

// The output names of such a query, as its own run would give them.
std::vector<std::string> keyed_rows_names(const BoundLateral& bound) {
  std::vector<std::string> names;
  const SelectStmt& s = **std::get_if<Box<SelectStmt>>(&bound.query.body.node);
  for (const ProjectionItem& it : s.columns) names.push_back(projection_item_name(std::get<ProjectionItem::Expr>(it.node)));
  return names;
}

// Subqueries of an ON condition run once, before any row is joined; one that
// reads a joined row is refused. Those under CASE or COALESCE are bound into
// `apply`, which answers them per joined row. `sources` ends with the joined
// source.
SqlStatus prepare_on_condition(StatementContext& ctx, JoinClause& clause, std::span<const JoinSource> sources,
                               CorrelatedApply& apply) {
  if (!clause.on_clause || !expr_contains_subquery(*clause.on_clause)) return {};
  const BoundQueryCallback run(statement_query_service(), ctx, ctx.params);
  bool correlated = false;
  return prepare_join_conditions(ctx, std::span<JoinClause>(&clause, 1), build_join_scope(sources), run, apply,
                                 correlated);
}

}  // namespace

namespace {

// A column of the joined source, found by the column map's rule over its
// columns: a qualified name must carry its qualifier.
SqlResult<std::size_t> find_right_table_column(const Expr& e, const JoinSource& right) {
  const ColumnMap map = ColumnMap::build(right.columns);
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (!ascii_eq_ignore_case(q->table, right.qualifier)) return sql_fail(SqlError::column_not_found(q->column));
    return map.resolve(ascii_lowercase(q->column));
  }
  if (const auto* c = e.get_if<Expr::Column>()) return map.resolve(ascii_lowercase(c->name));
  return sql_fail(SqlError::column_not_found(""));
}

std::optional<std::size_t> resolve_right_table_column(const Expr& e, const JoinSource& right) {
  auto c = find_right_table_column(e, right);
  return c ? std::optional<std::size_t>(*c) : std::nullopt;
}

// A column of the left sources; a name the joined source claims (by its
// qualifier, or a bare name it has, once or more) is not one, and neither
// is an ambiguous one.
std::optional<OuterColumn> resolve_left_scope_column(const Expr& e, const SourceScope& left, const JoinSource& right) {
  SqlResult<std::optional<OuterColumn>> found = std::optional<OuterColumn>();
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (ascii_eq_ignore_case(q->table, right.qualifier)) return std::nullopt;
    found = find_outer_qualified_column(left, q->table, q->column);
  } else if (e.is<Expr::Column>()) {
    auto claimed = find_right_table_column(e, right);
    if (claimed || claimed.error().kind() == SqlError::Kind::AmbiguousColumn) return std::nullopt;
    found = find_outer_column(left, e.get_if<Expr::Column>()->name);
  }
  if (!found) return std::nullopt;
  return *found;
}

// A WHERE term over plain columns (no subquery, aggregate, window or
// volatile call), applied to the joined rows before a LATERAL query runs
// for them; the slots its columns read when it was.
struct EarlyTerm {
  const Expr* term = nullptr;
  bool applied = false;
  std::vector<std::size_t> slots;
};

std::vector<EarlyTerm> early_terms(const SelectStmt& stmt) {
  std::vector<EarlyTerm> out;
  if (!stmt.where_clause) return out;
  for (const Expr* t : split_conjuncts(*stmt.where_clause)) {
    if (expr_contains_subquery(*t) || expr_contains_aggregate(*t, true) || expr_has_time_dependent_call(*t)) {
      continue;
    }
    out.push_back({t, false, {}});
  }
  return out;
}

// The slots the term's columns resolve to in `map`; none when one does not
// resolve (unknown, ambiguous, or not among these columns yet).
std::optional<std::vector<std::size_t>> term_slots(const Expr& term, const ColumnMap& map) {
  std::vector<std::size_t> slots;
  bool ok = true;
  (void)expr_any(term, [&](const Expr& n) {
    auto slot = resolve_column_reference(n, map);
    if (!slot) return false;
    if (!*slot) ok = false;
    else slots.push_back(**slot);
    return !ok;
  });
  if (!ok) return std::nullopt;
  return slots;
}

// Drops the rows for which a term over the columns joined so far is false
// or NULL. A row for which a term fails is kept: the whole WHERE still runs
// over the joined rows and reports it there, as without this step.
SqlStatus apply_early_terms(std::vector<EarlyTerm>& terms, RowTable& rows, std::span<const ColumnSpec> combined,
                            const RowEvalEnv& env) {
  const ColumnMap map = ColumnMap::build(combined);
  for (EarlyTerm& t : terms) {
    if (t.applied) continue;
    auto slots = term_slots(*t.term, map);
    if (!slots) continue;
    t.applied = true;
    t.slots = std::move(*slots);
    const CompiledExpr compiled = CompiledExpr::compile(*t.term, map);
    std::vector<bool> keep(rows.size(), true);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (auto c = check_cancel_every_256(r, env.cancel); !c) return c;
      auto v = eval_over_row(compiled, rows[r], map, env);
      keep[r] = !v || value_is_true(*v);
    }
    rows.compact(keep);
  }
  return {};
}

// Whether every applied term reads the same columns over the final row as
// when it was applied (a later source may make a bare name ambiguous).
bool early_terms_still_hold(std::span<const EarlyTerm> terms, std::span<const ColumnSpec> combined) {
  const ColumnMap map = ColumnMap::build(combined);
  for (const EarlyTerm& t : terms) {
    if (!t.applied) continue;
    auto slots = term_slots(*t.term, map);
    if (!slots || *slots != t.slots) return false;
  }
  return true;
}

SqlResult<QueryResult> run_lateral_select(StatementContext& ctx, const SelectStmt& stmt, const ReadSource& read,
                                          const RowEvalEnv& env, bool early_filter);

}  // namespace

std::optional<JoinEquiKey> join_equi_key(const Expr& on, const SourceScope& left, const JoinSource& right) {
  const auto* eq = on.get_if<Expr::BinaryOp>();
  if (eq == nullptr || eq->op != BinaryOpKind::Eq) return std::nullopt;
  if (auto l = resolve_left_scope_column(*eq->left, left, right)) {
    if (auto r = resolve_right_table_column(*eq->right, right)) return JoinEquiKey{l->slot, *r, l->collation};
  }
  if (auto r = resolve_right_table_column(*eq->left, right)) {
    if (auto l = resolve_left_scope_column(*eq->right, left, right)) {
      return JoinEquiKey{l->slot, *r, right.columns[*r].key_collation};
    }
  }
  return std::nullopt;
}

bool has_lateral_join(const SelectStmt& stmt) {
  if (stmt.from_subquery && stmt.from_subquery->lateral) return true;
  for (const JoinClause& j : stmt.joins) {
    if (j.subquery && j.subquery->lateral) return true;
  }
  return false;
}

SqlResult<QueryResult> execute_lateral_select(StatementContext& ctx, const SelectStmt& stmt, const ReadSource& read,
                                              const RowEvalEnv& env) {
  return run_lateral_select(ctx, stmt, read, env, true);
}

namespace {

SqlResult<QueryResult> run_lateral_select(StatementContext& ctx, const SelectStmt& stmt, const ReadSource& read,
                                          const RowEvalEnv& env, bool early_filter) {
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  std::vector<EarlyTerm> early = early_filter ? early_terms(stmt) : std::vector<EarlyTerm>{};
  if (stmt.from_subquery && stmt.from_subquery->lateral) {
    return sql_fail(SqlError::unsupported("LATERAL is not allowed as the first FROM item"));
  }
  std::vector<JoinSource> sources;
  auto first = resolve_one(ctx, stmt, nullptr);
  if (!first) return std::unexpected(first.error());
  sources.push_back(std::move(*first));
  auto first_rows = source_rows(read, sources[0]);
  if (!first_rows) return std::unexpected(first_rows.error());
  RowTable rows = std::move(*first_rows);
  std::vector<ColumnSpec> combined = concat_join_columns(sources, 1);
  // Subqueries of ON conditions left for evaluation per joined row.
  CorrelatedApply on_apply(ctx);
  RowEvalEnv on_env = env;
  on_env.slots = &on_apply;
  for (const JoinClause& j : stmt.joins) {
    const std::size_t lw = rows.width();
    if (!(j.subquery && j.subquery->lateral)) {
      auto src = resolve_one(ctx, stmt, &j);
      if (!src) return std::unexpected(src.error());
      auto right = source_rows(read, *src);
      if (!right) return std::unexpected(right.error());
      append_table_scope(combined, *src);
      sources.push_back(std::move(*src));
      JoinClause clause = j;
      if (auto st = prepare_on_condition(ctx, clause, sources, on_apply); !st) return std::unexpected(st.error());
      const EquiJoinKeys keys = extract_equi_join_keys(clause.on_clause.get(), combined, lw);
      JoinStepInput in;
      in.clause = &clause;
      in.combined = combined;
      in.keys = &keys;
      in.cancel = env.cancel;
      in.slots = &on_apply;
      auto joined = execute_join(std::move(rows), *right, in);
      if (!joined) return std::unexpected(joined.error());
      rows = std::move(*joined);
      continue;
    }
    if (auto st = apply_early_terms(early, rows, combined, env); !st) return std::unexpected(st.error());
    {
      const SourceScope left_scope = build_join_scope(sources);
      const ColumnMap left_map = ColumnMap::build(combined);
      if (auto plan = plan_keyed_lateral(ctx, j, left_scope, left_map)) {
        auto keyed = run_keyed_lateral(ctx, *plan, j, rows, left_map, env);
        if (!keyed) return std::unexpected(keyed.error());
        if (*keyed) {
          JoinSource lateral;
          lateral.qualifier = ascii_lowercase(j.subquery->alias);
          lateral.relation_name = j.subquery->alias;
          lateral.columns = std::move(plan->columns);
          append_table_scope(combined, lateral);
          sources.push_back(std::move(lateral));
          rows = std::move(**keyed);
          continue;
        }
      }
    }
    const SelectQuery& query = j.subquery->query;
    auto bound = bind_derived_query(ctx, build_join_scope(sources), query);
    if (!bound) return std::unexpected(std::move(bound.error()));
    const std::size_t reads_left = bound->captured.size();
    const SelectQuery probe = bind_left_values(*bound, gather_outer_values(bound->captured, std::vector<Value>(lw)));
    // A query over one table keyed by the left row, its items all
    // aggregates or none: its rows (or groups) are read once and each left
    // row probes them.
    std::optional<KeyedSubquery> keyed_rows;
    KeyedLookup lookup;
    if (reads_left > 0 && !rows.empty()) keyed_rows = plan_keyed_rows(ctx, *bound);
    // Run once when the query reads no outer value; else once per joined row.
    std::optional<QueryResult> shared;
    if (reads_left == 0 || rows.empty()) {
      auto r = statement_query_service().run_query(ctx, reads_left == 0 ? query : probe);
      if (!r) return std::unexpected(r.error());
      shared = std::move(*r);
    }
    JoinSource lateral;
    lateral.qualifier = ascii_lowercase(j.subquery->alias);
    lateral.relation_name = j.subquery->alias;
    RowTable out(lw);
    ColumnMap on_map;
    JoinClause on = j;
    SqlStatus described_ok;
    bool described = false;
    // The LATERAL columns are the query's output names, with its output collations.
    auto describe = [&](const QueryResult& q) {
      if (described) return;
      described = true;
      const OutputNaming naming = query_output_naming(ctx, query, q.columns);
      const std::vector<Collation>& collations = naming.collations;
      const std::vector<ColumnSpec>& named = naming.names;
      for (std::size_t i = 0; i < q.columns.size(); ++i) {
        ColumnSpec c;
        if (i < named.size()) {
          c.take_name_of(named[i]);
        } else {
          c.name = q.columns[i];
        }
        c.position = static_cast<std::uint16_t>(i);
        c.key_collation = collations[i];
        lateral.columns.push_back(std::move(c));
      }
      std::vector<ColumnSpec> with_lateral = combined;
      append_table_scope(with_lateral, lateral);
      if (j.on_clause) on_map = ColumnMap::build(with_lateral);
      out = RowTable(lw + lateral.columns.size());
      sources.push_back(lateral);
      described_ok = prepare_on_condition(ctx, on, sources, on_apply);
      sources.pop_back();
    };
    if (shared) describe(*shared);
    if (keyed_rows) {
      auto b = lookup.build(ctx, *keyed_rows);
      if (!b) return std::unexpected(b.error());
      if (*b) {
        describe(QueryResult{keyed_rows_names(*bound), {}});
      } else {
        keyed_rows.reset();
      }
    }
    if (!described_ok) return std::unexpected(described_ok.error());
    // A query run once, joined on one equality: the step of a plain join,
    // hashing the query's rows instead of testing every pair.
    const bool plain_kind = j.join_type == JoinKind::Inner || j.join_type == JoinKind::Left;
    if (shared && on.on_clause && plain_kind) {
      if (auto key = join_equi_key(*on.on_clause, build_join_scope(sources), lateral)) {
        const RowTable& right = shared->rows;
        EquiJoinKeys keys;
        keys.pairs.push_back({key->left_slot, key->right_column, true});
        keys.collations.push_back(key->collation);
        std::vector<ColumnSpec> with_lateral = combined;
        append_table_scope(with_lateral, lateral);
        JoinStepInput in;
        in.clause = &on;
        in.combined = with_lateral;
        in.keys = &keys;
        in.cancel = env.cancel;
        in.slots = &on_apply;
        auto joined = execute_join(std::move(rows), right, in);
        if (!joined) return std::unexpected(joined.error());
        rows = std::move(*joined);
        combined = std::move(with_lateral);
        sources.push_back(std::move(lateral));
        continue;
      }
    }
    EvalContext key_ctx;
    key_ctx.params = ctx.params;
    key_ctx.cancel = env.cancel;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (auto c = check_cancel_every_256(r, env.cancel); !c) return std::unexpected(c.error());
      QueryResult per_row;
      const QueryResult* inner = shared ? &*shared : nullptr;
      // The keyed answer: the matching rows, or for aggregates the left
      // row's group (the aggregates over no row without one); a row whose
      // key fails, or that meets several groups, runs the query for itself.
      bool probed = false;
      if (keyed_rows) {
        key_ctx.row = rows[r];
        auto found = lookup.probe_row(*keyed_rows, key_ctx);
        if (!found) return std::unexpected(std::move(found.error()));
        probed = *found;
      }
      if (!inner && !probed) {
        const SelectQuery for_row = bind_left_values(*bound, gather_outer_values(bound->captured, rows[r]));
        auto res = statement_query_service().run_query(ctx, for_row);
        if (!res) return std::unexpected(res.error());
        per_row = std::move(*res);
        inner = &per_row;
      }
      if (inner) describe(*inner);
      if (!described_ok) return std::unexpected(described_ok.error());
      bool matched = false;
      auto emit = [&](std::span<const Value> ir) -> SqlStatus {
        auto dst = out.append_row();
        for (std::size_t i = 0; i < lw; ++i) dst[i] = rows[r][i];
        for (std::size_t i = 0; i < ir.size() && lw + i < dst.size(); ++i) dst[lw + i] = ir[i];
        if (on.on_clause) {
          auto v = eval_over_row(*on.on_clause, dst, on_map, on_env);
          if (!v) return std::unexpected(v.error());
          if (!value_is_true(*v)) {
            out.pop_row();
            return {};
          }
        }
        matched = true;
        return {};
      };
      if (probed) {
        // The key's rows (the aggregates over no row for one group of
        // aggregates without a match), past OFFSET, up to LIMIT.
        const KeyedSubquery& k = *keyed_rows;
        const bool empty_group = k.aggregate && !k.grouped && lookup.matches.empty();
        const std::size_t count = empty_group ? 1 : lookup.matches.size();
        const auto first = static_cast<std::size_t>(std::min<std::int64_t>(k.offset, static_cast<std::int64_t>(count)));
        const std::size_t end =
            k.limit ? std::min(count, first + static_cast<std::size_t>(*k.limit)) : count;
        const std::size_t key_count = k.keys.pairs.size();
        for (std::size_t m = first; m < end; ++m) {
          std::span<const Value> ir =
              empty_group ? std::span<const Value>(lookup.empty_row)
                          : lookup.tuples.row(static_cast<std::size_t>(lookup.matches[m])).subspan(key_count);
          if (auto st = emit(ir); !st) return std::unexpected(st.error());
        }
      } else {
        for (std::span<const Value> ir : inner->rows) {
          if (auto st = emit(ir); !st) return std::unexpected(st.error());
        }
      }
      if (!matched && j.join_type == JoinKind::Left) {
        auto dst = out.append_row();
        for (std::size_t i = 0; i < lw; ++i) dst[i] = rows[r][i];
      }
    }
    append_table_scope(combined, lateral);
    sources.push_back(std::move(lateral));
    rows = std::move(out);
  }
  // A term applied early that reads other columns over the final row is
  // the whole statement's to judge: it runs again without early terms.
  if (!early_terms_still_hold(early, combined)) return run_lateral_select(ctx, stmt, read, env, false);
  SelectStmt rest = stmt;
  rest.joins.clear();
  rest.from_subquery = {};
  rest.from_json_table = {};
  rest.from_alias.reset();
  // Subqueries of the rest run once, or per joined row when they read it; a
  // grouped SELECT has them answered by the pipeline as over a plain join's
  // rows (per row inside aggregate arguments, per group elsewhere).
  CorrelatedApply apply(ctx);
  bool correlated = false;
  if (select_contains_subquery(rest)) {
    const SourceScope scope = build_join_scope(sources);
    const BoundQueryCallback run(statement_query_service(), ctx, ctx.params);
    if (auto st = bind_select_subqueries(ctx, rest, scope, apply, correlated, run); !st) {
      return std::unexpected(st.error());
    }
  }
  RowEvalEnv e = env;
  e.slots = correlated ? &apply : nullptr;
  return run_select_rows(rest, combined, std::move(rows), e, false);
}

}  // namespace

}  // namespace quorvel::sql
