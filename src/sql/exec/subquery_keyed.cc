/*
 * Answers correlated subqueries in a WHERE by running the inner side once and looking each outer
 * row up by key, instead of running the subquery per row. The equalities between inner and outer
 * columns give the keys; the inner rows are read, filtered by the terms that need no outer row,
 * and hashed on those keys. EXISTS, IN and comparisons with a scalar subquery each have a build
 * step and a probe step, and both must use the keys in the same order. A conjunct that does not
 * fit is handed back for evaluation row by row, so declining is not an error.
 */
#include "sql/exec/subquery_keyed.h"

#include "sql/catalog/schema_cache.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/exec/pipeline.h"
#include "sql/exec/pipeline_eval.h"
#include "sql/exec/planner.h"
#include "sql/parser/placement.h"
#include "sql/exec/row_source.h"
#include "sql/exec/select.h"
#include "sql/exec/subquery.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

namespace {

// Compares under ASCII case folding only; letters outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

const core::CancelToken* cancel_of(const StatementContext& ctx) { return ctx.cancel; }

// Keeps, in order, the rows whose test answers true.
template <class Test>
SqlStatus retain_rows(RowTable& rows, const core::CancelToken* cancel, Test&& test) {
  // All rows are tested before any is removed. So i remains the row's position in the table
  // throughout, the test sees each row once in ascending order, and a failing test returns with no
  // row dropped.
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

// The rows of a stored table that the inner-only predicate keeps, every column.
SqlResult<RowTable> read_inner_rows(StatementContext& ctx, const TableSchema& table, const SelectStmt& sub,
                                    const std::optional<Expr>& filter) {
  const ReadSource source{ctx.read_txn, ctx.write_txn, ctx.cancel};
  // The scan asks for every column because later steps address the rows by table position: key
  // columns, the IN value and the terms that read the outer row.
  SelectStmt scan;
  scan.columns.push_back({ProjectionItem::AllColumns{}});
  scan.from = table.name();
  // The filter may name its columns through the alias, so the scan has to carry it as well.
  scan.from_alias = sub.from_alias;
  if (filter) scan.where_clause = Box<Expr>(*filter);
  auto r = collect_single_table_rows(source, table, scan, std::nullopt, ctx.params);
  if (!r) return std::unexpected(std::move(r.error()));
  // The collector reports whether it applied the WHERE itself. If it did not, its rows are still
  // unfiltered and the predicate has to run here; leaving this out would let excluded inner rows
  // count as matches.
  if (filter && !r->where_applied) {
    const RowEvalEnv env{ctx.params, ctx.cancel};
    auto st = retain_rows(r->rows, ctx.cancel, [&](std::size_t, std::span<const Value> row) -> SqlResult<bool> {
      auto v = eval_over_row(*filter, row, table.column_map(), env);
      if (!v) return std::unexpected(std::move(v.error()));
      return value_is_true(*v);
    });
    if (!st) return std::unexpected(st.error());
  }
  return std::move(r->rows);
}

// The positions keep the order of the keys, which is also the order of the indexed columns, so
// entry i of a probe meets key column i.
std::vector<std::uint64_t> outer_positions_of(std::span<const CorrelationKey> keys) {
  std::vector<std::uint64_t> out;
  out.reserve(keys.size());
  for (const CorrelationKey& k : keys) out.push_back(k.outer_position);
  return out;
}

// The buffer is cleared and refilled for each row, which reuses its storage. With positions {2, 0}
// and the row (5, 6, 7) the probe becomes (7, 5).
void fill_probe(std::vector<Value>& probe, std::span<const Value> row, std::span<const std::uint64_t> positions) {
  probe.clear();
  for (std::uint64_t p : positions) probe.push_back(row[static_cast<std::size_t>(p)]);
}

// An alias replaces the table name: in FROM t AS x only x matches, and t no longer names this
// source.
bool names_subquery_source(const SelectStmt& sub, std::string_view qualifier) {
  return iequals(qualifier, sub.from_alias ? std::string_view(*sub.from_alias) : std::string_view(sub.from));
}

bool select_list_has_aggregate(const SelectStmt& sub) {
  for (const ProjectionItem& it : sub.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && expr_contains_aggregate(e->expr, false)) return true;
  }
  return false;
}

}  // namespace

// Builds the inner side of an EXISTS in one of two shapes. If the key alone decides, it stores
// just the distinct key tuples; if other terms read the outer row, it stores whole inner rows for
// those terms to be tested on. test_row_exists_keyed picks its path by the same
// outer_terms.empty() test, so the two must stay in step.
SqlResult<KeyedExistsSet> build_keyed_exists_set(StatementContext& ctx, const SelectStmt& sub,
                                                 std::span<const CorrelationKey> keys, const OuterTableRef& outer) {
  const core::CancelToken* cancel = cancel_of(ctx);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  auto rel = resolve_relation_schema(ctx, sub.from);
  if (!rel) return std::unexpected(std::move(rel.error()));
  KeyedExistsSet set;
  set.inner_schema = std::move(rel->schema);
  // This reference points into set, which therefore has to own the schema before the predicates
  // are split and resolved against it.
  const TableSchema& inner = *set.inner_schema;
  SplitPredicates split = split_correlated_predicates(sub.where_clause.get(), outer, inner, sub.from_alias);
  RowTable rows;
  // A view has already produced its rows while its schema was resolved, so they are taken over and
  // only the inner filter remains to be run on them.
  if (rel->view_rows) {
    rows = std::move(*rel->view_rows);
    if (split.inner_filter) {
      const RowEvalEnv env{ctx.params, cancel};
      auto st = retain_rows(rows, cancel, [&](std::size_t, std::span<const Value> row) -> SqlResult<bool> {
        auto v = eval_over_row(*split.inner_filter, row, inner.column_map(), env);
        if (!v) return std::unexpected(std::move(v.error()));
        return value_is_true(*v);
      });
      if (!st) return std::unexpected(st.error());
    }
  } else {
    auto r = read_inner_rows(ctx, inner, sub, split.inner_filter);
    if (!r) return std::unexpected(std::move(r.error()));
    rows = std::move(*r);
  }
  set.outer_terms = std::move(split.outer_terms);
  auto key_columns = resolve_key_columns(keys, inner);
  if (!key_columns) return std::unexpected(std::move(key_columns.error()));
  // Only a starting value, since the result type needs one; both branches below overwrite it.
  SqlResult<HashedRowSet> built = std::unexpected(SqlError::interrupted());
  if (set.outer_terms.empty()) {
    auto tuples = collect_distinct_key_tuples(rows, *key_columns, cancel);
    if (!tuples) return std::unexpected(std::move(tuples.error()));
    // The tuples hold the key columns alone, so the table positions no longer fit and have to be
    // rebased. Keys at table columns 3 and 1 sit at 0 and 1 of a tuple.
    built = build_hashed_row_set(std::move(*tuples), rebase_key_columns(*key_columns), cancel);
  } else {
    // Here the rows stay whole, duplicates included, and the key columns keep their table
    // positions, because outer_terms may read other columns of the row.
    built = build_hashed_row_set(std::move(rows), *key_columns, cancel);
  }
  if (!built) return std::unexpected(std::move(built.error()));
  set.probe_index = std::move(*built);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  return set;
}

SqlResult<bool> test_row_exists_keyed(std::span<const Value> row, KeyedExistsSet& set,
                                      std::span<const std::uint64_t> outer_positions, const ColumnMap& outer_map,
                                      const OuterTableRef& outer, bool negated, const core::CancelToken* cancel,
                                      KeyedProbeScratch& scratch) {
  fill_probe(scratch.probe, row, outer_positions);
  // With no further terms a key hit is the whole answer. Comparing with negated flips it for NOT
  // EXISTS: found gives true != true, so the row is dropped.
  if (set.outer_terms.empty()) {
    auto found = probe_hashed_row_set(set.probe_index, scratch.probe, cancel);
    if (!found) return found;
    return *found != negated;
  }
  HashedRowSet& s = set.probe_index;
  // The key only narrows the search to candidates in scratch.matches. One of them must also
  // satisfy the remaining terms against this outer row before the subquery counts as having a row.
  if (auto st = find_matching_inner_rows(s.index, s.rows, scratch.probe, cancel, scratch.matches); !st) {
    return std::unexpected(st.error());
  }
  auto found = exists_matching_candidate(set.outer_terms, set.inner_schema->column_map(), s.rows, scratch.matches, row,
                                         outer_map, outer, cancel);
  if (!found) return found;
  return *found != negated;
}

// Finds the collation the subquery's column brings to an IN: an explicit COLLATE first, then the
// implicit one of the expression, then the column's key collation. An item that is missing, is a
// star or does not resolve to a column is refused.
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

// Stores distinct tuples of the keys followed by the subquery's value and indexes them. The outer
// terms of the split are not kept, so a caller must first rule out subqueries that have any, as
// prepare_keyed_in does.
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
  // The value goes last, because a probe is the keys with the operand pushed behind them. With
  // keys at columns 4 and 2 and the value at 0, the tuple takes columns 4, 2, 0.
  tuple_columns.push_back({*out_pos, value_collation});
  auto tuples = collect_distinct_key_tuples(*rows, tuple_columns, cancel);
  if (!tuples) return std::unexpected(std::move(tuples.error()));
  return index_keyed_in_set(std::move(*tuples), collations, value_collation, cancel);
}

// Asks only whether the subquery has a row for this key, whatever its value. IN over an empty
// result is settled by that alone, without looking at the operand.
SqlResult<bool> keyed_in_prefix_found(KeyedInSet& set, std::span<const Value> probe, const core::CancelToken* cancel) {
  return probe_hashed_row_index(set.prefix_index, set.rows, probe, cancel);
}

// Expects that keyed_in_prefix_found was true for the keys in probe. Unknown is reported as false,
// which suits a WHERE but not a place where NULL and false differ.
SqlResult<bool> keyed_in_value_answer(KeyedInSet& set, std::vector<Value>& probe, const Value& x, bool negated,
                                      const core::CancelToken* cancel) {
  // Against a result with rows, a NULL operand is unknown for IN and NOT IN alike, so the row is
  // dropped without a probe.
  if (x.is_null()) return false;
  probe.push_back(x);
  auto found = probe_hashed_row_index(set.value_index, set.rows, probe, cancel);
  // The operand comes off before the error check, so on every path out the probe is back to the
  // bare keys, which the NULL lookup below needs.
  probe.pop_back();
  if (!found) return found;
  if (*found) return !negated;
  // For plain IN a miss drops the row whether it is false or unknown, so the NULL lookup is only
  // needed for NOT IN.
  if (!negated) return false;
  // NOT IN is unknown when the subquery yields a NULL for this key.
  auto null_found = probe_hashed_row_index(set.null_value_index, set.rows, probe, cancel);
  if (!null_found) return null_found;
  // With the values 1 and NULL for this key, 2 NOT IN is unknown and gives false; with 1 alone it
  // gives true.
  return !*null_found;
}

SqlResult<bool> test_row_in_keyed_set(std::span<const Value> row, KeyedInSet& set, std::vector<Value>& probe,
                                      std::span<const std::uint64_t> outer_positions, const Expr& left, bool negated,
                                      const ColumnMap& outer_map, const RowEvalEnv& env) {
  fill_probe(probe, row, outer_positions);
  auto any = keyed_in_prefix_found(set, probe, env.cancel);
  if (!any) return any;
  // No inner row for this key: IN is false and NOT IN true even for a NULL operand. The operand is
  // not evaluated for such rows, so it cannot raise an error there.
  if (!*any) return negated;
  auto x = eval_over_row(left, row, outer_map, env);
  if (!x) return std::unexpected(std::move(x.error()));
  return keyed_in_value_answer(set, probe, *x, negated, env.cancel);
}

// Decides whether the subquery can be computed once for all keys, and what a key without rows
// yields. The returns that leave out untouched mean not eligible. The checks read only the
// statement and the schema, so nothing is run.
ScalarSubqueryKind classify_keyed_scalar_subquery(const SelectStmt& sub, const TableSchema& inner) {
  ScalarSubqueryKind out;
  if (!select_is_flattenable(sub)) return out;
  std::vector<SubqueryColumnRef> refs;
  for (const ProjectionItem& it : sub.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) collect_column_refs(e->expr, refs);
  }
  for (const SubqueryColumnRef& r : refs) {
    // The select list will run in a query with no outer row in reach, so each column in it must
    // belong to the inner table; a foreign qualifier or an unknown column ends the attempt.
    if (r.qualifier && !names_subquery_source(sub, *r.qualifier)) return out;
    if (!schema_has_column(r.column, inner)) return out;
  }
  if (sub.columns.size() != 1) return out;
  auto* item = std::get_if<ProjectionItem::Expr>(&sub.columns[0].node);
  if (!item) return out;
  if (auto* f = item->expr.get_if<Expr::Function>(); f && is_aggregate_function(f->name, f->args.size())) {
    bool nested = false;
    // An aggregate inside an aggregate's arguments is not accepted here, and the general check for
    // aggregates further down refuses it.
    for (const Expr& a : f->args) nested = nested || expr_contains_aggregate(a, false);
    if (!nested) {
      out.kind = ScalarSubqueryKind::Kind::Aggregate;
      // COUNT over no rows is 0, while the other aggregates keep the default NULL. GROUP BY makes
      // no group for a key without rows, so this value has to be supplied at lookup.
      if (ascii_lowercase(f->name) == "count") out.empty_value = Value::integer(0);
      return out;
    }
  }
  if (item->expr.is<Expr::CountStar>()) {
    out.kind = ScalarSubqueryKind::Kind::Aggregate;
    out.empty_value = Value::integer(0);
    return out;
  }
  // An aggregate within a larger expression, such as max(x) + 1, is refused, as only a bare
  // aggregate has a known empty value here. DISTINCT is refused because the lookup query does not
  // carry it over, and repeated values would then count as several rows.
  if (sub.distinct || expr_contains_aggregate(item->expr, false)) return out;
  out.kind = ScalarSubqueryKind::Kind::Plain;
  return out;
}

SqlResult<ScalarSubqueryLookup> build_scalar_subquery_lookup(StatementContext& ctx, const SelectStmt& sub,
                                                             std::span<const CorrelationKey> keys,
                                                             const OuterTableRef& outer,
                                                             const ScalarSubqueryKind& kind) {
  const core::CancelToken* cancel = cancel_of(ctx);
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  const TableSchema* table = ctx.schema.get_table(ascii_lowercase(sub.from));
  if (!table) return sql_fail(SqlError::table_not_found(sub.from));
  SelectStmt q;
  // The keys come first in the select list, so they fill positions 0 to n - 1 of a result row and
  // the value sits at position n.
  for (const CorrelationKey& k : keys) q.columns.push_back({ProjectionItem::Expr{Expr::Column{k.inner_column}, {}}});
  for (const ProjectionItem& it : sub.columns) q.columns.push_back(it);
  q.from = sub.from;
  q.from_alias = sub.from_alias;
  SplitPredicates split = split_correlated_predicates(sub.where_clause.get(), outer, *table, sub.from_alias);
  if (split.inner_filter) q.where_clause = Box<Expr>(std::move(*split.inner_filter));
  if (kind.kind == ScalarSubqueryKind::Kind::Aggregate) {
    // Grouping by the keys gives one aggregate per key. A plain subquery is left ungrouped, so
    // that several rows for one key remain visible and can be reported.
    for (const CorrelationKey& k : keys) q.group_by.push_back(Expr::Column{k.inner_column});
  }
  auto result = execute_select(ctx, q);
  if (!result) return std::unexpected(std::move(result.error()));
  ScalarSubqueryLookup lookup;
  // One slot per key and one for the value; classify_keyed_scalar_subquery has made sure the
  // select list is a single item.
  lookup.rows = RowTable(keys.size() + 1);
  lookup.rows.reserve(result->rows.size());
  for (Row& r : result->rows) lookup.rows.append_row_moved(r);
  std::vector<KeyColumn> key_columns;
  // These are positions in the result row, not in the inner table, while the collation is still
  // the one of the correlation key.
  for (std::size_t i = 0; i < keys.size(); ++i) key_columns.push_back({i, keys[i].collation});
  auto index = build_hashed_row_index(lookup.rows, key_columns, std::nullopt, cancel);
  if (!index) return std::unexpected(std::move(index.error()));
  lookup.index = std::move(*index);
  return lookup;
}

// Gives one value per outer row, in row order, so that values[i] belongs to rows.row(i). An empty
// optional means the lookup cannot answer and the conjunct should be evaluated row by row.
SqlResult<std::optional<std::vector<Value>>> lookup_scalar_subquery_values(ScalarSubqueryLookup& lookup,
                                                                           const RowTable& rows,
                                                                           std::span<const CorrelationKey> keys,
                                                                           const ScalarSubqueryKind& kind,
                                                                           const core::CancelToken* cancel) {
  const std::vector<std::uint64_t> positions = outer_positions_of(keys);
  std::vector<Value> values;
  values.reserve(rows.size());
  std::vector<Value> probe;
  std::vector<std::uint64_t> matches;
  const bool aggregate = kind.kind == ScalarSubqueryKind::Kind::Aggregate;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto c = check_cancel_every_256(i, cancel); !c) return std::unexpected(c.error());
    fill_probe(probe, rows.row(i), positions);
    if (auto st = find_matching_inner_rows(lookup.index, lookup.rows, probe, cancel, matches); !st) {
      return std::unexpected(st.error());
    }
    if (matches.empty()) {
      values.push_back(aggregate ? kind.empty_value : Value());
    } else if (matches.size() == 1) {
      // The value follows the keys, so its index is their count. It is copied because other outer
      // rows may share the key and need it too.
      values.push_back(lookup.rows.row(static_cast<std::size_t>(matches[0]))[keys.size()]);
    } else if (aggregate) {
      // Several groups answer one probe, and their separate aggregates cannot be merged into a
      // single value: two averages, for instance, do not give the average of all rows. The whole
      // lookup is abandoned, including the values gathered so far.
      return std::optional<std::vector<Value>>();
    } else {
      // A plain subquery with two rows for this key breaks the scalar rule, so here it is an error
      // and not a reason to fall back.
      return sql_fail(SqlError::subquery_multiple_rows());
    }
  }
  return std::optional<std::vector<Value>>(std::move(values));
}

// Tests only the form of the subquery. An aggregate in the select list is excluded because it
// gives a row even when nothing matches, so a missing key would no longer mean that EXISTS is
// false.
bool keyed_exists_candidate(const Expr::Exists& e, const OuterTableRef& outer, const SchemaCache& schema) {
  const SelectStmt& sub = *e.subquery;
  return select_is_flattenable(sub) && !select_list_has_aggregate(sub) && subquery_keyed_by_table(sub, outer, schema);
}

bool keyed_in_candidate(const Expr::InSubquery& e, const OuterTableRef& outer, const SchemaCache& schema) {
  // An operand holding a subquery of its own is left to the row-by-row road.
  return !expr_contains_subquery(*e.expr) && subquery_keyed_by_table(*e.subquery, outer, schema);
}

// An empty optional says the term is not keyed and is left to the caller; an error means that
// resolving or reading the inner relation failed.
SqlResult<std::optional<ExistsFilter>> prepare_keyed_exists(StatementContext& ctx, const Expr::Exists& x,
                                                            const OuterTableRef& outer) {
  if (!keyed_exists_candidate(x, outer, ctx.schema)) return std::optional<ExistsFilter>();
  const SelectStmt& sub = *x.subquery;
  auto rel = resolve_relation_schema(ctx, sub.from);
  if (!rel) return std::unexpected(std::move(rel.error()));
  std::vector<CorrelationKey> keys = extract_equi_keys(sub.where_clause.get(), outer, rel->schema, sub.from_alias);
  // Without an equality to the outer table there is nothing to hash on.
  if (keys.empty()) return std::optional<ExistsFilter>();
  auto set = build_keyed_exists_set(ctx, sub, keys, outer);
  if (!set) return std::unexpected(std::move(set.error()));
  // The filter owns the set and carries the outer positions in key order, so it can be used after
  // this statement's local keys are gone.
  return std::optional<ExistsFilter>(ExistsFilter{std::move(*set), outer_positions_of(keys), x.negated});
}

SqlResult<std::optional<InFilter>> prepare_keyed_in(StatementContext& ctx, const Expr::InSubquery& in,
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
  // Each test has its own reason: no key means no index, the subquery must resolve to a table the
  // keyed lookup accepts, and further terms on the outer row would be lost, since the set stores
  // no inner columns to test them on.
  if (keys.empty() || !lookup_keyed_subquery_table(ctx.schema, sub, inner) ||
      has_outer_reference_terms(sub, outer, inner)) {
    return std::optional<InFilter>();
  }
  // The operand's collation wins, explicit before implicit, and the subquery's column is asked
  // only if the operand has none. It must be settled before the build, because the value index is
  // made under it.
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
  KeyedConjunct(StatementContext& ctx, const OuterTableRef& outer, RowTable& rows)
      : ctx_(ctx), outer_(outer), rows_(rows), map_(outer.table->column_map()), env_{ctx.params, ctx.cancel} {}

  // True means the conjunct has been fully applied and rows_ now holds only the rows that pass.
  // False means rows_ was not touched and the conjunct still has to be evaluated.
  SqlResult<bool> apply(const Expr& conjunct) {
    if (auto* x = conjunct.get_if<Expr::Exists>()) return exists(*x);
    if (auto* in = conjunct.get_if<Expr::InSubquery>()) return in_subquery(*in);
    // Only a subquery standing alone on the right is taken: x > (SELECT ...) qualifies, while
    // (SELECT ...) < x is handed back.
    if (auto* b = conjunct.get_if<Expr::BinaryOp>(); b && b->right->is<Expr::ScalarSubquery>()) {
      return comparison(*b);
    }
    return false;
  }

 private:
  SqlResult<bool> exists(const Expr::Exists& x) {
    auto filter = prepare_keyed_exists(ctx_, x, outer_);
    // Separates two cases: a failed preparation is passed on as an error, and an empty filter only
    // says the term is not keyed.
    if (!filter || !*filter) return filter ? SqlResult<bool>(false) : std::unexpected(std::move(filter.error()));
    ExistsFilter& f = **filter;
    KeyedProbeScratch scratch;
    return retain([&](std::span<const Value> row) {
      return test_row_exists_keyed(row, f.set, f.key_positions, map_, outer_, f.negated, ctx_.cancel, scratch);
    });
  }

  SqlResult<bool> in_subquery(const Expr::InSubquery& in) {
    auto filter = prepare_keyed_in(ctx_, in, outer_);
    if (!filter || !*filter) return filter ? SqlResult<bool>(false) : std::unexpected(std::move(filter.error()));
    InFilter& f = **filter;
    std::vector<Value> probe;
    // One slot more than the keys, for the operand that keyed_in_value_answer pushes for a moment.
    probe.reserve(f.key_positions.size() + 1);
    return retain([&](std::span<const Value> row) {
      return test_row_in_keyed_set(row, f.set, probe, f.key_positions, f.left, f.negated, map_, env_);
    });
  }

  SqlResult<bool> comparison(const Expr::BinaryOp& b) {
    const SelectStmt& sub = *b.right->get_if<Expr::ScalarSubquery>()->subquery;
    if (expr_contains_subquery(*b.left)) return false;
    const TableSchema* inner = ctx_.schema.get_table(ascii_lowercase(sub.from));
    if (!inner || !subquery_keyed_by_table(sub, outer_, ctx_.schema)) return false;
    const ScalarSubqueryKind kind = classify_keyed_scalar_subquery(sub, *inner);
    // This and the next check come before anything is run, so a declined comparison costs only the
    // analysis.
    if (kind.kind == ScalarSubqueryKind::Kind::NotEligible) return false;
    const std::vector<CorrelationKey> keys = extract_equi_keys(sub.where_clause.get(), outer_, *inner, sub.from_alias);
    if (keys.empty() || has_outer_reference_terms(sub, outer_, *inner)) return false;
    auto lookup = build_scalar_subquery_lookup(ctx_, sub, keys, outer_, kind);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    // The values for all current rows are looked up before any row is dropped, which keeps
    // positions and values aligned.
    auto values = lookup_scalar_subquery_values(*lookup, rows_, keys, kind, ctx_.cancel);
    if (!values) return std::unexpected(std::move(values.error()));
    // The rows have not been changed at this point, so the row-by-row evaluation can still take
    // over the comparison.
    if (!*values) return false;
    const Collation c = expr_collation(*b.left, map_);
    std::size_t next = 0;
    return retain([&](std::span<const Value> row) -> SqlResult<bool> {
      // The counter pairs values with rows without an index. It holds because retain_rows calls
      // the test once per row in ascending order; a skipped or repeated call would compare later
      // rows with the wrong value.
      const Value& value = (**values)[next++];
      auto left = eval_over_row(*b.left, row, map_, env_);
      if (!left) return std::unexpected(std::move(left.error()));
      auto r = eval_binary_with_collation(*left, b.op, value, c, ctx_.cancel);
      if (!r) return std::unexpected(std::move(r.error()));
      // A comparison with NULL is not true, so a row whose key has no inner row is dropped for
      // operators that yield NULL on a NULL side.
      return value_is_true(*r);
    });
  }

  template <class Test>
  SqlResult<bool> retain(Test&& test) {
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

// Applies the conjuncts one after another to the same table, so each later one probes only the
// rows that are left. Those not answered are returned joined by AND, and an empty result means
// nothing remains to be checked. After an error, rows may already have been thinned by earlier
// conjuncts.
SqlResult<std::optional<Expr>> filter_rows_by_keyed_subqueries(StatementContext& ctx, const SelectStmt& stmt,
                                                               const OuterTableRef& outer, RowTable& rows) {
  if (auto c = check_cancel_flag(ctx.cancel); !c) return std::unexpected(c.error());
  if (!stmt.where_clause) return std::optional<Expr>();
  std::vector<Expr> residual;
  KeyedConjunct keyed(ctx, outer, rows);
  for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
    auto answered = keyed.apply(*conjunct);
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (!*answered) residual.push_back(*conjunct);
  }
  // The row loops look at the cancel flag only every 256 rows, so a last look catches a request
  // that came in after the final poll.
  if (auto c = check_cancel_flag(ctx.cancel); !c) return std::unexpected(c.error());
  return conjoin_exprs(std::move(residual));
}

}  // namespace quorvel::sql
