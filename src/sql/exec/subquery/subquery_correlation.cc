/*
 * Splits the WHERE of a subquery over one relation into the equalities that tie it to an outer row
 * and the terms that do not, and turns the former into hash or lookup keys. try_key decides
 * whether a conjunct is a key; extract_equi_keys collects those that are, and
 * split_correlated_predicates sorts the rest, so both must be called with the same arguments.
 * resolve_key_columns then gives the inner positions, and correlation_key_value yields the probe
 * for an outer row. Name lookup follows SQL scoping throughout: an inner name hides an outer one.
 * The functions keep no state between calls.
 */
#include "sql/exec/subquery/subquery_correlation.h"

#include "sql/catalog/schema_cache.h"
#include "sql/catalog/volatile_calls.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/select/derived_table.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/session/statement_context.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

// Only the qualifier is lowercased for the table name test, so that test relies on name() being
// lowercase already. The table name matches even when the outer table has an alias, unlike in
// names_inner.
bool names_outer(std::string_view qualifier, const OuterTableRef& outer) {
  return ascii_lowercase(qualifier) == outer.table->name() ||
         (outer.alias && ascii_equal_ignore_case(*outer.alias, qualifier));
}

// With an alias, the bare table name no longer names the inner source.
bool names_inner(std::string_view qualifier, const TableSchema& inner, const std::optional<std::string>& alias) {
  return ascii_equal_ignore_case(qualifier, alias ? std::string_view(*alias) : std::string_view(inner.name()));
}

// Inner scope wins. With outer table t and inner `t AS u`, `t.x` reads the outer row because the
// alias hides the inner table name; with no alias on the inner t, the same `t.x` is an inner
// reference. For a qualified name only the qualifier is tested, not whether the column exists.
bool ref_reads_outer(const SubqueryColumnRef& r, const OuterTableRef& outer, const TableSchema& inner,
                     const std::optional<std::string>& alias) {
  if (!r.qualifier) return !schema_has_column(r.column, inner) && schema_has_column(r.column, *outer.table);
  return names_outer(*r.qualifier, outer) && !names_inner(*r.qualifier, inner, alias);
}

// The name of the inner column `e` is, when it is one.
std::optional<std::string> inner_column_name(const Expr& e, const TableSchema& inner,
                                             const std::optional<std::string>& alias) {
  if (auto* c = e.get_if<Expr::Column>()) {
    std::string name = ascii_lowercase(c->name);
    if (!schema_has_column(name, inner)) return std::nullopt;
    return name;
  }
  if (auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (!names_inner(q->table, inner, alias)) return std::nullopt;
    // Unlike a bare name, a qualified one is returned without checking that the column exists, so
    // a caller has to look it up before using it as a position.
    return ascii_lowercase(q->column);
  }
  return std::nullopt;
}

// The outer column position a reference reads, by the same name rules as
// the key equalities; none for an inner or unknown column.
std::optional<std::size_t> outer_ref_position(const Expr& e, const OuterTableRef& outer, const TableSchema& inner,
                                              const std::optional<std::string>& alias) {
  std::string name;
  if (auto* c = e.get_if<Expr::Column>()) {
    name = ascii_lowercase(c->name);
    // A bare name the inner table also has belongs to the inner table, even when the outer one has
    // a column of that name.
    if (schema_has_column(name, inner)) return std::nullopt;
  } else if (auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (!names_outer(q->table, outer) || names_inner(q->table, inner, alias)) return std::nullopt;
    name = ascii_lowercase(q->column);
  } else {
    return std::nullopt;
  }
  return table_column_named(*outer.table, name);
}

// Replaces every column reference by the outer row position it reads; false
// when one does not read the outer row.
bool outer_refs_to_positions(Expr& e, const OuterTableRef& outer, const TableSchema& inner,
                             const std::optional<std::string>& alias) {
  // Rewrites in place and stops at the first reference that fails, which can leave the tree half
  // rewritten. Call it on a copy that can be thrown away when the result is false.
  if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
    auto p = outer_ref_position(e, outer, inner, alias);
    if (!p) return false;
    // The collation travels with the position, since the column name it came from is lost and
    // comparison_collation later looks at the rewritten expression.
    e = Expr::InputRef{*p, outer.table->columns()[*p].key_collation};
    return true;
  }
  bool ok = true;
  for_each_child_expr(e, [&](Expr& c) { ok = ok && outer_refs_to_positions(c, outer, inner, alias); });
  return ok;
}

// `value = column` with `value` an expression over outer columns and
// constants and `column` an inner column: a key whose probe is the value
// computed per outer row. Its collation is the one the comparison itself
// uses (a COLLATE in the value included), so that TEXT keys match exactly
// the rows the comparison keeps.
std::optional<CorrelationKey> match_computed_key(const Expr& value, const Expr& column, bool value_on_left,
                                                 const OuterTableRef& outer, const TableSchema& inner,
                                                 const std::optional<std::string>& alias) {
  // A bare column is the business of match_correlation_key; if that refused it, it is no computed
  // key either.
  if (value.is<Expr::Column>() || value.is<Expr::QualifiedColumn>()) return std::nullopt;
  auto name = inner_column_name(column, inner, alias);
  // The second test catches a qualified name such as `i.nosuch`, which inner_column_name lets
  // through.
  if (!name || !table_column_named(inner, *name)) return std::nullopt;
  auto computed = compile_outer_row_expr(value, outer, inner, alias);
  if (!computed) return std::nullopt;
  const ColumnMap& inner_map = inner.column_map();
  // The operands are passed in the order they were written, because which side stands on the left
  // can decide the collation of the comparison.
  const Collation c = value_on_left ? comparison_collation(*computed->expr, column, inner_map)
                                    : comparison_collation(column, *computed->expr, inner_map);
  // The 0 is only a filler for the outer position: correlation_key_value looks at `computed` first
  // and never reads the position of such a key.
  return CorrelationKey{std::move(*name), 0, c == kNoCollation ? Collation::Binary : c, std::move(*computed)};
}

std::optional<CorrelationKey> try_key(const Expr& term, const OuterTableRef& outer, const TableSchema& inner,
                                      const std::optional<std::string>& alias, bool computed_keys) {
  auto* b = term.get_if<Expr::BinaryOp>();
  if (!b || b->op != BinaryOpKind::Eq) return std::nullopt;
  if (auto k = match_correlation_key(*b->left, *b->right, outer, inner, alias, true)) return k;
  if (auto k = match_correlation_key(*b->right, *b->left, outer, inner, alias, false)) return k;
  if (!computed_keys) return std::nullopt;
  if (auto k = match_computed_key(*b->left, *b->right, true, outer, inner, alias)) return k;
  return match_computed_key(*b->right, *b->left, false, outer, inner, alias);
}

}  // namespace

// Names are stored in lowercase, and a reference keeps its qualifier when it has one. The walk
// goes through child expressions only, so columns named inside the body of a nested subquery are
// not collected.
void collect_column_refs(const Expr& e, std::vector<SubqueryColumnRef>& out) {
  if (auto* c = e.get_if<Expr::Column>()) {
    out.push_back({ascii_lowercase(c->name), std::nullopt});
    return;
  }
  if (auto* q = e.get_if<Expr::QualifiedColumn>()) {
    out.push_back({ascii_lowercase(q->column), ascii_lowercase(q->table)});
    return;
  }
  for_each_child_expr(e, [&](const Expr& c) { collect_column_refs(c, out); });
}

bool schema_has_column(std::string_view name, const TableSchema& schema) {
  // Found once or more: a name several columns answer to is still the table's.
  return schema.column_map().find(name).has_value();
}

// Expects the outer column in `left` and the inner one in `right`; the caller swaps the operands
// to try the other way round. `written_order` tells whether `left` really stood on the left, which
// matters only for the choice of collation.
std::optional<CorrelationKey> match_correlation_key(const Expr& left, const Expr& right, const OuterTableRef& outer,
                                                    const TableSchema& inner, const std::optional<std::string>& alias,
                                                    bool written_order) {
  std::string outer_name, inner_name;
  if (auto* c = left.get_if<Expr::Column>()) {
    outer_name = ascii_lowercase(c->name);
    // Both tests are needed: a bare name found in the inner table is an inner reference, and one
    // found in neither table reads nothing this key could probe with.
    if (schema_has_column(outer_name, inner) || !schema_has_column(outer_name, *outer.table)) return std::nullopt;
  } else if (auto* q = left.get_if<Expr::QualifiedColumn>()) {
    if (!names_outer(q->table, outer) || names_inner(q->table, inner, alias)) return std::nullopt;
    outer_name = ascii_lowercase(q->column);
  } else {
    return std::nullopt;
  }
  if (auto* c = right.get_if<Expr::Column>()) {
    inner_name = ascii_lowercase(c->name);
    if (!schema_has_column(inner_name, inner)) return std::nullopt;
  } else if (auto* q = right.get_if<Expr::QualifiedColumn>()) {
    if (!names_inner(q->table, inner, alias)) return std::nullopt;
    inner_name = ascii_lowercase(q->column);
  } else {
    return std::nullopt;
  }
  // Qualified names have so far been matched by table only, so a missing column shows up here and
  // the term is then no key.
  auto op = table_column_named(*outer.table, outer_name);
  auto ip = table_column_named(inner, inner_name);
  if (!op || !ip) return std::nullopt;
  const Collation c = written_order ? outer.table->columns()[*op].key_collation : inner.columns()[*ip].key_collation;
  // The empty last member marks a plain key, whose probe is read straight from the outer row at
  // this position.
  return CorrelationKey{std::move(inner_name), *op, c, {}};
}

// Gives an expression that can be evaluated from the outer row alone, or none. Subqueries,
// aggregates and time-dependent calls are refused, as is a reference that does not read the outer
// row.
std::optional<OuterRowExpr> compile_outer_row_expr(const Expr& e, const OuterTableRef& outer,
                                                   const TableSchema& inner, const std::optional<std::string>& alias) {
  if (expr_contains_subquery(e) || expr_contains_aggregate(e, true) || expr_has_time_dependent_call(e)) {
    return std::nullopt;
  }
  std::vector<SubqueryColumnRef> refs;
  collect_column_refs(e, refs);
  // A constant is no correlation. In `i.a = 5` the 5 yields no key here, so
  // split_correlated_predicates keeps the term in the inner filter.
  if (refs.empty()) return std::nullopt;
  // The rewrite works on a copy, so a refusal halfway leaves the caller's expression as it was.
  auto rewritten = std::make_shared<Expr>(e);
  if (!outer_refs_to_positions(*rewritten, outer, inner, alias)) return std::nullopt;
  OuterRowExpr out;
  // An empty column map is enough, since the column references have all become positions by now.
  out.compiled = CompiledExpr::compile(*rewritten, ColumnMap::empty());
  out.expr = std::move(rewritten);
  return out;
}

SqlResult<Value> eval_outer_row_expr(const OuterRowExpr& e, std::span<const Value> outer_row, const EvalContext& env) {
  // The context is copied so that the settings of `env` still apply while its row and column names
  // are replaced; the positions in the expression index `outer_row`, not the row `env` came with.
  EvalContext ctx = env;
  ctx.row = outer_row;
  ctx.columns = &ColumnMap::empty();
  return e.compiled.eval(ctx);
}

SqlResult<Value> correlation_key_value(const CorrelationKey& key, std::span<const Value> outer_row,
                                       const EvalContext& env) {
  if (key.computed) return eval_outer_row_expr(key.computed, outer_row, env);
  // A row shorter than the planned position gives a plan error instead of a read past its end.
  if (key.outer_position >= outer_row.size()) {
    return sql_fail(SqlError::plan("correlated subquery reads outside the outer row"));
  }
  return outer_row[static_cast<std::size_t>(key.outer_position)];
}

// With `i.a = o.b AND i.c > 5 AND i.d < o.e`, the first term is a key and appears in neither
// output, the second goes to `inner_filter` and the third to `outer_terms`. `computed_keys` must
// equal the value given to extract_equi_keys: if only this call has it on, a computed equality is
// dropped from both results; if only the other has it on, the term is both a key and an outer
// term.
SplitPredicates split_correlated_predicates(const Expr* where, const OuterTableRef& outer, const TableSchema& inner,
                                            const std::optional<std::string>& alias, bool computed_keys) {
  SplitPredicates out;
  if (!where) return out;
  std::vector<Expr> inner_terms;
  for (const Expr* t : split_conjuncts(*where)) {
    if (try_key(*t, outer, inner, alias, computed_keys)) continue;
    std::vector<SubqueryColumnRef> refs;
    collect_column_refs(*t, refs);
    bool reads_outer = false;
    for (const SubqueryColumnRef& r : refs) reads_outer = reads_outer || ref_reads_outer(r, outer, inner, alias);
    (reads_outer ? out.outer_terms : inner_terms).push_back(*t);
  }
  // Without inner terms the filter stays unset, which means that no inner row is filtered out, not
  // that none passes.
  if (!inner_terms.empty()) out.inner_filter = conjoin_exprs(std::move(inner_terms));
  return out;
}

// Keys come out in the order of their conjuncts, and a repeated equality gives a repeated key.
std::vector<CorrelationKey> extract_equi_keys(const Expr* where, const OuterTableRef& outer, const TableSchema& inner,
                                              const std::optional<std::string>& alias, bool computed_keys) {
  std::vector<CorrelationKey> keys;
  if (!where) return keys;
  for (const Expr* t : split_conjuncts(*where)) {
    if (auto k = try_key(*t, outer, inner, alias, computed_keys)) keys.push_back(std::move(*k));
  }
  return keys;
}

// Entry i of the result belongs to key i, so probe values computed in key order line up with these
// columns. A single unknown column fails the whole call.
SqlResult<std::vector<KeyColumn>> resolve_key_columns(std::span<const CorrelationKey> keys, const TableSchema& inner) {
  std::vector<KeyColumn> out;
  out.reserve(keys.size());
  for (const CorrelationKey& k : keys) {
    auto p = table_column_named(inner, k.inner_column);
    if (!p) return sql_fail(SqlError::column_not_found(k.inner_column));
    out.push_back({*p, k.collation});
  }
  return out;
}

// For tuples that hold just the key columns, in key order: keys on inner columns 4 and 2 become
// columns 0 and 1. The collations are kept, so values compare as they did in the full row.
std::vector<KeyColumn> rebase_key_columns(std::span<const KeyColumn> keys) {
  std::vector<KeyColumn> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({i, keys[i].collation});
  return out;
}

// COLLATE wrappers, nested ones too, are peeled off to reach the column. Only its position is
// returned, so a caller that needs the written collation must take it from `item` itself.
SqlResult<std::size_t> resolve_in_subquery_column(const Expr& item, const TableSchema& inner) {
  const Expr* e = &item;
  while (auto* c = e->get_if<Expr::Collate>()) e = c->expr.get();
  auto p = resolve_column_reference(*e, inner.column_map());
  if (!p) return sql_fail(SqlError::unsupported("complex IN subquery column"));
  return *p;
}

namespace {

void bind_outer_in_place(Expr& e, std::span<const Value> row, const ColumnMap& outer_map, const ColumnMap& inner_map,
                         const OuterTableRef& outer) {
  // The value keeps the collation of the column it replaces, so that comparisons around it can
  // still follow that column. A position past the end of the row gives a default Value instead of
  // an out-of-range read.
  auto bound = [&](std::size_t k) {
    return Expr(Expr::BoundColumn{k < row.size() ? row[k] : Value(), outer_map.collation(k)});
  };
  if (auto* c = e.get_if<Expr::Column>()) {
    // An ambiguous inner name stays as it is.
    if (inner_map.find(c->name)) return;
    // A name the outer map does not know, or finds ambiguous, is left as written for later
    // evaluation to deal with.
    auto k = outer_map.find(c->name);
    if (k && *k != ColumnMap::kAmbiguous) e = bound(*k);
    return;
  }
  if (auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (!names_outer(q->table, outer)) return;
    auto k = outer_map.find(q->column);
    if (k && *k != ColumnMap::kAmbiguous) e = bound(*k);
    return;
  }
  // Subquery bodies stay as they are; the operands of IN and ANY are rewritten.
  for_each_child_expr(e, [&](Expr& c) { bind_outer_in_place(c, row, outer_map, inner_map, outer); });
}

}  // namespace

Expr bind_outer_values(const Expr& e, std::span<const Value> outer_row, const ColumnMap& outer_map,
                       const ColumnMap& inner_map, const OuterTableRef& outer) {
  // Binding a copy keeps the original with its outer names, so the same expression can be bound
  // again for the next outer row.
  Expr copy = e;
  bind_outer_in_place(copy, outer_row, outer_map, inner_map, outer);
  return copy;
}

// Accepts a single named source with only a WHERE and a select list. Joins, grouping, HAVING,
// ordering and limits are refused because they act on the subquery's rows as a whole, which is
// lost once its terms are taken apart.
bool select_is_flattenable(const SelectStmt& s) {
  if (s.from.empty() || s.from_subquery || s.from_args || s.from_json_table || !s.joins.empty() ||
      !s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset) {
    return false;
  }
  // Applied to the WHERE and to select items that are expressions; items of another form, such as
  // a star, are not looked into.
  auto clean = [](const Expr& e) { return !expr_contains_subquery(e) && !expr_has_time_dependent_call(e); };
  if (s.where_clause && !clean(*s.where_clause)) return false;
  for (const ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node); e && !clean(e->expr)) return false;
  }
  return true;
}

// True when the WHERE or the select list names a column of the outer row and the source is a
// stored table or a view; other clauses are not searched.
bool subquery_keyed_by_table(const SelectStmt& sub, const OuterTableRef& outer, const SchemaCache& schema) {
  // A CTE of the statement hides a table or view of the same name.
  if (sub.from.empty() || sub.from_subquery || find_cte_relation(sub.from)) return false;
  const TableSchema* inner = schema.get_table(sub.from);
  if (!inner && !schema.lookup_view(sub.from)) return false;
  // A view's columns are not known before it runs: only qualified references count.
  auto reads_outer = [&](const SubqueryColumnRef& r) {
    // For a view `inner` is null, so a bare name never counts as an outer reference there: it
    // might be one of the view's own columns.
    if (!r.qualifier) return inner && !schema_has_column(r.column, *inner) && schema_has_column(r.column, *outer.table);
    return names_outer(*r.qualifier, outer) &&
           !ascii_equal_ignore_case(*r.qualifier,
                                    sub.from_alias ? std::string_view(*sub.from_alias) : std::string_view(sub.from));
  };
  std::vector<SubqueryColumnRef> refs;
  if (sub.where_clause) collect_column_refs(*sub.where_clause, refs);
  for (const ProjectionItem& it : sub.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) collect_column_refs(e->expr, refs);
  }
  for (const SubqueryColumnRef& r : refs) {
    if (reads_outer(r)) return true;
  }
  return false;
}

// True when a conjunct reads the outer row without being a key, as `i.d < o.e` does. Hash keys
// alone then do not decide a match; such a term has to be tested against the outer row as well.
bool has_outer_reference_terms(const SelectStmt& sub, const OuterTableRef& outer, const TableSchema& inner) {
  return !split_correlated_predicates(sub.where_clause.get(), outer, inner, sub.from_alias).outer_terms.empty();
}

// Requires a stored table, not a view, and exactly one select item that is a bare or qualified
// column of `inner`. An expression or a COLLATE around the column is refused.
bool lookup_keyed_subquery_table(const SchemaCache& schema, const SelectStmt& sub, const TableSchema& inner) {
  if (!schema.get_table(sub.from) || !select_is_flattenable(sub) || sub.columns.size() != 1) return false;
  auto* e = std::get_if<ProjectionItem::Expr>(&sub.columns[0].node);
  if (!e) return false;
  if (e->expr.is<Expr::Column>()) return table_column_named(inner, e->expr.get_if<Expr::Column>()->name).has_value();
  if (auto* q = e->expr.get_if<Expr::QualifiedColumn>()) {
    // An alias hides the table name: for `FROM t AS u`, `u.x` passes and `t.x` does not.
    return ascii_equal_ignore_case(q->table,
                                   sub.from_alias ? std::string_view(*sub.from_alias) : std::string_view(sub.from)) &&
           table_column_named(inner, q->column).has_value();
  }
  return false;
}

SqlResult<TableSchema> table_schema_for_relation(std::string name, std::span<const ColumnSpec> columns) {
  // Positions are stored in 16 bits. With 65535 columns the last position is 65534, which still
  // fits.
  if (columns.size() > 65535) return sql_fail(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  TableSchema::Parts parts;
  parts.name = std::move(name);
  for (const ColumnSpec& c : columns) {
    // Builds a fresh column instead of copying `c`, so that attributes other than the name, type
    // and key collation stay at their defaults. The position is the count of columns already
    // added, so it matches the order of the values in a row.
    ColumnSpec plain;
    plain.take_name_of(c);  // a join's `t.x` is named `x`
    plain.name = ascii_lowercase(c.name);
    plain.show_source();
    plain.data_type = c.data_type;
    plain.key_collation = c.key_collation;
    plain.position = static_cast<std::uint16_t>(parts.columns.size());
    parts.columns.push_back(std::move(plain));
  }
  return TableSchema::create(std::move(parts));
}

// A table is preferred over a view of the same name. For a table the rows are left empty and the
// caller has to read them; a view is run here, since its columns are known only from its result,
// and its rows are handed over so that it need not run twice.
SqlResult<ResolvedRelation> resolve_relation_schema(StatementContext& ctx, std::string_view name_as_written) {
  const std::string lower = ascii_lowercase(name_as_written);
  if (const TableSchema* t = ctx.schema.get_table(lower)) return ResolvedRelation{*t, std::nullopt};
  const ViewDef* view = ctx.schema.lookup_view(lower);
  // The error carries the name as the user wrote it, not the lowercase form used for the lookup.
  if (!view) return sql_fail(SqlError::table_not_found(std::string(name_as_written)));
  // A keyed subquery reads the view as its only source.
  auto m = materialize_view(ctx, *view, true);
  if (!m) return std::unexpected(std::move(m.error()));
  auto schema = table_schema_for_relation(lower, m->columns);
  if (!schema) return std::unexpected(std::move(schema.error()));
  return ResolvedRelation{std::move(*schema), std::move(m->rows)};
}

}  // namespace quorvel::sql
