#pragma once
// Start-up of the SQL engine: fills every seam and handler slot once.
namespace quorvel::sql {

// Registers the JSON support and every executor's statement handlers.
// Idempotent and thread-safe; call before the first statement runs.
void register_sql_engine() noexcept;

}  // namespace quorvel::sql
