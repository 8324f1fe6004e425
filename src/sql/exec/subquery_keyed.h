#pragma once
// Keyed correlated subqueries over the rows of one outer table: an EXISTS,
// IN or scalar subquery tied to the outer row only through equalities with
// inner columns reads its inner relation once, hashed on those columns, and
// answers every outer row by a probe. `filter_rows_by_keyed_subqueries`
// applies the eligible WHERE conjuncts to rows already in memory and hands
// the rest back as the residual predicate.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/exec/pipeline_eval.h"
#include "sql/exec/subquery_hashed.h"

namespace quorvel::sql {

struct StatementContext;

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

struct ScalarSubqueryKind {
  enum class Kind : std::uint8_t { NotEligible, Plain, Aggregate };
  Kind kind = Kind::NotEligible;
  Value empty_value;  // Aggregate: INTEGER 0 for COUNT, else NULL
};

struct ScalarSubqueryLookup {
  RowTable rows;  // key values, then the subquery's value
  HashedRowIndex index;
};

ScalarSubqueryKind classify_keyed_scalar_subquery(const SelectStmt& sub, const TableSchema& inner);
SqlResult<ScalarSubqueryLookup> build_scalar_subquery_lookup(StatementContext& ctx, const SelectStmt& sub,
                                                             std::span<const CorrelationKey> keys,
                                                             const OuterTableRef& outer,
                                                             const ScalarSubqueryKind& kind);
// One value per outer row; none when an aggregate's key matches several groups.
SqlResult<std::optional<std::vector<Value>>> lookup_scalar_subquery_values(ScalarSubqueryLookup& lookup,
                                                                           const RowTable& rows,
                                                                           std::span<const CorrelationKey> keys,
                                                                           const ScalarSubqueryKind& kind,
                                                                           const core::CancelToken* cancel);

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
// None when the conjunct is not keyed (it stays residual).
SqlResult<std::optional<ExistsFilter>> prepare_keyed_exists(StatementContext& ctx, const Expr::Exists& x,
                                                            const OuterTableRef& outer);
SqlResult<std::optional<InFilter>> prepare_keyed_in(StatementContext& ctx, const Expr::InSubquery& in,
                                                    const OuterTableRef& outer);

// The eligibility tests of the keyed EXISTS and IN conjuncts (schema
// resolution aside, which builders do).
bool keyed_exists_candidate(const Expr::Exists& e, const OuterTableRef& outer, const SchemaCache& schema);
bool keyed_in_candidate(const Expr::InSubquery& e, const OuterTableRef& outer, const SchemaCache& schema);

}  // namespace quorvel::sql
