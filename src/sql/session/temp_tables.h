#pragma once
// TEMP tables of a connection: ordinary tables under the internal name
// "__temp_{connection id}_{name}", reached through the connection's alias,
// and the database-wide queue that drops them after their connection went away.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::sql {

class SessionState;

// Whether a relation (table, view, materialized view, system relation) or one
// of the connection's TEMP aliases already uses the name (any letter case).
bool relation_name_in_use(const SessionState& session, std::string_view name);

SqlResult<ExecutionResult> create_temp_table(SessionState& session, database::DatabaseCore& db,
                                             const CreateTableStmt& stmt, std::span<const Value> params);
void register_temp_alias(SessionState& session, std::string_view name, std::string internal_name);
std::optional<std::string> forget_temp_alias(SessionState& session, std::string_view name);

// ---- deferred drops ----
// Appends internal names to the database's queue (creating it).
void enqueue_temp_drops(database::DatabaseCore& db, std::vector<std::string> names);
// One cleanup pass: drops every queued name in one write transaction and
// commits, or leaves them all queued. A pass that cannot take the write
// transaction gives way silently; the error of a pass that failed otherwise
// is returned once, by the next pass that runs before a statement.
SqlStatus run_deferred_temp_drops_checked(database::DatabaseCore& db);

// Connection ids of the connections open in this process.
void note_connection_open(std::uint64_t id);
void note_connection_closed(std::uint64_t id);
// TEMP tables of the database whose connection is not open in this process.
std::vector<std::string> orphaned_temp_tables(const SessionState& session);

}  // namespace quorvel::sql
