#pragma once
// The one door through which SQL runs: a connection over an open database.
// Not shared between threads at the same time; several connections over one
// database work in parallel (reads in their own snapshots, writes serialised
// on the single write transaction).
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::sql {

class SessionState;

// The results of the statements of a script that completed, and the error
// that stopped it, if any.
struct ScriptResult {
  std::vector<ExecutionResult> results;
  std::optional<SqlError> error;
  // The statements the script holds; 0 when it did not parse.
  std::size_t statements = 0;
};

class Connection {
 public:
  // Loads the catalog (and applies pending catalog upgrades).
  static SqlResult<std::unique_ptr<Connection>> open(std::shared_ptr<database::DatabaseCore> db);
  // Rolls an open transaction back and hands the TEMP tables to the deferred drops.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SqlResult<ExecutionResult> execute(std::string_view sql);
  // `$1..$N` bound to the values.
  SqlResult<ExecutionResult> execute(std::string_view sql, std::span<const Value> params);
  SqlResult<ExecutionResult> execute_params(std::string_view sql, std::span<const Value> params);
  // Rows; a count becomes one column "rows_affected", Ok no columns and no rows.
  // With a read budget on the thread (ReadBudgetScope) only read-only SELECTs
  // run, and what they read is charged against the budget.
  SqlResult<QueryResult> query(std::string_view sql, std::span<const Value> params = {});
  // Statements of a script, each in its own implicit transaction unless the
  // script opened one; stops at the first error. A parse error runs nothing.
  ScriptResult execute_script(std::string_view script);

  // One INSERT, UPDATE or DELETE in a write transaction of its own that no
  // cancellation interrupts (the memory engine's cleanup and repair writes).
  SqlResult<ExecutionResult> execute_recovery_statement(std::string_view sql, std::span<const Value> params);

  // From the cached catalog, without a transaction.
  std::vector<std::string> tables();
  std::optional<TableSchema> table_schema(std::string_view name);
  // Brings the cached catalog current (nothing inside an open transaction).
  SqlStatus refresh_schema();

  // An explicit transaction (BEGIN ... COMMIT or ROLLBACK) is open.
  bool in_transaction() const noexcept;
  SessionState& session() noexcept { return *session_; }
  const std::shared_ptr<database::DatabaseCore>& database() const noexcept { return db_; }

 private:
  Connection(std::shared_ptr<database::DatabaseCore> db, std::unique_ptr<SessionState> session);
  class Borrow;
  SqlResult<QueryResult> bounded_query(std::string_view sql, std::span<const Value> params,
                                       const core::ReadBudgetPtr& budget);

  std::shared_ptr<database::DatabaseCore> db_;
  int borrow_ = 0;  // 0 free, -1 taken exclusively, n > 0 shared by n readers
  std::unique_ptr<SessionState> session_;
};

}  // namespace quorvel::sql
