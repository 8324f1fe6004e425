#include "mem/core/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ann/build_timer.h"
#include "mem/core/engine_repair.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "page/page_memory.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "vector/ann_sql.h"
#include "vector/register.h"

namespace quorvel::mem {

// ---------------------------------------------------------------------------
// Session guard

EngineSessionGuard::EngineSessionGuard(database::DatabaseCore& db)
    : db_(db), session_(db.memory_operation_mutex()) {}

EngineSessionGuard::EngineSessionGuard(database::DatabaseCore& db, const core::CancelToken* cancel) : db_(db) {
  (void)lock_unless_cancelled(session_, db.memory_operation_mutex(), cancel);
}

MemStatus EngineSessionGuard::wait_status() const {
  if (held()) return {};
  return mem_fail(MemError::interrupted());
}

void EngineSessionGuard::lock_write() {
  if (!write_.owns_lock()) write_ = std::unique_lock(db_.memory_write_mutex());
}

MemStatus EngineSessionGuard::lock_write(const core::CancelToken* cancel) {
  if (!held()) return wait_status();
  if (write_.owns_lock()) return {};
  return lock_unless_cancelled(write_, db_.memory_write_mutex(), cancel);
}

MemStatus lock_unless_cancelled(std::unique_lock<std::mutex>& lock, std::mutex& mutex,
                                const core::CancelToken* cancel) {
  if (cancel == nullptr) {
    lock = std::unique_lock(mutex);
    return {};
  }
  // The token cannot wake a waiter, so the wait is a run of tries, spaced
  // out from a few microseconds (a short write ahead) to 2 ms (a long one).
  auto pause = std::chrono::microseconds(20);
  while (!mutex.try_lock()) {
    if (cancel->is_cancelled()) return mem_fail(MemError::interrupted());
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
  lock = std::unique_lock(mutex, std::adopt_lock);
  return {};
}

void EngineSessionGuard::release() {
  if (write_.owns_lock()) write_.unlock();
  if (session_.owns_lock()) session_.unlock();
  // Detached regions and taken caches may hold keys and decrypted data:
  // released only now, outside the locks, in queue order.
  for (auto& item : deferred_) item.reset();
  deferred_.clear();
}

// ---------------------------------------------------------------------------
// Erasure listeners: each sees the registry only through a weak reference,
// so the database never keeps an engine alive.

class MemoryEngine::RegionDetacher final : public database::RegionListener {
 public:
  explicit RegionDetacher(std::weak_ptr<RegionRegistry> registry) : registry_(std::move(registry)) {}

  database::DeferredDrop region_evicted(std::uint64_t region_id) override {
    auto registry = registry_.lock();
    if (!registry || region_id > static_cast<std::uint64_t>(INT64_MAX)) return nullptr;
    auto detached = registry->remove_region_id(static_cast<std::int64_t>(region_id));
    if (!detached) return nullptr;
    return std::make_shared<DetachedRegion>(std::move(*detached));
  }

 private:
  std::weak_ptr<RegionRegistry> registry_;
};

class MemoryEngine::SealedCacheDropper final : public database::AtomErasureListener {
 public:
  explicit SealedCacheDropper(std::weak_ptr<RegionRegistry> registry) : registry_(std::move(registry)) {}

  std::vector<database::DeferredDrop> atoms_erased(std::span<const std::int64_t> atom_ids) override {
    std::vector<database::DeferredDrop> out;
    std::vector<std::int64_t> ids;
    for (std::int64_t id : atom_ids)
      if (id >= 0) ids.push_back(id);
    if (ids.empty()) return out;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto registry = registry_.lock();
    if (!registry) return out;
    // The guards are taken after the registry lock is released.
    for (const auto& guard : registry->key_guards()) {
      auto lock = guard->lock_exclusive();
      auto& cache = guard->cache();
      if (cache && cache->holds_any_atom(ids)) out.push_back(std::move(cache));
    }
    return out;
  }

 private:
  std::weak_ptr<RegionRegistry> registry_;
};

// ---------------------------------------------------------------------------
// Opening

namespace {

// Idle connections an engine keeps: enough for a few threads working at once.
constexpr std::size_t kIdleConnections = 4;

}  // namespace

MemoryEngine::MemoryEngine(PrivateTag, std::shared_ptr<database::DatabaseCore> db)
    : registry_(std::make_shared<RegionRegistry>()),
      db_(std::move(db)),
      connections_(std::make_shared<ConnectionPool>(db_, kIdleConnections)) {
  region_listener_ = std::make_shared<RegionDetacher>(registry_);
  atom_listener_ = std::make_shared<SealedCacheDropper>(registry_);
}

MemoryEngine::~MemoryEngine() {
  for (const auto& guard : registry_->key_guards()) {
    std::shared_ptr<SealedAnnEntry> entry;
    {
      auto lock = guard->lock_shared();
      entry = guard->cache();
    }
    if (entry) entry->stop_background_work();
  }
}

namespace {

// Whether the file system answers for the path; any failure counts as absent.
bool side_file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool has_column_exactly(const sql::TableSchema& t, std::string_view name) {
  return std::any_of(t.columns().begin(), t.columns().end(), [&](const auto& c) { return c.name == name; });
}

// The schema script, the compatibility check, the edge destination index
// and the cursor indexes of the sealed atom tables already there, on one
// connection.
MemStatus prepare_schema(const std::shared_ptr<database::DatabaseCore>& db) {
  auto conn = open_connection(db);
  if (!conn) return mem_fail(std::move(conn.error()));
  sql::Connection& c = **conn;
  if (auto r = execute_script(c, kMemorySchemaScript); !r) return r;
  // A database written before per-region erasure has a memory_regions
  // without this column; the script leaves such a table as it is.
  auto regions = c.table_schema("memory_regions");
  if (!regions || !has_column_exactly(*regions, "encrypted"))
    return fail_invalid(
        "incompatible memory schema (pre-region-erasure): recreate the database or export and reimport its memories");
  if (auto r = execute(c, kEdgeDestinationIndex); !r) return mem_fail(std::move(r.error()));
  for (const std::string& table : c.tables()) {
    if (!parse_sealed_atom_table_name(table)) continue;
    if (auto r = ensure_atom_cursor_index(c, table); !r) return r;
  }
  return {};
}

}  // namespace

MemResult<std::shared_ptr<MemoryEngine>> MemoryEngine::open(std::shared_ptr<database::DatabaseCore> db) {
  sql::register_sql_engine();
  vector::register_vector_support();
  {
    // The schema script writes (even when it finds everything in place, a
    // statement may open its transaction): an engine opened while another
    // over the same database writes waits for it like any memory writer.
    std::lock_guard write(db->memory_write_mutex());
    if (auto r = prepare_schema(db); !r) return mem_fail(std::move(r.error()));
  }

  auto engine = std::make_shared<MemoryEngine>(PrivateTag{}, std::move(db));
  database::DatabaseCore& core = *engine->db_;
  core.register_region_listener(engine->region_listener_);
  core.register_atom_erasure_listener(engine->atom_listener_);

  // A key-store repair that fails (a damaged store is refused before any
  // key or row is judged by it) lets go of the stores it opened: the next
  // open reads the files again, and takes a store put right meanwhile as it
  // now is, not by the slot count and free list read from the damaged one.
  ann::BuildTimer timer("engine open");
  const auto refused = [&](MemError e) {
    core.close_key_stores();
    return mem_fail(std::move(e));
  };
  if (core.has_region_keys() && side_file_exists(core.region_store_path()))
    if (auto r = reconcile_region_keys(*engine); !r) return refused(std::move(r.error()));
  if (core.has_region_keys() && side_file_exists(core.atom_store_path()))
    if (auto r = reconcile_atom_keys(*engine); !r) return refused(std::move(r.error()));
  timer.mark("key reconciliation");
  {
    std::lock_guard write(core.memory_write_mutex());
    auto repair = open_connection(*engine);
    if (!repair) return mem_fail(std::move(repair.error()));
    if (auto r = remove_idempotency_orphans(**repair); !r) return mem_fail(std::move(r.error()));
  }
  if (auto r = reconcile_similarity_links(*engine); !r) return mem_fail(std::move(r.error()));
  // The repairs scan every sealed row and read persisted segments whole: the
  // page bodies that held meanwhile would otherwise stay with the process.
  page::release_idle_page_memory();
  timer.mark("other repairs");
  return engine;
}

// ---------------------------------------------------------------------------
// Name resolution, revalidation, detachment

MemResult<RegionHandle> MemoryEngine::attached_region(std::string_view folded_name) {
  if (auto h = registry_->get(folded_name)) return std::move(*h);
  auto conn = open_connection(*this);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto row = select_region_row_by_name(**conn, folded_name);
  if (!row) return mem_fail(std::move(row.error()));
  // Attached by another thread meanwhile.
  if (auto h = registry_->get(folded_name)) return std::move(*h);
  if (!*row) return mem_fail(MemError::region_not_found(std::string(folded_name)));
  return mem_fail(MemError::region_not_attached(std::string(folded_name)));
}

MemStatus check_repair_mark(const ReembedMark& mark, std::string_view stored_model, std::uint16_t stored_dim,
                            RegionMetric stored_metric, std::int64_t region_id) {
  if (mark.phase == ReembedPhase::Vectors) return {};
  if (mark.to_model == stored_model && mark.to_dim == stored_dim &&
      mark.to_metric == region_metric_name(stored_metric))
    return {};
  return fail_invalid(
      fmt::format("memory region {} has a repair mark that disagrees with its stored provenance", region_id));
}

namespace {

using TableStamp = std::pair<std::uint64_t, std::uint64_t>;

// The committed root stamp of the regions table; none when it cannot be read
// (the check then reads the row, which reports the failure).
std::optional<TableStamp> regions_table_stamp(database::DatabaseCore& db) {
  txn::ReadTxn snap = db.begin_read();
  auto stamp = vector::read_table_root_stamp(snap, "memory_regions");
  if (!stamp || !*stamp) return std::nullopt;
  return **stamp;
}

MemStatus check_bound_region_key(MemoryEngine& engine, std::string_view name, const RegionHandle& handle,
                                 std::optional<std::uint32_t> slot, std::optional<std::uint64_t> gen) {
  // A missing binding, a missing key store and a slot that no longer holds
  // this region's key at this generation all mean the key is gone.
  auto live = check_region_key_live_db(*engine.db(), name, RegionKeyBinding{handle.region_id, true, slot, gen});
  if (!live) return mem_fail(std::move(live.error()));
  return {};
}

}  // namespace

MemStatus RegionHandle::revalidate(MemoryEngine& engine, sql::Connection& conn, std::string_view name,
                                   bool allow_repair_phase) const {
  // Inside a transaction the row may differ from the committed one.
  return check_row(engine, conn, name, allow_repair_phase, !conn.in_transaction());
}

MemStatus RegionHandle::revalidate_at_write_start(MemoryEngine& engine, sql::Connection& conn,
                                                  std::string_view name) const {
  return check_row(engine, conn, name, false, true);
}

MemStatus RegionHandle::check_row(MemoryEngine& engine, sql::Connection& conn, std::string_view name,
                                  bool allow_repair_phase, bool may_remember) const {
  const RegionHandle& handle = *this;
  const bool memo_applies = check_memo != nullptr && !allow_repair_phase && may_remember;
  std::optional<TableStamp> stamp;
  if (memo_applies) {
    stamp = regions_table_stamp(*engine.db());
    if (stamp) {
      std::unique_lock lock(check_memo->mutex);
      if (check_memo->stamp == stamp && check_memo->name == name) {
        const auto slot = check_memo->rsk_slot;
        const auto gen = check_memo->rsk_gen;
        lock.unlock();
        if (!handle.encrypted()) return {};
        return check_bound_region_key(engine, name, handle, slot, gen);
      }
    }
  }
  const sql::Value id = sql::Value::integer(handle.region_id);
  auto rows = query(conn,
                    "SELECT name, encrypted, rsk_slot, rsk_gen, embedding_dim, embedding_metric, model_id, "
                    "CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1",
                    std::span(&id, 1));
  if (!rows) return mem_fail(std::move(rows.error()));
  const std::string region(name);
  if (rows->rows.empty()) return mem_fail(MemError::region_not_found(region));
  const auto row = rows->rows.row(0);
  auto encrypted = decode_stored_bool(row[1], "encrypted");
  if (!encrypted) return mem_fail(std::move(encrypted.error()));
  auto stored_name = value_as_text(row[0]);
  if (!stored_name) return mem_fail(std::move(stored_name.error()));
  // The id now belongs to another region, or the region changed mode.
  if (*stored_name != name || *encrypted != handle.encrypted()) return mem_fail(MemError::region_not_found(region));
  auto shape = decode_region_shape(row[4], row[5]);
  if (!shape) return mem_fail(std::move(shape.error()));
  auto model = value_as_text(row[6]);
  if (!model) return mem_fail(std::move(model.error()));
  if (shape->dim != handle.dim || shape->metric != handle.metric || *model != *handle.model_id)
    return fail_invalid(fmt::format(
        "region '{}' was re-embedded to '{}' ({} dim) while this handle was in use; re-attach it before reading or "
        "writing again",
        region, *model, shape->dim));
  std::optional<std::string> metadata;
  if (row[7].is(sql::ValueKind::Text))
    metadata.emplace(row[7].as_text());
  else if (!row[7].is_null())
    return fail_invalid(fmt::format("memory region {} has unreadable metadata", handle.region_id));
  auto mark = parse_reembed_mark(metadata, handle.region_id);
  if (!mark) return mem_fail(std::move(mark.error()));
  if (*mark) {
    if (auto r = check_repair_mark(**mark, *model, shape->dim, shape->metric, handle.region_id); !r)
      return r;
    if (!allow_repair_phase || (*mark)->phase != ReembedPhase::Repair)
      return fail_invalid(fmt::format(
          "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", region,
          (*mark)->to_model));
  }
  std::optional<std::uint32_t> slot;
  std::optional<std::uint64_t> gen;
  if (handle.encrypted()) {
    auto s = decode_rsk_slot(row[2]);
    if (!s) return mem_fail(std::move(s.error()));
    auto g = decode_rsk_gen(row[3]);
    if (!g) return mem_fail(std::move(g.error()));
    slot = *s;
    gen = *g;
  }
  if (stamp) {
    std::lock_guard lock(check_memo->mutex);
    check_memo->stamp = stamp;
    check_memo->name = region;
    check_memo->rsk_slot = slot;
    check_memo->rsk_gen = gen;
  }
  if (!handle.encrypted()) return {};
  return check_bound_region_key(engine, region, handle, slot, gen);
}

void detach_stale_region_after_error(MemoryEngine& engine, std::string_view name, std::int64_t region_id,
                                     const MemError& error, EngineSessionGuard& guard) {
  if (!error.is(MemError::Kind::RegionNotFound) && !error.is(MemError::Kind::RegionForgotten)) return;
  if (auto detached = engine.registry().remove(name, region_id))
    guard.defer(std::make_shared<DetachedRegion>(std::move(*detached)));
}

}  // namespace quorvel::mem
