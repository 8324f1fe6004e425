#pragma once
// Grouping that folds rows into their groups as they arrive: each group keeps
// its key, its first row and the running state of each aggregate call, so a
// grouping holds memory for its groups, not for its rows. Its result, errors
// included, is the one execute_grouped_select gives over all the rows in the
// order they came.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "sql/exec/select/aggregate.h"
#include "sql/session/result.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

// Fixed-width records, one per group, in blocks that never move: a grouping
// of many groups grows without copying what it holds and without the unused
// half a doubling array keeps. The first block is small, for the one group
// of an aggregate without GROUP BY.
template <class T>
class GroupRecords {
 public:
  explicit GroupRecords(std::size_t width = 0) : width_(width) {}
  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return size_; }
  // Appends a record of default values.
  void add() {
    if (size_ == capacity_) {
      const std::size_t n = blocks_.empty() ? kFirstBlock : kBlock;
      blocks_.push_back(std::make_unique<T[]>(n * width_));
      capacity_ += n;
    }
    ++size_;
  }
  T* at(std::size_t g) noexcept {
    if (g < kFirstBlock) return blocks_[0].get() + g * width_;
    g -= kFirstBlock;
    return blocks_[1 + g / kBlock].get() + (g % kBlock) * width_;
  }
  const T* at(std::size_t g) const noexcept { return const_cast<GroupRecords*>(this)->at(g); }
  std::span<const T> record(std::size_t g) const noexcept { return {at(g), width_}; }

 private:
  static constexpr std::size_t kFirstBlock = 8;
  static constexpr std::size_t kBlock = 256;
  std::size_t width_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::unique_ptr<T[]>> blocks_;
};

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
  // The index's order points back at the fold.
  GroupFold(const GroupFold&) = delete;
  GroupFold& operator=(const GroupFold&) = delete;

 private:
  // Orders group numbers by their keys; kProbe stands for the key being looked up.
  struct KeyOrder {
    using is_transparent = void;
    static constexpr std::size_t kProbe = SIZE_MAX;
    const GroupFold* fold;
    std::span<const Value> key(std::size_t g) const noexcept {
      return g == kProbe ? std::span<const Value>(fold->key_) : fold->keys_of_.record(g);
    }
    bool operator()(std::size_t a, std::size_t b) const noexcept;
  };
  void add_group(std::span<const Value> first_row);
  // Copies the columns a group's expressions may read into group g's first
  // row: all, or the values of kept_columns_ in that order.
  void keep_first_row(std::size_t g, std::span<const Value> row);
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
  GroupRecords<AggregateFold::State> states_;
  // Each expression evaluated per group: its aggregate calls in walk order.
  std::unordered_map<const Expr*, std::vector<std::size_t>> calls_of_;
  // Per group: its key, its first row (the kept columns) and its row count.
  // The index holds group numbers only, in key order.
  GroupRecords<Value> keys_of_;
  GroupRecords<Value> first_rows_;
  GroupRecords<std::size_t> group_rows_{1};
  std::set<std::size_t, KeyOrder> index_{KeyOrder{this}};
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
