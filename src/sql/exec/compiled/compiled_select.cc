/*
 * Answers a prepared SELECT from the current snapshot with as little work as it can. The compile
 * step fixes at most one prebuilt plan, decides whether results may be cached and notes whether
 * the statement reads a whole table. An execution derives the snapshot's data key, then tries the
 * stored result, then the plan or the dispatcher, and last offers the new result to the cache.
 * Snapshot and streaming reads of whole tables are separate entries that leave the result cache
 * alone.
 */
#include "sql/exec/compiled/compiled_select.h"

#include "sql/exec/compiled/compiled_analysis.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/session/session_state.h"
#include "sql/session/statement_kind.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

// ---- result cache ----

namespace {

// Charges `n` against the remaining budget; false when it does not fit.
bool charge(std::size_t& left, std::size_t n) {
  // Compared before subtracting because the budget is unsigned: with 10 left, a charge of 11 is
  // turned down and the 10 stay, where subtracting first would wrap around.
  if (n > left) return false;
  left -= n;
  return true;
}

}  // namespace

// Readers share the lock, and the result is copied while it is held, so admit cannot overwrite the
// entry in the middle of the copy.
std::optional<QueryResult> ResultCache::lookup(const CompiledDataKey& key, std::span<const Value> params) const {
  std::shared_lock lock(mutex_);
  if (!entry_ || !(entry_->key == key) || entry_->parameters.size() != params.size()) return std::nullopt;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!value_identical(entry_->parameters[i], params[i])) return std::nullopt;
  }
  return entry_->result;
}

// Read without the mutex. The two loads may see halves of different refusals, but admit uses the
// answer only to decide whether to store, and lookup does not ask.
bool ResultCache::rejected(const CompiledDataKey& key) const noexcept {
  return rejected_generation_.load(std::memory_order_relaxed) == key.commit_generation &&
         rejected_manager_.load(std::memory_order_relaxed) == key.manager_id;
}

// Sizing runs before the exclusive lock, so an oversized result does not hold up readers. A
// refusal leaves the stored entry as it was and counts for the key, not the parameters: after one
// result that is too big, those for other parameters are turned away too.
void ResultCache::admit(const CompiledDataKey& key, std::span<const Value> params, const QueryResult& result) {
  if (rejected(key)) return;
  auto refuse = [&] {
    rejected_manager_.store(key.manager_id, std::memory_order_relaxed);
    rejected_generation_.store(key.commit_generation, std::memory_order_relaxed);
  };
  if (result.rows.size() > kMaxRows) return refuse();
  std::size_t left = kByteBudget;
  for (const std::string& c : result.columns) {
    if (!charge(left, c.size() + 24)) return refuse();
  }
  for (const Value& p : params) {
    if (!charge(left, 32 + value_heap_size(p))) return refuse();
  }
  for (std::span<const Value> r : result.rows) {
    // A row of one value without heap data costs 24 + 32 = 56, so 2340 of them take 131040 of the
    // 131072 bytes and leave 32 for column names and parameters.
    std::size_t cost = 24 + 32 * r.size();
    for (const Value& v : r) cost += value_heap_size(v);
    if (!charge(left, cost)) return refuse();
  }
  // Copied over the previous entry in place: its vectors and strings keep
  // their storage, so a statement run with changing parameters does not
  // allocate and free a whole result each time.
  std::unique_lock lock(mutex_);
  // A copy that stops half-way (out of memory) leaves no entry behind.
  struct DropUnfinished {
    // The guard is declared after the lock and so destroyed before it: a reset still happens under
    // exclusive access.
    std::optional<CachedResult>& entry;
    bool done = false;
    ~DropUnfinished() {
      if (!done) entry.reset();
    }
  } guard{entry_};
  if (!entry_) entry_.emplace();
  entry_->parameters.assign(params.begin(), params.end());
  entry_->result = result;
  entry_->key = key;
  guard.done = true;
}

// ---- compile step ----

namespace {

bool has_window_item(const SelectStmt& s) {
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e != nullptr && expr_contains_window_function(e->expr)) return true;
  }
  return false;
}

}  // namespace

// Null leaves the statement without a compiled object. An object may also come back with neither a
// plan nor a result cache; run_route then uses the dispatcher.
CompiledStatementPtr CompiledSelect::compile(SessionState& session, const Statement& stmt) {
  const auto* sel = stmt.get_if<Statement::Select>();
  if (sel == nullptr || !sel->query) return nullptr;
  const SelectQuery& q = *sel->query;
  const SchemaCache& schema = session.schema();
  CacheabilityContext analysis{schema, {}, {}};
  const bool cacheable = ctes_pass_select_check(analysis, q);

  auto out = std::make_shared<CompiledSelect>();
  if (cacheable) out->result_cache_ = std::make_unique<ResultCache>();
  // Only the yes or no is kept; read_whole_table builds the plan again from the session's schema.
  out->whole_table_ = build_cached_select_plan(schema, stmt).has_value();
  if (q.ctes.empty() && !q.recursive) {
    if (q.body.is_dml()) return nullptr;
    if (q.body.is_select()) {
      const SelectStmt& s = *std::get<0>(q.body.node);
      // A subquery anywhere, LIMIT and OFFSET included, is run by the dispatcher first.
      if (!has_window_item(s) && !select_contains_subquery(s) && !query_tail_has_subquery({}, s.limit, s.offset)) {
        if (!s.joins.empty()) {
          if (auto plan = build_join_plan(schema, s)) out->join_plan_ = std::make_unique<JoinPlan>(std::move(*plan));
        } else {
          out->scan_plan_ = build_table_scan_plan(schema, s);
        }
        return out;
      }
    } else {
      const CompoundSelect& c = *std::get<1>(q.body.node);
      if (c.order_by.empty() && !c.limit && !c.offset) {
        if (auto plan = build_compound_plan(schema, c)) {
          out->compound_plan_ = std::make_unique<CompoundPlan>(std::move(*plan));
          return out;
        }
      }
    }
  }
  // WITH, RECURSIVE or a shape without a plan: only the result cache, if any.
  if (!cacheable) return nullptr;
  return out;
}

// ---- execution ----

SqlResult<QueryResult> CompiledSelect::run_route(StatementContext& ctx, const Statement& stmt,
                                                 const SelectQuery& query) {
  txn::ReadTxn& snapshot = *ctx.read_txn;
  // Compile sets the three plans in branches that exclude one another, so the order of these tests
  // is free. The body checks keep std::get from throwing.
  if (scan_plan_) return execute_table_scan_plan(snapshot, *scan_plan_, ctx.params);
  if (compound_plan_ && query.body.is_compound())
    return execute_compound_plan(snapshot, *compound_plan_, compound_inputs_, *std::get<1>(query.body.node));
  if (join_plan_ && query.body.is_select())
    return execute_join_plan(snapshot, *join_plan_, join_inputs_, *std::get<0>(query.body.node), ctx.params);
  auto r = dispatch_statement(ctx, stmt);
  if (!r) return std::unexpected(r.error());
  if (!r->is_rows()) return sql_fail(SqlError::plan("expected Query result"));
  return std::move(r->query());
}

SqlResult<ExecutionResult> CompiledSelect::execute(StatementContext& ctx, const Statement& stmt) {
  const auto* sel = stmt.get_if<Statement::Select>();
  if (sel == nullptr || !sel->query)
    return sql_fail(SqlError::unsupported("CompiledSelect received non-SELECT statement"));
  // Inside the write transaction (or over a snapshot of its state) nothing
  // prebuilt or cached applies: its own changes must be seen.
  std::optional<CompiledDataKey> key;
  if (ctx.read_txn != nullptr) key = compiled_data_key(*ctx.read_txn);
  // A cached result would come back without charging the budget, so bounded reads bypass the cache
  // and the plans.
  const bool bounded = ctx.read_txn != nullptr && ctx.read_txn->read_budget != nullptr;
  if (!key || bounded) return dispatch_statement(ctx, stmt);

  if (result_cache_) {
    if (auto hit = result_cache_->lookup(*key, ctx.params)) return ExecutionResult::rows(std::move(*hit));
  }
  auto rows = run_route(ctx, stmt, *sel->query);
  if (!rows) return std::unexpected(rows.error());
  // Reached only after success, so errors are not cached. admit copies, which leaves the rows free
  // to be moved out.
  if (result_cache_) result_cache_->admit(*key, ctx.params, *rows);
  return ExecutionResult::rows(std::move(*rows));
}

SqlResult<std::optional<ExecutionResult>> CompiledSelect::execute_in_snapshot(StatementContext& ctx,
                                                                              const Statement& stmt) {
  // An empty optional is not an empty result: it tells the caller that the statement was not
  // answered here.
  if (!whole_table_ || ctx.read_txn == nullptr || !compiled_data_key(*ctx.read_txn))
    return std::optional<ExecutionResult>();
  auto r = read_whole_table(*ctx.read_txn, ctx.session, stmt, leaf_pages_);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<ExecutionResult>();
  return std::optional<ExecutionResult>(ExecutionResult::rows(std::move(**r)));
}

SqlResult<RowStreamOpening> CompiledSelect::open_row_stream(SessionState& session, const Statement& stmt,
                                                            std::unique_ptr<txn::ReadTxn> snapshot) {
  return open_whole_table_stream(session, stmt, std::move(snapshot));
}

std::optional<std::uint64_t> CompiledSelect::leaf_list_generation() {
  // for_key can replace the pointer from another thread, hence the lock.
  std::lock_guard lock(leaf_pages_.mutex);
  if (!leaf_pages_.leaves) return std::nullopt;
  return leaf_pages_.leaves->cached_generation();
}

void register_compiled_select() {
  register_compiled_statement_builder(StatementKind::Select, &CompiledSelect::compile);
}

}  // namespace quorvel::sql
