/*
 * Answers correlated EXISTS, IN and scalar subqueries by reading the inner relation once, hashing
 * it on the columns equated with the outer row, and probing it per outer row. For a WHERE clause,
 * the conjuncts that qualify filter the row table in place and the others are handed back to the
 * caller. A scalar subquery in a select list is replaced by a slot reference whose value is looked
 * up when the slot is read. Builders return an empty optional when a subquery does not qualify,
 * which is different from an error. Probes write into reused buffers, so a lookup serves one probe
 * at a time.
 */
#include "sql/exec/subquery/subquery_keyed.h"

#include "sql/catalog/schema_cache.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/eval/operators.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/row_source.h"
#include "sql/exec/select/select.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/window/window.h"
#include "sql/parser/placement.h"
#include "sql/session/statement_context.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

const core::CancelToken* cancel_of(const StatementContext& ctx) { return ctx.cancel; }

// Keeps, in order, the rows whose test answers true.
template <class Test>
SqlStatus retain_rows(RowTable& rows, const core::CancelToken* cancel, Test&& test) {
  // Rows are dropped only after all of them have been tested. The index given to the test is
  // therefore the original position, and a failing test leaves the table unchanged.
  std::vector<bool> keep(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto c = check_cancel_every_256(i, cancel); !c) return c;
    auto t = test(i, std::span<const Value>(rows.row(i)));
    if (!t) return std::unexpected(std::move(t.error()));
    keep[i] = *t;
  }
  rows.compact(keep);
  return {};
}

}  // namespace

// Keeps a row only if the filter is true for it; an evaluation error stops the pass before any row
// is removed.
SqlStatus keep_rows_where(RowTable& rows, const Expr& filter, const ColumnMap& columns, const RowEvalEnv& env) {
  return retain_rows(rows, env.cancel, [&](std::size_t, std::span<const Value> row) -> SqlResult<bool> {
    auto v = eval_over_row(filter, row, columns, env);
    if (!v) return std::unexpected(std::move(v.error()));
    return value_is_true(*v);
  });
}

namespace {

// The rows of a stored table that the inner-only predicate keeps, every column.
SqlResult<RowTable> read_inner_rows(StatementContext& ctx, const TableSchema& table, const SelectStmt& sub,
                                    const std::optional<Expr>& filter) {
  const ReadSource source{ctx.read_txn, ctx.write_txn, ctx.cancel};
  SelectStmt scan;
  // All columns are read, in schema order, so that positions resolved against the table's schema
  // also hold for these rows.
  scan.columns.push_back({ProjectionItem::AllColumns{}});
  scan.from = table.name();
  // The filter may qualify its columns with the subquery's alias, so the scan carries the same
  // alias.
  scan.from_alias = sub.from_alias;
  if (filter) scan.where_clause = Box<Expr>(*filter);
  auto r = collect_single_table_rows(source, table, scan, std::nullopt, ctx.params);
  if (!r) return std::unexpected(std::move(r.error()));
  // The scan reports whether it applied the filter itself. If it did not, the rows still include
  // ones the filter rejects, and they are removed here.
  if (filter && !r->where_applied) {
    if (auto st = keep_rows_where(r->rows, *filter, table.column_map(), RowEvalEnv{ctx.params, ctx.cancel}); !st) {
      return std::unexpected(st.error());
    }
  }
  return std::move(r->rows);
}

// Reads only the column position, so it suits keys that were extracted without computed ones, as
// the EXISTS and IN builders do.
std::vector<std::uint64_t> outer_positions_of(std::span<const CorrelationKey> keys) {
  std::vector<std::uint64_t> out;
  out.reserve(keys.size());
  for (const CorrelationKey& k : keys) out.push_back(k.outer_position);
  return out;
}

// Probe value i must belong to key i, so `positions` has to keep the order of the keys used to
// build the index.
void fill_probe(std::vector<Value>& probe, std::span<const Value> row, std::span<const std::uint64_t> positions) {
  probe.clear();
  for (std::uint64_t p : positions) probe.push_back(row[static_cast<std::size_t>(p)]);
}

// An alias hides the table name: for `FROM orders o`, the qualifier `o` matches and `orders` does
// not. Case is ignored.
bool names_subquery_source(const SelectStmt& sub, std::string_view qualifier) {
  return ascii_equal_ignore_case(qualifier,
                                 sub.from_alias ? std::string_view(*sub.from_alias) : std::string_view(sub.from));
}

// Needed by the EXISTS test: an aggregate without grouping returns a row even over no input, so
// the presence of matching inner rows would not answer such a subquery.
bool select_list_has_aggregate(const SelectStmt& sub) {
  for (const ProjectionItem& it : sub.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && expr_contains_aggregate(e->expr, false)) return true;
  }
  return false;
}

}  // namespace

// Reads the inner relation with its inner-only terms applied, then hashes it on the key columns.
// `keys` must come from the same WHERE without computed keys, because the split made here uses
// that setting too.
SqlResult<KeyedExistsSet> build_keyed_exists_set(StatementContext& ctx, const SelectStmt& sub,
                                                 std::span<const CorrelationKey> keys, const OuterTableRef& outer) {
  const core::CancelToken* cancel = cancel_of(ctx);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  auto rel = resolve_relation_schema(ctx, sub.from);
  if (!rel) return std::unexpected(std::move(rel.error()));
  KeyedExistsSet set;
  // The set keeps its own copy of the schema, since test_row_exists_keyed needs the column map to
  // evaluate the remaining outer terms.
  set.inner_schema = std::move(rel->schema);
  const TableSchema& inner = *set.inner_schema;
  SplitPredicates split = split_correlated_predicates(sub.where_clause.get(), outer, inner, sub.from_alias);
  RowTable rows;
  if (rel->view_rows) {
    rows = std::move(*rel->view_rows);
    // A view's rows arrive already computed and unfiltered by this subquery, so its inner-only
    // terms are applied to them here.
    if (split.inner_filter) {
      if (auto st = keep_rows_where(rows, *split.inner_filter, inner.column_map(), RowEvalEnv{ctx.params, cancel});
          !st) {
        return std::unexpected(st.error());
      }
    }
  } else {
    auto r = read_inner_rows(ctx, inner, sub, split.inner_filter);
    if (!r) return std::unexpected(std::move(r.error()));
    rows = std::move(*r);
  }
  set.outer_terms = std::move(split.outer_terms);
  auto key_columns = resolve_key_columns(keys, inner);
  if (!key_columns) return std::unexpected(std::move(key_columns.error()));
  // The error is only an initial value; both branches below replace it before it is read.
  SqlResult<HashedRowSet> built = std::unexpected(SqlError::interrupted());
  // When no other term reads the outer row, the key alone decides, so one tuple per distinct key
  // is enough. The tuples hold key i in column i, hence the rebased positions. With outer terms
  // left, whole rows are kept because those terms may read any inner column.
  if (set.outer_terms.empty()) {
    auto tuples = collect_distinct_key_tuples(rows, *key_columns, cancel);
    if (!tuples) return std::unexpected(std::move(tuples.error()));
    built = build_hashed_row_set(std::move(*tuples), rebase_key_columns(*key_columns), cancel);
  } else {
    built = build_hashed_row_set(std::move(rows), *key_columns, cancel);
  }
  if (!built) return std::unexpected(std::move(built.error()));
  set.probe_index = std::move(*built);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  return set;
}

// Comparing with `negated` flips the answer for NOT EXISTS: nothing found gives false != true, so
// the row is kept. A NULL key never matches, so its row fails EXISTS and passes NOT EXISTS.
SqlResult<bool> test_row_exists_keyed(std::span<const Value> row, KeyedExistsSet& set,
                                      std::span<const std::uint64_t> outer_positions, const ColumnMap& outer_map,
                                      const OuterTableRef& outer, bool negated, const core::CancelToken* cancel,
                                      KeyedProbeScratch& scratch) {
  fill_probe(scratch.probe, row, outer_positions);
  if (set.outer_terms.empty()) {
    auto found = probe_hashed_row_set(set.probe_index, scratch.probe, cancel);
    if (!found) return found;
    return *found != negated;
  }
  HashedRowSet& s = set.probe_index;
  // The key match narrows the inner rows to candidates, and the remaining terms are then tested on
  // those alone.
  if (auto st = find_matching_inner_rows(s.index, s.rows, scratch.probe, cancel, scratch.matches); !st) {
    return std::unexpected(st.error());
  }
  auto found = exists_matching_candidate(set.outer_terms, set.inner_schema->column_map(), s.rows, scratch.matches, row,
                                         outer_map, outer, cancel);
  if (!found) return found;
  return *found != negated;
}

// Takes the collation written in the item first, then the one the expression implies, and finally
// the key collation of the column. A select list whose first item is not an expression, such as
// `*`, is refused as unsupported.
SqlResult<Collation> in_subquery_value_collation(std::span<const ProjectionItem> items, const TableSchema& inner) {
  auto* e = items.empty() ? nullptr : std::get_if<ProjectionItem::Expr>(&items[0].node);
  if (!e) return sql_fail(SqlError::unsupported("complex IN subquery column"));
  auto pos = resolve_in_subquery_column(e->expr, inner);
  if (!pos) return std::unexpected(std::move(pos.error()));
  Collation c = expr_explicit_collation(e->expr);
  if (c == kNoCollation) c = expr_implicit_collation(e->expr, inner.column_map());
  if (c == kNoCollation) c = inner.columns()[*pos].key_collation;
  return c;
}

// Builds tuples of key values followed by the IN value, then indexes them. Terms that read the
// outer row beyond the keys are not applied here, so the caller must have ruled them out, as
// build_in_probe does.
SqlResult<KeyedInSet> build_keyed_in_set(StatementContext& ctx, const SelectStmt& sub,
                                         std::span<const CorrelationKey> keys, const OuterTableRef& outer,
                                         Collation value_collation) {
  const core::CancelToken* cancel = cancel_of(ctx);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  const TableSchema* table = ctx.schema.get_table(ascii_lowercase(sub.from));
  if (!table) return sql_fail(SqlError::table_not_found(sub.from));
  auto* item = sub.columns.empty() ? nullptr : std::get_if<ProjectionItem::Expr>(&sub.columns[0].node);
  if (!item) return sql_fail(SqlError::unsupported("complex IN subquery column"));
  auto out_pos = resolve_in_subquery_column(item->expr, *table);
  if (!out_pos) return std::unexpected(std::move(out_pos.error()));
  SplitPredicates split = split_correlated_predicates(sub.where_clause.get(), outer, *table, sub.from_alias);
  auto rows = read_inner_rows(ctx, *table, sub, split.inner_filter);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto key_columns = resolve_key_columns(keys, *table);
  if (!key_columns) return std::unexpected(std::move(key_columns.error()));
  std::vector<Collation> collations;
  for (const KeyColumn& k : *key_columns) collations.push_back(k.collation);
  std::vector<KeyColumn> tuple_columns = *key_columns;
  // The value goes last because index_keyed_in_set takes the column after the k keys as the value.
  tuple_columns.push_back({*out_pos, value_collation});
  // Repeated values of one key do not change an IN answer, so duplicates are dropped before the
  // three indexes are built.
  auto tuples = collect_distinct_key_tuples(*rows, tuple_columns, cancel);
  if (!tuples) return std::unexpected(std::move(tuples.error()));
  return index_keyed_in_set(std::move(*tuples), collations, value_collation, cancel);
}

// Tells whether the subquery has any row for this key, whatever its value, including NULL.
SqlResult<bool> keyed_in_prefix_found(KeyedInSet& set, std::span<const Value> probe, const core::CancelToken* cancel) {
  return probe_hashed_row_index(set.prefix_index, set.rows, probe, cancel);
}

// Expects `probe` to hold just the key values and the key to have at least one inner row. If the
// key's values are 5 and NULL, then 5 IN is true, 7 IN is not true, and 7 NOT IN is unknown, so
// that row is dropped.
SqlResult<bool> keyed_in_value_answer(KeyedInSet& set, std::vector<Value>& probe, const Value& x, bool negated,
                                      const core::CancelToken* cancel) {
  // Against a non-empty result, a NULL operand makes both IN and NOT IN unknown, and an unknown
  // condition keeps no row.
  if (x.is_null()) return false;
  probe.push_back(x);
  auto found = probe_hashed_row_index(set.value_index, set.rows, probe, cancel);
  // The operand is removed before the result is looked at, so that the probe is back to its key
  // values for the NULL lookup below and after a failure.
  probe.pop_back();
  if (!found) return found;
  if (*found) return !negated;
  if (!negated) return false;
  // NOT IN is unknown when the subquery yields a NULL for this key.
  auto null_found = probe_hashed_row_index(set.null_value_index, set.rows, probe, cancel);
  if (!null_found) return null_found;
  return !*null_found;
}

SqlResult<bool> test_row_in_keyed_set(std::span<const Value> row, KeyedInSet& set, std::vector<Value>& probe,
                                      std::span<const std::uint64_t> outer_positions, const Expr& left, bool negated,
                                      const ColumnMap& outer_map, const RowEvalEnv& env) {
  fill_probe(probe, row, outer_positions);
  auto any = keyed_in_prefix_found(set, probe, env.cancel);
  if (!any) return any;
  // An empty result makes IN false and NOT IN true even for a NULL operand. That is why the key is
  // probed first, and the operand is not evaluated at all in this case.
  if (!*any) return negated;
  auto x = eval_over_row(left, row, outer_map, env);
  if (!x) return std::unexpected(std::move(x.error()));
  return keyed_in_value_answer(set, probe, *x, negated, env.cancel);
}

namespace {

// Every column an expression names is a column of the subquery's own table.
bool reads_only_inner(const Expr& e, const SelectStmt& sub, const TableSchema& inner) {
  // Columns inside nested subqueries are not collected, so a true answer does not cover them. The
  // classifier rules such subqueries out with separate tests.
  std::vector<SubqueryColumnRef> refs;
  collect_column_refs(e, refs);
  for (const SubqueryColumnRef& r : refs) {
    // The qualifier is tested before the name, because a column of the outer table may share its
    // name with an inner one. An unqualified name that the inner table has counts as inner.
    if (r.qualifier && !names_subquery_source(sub, *r.qualifier)) return false;
    if (!schema_has_column(r.column, inner)) return false;
  }
  return true;
}

// A LIMIT or OFFSET that reads no row and runs no subquery.
bool constant_count(const Box<Expr>& e) {
  // A clause that is not written counts as constant, so the caller need not test for it.
  if (!e) return true;
  std::vector<SubqueryColumnRef> refs;
  collect_column_refs(*e, refs);
  return refs.empty() && !expr_contains_subquery(*e);
}

// Negative counts become 0, which also keeps the conversion to unsigned from turning -1 into a
// huge number.
SqlResult<std::uint64_t> count_value(const Expr& e, const RowEvalEnv& env) {
  auto v = eval_integer_expr(e, env);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
}

// The inner table of a keyed scalar subquery and the keys tying it to the
// outer row, when the subquery qualifies.
struct ScalarCandidate {
  // Points at the schema cache's table, which the candidate does not own.
  const TableSchema* inner = nullptr;
  ScalarSubqueryKind kind;
  std::vector<CorrelationKey> keys;
  // Conditions over the outer row alone; all must be true before the key is probed.
  std::vector<OuterRowExpr> guards;
};

// Decides from the statement and the schema alone and reads no rows. For `WHERE t.a = o.a AND
// o.flag = 1`, the result is a key on `a` and a guard `o.flag = 1`. Adding `t.b > o.b` makes the
// guard compilation fail, so the subquery does not qualify.
std::optional<ScalarCandidate> keyed_scalar_candidate(const SelectStmt& sub, const OuterTableRef& outer,
                                                      const SchemaCache& schema) {
  if (!subquery_keyed_by_table(sub, outer, schema)) return std::nullopt;
  ScalarCandidate c;
  c.inner = schema.get_table(ascii_lowercase(sub.from));
  // The FROM may name a view, which passes the test above but has no stored table to look up.
  if (!c.inner) return std::nullopt;
  c.kind = classify_keyed_scalar_subquery(sub, *c.inner);
  if (c.kind.kind == ScalarSubqueryKind::Kind::NotEligible) return std::nullopt;
  // The lookup computes each outer row's probe, so a key may be computed
  // from the outer row as well as read from one of its columns.
  c.keys = extract_equi_keys(sub.where_clause.get(), outer, *c.inner, sub.from_alias, true);
  if (c.keys.empty()) return std::nullopt;
  // A term over the outer row alone is a condition the row must meet to
  // have any inner row; a term reading both rows rules the lookup out.
  SplitPredicates split = split_correlated_predicates(sub.where_clause.get(), outer, *c.inner, sub.from_alias, true);
  for (const Expr& t : split.outer_terms) {
    auto guard = compile_outer_row_expr(t, outer, *c.inner, sub.from_alias);
    if (!guard) return std::nullopt;
    c.guards.push_back(std::move(*guard));
  }
  return c;
}

}  // namespace

// Sorts a subquery into aggregate, plain or not eligible. The early returns hand back the default
// kind, so a new condition that disqualifies a subquery only has to return `out`.
ScalarSubqueryKind classify_keyed_scalar_subquery(const SelectStmt& sub, const TableSchema& inner) {
  ScalarSubqueryKind out;
  if (sub.distinct || sub.columns.size() != 1) return out;
  auto* item = std::get_if<ProjectionItem::Expr>(&sub.columns[0].node);
  if (!item || expr_contains_window_function(item->expr) || !reads_only_inner(item->expr, sub, inner)) return out;
  // Ordering and limits are applied per key by the lookup; the rest must be flat.
  SelectStmt body = sub;
  // select_is_flattenable refuses ordering and limits, so they are cleared on a copy and checked
  // separately below against the original statement.
  body.order_by.clear();
  body.limit = {};
  body.offset = {};
  if (!select_is_flattenable(body)) return out;
  if (expr_contains_aggregate(item->expr, false)) {
    // An aggregate yields one row, which LIMIT 0 or OFFSET 1 would remove. The lookup reads these
    // clauses only for the plain kind, so an aggregate that has them is refused.
    if (!sub.order_by.empty() || sub.limit || sub.offset) return out;
    out.kind = ScalarSubqueryKind::Kind::Aggregate;
    return out;
  }
  // The order is computed once for the whole inner relation, so its expressions must not depend on
  // the outer row.
  for (const OrderByItem& o : sub.order_by) {
    // An ordinal would name another column of the lookup's rows.
    if (o.expr.is<Expr::Literal>() || !reads_only_inner(o.expr, sub, inner) || expr_contains_subquery(o.expr)) {
      return out;
    }
  }
  // LIMIT and OFFSET are evaluated once when the lookup is built and then used for all outer rows,
  // so they may not vary by row.
  if (!constant_count(sub.limit) || !constant_count(sub.offset)) return out;
  out.kind = ScalarSubqueryKind::Kind::Plain;
  return out;
}

// Rewrites the subquery to return its keys along with its value, runs it once and hashes the
// result. `(SELECT max(x) FROM t WHERE t.a = o.a AND t.b > 0)` runs as `SELECT a, max(x) FROM t
// WHERE b > 0 GROUP BY a`. Conditions on the outer row alone are not part of that query;
// build_scalar_lookup adds them as guards.
SqlResult<ScalarSubqueryLookup> build_scalar_subquery_lookup(StatementContext& ctx, const SelectStmt& sub,
                                                             std::span<const CorrelationKey> keys,
                                                             const OuterTableRef& outer,
                                                             const ScalarSubqueryKind& kind) {
  const core::CancelToken* cancel = cancel_of(ctx);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  const TableSchema* table = ctx.schema.get_table(ascii_lowercase(sub.from));
  if (!table) return sql_fail(SqlError::table_not_found(sub.from));
  const RowEvalEnv env{ctx.params, cancel};
  const bool aggregate = kind.kind == ScalarSubqueryKind::Kind::Aggregate;
  ScalarSubqueryLookup lookup;
  // The keys fill the first columns of the result, so this count is also the column index of the
  // subquery's value.
  lookup.key_count = keys.size();
  if (aggregate) {
    // The aggregate over no row answers the keys without inner rows.
    SelectStmt none;
    none.columns = sub.columns;
    none.from = sub.from;
    none.from_alias = sub.from_alias;
    // Running the select list over an empty table gives each aggregate's own answer for no input:
    // count(*) gives 0 and max(x) gives NULL.
    auto empty = run_select_rows(none, table->columns(), RowTable(table->columns().size()), env, true);
    if (!empty) return std::unexpected(std::move(empty.error()));
    if (!empty->rows.empty() && !empty->rows[0].empty()) lookup.empty_value = std::move(empty->rows[0][0]);
  } else {
    // The counts are stored rather than put into the query, because they limit the rows of one key
    // and not the whole result.
    if (sub.offset) {
      auto o = count_value(*sub.offset, env);
      if (!o) return std::unexpected(std::move(o.error()));
      lookup.offset = *o;
    }
    if (sub.limit) {
      auto l = count_value(*sub.limit, env);
      if (!l) return std::unexpected(std::move(l.error()));
      lookup.limit = *l;
    }
  }
  SelectStmt q;
  for (const CorrelationKey& k : keys) q.columns.push_back({ProjectionItem::Expr{Expr::Column{k.inner_column}, {}}});
  for (const ProjectionItem& it : sub.columns) q.columns.push_back(it);
  q.from = sub.from;
  q.from_alias = sub.from_alias;
  // Computed keys must be enabled here as they were when the keys were extracted, so that both
  // calls divide the WHERE terms alike.
  SplitPredicates split = split_correlated_predicates(sub.where_clause.get(), outer, *table, sub.from_alias, true);
  if (split.inner_filter) q.where_clause = Box<Expr>(std::move(*split.inner_filter));
  if (aggregate) {
    // One group per key as the probe compares it: under the key's collation.
    for (const CorrelationKey& k : keys) {
      Expr column = Expr::Column{k.inner_column};
      const auto p = table_column_named(*table, k.inner_column);
      // Grouping under a different collation than the comparison could split one key in two. If
      // the column tells 'A' from 'a' but the comparison does not, a probe would match both groups
      // and fail with too many rows. The COLLATE is added only where the two differ.
      if (p && table->columns()[*p].key_collation != k.collation) {
        column = Expr::Collate{Box<Expr>(std::move(column)), k.collation};
      }
      q.group_by.push_back(std::move(column));
    }
  } else {
    // The whole inner result in the subquery's order: each key's rows keep it.
    q.order_by = sub.order_by;
  }
  auto result = execute_select(ctx, q);
  if (!result) return std::unexpected(std::move(result.error()));
  lookup.rows = std::move(result->rows);
  std::vector<KeyColumn> key_columns;
  // Key i is output column i of the rewritten query, not its position in the stored table.
  for (std::size_t i = 0; i < keys.size(); ++i) key_columns.push_back({i, keys[i].collation});
  auto index = build_hashed_row_index(lookup.rows, key_columns, std::nullopt, cancel);
  if (!index) return std::unexpected(std::move(index.error()));
  lookup.index = std::move(*index);
  lookup.probe.reserve(keys.size());
  return lookup;
}

// Finds the inner rows that match one outer row and applies OFFSET and LIMIT to them. No remaining
// row gives the stored empty value, and more than one is an error. The guards and keys must come
// from the same candidate as the lookup.
SqlResult<Value> scalar_lookup_value(ScalarSubqueryLookup& lookup, std::span<const Value> row,
                                     std::span<const CorrelationKey> keys, const EvalContext& env) {
  // Without inner rows nothing is computed: the per-row run would not have
  // evaluated the keys or conditions either (nor failed on them).
  if (lookup.rows.empty()) return lookup.empty_value;
  // A guard that is not true means the subquery has no inner row for this outer row, so the keys
  // are not computed.
  for (const OuterRowExpr& g : lookup.guards) {
    auto met = eval_outer_row_expr(g, row, env);
    if (!met) return std::unexpected(std::move(met.error()));
    if (!value_is_true(*met)) return lookup.empty_value;
  }
  lookup.probe.clear();
  // Values are pushed in key order, matching the index's columns. A key is either read from the
  // row or computed from it.
  for (const CorrelationKey& k : keys) {
    auto v = correlation_key_value(k, row, env);
    if (!v) return std::unexpected(std::move(v.error()));
    lookup.probe.push_back(std::move(*v));
  }
  if (auto st = find_matching_inner_rows(lookup.index, lookup.rows, lookup.probe, env.cancel, lookup.matches); !st) {
    return std::unexpected(st.error());
  }
  const std::size_t n = lookup.matches.size();
  // With 3 matches, OFFSET 1 and LIMIT 1, `first` is 1 and `left` goes from 2 to 1, so the second
  // match is returned. With OFFSET 5, `first` is capped at 3 and `left` is 0, which avoids an
  // unsigned underflow.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(lookup.offset, n));
  std::size_t left = n - first;
  if (lookup.limit) left = static_cast<std::size_t>(std::min<std::uint64_t>(left, *lookup.limit));
  if (left == 0) return lookup.empty_value;
  // Checked after the limits, so a subquery with LIMIT 1 does not fail here however many rows its
  // key has.
  if (left > 1) return sql_fail(SqlError::subquery_multiple_rows());
  return lookup.rows.row(static_cast<std::size_t>(lookup.matches[first]))[lookup.key_count];
}

// Value i belongs to row i, so the caller must use the values before it removes or reorders rows.
SqlResult<std::vector<Value>> lookup_scalar_subquery_values(ScalarSubqueryLookup& lookup, const RowTable& rows,
                                                            std::span<const CorrelationKey> keys,
                                                            const EvalContext& env) {
  const core::CancelToken* cancel = env.cancel;
  std::vector<Value> values;
  values.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto c = check_cancel_every_256(i, cancel); !c) return std::unexpected(c.error());
    auto v = scalar_lookup_value(lookup, rows.row(i), keys, env);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  return values;
}

SqlResult<std::optional<KeyedScalar>> build_scalar_lookup(StatementContext& ctx, const SelectStmt& sub,
                                                          const OuterTableRef& outer) {
  auto c = keyed_scalar_candidate(sub, outer, ctx.schema);
  if (!c) return std::optional<KeyedScalar>();
  auto lookup = build_scalar_subquery_lookup(ctx, sub, c->keys, outer, c->kind);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  // The builder does not see the outer-only conditions. Without this step the lookup would return
  // values for outer rows that fail them.
  lookup->guards = std::move(c->guards);
  // The keys are kept beside the lookup because probing needs them again, to take or compute the
  // values from the outer row.
  return std::optional<KeyedScalar>(KeyedScalar{std::move(c->keys), std::move(*lookup)});
}

// A test of the plan only: it builds no lookup. It finds a subquery on the right of a comparison
// that is an AND term of the WHERE, so one under OR or on the left side is not reported.
bool where_compares_scalar_subquery(const SelectStmt& stmt, const OuterTableRef& outer, const SchemaCache& schema) {
  if (!stmt.where_clause) return false;
  for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
    auto* b = conjunct->get_if<Expr::BinaryOp>();
    if (!b || !is_comparison_op(b->op) || expr_contains_subquery(*b->left)) continue;
    auto* sq = b->right->get_if<Expr::ScalarSubquery>();
    if (sq && keyed_scalar_candidate(*sq->subquery, outer, schema)) return true;
  }
  return false;
}

namespace {

// `SELECT (subquery)` with nothing else (no FROM, filter, grouping, order,
// limit or DISTINCT) gives one row holding the subquery's value: as a scalar
// subquery it is that subquery. The innermost such body; `s` itself when it
// is no wrapper.
const SelectStmt& unwrap_scalar_select(const SelectStmt& s) {
  const SelectStmt* body = &s;
  for (;;) {
    // A FROM, filter, limit or other clause could add, drop or change rows, so the descent stops
    // at the first body that has one. The reference returned points into the caller's statement,
    // which must outlive it.
    const SelectStmt& b = *body;
    if (b.columns.size() != 1 || !b.from.empty() || b.from_subquery || b.from_args || b.from_json_table ||
        !b.joins.empty() || b.distinct || b.where_clause || !b.order_by.empty() || b.limit || b.offset ||
        !b.group_by.empty() || b.having) {
      return b;
    }
    const auto* item = std::get_if<ProjectionItem::Expr>(&b.columns[0].node);
    const auto* inner = item ? item->expr.get_if<Expr::ScalarSubquery>() : nullptr;
    if (!inner) return b;
    body = inner->subquery.get();
  }
}

}  // namespace

// Returns true once the item reads from a lookup slot. On false or an error the item is unchanged,
// and after false it has to be evaluated some other way.
SqlResult<bool> ScalarItemLookups::rewrite_scalar_item(StatementContext& ctx, ProjectionItem::Expr& item,
                                                       const OuterTableRef& outer) {
  auto* sq = item.expr.get_if<Expr::ScalarSubquery>();
  if (!sq) return false;
  auto keyed = build_scalar_lookup(ctx, unwrap_scalar_select(*sq->subquery), outer);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  if (!*keyed) return false;
  lookups_.push_back(std::move(**keyed));
  // Slots follow the order of insertion: the first lookup gets kSlotBase, the second kSlotBase +
  // 1. Lookups must therefore not be removed or reordered while rewritten items exist.
  Expr rewritten = Expr::InputRef{kSlotBase + lookups_.size() - 1, std::nullopt};
  // The output name is worked out from the old expression, so this has to happen before the
  // expression is replaced.
  item.alias = preserved_output_name(item.alias, item.expr, rewritten);
  item.expr = std::move(rewritten);
  return true;
}

std::optional<SqlResult<Value>> ScalarItemLookups::slot_value(std::size_t slot, const EvalContext& ctx) const {
  // The lower bound is tested first because the subtraction is unsigned and would wrap. A slot
  // outside this object's range goes to the next provider, if there is one.
  if (slot < kSlotBase || slot - kSlotBase >= lookups_.size()) {
    return next_ ? next_->slot_value(slot, ctx) : std::nullopt;
  }
  KeyedScalar& k = lookups_[slot - kSlotBase];
  // The key positions refer to the outer table, so `ctx.row` must be a row in that layout. The
  // call also writes the lookup's probe and match buffers, although this method is const.
  return scalar_lookup_value(k.lookup, ctx.row, k.keys, ctx);
}

bool keyed_exists_candidate(const Expr::Exists& e, const OuterTableRef& outer, const SchemaCache& schema) {
  const SelectStmt& sub = *e.subquery;
  return select_is_flattenable(sub) && !select_list_has_aggregate(sub) && subquery_keyed_by_table(sub, outer, schema);
}

// Looks only at the operand and the FROM; build_in_probe makes the remaining checks.
bool keyed_in_candidate(const Expr::InSubquery& e, const OuterTableRef& outer, const SchemaCache& schema) {
  // An operand holding a subquery of its own is left to the row-by-row road.
  return !expr_contains_subquery(*e.expr) && subquery_keyed_by_table(*e.subquery, outer, schema);
}

SqlResult<std::optional<ExistsFilter>> build_exists_probe(StatementContext& ctx, const Expr::Exists& x,
                                                          const OuterTableRef& outer) {
  if (!keyed_exists_candidate(x, outer, ctx.schema)) return std::optional<ExistsFilter>();
  const SelectStmt& sub = *x.subquery;
  auto rel = resolve_relation_schema(ctx, sub.from);
  if (!rel) return std::unexpected(std::move(rel.error()));
  std::vector<CorrelationKey> keys = extract_equi_keys(sub.where_clause.get(), outer, rel->schema, sub.from_alias);
  // Without an equality there is nothing to hash on, so the subquery is reported as not keyed
  // rather than as an error.
  if (keys.empty()) return std::optional<ExistsFilter>();
  auto set = build_keyed_exists_set(ctx, sub, keys, outer);
  if (!set) return std::unexpected(std::move(set.error()));
  return std::optional<ExistsFilter>(ExistsFilter{std::move(*set), outer_positions_of(keys), x.negated});
}

SqlResult<std::optional<InFilter>> build_in_probe(StatementContext& ctx, const Expr::InSubquery& in,
                                                  const OuterTableRef& outer) {
  // Only a stored table answers a keyed IN: a view is not run for it.
  if (!keyed_in_candidate(in, outer, ctx.schema) || !ctx.schema.get_table(in.subquery->from)) {
    return std::optional<InFilter>();
  }
  const SelectStmt& sub = *in.subquery;
  auto rel = resolve_relation_schema(ctx, sub.from);
  if (!rel) return std::unexpected(std::move(rel.error()));
  const TableSchema& inner = rel->schema;
  std::vector<CorrelationKey> keys = extract_equi_keys(sub.where_clause.get(), outer, inner, sub.from_alias);
  // The IN set stores only key and value columns, so a further term that reads the outer row could
  // not be evaluated at probe time. Such a subquery is declined here.
  if (keys.empty() || !lookup_keyed_subquery_table(ctx.schema, sub, inner) ||
      has_outer_reference_terms(sub, outer, inner)) {
    return std::optional<InFilter>();
  }
  // The left operand's collation comes first, written before implied, and the subquery's column
  // decides only when the operand has none. The same choice is then used to index the values.
  Collation c = expr_explicit_collation(*in.expr);
  if (c == kNoCollation) c = expr_implicit_collation(*in.expr, outer.table->column_map());
  if (c == kNoCollation) {
    auto v = in_subquery_value_collation(sub.columns, inner);
    if (!v) return std::unexpected(std::move(v.error()));
    c = *v;
  }
  auto set = build_keyed_in_set(ctx, sub, keys, outer, c);
  if (!set) return std::unexpected(std::move(set.error()));
  return std::optional<InFilter>(InFilter{std::move(*set), outer_positions_of(keys), *in.expr, in.negated});
}

namespace {

// The tests of one WHERE conjunct over the rows; false when it is not keyed.
class KeyedConjunct {
 public:
  // Keeps references to the context, the outer table and the rows, so all three must outlive this
  // object.
  KeyedConjunct(StatementContext& ctx, const OuterTableRef& outer, RowTable& rows)
      : ctx_(ctx), outer_(outer), rows_(rows), map_(outer.table->column_map()), env_{ctx.params, ctx.cancel} {}

  // True means the rows have been filtered and the conjunct is settled. False means it was not
  // handled and the rows are as they were, so the caller must still evaluate it.
  SqlResult<bool> apply(const Expr& conjunct) {
    if (auto* x = conjunct.get_if<Expr::Exists>()) return exists(*x);
    if (auto* in = conjunct.get_if<Expr::InSubquery>()) return in_subquery(*in);
    if (auto* b = conjunct.get_if<Expr::BinaryOp>(); b && b->right->is<Expr::ScalarSubquery>()) {
      return comparison(*b);
    }
    return false;
  }

 private:
  SqlResult<bool> exists(const Expr::Exists& x) {
    auto filter = build_exists_probe(ctx_, x, outer_);
    // Separates a failed build, passed on as an error, from an empty filter, which means the
    // conjunct is not keyed.
    if (!filter || !*filter) return filter ? SqlResult<bool>(false) : std::unexpected(std::move(filter.error()));
    ExistsFilter& f = **filter;
    KeyedProbeScratch scratch;
    return retain([&](std::span<const Value> row) {
      return test_row_exists_keyed(row, f.set, f.key_positions, map_, outer_, f.negated, ctx_.cancel, scratch);
    });
  }

  SqlResult<bool> in_subquery(const Expr::InSubquery& in) {
    auto filter = build_in_probe(ctx_, in, outer_);
    if (!filter || !*filter) return filter ? SqlResult<bool>(false) : std::unexpected(std::move(filter.error()));
    InFilter& f = **filter;
    std::vector<Value> probe;
    // The extra place is for the operand that keyed_in_value_answer appends behind the keys.
    probe.reserve(f.key_positions.size() + 1);
    return retain([&](std::span<const Value> row) {
      return test_row_in_keyed_set(row, f.set, probe, f.key_positions, f.left, f.negated, map_, env_);
    });
  }

  SqlResult<bool> comparison(const Expr::BinaryOp& b) {
    const SelectStmt& sub = *b.right->get_if<Expr::ScalarSubquery>()->subquery;
    if (expr_contains_subquery(*b.left)) return false;
    auto keyed = build_scalar_lookup(ctx_, sub, outer_);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    if (!*keyed) return false;
    EvalContext key_env;
    key_env.params = ctx_.params;
    key_env.cancel = ctx_.cancel;
    // The subquery's values are computed for all rows first, while the row positions still match.
    // A failure here therefore happens before any row is removed.
    auto values = lookup_scalar_subquery_values((*keyed)->lookup, rows_, (*keyed)->keys, key_env);
    if (!values) return std::unexpected(std::move(values.error()));
    const Collation c = expr_collation(*b.left, map_);
    // Pairs rows with values by counting calls. This depends on retain_rows testing each row
    // exactly once and in order.
    std::size_t next = 0;
    return retain([&](std::span<const Value> row) -> SqlResult<bool> {
      const Value& value = (*values)[next++];
      auto left = eval_over_row(*b.left, row, map_, env_);
      if (!left) return std::unexpected(std::move(left.error()));
      auto r = eval_binary_with_collation(*left, b.op, value, c, ctx_.cancel);
      if (!r) return std::unexpected(std::move(r.error()));
      return value_is_true(*r);
    });
  }

  template <class Test>
  SqlResult<bool> retain(Test&& test) {
    // Answering true tells apply's caller that the conjunct has been dealt with, even if no row
    // was removed.
    auto st = retain_rows(rows_, ctx_.cancel, [&](std::size_t, std::span<const Value> row) { return test(row); });
    if (!st) return std::unexpected(st.error());
    return true;
  }

  StatementContext& ctx_;
  const OuterTableRef& outer_;
  RowTable& rows_;
  const ColumnMap& map_;
  RowEvalEnv env_;
};

}  // namespace

// Returns what is left of the WHERE for the caller to apply. For `a > 1 AND EXISTS (...)` with a
// keyed EXISTS, the rows are filtered by the EXISTS and `a > 1` comes back. An error may leave
// rows already reduced by earlier conjuncts.
SqlResult<std::optional<Expr>> filter_rows_by_keyed_subqueries(StatementContext& ctx, const SelectStmt& stmt,
                                                               const OuterTableRef& outer, RowTable& rows) {
  if (auto c = check_cancel_flag(ctx.cancel); !c) return std::unexpected(c.error());
  if (!stmt.where_clause) return std::optional<Expr>();
  std::vector<Expr> residual;
  KeyedConjunct keyed(ctx, outer, rows);
  for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
    auto answered = keyed.apply(*conjunct);
    if (!answered) return std::unexpected(std::move(answered.error()));
    // The conjunct is copied, since the split yields pointers into the statement's own WHERE,
    // which stays unchanged.
    if (!*answered) residual.push_back(*conjunct);
  }
  if (auto c = check_cancel_flag(ctx.cancel); !c) return std::unexpected(c.error());
  return conjoin_exprs(std::move(residual));
}

}  // namespace quorvel::sql
