#pragma once
// Grouping that folds rows into their groups as they arrive: each group keeps
// its key, its first row and the running state of each aggregate call, so a
// grouping holds memory for its groups, not for its rows. Its result, errors
// included, is the one execute_grouped_select gives over all the rows in the
// order they came.
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sql/exec/select/aggregate.h"
#include "sql/session/result.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

class GroupFold {
 public:
  // None when the statement does not group, or groups in a way that only the
  // gathered rows serve: window functions, subqueries, correlated slots, or
  // an ORDER BY, GROUP BY or output name that does not resolve (the gathered
  // path reports that error after reading the rows, as always). The context
  // and what it points to must outlive the fold.
  static std::unique_ptr<GroupFold> plan(const PipelineContext& ctx);

  // Folds rows of the context's row width, in input order. An evaluation
  // error is kept for finish(), which reports the one the gathered grouping
  // would report; only cancellation and the work_memory limit fail here.
  SqlStatus add_rows(const RowTable& rows);
  // The grouped result of every row added.
  SqlResult<SelectOutput> finish();

  explicit GroupFold(const PipelineContext& ctx);

 private:
  struct Group {
    std::vector<Value> first_row;
    std::size_t rows = 0;
  };
  void add_group(std::span<const Value> first_row);
  // Copies the columns a group's expressions may read: all, or the values of
  // kept_columns_ in that order.
  void keep_first_row(std::vector<Value>& to, std::span<const Value> row) const;
  SqlResult<Value> eval_over(const Expr& e, std::size_t g, std::span<const Value> null_row) const;

  PipelineContext ctx_;
  ColumnMap map_;
  std::vector<Expr> keys_;
  std::optional<GroupKeyEval> key_eval_;
  std::optional<CompiledExpr> where_;
  std::unique_ptr<Expr> where_inlined_;
  std::vector<AggregateFold> calls_;
  // Each call's place among a group's states (COUNT(*) keeps none): group
  // g's states are states_[g * state_count_ ...].
  std::vector<std::size_t> state_of_;
  std::size_t state_count_ = 0;
  std::vector<AggregateFold::State> states_;
  // Each expression evaluated per group: its aggregate calls in walk order.
  std::unordered_map<const Expr*, std::vector<std::size_t>> calls_of_;
  std::map<std::vector<Value>, std::size_t, GroupKeyLess> index_;
  std::vector<Group> groups_;
  bool keeps_every_column_ = true;
  std::vector<std::size_t> kept_columns_;
  mutable std::vector<Value> full_row_;  // a kept first row spread to the input's width
  std::vector<Value> key_;
  EvalContext eval_ctx_;
  std::size_t seen_ = 0;
  // The first WHERE error, then the first key error, in row order: the
  // gathered path filters every row, then keys every row, then aggregates.
  std::optional<SqlError> where_error_;
  std::optional<SqlError> key_error_;
  WorkMemoryLease memory_;
};

// Where a grouped SELECT over a join takes the join's output as the join
// hands it over a chunk at a time: folded into the groups when the grouping
// streams, else gathered (charged as a join's output is) for the general
// pipeline, so the result is always the one the whole output gives.
class GroupedJoinOutput {
 public:
  // Whether the statement groups its joined rows (no window function, no
  // subquery, no correlated slot): only then is the output worth handing over.
  static bool wanted(const SelectStmt& stmt, const RowEvalEnv& env);
  GroupedJoinOutput(const SelectStmt& stmt, const RowEvalEnv& env) : stmt_(stmt), env_(env) {}

  // One chunk of joined rows; `columns` are the output's, the same for every chunk.
  SqlStatus consume(std::span<const ColumnSpec> columns, RowTable& rows);
  // The SELECT's result once the join has handed everything over.
  SqlResult<QueryResult> finish();

 private:
  const SelectStmt& stmt_;
  RowEvalEnv env_;
  bool started_ = false;
  std::vector<ColumnSpec> columns_;
  PipelineContext ctx_;
  std::unique_ptr<GroupFold> fold_;
  std::optional<RowTable> gathered_;
  RowTable spare_;
  WorkMemoryLease memory_;
};

}  // namespace quorvel::sql
