/*
 * Guards one session against nested use and passes SQL on to it. Opening loads the catalog,
 * commits pending index upgrades and clears leftover TEMP tables; closing ends the open
 * transaction before it queues the session's own TEMP tables for dropping. Entry points that run
 * SQL take an exclusive borrow, directly or through the method they call, while catalog lookups
 * take a shared one. A refused borrow gives an error or, for the lookups, an empty answer.
 */
#include "sql/session/connection.h"

#include "database/database.h"
#include "sql/catalog/catalog_load.h"
#include "sql/parser/parse.h"
#include "sql/session/session_internal.h"
#include "sql/session/read_budget_scope.h"
#include "sql/session/session_state.h"
#include "sql/session/statement_kind.h"
#include "sql/session/temp_tables.h"
#include "sql/session/text_rewrites.h"

namespace quorvel::sql {

// Takes the borrow flag for one operation and releases it on every path.
class Connection::Borrow {
 public:
  // The flag is 0 when free, -1 under an exclusive borrow, and otherwise the number of shared
  // borrows. Two shared borrows bring it from 0 to 2, an exclusive request is then refused, and
  // their release brings it back to 0. Callers must test taken() before touching the session.
  Borrow(int& flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {
    if (exclusive ? flag != 0 : flag < 0) return;
    flag = exclusive ? -1 : flag + 1;
    taken_ = true;
  }
  ~Borrow() {
    // A refused borrow must leave the flag alone, or its destructor would free the connection
    // under the operation that holds it.
    if (taken_) flag_ = exclusive_ ? 0 : flag_ - 1;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool taken() const noexcept { return taken_; }
  // A nested call on the same connection from inside a running statement.
  static SqlError in_use() { return SqlError::invalid_value("internal error: the connection is already in use"); }

 private:
  int& flag_;
  bool exclusive_;
  bool taken_ = false;
};

Connection::Connection(std::shared_ptr<database::DatabaseCore> db, std::unique_ptr<SessionState> session)
    : db_(std::move(db)), session_(std::move(session)) {}

SqlResult<std::unique_ptr<Connection>> Connection::open(std::shared_ptr<database::DatabaseCore> db) {
  if (!db) return fail_invalid("internal error: no database to open a connection on");
  run_deferred_temp_drops(*db);
  std::optional<SchemaCache> loaded;
  {
    txn::ReadTxn snapshot = db->begin_read();
    auto cache = load_catalog(catalog_database(*db).ann_cache, snapshot, snapshot.generation());
    if (!cache) return sql_fail(std::move(cache.error()));
    loaded.emplace(std::move(*cache));
  }
  auto session = std::make_unique<SessionState>(next_connection_id(), std::make_unique<SchemaCache>(std::move(*loaded)));

  // Pending catalog upgrades: the backing indexes of constraints that lack them.
  const CatalogFindings& findings = session->schema().findings;
  if (findings.unbacked_primary_key || findings.unbacked_foreign_key) {
    auto begun = db->begin_write();
    if (!begun) return sql_fail(SqlError(std::move(begun.error())));
    std::unique_ptr<txn::WriteTxn> write = std::move(*begun);
    auto upgraded = ensure_schema_current_for_write(*session, *db, *write);
    if (!upgraded) return sql_fail(std::move(upgraded.error()));
    // An empty optional means the refresh handed back no earlier cache; nothing is committed then,
    // and the write transaction ends with this scope.
    if (*upgraded) {
      auto committed = commit_with_ann_bookkeeping(std::move(write), *session, *db);
      if (!committed) {
        session->schema().restore(std::move(**upgraded));
        return sql_fail(std::move(committed.error()));
      }
      note_commit_stamp(*session, *db, *committed);
    }
  }
  // TEMP tables of connections that are gone (this process or an earlier one).
  note_connection_open(session->connection_id());
  enqueue_temp_drops(*db, orphaned_temp_tables(*session));
  run_deferred_temp_drops(*db);
  return std::unique_ptr<Connection>(new Connection(std::move(db), std::move(session)));
}

Connection::~Connection() {
  if (!session_) return;
  std::vector<std::string> temps = std::exchange(session_->temp_tables, {});
  // The transaction ends before the drops run, so the session's own snapshot and uncommitted
  // writes are gone by then.
  SessionTxn taken = session_->txn.take();
  taken = SessionTxn{};  // a write transaction rolls back, a snapshot is released
  enqueue_temp_drops(*db_, std::move(temps));
  note_connection_closed(session_->connection_id());
  run_deferred_temp_drops(*db_);
}

SqlResult<ExecutionResult> Connection::execute(std::string_view sql) {
  Borrow borrow(borrow_, true);
  if (!borrow.taken()) return sql_fail(Borrow::in_use());
  if (auto show = show_statement_rewrite(sql)) return session_->execute(*db_, *show, {});
  if (auto insert = parameterize_literal_insert(sql))
    return session_->execute_literal_insert(*db_, insert->text, insert->values, sql);
  return session_->execute(*db_, sql, {});
}

SqlResult<ExecutionResult> Connection::execute(std::string_view sql, std::span<const Value> params) {
  Borrow borrow(borrow_, true);
  if (!borrow.taken()) return sql_fail(Borrow::in_use());
  return session_->execute(*db_, sql, params);
}

// Takes no borrow of its own: execute takes it, and a second exclusive borrow would be refused.
SqlResult<ExecutionResult> Connection::execute_params(std::string_view sql, std::span<const Value> params) {
  return execute(sql, params);
}

// Rejects a wrong parameter count, and any statement other than a SELECT whose query changes no
// data, before anything runs.
SqlResult<QueryResult> Connection::bounded_query(std::string_view sql, std::span<const Value> params,
                                                 const core::ReadBudgetPtr& budget) {
  Borrow borrow(borrow_, true);
  if (!borrow.taken()) return sql_fail(Borrow::in_use());
  auto prepared = session_->prepare(sql);
  if (!prepared) return sql_fail(std::move(prepared.error()));
  if (prepared->second != params.size())
    return sql_fail(SqlError::parameter_count_mismatch(prepared->second, params.size()));
  const std::shared_ptr<const Statement> stmt = std::move(prepared->first);
  const auto* select = stmt->get_if<Statement::Select>();
  if (select == nullptr || !select->query || query_modifies_data(*select->query))
    return sql_fail(SqlError::unsupported("bounded queries accept read-only SELECT statements only"));

  SqlResult<ExecutionResult> result = [&]() -> SqlResult<ExecutionResult> {
    if (session_->txn.is_none()) {
      txn::ReadTxn snapshot = db_->begin_read();
      if (auto ok = ensure_schema_current_for_read(*session_, *db_, snapshot); !ok)
        return sql_fail(std::move(ok.error()));
      // Set after the freshness check, so that check runs without this budget, which then goes
      // away with the snapshot.
      snapshot.read_budget = budget;
      return session_->run_bounded_read(*db_, snapshot, *stmt, params);
    }
    // Inside the open transaction only for this query.
    core::ReadBudgetPtr& slot =
        session_->txn.is_write() ? session_->txn.write()->read_budget : session_->txn.read()->read_budget;
    // The transaction's own budget is set aside here and put back after the statement, whether it
    // succeeded or failed.
    core::ReadBudgetPtr kept = std::exchange(slot, budget);
    auto r = session_->run_statement(*db_, *stmt, params);
    // The transaction is looked up again instead of writing through slot, which would dangle if
    // the statement had ended it. With no transaction left, the kept budget is simply dropped.
    if (txn::WriteTxn* w = session_->txn.write())
      w->read_budget = std::move(kept);
    else if (txn::ReadTxn* rd = session_->txn.read())
      rd->read_budget = std::move(kept);
    return r;
  }();
  if (!result) return sql_fail(std::move(result.error()));
  if (!result->is_rows()) return sql_fail(SqlError::unsupported("bounded SELECT did not return a query result"));
  return std::move(result->query());
}

// Neither path borrows here, since both callees do. Statements without rows still give a result:
// an UPDATE of 3 rows gives one row with 3 in the column rows_affected, and a statement that
// reports no count gives an empty result.
SqlResult<QueryResult> Connection::query(std::string_view sql, std::span<const Value> params) {
  if (const core::ReadBudgetPtr& budget = current_read_budget()) return bounded_query(sql, params, budget);
  auto result = execute(sql, params);
  if (!result) return sql_fail(std::move(result.error()));
  if (result->is_rows()) return std::move(result->query());
  if (!result->is_rows_affected()) return QueryResult{};
  QueryResult out{{"rows_affected"}, RowTable(1)};
  out.rows.append_row()[0] = Value::integer(static_cast<std::int64_t>(result->affected()));
  return out;
}

ScriptResult Connection::execute_script(std::string_view script) {
  ScriptResult out;
  Borrow borrow(borrow_, true);
  if (!borrow.taken()) {
    out.error = Borrow::in_use();
    return out;
  }
  auto statements = parse_script(script, false);
  if (!statements) {
    out.error = std::move(statements.error());
    return out;
  }
  // The script is parsed whole before anything runs, so a syntax error executes nothing. With 5
  // statements and a failure in the third, statements is 5, results holds 2 and error is set, so
  // the size of results is the position of the failing statement counted from 0.
  out.statements = statements->size();
  for (const Statement& stmt : *statements) {
    auto r = session_->run_statement(*db_, stmt, {});
    if (!r) {
      out.error = std::move(r.error());
      break;
    }
    out.results.push_back(std::move(*r));
  }
  return out;
}

SqlResult<ExecutionResult> Connection::execute_recovery_statement(std::string_view sql,
                                                                 std::span<const Value> params) {
  Borrow borrow(borrow_, true);
  if (!borrow.taken()) return sql_fail(Borrow::in_use());
  const SessionState::RecoveryStatement one{std::string(sql), std::vector<Value>(params.begin(), params.end())};
  auto results = session_->execute_recovery_batch(*db_, std::span(&one, 1));
  if (!results) return sql_fail(std::move(results.error()));
  if (results->size() != 1) return fail_invalid("internal error: one recovery statement returns one result");
  return std::move(results->front());
}

bool Connection::in_transaction() const noexcept { return !session_->txn.is_none(); }

std::vector<std::string> Connection::tables() {
  Borrow borrow(borrow_, false);
  std::vector<std::string> names;
  // A refused borrow gives the same empty list as a catalog without tables.
  if (!borrow.taken()) return names;
  for (const auto& [name, table] : session_->schema().tables) names.push_back(name);
  return names;
}

std::optional<TableSchema> Connection::table_schema(std::string_view name) {
  Borrow borrow(borrow_, false);
  if (!borrow.taken()) return std::nullopt;
  const TableSchema* t = session_->schema().get_table(name);
  if (t == nullptr) return std::nullopt;
  // Returned as a copy, which stays valid when a later statement changes the cache. An unknown
  // table and a refused borrow both give nullopt.
  return *t;
}

SqlStatus Connection::refresh_schema() {
  Borrow borrow(borrow_, true);
  if (!borrow.taken()) return sql_fail(Borrow::in_use());
  // Inside a transaction this succeeds without doing anything, so the cache is not moved to a
  // snapshot other than the transaction's.
  if (!session_->txn.is_none()) return {};
  txn::ReadTxn snapshot = db_->begin_read();
  return ensure_schema_current_for_read(*session_, *db_, snapshot);
}

}  // namespace quorvel::sql
