// The handle's SQL connection over the engine's Connection.
#include "python/sql_session.h"

#include "vector/register.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sql/session/session_state.h"

namespace quorvel::python {

namespace {

// Relies on the defaults of StatementOutcome: a result that is neither a row count nor rows
// matches no branch and leaves as kind Ok with count 0 and no rows.
StatementOutcome to_outcome(sql::ExecutionResult r) {
  StatementOutcome o;
  if (r.is_rows_affected()) {
    o.kind = StatementOutcome::Kind::RowsAffected;
    o.count = r.affected();
  } else if (r.is_rows()) {
    o.kind = StatementOutcome::Kind::Rows;
    // The parameter is taken by value, so its columns and rows can be moved out through this
    // reference without copying the result set.
    sql::QueryResult& q = r.query();
    o.rows = QueryRows{std::move(q.columns), std::move(q.rows)};
  }
  return o;
}

// An error is moved across unchanged; a success is unwrapped and goes to the overload above, which
// sets the kind.
sql::SqlResult<StatementOutcome> to_outcome(sql::SqlResult<sql::ExecutionResult> r) {
  if (!r) return sql::sql_fail(std::move(r.error()));
  return to_outcome(std::move(*r));
}

class ConnectionSession final : public SqlSession {
 public:
  explicit ConnectionSession(std::unique_ptr<sql::Connection> c) : conn_(std::move(c)) {}

  sql::SqlResult<StatementOutcome> execute(std::string_view text) override { return to_outcome(conn_->execute(text)); }
  sql::SqlResult<StatementOutcome> execute_params(std::string_view text, std::span<const sql::Value> params) override {
    return to_outcome(conn_->execute_params(text, params));
  }
  sql::SqlResult<QueryRows> query(std::string_view text, std::span<const sql::Value> params) override {
    auto r = conn_->query(text, params);
    if (!r) return sql::sql_fail(std::move(r.error()));
    return QueryRows{std::move(r->columns), std::move(r->rows)};
  }
  ScriptOutcome execute_script(std::string_view text) override {
    sql::ScriptResult r = conn_->execute_script(text);
    ScriptOutcome out;
    out.completed.reserve(r.results.size());
    // Runs whether or not r.error is set, so an outcome can carry both completed results and an
    // error.
    for (sql::ExecutionResult& e : r.results) out.completed.push_back(to_outcome(std::move(e)));
    out.error = std::move(r.error);
    out.statements = r.statements;
    // Read once the script has run, so it reports the transaction state that the script leaves
    // behind, including a transaction opened before it.
    out.in_transaction = in_transaction();
    return out;
  }
  sql::SqlResult<std::vector<std::string>> tables() override {
    if (auto ok = conn_->refresh_schema(); !ok) return sql::sql_fail(std::move(ok.error()));
    return conn_->tables();
  }
  // The session holds a txn_zones value exactly while this reports a transaction; no flag of its
  // own is kept here that could drift from it.
  bool in_transaction() override { return conn_->session().txn_zones.has_value(); }
  sql::SqlResult<vector::AnnPersistManifest> persist_ann_index(std::string_view table,
                                                               std::string_view column) override {
    return vector::persist_ann_index(*conn_, table, column);
  }
  sql::SqlResult<std::optional<vector::AnnCacheStatus>> ann_cache_status(std::string_view table,
                                                                         std::string_view column) override {
    // The table may be one another connection (the memory engine's) created.
    if (auto ok = conn_->refresh_schema(); !ok) return sql::sql_fail(std::move(ok.error()));
    return vector::ann_cache_status(*conn_, table, column);
  }

 private:
  std::unique_ptr<sql::Connection> conn_;
};

}  // namespace

sql::SqlResult<std::unique_ptr<SqlSession>> open_sql_session(std::shared_ptr<database::DatabaseCore> core) {
  // Both registrations come before the connection is opened and are repeated for each session, so
  // they have to tolerate being called again.
  sql::register_sql_engine();
  vector::register_vector_support();  // approximate top-k over ANN indexes
  auto conn = sql::Connection::open(std::move(core));
  if (!conn) return sql::sql_fail(std::move(conn.error()));
  // The session becomes the sole owner of the connection, which lives as long as the session does.
  return std::make_unique<ConnectionSession>(std::move(*conn));
}

}  // namespace quorvel::python
