#include "sql/session/temp_tables.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "database/database.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/internal_names.h"
#include "sql/parser/convert.h"
#include "sql/session/handlers.h"
#include "sql/session/session_internal.h"

namespace quorvel::sql {

namespace {

constexpr std::string_view kQueueKey = "quorvel-sql:internal:deferred-temp-drops:v1";
constexpr std::string_view kTempPrefix = "__temp_";

// Queues whose names are waiting, across every database of the process.
std::atomic<std::uint64_t> g_pending_queues{0};

struct DeferredTempDropQueue {
  std::mutex mutex;
  std::vector<std::string> names;
  bool pending = false;
  // The error of the last pass that failed after taking the write transaction,
  // until a statement reports it; a failure that repeats is reported once.
  std::optional<SqlError> failure;
  std::optional<std::string> last_failure_text;
  void fail(SqlError e) {
    std::string text = e.text();
    if (last_failure_text == text) return;
    last_failure_text = std::move(text);
    failure = std::move(e);
  }
  ~DeferredTempDropQueue() {
    if (pending) g_pending_queues.fetch_sub(1, std::memory_order_acq_rel);
  }
};

// Serialises the creation of a database's queue (the ANN cache has no
// get-or-insert of its own). The queue then stays for the database's lifetime.
std::mutex g_queue_creation;

std::shared_ptr<DeferredTempDropQueue> temp_drop_queue(database::DatabaseCore& db, bool create) {
  std::lock_guard lock(g_queue_creation);
  auto entry = std::static_pointer_cast<DeferredTempDropQueue>(db.ann_cache().get(std::string(kQueueKey)));
  if (entry || !create) return entry;
  entry = std::make_shared<DeferredTempDropQueue>();
  db.ann_cache().put(std::string(kQueueKey), entry);
  return entry;
}

std::mutex g_live_mutex;
std::unordered_set<std::uint64_t> g_live_connections;

// Drops one table of the pass: through the DROP TABLE executor, so that its
// catalog record and index trees go with it, else as a bare storage tree.
SqlStatus drop_one(database::DatabaseCore& db, SessionState& scratch, txn::WriteTxn& write, const std::string& name) {
  if (statement_handler(StatementKind::DropTable) != nullptr && scratch.schema().get_table(name) != nullptr) {
    Statement drop{Statement::DropTable{DropTableStmt{name, true}}};
    StatementContext ctx{.session = scratch, .db = db, .schema = scratch.schema()};
    ctx.write_txn = &write;
    auto r = dispatch_statement(ctx, drop);
    if (!r) return sql_fail(std::move(r.error()));
    return {};
  }
  auto dropped = write.drop_table(name);
  if (!dropped && dropped.error().kind() != core::DbError::Kind::TableNotFound)
    return sql_fail(SqlError(std::move(dropped.error())));
  return {};
}

// The names in an order that drops a table before the tables its foreign
// keys reference, so that a TEMP child never blocks its TEMP parent's drop.
// Names in a reference cycle keep their queue order.
std::vector<std::string> children_first(const SchemaCache& schema, const std::vector<std::string>& names) {
  std::vector<std::string> left = names, out;
  out.reserve(names.size());
  auto references = [&](const std::string& child, const std::string& parent) {
    const TableSchema* t = schema.get_table(child);
    if (t == nullptr || ascii_lowercase_string(child) == ascii_lowercase_string(parent)) return false;
    for (const ForeignKeySchema& fk : t->foreign_keys()) {
      if (ascii_lowercase_string(fk.foreign_table) == ascii_lowercase_string(parent)) return true;
    }
    return false;
  };
  while (!left.empty()) {
    auto free = std::find_if(left.begin(), left.end(), [&](const std::string& parent) {
      return std::none_of(left.begin(), left.end(), [&](const std::string& c) { return references(c, parent); });
    });
    if (free == left.end()) free = left.begin();
    out.push_back(std::move(*free));
    left.erase(free);
  }
  return out;
}

// One pass over the queue (its mutex held by the caller).
void drain_queue(database::DatabaseCore& db, DeferredTempDropQueue& q) {
  if (q.names.empty()) return;
  auto begun = db.begin_write();
  if (!begun) return;  // another writer: a later pass tries again
  std::unique_ptr<txn::WriteTxn> write = std::move(*begun);
  write->cancel.reset();  // a pending cancellation does not stop the cleanup
  auto loaded = load_catalog_for_write(catalog_database(db).ann_cache, *write, db.manager()->generation());
  if (!loaded) {
    q.fail(std::move(loaded.error()));
    return;
  }
  SessionState scratch(0, std::make_unique<SchemaCache>(std::move(*loaded)));
  for (const std::string& name : children_first(scratch.schema(), q.names)) {
    if (auto ok = drop_one(db, scratch, *write, name); !ok) {
      q.fail(std::move(ok.error()));
      return;  // rolls back; every name stays queued
    }
  }
  if (auto committed = txn::WriteTxn::commit(std::move(write)); !committed) {
    q.fail(SqlError(std::move(committed.error())));
    return;
  }
  q.names.clear();
  q.failure.reset();
  q.last_failure_text.reset();
  if (q.pending) {
    q.pending = false;
    g_pending_queues.fetch_sub(1, std::memory_order_acq_rel);
  }
}

std::optional<SqlError> run_pass(database::DatabaseCore& db, bool take_failure) {
  if (g_pending_queues.load(std::memory_order_acquire) == 0) return std::nullopt;
  auto queue = temp_drop_queue(db, false);
  if (!queue) return std::nullopt;
  std::lock_guard lock(queue->mutex);
  drain_queue(db, *queue);
  if (!take_failure) return std::nullopt;
  return std::exchange(queue->failure, std::nullopt);
}

}  // namespace

void run_deferred_temp_drops(database::DatabaseCore& db) { (void)run_pass(db, false); }

SqlStatus run_deferred_temp_drops_checked(database::DatabaseCore& db) {
  if (auto failure = run_pass(db, true)) return sql_fail(std::move(*failure));
  return {};
}

void enqueue_temp_drops(database::DatabaseCore& db, std::vector<std::string> names) {
  if (names.empty()) return;
  auto queue = temp_drop_queue(db, true);
  std::lock_guard lock(queue->mutex);
  const bool was_empty = queue->names.empty();
  for (std::string& n : names) queue->names.push_back(std::move(n));
  if (was_empty && !queue->pending) {
    queue->pending = true;
    g_pending_queues.fetch_add(1, std::memory_order_acq_rel);
  }
}

void note_connection_open(std::uint64_t id) {
  std::lock_guard lock(g_live_mutex);
  g_live_connections.insert(id);
}

void note_connection_closed(std::uint64_t id) {
  std::lock_guard lock(g_live_mutex);
  g_live_connections.erase(id);
}

std::vector<std::string> orphaned_temp_tables(const SessionState& session) {
  std::vector<std::string> out;
  std::lock_guard lock(g_live_mutex);
  for (const auto& [key, table] : session.schema().tables) {
    if (!key.starts_with(kTempPrefix)) continue;
    const std::string_view rest = std::string_view(key).substr(kTempPrefix.size());
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '_') continue;
    if (!g_live_connections.contains(id)) out.push_back(table.name());
  }
  return out;
}

bool relation_name_in_use(const SessionState& session, std::string_view name) {
  const std::string lowered = ascii_lowercase_string(name);
  const SchemaCache& cache = session.schema();
  return cache.tables.contains(lowered) || cache.lookup_view(lowered) != nullptr ||
         cache.get_matview(lowered) != nullptr || cache.system_table(lowered) != nullptr ||
         cache.name_map.contains(lowered);
}

void register_temp_alias(SessionState& session, std::string_view name, std::string internal_name) {
  session.schema().map_name(name, std::move(internal_name));
}

std::optional<std::string> forget_temp_alias(SessionState& session, std::string_view name) {
  return session.schema().unmap_name(ascii_lowercase_string(name));
}

SqlResult<ExecutionResult> create_temp_table(SessionState& session, database::DatabaseCore& db,
                                             const CreateTableStmt& stmt, std::span<const Value> params) {
  if (session.txn.is_read())
    return sql_fail(SqlError::unsupported("cannot execute mutating statement inside a read-only transaction"));
  std::string internal = temp_table_name(session.connection_id(), ascii_lowercase_string(stmt.name));
  if (relation_name_in_use(session, stmt.name)) {
    if (stmt.if_not_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::table_already_exists(stmt.name));
  }
  if (session.txn.is_write()) {
    if (auto ok = capture_pending_savepoints(session); !ok) return sql_fail(std::move(ok.error()));
  }
  // A table left under this internal name is never adopted: the copy fails
  // rather than taking IF NOT EXISTS as leave to reuse it.
  CreateTableStmt copy = stmt;
  copy.name = internal;
  copy.temporary = false;
  copy.if_not_exists = false;
  // A key to the table itself names it by its internal name (keys to other
  // TEMP tables are mapped by CREATE TABLE through the connection's aliases).
  for (ForeignKeyDef& fk : copy.foreign_keys) {
    if (ascii_lowercase_string(fk.foreign_table) == ascii_lowercase_string(stmt.name)) fk.foreign_table = internal;
  }
  const Statement create{Statement::CreateTable{std::move(copy)}};
  auto result = session.txn.is_write()
                    ? execute_in_write_transaction(session, db, *session.txn.write(), create, params)
                    : execute_autocommit(session, db, create, params);
  if (!result) return result;
  register_temp_alias(session, stmt.name, internal);
  session.temp_tables.push_back(std::move(internal));
  return result;
}

}  // namespace quorvel::sql
