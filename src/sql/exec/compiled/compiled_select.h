#pragma once
// The compiled form of a prepared SELECT: prebuilt plans for the shapes that
// can skip planning (a filtered single-table read, a join of plain tables, a
// two-branch compound, a whole-table read) and caches of results and inputs,
// each keyed by the read snapshot's data key (manager identity and commit
// generation) so that nothing is served after the data changed. Inside the
// write transaction the statement always takes the general path.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "sql/exec/compiled/compiled_compound.h"
#include "sql/exec/compiled/compiled_join.h"
#include "sql/exec/compiled/compiled_scan.h"
#include "sql/exec/compiled/compiled_stream.h"
#include "sql/session/handlers.h"

namespace quorvel::sql {

// A computed result kept with the parameters it was computed with.
struct CachedResult {
  std::vector<Value> parameters;
  QueryResult result;
  CompiledDataKey key;
};

// The final result of the last execution, admitted under size limits.
class ResultCache {
 public:
  static constexpr std::size_t kMaxRows = 2340;
  static constexpr std::size_t kByteBudget = 0x20000;

  // A deep copy of the stored result when key and parameters are identical.
  std::optional<QueryResult> lookup(const CompiledDataKey& key, std::span<const Value> params) const;
  // Stores a copy unless a result of this key was already refused or this one
  // is over the limits (then refuses the key).
  void admit(const CompiledDataKey& key, std::span<const Value> params, const QueryResult& result);
  // Whether the key's result was refused (tests).
  bool rejected(const CompiledDataKey& key) const noexcept;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<CachedResult> entry_;
  std::atomic<std::uint64_t> rejected_generation_{UINT64_MAX};
  std::atomic<std::uint64_t> rejected_manager_{0};
};

class CompiledSelect final : public CompiledStatement {
 public:
  // The compile step for a SELECT; null when the statement gets no plan object.
  static CompiledStatementPtr compile(SessionState& session, const Statement& stmt);

  SqlResult<ExecutionResult> execute(StatementContext& ctx, const Statement& stmt) override;
  SqlResult<RowStreamOpening> open_row_stream(SessionState& session, const Statement& stmt,
                                              std::unique_ptr<txn::ReadTxn> snapshot) override;
  SqlResult<std::optional<ExecutionResult>> execute_in_snapshot(StatementContext& ctx, const Statement& stmt) override;
  bool binds_parameters() const override { return true; }
  bool is_context_free() const override { return result_cache_ != nullptr; }
  bool uses_statement_clock() const override { return result_cache_ == nullptr; }

  // What the compile step built (tests and EXPLAIN-like introspection).
  const ResultCache* result_cache() const noexcept { return result_cache_.get(); }
  const TableScanPlan* scan_plan() const noexcept { return scan_plan_ ? &*scan_plan_ : nullptr; }
  const JoinPlan* join_plan() const noexcept { return join_plan_.get(); }
  const CompoundPlan* compound_plan() const noexcept { return compound_plan_.get(); }
  // The commit generation of the cached leaf list of a whole-table read.
  std::optional<std::uint64_t> leaf_list_generation();

 private:
  SqlResult<QueryResult> run_route(StatementContext& ctx, const Statement& stmt, const SelectQuery& query);

  std::unique_ptr<ResultCache> result_cache_;
  std::optional<TableScanPlan> scan_plan_;
  std::unique_ptr<JoinPlan> join_plan_;
  JoinInputCache join_inputs_;
  std::unique_ptr<CompoundPlan> compound_plan_;
  CompoundInputCache compound_inputs_;
  LeafPageCache leaf_pages_;
  // The statement reads a whole table as it is stored (decided once: it
  // depends only on the statement and the schema the object was built for).
  bool whole_table_ = false;
};

// Registers the SELECT compile step with the session.
void register_compiled_select();

}  // namespace quorvel::sql
