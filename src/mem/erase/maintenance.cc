/*
 * Serves region listing, counting, reading, verifying and forgetting from the stored schema alone,
 * starting from a database handle. MemoryMaintenance::open checks that the region table has the
 * needed columns, and the handle then keeps only the database, so region state is looked up again
 * on each call. Counting and fetching go through with_maintenance_region, which folds the name,
 * takes the session guard, resolves the region and its key, and runs the given body on that
 * connection. Listing, inventory, verify and forget are passed to functions of their own.
 */
#include "mem/erase/maintenance.h"

#include <algorithm>

#include <fmt/format.h>

#include "mem/core/read_limits.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "vector/register.h"

namespace quorvel::mem {

// Expects `name` already folded and looks it up as given. The refusals have a fixed order: unknown
// region, unfinished re-embedding, then key trouble, so a region stopped during re-embedding
// reports that even if its key is gone too.
MemResult<MaintenanceRegion> resolve_maintenance_region(database::DatabaseCore& db, sql::Connection& conn,
                                                        std::string_view name, bool needs_wrap_key,
                                                        const core::CancelToken* cancel) {
  auto row = select_region_row_by_name(conn, name);
  if (!row) return mem_fail(std::move(row.error()));
  if (!*row) return mem_fail(MemError::region_not_found(std::string(name)));
  // The table name starts empty and is filled in last; the wrap key stays unset for a plaintext
  // region or when the caller does not need it.
  MaintenanceRegion out{std::string(name), std::move(**row), {}, std::nullopt};
  auto metadata = read_region_metadata(conn, out.row.id);
  if (!metadata) return mem_fail(std::move(metadata.error()));
  auto mark = parse_reembed_mark(*metadata, out.row.id);
  if (!mark) return mem_fail(std::move(mark.error()));
  if (*mark)
    return fail_invalid(fmt::format(
        "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", name,
        (*mark)->to_model));
  if (out.row.encrypted) {
    if (!db.has_region_keys()) return fail_db(core::DbError::region_keys_disabled());
    // A caller that opens atoms gets the key that unwraps the atom keys. Others only have the
    // region key checked for being live, so no key material is put into the result.
    if (needs_wrap_key) {
      auto key = region_atom_wrap_key_db(db, name, out.row.key_binding());
      if (!key) return mem_fail(std::move(key.error()));
      out.atom_wrap_key.emplace(std::move(*key));
    } else if (auto live = check_region_key_live_db(db, name, out.row.key_binding()); !live) {
      return mem_fail(std::move(live.error()));
    }
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  out.atom_table = atom_table_name(out.row.embedding_dim, out.row.embedding_metric, out.row.encrypted);
  return out;
}

// Lists regions from their rows alone: no session guard is taken and no key is consulted, so an
// encrypted region is listed whatever the state of its key. Unlike the inventory, one row that
// fails to decode fails the whole listing.
MemResult<std::vector<RegionIdentity>> maintenance_regions(const std::shared_ptr<database::DatabaseCore>& db) {
  const core::CancelTokenPtr token = db->active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto conn = open_connection(db);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto rows = query(**conn,
                    "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM "
                    "memory_regions");
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<RegionIdentity> out;
  out.reserve(rows->rows.size());
  for (const auto row : rows->rows) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto name = value_as_text(row[0]);
    if (!name) return mem_fail(std::move(name.error()));
    // Dropping the name leaves the seven columns from id to rsk_gen for the row decoder.
    auto region = decode_region_row(row.subspan(1));
    if (!region) return mem_fail(std::move(region.error()));
    out.push_back(RegionIdentity{std::string(*name), region->embedding_dim, region->embedding_metric,
                                 region->encrypted, std::move(region->model_id)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RegionIdentity& a, const RegionIdentity& b) { return region_name_less(a.name, b.name); });
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Names and model ids are charged before the list is handed out, so a listing over budget
  // returns an error and no partial result.
  for (const RegionIdentity& r : out) {
    if (auto c = charge_read_budget_bytes(ReadStack::Result, r.name.size()); !c) return mem_fail(std::move(c.error()));
    if (auto c = charge_read_budget_bytes(ReadStack::Result, r.model_id.size()); !c)
      return mem_fail(std::move(c.error()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The handle

MemResult<MemoryMaintenance> MemoryMaintenance::open(std::shared_ptr<database::DatabaseCore> db) {
  // Both registrations come before the first connection, so the caller need not have made them.
  sql::register_sql_engine();
  vector::register_vector_support();
  const core::CancelTokenPtr token = db->active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  auto conn = open_connection(db);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto regions = (*conn)->table_schema("memory_regions");
  if (!regions) return fail_invalid("memory schema is not present");
  // These are the columns the region listing and the inventory select, so a missing one is
  // reported here by name instead of as a failed query later. Only presence is tested: types are
  // not compared, and additional columns are accepted.
  for (std::string_view column : {"id", "name", "embedding_dim", "embedding_metric", "model_id", "encrypted",
                                  "rsk_slot", "rsk_gen", "metadata"}) {
    const bool present = std::any_of(regions->columns().begin(), regions->columns().end(),
                                     [&](const auto& c) { return c.name == column; });
    if (!present) return fail_invalid(fmt::format("incompatible memory schema: memory_regions lacks '{}'", column));
  }
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  return MemoryMaintenance(std::move(db));
}

MemResult<std::vector<RegionIdentity>> MemoryMaintenance::regions() const { return maintenance_regions(db_); }

MemResult<std::vector<InventoryEntry>> MemoryMaintenance::inventory() const { return maintenance_inventory(db_); }

namespace {

// The opening every region method shares; `body(conn, region, cancel)`
// runs under the session lock. A tripped token after the work wins.
template <class F>
auto with_maintenance_region(const std::shared_ptr<database::DatabaseCore>& db, std::string_view region,
                             bool needs_wrap_key, F&& body)
    -> decltype(body(std::declval<sql::Connection&>(), std::declval<const MaintenanceRegion&>(),
                     static_cast<const core::CancelToken*>(nullptr))) {
  const core::CancelTokenPtr token = db->active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  const std::string name = fold_region_name(region);
  // The lambda runs at once and exists for its scope: the connection is closed first and the guard
  // released after it, both before the last cancellation check. Its return type is spelled out
  // because the error returns and the body's result differ in type.
  auto out = [&]() -> decltype(body(std::declval<sql::Connection&>(), std::declval<const MaintenanceRegion&>(),
                                    cancel)) {
    EngineSessionGuard guard(*db);
    auto conn = open_connection(db);
    if (!conn) return mem_fail(std::move(conn.error()));
    auto resolved = resolve_maintenance_region(*db, **conn, name, needs_wrap_key, cancel);
    if (!resolved) return mem_fail(std::move(resolved.error()));
    return body(**conn, *resolved, cancel);
  }();
  // The body's own error is passed on unchanged; the token is consulted again only after a
  // success.
  if (!out) return out;
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return out;
}

// Null means a plaintext region, or one resolved without its wrap key. The pointer refers into `r`
// and must not outlive it.
const crypto::Key32* wrap_key_of(const MaintenanceRegion& r) {
  return r.atom_wrap_key ? &*r.atom_wrap_key : nullptr;
}

}  // namespace

// No wrap key is requested, since counting looks at key slots and never opens an atom.
MemResult<std::uint64_t> MemoryMaintenance::count(std::string_view region) const {
  return with_maintenance_region(db_, region, false,
                                 [&](sql::Connection& conn, const MaintenanceRegion& r, const core::CancelToken* cancel) {
                                   return count_live_atoms(*db_, conn, r.row.id, r.row.encrypted, r.atom_table, cancel);
                                 });
}

// With a limit of 0 the region is still resolved, so an unknown region or a dead region key is an
// error and not an empty result. The wrap key is fetched only when atoms will be opened.
MemResult<std::vector<AtomHit>> MemoryMaintenance::fetch(std::string_view region, const FetchQuery& query) const {
  const bool opens = query.limit > 0;
  auto hits = with_maintenance_region(
      db_, region, opens,
      [&](sql::Connection& conn, const MaintenanceRegion& r,
          const core::CancelToken* cancel) -> MemResult<std::vector<AtomHit>> {
        if (!opens) return std::vector<AtomHit>{};
        return scan_atoms_db(conn, *db_, r.row.id, r.atom_table, query, wrap_key_of(r), cancel);
      });
  if (!hits) return hits;
  for (const AtomHit& h : *hits) {
    if (auto c = charge_read_budget(ReadStack::Result, h.kind.size(), h.text.size(), h.payload); !c) {
      // Hits hold opened content, so when one goes over budget all of them are wiped, including
      // those already charged, before the error is returned.
      for (AtomHit& w : *hits) wipe_hit(w);
      return mem_fail(std::move(c.error()));
    }
  }
  return hits;
}

MemResult<std::vector<std::optional<AtomHit>>> MemoryMaintenance::fetch_by_ids(
    std::string_view region, std::span<const std::int64_t> ids) const {
  // Runs before any database work, so a list with a repeated id is refused without looking at the
  // region.
  if (auto r = check_unique_ids(ids); !r) return mem_fail(std::move(r.error()));
  // An empty list returns before the region is resolved. Asking for no ids of an unknown region
  // therefore succeeds, whereas fetch with a limit of 0 reports it.
  if (ids.empty()) return std::vector<std::optional<AtomHit>>{};
  auto atoms = with_maintenance_region(
      db_, region, true, [&](sql::Connection& conn, const MaintenanceRegion& r, const core::CancelToken* cancel) {
        return fetch_rows_by_ids(conn, *db_, r.row.id, r.atom_table, ids, wrap_key_of(r), cancel);
      });
  if (!atoms) return mem_fail(std::move(atoms.error()));
  // Ordering and charging work on rows already in memory, after the session guard has been
  // released.
  return charge_result_budget_or_wipe(take_hits_in_input_order(*atoms, ids));
}

MemResult<std::vector<AtomAttestation>> MemoryMaintenance::verify(std::string_view region,
                                                                  std::span<const std::int64_t> ids) const {
  return maintenance_verify(db_, region, ids);
}

// Hands the name on as given, unfolded, and takes no guard here. The work, including what `force`
// does to immutable atoms, lies in maintenance_forget.
MemResult<ErasureReceipt> MemoryMaintenance::forget(std::string_view region, std::span<const std::int64_t> ids,
                                                    bool force) const {
  return maintenance_forget(db_, region, ids, force);
}

}  // namespace quorvel::mem
