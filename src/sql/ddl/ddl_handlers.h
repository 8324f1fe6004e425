#pragma once
// Registers the DDL executors in the session's statement handler slots.
namespace quorvel::sql {

// CREATE TABLE, CREATE INDEX, DROP TABLE, DROP INDEX, TRUNCATE, CREATE VIEW,
// DROP VIEW, CREATE / DROP TRIGGER, ALTER TABLE, CREATE / REFRESH / DROP
// MATERIALIZED VIEW and REINDEX. Called once by register_sql_engine().
void register_ddl_handlers() noexcept;

}  // namespace quorvel::sql
