#pragma once
// Keyed correlated subqueries over the rows of one outer table: an EXISTS,
// IN or scalar subquery tied to the outer row only through equalities with
// inner columns reads its inner relation once, hashed on those columns, and
// answers every outer row by a probe. `filter_rows_by_keyed_subqueries`
// applies the eligible WHERE conjuncts to rows already in memory and hands
// the rest back as the residual predicate; `ScalarItemLookups` answers the
// keyed scalar subqueries of a select list by lookup.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/subquery/subquery_hashed.h"

namespace quorvel::sql {

struct StatementContext;

// Keeps, in order, the rows for which `filter` over `columns` is true
// (NULL false, INTEGER non-zero, BOOLEAN itself, other types true),
// polling the cancel flag every 256 rows.
SqlStatus keep_rows_where(RowTable& rows, const Expr& filter, const ColumnMap& columns, const RowEvalEnv& env);

// EXISTS: the key tuples alone, or the whole inner rows when the subquery
// has other outer-referencing terms to test per candidate.
struct KeyedExistsSet {
  HashedRowSet probe_index;
  std::vector<Expr> outer_terms;
  std::optional<TableSchema> inner_schema;  // set once built
};

SqlResult<KeyedExistsSet> build_keyed_exists_set(StatementContext& ctx, const SelectStmt& sub,
                                                 std::span<const CorrelationKey> keys, const OuterTableRef& outer);

// Scratch buffers one filtering step reuses from row to row.
struct KeyedProbeScratch {
  std::vector<Value> probe;
  std::vector<std::uint64_t> matches;
};

SqlResult<bool> test_row_exists_keyed(std::span<const Value> row, KeyedExistsSet& set,
                                      std::span<const std::uint64_t> outer_positions, const ColumnMap& outer_map,
                                      const OuterTableRef& outer, bool negated, const core::CancelToken* cancel,
                                      KeyedProbeScratch& scratch);

SqlResult<Collation> in_subquery_value_collation(std::span<const ProjectionItem> items, const TableSchema& inner);
SqlResult<KeyedInSet> build_keyed_in_set(StatementContext& ctx, const SelectStmt& sub,
                                         std::span<const CorrelationKey> keys, const OuterTableRef& outer,
                                         Collation value_collation);
// Whether any inner row has the probe's key.
SqlResult<bool> keyed_in_prefix_found(KeyedInSet& set, std::span<const Value> probe, const core::CancelToken* cancel);
// IN / NOT IN for a key that has inner rows, once the operand's value x is
// known; `probe` holds the key values and is left as it was.
SqlResult<bool> keyed_in_value_answer(KeyedInSet& set, std::vector<Value>& probe, const Value& x, bool negated,
                                      const core::CancelToken* cancel);
SqlResult<bool> test_row_in_keyed_set(std::span<const Value> row, KeyedInSet& set, std::vector<Value>& probe,
                                      std::span<const std::uint64_t> outer_positions, const Expr& left, bool negated,
                                      const ColumnMap& outer_map, const RowEvalEnv& env);

// A keyed scalar subquery: its one item is a plain expression of the inner
// row (ORDER BY, LIMIT and OFFSET allowed, applied per key) or holds an
// aggregate (one group per key, no ordering or limits).
struct ScalarSubqueryKind {
  enum class Kind : std::uint8_t { NotEligible, Plain, Aggregate };
  Kind kind = Kind::NotEligible;
};

struct ScalarSubqueryLookup {
  RowTable rows;  // key values, then the subquery's value; each key's rows in the subquery's order
  HashedRowIndex index;
  std::size_t key_count = 0;
  Value empty_value;  // the value for a key without inner rows (an aggregate's over no row)
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
  // Conditions on the outer row alone: a row that fails one has no inner row.
  std::vector<OuterRowExpr> guards;
  std::vector<Value> probe;  // scratch of the per-row answers
  std::vector<std::uint64_t> matches;
};

ScalarSubqueryKind classify_keyed_scalar_subquery(const SelectStmt& sub, const TableSchema& inner);
// The inner table read once: the key values and the subquery's value of its
// rows, grouped by the keys under their collations for an aggregate.
SqlResult<ScalarSubqueryLookup> build_scalar_subquery_lookup(StatementContext& ctx, const SelectStmt& sub,
                                                             std::span<const CorrelationKey> keys,
                                                             const OuterTableRef& outer,
                                                             const ScalarSubqueryKind& kind);
// The subquery's value for the outer row `row` (its key values read or
// computed from the row; `env` gives parameters and the cancel flag); more
// than one row left for the key is an error.
SqlResult<Value> scalar_lookup_value(ScalarSubqueryLookup& lookup, std::span<const Value> row,
                                     std::span<const CorrelationKey> keys, const EvalContext& env);
// One value per outer row.
SqlResult<std::vector<Value>> lookup_scalar_subquery_values(ScalarSubqueryLookup& lookup, const RowTable& rows,
                                                            std::span<const CorrelationKey> keys,
                                                            const EvalContext& env);

// A keyed scalar subquery of the given statement, ready to answer by lookup;
// none when it does not qualify (an inner stored table, at least one key
// equality, no other WHERE term reading the outer row, an eligible item).
struct KeyedScalar {
  std::vector<CorrelationKey> keys;
  ScalarSubqueryLookup lookup;
};
SqlResult<std::optional<KeyedScalar>> build_scalar_lookup(StatementContext& ctx, const SelectStmt& sub,
                                                          const OuterTableRef& outer);

// Whether some top-level WHERE term compares an outer-row operand with a
// scalar subquery of the keyed kind.
bool where_compares_scalar_subquery(const SelectStmt& stmt, const OuterTableRef& outer, const SchemaCache& schema);

// Select items that are keyed scalar subqueries, rewritten to read their
// value by lookup from the outer row's key. Serves the slots of the
// rewritten items and hands every other slot to `next`.
class ScalarItemLookups final : public InputSlotSource {
 public:
  // Clear of every row width and of the correlated-apply slots.
  static constexpr std::uint64_t kSlotBase = std::uint64_t{1} << 47;

  explicit ScalarItemLookups(const InputSlotSource* next) : next_(next) {}
  // True when the item was a keyed scalar subquery and now reads a slot.
  SqlResult<bool> rewrite_scalar_item(StatementContext& ctx, ProjectionItem::Expr& item, const OuterTableRef& outer);

  std::optional<SqlResult<Value>> slot_value(std::size_t slot, const EvalContext& ctx) const override;

 private:
  const InputSlotSource* next_;
  mutable std::vector<KeyedScalar> lookups_;
};

// The residual predicate (none when every conjunct was answered), or an error.
SqlResult<std::optional<Expr>> filter_rows_by_keyed_subqueries(StatementContext& ctx, const SelectStmt& stmt,
                                                               const OuterTableRef& outer, RowTable& rows);

// One keyed EXISTS / IN conjunct with its set built, as the row tests of
// the in-memory filter and of the streaming semi-join read it.
struct ExistsFilter {
  KeyedExistsSet set;
  std::vector<std::uint64_t> key_positions;  // outer columns, key order
  bool negated = false;
};
struct InFilter {
  KeyedInSet set;
  std::vector<std::uint64_t> key_positions;
  Expr left;
  bool negated = false;
};
// The probe of a keyed EXISTS or IN term, its inner relation read once and
// indexed by the key equalities; none when the term is not keyed (it stays
// residual).
SqlResult<std::optional<ExistsFilter>> build_exists_probe(StatementContext& ctx, const Expr::Exists& x,
                                                          const OuterTableRef& outer);
SqlResult<std::optional<InFilter>> build_in_probe(StatementContext& ctx, const Expr::InSubquery& in,
                                                  const OuterTableRef& outer);

// The eligibility tests of the keyed EXISTS and IN conjuncts (schema
// resolution aside, which builders do).
bool keyed_exists_candidate(const Expr::Exists& e, const OuterTableRef& outer, const SchemaCache& schema);
bool keyed_in_candidate(const Expr::InSubquery& e, const OuterTableRef& outer, const SchemaCache& schema);

}  // namespace quorvel::sql
