/*
 * Takes atoms out of storage in two ways: generated SQL deletes atom rows with their dependents,
 * and a region's sealed ANN segment is retired step by step. Retirement reads the three
 * memory_meta rows, erases the key slot they name, drops the segment table and deletes the rows
 * last, since they are what a repeated run needs to find the slot again. The delete statements
 * come from one private builder, fed with either a subselect or resolved ids, and run as a
 * recovery batch or on the caller's connection. Database and SQL errors are converted to MemError
 * as they occur.
 */
#include "mem/core/atom_delete.h"

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "sql/session/connection.h"
#include "sql/session/session_state.h"
#include "txn/write_txn.h"

namespace quorvel::mem {

namespace {

// Reader and deleter both build the key here, so they cannot drift apart: field "gen" of region 7
// gives "annseg_gen:7".
std::string annseg_key(std::string_view field, std::int64_t region_id) {
  return fmt::format("annseg_{}:{}", field, region_id);
}

}  // namespace

MemResult<std::optional<std::int64_t>> read_annseg_meta(sql::Connection& conn, std::int64_t region_id,
                                                        std::string_view field) {
  const sql::Value params[] = {sql::Value::text(annseg_key(field, region_id))};
  auto rows = query(conn, "SELECT value FROM memory_meta WHERE key = $1", params);
  if (!rows) return mem_fail(std::move(rows.error()));
  // A missing row and a value of another kind both end as none; an error comes back only when the
  // query itself fails.
  if (rows->rows.size() == 0) return std::nullopt;
  const sql::Value& v = rows->rows.row(0)[0];
  if (v.kind() != sql::ValueKind::Integer) return std::nullopt;
  return v.as_integer();
}

MemResult<std::optional<SealedSegmentKey>> read_sealed_segment_key(sql::Connection& conn, std::int64_t region_id) {
  std::optional<std::int64_t> fields[3];
  constexpr std::string_view names[] = {"slot", "gen", "id"};
  for (int i = 0; i < 3; ++i) {
    auto v = read_annseg_meta(conn, region_id, names[i]);
    if (!v) return mem_fail(std::move(v.error()));
    fields[i] = *v;
  }
  if (!fields[0] || !fields[1] || !fields[2]) return std::nullopt;
  // Tested before the narrowing cast below: 4294967296 would otherwise wrap to slot 0 and name
  // some other key.
  if (*fields[0] < 0 || *fields[0] > 0xFFFFFFFFll) return fail_invalid("sealed ANN slot is out of range");
  if (*fields[1] < 0) return fail_invalid("sealed ANN key generation is out of range");
  if (*fields[2] < 0) return fail_invalid("sealed ANN id is out of range");
  return SealedSegmentKey{static_cast<std::uint32_t>(*fields[0]), static_cast<std::uint64_t>(*fields[1]),
                          *fields[2]};
}

MemResult<bool> atom_id_in_use(sql::Connection& conn, std::int64_t id) {
  const sql::Value params[] = {sql::Value::integer(id)};
  // The search is not limited to one region, because the question is whether the id is used
  // anywhere among the encrypted atoms. The table name has to be formatted into the SQL, as a
  // parameter cannot stand for an identifier; the id is bound.
  for (const std::string& table : conn.tables()) {
    if (!parse_sealed_atom_table_name(table)) continue;
    auto rows = query(conn, fmt::format("SELECT id FROM {} WHERE id = $1", table), params);
    if (!rows) return mem_fail(std::move(rows.error()));
    if (rows->rows.size() > 0) return true;
  }
  return false;
}

MemStatus drop_sealed_segment_table(database::DatabaseCore& db, const std::string& table) {
  auto txn = db.begin_write();
  if (!txn) return fail_db(std::move(txn.error()));
  // TableNotFound falls through to the commit, so a retry after an earlier successful drop still
  // succeeds. Other errors return before the commit.
  if (auto d = (*txn)->drop_table(table); !d && !d.error().is(core::DbError::Kind::TableNotFound))
    return fail_db(std::move(d.error()));  // the transaction is abandoned with it
  auto c = txn::WriteTxn::commit(std::move(*txn));
  if (!c) return fail_db(std::move(c.error()));
  return {};
}

// Puts the three deletes into one recovery batch. A key that is already gone simply matches no
// row, so repeating the call does no harm.
MemStatus delete_sealed_segment_meta(sql::Connection& conn, std::int64_t region_id) {
  std::vector<sql::SessionState::RecoveryStatement> batch;
  for (std::string_view field : {"slot", "gen", "id"})
    batch.push_back({"DELETE FROM memory_meta WHERE key = $1", {sql::Value::text(annseg_key(field, region_id))}});
  auto r = conn.session().execute_recovery_batch(*conn.database(), batch);
  if (!r) return fail_sql(std::move(r.error()));
  return {};
}

std::string sealed_segment_table_name(std::int64_t region_id, std::string_view atom_table) {
  return fmt::format("__annseg_r{}__{}", region_id, atom_table);
}

MemStatus retire_sealed_ann_segment_key(database::DatabaseCore& db, sql::Connection& conn, std::int64_t region_id,
                                        std::string_view atom_table, EngineSessionGuard& guard) {
  auto key = read_sealed_segment_key(conn, region_id);
  if (!key) return mem_fail(std::move(key.error()));
  // Without a complete key record there is nothing to retire: success is returned before the key
  // store or the table is touched.
  if (!*key) return {};
  const SealedSegmentKey seg = **key;

  auto records = db.load_atom_keys(std::span(&seg.slot, 1));
  if (!records) return fail_db(std::move(records.error()));
  const database::AtomSlotView& rec = (*records)[0];
  bool destroy = false;
  // A tombstoned slot takes the destroy path again, as when an earlier run erased the key and then
  // failed further on. The pin check, the epoch changes and the listener call are repeated before
  // the table is dropped.
  if (rec.state == database::SlotState::Tombstone) {
    destroy = true;
  } else if (rec.state == database::SlotState::Live && rec.atom_id == static_cast<std::uint64_t>(seg.id) &&
             rec.generation == seg.gen) {
    // Slot, id and generation all match, yet an atom row may carry the same id. With slot 5,
    // generation 2 and id 90 recorded, a row 90 in a sealed atom table keeps the key alive;
    // without one it is destroyed. If the slot is now at generation 3, this branch is not reached
    // and the key stays.
    auto in_use = atom_id_in_use(conn, seg.id);
    if (!in_use) return mem_fail(std::move(in_use.error()));
    destroy = !*in_use;
  }

  if (destroy) {
    // Runs before anything is changed: if the atom is pinned, the call fails with key, table and
    // meta rows still in place.
    if (auto pinned = db.ensure_atoms_unpinned(std::span(&seg.id, 1)); !pinned) return fail_db(std::move(pinned.error()));
    // The lambda limits the store lock to the erasure itself, so it is released before the
    // listeners are called and before the table drop opens its write transaction.
    const core::DbStatus erased = [&]() -> core::DbStatus {
      std::lock_guard lock(db.atom_store_mutex());
      auto store = db.atom_store_locked(false);
      if (!store) return core::fail(store.error());
      // The epoch is raised on both sides of the tombstone, so a reader that compares values
      // notices the change whether it began before the erasure or during it. The status is held in
      // `t`, so the second increment happens even when the tombstone fails.
      db.content_epoch().fetch_add(1, std::memory_order_acq_rel);
      auto t = (*store)->tombstone_slot(seg.slot, seg.id, seg.gen);
      db.content_epoch().fetch_add(1, std::memory_order_acq_rel);
      return t;
    }();
    // Listeners are called before the status is checked, so they hear of a failed attempt too.
    // What they return is moved into the guard instead of being destroyed here.
    for (auto& item : db.notify_erasure_listeners(std::span(&seg.id, 1))) guard.defer(std::move(item));
    // A failed erasure stops here, while the meta rows still name the slot for the next attempt.
    if (!erased) return fail_db(erased.error());
  }

  if (auto d = drop_sealed_segment_table(db, sealed_segment_table_name(region_id, atom_table)); !d) return d;
  return delete_sealed_segment_meta(conn, region_id);
}

namespace {

// `owned` names the region's atoms among the listed ones: a subselect, or
// the ids that subselect gave in the same transaction.
std::vector<std::string> atom_delete_statements(std::string_view atom_table, std::string_view id_list,
                                                std::string_view owned, bool with_similarity_policies,
                                                bool with_similarity_edges) {
  std::vector<std::string> out;
  // Dependents go first: when `owned` is a subselect on the atom table, it would find nothing once
  // the atom rows were deleted.
  out.push_back(fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", owned));
  // With a flag off, its table is not named in the statements at all.
  if (with_similarity_policies)
    out.push_back(fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", owned));
  if (with_similarity_edges)
    out.push_back(
        fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", owned));
  // One listed end is enough, so edges that lead from surviving atoms to deleted ones go as well.
  out.push_back(fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", owned));
  // Must stay last, also because delete_atom_rows takes its count from the final result.
  out.push_back(fmt::format("DELETE FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, id_list));
  return out;
}

}  // namespace

std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, std::string_view id_list,
                                                      bool with_similarity_policies, bool with_similarity_edges) {
  // The subselect keeps the dependents' deletes within the region: for the list "3,5", where 5
  // belongs to another region, only the dependents of 3 are removed.
  const std::string owned = fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, id_list);
  return atom_delete_statements(atom_table, id_list, owned, with_similarity_policies, with_similarity_edges);
}

std::vector<std::string> build_resolved_atom_delete_statements(std::string_view atom_table,
                                                               std::string_view owned_ids,
                                                               bool with_similarity_policies,
                                                               bool with_similarity_edges) {
  // The region test remains in the atom row statement alone, so an id from another region would
  // lose its dependents here while its row stayed.
  return atom_delete_statements(atom_table, owned_ids, owned_ids, with_similarity_policies, with_similarity_edges);
}

MemResult<std::uint64_t> delete_atom_rows(sql::Connection& conn, std::int64_t region_id,
                                          std::string_view atom_table, std::string_view id_list,
                                          bool with_similarity_policies, bool with_similarity_edges) {
  std::vector<sql::SessionState::RecoveryStatement> batch;
  // The region id is bound to each statement, as each one refers to $1, directly or through the
  // subselect.
  for (std::string& s : build_atom_delete_statements(atom_table, id_list, with_similarity_policies,
                                                     with_similarity_edges))
    batch.push_back({std::move(s), {sql::Value::integer(region_id)}});
  auto r = conn.session().execute_recovery_batch(*conn.database(), batch);
  if (!r) return fail_sql(std::move(r.error()));
  // The last result is that of the atom table's own DELETE; rows removed from the dependent tables
  // are not counted.
  const sql::ExecutionResult& last = r->back();
  return last.is_rows_affected() ? last.affected() : 0;
}

MemStatus execute_atom_deletion(sql::Connection& conn, std::int64_t region_id, std::string_view atom_table,
                                std::string_view id_list, bool with_similarity_policies, bool with_similarity_edges) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  // Stops at the first failure with the earlier deletes already made, so the caller has to roll
  // its transaction back.
  for (const std::string& s :
       build_atom_delete_statements(atom_table, id_list, with_similarity_policies, with_similarity_edges))
    if (auto r = execute(conn, s, params); !r) return mem_fail(std::move(r.error()));
  return {};
}

MemResult<std::vector<AtomKeyRef>> read_sealed_key_refs(sql::Connection& conn, std::int64_t region_id,
                                                        std::string_view atom_table, std::string_view id_list) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  // Ids with no row in the region yield no entry and no order is requested, so match the results
  // by id and not by position in the list.
  auto rows = query(conn,
                    fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                                atom_table, id_list),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<AtomKeyRef> out;
  out.reserve(rows->rows.size());
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    const auto row = rows->rows.row(i);
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    // One row with an unusable slot or generation fails the whole call; no partial list is
    // returned.
    auto ref = decode_atom_key_ref(*id, row[1], row[2]);
    if (!ref) return mem_fail(std::move(ref.error()));
    out.push_back(*ref);
  }
  return out;
}

}  // namespace quorvel::mem
