/*
 * Sends SQL over a connection, turns its errors into MemError, and lends out pooled connections.
 * Single statements and whole scripts pass through at_fault_point, which numbers them and can
 * replace an outcome with an injected failure; its counters are shared by the whole process. A
 * pooled connection travels as a ConnectionPtr whose deleter holds only a weak reference to the
 * pool, so dropping the pointer gives the connection back, or closes it once the pool is gone.
 */
#include "mem/core/statement.h"

#include <atomic>

#include "database/database.h"
#include "mem/core/engine.h"
#include "sql/session/session_state.h"

namespace quorvel::mem {

namespace {

// Statement numbers start at 0, so -1 matches none.
std::atomic<long> g_fail_at{-1};
std::atomic<bool> g_fail_after{false};
std::atomic<long> g_seen{0};

// The fault point: counts the statement and runs it, unless it is the one
// that must fail (which then runs only when the failure comes after it).
template <class Run>
auto at_fault_point(Run&& run) -> decltype(run()) {
  // Each statement takes its own number, even across threads, and the count then moves on, so a
  // ROLLBACK sent after an injected failure runs normally.
  const long n = g_seen.fetch_add(1, std::memory_order_relaxed);
  if (n != g_fail_at.load(std::memory_order_relaxed)) return run();
  // The real result is dropped, so a statement that failed by itself is reported as the injected
  // error too.
  if (g_fail_after.load(std::memory_order_relaxed)) (void)run();
  return mem_fail(MemError::from_sql(sql::SqlError::storage(
      core::DbError::io_message(core::IoErrorKind::Other, "injected memory statement failure"))));
}

}  // namespace

namespace testing {

void fail_memory_statement_at(long n, bool after_running) noexcept {
  g_fail_at.store(n < 0 ? -1 : n, std::memory_order_relaxed);
  g_fail_after.store(after_running, std::memory_order_relaxed);
  g_seen.store(0, std::memory_order_relaxed);
}

long memory_statements_seen() noexcept { return g_seen.load(std::memory_order_relaxed); }

}  // namespace testing

MemResult<ConnectionPtr> open_connection(const std::shared_ptr<database::DatabaseCore>& db) {
  auto c = sql::Connection::open(db);
  if (!c) return fail_sql(std::move(c.error()));
  return ConnectionPtr(c->release());
}

MemResult<ConnectionPtr> open_connection(MemoryEngine& engine) { return engine.connections().take(); }

void ConnectionRelease::operator()(sql::Connection* conn) const noexcept {
  std::unique_ptr<sql::Connection> owned(conn);
  if (auto p = pool.lock()) p->give_back(std::move(owned));
}

// Capacity bounds only the idle connections: with none idle a new one is opened, however many are
// out. A connection whose refresh fails is closed as its pass ends, outside the lock, and the next
// idle one is tried.
MemResult<ConnectionPtr> ConnectionPool::take() {
  for (;;) {
    std::unique_ptr<sql::Connection> conn;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // Statements bring the catalog current themselves; the catalog lookups
    // made outside a statement read the cached one.
    if (conn->refresh_schema()) return ConnectionPtr(conn.release(), ConnectionRelease{weak_from_this()});
  }
  auto c = sql::Connection::open(db_);
  if (!c) return fail_sql(std::move(c.error()));
  return ConnectionPtr(c->release(), ConnectionRelease{weak_from_this()});
}

// Anything left open in the session would carry over into the next operation, so only a session
// without transaction, savepoint or TEMP table is kept.
void ConnectionPool::give_back(std::unique_ptr<sql::Connection> conn) noexcept {
  if (!conn) return;
  sql::SessionState& session = conn->session();
  const bool clean = session.txn.is_none() && session.savepoints.empty() && session.temp_tables.empty();
  if (clean) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < capacity_) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // outside the pool's lock: closing rolls back and drops
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

MemResult<sql::ExecutionResult> execute(sql::Connection& conn, std::string_view sql,
                                        std::span<const sql::Value> params) {
  return at_fault_point([&]() -> MemResult<sql::ExecutionResult> {
    auto r = conn.execute(sql, params);
    if (!r) return fail_sql(std::move(r.error()));
    return std::move(*r);
  });
}

MemResult<sql::QueryResult> query(sql::Connection& conn, std::string_view sql, std::span<const sql::Value> params) {
  return at_fault_point([&]() -> MemResult<sql::QueryResult> {
    auto r = conn.query(sql, params);
    if (!r) return fail_sql(std::move(r.error()));
    return std::move(*r);
  });
}

MemStatus execute_script(sql::Connection& conn, std::string_view script) {
  return at_fault_point([&]() -> MemStatus {
    auto r = conn.execute_script(script);
    if (r.error) return fail_sql(std::move(*r.error));
    return {};
  });
}

// This goes through execute, so it counts as a statement and can itself be the one chosen to fail.
void rollback_quietly(sql::Connection& conn) { (void)execute(conn, "ROLLBACK"); }

}  // namespace quorvel::mem
