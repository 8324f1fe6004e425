/*
 * Writes atoms under idempotency keys in two modes: if-absent refuses a key already bound to a
 * different request, and replacing rebinds it to a new atom and deletes the old one. In both, an
 * exact retry returns the bound atom's id with `inserted` false. The batch forms share one entry
 * sequence and differ in the body they pass to it. The vectors or the prepared atom are made
 * before the write locks are taken, and the bindings are looked up again inside the write
 * transaction, whose answer decides. Pending keys are disarmed, and the high water mark and sealed
 * index brought up to date, after that transaction has succeeded.
 */
#include "mem/write/keyed.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/atom_delete.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/live_atoms.h"
#include "mem/core/registry.h"
#include "mem/core/statement.h"
#include "mem/write/idempotency.h"
#include "mem/write/remember.h"

namespace quorvel::mem {

namespace {

// Borrowed from the handle, so it must not outlive it. Null selects the unkeyed digest.
const crypto::Key32* mac_key_of(const RegionHandle& h) { return h.identity_mac_key.get(); }

// A plain INSERT, so call it where the lookup in the same transaction found no binding; a stale
// row has been deleted by then.
MemStatus insert_binding(sql::Connection& conn, std::int64_t region_id, std::string_view kind,
                         const KeyedDigests& d, std::int64_t id) {
  const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::text(kind), sql::Value::text(d.key_mac),
                               sql::Value::text(d.request_mac), sql::Value::integer(id)};
  auto r = execute(conn,
                   "INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES ($1, $2, "
                   "$3, $4, $5)",
                   params);
  if (!r) return mem_fail(std::move(r.error()));
  return {};
}

// What a lookup means for an entry: replay of the bound atom, or a conflict.
MemResult<std::optional<std::int64_t>> replay_or_conflict(const std::optional<IdempotencyBinding>& b,
                                                          std::string_view request_mac) {
  // With a key bound to atom 7 by request A, sending A again yields 7, sending B fails with a
  // conflict that names 7, and an unbound key yields none, which tells the caller to insert.
  if (!b) return std::nullopt;
  if (b->request_mac != request_mac) return mem_fail(MemError::idempotency_conflict(b->atom_id));
  return b->atom_id;
}

// Parallel arrays: `atoms[i]` and `keys[i]` come from entry i. The copies give the embedding and
// digest calls contiguous spans, and FreshEntries points into `atoms`.
struct Split {
  std::vector<NewAtom> atoms;
  std::vector<std::string> keys;
};
Split split_entries(std::span<const KeyedAtom> entries) {
  Split s;
  for (const KeyedAtom& e : entries) {
    s.atoms.push_back(e.atom);
    s.keys.push_back(e.key);
  }
  return s;
}

// The body of a keyed batch write, given its preflighted region and split entries.
using KeyedBatchBody = MemResult<std::vector<RememberOutcome>> (*)(MemoryEngine& engine, RegionWrite* write,
                                                                   const Split& split,
                                                                   std::span<const KeyedAtom> entries);

// What both keyed batch forms start with: the token, nothing to do for no
// entries, the region resolved, the keys checked, then the preflight.
MemResult<std::vector<RememberOutcome>> run_keyed_batch(MemoryEngine& engine, std::string_view region,
                                                        std::span<const KeyedAtom> entries, KeyedBatchBody body) {
  // Cancellation is reported even for an empty batch, while an empty batch returns before the
  // region name is looked at.
  if (auto c = check_cancel(engine.db()->active_cancel_token().get()); !c) return mem_fail(std::move(c.error()));
  if (entries.empty()) return std::vector<RememberOutcome>{};
  auto write = resolve_region_write(engine, region);
  if (!write) return mem_fail(std::move(write.error()));
  const Split split = split_entries(entries);
  // Bad keys fail here, before the preflight and before the body embeds or locks anything.
  if (auto k = check_batch_keys(split.keys); !k) return mem_fail(std::move(k.error()));
  if (auto p = write->preflight(engine); !p) return mem_fail(std::move(p.error()));
  // The body borrows `write` and `split`, both locals of this call, so it must not keep either
  // pointer or reference.
  return body(engine, &*write, split, entries);
}

std::size_t inserted_count(const std::vector<RememberOutcome>& outcomes) {
  return static_cast<std::size_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [](const RememberOutcome& o) { return o.inserted; }));
}

// Replays are skipped: for new 5, replayed 9 and new 6 the result is 6. With nothing inserted it
// is -1, which callers test with >= 0.
std::int64_t largest_inserted(const std::vector<RememberOutcome>& outcomes) {
  std::int64_t best = -1;
  for (const RememberOutcome& o : outcomes)
    if (o.inserted) best = std::max(best, o.id);
  return best;
}

// Inside the write transaction: the lookups of a batch, stale rows deleted.
MemResult<std::vector<std::optional<IdempotencyBinding>>> lookup_all(database::DatabaseCore& db,
                                                                     sql::Connection& conn,
                                                                     const RegionHandle& handle,
                                                                     const BatchMacs& macs,
                                                                     const core::CancelToken* cancel) {
  std::vector<std::optional<IdempotencyBinding>> found;
  found.reserve(macs.kinds.size());
  for (std::size_t i = 0; i < macs.kinds.size(); ++i) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // Deletes stale rows, so this must run in a writing transaction. The results line up with
    // `macs` by position.
    auto b = lookup_idempotency_binding(db, conn, handle, macs.kinds[i], macs.digests[i].key_mac, true);
    if (!b) return mem_fail(std::move(b.error()));
    found.push_back(std::move(*b));
  }
  return found;
}

// Before a replacing write into an encrypted region: no entry may replace an
// atom that a running callback has pinned. Holding the session lock from
// here to the erasure of the replaced keys keeps new pins out meanwhile.
MemStatus refuse_pinned_rebinds(database::DatabaseCore& db, sql::Connection& conn, std::int64_t region_id,
                                const BatchMacs& macs) {
  // Collects the bound atoms whose stored request differs, since those are the ones a rebind would
  // delete. The row is read without a liveness test, so an atom that the transaction later finds
  // stale can be on the list too.
  std::vector<std::int64_t> replaced;
  for (std::size_t i = 0; i < macs.kinds.size(); ++i) {
    const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::text(macs.kinds[i]),
                                 sql::Value::text(macs.digests[i].key_mac)};
    auto rows = query(conn,
                      "SELECT request_mac, atom_id FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND "
                      "key_mac = $3",
                      params);
    if (!rows) return mem_fail(std::move(rows.error()));
    if (rows->rows.size() == 0) continue;
    const auto row = rows->rows.row(0);
    auto request_mac = value_as_text(row[0]);
    if (!request_mac) return mem_fail(std::move(request_mac.error()));
    // An equal request MAC keeps the old atom, so a pin on it does not matter.
    if (*request_mac == macs.digests[i].request_mac) continue;  // a replay
    auto atom_id = value_as_i64(row[1]);
    if (!atom_id) return mem_fail(std::move(atom_id.error()));
    if (*atom_id < 0) return fail_invalid("reserved atom id is out of range");
    replaced.push_back(*atom_id);
  }
  if (auto p = db.ensure_atoms_unpinned(replaced); !p) return fail_db(std::move(p.error()));
  return {};
}

// The entries a batch write inserts, in input order, with their atoms and vectors.
struct FreshEntries {
  // Maps positions among the inserted entries back to batch positions. If entry 1 of four is a
  // replay, `index` is {0, 2, 3} and the second new id belongs to entry 2. The pointers borrow
  // from the split atoms and the embedded vectors, which must stay unchanged while this is in use.
  std::vector<std::size_t> index;
  std::vector<const NewAtom*> atoms;
  std::vector<const std::vector<float>*> vectors;

  void add(std::size_t i, const NewAtom& atom, const std::vector<float>& vector) {
    index.push_back(i);
    atoms.push_back(&atom);
    vectors.push_back(&vector);
  }
};

// What the transaction hands to the steps after the commit. `retired` is filled for encrypted
// regions alone, `replaced` for both kinds, so test `replaced` to learn whether an atom was
// deleted.
struct ReplacingResult {
  std::vector<RememberOutcome> outcomes;
  std::vector<AtomKeyRef> retired;
  bool replaced = false;  // some atom was deleted for its new one
};

}  // namespace

// ---------------------------------------------------------------------------
// If-absent, one atom

MemResult<RememberOutcome> remember_if_absent_keyed(MemoryEngine& engine, std::string_view region,
                                                    const NewAtom& atom, std::span<const std::int64_t> sources,
                                                    const sql::JsonValue* evidence, std::string_view key) {
  if (auto k = check_single_key(key); !k) return mem_fail(std::move(k.error()));
  database::DatabaseCore& db = *engine.db();
  auto write = preflight_region_write(engine, region);
  if (!write) return mem_fail(std::move(write.error()));
  const std::string& name = write->name;
  const RegionHandle* handle = &write->handle;
  const core::CancelToken* cancel = write->cancel();
  if (auto v = check_new_atom(name, *handle, atom); !v) return mem_fail(std::move(v.error()));
  // The request MAC needs a canonical order: sources {3, 1, 3} and {1, 3} become the same list, so
  // one is an exact retry of the other.
  const std::vector<std::int64_t> sorted = sorted_unique_ids(sources);
  KeyedDigests d;
  d.key_mac = idempotency_key_mac(mac_key_of(*handle), atom.kind, key);
  d.request_mac = idempotency_request_mac(mac_key_of(*handle), d.key_mac, atom, compact_json(atom.payload), sorted,
                                          evidence);
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));

  {
    // A first look without writing, so that a replay or a conflict is answered before the atom is
    // prepared. The block releases these locks before that work begins.
    WritePhaseLocks precheck_locks(db, handle->encrypted(), false, cancel);
    if (!precheck_locks.status()) return mem_fail(precheck_locks.status().error());
    auto found = run_read_only(**conn, cancel, [&]() -> MemResult<std::optional<std::int64_t>> {
      if (auto r = write->recheck(engine, **conn); !r) return mem_fail(std::move(r.error()));
      // Stale rows are left alone in this read-only run; the write transaction deletes them.
      auto b = lookup_idempotency_binding(db, **conn, *handle, atom.kind, d.key_mac, false);
      if (!b) return mem_fail(std::move(b.error()));
      return replay_or_conflict(*b, d.request_mac);
    });
    if (!found) return mem_fail(std::move(found.error()));
    if (*found) return RememberOutcome{**found, false};
  }

  // Runs between the two lock scopes, so other writers may bind the key meanwhile. That is why the
  // lookup is repeated in the transaction.
  auto prepared = prepare_atom(*handle, name, atom, cancel);
  if (!prepared) return mem_fail(std::move(prepared.error()));
  WritePhaseLocks locks(db, handle->encrypted(), true, cancel);
  if (!locks.status()) return mem_fail(locks.status().error());
  // Declared after `locks`, whose span it is given, so it is destroyed while the locks are still
  // held.
  PendingAtomKeys pending(db, 1, locks.span());
  auto outcome = run_transaction(**conn, cancel, [&]() -> MemResult<RememberOutcome> {
    if (auto r = write->recheck_at_write_start(engine, **conn); !r) return mem_fail(std::move(r.error()));
    // This answer decides, not the earlier one: a binding committed since the first look turns
    // this call into a replay or a conflict.
    auto b = lookup_idempotency_binding(db, **conn, *handle, atom.kind, d.key_mac, true);
    if (!b) return mem_fail(std::move(b.error()));
    auto replay = replay_or_conflict(*b, d.request_mac);
    if (!replay) return mem_fail(std::move(replay.error()));
    if (*replay) return RememberOutcome{**replay, false};
    // Checked after the replay decision, so an exact retry still succeeds when one of its sources
    // has gone since the first write.
    if (auto l = require_live_atoms(db, **conn, *handle, name, sorted); !l) return mem_fail(std::move(l.error()));
    auto id = allocate_id_range(**conn, "next_atom_id", 1);
    if (!id) return mem_fail(std::move(id.error()));
    // The binding row goes in before the atom row.
    if (auto r = insert_binding(**conn, handle->region_id, atom.kind, d, *id); !r) return mem_fail(std::move(r.error()));
    if (auto r = insert_atom(db, **conn, *handle, *id, *prepared, atom, pending); !r)
      return mem_fail(std::move(r.error()));
    // Takes the sorted, unique list that was digested and checked, so a repeated source is passed
    // on once.
    if (auto r = link_derived_sources(**conn, *id, sorted, evidence); !r) return mem_fail(std::move(r.error()));
    return RememberOutcome{*id, true};
  });
  // A failed transaction leaves through here with the pending keys still armed and the locks still
  // held.
  if (!outcome) return mem_fail(abandon_write(engine, *write, pending, *conn, locks, std::move(outcome.error())));
  // Reached on success alone. From here on the new atom's key belongs to a stored row and must no
  // longer count as pending.
  pending.disarm();
  handle->raise_high_water(outcome->id);
  // A replay added nothing, so it leaves the sealed cache as it is.
  if (outcome->inserted && locks.span() != nullptr) restamp_sealed_cache(db, *handle, *locks.span());
  return outcome;
}

// ---------------------------------------------------------------------------
// If-absent, a batch

namespace {

MemResult<std::vector<RememberOutcome>> if_absent_batch(MemoryEngine& engine, RegionWrite* write, const Split& split,
                                                        std::span<const KeyedAtom> entries) {
  database::DatabaseCore& db = *engine.db();
  const std::string& name = write->name;
  const RegionHandle* handle = &write->handle;
  const core::CancelToken* cancel = write->cancel();
  // One bad atom fails the whole batch before any digest, connection or lock.
  for (const NewAtom& a : split.atoms)
    if (auto v = check_new_atom(name, *handle, a); !v) return mem_fail(std::move(v.error()));
  const BatchMacs macs = prepare_batch_macs(mac_key_of(*handle), split.atoms, split.keys);
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));

  {
    WritePhaseLocks precheck_locks(db, handle->encrypted(), false, cancel);
    if (!precheck_locks.status()) return mem_fail(precheck_locks.status().error());
    // Returns the outcomes if all entries are replays, and none if at least one has to be written.
    auto replays = run_read_only(**conn, cancel, [&]() -> MemResult<std::optional<std::vector<RememberOutcome>>> {
      if (auto r = write->recheck(engine, **conn); !r) return mem_fail(std::move(r.error()));
      std::vector<RememberOutcome> out;
      bool all = true;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
        auto b = lookup_idempotency_binding(db, **conn, *handle, macs.kinds[i], macs.digests[i].key_mac, false);
        if (!b) return mem_fail(std::move(b.error()));
        auto replay = replay_or_conflict(*b, macs.digests[i].request_mac);
        if (!replay) return mem_fail(std::move(replay.error()));
        // `out` lines up with the entries only while `all` holds. With a new entry in the middle
        // of three it has two outcomes and is dropped below. The loop still goes on after a new
        // entry, so a conflict further along is reported before anything is embedded.
        if (*replay) out.push_back({**replay, false});
        else all = false;
      }
      if (!all) return std::nullopt;
      return out;
    });
    if (!replays) return mem_fail(std::move(replays.error()));
    if (*replays) return std::move(**replays);
  }

  // Embeds all entries, including those that will turn out to be replays, so `(*vectors)[i]`
  // matches entry i.
  auto vectors = embed_passages(name, *handle, split.atoms, cancel);
  if (!vectors) return mem_fail(std::move(vectors.error()));
  WritePhaseLocks locks(db, handle->encrypted(), true, cancel);
  if (!locks.status()) return mem_fail(locks.status().error());
  // Sized for the case that all entries are new; replays leave part of it unused.
  PendingAtomKeys pending(db, entries.size(), locks.span());
  auto outcomes = run_transaction(**conn, cancel, [&]() -> MemResult<std::vector<RememberOutcome>> {
    if (auto r = write->recheck_at_write_start(engine, **conn); !r) return mem_fail(std::move(r.error()));
    // All lookups come before the first insert, so no entry sees a binding made by this batch.
    auto found = lookup_all(db, **conn, *handle, macs, cancel);
    if (!found) return mem_fail(std::move(found.error()));
    std::vector<RememberOutcome> out(entries.size());
    FreshEntries fresh;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto replay = replay_or_conflict((*found)[i], macs.digests[i].request_mac);
      // One conflict fails the transaction, so the batch writes either all its new entries or
      // none.
      if (!replay) return mem_fail(std::move(replay.error()));
      if (*replay) {
        out[i] = {**replay, false};
        continue;
      }
      fresh.add(i, split.atoms[i], (*vectors)[i]);
    }
    if (!fresh.index.empty()) {
      // Atoms go in before their bindings here, unlike in the single form, because the ids come
      // out of this call.
      auto ids = insert_atoms(db, **conn, *handle, fresh.atoms, fresh.vectors, pending, cancel);
      if (!ids) return mem_fail(std::move(ids.error()));
      for (std::size_t j = 0; j < fresh.index.size(); ++j) {
        if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
        // j counts inserted entries and i is the position in the batch. The ids are indexed by j,
        // the digests and outcomes by i.
        const std::size_t i = fresh.index[j];
        if (auto r = insert_binding(**conn, handle->region_id, macs.kinds[i], macs.digests[i], (*ids)[j]); !r)
          return mem_fail(std::move(r.error()));
        out[i] = {(*ids)[j], true};
      }
    }
    return out;
  });
  if (!outcomes) return mem_fail(abandon_write(engine, *write, pending, *conn, locks, std::move(outcomes.error())));
  pending.disarm();
  // A batch that turned out to be all replays yields -1 and skips both updates.
  if (const std::int64_t top = largest_inserted(*outcomes); top >= 0) {
    handle->raise_high_water(top);
    if (locks.span() != nullptr) {
      // The index is told how many atoms were added, so replays must stay out of the count.
      follow_sealed_inserts(db, *handle, *locks.span(), inserted_count(*outcomes));
    }
  }
  return outcomes;
}

}  // namespace

MemResult<std::vector<RememberOutcome>> remember_if_absent_keyed_batch(MemoryEngine& engine, std::string_view region,
                                                                       std::span<const KeyedAtom> entries) {
  return run_keyed_batch(engine, region, entries, if_absent_batch);
}

// ---------------------------------------------------------------------------
// Replacing

MemResult<RememberOutcome> remember_replacing_keyed(MemoryEngine& engine, std::string_view region,
                                                    const NewAtom& atom, std::string_view key) {
  // A batch of one, so the empty-key check comes from the shared entry sequence, and the non-empty
  // input guarantees that `front()` exists on success.
  const KeyedAtom one[] = {{atom, std::string(key)}};
  auto r = remember_replacing_keyed_batch(engine, region, one);
  if (!r) return mem_fail(std::move(r.error()));
  return r->front();
}

namespace {

MemResult<std::vector<RememberOutcome>> replacing_batch(MemoryEngine& engine, RegionWrite* write, const Split& split,
                                                        std::span<const KeyedAtom> entries) {
  database::DatabaseCore& db = *engine.db();
  const std::string& name = write->name;
  const RegionHandle* handle = &write->handle;
  const core::CancelToken* cancel = write->cancel();
  // There is no read-only look first in this mode, so an exact retry is embedded as well.
  auto vectors = embed_passages(name, *handle, split.atoms, cancel);
  if (!vectors) return mem_fail(std::move(vectors.error()));
  const BatchMacs macs = prepare_batch_macs(mac_key_of(*handle), split.atoms, split.keys);
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));

  WritePhaseLocks locks(db, handle->encrypted(), true, cancel);
  if (!locks.status()) return mem_fail(locks.status().error());
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Both steps need the write locks taken above and come before the transaction opens. No keys are
  // pending yet, so a failure can return directly instead of going through `abandon_write`.
  if (handle->encrypted()) {
    if (auto p = refuse_pinned_rebinds(db, **conn, handle->region_id, macs); !p) return mem_fail(std::move(p.error()));
    if (auto r = retire_sealed_ann_segment_key(db, **conn, handle->region_id, handle->atom_table, *locks.span()); !r)
      return mem_fail(std::move(r.error()));
  }
  PendingAtomKeys pending(db, entries.size(), locks.span());
  auto written = run_transaction(**conn, cancel, [&]() -> MemResult<ReplacingResult> {
    if (auto r = write->recheck_at_write_start(engine, **conn); !r) return mem_fail(std::move(r.error()));
    auto found = lookup_all(db, **conn, *handle, macs, cancel);
    if (!found) return mem_fail(std::move(found.error()));
    ReplacingResult res;
    res.outcomes.resize(entries.size());
    FreshEntries fresh;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& b = (*found)[i];
      // A different request MAC is no conflict in this mode: the entry falls through to the
      // inserts and its binding is rewritten below.
      if (b && b->request_mac == macs.digests[i].request_mac) {
        res.outcomes[i] = {b->atom_id, false};
        continue;
      }
      fresh.add(i, split.atoms[i], (*vectors)[i]);
    }
    // All replays: `replaced` stays false and `retired` empty, so the deletion, key erasure and
    // index steps are all skipped.
    if (fresh.index.empty()) return res;
    // The new atoms go in first, because the bindings need their ids and the old atoms are deleted
    // last.
    auto ids = insert_atoms(db, **conn, *handle, fresh.atoms, fresh.vectors, pending, cancel);
    if (!ids) return mem_fail(std::move(ids.error()));
    std::vector<std::int64_t> replaced;
    for (std::size_t j = 0; j < fresh.index.size(); ++j) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      const std::size_t i = fresh.index[j];
      const std::int64_t id = (*ids)[j];
      if (!(*found)[i]) {
        if (auto r = insert_binding(**conn, handle->region_id, macs.kinds[i], macs.digests[i], id); !r)
          return mem_fail(std::move(r.error()));
      } else {
        // Rewrites the bound row in place. If the key was bound to atom 4 and the new atom is 9,
        // the row now holds 9 with the new request MAC, the outcome is {9, true} and 4 joins
        // `replaced`.
        const sql::Value params[] = {sql::Value::integer(handle->region_id), sql::Value::text(macs.kinds[i]),
                                     sql::Value::text(macs.digests[i].key_mac),
                                     sql::Value::text(macs.digests[i].request_mac), sql::Value::integer(id)};
        auto r = execute(**conn,
                         "UPDATE memory_idempotency SET request_mac = $4, atom_id = $5 WHERE region_id = $1 AND "
                         "kind = $2 AND key_mac = $3",
                         params);
        if (!r) return mem_fail(std::move(r.error()));
        replaced.push_back((*found)[i]->atom_id);
      }
      res.outcomes[i] = {id, true};
    }
    // By now the rewritten bindings point at the new atoms, so none of them refers to an atom that
    // is deleted here.
    if (!replaced.empty()) {
      res.replaced = true;
      const std::string id_list = join_ids(replaced);
      if (handle->encrypted()) {
        // The key references are read while the old rows still exist. They leave the transaction
        // in `retired`, because the keys may be erased only after the commit: a rollback would
        // bring back rows that still need them.
        auto refs = read_sealed_key_refs(**conn, handle->region_id, handle->atom_table, id_list);
        if (!refs) return mem_fail(std::move(refs.error()));
        res.retired = std::move(*refs);
      }
      if (auto d = execute_atom_deletion(**conn, handle->region_id, handle->atom_table, id_list, true, true); !d)
        return mem_fail(std::move(d.error()));
    }
    return res;
  });
  if (!written) return mem_fail(abandon_write(engine, *write, pending, *conn, locks, std::move(written.error())));
  pending.disarm();
  // The replaced atoms' rows are gone with the commit; their keys go now,
  // still under the session lock that kept pins out since the check.
  if (!written->retired.empty()) {
    // `retired` is filled for an encrypted region alone, the case in which the span is there to
    // dereference.
    auto erased = db.tombstone_batch(locks.span()->deferred(), written->retired);
    if (!erased) return fail_db(std::move(erased.error()));
  }
  std::int64_t top = -1;
  // Takes in replayed ids too, unlike `largest_inserted`, which the index update below uses to see
  // whether anything new was written.
  for (const RememberOutcome& o : written->outcomes) top = std::max(top, o.id);
  if (top >= 0) handle->raise_high_water(top);
  if (locks.span() != nullptr && largest_inserted(written->outcomes) >= 0) {
    // New keys only add atoms, which the index follows (unless retiring the
    // persisted segment's key moved the content epoch meanwhile); a replaced
    // atom is gone from the region, and the index with it.
    if (written->replaced) {
      drop_sealed_cache_after_write(db, *handle, *locks.span());
    } else {
      follow_sealed_inserts(db, *handle, *locks.span(), inserted_count(written->outcomes));
    }
  }
  // `written` wraps the outcomes, so the member has to be moved explicitly to avoid a copy.
  return std::move(written->outcomes);
}

}  // namespace

MemResult<std::vector<RememberOutcome>> remember_replacing_keyed_batch(MemoryEngine& engine, std::string_view region,
                                                                       std::span<const KeyedAtom> entries) {
  return run_keyed_batch(engine, region, entries, replacing_batch);
}

}  // namespace quorvel::mem
