#pragma once
// How the memory engine runs SQL: every statement it sends goes through these
// helpers, which convert SQL errors into MemError, and through one fault
// point that tests use to fail a chosen statement.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "mem/core/error.h"
#include "sql/session/connection.h"
#include "sql/session/result.h"
#include "sql/values/value.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::mem {

class ConnectionPool;
class MemoryEngine;

// Hands a connection back to the pool it came from, or closes it when it
// came from none, the pool is gone or the connection still has something open.
struct ConnectionRelease {
  std::weak_ptr<ConnectionPool> pool;
  void operator()(sql::Connection* conn) const noexcept;
};
using ConnectionPtr = std::unique_ptr<sql::Connection, ConnectionRelease>;

// A connection of its own, closed when dropped.
MemResult<ConnectionPtr> open_connection(const std::shared_ptr<database::DatabaseCore>& db);
// One of the engine's connections: an idle one brought up to the current
// catalog, or a new one. Dropped with no transaction or TEMP table left, it
// goes back to the engine for the next operation, keeping its parsed
// statements; opening a connection loads the whole catalog.
MemResult<ConnectionPtr> open_connection(MemoryEngine& engine);

// The idle connections of one engine, at most `capacity` of them. Each is
// used by one operation at a time.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::shared_ptr<database::DatabaseCore> db, std::size_t capacity)
      : db_(std::move(db)), capacity_(capacity) {}
  MemResult<ConnectionPtr> take();
  // Keeps a clean connection while there is room; closes it otherwise.
  void give_back(std::unique_ptr<sql::Connection> conn) noexcept;
  std::size_t idle() const;

 private:
  std::shared_ptr<database::DatabaseCore> db_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<sql::Connection>> idle_;
};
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

// `begin` ("BEGIN" or "BEGIN READ ONLY"), the body, a cancellation check,
// "COMMIT". A failure after the BEGIN rolls back and returns the first
// error; a failed COMMIT rolls back and returns its error; a failed BEGIN
// sends nothing more. `body` returns a MemResult.
template <class F>
auto run_transaction_begun_by(sql::Connection& conn, std::string_view begin, const core::CancelToken* cancel,
                              F&& body) -> decltype(body()) {
  if (auto b = execute(conn, begin); !b) return mem_fail(std::move(b.error()));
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

template <class F>
auto run_transaction(sql::Connection& conn, const core::CancelToken* cancel, F&& body) -> decltype(body()) {
  return run_transaction_begun_by(conn, "BEGIN", cancel, std::forward<F>(body));
}

// The body's statements read one snapshot.
template <class F>
auto run_read_only(sql::Connection& conn, const core::CancelToken* cancel, F&& body) -> decltype(body()) {
  return run_transaction_begun_by(conn, "BEGIN READ ONLY", cancel, std::forward<F>(body));
}

// Rows a whole-table walk reads per statement: a chunk's rows (their sealed
// blobs included) are held at once, never the table's.
inline constexpr std::size_t kRowChunk = 4096;

// Runs `chunk` (which reads the next chunk of rows and answers whether more
// may follow) until the rows run out, every chunk in one snapshot: the
// caller's transaction, or a read-only one of its own.
template <class F>
MemStatus read_row_chunks(sql::Connection& conn, const core::CancelToken* cancel, F&& chunk) {
  auto all = [&]() -> MemStatus {
    for (;;) {
      auto more = chunk();
      if (!more) return mem_fail(std::move(more.error()));
      if (!*more) return {};
    }
  };
  return conn.in_transaction() ? all() : run_read_only(conn, cancel, all);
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
