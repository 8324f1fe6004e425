/*
 * Erases the atoms of one region named by id, alone or with all that derives from them, and
 * reports the outcome in an ErasureReceipt. The entry points resolve the region, take the session
 * locks, settle what becomes of immutable atoms and hand the remaining ids to a shared erasure
 * core. For a plaintext region the core deletes the rows in a transaction. For an encrypted one it
 * checks pins and cancellation, destroys the atom keys and then commits the row deletion with
 * cancellation switched off. erase_listed_atoms itself does not look for immutable atoms, so its
 * callers must do that first.
 */
#include "mem/erase/forget.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "mem/core/atom_delete.h"
#include "mem/core/decode.h"
#include "mem/core/new_atom.h"
#include "mem/core/region_read.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/erase/maintenance.h"
#include "mem/write/remember.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

// make_erasure_receipt copies this text into the receipt of plaintext regions too; the last
// sentence is the one that covers them. Callers may show it to users, so a change in what the
// erasure does to keys or rows has to be reflected here.
const std::string_view kErasureScopeCaveat =
    "Cryptographic erasure destroys the per-atom AES-256 key (AES-KW / RFC 3394 wrapped); the sealed ciphertext "
    "becomes computationally unrecoverable (NIST SP 800-88 cryptographic erase). This is logical-copy destruction, "
    "not physical-media destruction: storage wear-leveling may retain stale physical copies, and any external "
    "backup, replica, or escrowed key is out of scope. Plaintext regions are logically deleted only, not "
    "cryptographically erased.";

ErasureReceipt make_erasure_receipt(bool encrypted, std::vector<SlotErasure> slots, std::uint64_t rows_deleted,
                                    std::vector<std::int64_t> immutable_skipped) {
  ErasureReceipt r;
  // The count is taken before the vector is moved, since a moved-from vector no longer has a
  // dependable size. It counts key slots, not rows: forgetting three atoms of a plaintext region
  // gives erased_count 0 and rows_deleted 3.
  r.erased_count = slots.size();
  r.slots_erased = std::move(slots);
  r.immutable_skipped = std::move(immutable_skipped);
  r.algorithm = encrypted ? std::string(kErasureAlgorithm) : std::string();
  r.scope_caveat = std::string(kErasureScopeCaveat);
  r.rows_deleted = rows_deleted;
  r.wrapped_key_size = encrypted ? kWrappedAtomKeySize : 0;
  r.cryptographic_erasure = encrypted;
  // Both flags are derived from the slot count, not measured here. An encrypted region where
  // nothing was erased reports false for both, while cryptographic_erasure above is still true
  // because it depends on the region alone.
  r.readback_confirmed = encrypted && r.erased_count > 0;
  r.fsync = r.readback_confirmed;
  return r;
}

// Keeps each SQL id list to at most kIdListChunk ids. If the chunk size were 4, ten ids would go
// to fn as runs of 4, 4 and 2. An empty list succeeds without calling fn, and the first failing
// chunk ends the walk, so work done by earlier chunks stays unless the caller's transaction undoes
// it.
MemStatus for_each_id_chunk(std::span<const std::int64_t> ids,
                            const std::function<MemStatus(std::span<const std::int64_t>)>& fn) {
  for (std::size_t at = 0; at < ids.size(); at += kIdListChunk)
    if (auto r = fn(ids.subspan(at, std::min(kIdListChunk, ids.size() - at))); !r) return r;
  return {};
}

namespace {

// The ids of a one-column id query, row by row with a cancellation check.
MemStatus collect_ids(sql::Connection& conn, const std::string& sql, std::span<const sql::Value> params,
                      const core::CancelToken* cancel, const std::function<void(std::int64_t)>& sink) {
  auto rows = query(conn, sql, params);
  if (!rows) return mem_fail(std::move(rows.error()));
  for (const auto row : rows->rows) {
    // Checked before each row, so a long result can be abandoned halfway. The sink may then have
    // received part of the ids, and callers must throw away what they gathered when this fails.
    if (auto c = check_cancel(cancel); !c) return c;
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    // The sink returns nothing and so cannot stop the walk; a caller that wants to stop sets a
    // flag of its own and ignores the ids that follow.
    sink(*id);
  }
  return {};
}

MemResult<std::vector<AtomKeyRef>> select_atom_key_refs(sql::Connection& conn, std::int64_t region_id,
                                                        std::string_view atom_table,
                                                        std::span<const std::int64_t> ids) {
  // The references of all chunks are gathered into one list so that the keys can be destroyed in a
  // single batch. A failing chunk discards what was gathered, and no partial list reaches the
  // caller.
  std::vector<AtomKeyRef> refs;
  auto walked = for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) -> MemStatus {
    auto part = read_sealed_key_refs(conn, region_id, atom_table, join_ids(chunk));
    if (!part) return mem_fail(std::move(part.error()));
    refs.insert(refs.end(), part->begin(), part->end());
    return {};
  });
  if (!walked) return mem_fail(std::move(walked.error()));
  return refs;
}

// The deletion statements for each chunk inside the caller's transaction;
// the atom rows deleted. The region's rows among the chunk are deleted first,
// handing back their ids (and the `returning` columns after the id, each
// row given to `on_row` before its dependents go), and the dependents'
// statements name those ids: in one transaction that is what the
// dependents' subselects would have found before the rows went, and each
// atom row is read once instead of once per subselect.
template <class OnRow>
MemResult<std::uint64_t> delete_listed_rows_returning(sql::Connection& conn, std::int64_t region_id,
                                                      std::string_view atom_table, std::span<const std::int64_t> ids,
                                                      ErasureTables tables, std::string_view returning,
                                                      OnRow&& on_row) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  std::uint64_t deleted = 0;
  std::vector<std::int64_t> owned;
  auto walked = for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) -> MemStatus {
    // The buffer is reused between chunks. Without the clear, ids of an earlier chunk would be
    // counted again and named again in the dependents' statements.
    owned.clear();
    // The region_id condition limits the deletion to this region. If the chunk is 4, 5, 6 and atom
    // 5 belongs elsewhere, the ids returned are 4 and 6, and the dependents of 5 are left
    // untouched. Ids without a row drop out in the same way.
    auto gone = execute(conn, fmt::format("DELETE FROM {} WHERE region_id = $1 AND id IN ({}) RETURNING id{}",
                                          atom_table, join_ids(chunk), returning),
                        params);
    if (!gone) return mem_fail(std::move(gone.error()));
    if (gone->is_rows())
      for (const auto row : gone->query().rows) {
        auto id = value_as_i64(row[0]);
        if (!id) return mem_fail(std::move(id.error()));
        // An error from on_row ends the walk after this chunk's rows were already deleted, so the
        // caller has to roll the transaction back to get them back.
        if (auto r = on_row(*id, row); !r) return r;
        owned.push_back(*id);
      }
    deleted += owned.size();
    // With no row deleted there are no dependents to remove, and the statements below would be
    // built around an empty id list.
    if (owned.empty()) return {};
    auto statements = build_resolved_atom_delete_statements(atom_table, join_ids(owned),
                                                            tables.similarity_policies, tables.similarity_edges);
    // This relies on build_resolved_atom_delete_statements putting the deletion of the atom rows
    // last. If that order changed, some dependents' statement would be dropped here instead and
    // its rows would stay behind.
    statements.pop_back();  // the atom rows, deleted above
    for (const std::string& statement : statements)
      if (auto r = execute(conn, statement, {}); !r) return mem_fail(std::move(r.error()));
    return {};
  });
  if (!walked) return mem_fail(std::move(walked.error()));
  return deleted;
}

// The plain form for callers that already hold the key references or have none: no extra columns
// are returned and the row callback does nothing. Like the template it opens no transaction, so
// the caller must wrap it in one.
MemResult<std::uint64_t> delete_listed_rows(sql::Connection& conn, std::int64_t region_id,
                                            std::string_view atom_table, std::span<const std::int64_t> ids,
                                            ErasureTables tables) {
  return delete_listed_rows_returning(conn, region_id, atom_table, ids, tables, "",
                                      [](std::int64_t, const auto&) -> MemStatus { return {}; });
}

// What every erasure checks last before destroying keys: no listed atom is
// pinned by a reader, then the final chance to give way to cancellation.
MemStatus check_erasable(database::DatabaseCore& db, std::span<const std::int64_t> atom_ids,
                         const core::CancelToken* cancel) {
  // The ids must be those of the atoms whose keys are about to go. Nothing irreversible may happen
  // before this call, because both of its failures are reported as if the atoms were still intact.
  if (auto p = db.ensure_atoms_unpinned(atom_ids); !p) return mem_fail(MemError::from_db(std::move(p.error())));
  return check_cancel(cancel);
}

// An encrypted region's listed atoms erased reading each row once (`ids`
// sorted and unique). In one transaction the rows and their dependents are
// deleted first, the deletion handing back the key references; then pins
// and cancellation are checked, the keys are destroyed in one batch, and
// the commit, which cancellation no longer interrupts, removes the rows.
// So the keys are gone, flushed and read back, before any row is, and a
// failure before the batch rolls the deletion back. None (nothing done)
// where the order that reads the rows first must run instead: a persisted
// sealed segment, whose key goes before the atom keys and outside any write
// transaction, or an immutable row the caller keeps (`keep_immutable`).
MemResult<std::optional<AtomErasure>> erase_sealed_reading_once(database::DatabaseCore& db, sql::Connection& conn,
                                                                EngineSessionGuard& guard, std::int64_t region_id,
                                                                std::string_view atom_table,
                                                                std::span<const std::int64_t> ids, ErasureTables tables,
                                                                bool keep_immutable, const core::CancelToken* cancel) {
  // The transaction is opened by hand rather than through run_transaction because the keys are
  // destroyed in the middle of it. The connection must therefore not be inside a transaction
  // already, and every way out below ends in COMMIT or a rollback.
  if (auto b = execute(conn, "BEGIN"); !b) return mem_fail(std::move(b.error()));
  auto abandon = [&](MemError e) -> MemResult<std::optional<AtomErasure>> {
    rollback_quietly(conn);
    return mem_fail(std::move(e));
  };
  auto segment = read_sealed_segment_key(conn, region_id);
  if (!segment) return abandon(std::move(segment.error()));
  bool kept_row = false;
  std::vector<AtomKeyRef> refs;
  std::vector<std::int64_t> atom_ids;
  if (!*segment) {
    auto deleted = delete_listed_rows_returning(
        conn, region_id, atom_table, ids, tables, ", key_slot, key_gen, immutable",
        [&](std::int64_t id, const auto& row) -> MemStatus {
          // Only the integer 1 marks a row as immutable; a null counts as mutable, as it does in
          // the SQL filter immutable = 1.
          if (keep_immutable && row[3].kind() == sql::ValueKind::Integer && row[3].as_integer() == 1) {
            // The interrupted error is just a means of leaving the walk. kept_row is what tells
            // this case from a real failure, so it must be set before returning.
            kept_row = true;  // stops the walk; the caller reads first
            return mem_fail(MemError::interrupted());
          }
          auto ref = decode_atom_key_ref(id, row[1], row[2]);
          if (!ref) return mem_fail(std::move(ref.error()));
          // References and ids are collected from the rows actually deleted, so a requested id
          // with no row in the region reaches neither the pin check nor the tombstone batch.
          refs.push_back(*ref);
          atom_ids.push_back(id);
          return {};
        });
    // When kept_row is set the error is the one made up above and is dropped; control falls
    // through to the rollback and the empty result.
    if (!deleted && !kept_row) return abandon(std::move(deleted.error()));
    if (deleted) {
      AtomErasure out;
      out.rows_deleted = *deleted;
      if (auto c = check_erasable(db, atom_ids, cancel); !c) return abandon(std::move(c.error()));
      // This is the point of no return. A rollback can restore the rows but not the keys, which is
      // why everything that may refuse the erasure stands before it.
      auto slots = db.tombstone_batch(guard.deferred(), refs);
      if (!slots) return abandon(MemError::from_db(std::move(slots.error())));
      out.slots = std::move(*slots);
      // The fresh token replaces the caller's for the rest of this scope. A cancellation that
      // interrupted the commit would bring back rows whose keys are already destroyed.
      database::CancellationScope uncancellable(db, std::make_shared<core::CancelToken>());
      if (auto c = execute(conn, "COMMIT"); !c) return abandon(std::move(c.error()));
      return std::optional<AtomErasure>(std::move(out));
    }
  }
  // Reached for a persisted segment, where no row was touched, and for a kept immutable row, where
  // earlier rows may already have been deleted and must be restored before the caller reads them
  // again.
  rollback_quietly(conn);
  return std::optional<AtomErasure>();
}

}  // namespace

// Takes the region's immutable atoms out of ids in place and returns them in ascending order
// without repeats. With ids 5, 3, 5, 8 and atom 5 immutable, ids becomes 3, 8 and the result is 5.
// Ids that have no row stay in ids, where the later deletion simply matches nothing.
MemResult<std::vector<std::int64_t>> filter_immutable_atoms(sql::Connection& conn, std::int64_t region_id,
                                                            std::string_view atom_table,
                                                            std::vector<std::int64_t>& ids,
                                                            const core::CancelToken* cancel) {
  std::unordered_set<std::int64_t> immutable;
  const sql::Value params[] = {sql::Value::integer(region_id)};
  auto walked = for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
    return collect_ids(
        conn,
        fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1", atom_table,
                    join_ids(chunk)),
        params, cancel, [&](std::int64_t id) { immutable.insert(id); });
  });
  if (!walked) return mem_fail(std::move(walked.error()));
  if (immutable.empty()) return std::vector<std::int64_t>{};
  // ids is changed only after all chunks have been read, so a failure or a cancellation leaves the
  // caller's list as it was.
  std::erase_if(ids, [&](std::int64_t id) { return immutable.contains(id); });
  std::vector<std::int64_t> skipped(immutable.begin(), immutable.end());
  // The set has no order of its own, so the sort is what makes the receipt's list ascending.
  std::sort(skipped.begin(), skipped.end());
  return skipped;
}

namespace {

// The erasure once the key references of the region's listed atoms are read
// (`refs`, none for a plaintext region) under the caller's locks: pins, the
// last cancellation check, the segment key, the tombstones, the rows.
MemResult<AtomErasure> erase_with_refs(database::DatabaseCore& db, sql::Connection& conn, EngineSessionGuard& guard,
                                       std::int64_t region_id, std::string_view atom_table, bool encrypted,
                                       std::span<const std::int64_t> ids, std::span<const AtomKeyRef> refs,
                                       ErasureTables tables, const core::CancelToken* cancel) {
  AtomErasure out;
  std::vector<std::int64_t> atom_ids;
  atom_ids.reserve(refs.size());
  // The pin check covers the atoms named by refs, not the ids. A plaintext region passes no refs,
  // so its list is empty here.
  for (const AtomKeyRef& r : refs) atom_ids.push_back(r.atom_id);
  if (auto c = check_erasable(db, atom_ids, cancel); !c) return mem_fail(std::move(c.error()));
  if (!encrypted) {
    // There are no keys to destroy, so the deletion alone is the erasure: if it fails the
    // transaction gives the rows back and nothing has changed.
    auto deleted = run_transaction(conn, nullptr, [&] { return delete_listed_rows(conn, region_id, atom_table, ids, tables); });
    if (!deleted) return mem_fail(std::move(deleted.error()));
    out.rows_deleted = *deleted;
    return out;
  }

  // The persisted sealed segment still holds the erased atoms' vectors.
  if (auto r = retire_sealed_ann_segment_key(db, conn, region_id, atom_table, guard); !r)
    return mem_fail(std::move(r.error()));
  // The keys go before the rows. If the batch fails, the return leaves the atom rows in place; if
  // the deletion below fails instead, the rows that remain are sealed under keys that no longer
  // exist.
  auto slots = db.tombstone_batch(guard.deferred(), refs);
  if (!slots) return fail_db(std::move(slots.error()));
  out.slots = std::move(*slots);
  // The keys are gone: the rows go in one transaction that a tripped token
  // no longer interrupts (a fresh token rules this thread meanwhile).
  database::CancellationScope uncancellable(db, std::make_shared<core::CancelToken>());
  auto deleted = run_transaction(conn, nullptr, [&] { return delete_listed_rows(conn, region_id, atom_table, ids, tables); });
  if (!deleted) return mem_fail(std::move(deleted.error()));
  out.rows_deleted = *deleted;
  return out;
}

}  // namespace

// Callers must hold the write lock through guard and have no transaction open on conn, since the
// encrypted path issues its own BEGIN. Immutable atoms are erased like others here, so they have
// to be filtered out or refused beforehand. The list may be unsorted and contain repeats.
MemResult<AtomErasure> erase_listed_atoms(database::DatabaseCore& db, sql::Connection& conn, EngineSessionGuard& guard,
                                          std::int64_t region_id, std::string_view atom_table, bool encrypted,
                                          std::span<const std::int64_t> requested, ErasureTables tables,
                                          const core::CancelToken* cancel) {
  // A duplicate would name its slot twice in the tombstone batch.
  const std::vector<std::int64_t> ids = sorted_unique_ids(requested);
  std::vector<AtomKeyRef> refs;
  if (encrypted) {
    // keep_immutable is false, so an empty result can only mean that the region has a persisted
    // sealed segment. The transaction has been rolled back by then, and the references are read
    // afresh before the slower order runs.
    auto once = erase_sealed_reading_once(db, conn, guard, region_id, atom_table, ids, tables, false, cancel);
    if (!once) return mem_fail(std::move(once.error()));
    if (*once) return std::move(**once);
    auto found = select_atom_key_refs(conn, region_id, atom_table, ids);
    if (!found) return mem_fail(std::move(found.error()));
    refs = std::move(*found);
  }
  return erase_with_refs(db, conn, guard, region_id, atom_table, encrypted, ids, refs, tables, cancel);
}

// ---------------------------------------------------------------------------
// Forgetting through an engine

MemResult<AtomErasure> erase_atoms(MemoryEngine& engine, std::string_view name, const RegionHandle& handle,
                                   std::span<const std::int64_t> ids, const core::CancelToken* cancel) {
  database::DatabaseCore& db = *engine.db();
  EngineSessionGuard guard(db, cancel);
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  // The handle was resolved before this write lock was taken, and the region may have changed
  // since. It is checked again under the lock, before any id is acted on.
  if (auto v = handle.revalidate(engine, **conn, name, false); !v) return mem_fail(std::move(v.error()));
  auto erased = erase_listed_atoms(db, **conn, guard, handle.region_id, handle.atom_table, handle.encrypted(), ids,
                                   ErasureTables{}, cancel);
  if (!erased) return erased;
  // The cache is dropped after a successful erasure and while the guard is still held. The
  // connection is released next, so nothing after that may use it.
  drop_sealed_cache(handle, guard);
  conn->reset();
  return erased;
}

namespace {

struct SealedForgetRows {
  std::vector<AtomKeyRef> refs;       // the atoms to erase, in row order
  std::vector<std::int64_t> skipped;  // immutable atoms left alone, ascending
};

// The immutable filter and the key references of an encrypted region's
// listed atoms in one read of their rows (`ids` sorted and unique).
MemResult<SealedForgetRows> read_sealed_forget_rows(sql::Connection& conn, std::int64_t region_id,
                                                    std::string_view atom_table, std::span<const std::int64_t> ids,
                                                    bool force, const core::CancelToken* cancel) {
  SealedForgetRows out;
  const sql::Value params[] = {sql::Value::integer(region_id)};
  auto walked = for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) -> MemStatus {
    auto rows = query(conn,
                      fmt::format("SELECT id, key_slot, key_gen, immutable FROM {} WHERE region_id = $1 AND id IN ({})",
                                  atom_table, join_ids(chunk)),
                      params);
    if (!rows) return mem_fail(std::move(rows.error()));
    for (const auto row : rows->rows) {
      if (auto c = check_cancel(cancel); !c) return c;
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      // With force the test is skipped, so skipped stays empty and immutable atoms give a
      // reference like the rest. An atom ends up in one of the two lists, not in both.
      if (!force && row[3].kind() == sql::ValueKind::Integer && row[3].as_integer() == 1) {
        out.skipped.push_back(*id);
        continue;
      }
      auto ref = decode_atom_key_ref(*id, row[1], row[2]);
      if (!ref) return mem_fail(std::move(ref.error()));
      out.refs.push_back(*ref);
    }
    return {};
  });
  if (!walked) return mem_fail(std::move(walked.error()));
  // Rows come back in no promised order, and forget_sealed runs a binary search over this list, so
  // it has to be sorted.
  std::sort(out.skipped.begin(), out.skipped.end());
  return out;
}

// Forgetting in an encrypted region holds both locks from the region check
// to the erasure. Usually the deletion reads each listed row once and hands
// back its key reference; where that cannot serve (an immutable row kept, a
// persisted segment), the rows read for the immutable filter are the rows
// whose keys are destroyed, and the deletion reads them again.
MemResult<ErasureReceipt> forget_sealed(MemoryEngine& engine, const std::string& name, const RegionHandle& handle,
                                        std::span<const std::int64_t> ids, bool force,
                                        const core::CancelToken* cancel) {
  database::DatabaseCore& db = *engine.db();
  EngineSessionGuard guard(db, cancel);
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(engine.db());
  if (!conn) return mem_fail(std::move(conn.error()));
  // The error is shown to detach_stale_region_after_error before it is moved into the result; in
  // the other order the detaching code would look at an emptied error.
  auto fail = [&](MemError e) {
    detach_stale_region_after_error(engine, name, handle.region_id, e, guard);
    return mem_fail(std::move(e));
  };
  if (auto v = handle.revalidate(engine, **conn, name, false); !v) return fail(std::move(v.error()));
  std::vector<std::int64_t> remaining = sorted_unique_ids(ids);
  // An empty request still had its region checked above, so forgetting nothing in a region that is
  // gone reports the error instead of an empty receipt.
  if (remaining.empty()) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    return make_erasure_receipt(true, {}, 0, {});
  }
  // Passing !force as keep_immutable makes an unforced call give up this path at the first
  // immutable row. With force that row is deleted like the others.
  auto once = erase_sealed_reading_once(db, **conn, guard, handle.region_id, handle.atom_table, remaining,
                                        ErasureTables{}, !force, cancel);
  if (!once) return fail(std::move(once.error()));
  if (*once) {
    drop_sealed_cache(handle, guard);
    conn->reset();
    // The skipped list is empty by construction: had an immutable row been kept, the result would
    // have been empty and the slower path below would run.
    return make_erasure_receipt(true, std::move((*once)->slots), (*once)->rows_deleted, {});
  }
  auto rows = read_sealed_forget_rows(**conn, handle.region_id, handle.atom_table, remaining, force, cancel);
  if (!rows) return mem_fail(std::move(rows.error()));
  // Takes the kept atoms out of the deletion list. With remaining 2, 5, 9 and atom 5 skipped, 2
  // and 9 are left, which matches the references that were read.
  std::erase_if(remaining, [&](std::int64_t id) { return std::binary_search(rows->skipped.begin(), rows->skipped.end(), id); });
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // If all requested atoms are immutable the call succeeds with nothing erased, and the receipt
  // names them as skipped.
  if (remaining.empty()) return make_erasure_receipt(true, {}, 0, std::move(rows->skipped));

  // The references come from the read above and the write lock has been held throughout, so they
  // still belong to the rows deleted here.
  auto erased = erase_with_refs(db, **conn, guard, handle.region_id, handle.atom_table, true, remaining, rows->refs,
                                ErasureTables{}, cancel);
  if (!erased) return fail(std::move(erased.error()));
  drop_sealed_cache(handle, guard);
  conn->reset();
  return make_erasure_receipt(true, std::move(erased->slots), erased->rows_deleted, std::move(rows->skipped));
}

}  // namespace

// Forgets the listed atoms and no others: atoms derived from them stay. Unless forced, immutable
// atoms are left alone and listed in the receipt, whereas forget_cascade refuses the whole call.
// An encrypted region takes a separate path; the rest of this function serves plaintext regions in
// two steps, a filter without the write lock and then erase_atoms.
MemResult<ErasureReceipt> forget(MemoryEngine& engine, std::string_view region, std::span<const std::int64_t> ids,
                                 bool force) {
  database::DatabaseCore& db = *engine.db();
  auto start = start_region_read(engine, region);
  if (!start) return mem_fail(std::move(start.error()));
  const core::CancelToken* cancel = start->cancel();
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  if (handle->encrypted()) return forget_sealed(engine, name, *handle, ids, force, cancel);

  std::vector<std::int64_t> remaining(ids.begin(), ids.end());
  std::vector<std::int64_t> skipped;
  {
    // This guard serves the region check and the immutable filter, which only read, so it does not
    // ask for the write lock. It ends with the block because erase_atoms makes a guard of its own
    // and locks for writing.
    EngineSessionGuard guard(db, cancel);
    if (auto w = guard.wait_status(); !w) return mem_fail(std::move(w.error()));
    auto conn = open_connection(engine);
    if (!conn) return mem_fail(std::move(conn.error()));
    if (auto v = handle->revalidate(engine, **conn, name, false); !v) {
      detach_stale_region_after_error(engine, name, handle->region_id, v.error(), guard);
      return mem_fail(std::move(v.error()));
    }
    if (!force && !remaining.empty()) {
      auto s = filter_immutable_atoms(**conn, handle->region_id, handle->atom_table, remaining, cancel);
      if (!s) return mem_fail(std::move(s.error()));
      skipped = std::move(*s);
    }
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (remaining.empty()) return make_erasure_receipt(handle->encrypted(), {}, 0, std::move(skipped));

  auto erased = erase_atoms(engine, name, *handle, remaining, cancel);
  if (!erased) {
    // erase_atoms checks the region again and may find it gone since the first check. Its guard
    // has been released by now, so detaching the stale region needs a new one, made without the
    // caller's token so that cancellation plays no part in the cleanup.
    if (erased.error().is(MemError::Kind::RegionNotFound) || erased.error().is(MemError::Kind::RegionForgotten)) {
      EngineSessionGuard guard(db);
      detach_stale_region_after_error(engine, name, handle->region_id, erased.error(), guard);
    }
    return mem_fail(std::move(erased.error()));
  }
  return make_erasure_receipt(handle->encrypted(), std::move(erased->slots), erased->rows_deleted,
                              std::move(skipped));
}

// ---------------------------------------------------------------------------
// Cascades

namespace {

// The largest closure that is still accepted, counting the requested atoms themselves: 10000
// members pass, and the one after that refuses the whole cascade.
inline constexpr std::uint64_t kCascadeLimit = 10000;

MemError cascade_limit_error() { return MemError::work_limit_exceeded("dependent forget", kCascadeLimit); }

// "region '{}'" from the other region's row, else "region id {}".
MemResult<std::string> describe_region(sql::Connection& conn, std::int64_t region_id) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  auto rows = query(conn, "SELECT name FROM memory_regions WHERE id = $1", params);
  if (!rows) return mem_fail(std::move(rows.error()));
  if (rows->rows.empty()) return fmt::format("region id {}", region_id);
  auto name = value_as_text(rows->rows.row(0)[0]);
  if (!name) return mem_fail(std::move(name.error()));
  return fmt::format("region '{}'", *name);
}

// The requested atoms and every atom of the region derived from them,
// ascending; refused as a whole past the limit or, unless forced, when a
// member is immutable.
MemResult<std::vector<std::int64_t>> collect_cascade_closure(MemoryEngine& engine, sql::Connection& conn,
                                                             std::string_view name, const RegionHandle& handle,
                                                             std::span<const std::int64_t> ids, bool force,
                                                             const core::CancelToken* cancel) {
  if (auto v = handle.revalidate(engine, conn, name, false); !v) return mem_fail(std::move(v.error()));
  const std::vector<std::int64_t> requested = sorted_unique_ids(ids);
  std::vector<std::int64_t> roots;
  auto found = for_each_id_chunk(requested, [&](std::span<const std::int64_t> chunk) -> MemStatus {
    // The region is read, not filtered on, so that an atom of another region is refused by name
    // instead of being silently ignored. An id that has no row in the table at all is passed over.
    auto rows = query(conn, fmt::format("SELECT id, region_id FROM {} WHERE id IN ({})", handle.atom_table,
                                        join_ids(chunk)));
    if (!rows) return mem_fail(std::move(rows.error()));
    for (const auto row : rows->rows) {
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      auto owner = value_as_i64(row[1]);
      if (!owner) return mem_fail(std::move(owner.error()));
      if (*owner == handle.region_id) {
        roots.push_back(*id);
        continue;
      }
      auto other = describe_region(conn, *owner);
      if (!other) return mem_fail(std::move(other.error()));
      return fail_invalid(fmt::format("cascade root {} belongs to {}, not '{}'", *id, *other, name));
    }
    return {};
  });
  if (!found) return mem_fail(std::move(found.error()));
  std::sort(roots.begin(), roots.end());
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // If none of the requested ids exists, the empty closure is a success and not an error, and the
  // caller then erases nothing.
  if (roots.empty()) return roots;

  // members serves both as the result and as the record of what was visited. It starts with the
  // roots, so a root reached again through an edge is not walked twice.
  std::unordered_set<std::int64_t> members(roots.begin(), roots.end());
  if (members.size() > kCascadeLimit) return mem_fail(cascade_limit_error());
  const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::text("derived_from")};
  std::vector<std::int64_t> frontier = roots;
  // Walks breadth first, one level of derivation per round. An edge runs from the derived atom
  // (src) to its source (dst), so with edges 7 to 3 and 9 to 7, a request for 3 finds 7, then 9,
  // then nothing, giving 3, 7, 9. Cycles end because known members are not added to next. The join
  // keeps the walk inside the region: a chain that passes through another region's atom stops
  // there.
  while (!frontier.empty()) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    std::vector<std::int64_t> next;
    bool over_limit = false;
    auto level = for_each_id_chunk(frontier, [&](std::span<const std::int64_t> chunk) {
      return collect_ids(conn,
                         fmt::format("SELECT e.src_id FROM memory_edges e JOIN {} a ON a.id = e.src_id AND "
                                     "a.region_id = $1 WHERE e.kind = $2 AND e.dst_id IN ({})",
                                     handle.atom_table, join_ids(chunk)),
                         params, cancel, [&](std::int64_t id) {
                           if (over_limit || members.contains(id)) return;
                           // The size is tested before the insert, so members does not grow past
                           // the limit. The sink cannot fail the query, so the flag carries the
                           // refusal out, and the remaining ids are ignored.
                           if (members.size() >= kCascadeLimit) {
                             over_limit = true;
                             return;
                           }
                           members.insert(id);
                           next.push_back(id);
                         });
    });
    if (!level) return mem_fail(std::move(level.error()));
    if (over_limit) return mem_fail(cascade_limit_error());
    frontier = std::move(next);
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  std::vector<std::int64_t> closure(members.begin(), members.end());
  std::sort(closure.begin(), closure.end());

  // The test covers the derived atoms as well as the roots, since erasing part of a cascade would
  // leave atoms whose sources are gone.
  if (!force) {
    const sql::Value region[] = {sql::Value::integer(handle.region_id)};
    std::optional<std::int64_t> first_immutable;
    auto checked = for_each_id_chunk(closure, [&](std::span<const std::int64_t> chunk) -> MemStatus {
      // Once an immutable atom is found the remaining chunks are skipped. The closure is ascending
      // and each query is ordered by id, so the atom named in the error is the one with the lowest
      // id.
      if (first_immutable) return {};
      return collect_ids(conn,
                         fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1 "
                                     "ORDER BY id",
                                     handle.atom_table, join_ids(chunk)),
                         region, cancel, [&](std::int64_t id) {
                           if (!first_immutable) first_immutable = id;
                         });
    });
    if (!checked) return mem_fail(std::move(checked.error()));
    if (first_immutable) return mem_fail(MemError::atom_not_mutable(*first_immutable, std::string(name)));
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return closure;
}

}  // namespace

MemResult<ErasureReceipt> forget_cascade(MemoryEngine& engine, std::string_view region,
                                         std::span<const std::int64_t> ids, bool force) {
  database::DatabaseCore& db = *engine.db();
  auto start = start_region_read(engine, region);
  if (!start) return mem_fail(std::move(start.error()));
  const core::CancelToken* cancel = start->cancel();
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;

  // One guard holds the write lock from here to the end, so no atom can be derived from a member
  // between the walk and the deletion.
  EngineSessionGuard guard(db, cancel);
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto fail = [&](MemError e) {
    detach_stale_region_after_error(engine, name, handle->region_id, e, guard);
    return mem_fail(std::move(e));
  };

  AtomErasure erased;
  if (!handle->encrypted()) {
    // Closure, deletion and commit in one transaction: what is deleted is
    // what was computed.
    auto done = run_transaction(**conn, nullptr, [&]() -> MemResult<std::uint64_t> {
      auto closure = collect_cascade_closure(engine, **conn, name, *handle, ids, force, cancel);
      if (!closure) return mem_fail(std::move(closure.error()));
      // Zero rows lets the transaction end normally, and the receipt then shows an erasure of
      // nothing.
      if (closure->empty()) return std::uint64_t{0};
      return delete_listed_rows(**conn, handle->region_id, handle->atom_table, *closure, ErasureTables{});
    });
    if (!done) return fail(std::move(done.error()));
    erased.rows_deleted = *done;
  } else {
    // An encrypted erasure opens a transaction of its own, so the closure cannot share one with it
    // as above. The write lock already held keeps the closure valid until the keys are destroyed.
    auto closure = collect_cascade_closure(engine, **conn, name, *handle, ids, force, cancel);
    if (!closure) return fail(std::move(closure.error()));
    if (!closure->empty()) {
      auto e = erase_listed_atoms(db, **conn, guard, handle->region_id, handle->atom_table, true, *closure,
                                  ErasureTables{}, cancel);
      if (!e) return fail(std::move(e.error()));
      erased = std::move(*e);
    }
  }
  drop_sealed_cache(*handle, guard);
  conn->reset();
  // Nothing is listed as skipped: an unforced call with an immutable member has already failed,
  // and a forced one erased it.
  return make_erasure_receipt(handle->encrypted(), std::move(erased.slots), erased.rows_deleted, {});
}

// ---------------------------------------------------------------------------
// Maintenance forget

namespace {

// The table must exist with the listed columns (names exact, table name in
// any case); an absent optional table is reported as false.
MemResult<bool> require_erasure_table(sql::Connection& conn, std::string_view table,
                                      std::initializer_list<std::string_view> columns, bool required) {
  auto schema = conn.table_schema(table);
  if (!schema) {
    // Optional applies to the table as a whole. An optional table that exists but lacks a listed
    // column is still an error below, because deleting from it could not work as planned.
    if (!required) return false;
    return fail_invalid(
        fmt::format("memory maintenance cannot safely erase atoms: required table '{}' is missing", table));
  }
  // All missing columns are gathered before failing, so one message names them together, for
  // example that a table lacks key_slot, key_gen.
  std::vector<std::string_view> missing;
  for (std::string_view c : columns)
    if (std::none_of(schema->columns().begin(), schema->columns().end(),
                     [&](const auto& col) { return col.name == c; }))
      missing.push_back(c);
  if (!missing.empty())
    return fail_invalid(fmt::format("memory maintenance cannot safely erase atoms: table '{}' lacks {}", table,
                                    fmt::join(missing, ", ")));
  return true;
}

// Looks over the tables before the erasure starts, so that an unsuitable schema is reported while
// keys and rows are still untouched. The two similarity tables may be absent, and the flags
// returned tell the deletion which of them to include. The key columns are asked for only when the
// region is encrypted.
MemResult<ErasureTables> check_erasure_tables(sql::Connection& conn, const MaintenanceRegion& region) {
  auto atoms = region.row.encrypted
                   ? require_erasure_table(conn, region.atom_table, {"id", "region_id", "key_slot", "key_gen"}, true)
                   : require_erasure_table(conn, region.atom_table, {"id", "region_id"}, true);
  if (!atoms) return mem_fail(std::move(atoms.error()));
  if (auto r = require_erasure_table(conn, "memory_meta", {"key", "value"}, true); !r) return mem_fail(std::move(r.error()));
  if (auto r = require_erasure_table(conn, "memory_edges", {"src_id", "dst_id"}, true); !r)
    return mem_fail(std::move(r.error()));
  if (auto r = require_erasure_table(conn, "memory_idempotency", {"atom_id"}, true); !r)
    return mem_fail(std::move(r.error()));
  ErasureTables tables;
  auto policies = require_erasure_table(conn, "memory_similarity_policies", {"src_id"}, false);
  if (!policies) return mem_fail(std::move(policies.error()));
  auto edges = require_erasure_table(conn, "memory_similarity_edges", {"src_id", "dst_id"}, false);
  if (!edges) return mem_fail(std::move(edges.error()));
  tables.similarity_policies = *policies;
  tables.similarity_edges = *edges;
  return tables;
}

}  // namespace

// Forgets atoms straight through the database, without a memory engine or a region handle, so the
// region is resolved from its name here. Immutable atoms are treated as in forget: skipped and
// listed unless forced.
MemResult<ErasureReceipt> maintenance_forget(const std::shared_ptr<database::DatabaseCore>& db,
                                             std::string_view region, std::span<const std::int64_t> ids, bool force) {
  // The shared pointer is kept for the whole call because cancel is a bare pointer into it.
  const core::CancelTokenPtr token = db->active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  const std::string name = fold_region_name(region);
  EngineSessionGuard guard(*db, cancel);
  if (auto w = guard.wait_status(); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(db);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto resolved = resolve_maintenance_region(*db, **conn, name, false, cancel);
  if (!resolved) return mem_fail(std::move(resolved.error()));
  const bool encrypted = resolved->row.encrypted;

  std::vector<std::int64_t> remaining(ids.begin(), ids.end());
  std::vector<std::int64_t> skipped;
  if (!force && !remaining.empty()) {
    auto s = filter_immutable_atoms(**conn, resolved->row.id, resolved->atom_table, remaining, cancel);
    if (!s) return mem_fail(std::move(s.error()));
    skipped = std::move(*s);
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Returns before the table check, so a request with nothing left to erase succeeds whatever the
  // state of the other tables.
  if (remaining.empty()) return make_erasure_receipt(encrypted, {}, 0, std::move(skipped));

  auto tables = check_erasure_tables(**conn, *resolved);
  if (!tables) return mem_fail(std::move(tables.error()));
  // The same guard moves on to the write lock only now. Calls that fail in the earlier checks or
  // have nothing to erase return without having asked for it.
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto erased = erase_listed_atoms(*db, **conn, guard, resolved->row.id, resolved->atom_table, encrypted, remaining,
                                   *tables, cancel);
  if (!erased) return mem_fail(std::move(erased.error()));
  conn->reset();
  return make_erasure_receipt(encrypted, std::move(erased->slots), erased->rows_deleted, std::move(skipped));
}

}  // namespace quorvel::mem
