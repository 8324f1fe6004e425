#pragma once
// Grouping and aggregates over materialised rows: groups from GROUP BY keys,
// aggregates computed per group and substituted as literals, HAVING (with
// SELECT-list aliases), then DISTINCT, ORDER BY, OFFSET and LIMIT.
#include <compare>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/eval/eval.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {
class WorkMemoryLease;
}

namespace quorvel::sql {

SqlResult<SelectOutput> execute_grouped_select(const PipelineContext& ctx, RowTable rows);

// Evaluates an expression over group `g`: its aggregate calls replaced by
// their values over the group, its other columns read from the group's first
// row (NULL for an empty group).
using GroupExprEval = std::function<SqlResult<Value>(const Expr& e, std::size_t g)>;
// Told that group `g` will not be evaluated again: what only it needed may go.
using GroupDone = std::function<void(std::size_t g)>;
// The grouped result of `group_count` groups in group order: HAVING, the
// SELECT list, DISTINCT, ORDER BY, OFFSET and LIMIT, each expression through
// `eval`, and `done` (when set) called once each group's row is made. Both
// the grouping of gathered rows and the streaming one end here.
SqlResult<SelectOutput> finish_grouped_select(const PipelineContext& ctx, std::size_t group_count,
                                              const GroupExprEval& eval, const GroupDone& done = {});

// Calls `f` on each aggregate call of `e` (COUNT(*) included) outside
// subqueries and outside other aggregates' arguments, in evaluation order,
// until it fails (E is Expr or const Expr).
template <class E, class F>
SqlStatus for_each_aggregate_call(E& e, F&& f) {
  if (e.template is<Expr::CountStar>()) return f(e);
  if (auto* fn = e.template get_if<Expr::Function>(); fn && is_aggregate_function(fn->name, fn->args.size())) {
    return f(e);
  }
  SqlStatus status;
  for_each_child_expr(e, [&](E& c) {
    if (status) status = for_each_aggregate_call(c, f);
  });
  return status;
}

// One aggregate call bound to the input columns, folding a group's rows one
// at a time in input order. Its value over the rows is the one the whole
// group gives: the first FILTER error in row order comes first, then the
// first argument error among the rows FILTER keeps, then the first error of
// the fold itself (type mismatches, interval overflow), then the result.
class AggregateFold {
 public:
  // What few calls need, held apart so that a group's state stays small.
  struct Kept {
    std::optional<SqlError> error;
    std::int64_t months = 0, days = 0;  // AVG of intervals
    Interval total{};                   // SUM of intervals
    std::vector<Value> values;          // JSON aggregates: values, or key and value pairs
    ValueSet seen;                      // DISTINCT: the values taken so far
  };
  // Running state over one group's rows. A grouping keeps one per group and
  // aggregate call, so it is kept small: MIN and MAX keep only their best
  // value, the other calls only their sums and count, so the two share their
  // room (48 bytes in all); the 128-bit sum is aligned to 8 bytes, not 16.
  typedef __int128 Int128Word8 __attribute__((aligned(8)));
  struct Sums {
    Int128Word8 int_sum = 0;  // integers of SUM; interval microseconds of AVG
    double real_sum = 0;
    std::int64_t count = 0;  // rows FILTER kept (COUNT(), JSON_OBJECT_AGG), else values folded
  };
  class State {
   public:
    State() noexcept : sums_() {}
    State(State&& o) noexcept
        : kept(std::move(o.kept)), error_rank(o.error_rank), mode(o.mode), any_real(o.any_real), has_best_(o.has_best_) {
      if (has_best_) {
        new (&best_) Value(std::move(o.best_));
      } else {
        sums_ = o.sums_;
      }
    }
    State& operator=(State&& o) noexcept {
      if (this != &o) {
        this->~State();
        new (this) State(std::move(o));
      }
      return *this;
    }
    ~State() {
      if (has_best_) best_.~Value();
    }

    std::unique_ptr<Kept> kept;
    std::uint8_t error_rank = 0;  // 3 FILTER, 2 argument, 1 fold
    std::uint8_t mode = 0;        // SUM and AVG: 0 no value yet, 1 numbers, 2 intervals
    bool any_real = false;

    Kept& keep() {
      if (!kept) kept = std::make_unique<Kept>();
      return *kept;
    }
    // MIN, MAX: NULL until a value is taken. Only those calls use it, and
    // they use no sums.
    Value& best() noexcept {
      if (!has_best_) {
        new (&best_) Value();
        has_best_ = true;
      }
      return best_;
    }
    const Value& best() const noexcept {
      static const Value kNull;
      return has_best_ ? best_ : kNull;
    }
    // The other calls: their sums and count.
    Sums& sums() noexcept { return sums_; }
    const Sums& sums() const noexcept { return sums_; }

   private:
    bool has_best_ = false;
    union {
      Sums sums_;
      Value best_;
    };
  };

  // `call` is an aggregate call (a Function node, or COUNT(*)); it and `map`
  // must outlive the fold.
  AggregateFold(const Expr& call, const ColumnMap& map);
  AggregateFold(const Expr::Function& call, const ColumnMap& map);
  // Folds one row of the group. Evaluation errors are kept in the state, in
  // their order of precedence; only a work-memory charge fails here
  // (`memory` charges what DISTINCT and the JSON aggregates keep; null
  // charges nothing).
  SqlStatus add(State& st, std::span<const Value> row, EvalContext& ctx, const InputSlotSource* slots,
                WorkMemoryLease* memory) const;
  // Whether the call needs a state (COUNT(*) counts the group's rows).
  bool keeps_state() const noexcept { return kind_ != Kind::CountStar; }
  // The call's value over a group of `group_rows` rows folded into `st`.
  SqlResult<Value> finish(const State& st, std::size_t group_rows, const core::CancelToken* cancel) const;

 private:
  enum class Kind : std::uint8_t { CountStar, CountRows, Count, Sum, Avg, Min, Max, JsonAgg, JsonObjectAgg, Invalid };
  Kind kind_ = Kind::Invalid;
  bool jsonb_ = false;
  bool distinct_ = false;
  bool takes_args_ = false;  // Invalid calls with one argument evaluate it before failing
  Collation collation_ = Collation::Binary;
  std::optional<CompiledExpr> filter_;
  std::vector<CompiledExpr> args_;
  std::optional<SqlError> invalid_;  // the error of a call of no supported shape
};

static_assert(sizeof(AggregateFold::State) == 48, "a group keeps one state per aggregate: keep it small");

// The expression one GROUP BY item groups by: a source column as named, else
// a SELECT alias of that name; an INTEGER n the n-th SELECT item (1-based).
SqlResult<Expr> resolve_group_by_expr(const Expr& group_by, std::span<const ProjectionItem> items,
                                      const ColumnMap& input_map);
// The GROUP BY key expressions: names, SELECT-list aliases and 1-based positions resolved.
SqlResult<std::vector<Expr>> resolve_group_by_keys(std::span<const Expr> group_by,
                                                   std::span<const ProjectionItem> items, const ColumnMap& input_map);

// The GROUP BY keys bound to the input columns. A row's group key holds each
// key's value in its grouping form under the key's collation; keys equal
// under `GroupKeyLess` share a group.
class GroupKeyEval {
 public:
  GroupKeyEval(std::span<const Expr> keys, const ColumnMap& map);
  std::size_t size() const noexcept { return compiled_.size(); }
  // The key of `ctx.row` into `key` (size() values); the first failing key's error.
  SqlStatus eval(const EvalContext& ctx, const InputSlotSource* slots, std::vector<Value>& key) const;

 private:
  std::vector<CompiledExpr> compiled_;
  std::vector<Collation> collations_;
};
// What a group costs beside its key values: its map node and bookkeeping.
inline constexpr std::uint64_t kGroupEntryBytes = 96;
struct GroupKeyLess {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept;
};

// Groups in ascending key order, each the indexes of its rows in input order.
// No keys: one group holding every row (an empty group for no rows).
SqlResult<std::vector<std::vector<std::size_t>>> group_rows_by_keys(const RowTable& rows, std::span<const Expr> keys,
                                                                    const ColumnMap& input_map, const RowEvalEnv& env);

// One aggregate call (COUNT, SUM, AVG, MIN, MAX and the JSON aggregates,
// with DISTINCT and FILTER) over the rows of a group.
SqlResult<Value> evaluate_aggregate_call(const Expr::Function& call, const RowTable& rows,
                                         std::span<const std::size_t> group, const ColumnMap& input_map,
                                         const RowEvalEnv& env);
// A copy of `e` with every aggregate call outside subqueries and outside
// other aggregates' arguments replaced by its value over the group.
SqlResult<Expr> substitute_group_aggregates(const Expr& e, const RowTable& rows, std::span<const std::size_t> group,
                                            const ColumnMap& input_map, const RowEvalEnv& env);

// Inserts `v`; true when an equal value was already present (`v` dropped).
bool value_set_insert(ValueSet& set, Value v);
// Whether the first non-NULL value is an INTERVAL (false when none is).
SqlResult<bool> first_non_null_is_interval(std::span<const Value> vals, const core::CancelToken* cancel);
// A JSON or JSONB array of the values, in order.
SqlResult<Value> build_json_agg(std::span<const Value> vals, ValueKind type, const core::CancelToken* cancel);
// A JSON or JSONB object of the (key, value) pairs: NULL keys skipped, a
// later equal key replacing the earlier value.
SqlResult<Value> build_json_object_agg(std::span<const std::pair<Value, Value>> pairs, ValueKind type,
                                       const core::CancelToken* cancel);

}  // namespace quorvel::sql
