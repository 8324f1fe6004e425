#pragma once
// Subqueries of a SELECT evaluated over materialised rows. A subquery that
// reads no column of the current row is run once per statement and replaced
// by its value (scalar), a boolean (EXISTS), a value set (IN) or an array
// (ANY / ALL). A correlated one is bound: its references to the outer row
// are captured by slot, and the node becomes an input slot that the
// CorrelatedApply answers per row, caching results by the captured values.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sql/exec/join/join_hash_table.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/subquery/subquery_hashed.h"
#include "sql/parser/expr.h"
#include "sql/values/eval_context.h"

namespace quorvel::sql {

struct StatementContext;
class SchemaCache;
class NestedQueryCallback;

// An outer-row column a correlated subquery reads.
struct CapturedSlot {
  std::size_t slot = 0;
  Collation collation = Collation::Binary;
};

// The SELECT of a scalar, EXISTS, IN or ANY / ALL subquery node; null for
// any other node (children are not searched).
const SelectStmt* subquery_of(const Expr& e);
SelectStmt* subquery_of(Expr& e);

// Finds the outer references of one subquery and replaces them, inside the
// subquery, by capture placeholders numbered in order of first appearance.
class CorrelatedBinder {
 public:
  CorrelatedBinder(const SchemaCache& schema, const SourceScope& outer) : schema_(schema), outer_(outer) {}
  SqlStatus bind_query(SelectStmt& stmt);
  // The captured outer slots; empty when the subquery is not correlated.
  std::vector<CapturedSlot> finish() { return std::move(captured_); }

  struct Level;

 private:
  SqlStatus bind_select(SelectStmt& stmt, std::vector<Level>& chain);
  SqlStatus bind_expr(Expr& e, std::vector<Level>& chain);
  SqlResult<std::optional<std::size_t>> capture(const Expr& e, const std::vector<Level>& chain);

  const SchemaCache& schema_;
  const SourceScope& outer_;
  std::vector<CapturedSlot> captured_;
  // The CTEs of the derived queries being bound (innermost last), by name
  // with their described columns (none when they cannot be told).
  std::vector<std::pair<std::string, std::optional<std::vector<ColumnSpec>>>> local_ctes_;
};

// Puts the captured outer values (one per slot, in capture order) in place
// of the placeholders of a bound SELECT, at every depth.
void substitute_captured_values(SelectStmt& stmt, std::span<const Value> values, std::span<const CapturedSlot> slots);

// A correlated EXISTS, IN or scalar subquery over one stored table whose
// outer references are all equalities between an inner column and an outer
// column or a value computed from outer columns and constants: the inner rows
// are read once (their key tuples, and the value for IN and scalar
// subqueries, grouped by the keys for an aggregate) and each outer row probes
// them by hash.
struct KeyedSubquery {
  // Rows: a LATERAL query, one row per outer row when it has an aggregate
  // and no GROUP BY, one per group of the matching rows with GROUP BY, else
  // one per matching inner row.
  enum class Kind : std::uint8_t { Exists, In, Scalar, Rows };
  bool aggregate = false;  // the value is an aggregate, or Rows of aggregates
  // The subquery has GROUP BY: a key meets any number of groups (no group
  // over no row).
  bool grouped = false;
  Kind kind = Kind::Exists;
  bool negated = false;
  std::vector<std::size_t> outer_slots;  // per plain key, the outer row's slot
  // Per key: empty for a plain key, else the probe value computed over the
  // outer row (its outer columns read by slot).
  std::vector<OuterRowExpr> computed;
  EquiJoinKeys keys;  // key i of the probe against column i of a tuple
  // IN without key terms: the value itself is the probe key (the operand
  // probes the value column).
  bool value_key = false;
  // A HAVING that reads the outer row, tested per matching tuple: the outer
  // row's columns by slot, the tuple's columns from kTupleSlotBase on.
  OuterRowExpr having_check;
  // Rows: the query's LIMIT and OFFSET, applied to each key's rows (the
  // inner read keeps its ORDER BY).
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
  static constexpr std::uint64_t kTupleSlotBase = std::uint64_t{1} << 50;
  SelectStmt inner;   // SELECT DISTINCT keys [, values] FROM inner WHERE inner-only terms
  Collation value_collation = Collation::Binary;
};

// The inner rows of a keyed subquery, read once, and the probes of the outer rows.
struct KeyedLookup {
  bool built = false;
  std::vector<Value> empty_row;      // an aggregate's values over no inner row
  RowTable tuples;
  std::optional<HashedRowIndex> index;
  std::vector<Value> probe;
  std::vector<std::uint64_t> matches;  // the tuples of the last probe
  std::vector<std::uint64_t> null_values;  // IN keyed by its value: the tuples whose value is NULL
  // The inner read failed (an item or key over a row no outer row reaches,
  // say): every row then runs the subquery itself, failing only where that
  // run fails.
  bool unusable = false;

  // Runs the inner query (once) and indexes its rows by the keys. False
  // when it failed other than by cancellation (`unusable` is then set).
  SqlResult<bool> build(StatementContext& ctx, const KeyedSubquery& k);
  // Fills `matches` for the outer row of `ctx` (its slots as the keys read
  // them). False when a computed key fails for the row: the subquery must
  // then run for it, so that it fails only where that run would.
  SqlResult<bool> find(const KeyedSubquery& k, const EvalContext& ctx, const Value* value = nullptr);
  // `find`, then only the matches whose group passes the HAVING over the
  // row; false as well when the matches are no answer (several groups of
  // one aggregate, or groups the keys split): the subquery must then run for
  // the row.
  SqlResult<bool> probe_row(const KeyedSubquery& k, const EvalContext& ctx);
  // Whether a tuple's group passes the HAVING over the outer row of `ctx`.
  SqlResult<bool> group_passes(const KeyedSubquery& k, const EvalContext& ctx, std::uint64_t tuple) const;
  // Keeps the matches whose group passes it.
  SqlStatus keep_passing_groups(const KeyedSubquery& k, const EvalContext& ctx);
};

struct CorrelatedApplyItem {
  Expr node;  // the subquery node, its body holding capture placeholders
  std::vector<CapturedSlot> captured;
  std::optional<KeyedSubquery> keyed;
  // Off for a correlated subquery that calls a volatile function: equal
  // captured values must not share one result.
  bool cache_results = true;
  // The value is remembered per row identity (when the rows carry one), so
  // that evaluating one row twice gives one answer.
  bool per_row_identity = false;
  // `node` is a ScalarSubquery whose rows are answered as one ARRAY of its
  // single column: the right side of an IN / ANY / ALL whose left operand
  // holds an aggregate and so stays in the outer expression.
  bool array_capture = false;
  Collation array_collation = Collation::Binary;
};

// A constant LIMIT and OFFSET: each a non-negative INTEGER literal or absent
// (no limit, offset 0). False for any other form.
bool constant_limit_and_offset(const SelectStmt& s, std::optional<std::int64_t>& limit, std::int64_t& offset);

// The keyed form of a bound EXISTS / IN / scalar node, when it has one.
std::optional<KeyedSubquery> analyse_keyed_subquery(const SchemaCache& schema, const Expr& node,
                                                    std::span<const CapturedSlot> captured);
// The keyed form of a bound LATERAL SELECT of expressions (grouped or not,
// ordered over the table's columns, with constant limits; no DISTINCT), when
// it has one.
std::optional<KeyedSubquery> analyse_keyed_rows(const SchemaCache& schema, const SelectStmt& bound,
                                                          std::span<const CapturedSlot> captured);

// Answers bound subqueries on demand. An item with captured slots runs once
// per distinct tuple of captured values; one without (an uncorrelated
// subquery that only some rows reach, under CASE or COALESCE) runs at most
// once, when a row first needs it.
class CorrelatedApply final : public InputSlotSource {
 public:
  // Slot numbers of subquery items start here, clear of every row width.
  static constexpr std::uint64_t kSlotBase = std::uint64_t{1} << 48;

  explicit CorrelatedApply(StatementContext& ctx) : ctx_(&ctx) {}
  std::uint64_t add(CorrelatedApplyItem item);
  // The rows handed over carry an identity at `slot`: an INTEGER from 0 to
  // `rows` - 1, or NULL for the empty group. Call after the last `add`.
  void use_row_identity(std::size_t slot, std::size_t rows);
  bool empty() const noexcept { return items_.empty(); }
  // Whether some item reads a column of the outer row.
  bool reads_outer_row() const noexcept;

  std::optional<SqlResult<Value>> slot_value(std::size_t slot, const EvalContext& ctx) const override;

 private:
  struct KeyLess {
    bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept;
  };
  // None when the keyed answer is not decisive (an aggregate over several
  // matching groups, or a computed key that fails for the row): the
  // subquery then runs for the row.
  std::optional<SqlResult<Value>> keyed_value(std::size_t item, const EvalContext& ctx) const;
  // The same for an IN keyed by its value.
  std::optional<SqlResult<Value>> keyed_value_by_value(std::size_t item, const EvalContext& ctx) const;

  // The `row_values` entry of a per-row item for the row; none when the row
  // carries no identity to remember.
  SqlResult<std::optional<std::size_t>> row_identity_index(const CorrelatedApplyItem& item, std::size_t k,
                                                           const EvalContext& ctx) const;
  // The item's subquery bound to the row's captured values and materialised.
  SqlResult<Expr> bind_for_row(const CorrelatedApplyItem& item, std::span<const Value> key) const;

  StatementContext* ctx_;
  std::vector<CorrelatedApplyItem> items_;
  bool has_row_identity_ = false;
  std::size_t row_identity_slot_ = 0;
  // Per item: the value for each row identity, the last entry the empty group's.
  mutable std::vector<std::vector<std::optional<Value>>> row_values_;
  mutable std::vector<KeyedLookup> keyed_;
  // Per item: the materialised node for each tuple of captured values.
  mutable std::vector<std::map<std::vector<Value>, Expr, KeyLess>> cache_;
};

// Raises `flag` when a CASE or COALESCE expression inside `e` holds a
// subquery; the bodies of subqueries are searched too. Such subqueries may
// only run for the rows whose branch reaches them, so the expression is not
// rewritten ahead of the rows.
void scan_subquery_nodes(const Expr& e, bool& flag);
bool expr_defers_subqueries(const Expr& e);
// The same over every expression of a SELECT body evaluated at its level.
bool select_defers_subqueries(const SelectStmt& s);

// Rewrites the subqueries of one expression against the outer scope:
// uncorrelated ones become their values (run through `run`), correlated ones
// slots of `apply`. In an expression with a subquery under CASE or COALESCE
// every subquery becomes a slot of `apply`, so that it runs only where a row
// reaches it. `correlated` is set when one was bound.
SqlStatus bind_expression_subqueries(StatementContext& ctx, Expr& e, const SourceScope& scope, CorrelatedApply& apply,
                                     bool& correlated, const NestedQueryCallback& run);

// The same over a whole SELECT body (select list, WHERE, GROUP BY, HAVING,
// ORDER BY). Output names of rewritten items are kept as written.
SqlStatus bind_select_subqueries(StatementContext& ctx, SelectStmt& stmt, const SourceScope& scope,
                                 CorrelatedApply& apply, bool& correlated, const NestedQueryCallback& run);

// Whether a subquery of `e` (operands included) reads a column of `scope`.
// A reference the binder cannot place is an error, or, with
// `unplaced_reads_row`, counts as reading the row.
SqlResult<bool> subquery_references_outer_row(const SchemaCache& schema, const Expr& e, const SourceScope& scope,
                                              bool unplaced_reads_row);

// ON conditions: a condition whose subqueries read no joined row has them
// run once, through `run`, before any row is joined; one that reads a
// joined row is refused. A condition with a subquery under CASE or COALESCE
// is bound into `apply` instead (correlated subqueries included), for the
// join to evaluate per candidate pair; `correlated` is then set.
SqlStatus prepare_join_conditions(StatementContext& ctx, std::span<JoinClause> joins, const SourceScope& scope,
                                  const NestedQueryCallback& run, CorrelatedApply& apply, bool& correlated);

bool select_contains_subquery(const SelectStmt& s);

// The terms as one left-deep AND chain ((t1 AND t2) AND t3); none for no term.
std::optional<Expr> conjoin_exprs(std::vector<Expr> terms);

}  // namespace quorvel::sql
