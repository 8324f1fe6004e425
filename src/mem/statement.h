#pragma once
// How the memory engine runs SQL: every statement it sends goes through these
// helpers, which convert SQL errors into MemError, and through one fault
// point that tests use to fail a chosen statement.
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/cancel.h"
#include "mem/error.h"
#include "sql/session/connection.h"
#include "sql/session/result.h"
#include "sql/values/value.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::mem {

MemResult<std::unique_ptr<sql::Connection>> open_connection(const std::shared_ptr<database::DatabaseCore>& db);
MemResult<sql::ExecutionResult> execute(sql::Connection& conn, std::string_view sql,
                                        std::span<const sql::Value> params = {});
MemResult<sql::QueryResult> query(sql::Connection& conn, std::string_view sql,
                                  std::span<const sql::Value> params = {});
// The statements of a script, each in its own implicit transaction; the
// first failure stops it (what ran before stays committed).
MemStatus execute_script(sql::Connection& conn, std::string_view script);
// "ROLLBACK" whose own failure is ignored: the caller returns its first error.
void rollback_quietly(sql::Connection& conn);

// A tripped token is the operation's cancellation.
inline MemStatus check_cancel(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return mem_fail(MemError::interrupted());
  return {};
}

// "BEGIN", the body, a cancellation check, "COMMIT". A failure after BEGIN
// rolls back and returns the first error; a failed COMMIT rolls back and
// returns its error; a failed BEGIN sends nothing more. `body` returns a
// MemResult.
template <class F>
auto run_transaction(sql::Connection& conn, const core::CancelToken* cancel, F&& body) -> decltype(body()) {
  if (auto b = execute(conn, "BEGIN"); !b) return mem_fail(std::move(b.error()));
  auto r = body();
  if (!r) {
    rollback_quietly(conn);
    return r;
  }
  if (auto c = check_cancel(cancel); !c) {
    rollback_quietly(conn);
    return mem_fail(std::move(c.error()));
  }
  if (auto c = execute(conn, "COMMIT"); !c) {
    rollback_quietly(conn);
    return mem_fail(std::move(c.error()));
  }
  return r;
}

namespace testing {

// From now on the n-th memory SQL statement (counting from 0, each script
// counting once) fails before it runs, as a storage I/O error; a negative n
// injects nothing. Either way the count restarts. With `after_running` the
// statement runs first and its success is reported as that failure (a COMMIT
// that became durable but reported an error).
void fail_memory_statement_at(long n, bool after_running = false) noexcept;
// Statements sent since the last fail_memory_statement_at.
long memory_statements_seen() noexcept;

}  // namespace testing

}  // namespace quorvel::mem
