#include "sql/ddl/views.h"

#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/catalog/catalog_records.h"
#include "sql/ddl/drop.h"
#include "sql/ddl/matview.h"
#include "sql/ddl/relation_names.h"
#include "sql/exec/select/query_columns.h"
#include "sql/parser/parse.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

SqlStatus delete_view_record(txn::WriteTxn& txn, std::string_view name) {
  const std::string key = ascii_lowercase(name);
  auto r = txn.delete_key(kViewsTree, Value::as_bytes(key));
  if (!r) {
    if (r.error().is(core::DbError::Kind::TableNotFound)) return sql_fail(SqlError::view_not_found(std::string(name)));
    return sql_fail(SqlError::storage(std::move(r.error())));
  }
  return {};
}

namespace {

// Two columns of one name (in any letter case) could never be read: a query
// naming either is ambiguous. Refused as a table's duplicate column is; a
// body whose columns cannot be told before it runs (a table created later)
// is checked on its aliases alone.
SqlStatus check_view_column_names(const SchemaCache& cache, const Statement::Select& body,
                                  std::span<const std::string> aliases) {
  std::vector<std::string> names(aliases.begin(), aliases.end());
  if (body.query) {
    auto described = describe_query_columns(cache, nullptr, *body.query);
    if (described && *described) {
      for (std::size_t i = names.size(); i < (*described)->size(); ++i) names.push_back((**described)[i].shown_name());
    }
  }
  std::unordered_set<std::string> seen;
  for (const std::string& n : names) {
    if (!seen.insert(ascii_lowercase(n)).second) return sql_fail(SqlError::duplicate_column(n));
  }
  return {};
}

}  // namespace

SqlStatus check_view_body(const SchemaCache& cache, const CreateViewStmt& stmt) {
  auto body = parse_statement(stmt.sql, false);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!body->is<Statement::Select>()) return sql_fail(SqlError::parse("view body must be a SELECT statement"));
  if (auto named = check_view_column_names(cache, *body->get_if<Statement::Select>(), stmt.column_aliases); !named)
    return std::unexpected(std::move(named.error()));
  return refuse_read_cycle(cache, ascii_lowercase(stmt.name), RelationGraph::Kind::View, stmt.sql, stmt.name);
}

SqlResult<ExecutionResult> execute_create_view(txn::WriteTxn& txn, SchemaCache& cache, const CreateViewStmt& stmt) {
  const std::string name = ascii_lowercase(stmt.name);
  if (schema_name_in_use(cache, name)) return sql_fail(SqlError::table_already_exists(stmt.name));
  const ViewDef* existing = cache.lookup_view(stmt.name);
  if (existing != nullptr && !stmt.or_replace) {
    if (stmt.if_not_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::view_already_exists(existing->name));
  }
  // The body is only checked here; the SELECT executor expands it when read.
  if (auto c = check_view_body(cache, stmt); !c) return std::unexpected(std::move(c.error()));

  ViewDef view{name, stmt.sql, stmt.column_aliases};
  if (existing != nullptr) {
    if (auto d = delete_view_record(txn, name); !d) return std::unexpected(std::move(d.error()));
  } else if (auto t = drop_relation_triggers(txn, cache, name); !t) {
    // A new view takes no trigger an older build left under its name.
    return std::unexpected(std::move(t.error()));
  }
  if (auto p = persist_view_def(txn, view); !p) return std::unexpected(std::move(p.error()));
  cache.put_view(std::move(view));
  return ExecutionResult::ok();
}

SqlResult<ExecutionResult> execute_drop_view(txn::WriteTxn& txn, SchemaCache& cache, const DropViewStmt& stmt) {
  const ViewDef* existing = cache.lookup_view(ascii_lowercase(stmt.name));
  if (existing == nullptr) {
    if (stmt.if_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::view_not_found(stmt.name));
  }
  const std::string stored = existing->name;
  if (stmt.cascade) {
    if (auto r = drop_readers(txn, cache, stored); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto d = drop_view_definition(txn, cache, stored); !d) return std::unexpected(std::move(d.error()));
  return ExecutionResult::ok();
}

SqlStatus drop_view_definition(txn::WriteTxn& txn, SchemaCache& cache, const std::string& name) {
  if (auto d = delete_view_record(txn, name); !d) return d;
  // Its INSTEAD OF triggers go with it: a later relation of the name must not inherit them.
  if (auto t = drop_relation_triggers(txn, cache, name); !t) return t;
  cache.remove_view(name);
  return {};
}

}  // namespace quorvel::sql
