#pragma once
// The DDL side of CREATE INDEX CONCURRENTLY and REFRESH MATERIALIZED VIEW
// CONCURRENTLY: index entries and view rows computed in a read snapshot, then
// installed in a short write transaction by the session.
namespace quorvel::sql {

// Registers the services with the session (once, at engine start-up).
void register_concurrent_ddl() noexcept;

}  // namespace quorvel::sql
