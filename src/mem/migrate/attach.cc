/*
 * Makes a stored region usable through an engine by checking an embedder against the region's row
 * and registering an entry for it, and separately rewrites the model id a row records. Attaching
 * treats the row as the authority: a registry entry that disagrees with it is removed and rebuilt,
 * and one that agrees is reused. Relabelling changes the row and may evict the cached region key,
 * but leaves the registry alone. Both hold the session guard and consult the re-embed mark; only
 * relabelling takes the write lock.
 */
#include "mem/migrate/attach.h"

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/engine.h"
#include "mem/core/reembed_mark.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

// Accepts an empty optional, so the result of a registry removal can be passed straight in. The
// detached region then belongs to the guard.
void defer_detached(EngineSessionGuard& guard, std::optional<DetachedRegion> d) {
  if (d) guard.defer(std::make_shared<DetachedRegion>(std::move(*d)));
}

}  // namespace

MemResult<std::int64_t> attach_existing_region(MemoryEngine& engine, std::string_view raw_name, EmbedderPtr embedder,
                                               const core::CancelToken* cancel, bool reembed_target) {
  const std::string name = fold_region_name(raw_name);
  // Asked before the guard is taken, so a failing embedder returns without involving the session
  // lock.
  auto shape = embedder_shape(*embedder);
  if (!shape) return mem_fail(std::move(shape.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  database::DatabaseCore& db = *engine.db();
  RegionRegistry& registry = engine.registry();
  EngineSessionGuard guard(db);
  // Taking the guard may have meant waiting, so cancellation is looked at again before a
  // connection is opened.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto opened = open_connection(engine);
  if (!opened) return mem_fail(std::move(opened.error()));
  sql::Connection& conn = **opened;
  auto row = select_region_row_by_name(conn, name);
  if (!row) return mem_fail(std::move(row.error()));
  if (!*row) {
    // The region no longer exists, so an attachment left under this name is dropped along with the
    // error.
    defer_detached(guard, registry.remove(name, std::nullopt));
    return mem_fail(MemError::region_not_found(name));
  }
  const RegionRow& stored = **row;

  auto mark = read_reembed_mark(conn, stored.id);
  if (!mark) return mem_fail(std::move(mark.error()));
  if (*mark) {
    // Both conditions are needed: a mark in another phase blocks the migration too, and a repair
    // mark blocks an ordinary attach.
    const bool let_through = reembed_target && (*mark)->phase == ReembedPhase::Repair;
    // Runs for the migration in any phase, so a mark that disagrees with the row gives its own
    // error before the general refusal below.
    if (reembed_target)
      if (auto r = check_repair_mark(**mark, stored.model_id, stored.embedding_dim, stored.embedding_metric, stored.id);
          !r)
        return mem_fail(std::move(r.error()));
    if (!let_through)
      return fail_invalid(fmt::format(
          "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", name,
          (*mark)->to_model));
  }
  if (stored.encrypted && !db.has_region_keys())
    return mem_fail(MemError::database(core::DbError::region_keys_disabled()));

  auto entry = registry.entry(name);
  // The name may now belong to a different row than the one attached. Clearing the entry lets
  // control fall through and build a new one from the row.
  if (entry && !entry_matches_row(*entry, stored)) {
    defer_detached(guard, registry.remove(name, std::nullopt));
    entry.reset();
  } else if (entry) {
    // A different embedder is refused here and the existing attachment stays registered.
    if (auto r = compare_region_shape(name, entry->dim, entry->metric, *entry->model_id, *shape); !r)
      return mem_fail(std::move(r.error()));
    if (stored.encrypted) {
      // An attachment whose region key is no longer live is useless, so it is removed before the
      // error is returned.
      if (auto live = engine.check_region_key_live(name, stored); !live) {
        defer_detached(guard, registry.remove(name, stored.id));
        return mem_fail(std::move(live.error()));
      }
    }
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    return entry->region_id;
  }

  // Nothing is attached yet, so the row is the reference: a 768-dimension embedder on a
  // 384-dimension region stops here, before any key is fetched.
  if (auto r = compare_region_shape(name, stored.embedding_dim, stored.embedding_metric, stored.model_id, *shape); !r)
    return mem_fail(std::move(r.error()));
  // Stays empty for a plaintext region, and the entry then carries no wrap key, which is how
  // verify recognises one.
  RegionKeys keys;
  if (stored.encrypted) {
    auto k = engine.region_keys(name, stored);
    if (!k) return mem_fail(std::move(k.error()));
    keys = std::move(*k);
  }
  auto high_water = engine.attach_high_water(conn, stored, cancel);
  if (!high_water) return mem_fail(std::move(high_water.error()));
  // The last point at which cancelling leaves the registry as it was.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  RegionEntry e;
  e.embedder = std::move(embedder);
  e.model_id = std::make_shared<const std::string>(shape->model);
  // The guard, the high-water counter and the memo are all new, so no state carries over from an
  // attachment this one replaces.
  e.key_guard = std::make_shared<KeyLifecycleGuard>();
  e.high_water = std::make_shared<std::atomic<std::int64_t>>(*high_water);
  e.check_memo = std::make_shared<RegionCheckMemo>();
  e.region_id = stored.id;
  e.atom_wrap_key = std::move(keys.atom_wrap_key);
  e.identity_mac_key = std::move(keys.identity_mac_key);
  e.dim = static_cast<std::uint16_t>(shape->dim);
  e.metric = shape->metric;
  if (auto replaced = registry.insert(name, std::move(e))) {
    // Readers of the replaced attachment finish before it is dropped.
    if (replaced->entry.key_guard) (void)replaced->entry.key_guard->lock_exclusive();
    defer_detached(guard, std::move(replaced));
  }
  return stored.id;
}

MemStatus reclassify_region(MemoryEngine& engine, std::string_view raw_name, std::string_view model_id) {
  database::DatabaseCore& db = *engine.db();
  auto token = db.active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  const std::string name = fold_region_name(raw_name);
  // The validated id is used for both the update and the comparison at the end, not the caller's
  // raw text.
  auto model = validate_model_id(model_id);
  if (!model) return mem_fail(std::move(model.error()));

  // A relabelling changes a memory row: the write lock too.
  EngineSessionGuard guard(db, cancel);
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto opened = open_connection(engine);
  if (!opened) return mem_fail(std::move(opened.error()));
  sql::Connection& conn = **opened;
  auto row = select_region_row_by_name(conn, name);
  if (!row) return mem_fail(std::move(row.error()));
  if (!*row) return mem_fail(MemError::region_not_found(name));
  const RegionRow& stored = **row;
  if (db.is_region_pinned(stored.id)) return mem_fail(MemError::database(core::DbError::region_in_use(stored.id)));
  auto mark = read_reembed_mark(conn, stored.id);
  if (!mark) return mem_fail(std::move(mark.error()));
  // Any mark refuses, whatever its phase, because the mark is checked against the row's model id
  // when the migration attaches its target.
  if (*mark)
    return fail_invalid(fmt::format(
        "region '{}' is part-way through a re-embed to '{}'; finish or resume that with reembed_region before "
        "relabelling it",
        name, (*mark)->to_model));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  const sql::Value params[] = {sql::Value::text(*model), sql::Value::integer(stored.id)};
  if (auto r = execute(conn, "UPDATE memory_regions SET model_id = $1 WHERE id = $2", params); !r)
    return mem_fail(std::move(r.error()));
  // `stored` was read before the update and still holds the old id. Writing the same id again
  // therefore leaves the cached region key in place.
  if (*model != stored.model_id)
    for (auto& item : db.evict_region_key(static_cast<std::uint64_t>(stored.id))) guard.defer(std::move(item));
  return {};
}

}  // namespace quorvel::mem
