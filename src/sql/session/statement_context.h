#pragma once
// The per-statement context every handler receives: the transaction the
// statement runs in, the session with its schema cache, the database, the
// bound parameters, the cancellation token, and the statement's clocks and
// time zone.
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/values/eval_context.h"
#include "sql/values/value.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::txn {
class ReadTxn;
class WriteTxn;
}  // namespace quorvel::txn

namespace quorvel::sql {

class SchemaCache;
class SessionState;
class StatementMemo;

// The parameters, the clocks and the zone are also installed on the calling
// thread for the statement's duration (sql/eval/eval_state.h), so nested
// evaluations see them without this context.
struct StatementContext {
  // Connection id, TEMP tables, zones; `session.schema()` is `schema` below.
  SessionState& session;
  database::DatabaseCore& db;
  // The session's cached catalog, current for the transaction below.
  SchemaCache& schema;
  // Exactly one is set for a statement run in a transaction: the write
  // transaction (explicit or implicit), or a read snapshot (explicit
  // READ ONLY or the implicit snapshot of a read statement).
  txn::WriteTxn* write_txn = nullptr;
  txn::ReadTxn* read_txn = nullptr;
  // `$1..$N`.
  std::span<const Value> params{};
  // The token attached to the transaction for this statement (may be null).
  const core::CancelToken* cancel = nullptr;
  // Microseconds since the Unix epoch: when the statement started, and the
  // statement clock (the BEGIN time inside an explicit transaction).
  std::int64_t wall_clock = 0;
  std::int64_t statement_clock = 0;
  // The session time zone (never null while a statement runs) and the date of
  // the statement clock in it (days since 1970-01-01).
  TimeZonePtr time_zone{};
  std::int32_t statement_date = 0;
  // True when the transaction is the explicit one (BEGIN ... COMMIT).
  bool explicit_transaction = false;
  // INSERT's row-encoding scratch area (per thread, reused across statements);
  // null on every other road.
  std::vector<std::uint8_t>* row_scratch = nullptr;
  // What the running statement's cache entry worked out once (column
  // collations of its queries); null for a statement run without the cache.
  StatementMemo* memo = nullptr;

  bool in_write_transaction() const noexcept { return write_txn != nullptr; }
};

}  // namespace quorvel::sql
