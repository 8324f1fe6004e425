// BEGIN [READ ONLY], COMMIT, ROLLBACK, SAVEPOINT, RELEASE, ROLLBACK TO and
// SET [LOCAL] TIME ZONE, and the routing of every other statement.
#include <algorithm>

#include "database/database.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/stored_expr.h"
#include "sql/eval/eval_state.h"
#include "sql/parser/parse.h"
#include "sql/parser/placement.h"
#include "sql/session/session_internal.h"
#include "sql/session/statement_kind.h"
#include "sql/session/work_memory.h"

namespace quorvel::sql {

namespace {

SqlResult<ExecutionResult> ok_result() { return ExecutionResult::ok(); }

// The transaction stays in a local until its schema refresh succeeds, and the slot, the zones and
// the clock are set after that. A failed BEGIN therefore leaves the session in autocommit with
// nothing to undo.
SqlResult<ExecutionResult> begin(SessionState& s, database::DatabaseCore& db, TxnAccessMode mode) {
  if (!s.txn.is_none()) return sql_fail(SqlError::transaction_already_active());
  // Read before the transaction opens, so time spent opening it and refreshing the schema does not
  // move the clock that is pinned below.
  const std::int64_t start = system_clock_micros();
  if (mode == TxnAccessMode::ReadOnly) {
    auto r = std::make_unique<txn::ReadTxn>(db.begin_read());
    if (auto ok = ensure_schema_current_for_read(s, db, *r); !ok) return sql_fail(std::move(ok.error()));
    s.txn.set_read(std::move(r));
  } else {
    auto begun = db.begin_write();
    if (!begun) return sql_fail(SqlError(std::move(begun.error())));
    std::unique_ptr<txn::WriteTxn> w = std::move(*begun);
    auto refreshed = ensure_schema_current_for_write(s, db, *w);
    if (!refreshed) return sql_fail(std::move(refreshed.error()));  // dropping `w` rolls back
    s.txn.set_write(std::move(w));
  }
  begin_transaction_zones(s);
  s.pinned_clock = start;
  return ok_result();
}

// The end of an explicit transaction, whatever its outcome.
void close_transaction(SessionState& s, bool committed) {
  end_transaction_zones(s, committed);
  // Nothing is released to the transaction here: both callers have already emptied the slot, so
  // the captures are only dropped.
  s.savepoints.clear();
  s.pinned_clock.reset();
}

// Replaces the cached catalog with one read from committed data, then reports `outcome`, or
// success when it is empty. If the reload fails, its own error is returned instead and the old
// cache stays installed.
SqlResult<ExecutionResult> reload_after_end(SessionState& s, database::DatabaseCore& db,
                                            std::optional<SqlError> outcome) {
  auto fresh = reload_schema_cache(db);
  if (!fresh) return sql_fail(std::move(fresh.error()));
  install_reloaded_schema(s, std::move(*fresh));
  if (outcome) return sql_fail(std::move(*outcome));
  return ok_result();
}

// The slot is emptied first, so the session is back in autocommit whatever happens next. The
// health check, the deferred foreign key checks and the commit run in that order, and the first
// failure skips the rest. When a check fails, `w` has not been moved and rolls back as it goes out
// of scope.
SqlResult<ExecutionResult> commit(SessionState& s, database::DatabaseCore& db) {
  SessionTxn taken = s.txn.take();
  if (taken.is_none()) return sql_fail(SqlError::no_active_transaction());
  std::optional<SqlError> failure;
  if (auto w = taken.take_write()) {
    if (auto refusal = health_refusal(*w, true)) {
      failure = std::move(*refusal);
    } else if (auto checked = run_deferred_fk_checks(*w, s); !checked) {
      failure = std::move(checked.error());
    } else if (auto committed = commit_with_ann_bookkeeping(std::move(w), s, db); !committed) {
      failure = std::move(committed.error());
    } else {
      note_commit_stamp(s, db, *committed);
    }
    // A failed commit counts as a rollback for the settings: they return to their values at BEGIN.
    close_transaction(s, !failure);
    // The cached catalog may still describe schema changes that were never committed, so it cannot
    // be kept.
    if (failure) return reload_after_end(s, db, std::move(failure));
    return ok_result();
  }
  close_transaction(s, true);  // a read-only transaction: releasing the snapshot is the commit
  return ok_result();
}

SqlResult<ExecutionResult> rollback(SessionState& s, database::DatabaseCore& db) {
  SessionTxn taken = s.txn.take();
  if (taken.is_none()) return sql_fail(SqlError::no_active_transaction());
  // Must be read before the next line, which leaves `taken` at None.
  const bool was_write = taken.is_write();
  taken = SessionTxn{};  // rolls the write transaction back, or releases the snapshot
  close_transaction(s, false);
  // The reload comes after the transaction is gone. A read-only transaction has no schema changes
  // to undo, so it skips this.
  if (was_write) return reload_after_end(s, db, std::nullopt);
  return ok_result();
}

// Records only the settings and leaves `capture` empty; capture_pending_savepoints fills it before
// the first mutation, so a savepoint followed only by reads costs the transaction nothing. A name
// may be used again: lookups take the newest entry.
SqlResult<ExecutionResult> savepoint(SessionState& s, const std::string& name) {
  if (!s.txn.is_write()) return sql_fail(SqlError::no_active_transaction());
  SavepointEntry e;
  e.name = name;
  e.zone_current = s.zone;
  // Kept apart from the current zone because SET LOCAL changes only `s.zone`. After SET to A and
  // SET LOCAL to B, this entry holds B as current and A as session.
  e.zone_session = s.txn_zones ? s.txn_zones->zone_session : s.zone;
  e.work_memory_current = s.work_memory;
  e.work_memory_session = s.txn_zones ? s.txn_zones->work_memory_session : s.work_memory;
  s.savepoints.push_back(std::move(e));
  return ok_result();
}

// Position of the newest entry of that name.
std::optional<std::size_t> find_savepoint(const SessionState& s, const std::string& name) {
  // The test comes before the decrement takes effect in the body: with three entries it visits 2,
  // 1, 0, and with none it ends at once without using a wrapped index.
  for (std::size_t i = s.savepoints.size(); i-- > 0;)
    if (s.savepoints[i].name == name) return i;
  return std::nullopt;
}

// Gives the write transaction's savepoints of the entries from position
// `from` on back to the transaction, as those entries go: the oldest capture
// among them not shared with an entry that stays is released, which lets go
// of every later one too. Captures grow newer up the stack, and an older
// entry can share a capture only with the entries right above it.
void release_captures_from(SessionState& s, std::size_t from) {
  txn::WriteTxn* w = s.txn.write();
  if (w == nullptr) return;
  // Example: a and b share capture X and c holds Y. Releasing from b keeps X, skips b and releases
  // Y. Releasing from a keeps nothing and releases X, which lets go of Y as well.
  const txn::TxnSavepoint* kept =
      from > 0 && s.savepoints[from - 1].capture ? s.savepoints[from - 1].capture->write.get() : nullptr;
  for (std::size_t j = from; j < s.savepoints.size(); ++j) {
    const std::optional<SavepointCapture>& c = s.savepoints[j].capture;
    // An entry without a capture has seen no mutation since it was made, so it has nothing to give
    // back.
    if (!c || c->write.get() == kept) continue;
    // A savepoint already made obsolete by an earlier rollback is just dropped.
    (void)w->release(*c->write);
    return;
  }
}

// Removes the named entry and those above it. Data, schema, TEMP tables and settings stay as they
// are, unlike in rollback_to.
SqlResult<ExecutionResult> release(SessionState& s, const std::string& name) {
  if (s.txn.is_none()) return sql_fail(SqlError::no_active_transaction());
  auto i = find_savepoint(s, name);
  if (!i) return sql_fail(SqlError::savepoint_not_found(name));
  // Has to run before the resize, because it reads the captures of the entries about to go.
  release_captures_from(s, *i);
  s.savepoints.resize(*i);
  return ok_result();
}

// Undoes the work since the newest savepoint of that name but keeps that entry, so the same name
// can be rolled back to again. Without a capture nothing was mutated, and only the settings are
// restored.
SqlResult<ExecutionResult> rollback_to(SessionState& s, const std::string& name) {
  if (s.txn.is_none()) return sql_fail(SqlError::no_active_transaction());
  auto found = find_savepoint(s, name);
  if (!found) return sql_fail(SqlError::savepoint_not_found(name));
  const std::size_t i = *found;
  if (std::optional<SavepointCapture> capture = std::exchange(s.savepoints[i].capture, std::nullopt)) {
    txn::WriteTxn* w = s.txn.write();
    if (w == nullptr) return fail_invalid("internal error: savepoint capture without a write transaction");
    if (auto ok = w->rollback_to(*capture->write); !ok) return sql_fail(SqlError(std::move(ok.error())));
    // The entry takes a fresh capture at its next mutation, so unless an
    // older entry shares it, this one is given back to the transaction.
    const bool shared = i > 0 && s.savepoints[i - 1].capture && s.savepoints[i - 1].capture->write == capture->write;
    if (!shared) (void)w->release(*capture->write);
    // The cached catalog goes back together with the transaction's data; otherwise later
    // statements would be planned against tables or columns the rollback removed.
    s.schema().restore(*capture->schema);
    // The size test keeps resize from padding the list with empty names when it is already shorter
    // than at the capture.
    if (s.temp_tables.size() > capture->temp_len) s.temp_tables.resize(capture->temp_len);
  }
  s.savepoints.resize(i + 1);
  const SavepointEntry& e = s.savepoints[i];
  // Restored with or without a capture, since a SET statement changes these values without taking
  // one.
  s.zone = e.zone_current;
  s.work_memory = e.work_memory_current;
  if (s.txn_zones) {
    s.txn_zones->zone_session = e.zone_session;
    s.txn_zones->work_memory_session = e.work_memory_session;
  }
  return ok_result();
}

// Strips the six ASCII white space characters from both ends; text made only of them becomes
// empty.
std::string trim_white(std::string_view t) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return std::string(t);
}

// `out` starts as UTC, and a named zone or a fixed offset replaces both its name and its zone. An
// unresolvable spec returns the error before the session is touched.
SqlResult<SessionZone> resolve_zone_spec(const TimezoneSpec& spec) {
  SessionZone out;
  if (const auto* named = std::get_if<TimezoneSpec::Named>(&spec.node)) {
    auto z = datetime::resolve_time_zone(named->name);
    if (!z) return sql_fail(std::move(z.error()));
    out.name = trim_white(named->name);
    out.zone = std::make_shared<const datetime::TimeZone>(*z);
  } else if (const auto* off = std::get_if<TimezoneSpec::OffsetSeconds>(&spec.node)) {
    auto z = datetime::fixed_offset_time_zone(off->seconds);
    if (!z) return sql_fail(std::move(z.error()));
    out.name = datetime::format_utc_offset(off->seconds);
    out.zone = std::make_shared<const datetime::TimeZone>(*z);
  }
  return out;  // DEFAULT and LOCAL: UTC
}

// An absent definition, or one whose text does not parse, counts as not dependent.
bool stored_text_depends_on_session_tz(const std::optional<std::string>& sql) {
  if (!sql) return false;
  auto e = parse_expr_text(*sql);
  return e && find_volatile_or_session_tz_call(*e).kind == VolatilityFinding::Kind::SessionTimeZone;
}

// The first stored definition whose value depends on the session time zone.
std::optional<std::string> session_tz_dependent_definition(const SchemaCache& cache) {
  // Stops at the first hit. Within a table the generated columns come before the indexes, and
  // within an index the key parts come before the predicate.
  for (const auto& [key, table] : cache.tables) {
    for (const ColumnSpec& c : table.columns())
      if (c.is_generated() && stored_text_depends_on_session_tz(c.generated_sql))
        return "generated column \"" + table.name() + "." + c.name + "\"";
    for (const IndexDef& ix : table.indexes()) {
      for (const IndexKeyPart& part : ix.key_parts)
        if (part.is_expression() && stored_text_depends_on_session_tz(part.sql))
          return "expression key of index \"" + ix.name + "\" on table \"" + table.name() + "\"";
      if (stored_text_depends_on_session_tz(ix.predicate_sql))
        return "predicate of partial index \"" + ix.name + "\" on table \"" + table.name() + "\"";
    }
  }
  return std::nullopt;
}

// The spec is resolved before the schema is examined, so an invalid zone reports its own error.
// Setting the zone already in force succeeds even where a change would be refused.
SqlResult<ExecutionResult> set_time_zone(SessionState& s, const Statement::SetTimezone& set) {
  if (set.local && s.txn.is_none()) return sql_fail(SqlError::no_active_transaction());
  auto resolved = resolve_zone_spec(set.zone);
  if (!resolved) return sql_fail(std::move(resolved.error()));
  const bool unchanged = same_zone(*resolved, s.zone);
  if (const auto& finding = s.schema().findings.volatile_expression) {
    if (unchanged) return ok_result();
    return sql_fail(recovery_error(*finding));
  }
  // Generated values and index keys worked out under one zone need not match those worked out
  // under another, so a real change is refused while such a definition exists.
  if (auto dependent = session_tz_dependent_definition(s.schema())) {
    if (unchanged) return ok_result();
    return sql_fail(SqlError::unsupported("cannot change the session time zone while " + *dependent +
                                          " uses session-dependent JSON path evaluation; rewrite or drop/recreate "
                                          "that definition first"));
  }
  // Copied here because the next line moves `resolved` away. In autocommit `txn_zones` is empty
  // and only the current zone changes.
  if (!set.local && s.txn_zones) s.txn_zones->zone_session = *resolved;
  s.zone = std::move(*resolved);
  return ok_result();
}

SqlResult<ExecutionResult> set_work_memory(SessionState& s, const Statement::SetWorkMemory& set) {
  if (set.local && s.txn.is_none()) return sql_fail(SqlError::no_active_transaction());
  // A statement without a byte count goes back to the default.
  const std::uint64_t bytes = set.bytes.value_or(default_work_memory());
  if (!set.local && s.txn_zones) s.txn_zones->work_memory_session = bytes;
  s.work_memory = bytes;
  return ok_result();
}

}  // namespace

SqlResult<ExecutionResult> execute_session_statement(SessionState& session, database::DatabaseCore& db,
                                                     const Statement& stmt, std::span<const Value> params) {
  // Each case dereferences get_if without a null test, so statement_kind must name exactly the
  // alternative that `stmt` holds.
  switch (statement_kind(stmt)) {
    case StatementKind::Begin:
      return begin(session, db, stmt.get_if<Statement::Begin>()->access_mode);
    case StatementKind::Commit:
      return commit(session, db);
    case StatementKind::Rollback:
      return rollback(session, db);
    case StatementKind::Savepoint:
      return savepoint(session, stmt.get_if<Statement::Savepoint>()->name);
    case StatementKind::ReleaseSavepoint:
      return release(session, stmt.get_if<Statement::ReleaseSavepoint>()->name);
    case StatementKind::RollbackTo:
      return rollback_to(session, stmt.get_if<Statement::RollbackTo>()->name);
    case StatementKind::SetTimezone:
      return set_time_zone(session, *stmt.get_if<Statement::SetTimezone>());
    case StatementKind::SetWorkMemory:
      return set_work_memory(session, *stmt.get_if<Statement::SetWorkMemory>());
    default:
      return route_statement(session, db, stmt, params);
  }
}

// Has to run before a statement changes anything in the write transaction: the capture records the
// state at the moment of the call, not at SAVEPOINT. On failure the entries stay uncaptured.
SqlStatus capture_pending_savepoints(SessionState& session) {
  txn::WriteTxn* w = session.txn.write();
  if (w == nullptr) return {};
  // Also true for an empty stack, so a transaction without savepoints takes no restore point.
  if (std::none_of(session.savepoints.begin(), session.savepoints.end(),
                   [](const SavepointEntry& e) { return !e.capture; }))
    return {};
  auto point = w->savepoint();
  if (!point) return sql_fail(SqlError(std::move(point.error())));
  SavepointCapture capture;
  capture.write = std::make_shared<const txn::TxnSavepoint>(std::move(*point));
  capture.schema = std::make_shared<const SchemaSnapshot>(session.schema().snapshot());
  capture.temp_len = session.temp_tables.size();
  // Every uncaptured entry shares the one capture: the copies are equal and never changed.
  for (SavepointEntry& e : session.savepoints)
    if (!e.capture) e.capture = capture;
  return {};
}

void begin_transaction_zones(SessionState& session) {
  // Both pairs start equal. The values at BEGIN then stay fixed, while a plain SET moves the
  // session ones.
  session.txn_zones = TransactionZones{session.zone, session.zone, session.work_memory, session.work_memory};
}

void end_transaction_zones(SessionState& session, bool committed) {
  if (!session.txn_zones) return;
  // Example with work memory: 100 at BEGIN, SET to 200, then SET LOCAL to 300. COMMIT leaves 200
  // and ROLLBACK leaves 100; the 300 is gone either way.
  session.zone = committed ? std::move(session.txn_zones->zone_session) : std::move(session.txn_zones->zone_at_begin);
  session.work_memory =
      committed ? session.txn_zones->work_memory_session : session.txn_zones->work_memory_at_begin;
  session.txn_zones.reset();
}

SqlResult<std::unique_ptr<SchemaCache>> reload_schema_cache(database::DatabaseCore& db) {
  // A snapshot of its own, so the catalog is read as committed and not through the transaction
  // that just ended.
  txn::ReadTxn snapshot = db.begin_read();
  // Bookkeeping after the transaction already ended: a pending cancellation
  // must not leave the session with the cache of a rolled-back transaction.
  snapshot.cancel.reset();
  auto loaded = load_catalog(catalog_database(db).ann_cache, snapshot, snapshot.generation());
  if (!loaded) return sql_fail(std::move(loaded.error()));
  return std::make_unique<SchemaCache>(std::move(*loaded));
}

void install_reloaded_schema(SessionState& session, std::unique_ptr<SchemaCache> fresh) {
  // Refers to the cache that replace_schema replaces, so everything needed from it is read before
  // that call.
  const SchemaCache& old = session.schema();
  fresh->carry_over_name_map(old);
  // Keeps the generation rising, so no cached statement prepared under the old catalog matches the
  // new one. With the old at 12, a fresh 9 or 12 becomes 13, while a fresh 15 stays.
  if (fresh->generation <= old.generation) fresh->generation = old.generation + 1;
  session.replace_schema(std::move(fresh));
}

// Every statement is parsed and checked before the write transaction opens, so a bad one is
// refused without starting any work. After that, any failure drops the transaction and returns
// only the error, not the results so far.
SqlResult<std::vector<ExecutionResult>> SessionState::execute_recovery_batch(database::DatabaseCore& db,
                                                                            std::span<const RecoveryStatement> batch) {
  if (!txn.is_none()) return sql_fail(SqlError::transaction_already_active());
  run_deferred_temp_drops(db);
  std::vector<ExecutionResult> results;
  if (batch.empty()) return results;
  std::vector<Statement> statements;
  for (const RecoveryStatement& r : batch) {
    auto parsed = parse_statement(r.sql, false);
    if (!parsed) return sql_fail(std::move(parsed.error()));
    const std::uint32_t expected = count_statement_parameters(*parsed);
    if (expected != r.params.size()) return sql_fail(SqlError::parameter_count_mismatch(expected, r.params.size()));
    if (!parsed->is<Statement::Insert>() && !parsed->is<Statement::Update>() && !parsed->is<Statement::Delete>())
      return sql_fail(SqlError::unsupported("uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE"));
    statements.push_back(std::move(*parsed));
  }

  auto begun = db.begin_write();
  if (!begun) return sql_fail(SqlError(std::move(begun.error())));
  std::unique_ptr<txn::WriteTxn> write = std::move(*begun);
  // Done before the schema refresh, so that the refresh cannot be cancelled either.
  write->cancel.reset();
  auto refreshed = ensure_schema_current_for_write(*this, db, *write);
  if (!refreshed) return sql_fail(std::move(refreshed.error()));
  std::optional<SchemaSnapshot> before = std::move(*refreshed);
  // Moves the snapshot out of `before`, so it may run only once; each failing path calls it once
  // and then returns.
  auto restore_schema = [&] {
    if (before) schema().restore(std::move(*before));
  };
  if (const auto& finding = schema().findings.volatile_expression) {
    // Neither the slot nor the zones are set yet, so dropping the transaction and restoring the
    // schema is all the cleanup needed.
    write.reset();
    restore_schema();
    return sql_fail(recovery_error(*finding));
  }
  // From here on the session looks as it does after BEGIN: the statements find the transaction in
  // the slot and share one pinned clock.
  txn.set_write(std::move(write));
  begin_transaction_zones(*this);
  pinned_clock = system_clock_micros();

  // Call only once the transaction has ended, because the deferred TEMP drops run here.
  auto finish = [&](bool committed) {
    end_transaction_zones(*this, committed);
    savepoints.clear();
    pinned_clock.reset();
    run_deferred_temp_drops(db);
  };
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto r = with_statement_context(db, statements[i], batch[i].params);
    if (!r) {
      SessionTxn dropped = txn.take();
      // Ends the transaction now and not at the end of the scope, so it is gone before `finish`
      // runs.
      dropped = SessionTxn{};
      finish(false);
      restore_schema();
      return sql_fail(std::move(r.error()));
    }
    results.push_back(std::move(*r));
  }
  std::unique_ptr<txn::WriteTxn> done = txn.take_write();
  std::optional<SqlError> failure;
  // Null when the slot no longer holds a write transaction after the statements ran; the batch
  // then fails.
  if (!done) {
    txn = SessionTxn{};
    failure = SqlError::no_active_transaction();
  } else if (auto checked = run_deferred_fk_checks(*done, *this); !checked) {
    failure = std::move(checked.error());
  } else if (auto committed = commit_with_ann_bookkeeping(std::move(done), *this, db); !committed) {
    failure = std::move(committed.error());
  } else {
    note_commit_stamp(*this, db, *committed);
  }
  // After a failed foreign key check this rolls the transaction back. Once the commit has been
  // tried, `done` was moved from and this does nothing.
  done.reset();
  finish(!failure);
  if (failure) {
    restore_schema();
    return sql_fail(std::move(*failure));
  }
  return results;
}

}  // namespace quorvel::sql
