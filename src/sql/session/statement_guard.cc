// The statement guard around every statement, and the per-statement context
// it installs on the calling thread.
#include <tuple>
#include <utility>

#include "database/database.h"
#include "sql/eval/civil.h"
#include "sql/eval/eval_state.h"
#include "sql/session/handlers.h"
#include "sql/session/session_internal.h"
#include "sql/session/session_state.h"
#include "sql/session/statement_kind.h"
#include "sql/session/statement_memo.h"
#include "sql/session/temp_tables.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

namespace {

// Restores the session's clocks of an outer statement (nested statements on one thread).
struct ClockScope {
  SessionState& session;
  SessionState::StatementClocks saved;
  ClockScope(SessionState& s, SessionState::StatementClocks now) : session(s), saved(s.clocks) { s.clocks = now; }
  ~ClockScope() { session.clocks = saved; }
};

// An implicit transaction took the database's token when it began, just
// before this statement; an explicit one takes the current token anew for
// each statement (Database.set_cancel may have changed it since BEGIN).
core::CancelTokenPtr statement_cancel_token(SessionState& s, database::DatabaseCore& db) {
  if (s.implicit_statement) {
    if (const txn::WriteTxn* w = s.txn.write()) return w->cancel;
    if (const txn::ReadTxn* r = s.txn.read()) return r->cancel;
  }
  return db.active_cancel_token();
}

// Installs a statement's memo on the session for its run, restoring the
// outer statement's (nested statements on one thread).
struct StatementMemoScope {
  SessionState& session;
  StatementMemo* saved;
  StatementMemoScope(SessionState& s, StatementMemo* memo)
      : session(s), saved(std::exchange(s.statement_memo, memo)) {}
  ~StatementMemoScope() { session.statement_memo = saved; }
};

}  // namespace

SqlStatus SessionState::run_operand_check(const Statement& stmt, std::span<const Value> params) const {
  if (statement_memo != nullptr && &statement_memo->statement() == &stmt && statement_memo->operands() != nullptr)
    return statement_memo->operands()->check(*schema_, params);
  return run_statement_operand_check(*schema_, stmt, params);
}

std::int32_t SessionState::statement_date(std::int64_t clock) {
  if (zone.date_cache && zone.date_cache->first == clock) return zone.date_cache->second;
  // The clock comes from the system clock (or was pinned from it), so it is
  // inside the civil range; a zone that cannot answer counts as offset 0.
  const std::int64_t seconds = datetime::floor_div(clock, datetime::kMicrosPerSecond);
  const std::int64_t offset = zone.zone->offset_at(seconds).value_or(0);
  const auto day = static_cast<std::int32_t>(datetime::floor_div(seconds + offset, 86400));
  zone.date_cache = std::pair{clock, day};
  return day;
}

SqlResult<ExecutionResult> SessionState::guard_statement(database::DatabaseCore& db, const Statement& stmt,
                                                         std::span<const Value> params, bool transaction_end,
                                                         StatementMemo* memo) {
  const StatementMemoScope memo_scope(*this, memo);
  if (auto refusal = recovery_refusal(*this, stmt)) return sql_fail(std::move(*refusal));
  if (auto dropped = run_deferred_temp_drops_checked(db); !dropped) return sql_fail(std::move(dropped.error()));
  const core::CancelTokenPtr token = statement_cancel_token(*this, db);
  const bool write_statement = statement_is_mutating(stmt);

  if (txn::WriteTxn* w = txn.write()) {
    if (!transaction_end) {
      if (auto refusal = health_refusal(*w)) return sql_fail(std::move(*refusal));
    }
    w->cancel = token;
  } else if (txn::ReadTxn* r = txn.read()) {
    r->cancel = token;
  }
  if (token && !transaction_end && token->is_cancelled()) return sql_fail(SqlError::interrupted());

  const bool explicit_statement = !txn.is_none() && !implicit_statement && !transaction_end;
  std::optional<TxnChangeMarker> counter;
  if (explicit_statement && txn.is_write() && write_statement) counter = txn_change_marker(*txn.write());
  std::optional<std::tuple<SessionZone, std::optional<TransactionZones>, std::uint64_t>> saved_zones;
  if (explicit_statement && (stmt.is<Statement::SetTimezone>() || stmt.is<Statement::SetWorkMemory>()))
    saved_zones.emplace(zone, txn_zones, work_memory);

  auto result = with_statement_context(db, stmt, params);

  if (result && explicit_statement && token && token->is_cancelled()) {
    result = sql_fail(SqlError::interrupted());
    if (saved_zones) {
      zone = std::move(std::get<0>(*saved_zones));
      txn_zones = std::move(std::get<1>(*saved_zones));
      work_memory = std::get<2>(*saved_zones);
    }
  }
  if (counter && !result) {
    if (txn::WriteTxn* w = txn.write(); w != nullptr && txn_change_marker(*w) != *counter)
      mark_failed_statement(*w, result.error());
  }
  run_deferred_temp_drops(db);
  return result;
}

SqlResult<ExecutionResult> SessionState::guard_compiled(database::DatabaseCore& db, const Statement& stmt,
                                                        CompiledStatement& compiled, std::span<const Value> params,
                                                        StatementMemo* memo) {
  const StatementMemoScope memo_scope(*this, memo);
  if (auto refusal = recovery_refusal(*this, stmt)) return sql_fail(std::move(*refusal));
  if (auto dropped = run_deferred_temp_drops_checked(db); !dropped) return sql_fail(std::move(dropped.error()));
  const core::CancelTokenPtr token = statement_cancel_token(*this, db);
  const bool write_statement = statement_is_mutating(stmt);

  if (txn::WriteTxn* w = txn.write()) {
    if (auto refusal = health_refusal(*w)) return sql_fail(std::move(*refusal));
    w->cancel = token;
  } else if (txn::ReadTxn* r = txn.read()) {
    r->cancel = token;
  }
  if (token && token->is_cancelled()) return sql_fail(SqlError::interrupted());

  const bool explicit_statement = !txn.is_none() && !implicit_statement;
  std::optional<TxnChangeMarker> counter;
  if (explicit_statement && txn.is_write() && write_statement) counter = txn_change_marker(*txn.write());

  auto result = with_compiled_context(db, stmt, compiled, params);

  if (result && explicit_statement && token && token->is_cancelled()) result = sql_fail(SqlError::interrupted());
  if (counter && !result) {
    if (txn::WriteTxn* w = txn.write(); w != nullptr && txn_change_marker(*w) != *counter)
      mark_failed_statement(*w, result.error());
  }
  run_deferred_temp_drops(db);
  return result;
}

// Installs the five per-statement items on the thread around `body` and
// restores them afterwards, on every path.
template <class Body>
SqlResult<ExecutionResult> in_statement_context(SessionState& s, std::int64_t wall, std::span<const Value> params,
                                                Body&& body) {
  const std::int64_t clock = s.pinned_clock.value_or(wall);
  const std::int32_t date = s.statement_date(clock);
  ClockScope clocks_scope(s, SessionState::StatementClocks{wall, clock, date});
  // SET TIME ZONE replaces the session zone while it runs: this reference
  // keeps the installed one alive until the slots are restored.
  const TimeZonePtr zone = s.zone.zone;
  // The evaluator's names: `statement_clock` is when the statement started,
  // `transaction_clock` the clock a transaction pins.
  StatementClockScope slots(zone.get(), wall, clock, date);
  const bool publish_params = !params.empty() || !statement_parameters().empty();
  std::optional<SlotGuard<decltype(&set_statement_parameters), std::span<const Value>>> params_guard;
  if (publish_params) params_guard.emplace(&set_statement_parameters, params);
  WorkMemoryScope memory(s.work_memory);
  return body();
}

SqlResult<ExecutionResult> SessionState::with_statement_context(database::DatabaseCore& db, const Statement& stmt,
                                                                std::span<const Value> params) {
  return in_statement_context(*this, system_clock_micros(), params, [&]() -> SqlResult<ExecutionResult> {
    if (auto ok = run_operand_check(stmt, params); !ok) return sql_fail(std::move(ok.error()));
    return execute_session_statement(*this, db, stmt, params);
  });
}

SqlResult<ExecutionResult> SessionState::run_bounded_read(database::DatabaseCore& db, txn::ReadTxn& snapshot,
                                                          const Statement& stmt, std::span<const Value> params) {
  return in_statement_context(*this, system_clock_micros(), params, [&]() -> SqlResult<ExecutionResult> {
    if (auto ok = run_operand_check(stmt, params); !ok) return sql_fail(std::move(ok.error()));
    return execute_in_read_transaction(*this, db, snapshot, stmt, params);
  });
}

SqlResult<ExecutionResult> SessionState::with_compiled_context(database::DatabaseCore& db, const Statement& stmt,
                                                               CompiledStatement& compiled,
                                                               std::span<const Value> params) {
  if (txn.is_none()) return fail_invalid("compiled statement has no admitted transaction");
  if (auto ok = run_operand_check(stmt, params); !ok) return sql_fail(std::move(ok.error()));
  if (!savepoints.empty() && statement_is_mutating(stmt)) {
    if (auto ok = capture_pending_savepoints(*this); !ok) return sql_fail(std::move(ok.error()));
  }
  StatementContext ctx = make_statement_context(*this, db, txn.write(), txn.read(), params);
  WorkMemoryScope memory(work_memory);
  // A read snapshot is first offered whole; not handled continues below.
  if (ctx.read_txn != nullptr) {
    auto answered = compiled.execute_in_snapshot(ctx, stmt);
    if (!answered) return sql_fail(std::move(answered.error()));
    if (*answered) return std::move(**answered);
  }
  auto run = [&]() -> SqlResult<ExecutionResult> {
    if (compiled.binds_parameters() && (!params.empty() || !statement_parameters().empty())) {
      SlotGuard params_guard(set_statement_parameters, params);
      return compiled.execute(ctx, stmt);
    }
    return compiled.execute(ctx, stmt);
  };
  if (compiled.is_context_free()) return run();

  StatementClocks now;
  now.wall = system_clock_micros();
  now.statement = pinned_clock.value_or(now.wall);
  now.date = statement_date(now.statement);
  ClockScope clocks_scope(*this, now);
  ctx.wall_clock = now.wall;
  ctx.statement_clock = now.statement;
  ctx.statement_date = now.date;
  // A compiled statement never replaces the session zone, so the slots can
  // borrow it. Without the statement clock the transaction slot keeps what it holds.
  StatementClockScope slots(zone.zone.get(), now.wall,
                            compiled.uses_statement_clock() ? std::optional<std::int64_t>(now.statement)
                                                            : transaction_clock(),
                            now.date);
  return run();
}

StatementContext make_statement_context(SessionState& session, database::DatabaseCore& db, txn::WriteTxn* write,
                                        txn::ReadTxn* read, std::span<const Value> params) {
  StatementContext ctx{.session = session, .db = db, .schema = session.schema()};
  ctx.write_txn = write;
  ctx.read_txn = read;
  ctx.params = params;
  ctx.cancel = write != nullptr ? write->cancel.get() : (read != nullptr ? read->cancel.get() : nullptr);
  ctx.wall_clock = session.clocks.wall;
  ctx.statement_clock = session.clocks.statement;
  // Borrowed (no reference count): the session holds the zone for the whole
  // statement; only SET TIME ZONE replaces it, as the statement's last act.
  ctx.time_zone = TimeZonePtr(TimeZonePtr(), session.zone.zone.get());
  ctx.statement_date = session.clocks.date;
  ctx.explicit_transaction = !session.implicit_statement && !session.txn.is_none();
  ctx.memo = session.statement_memo;
  return ctx;
}

}  // namespace quorvel::sql
