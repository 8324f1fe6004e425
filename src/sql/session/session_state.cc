/*
 * Takes a statement from SQL text to its result. execute finds the text in the statement cache or
 * prepares it, checks the parameter count, then runs it in the open transaction or gives it an
 * implicit one. Both ways lead to run_in_session, which picks the compiled form or the handlers.
 * Cached forms are tied to a schema generation, so in autocommit the schema is brought up to date
 * before that choice. execute_literal_insert is a second entry, for an insert split into
 * parameterized text and values.
 */
#include "sql/session/session_state.h"
#include "sql/session/work_memory.h"

#include <atomic>
#include <random>

#include "database/database.h"
#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval_state.h"
#include "sql/parser/parse.h"
#include "sql/session/session_internal.h"
#include "sql/session/statement_kind.h"
#include "sql/session/statement_memo.h"
#include "sql/session/text_rewrites.h"

namespace quorvel::sql {

// ---- statement cache ----

std::size_t StatementCache::Hash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s) ^ seed;
}

// Asks for at least 128 buckets up front. The random seed lets the same text hash differently in
// different caches.
StatementCache::StatementCache() : map_(128, Hash{std::random_device{}()}) {}

// order_ holds the entries, most recently used first, and map_ points into it. The returned
// pointer is good until the entry is evicted or the cache is cleared, so callers copy out what
// they need for longer.
PreparedStatement* StatementCache::find(std::string_view sql) {
  // A statement run over and over is already the most recent entry: its
  // text is compared, not hashed, and nothing moves.
  if (!order_.empty() && order_.front().first == sql) return &order_.front().second;
  auto it = map_.find(sql);
  if (it == map_.end()) return nullptr;
  // Relinks the node without moving its contents, so the iterator stored in map_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

// A known text gets its value replaced in place and moves to the front. A new text first evicts
// the least recently used entry when the cache is full, which ends the life of pointers to that
// entry.
PreparedStatement& StatementCache::put(std::string_view sql, PreparedStatement value) {
  if (auto it = map_.find(sql); it != map_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    it->second->second = std::move(value);
    return it->second->second;
  }
  if (map_.size() >= kCapacity) {
    // The index entry goes first, because finding it needs the text held in the list node that
    // pop_back destroys.
    map_.erase(map_.find(std::string_view(order_.back().first)));
    order_.pop_back();
  }
  order_.emplace_front(std::string(sql), std::move(value));
  map_.emplace(order_.front().first, order_.begin());
  return order_.front().second;
}

void StatementCache::clear() noexcept {
  map_.clear();
  order_.clear();
}

// ---- session ----

std::uint64_t next_connection_id() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const auto now = static_cast<std::uint64_t>(system_clock_micros());
  // The high half is the low 32 bits of the clock, the low half the counter: clock bits 5 and
  // counter 3 give 5 * 2^32 + 3 = 21474836483. Within one process the counter keeps ids apart
  // until it wraps after 2^32 of them.
  return ((now & 0xFFFFFFFFull) << 32) | (n & 0xFFFFFFFFull);
}

SessionState::SessionState(std::uint64_t connection_id, std::unique_ptr<SchemaCache> schema)
    : work_memory(default_work_memory()), connection_id_(connection_id), schema_(std::move(schema)) {}

SessionState::~SessionState() = default;

void SessionState::replace_schema(std::unique_ptr<SchemaCache> schema) { schema_ = std::move(schema); }

// Parses unless the cache holds this text for the current schema generation. An entry of an older
// generation is replaced whole, and a statement that is_uncached_statement picks out is returned
// without being stored.
SqlResult<std::pair<std::shared_ptr<const Statement>, std::uint32_t>> SessionState::prepare(std::string_view sql) {
  if (const PreparedStatement* hit = cache.find(sql); hit != nullptr && hit->generation == schema_->generation)
    return std::pair{hit->statement, hit->param_count};
  auto parsed = parse_statement(sql, false);
  if (!parsed) return sql_fail(std::move(parsed.error()));
  auto stmt = std::make_shared<const Statement>(std::move(*parsed));
  const std::uint32_t count = count_statement_parameters(*stmt);
  if (!is_uncached_statement(*stmt)) {
    PreparedStatement entry;
    entry.statement = stmt;
    entry.generation = schema_->generation;
    entry.param_count = count;
    cache.put(sql, std::move(entry));
  }
  return std::pair{std::move(stmt), count};
}

SqlResult<ExecutionResult> SessionState::execute(database::DatabaseCore& db, std::string_view sql,
                                                 std::span<const Value> params) {
  std::shared_ptr<const Statement> stmt;
  // The generation travels with the copied forms, since a schema refresh before the run can make
  // them stale.
  std::uint64_t generation = schema_->generation;
  std::uint32_t param_count = 0;
  CachedForms cached;
  if (const PreparedStatement* hit = cache.find(sql)) {
    generation = hit->generation;
    param_count = hit->param_count;
    cached = CachedForms{hit->compiled, hit->memo};
    // A memo holds the entry's statement: one reference keeps both.
    if (!cached.memo) stmt = hit->statement;
  } else {
    auto prepared = prepare(sql);
    if (!prepared) return sql_fail(std::move(prepared.error()));
    stmt = std::move(prepared->first);
    param_count = prepared->second;
  }
  if (param_count != params.size()) return sql_fail(SqlError::parameter_count_mismatch(param_count, params.size()));

  // stmt is null when a memo was found, so the statement must then come from the memo.
  const Statement& statement = cached.memo ? cached.memo->statement() : *stmt;
  // An open transaction is used as it is, and a session statement gets no implicit one.
  if (!txn.is_none() || is_session_statement(statement))
    return run_in_session(db, sql, statement, std::move(cached), generation, params);
  return run_with_fresh_transaction(db, sql, statement, std::move(cached), generation, params, false);
}

// Runs an already parsed statement. With no text there is no cache entry to consult, so names are
// checked on each call and the handlers do the work.
SqlResult<ExecutionResult> SessionState::run_statement(database::DatabaseCore& db, const Statement& stmt,
                                                       std::span<const Value> params) {
  if (txn.is_none() && !is_session_statement(stmt))
    return run_with_fresh_transaction(db, {}, stmt, {}, schema_->generation, params, true);
  return guard_checked_statement(db, stmt, params, is_transaction_end_statement(stmt));
}

// Autocommit: a statement that owns its transaction refreshes the cache and
// runs with the slot empty; any other runs in an implicit read snapshot or
// write transaction.
SqlResult<ExecutionResult> SessionState::run_with_fresh_transaction(database::DatabaseCore& db, std::string_view sql,
                                                                    const Statement& stmt,
                                                                    CachedForms cached,
                                                                    std::uint64_t generation,
                                                                    std::span<const Value> params, bool generic) {
  if (statement_owns_transaction(stmt)) {
    {
      // This snapshot serves only to refresh the schema cache. The inner block ends it before the
      // statement runs.
      txn::ReadTxn snapshot = db.begin_read();
      if (auto ok = ensure_schema_current_for_read(*this, db, snapshot); !ok) return sql_fail(std::move(ok.error()));
    }
    if (generic) return guard_checked_statement(db, stmt, params, false);
    return run_in_session(db, sql, stmt, std::move(cached), generation, params);
  }
  return run_implicit(db, sql, stmt, std::move(cached), generation, params, generic);
}

// Tries the caller's copied forms first, if they match the current generation. Otherwise it brings
// the cache entry up to date and uses what that yields. Session statements, calls without text and
// statements no longer in the cache get a name check and the handlers.
SqlResult<ExecutionResult> SessionState::run_in_session(database::DatabaseCore& db, std::string_view sql,
                                                        const Statement& stmt, CachedForms cached,
                                                        std::uint64_t generation, std::span<const Value> params) {
  if (cached.compiled && cached.memo && generation == schema_->generation)
    return guard_compiled(db, stmt, *cached.compiled, params, cached.memo.get());
  if (!is_session_statement(stmt) && !sql.empty()) {
    // The compile step runs once per cache entry and schema generation; a
    // declined statement keeps running through the handlers.
    PreparedStatement* entry = cache.find(sql);
    // The same text may have received a new entry since the caller took its statement. The forms
    // of that entry would belong to another Statement object, so identity is compared, not text.
    if (entry != nullptr && entry->statement.get() == &stmt) {
      if (entry->generation != schema_->generation) {
        // Mark 2 means undecided and makes run_literal_insert work the answer out again.
        // Everything derived from the old schema is dropped, while the parsed statement is kept.
        entry->literal_insert_mark = 2;
        entry->generation = schema_->generation;
        entry->compiled = nullptr;
        entry->memo = nullptr;
        entry->compile_tried = false;
        entry->names_checked = false;
      }
      if (!entry->names_checked) {
        if (auto ok = run_statement_name_check(*schema_, stmt); !ok) return sql_fail(std::move(ok.error()));
        // Set only after success, so a statement with a bad name is checked again on its next run.
        entry->names_checked = true;
      }
      if (!entry->memo) entry->memo = build_statement_memo(*schema_, entry->statement);
      if (!entry->compile_tried) {
        // Set even if nothing gets compiled, so a null compiled form then means declined and is
        // not retried until the generation changes.
        entry->compile_tried = true;
        entry->compiled = compile_statement(*this, stmt);
      }
      // Held here: the entry may be evicted while the statement runs.
      const std::shared_ptr<StatementMemo> memo = entry->memo;
      if (CompiledStatementPtr built = entry->compiled) return guard_compiled(db, stmt, *built, params, memo.get());
      return guard_statement(db, stmt, params, is_transaction_end_statement(stmt), memo.get());
    }
  }
  return guard_checked_statement(db, stmt, params, is_transaction_end_statement(stmt));
}

SqlResult<ExecutionResult> SessionState::guard_checked_statement(database::DatabaseCore& db, const Statement& stmt,
                                                                 std::span<const Value> params, bool transaction_end) {
  if (auto ok = run_statement_name_check(*schema_, stmt); !ok) return sql_fail(std::move(ok.error()));
  return guard_statement(db, stmt, params, transaction_end);
}

SqlResult<ExecutionResult> SessionState::run_implicit(database::DatabaseCore& db, std::string_view sql,
                                                      const Statement& stmt, CachedForms cached,
                                                      std::uint64_t generation, std::span<const Value> params,
                                                      bool generic) {
  // The body runs with the transaction slot filled, just as a statement inside an explicit
  // transaction does.
  return implicit_transaction(db, stmt, [&] {
    return generic ? guard_checked_statement(db, stmt, params, false)
                   : run_in_session(db, sql, stmt, std::move(cached), generation, params);
  });
}

// Installs the statement's implicit read snapshot or write transaction, runs
// the body, commits a write, and on failure restores what the statement changed.
template <class Body>
SqlResult<ExecutionResult> SessionState::implicit_transaction(database::DatabaseCore& db, const Statement& stmt,
                                                              Body&& body) {
  const bool write = statement_is_mutating(stmt);
  std::optional<SchemaSnapshot> restore_point;
  if (write) {
    auto begun = db.begin_write();
    if (!begun) return sql_fail(SqlError(std::move(begun.error())));
    std::unique_ptr<txn::WriteTxn> w = std::move(*begun);
    auto refreshed = ensure_schema_current_for_write(*this, db, *w);
    if (!refreshed) return sql_fail(std::move(refreshed.error()));  // dropping `w` rolls back
    restore_point = std::move(*refreshed);
    // Installed only once the schema refresh has succeeded, so the early returns above leave the
    // session's slot empty.
    txn.set_write(std::move(w));
  } else {
    auto r = std::make_unique<txn::ReadTxn>(db.begin_read());
    if (auto ok = ensure_schema_current_for_read(*this, db, *r); !ok) return sql_fail(std::move(ok.error()));
    txn.set_read(std::move(r));
  }

  // What a failure puts back: the whole cache for DDL (or after a repair),
  // else the two guarded collections of the write transaction.
  if (!restore_point && is_ddl_statement(stmt)) restore_point = schema_->snapshot();
  std::optional<GuardedSets> guarded;
  if (!restore_point && write) {
    if (auto saved = schema_->save_guarded_sets()) guarded = std::move(*saved);
  }
  const std::size_t temp_len = temp_tables.size();

  implicit_statement = true;
  // stmt may live in the memo that the body takes over and releases, so it must not be used after
  // this call. The result is kept, not returned, because the flag and the slot still have to be
  // reset.
  SqlResult<ExecutionResult> result = body();
  implicit_statement = false;

  // Emptied before the checks and the commit, so the session holds no transaction whichever way
  // they end.
  SessionTxn taken = txn.take();
  if (result) {
    if (auto w = taken.take_write()) {
      // Checks come before the commit, while a violation can still undo the writes: the error
      // replaces the result, and w rolls back as it goes out of scope.
      auto checked = run_deferred_fk_checks(*w, *this);
      if (!checked) {
        result = sql_fail(std::move(checked.error()));
      } else {
        auto committed = commit_with_ann_bookkeeping(std::move(w), *this, db);
        if (!committed)
          result = sql_fail(std::move(committed.error()));
        else
          note_commit_stamp(*this, db, *committed);
      }
    } else if (taken.is_none()) {
      // A read transaction skips this branch with nothing to commit. An empty slot means the body
      // ended the implicit transaction itself, which counts as a failure.
      result = fail_invalid("internal error: entered unreachable code: statement owns its transaction");
    }
  }
  if (!result) {
    taken = SessionTxn{};  // a write transaction rolls back here
    if (restore_point)
      schema_->restore(std::move(*restore_point));
    else if (guarded)
      (void)schema_->restore_guarded_sets(std::move(*guarded));
    // Takes off entries the failed statement appended. With 2 before and 3 now, the third goes; a
    // list that did not grow is left alone.
    if (temp_tables.size() > temp_len) temp_tables.resize(temp_len);
  }
  // On success this releases the read snapshot before the deferred drops run.
  taken = SessionTxn{};
  run_deferred_temp_drops(db);
  return result;
}

// param_text is the insert with parameters in place of its literals, values holds those literals,
// and original is the text to fall back on. Preparing first reports a parse error before a
// transaction is begun.
SqlResult<ExecutionResult> SessionState::execute_literal_insert(database::DatabaseCore& db, std::string_view param_text,
                                                                std::span<const Value> values,
                                                                std::string_view original) {
  auto prepared = prepare(param_text);
  if (!prepared) return sql_fail(std::move(prepared.error()));
  if (!txn.is_none()) return run_literal_insert(db, param_text, values, original);
  const std::shared_ptr<const Statement> stmt = std::move(prepared->first);
  // The transaction is opened out here so that run_statement and execute, called in the body, find
  // the slot filled and do not begin another.
  return implicit_transaction(db, *stmt, [&] { return run_literal_insert(db, param_text, values, original); });
}

SqlResult<ExecutionResult> SessionState::run_literal_insert(database::DatabaseCore& db, std::string_view param_text,
                                                            std::span<const Value> values,
                                                            std::string_view original) {
  PreparedStatement* entry = cache.find(param_text);
  // The schema refresh at the start of the transaction may have moved the generation since
  // prepare, so the entry is looked up again and rebuilt if it is missing or stale.
  if (entry == nullptr || entry->generation != schema_->generation) {
    auto parsed = parse_statement(param_text, false);
    if (!parsed) return sql_fail(std::move(parsed.error()));
    PreparedStatement fresh;
    fresh.statement = std::make_shared<const Statement>(std::move(*parsed));
    fresh.generation = schema_->generation;
    fresh.param_count = count_statement_parameters(*fresh.statement);
    entry = &cache.put(param_text, std::move(fresh));
  }
  // 1 allows the parameterized form, 0 sends the insert back to its original text. A schema with
  // DML side effects turns 2 into 0, and the answer holds until the entry is replaced or its
  // generation changes.
  if (entry->literal_insert_mark == 2) entry->literal_insert_mark = schema_has_dml_side_effects(*schema_) ? 0 : 1;
  if (entry->literal_insert_mark == 0) return execute(db, original, {});
  // Keeps the statement alive through the run even if its cache entry is evicted.
  const std::shared_ptr<const Statement> stmt = entry->statement;
  auto r = run_statement(db, *stmt, values);
  // The parameters stand for the statement's own literals: a value refused
  // by its column names the column, not a parameter nobody wrote.
  if (!r && !r.error().column_name().empty()) return sql_fail(r.error().for_column(r.error().column_name()));
  return r;
}

}  // namespace quorvel::sql
