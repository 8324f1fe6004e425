/*
 * Turns one region row into an ordered list of DELETE statements and runs it in a single
 * transaction, with the session guard and its write lock held. The atom tables, similarity pairs
 * and atom key references are read first, because the rows that name them are about to go. A
 * plaintext region then goes straight to the transaction, while an encrypted one first loses its
 * segment key, its region key and its atom keys, in that order. Detached attachments and evicted
 * keys are handed to the guard instead of being destroyed on the spot.
 */
#include "mem/erase/region_drop.h"

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/atom_delete.h"
#include "mem/core/decode.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "mem/erase/forget.h"
#include "sql/session/connection.h"
#include "sql/session/session_state.h"

namespace quorvel::mem {

namespace {

struct DropStatement {
  std::string sql;
  std::vector<sql::Value> params;
};

// The order matters: each subselect needs rows that a later statement deletes. One pair and two
// tables give 1 + 2 + 2*3 + 2 = 11 statements.
std::vector<DropStatement> build_region_drop_statements(std::int64_t region_id,
                                                        std::span<const std::pair<std::int64_t, std::int64_t>> pairs,
                                                        std::span<const std::string> tables) {
  std::vector<DropStatement> out;
  // Binds the region id as $1, the sole parameter; a statement may use $1 twice, as the two-sided
  // edge deletes do.
  const auto one = [&](std::string sql) { out.push_back({std::move(sql), {sql::Value::integer(region_id)}}); };
  // These pairs come from similarity rows deleted further down, so they are passed in as values.
  // Matching on both ends and the kind leaves other kinds of edge between the same atoms to the
  // per-table deletes.
  for (const auto& [src, dst] : pairs)
    out.push_back({"DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'",
                   {sql::Value::integer(src), sql::Value::integer(dst)}});
  // Must run before the policies go, since the subselect finds the edges through them.
  one("DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT src_id FROM memory_similarity_policies WHERE "
      "region_id = $1)");
  one("DELETE FROM memory_similarity_policies WHERE region_id = $1");
  for (const std::string& t : tables) {
    // Catches similarity edges that reach this region's atoms from either end, including those
    // recorded under another region's policy.
    one(fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT id FROM {0} WHERE region_id = $1) "
                    "OR dst_id IN (SELECT id FROM {0} WHERE region_id = $1)",
                    t));
    one(fmt::format("DELETE FROM memory_edges WHERE src_id IN (SELECT id FROM {0} WHERE region_id = $1) OR dst_id "
                    "IN (SELECT id FROM {0} WHERE region_id = $1)",
                    t));
    // The atoms go after both edge deletes for their table; with the rows gone, those subselects
    // would match nothing and leave edges pointing at missing atoms.
    one(fmt::format("DELETE FROM {} WHERE region_id = $1", t));
  }
  one("DELETE FROM memory_idempotency WHERE region_id = $1");
  one("DELETE FROM memory_regions WHERE id = $1");
  return out;
}

// Stops at the first failing statement and returns its error, which makes the surrounding
// transaction body fail as a whole.
MemStatus run_statements(sql::Connection& conn, const std::vector<DropStatement>& statements) {
  for (const DropStatement& s : statements)
    if (auto r = execute(conn, s.sql, s.params); !r) return mem_fail(std::move(r.error()));
  return {};
}

// Finds the edges through the policies' region id, not through the atom tables. One undecodable id
// fails the whole collection, before anything has been deleted.
MemResult<std::vector<std::pair<std::int64_t, std::int64_t>>> collect_similarity_pairs(sql::Connection& conn,
                                                                                       std::int64_t region_id) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  auto rows = query(conn,
                    "SELECT e.src_id, e.dst_id FROM memory_similarity_edges e JOIN memory_similarity_policies p ON "
                    "p.src_id = e.src_id WHERE p.region_id = $1",
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto row : rows->rows) {
    auto src = value_as_i64(row[0]);
    if (!src) return mem_fail(std::move(src.error()));
    auto dst = value_as_i64(row[1]);
    if (!dst) return mem_fail(std::move(dst.error()));
    out.emplace_back(*src, *dst);
  }
  return out;
}

MemResult<std::vector<AtomKeyRef>> collect_region_atom_keys(sql::Connection& conn, std::int64_t region_id,
                                                            std::span<const std::string> tables) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  std::vector<AtomKeyRef> refs;
  for (const std::string& t : tables) {
    // A table with no schema on this connection adds no keys and is not queried.
    if (!conn.table_schema(t)) continue;
    auto rows = query(conn, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1", t), params);
    if (!rows) return mem_fail(std::move(rows.error()));
    for (const auto row : rows->rows) {
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      // An undecodable key reference stops the drop here, while every key and row is still in
      // place; skipping it would delete a row whose key was never destroyed.
      auto ref = decode_atom_key_ref(*id, row[1], row[2]);
      if (!ref) return mem_fail(std::move(ref.error()));
      refs.push_back(*ref);
    }
  }
  return refs;
}

// Whether the region key must be destroyed; refuses a binding that would
// delete rows without destroying a key, or a stale one.
MemResult<bool> region_key_to_destroy(database::DatabaseCore& db, std::string_view name, const RegionRow& row) {
  if (!row.rsk_slot)
    return fail_invalid(fmt::format(
        "encrypted region '{}' has no key slot; refusing to delete its rows without destroying a key", name));
  if (!row.rsk_gen)
    return fail_invalid(fmt::format("encrypted region '{}' has no key generation; refusing to destroy it", name));
  auto rec = db.read_region_slot(*row.rsk_slot);
  if (!rec) return fail_db(std::move(rec.error()));
  switch (rec->state) {
    // An empty slot holds no key, so the rows may go without a destroy step.
    case database::SlotState::Free: return false;
    // Already destroyed, as after a drop that failed later on; answering true sends the repeat
    // through the same destroy call.
    case database::SlotState::Tombstone: return true;
    case database::SlotState::Live:
      // If row 7 names a slot now live for region 9, the answer is false, and region 9's key is
      // left alone.
      if (rec->region_id != static_cast<std::uint64_t>(row.id)) return false;  // reused by another region
      // Same region but another generation, say 3 in the row and 4 in the slot: the row does not
      // describe the live key, so nothing is destroyed.
      if (rec->generation != *row.rsk_gen)
        return fail_invalid(
            fmt::format("encrypted region '{}' key generation is stale; refusing to destroy rows", name));
      return true;
  }
  return false;
}

void forget_attachment(MemoryEngine& engine, std::string_view name, std::optional<std::int64_t> region_id,
                       EngineSessionGuard& guard) {
  auto removed = engine.registry().remove(name, region_id);
  // The id held by the removed attachment wins over the caller's, so the key evicted belongs to
  // what was actually attached. With neither there is nothing to evict.
  const std::optional<std::int64_t> evict = removed ? std::optional(removed->region_id) : region_id;
  if (removed) guard.defer(std::make_shared<DetachedRegion>(std::move(*removed)));
  // A negative id would wrap to a huge unsigned one in the cast, so it is skipped.
  if (evict && *evict >= 0)
    for (auto& item : engine.db()->evict_region_key(static_cast<std::uint64_t>(*evict))) guard.defer(std::move(item));
}

}  // namespace

MemStatus drop_region(MemoryEngine& engine, std::string_view region) {
  database::DatabaseCore& db = *engine.db();
  const core::CancelTokenPtr token = db.active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return c;
  const std::string name = fold_region_name(region);
  // Declared before the connection, so the connection is closed before the guard is released.
  EngineSessionGuard guard(db, cancel);
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto found = select_region_row_by_name(**conn, name);
  if (!found) return mem_fail(std::move(found.error()));
  // No row means no id to match, so the attachment is removed by name alone.
  if (!*found) {
    if (auto c = check_cancel(cancel); !c) return c;
    forget_attachment(engine, name, std::nullopt, guard);
    return {};
  }
  const RegionRow row = std::move(**found);
  // A pinned region is refused before any key or row is touched.
  if (db.is_region_pinned(row.id)) return fail_db(core::DbError::region_in_use(static_cast<std::uint64_t>(row.id)));
  auto tables = region_atom_tables(**conn, row);
  if (!tables) return mem_fail(std::move(tables.error()));
  auto pairs = collect_similarity_pairs(**conn, row.id);
  if (!pairs) return mem_fail(std::move(pairs.error()));
  const std::vector<DropStatement> statements = build_region_drop_statements(row.id, *pairs, *tables);

  if (!row.encrypted) {
    if (auto c = check_cancel(cancel); !c) return c;
    if (auto r = run_transaction(**conn, nullptr, [&] { return run_statements(**conn, statements); }); !r) return r;
    forget_attachment(engine, name, row.id, guard);
    return {};
  }

  // Everything that can refuse an encrypted drop runs from here to the cancellation check, ahead
  // of the first irreversible step.
  auto refs = collect_region_atom_keys(**conn, row.id, *tables);
  if (!refs) return mem_fail(std::move(refs.error()));
  auto destroy = region_key_to_destroy(db, name, row);
  if (!destroy) return mem_fail(std::move(destroy.error()));
  std::vector<std::int64_t> atom_ids;
  atom_ids.reserve(refs->size());
  for (const AtomKeyRef& r : *refs) atom_ids.push_back(r.atom_id);
  if (auto p = db.ensure_atoms_unpinned(atom_ids); !p) return fail_db(std::move(p.error()));
  // The last point at which the drop gives way to cancellation.
  if (auto c = check_cancel(cancel); !c) return c;

  if (auto r = retire_sealed_ann_segment_key(db, **conn, row.id, atom_table_name(row.embedding_dim, row.embedding_metric, true), guard); !r)
    return r;
  // Both optionals are set here: region_key_to_destroy fails when either is absent.
  if (*destroy)
    if (auto f = db.forget_region_key(guard.deferred(), *row.rsk_slot, static_cast<std::uint64_t>(row.id), *row.rsk_gen);
        !f)
      return fail_db(std::move(f.error()));
  // The rows still exist if this fails, so a repeated drop can collect the same references again.
  if (auto t = db.tombstone_batch(guard.deferred(), *refs); !t) return fail_db(std::move(t.error()));
  {
    // A fresh token that nobody else holds, so a cancel aimed at the caller's token cannot stop
    // the deletes once the keys are gone.
    database::CancellationScope uncancellable(db, std::make_shared<core::CancelToken>());
    if (auto r = run_transaction(**conn, nullptr, [&] { return run_statements(**conn, statements); }); !r) return r;
  }
  forget_attachment(engine, name, row.id, guard);
  return {};
}

}  // namespace quorvel::mem
