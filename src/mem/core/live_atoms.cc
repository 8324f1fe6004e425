/*
 * Checks that a region and its atoms may still be written to, from the first name lookup to the
 * checks inside the write transaction. A write resolves the region into a RegionWrite, and
 * preflight then validates the handle under the session lock and pins the region. That connection
 * is gone by the time the transaction runs, so recheck or recheck_at_write_start repeats the
 * validation on the transaction's own connection. The atom checks combine a row query with, for
 * encrypted regions, a look at the key slots, since there a row alone doesn't prove an atom live.
 */
#include "mem/core/live_atoms.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/new_atom.h"
#include "mem/core/registry.h"
#include "mem/core/statement.h"

namespace quorvel::mem {

// The caller supplies now, so several atoms can be judged at one instant. An atom whose expires_at
// equals now has already expired, and an id that belongs to another region counts as not live.
MemResult<bool> atom_row_is_live(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                                 std::int64_t atom_id, std::int64_t now) {
  const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::integer(atom_id),
                               sql::Value::timestamp(now)};
  if (!handle.encrypted()) {
    auto rows = query(conn,
                      fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id = $2 AND (expires_at IS NULL OR "
                                  "expires_at > $3)",
                                  handle.atom_table),
                      params);
    if (!rows) return mem_fail(std::move(rows.error()));
    return rows->rows.size() > 0;
  }
  auto rows = query(conn,
                    fmt::format("SELECT key_slot, key_gen FROM {} WHERE region_id = $1 AND id = $2 AND (expires_at "
                                "IS NULL OR expires_at > $3)",
                                handle.atom_table),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  // No row means there is no key reference to decode, so this must come before row 0 is read.
  if (rows->rows.size() == 0) return false;
  auto ref = decode_atom_key_ref(atom_id, rows->rows.row(0)[0], rows->rows.row(0)[1]);
  if (!ref) return mem_fail(std::move(ref.error()));
  auto live = read_atom_key_slots(db, std::span(&*ref, 1));
  if (!live) return mem_fail(std::move(live.error()));
  return (*live)[0];
}

// Unlike atom_row_is_live it reads the clock itself, once for the whole list. Duplicate ids are
// harmless, because each given id is looked up separately among the rows found.
MemStatus require_live_atoms(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                             std::string_view region, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  // The region and the time must be in params before id_list_items runs, because it numbers its
  // placeholders from the size of params: ids 7 and 9 become "$3, $4".
  std::vector<sql::Value> params = {sql::Value::integer(handle.region_id), sql::Value::timestamp(now_micros())};
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > $2)",
      handle.encrypted() ? "id, key_slot, key_gen" : "id", handle.atom_table, id_list_items(ids, params));
  auto rows = query(conn, sql, params);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<std::int64_t> found;
  found.reserve(rows->rows.size());
  if (handle.encrypted()) {
    // The 1 and 2 are the positions of key_slot and key_gen in the SELECT list above, so the two
    // must change together.
    auto refs = decode_row_key_refs(rows->rows, 0, rows->rows.size(), 1, 2);
    if (!refs) return mem_fail(std::move(refs.error()));
    auto live = read_atom_key_slots(db, *refs);
    if (!live) return mem_fail(std::move(live.error()));
    // The answers in live line up with refs by index; a row whose key is gone is left out of found
    // and so is reported like a missing one.
    for (std::size_t i = 0; i < refs->size(); ++i)
      if ((*live)[i]) found.push_back((*refs)[i].atom_id);
  } else {
    for (const auto row : std::as_const(rows->rows)) {
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      found.push_back(*id);
    }
  }
  // The first id, in the order given, that is not live is the one named
  // (the first given id when no row came back).
  std::sort(found.begin(), found.end());
  // For ids 9, 4, 7 with only 7 found, the error names 9, not 4. The binary search relies on the
  // sort just above.
  for (std::int64_t id : ids)
    if (!std::binary_search(found.begin(), found.end(), id))
      return mem_fail(MemError::atom_not_live(id, std::string(region)));
  return {};
}

MemResult<database::RegionPinGuard> preflight_region(MemoryEngine& engine, std::string_view region,
                                                     const RegionHandle& handle, const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  database::DatabaseCore& db = *engine.db();
  // Declared outside the block so that the pin outlives the session guard, which is released at
  // the closing brace.
  std::optional<database::RegionPinGuard> pin;
  {
    EngineSessionGuard guard(db, cancel);
    if (auto w = guard.wait_status(); !w) return mem_fail(std::move(w.error()));
    auto conn = open_connection(engine);
    if (!conn) return mem_fail(std::move(conn.error()));
    if (auto v = handle.revalidate(engine, **conn, region, false); !v) {
      // Runs while the guard is still held, and before the error is moved into the result.
      detach_stale_region_after_error(engine, region, handle.region_id, v.error(), guard);
      return mem_fail(std::move(v.error()));
    }
    // The pin is taken under the same guard as the validation, so no gap opens between finding the
    // region valid and pinning it.
    pin.emplace(db.pin_region(handle.region_id));
  }
  // Catches a token tripped during the wait or the validation; returning here destroys the pin and
  // so gives it up.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return std::move(*pin);
}

// The pin is replaced only on success; after a failure the RegionWrite holds whatever it held
// before.
MemStatus RegionWrite::preflight(MemoryEngine& engine) {
  auto p = preflight_region(engine, name, handle, cancel());
  if (!p) return mem_fail(std::move(p.error()));
  pin.emplace(std::move(*p));
  return {};
}

MemStatus RegionWrite::recheck(MemoryEngine& engine, sql::Connection& conn) const {
  if (auto c = check_cancel(cancel()); !c) return c;
  return handle.revalidate(engine, conn, name, false);
}

MemStatus RegionWrite::recheck_at_write_start(MemoryEngine& engine, sql::Connection& conn) const {
  if (auto c = check_cancel(cancel()); !c) return c;
  return handle.revalidate_at_write_start(engine, conn, name);
}

// The name is folded before the lookup and stored folded, so later checks use the same spelling.
// The token is kept in the result, which keeps the pointer from cancel() usable, and pin stays
// empty until preflight.
MemResult<RegionWrite> resolve_region_write(MemoryEngine& engine, std::string_view region) {
  std::string name = fold_region_name(region);
  auto handle = engine.attached_region(name);
  if (!handle) return mem_fail(std::move(handle.error()));
  core::CancelTokenPtr token = engine.db()->active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  return RegionWrite{std::move(name), std::move(*handle), std::move(token), std::nullopt};
}

// The pin lives in the returned RegionWrite, so the caller must keep that object until its write
// is finished.
MemResult<RegionWrite> preflight_region_write(MemoryEngine& engine, std::string_view region) {
  auto write = resolve_region_write(engine, region);
  if (!write) return write;
  if (auto p = write->preflight(engine); !p) return mem_fail(std::move(p.error()));
  return write;
}

}  // namespace quorvel::mem
