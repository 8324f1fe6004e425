#pragma once
// The SQL connection a Database handle owns, as the Python layer uses it:
// statements with and without parameters, queries, scripts, the table list
// and the explicit-transaction state.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "python/values.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"
#include "vector/ann_persist.h"
#include "vector/ann_status.h"

namespace quorvel::python {

// One statement's outcome.
struct StatementOutcome {
  enum class Kind : std::uint8_t { RowsAffected, Rows, Ok };
  Kind kind = Kind::Ok;
  std::uint64_t count = 0;
  QueryRows rows;
};

struct ScriptOutcome {
  std::vector<StatementOutcome> completed;
  std::optional<sql::SqlError> error;
  // The statements the script holds; 0 when it did not parse.
  std::size_t statements = 0;
  // Whether an explicit transaction is open after it.
  bool in_transaction = false;
};

class SqlSession {
 public:
  virtual ~SqlSession() = default;
  virtual sql::SqlResult<StatementOutcome> execute(std::string_view text) = 0;
  virtual sql::SqlResult<StatementOutcome> execute_params(std::string_view text, std::span<const sql::Value> params) = 0;
  virtual sql::SqlResult<QueryRows> query(std::string_view text, std::span<const sql::Value> params) = 0;
  virtual ScriptOutcome execute_script(std::string_view text) = 0;
  // The table names of the catalog as it stands now: the cached catalog is
  // brought current first, as a statement would, so tables another
  // connection (the memory engine's) committed are listed.
  virtual sql::SqlResult<std::vector<std::string>> tables() = 0;
  virtual bool in_transaction() = 0;
  // The ANN index of a VECTOR column: frozen into a persisted segment, and
  // how its queries are served now.
  virtual sql::SqlResult<vector::AnnPersistManifest> persist_ann_index(std::string_view table,
                                                                       std::string_view column) = 0;
  virtual sql::SqlResult<std::optional<vector::AnnCacheStatus>> ann_cache_status(std::string_view table,
                                                                                 std::string_view column) = 0;
};

// Opens the connection over the core (it keeps its own core reference).
sql::SqlResult<std::unique_ptr<SqlSession>> open_sql_session(std::shared_ptr<database::DatabaseCore> core);

}  // namespace quorvel::python
