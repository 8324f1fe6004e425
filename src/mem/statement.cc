/*
 * Thin wrappers that run SQL on a connection and turn its errors into MemError. Statements and
 * scripts first pass a shared fault point, which counts them and can fail one in place of running
 * it; opening a connection is not counted.
 */
#include "mem/statement.h"

#include <atomic>

#include "database/database.h"

namespace quorvel::mem {

namespace {

// The count starts at 0, so -1 matches no statement and leaves injection off.
std::atomic<long> g_fail_at{-1};
std::atomic<long> g_seen{0};

// The fault point: counts the statement and reports whether it must fail.
std::optional<MemError> injected_failure() noexcept {
  // fetch_add returns the value before the increment, giving this statement's own index. With the
  // fault set at 2, two statements pass, the third fails and the fourth runs again, because the
  // count has moved on.
  const long n = g_seen.fetch_add(1, std::memory_order_relaxed);
  if (n != g_fail_at.load(std::memory_order_relaxed)) return std::nullopt;
  return MemError::from_sql(sql::SqlError::storage(
      core::DbError::io_message(core::IoErrorKind::Other, "injected memory statement failure")));
}

}  // namespace

namespace testing {

void fail_memory_statement_at(long n) noexcept {
  g_fail_at.store(n < 0 ? -1 : n, std::memory_order_relaxed);
  g_seen.store(0, std::memory_order_relaxed);
}

long memory_statements_seen() noexcept { return g_seen.load(std::memory_order_relaxed); }

}  // namespace testing

MemResult<std::unique_ptr<sql::Connection>> open_connection(const std::shared_ptr<database::DatabaseCore>& db) {
  auto c = sql::Connection::open(db);
  if (!c) return fail_sql(std::move(c.error()));
  return std::move(*c);
}

MemResult<sql::ExecutionResult> execute(sql::Connection& conn, std::string_view sql,
                                        std::span<const sql::Value> params) {
  if (auto f = injected_failure()) return mem_fail(std::move(*f));
  auto r = conn.execute(sql, params);
  if (!r) return fail_sql(std::move(r.error()));
  return std::move(*r);
}

MemResult<sql::QueryResult> query(sql::Connection& conn, std::string_view sql, std::span<const sql::Value> params) {
  if (auto f = injected_failure()) return mem_fail(std::move(*f));
  auto r = conn.query(sql, params);
  if (!r) return fail_sql(std::move(r.error()));
  return std::move(*r);
}

MemStatus execute_script(sql::Connection& conn, std::string_view script) {
  if (auto f = injected_failure()) return mem_fail(std::move(*f));
  auto r = conn.execute_script(script);
  if (r.error) return fail_sql(std::move(*r.error));
  return {};
}

// Goes through execute, so the ROLLBACK is counted too and can itself be the statement that fails.
void rollback_quietly(sql::Connection& conn) { (void)execute(conn, "ROLLBACK"); }

}  // namespace quorvel::mem
