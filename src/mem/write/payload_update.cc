/*
 * Changes the JSON payload of one stored atom: it reads the payload, hands it to a callback and
 * writes the answer back only while the atom is still live, mutable and in its region.
 * rewrite_atom_payload resolves the region and the time once, then picks a road. A plaintext
 * region does the read, callback and UPDATE in one transaction; an encrypted one holds the
 * session's write lock throughout, reseals in memory, advances the content epoch, retires the
 * persisted segment key, writes the row, then updates or drops the index.
 * rewrite_payload_in_transaction runs the same row steps inside a caller's transaction and leaves
 * the epoch and index to that caller.
 */
#include "mem/write/payload_update.h"

#include <fmt/format.h>

#include "crypto/keys.h"
#include "database/database.h"
#include "mem/core/atom_delete.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/live_atoms.h"
#include "mem/core/new_atom.h"
#include "mem/core/registry.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/sealed/sealed_ann.h"
#include "mem/write/remember.h"
#include "sql/json/json.h"

namespace quorvel::mem {

namespace {

// Fixes $3 as the current time, so a statement that appends it must bind id, region and time in
// that order. The comparison is strict: with expires_at 1000 and now 1000 the atom no longer
// matches. A null expires_at passes at any time.
constexpr std::string_view kLiveMutable = "AND immutable = 0 AND (expires_at IS NULL OR expires_at > $3)";

// Stored text that does not parse becomes an error naming the atom, so a rewrite callback is
// handed only parsed JSON.
MemResult<sql::JsonValue> parse_stored_payload(std::int64_t atom_id, std::string_view text) {
  auto parsed = sql::parse_json_text(text);
  if (!parsed)
    return fail_invalid(fmt::format("atom {} payload is invalid JSON: {}", atom_id, json_reader_message(parsed.error())));
  return std::move(*parsed);
}

// The plaintext rewrite in the caller's transaction: the payload written, or
// none when the rewrite gives none or the same payload.
MemResult<std::optional<sql::JsonValue>> rewrite_plaintext_row(sql::Connection& conn, const std::string& name,
                                                               const RegionHandle& handle, std::int64_t atom_id,
                                                               const PayloadRewrite& rewrite, std::int64_t now) {
  const sql::Value read[] = {sql::Value::integer(atom_id), sql::Value::integer(handle.region_id),
                             sql::Value::timestamp(now)};
  auto rows = query(conn,
                    fmt::format("SELECT CAST(payload AS TEXT) FROM {} WHERE id = $1 AND region_id = $2 {}",
                                handle.atom_table, kLiveMutable),
                    read);
  if (!rows) return mem_fail(std::move(rows.error()));
  // An unknown id, another region, an immutable atom and an expired one all end here with the same
  // error, because the query filters on all four.
  if (rows->rows.size() == 0) return mem_fail(MemError::atom_not_mutable(atom_id, name));
  auto text = value_as_text(rows->rows.row(0)[0]);
  if (!text) return mem_fail(std::move(text.error()));
  auto stored = parse_stored_payload(atom_id, *text);
  if (!stored) return mem_fail(std::move(stored.error()));
  // The callback runs inside the open transaction, so a slow one holds up other writers.
  std::optional<sql::JsonValue> payload = rewrite(*stored);
  // Returning before the UPDATE leaves the row untouched when there is nothing to change.
  if (!payload || *stored == *payload) return std::nullopt;
  // The payload takes $1 here, which moves id, region and time to $2, $3 and $4. That is why the
  // UPDATE spells out its conditions instead of appending kLiveMutable, where the time is $3.
  const sql::Value write[] = {sql::Value::text(compact_json(*payload)), sql::Value::integer(atom_id),
                              sql::Value::integer(handle.region_id), sql::Value::timestamp(now)};
  auto r = execute(conn,
                   fmt::format("UPDATE {} SET payload = CAST($1 AS JSONB) WHERE id = $2 AND region_id = $3 AND "
                               "immutable = 0 AND (expires_at IS NULL OR expires_at > $4)",
                               handle.atom_table),
                   write);
  if (!r) return mem_fail(std::move(r.error()));
  // The UPDATE repeats the conditions of the read with the same `now`, so the atom cannot expire
  // between the two by a moving clock. No affected row means that nothing was written, and the
  // caller gets an error rather than a false success.
  if (!r->is_rows_affected() || r->affected() == 0) return mem_fail(MemError::atom_not_mutable(atom_id, name));
  return payload;
}

// Works in two lock phases. The session guard covers only revalidation and pinning; the
// transaction then runs under the write mutex alone, so sessions are not held up while the
// callback and the UPDATE run.
MemResult<bool> update_plaintext(MemoryEngine& engine, const std::string& name, const RegionHandle& handle,
                                 std::int64_t atom_id, const PayloadRewrite& rewrite, std::int64_t now,
                                 const core::CancelToken* cancel) {
  database::DatabaseCore& db = *engine.db();
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  // Declared outside the block so that the pin outlives the session guard and spans the
  // transaction.
  std::optional<database::RegionPinGuard> pin;
  {
    EngineSessionGuard guard(db, cancel);
    if (auto w = guard.wait_status(); !w) return mem_fail(std::move(w.error()));
    // The handle was looked up before the guard was taken, so it is checked again here. A failure
    // is passed to the detach step while the guard is still held.
    if (auto v = handle.revalidate(engine, **conn, name, false); !v) {
      detach_stale_region_after_error(engine, name, handle.region_id, v.error(), guard);
      return mem_fail(std::move(v.error()));
    }
    pin.emplace(db.pin_region(handle.region_id));
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // The flags ask for no session and for the write mutex, since the session guard above has
  // already been given up.
  WritePhaseLocks locks(db, false, true, cancel);
  if (!locks.status()) return mem_fail(locks.status().error());
  auto changed = run_transaction(**conn, cancel, [&]() -> MemResult<bool> {
    auto written = rewrite_plaintext_row(**conn, name, handle, atom_id, rewrite, now);
    if (!written) return mem_fail(std::move(written.error()));
    // True exactly when the UPDATE ran; an empty result means the payload stayed as it was.
    return written->has_value();
  });
  // The connection goes back before the locks are released and before any detaching of the region.
  conn->reset();
  if (!changed) locks.release_after(engine, name, handle.region_id, &changed.error());
  return changed;
}

// The checked write of a re-sealed blob: the row must still name the key it
// was sealed under, and that key must still be live.
MemStatus write_resealed_row(database::DatabaseCore& db, sql::Connection& conn, const std::string& name,
                             const RegionHandle& handle, std::int64_t atom_id, std::span<const std::uint8_t> blob,
                             const AtomKeyRef& sealed_under, std::int64_t now) {
  const sql::Value read[] = {sql::Value::integer(atom_id), sql::Value::integer(handle.region_id),
                             sql::Value::timestamp(now)};
  auto rows = query(conn,
                    fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = $1 AND region_id = $2 {}",
                                handle.atom_table, kLiveMutable),
                    read);
  if (!rows) return mem_fail(std::move(rows.error()));
  if (rows->rows.size() == 0) return mem_fail(MemError::atom_not_mutable(atom_id, name));
  auto ref = decode_atom_key_ref(atom_id, rows->rows.row(0)[0], rows->rows.row(0)[1]);
  if (!ref) return mem_fail(std::move(ref.error()));
  // Both parts must match. If the blob was sealed under slot 7, generation 2 and the row now says
  // slot 7, generation 3, writing it would leave bytes that the named key cannot open.
  if (ref->slot != sealed_under.slot || ref->generation != sealed_under.generation)
    return mem_fail(MemError::atom_not_mutable(atom_id, name));
  // One reference in gives one entry out, so only index 0 is read; an empty entry means the key is
  // gone.
  auto live = read_atom_key_slots(db, std::span(&*ref, 1));
  if (!live) return mem_fail(std::move(live.error()));
  if (!(*live)[0]) return mem_fail(MemError::atom_not_mutable(atom_id, name));
  // Only the sealed column changes. The row's key_slot and key_gen stay right because the blob was
  // sealed under that same key.
  const sql::Value write[] = {sql::Value::blob(blob), sql::Value::integer(atom_id),
                              sql::Value::integer(handle.region_id), sql::Value::timestamp(now)};
  auto r = execute(conn,
                   fmt::format("UPDATE {} SET sealed = $1 WHERE id = $2 AND region_id = $3 AND immutable = 0 AND "
                               "(expires_at IS NULL OR expires_at > $4)",
                               handle.atom_table),
                   write);
  if (!r) return mem_fail(std::move(r.error()));
  if (!r->is_rows_affected() || r->affected() == 0) return mem_fail(MemError::atom_not_mutable(atom_id, name));
  return {};
}

// Gives write_resealed_row a transaction of its own, so its key check and its UPDATE commit or
// fail together. Callers already inside a transaction use write_resealed_row directly.
MemStatus write_resealed_atom(database::DatabaseCore& db, sql::Connection& conn, const std::string& name,
                              const RegionHandle& handle, std::int64_t atom_id, std::span<const std::uint8_t> blob,
                              const AtomKeyRef& sealed_under, std::int64_t now, const core::CancelToken* cancel) {
  return run_transaction(conn, cancel, [&]() -> MemStatus {
    return write_resealed_row(db, conn, name, handle, atom_id, blob, sealed_under, now);
  });
}

// A sealed atom's payload rewritten and sealed again under its own key.
struct Resealed {
  std::vector<std::uint8_t> blob;
  // The key reference read along with the row, compared with the row again at write time.
  AtomKeyRef sealed_under;
  // The compact payload text, kept so that the index and the caller can have it without opening
  // the blob again.
  std::string json;
};

// Reads and opens the atom and makes its new sealed bytes; none when the
// rewrite gives none or the same payload. Nothing is written.
MemResult<std::optional<Resealed>> reseal_rewritten(database::DatabaseCore& db, sql::Connection& conn,
                                                    const std::string& name, const RegionHandle& handle,
                                                    std::int64_t atom_id, const PayloadRewrite& rewrite,
                                                    std::int64_t now) {
  const sql::Value read[] = {sql::Value::integer(atom_id), sql::Value::integer(handle.region_id),
                             sql::Value::timestamp(now)};
  auto rows = query(conn,
                    fmt::format("SELECT sealed, key_slot, key_gen FROM {} WHERE id = $1 AND region_id = $2 {}",
                                handle.atom_table, kLiveMutable),
                    read);
  if (!rows) return mem_fail(std::move(rows.error()));
  if (rows->rows.size() == 0) return mem_fail(MemError::atom_not_mutable(atom_id, name));
  const auto row = rows->rows.row(0);
  auto ref = decode_atom_key_ref(atom_id, row[1], row[2]);
  if (!ref) return mem_fail(std::move(ref.error()));
  auto keys = read_atom_key_bindings(db, std::span(&*ref, 1));
  if (!keys) return mem_fail(std::move(keys.error()));
  // Without its key the atom cannot be opened, so it is reported like one that is not mutable.
  if (!(*keys)[0]) return mem_fail(MemError::atom_not_mutable(atom_id, name));
  const crypto::WrappedKey& wrapped = *(*keys)[0];
  // The atom's own key is unwrapped here for the sealing at the end; reusing it is what lets the
  // row keep its slot and generation.
  auto atom_key = crypto::unwrap_key32(handle.atom_wrap_key->span(), wrapped);
  if (!atom_key) return fail_db(std::move(atom_key.error()));
  // The kind is checked before as_bytes reads the value as a blob.
  if (!row[0].is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", row[0].debug()));
  // The atom id is an input to the opening here and to the sealing below, so both must be given
  // the same one.
  auto plain = open_sealed_atom_plaintext(*handle.atom_wrap_key, wrapped, static_cast<std::uint64_t>(atom_id),
                                          row[0].as_bytes());
  if (!plain) return mem_fail(std::move(plain.error()));
  auto parts = split_sealed_plaintext_owned(*plain);
  if (!parts) return mem_fail(std::move(parts.error()));
  auto stored = parse_stored_payload(
      atom_id, std::string_view(reinterpret_cast<const char*>(parts->payload.data()), parts->payload.size()));
  if (!stored) return mem_fail(std::move(stored.error()));
  std::optional<sql::JsonValue> payload = rewrite(*stored);
  if (!payload || *stored == *payload) return std::nullopt;
  Resealed out;
  out.json = compact_json(*payload);
  // Vector, text and payload share one sealed blob, so the first two are encoded again unchanged
  // beside the new payload.
  auto fresh = encode_sealed_atom_plaintext(std::span<const float>(parts->vector.data(), parts->vector.size()),
                                            as_string_view(parts->text), out.json);
  if (!fresh) return mem_fail(std::move(fresh.error()));
  out.blob = seal_atom_plaintext(*atom_key, static_cast<std::uint64_t>(atom_id), *fresh);
  out.sealed_under = *ref;
  return out;
}

MemResult<bool> update_sealed(MemoryEngine& engine, const std::string& name, const RegionHandle& handle,
                              std::int64_t atom_id, const PayloadRewrite& rewrite, std::int64_t now,
                              const core::CancelToken* cancel) {
  database::DatabaseCore& db = *engine.db();
  // The whole update is one sealed lifecycle span; like every memory write it
  // also holds the write lock.
  EngineSessionGuard guard(db, cancel);
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  // The steps sit in a lambda so that each failure inside it still passes through the connection
  // reset and the stale-region handling below.
  auto result = [&]() -> MemResult<bool> {
    if (auto v = handle.revalidate(engine, **conn, name, false); !v) return mem_fail(std::move(v.error()));
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto resealed = reseal_rewritten(db, **conn, name, handle, atom_id, rewrite, now);
    if (!resealed) return mem_fail(std::move(resealed.error()));
    // Leaves before the epoch moves, so an unchanged payload costs neither the persisted segment
    // nor the index.
    if (!*resealed) return false;
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // fetch_add returns the old value: at epoch 41, `before` is 41 and the epoch becomes 42. A
    // later failure does not turn it back.
    const std::uint64_t before = db.content_epoch().fetch_add(1, std::memory_order_acq_rel);
    // Must come before write_resealed_atom opens its transaction. If it fails, the row has not
    // been touched.
    if (auto r = retire_sealed_ann_segment_key(db, **conn, handle.region_id, handle.atom_table, guard); !r)
      return mem_fail(std::move(r.error()));
    if (auto w = write_resealed_atom(db, **conn, name, handle, atom_id, (*resealed)->blob, (*resealed)->sealed_under,
                                     now, cancel);
        !w)
      return mem_fail(std::move(w.error()));
    // With `before` 41 the epoch should still read 42. If it reads 43, something else advanced it
    // meanwhile, and stepping the index from 41 to 42 would hide that change, so the index is
    // dropped.
    if (db.content_epoch().load(std::memory_order_acquire) == before + 1) {
      follow_sealed_payload(handle, guard, before, atom_id, (*resealed)->json);
    } else {
      drop_sealed_cache(handle, guard);
    }
    return true;
  }();
  conn->reset();
  if (!result) detach_stale_region_after_error(engine, name, handle.region_id, result.error(), guard);
  return result;
}

}  // namespace

void follow_sealed_payload(const RegionHandle& handle, EngineSessionGuard& guard, std::uint64_t before,
                           std::int64_t atom_id, std::string_view json) {
  // The region's index keeps the atom's vector and text: it takes the new
  // payload (as a scan would read it back) when it stands at `before`.
  bool followed = false;
  // A parse failure leaves `followed` false, which drops the index below instead of leaving the
  // old payload in it.
  if (auto reread = sql::parse_json_text(json)) {
    // The lock's scope ends before drop_sealed_cache turns to the same key guard.
    auto lock = handle.key_guard->lock_exclusive();
    SealedAnnIndexEntry* e = sealed_entry_of(*handle.key_guard);
    if (e == nullptr) {
      // With no index to take it, the parsed copy of a sealed payload is wiped rather than just
      // freed. Having nothing to update counts as followed.
      wipe_json(*reread);
      followed = true;
    } else {
      followed = e->follow_payload(before, before + 1, atom_id, std::move(*reread));
    }
  }
  if (!followed) drop_sealed_cache(handle, guard);
}

// The caller gets the text that was written, so it can pass it on to follow_sealed_payload after
// its commit. On an error, undoing the work is left to the caller's transaction.
MemResult<std::optional<std::string>> rewrite_payload_in_transaction(database::DatabaseCore& db, sql::Connection& conn,
                                                                     const std::string& name,
                                                                     const RegionHandle& handle, std::int64_t atom_id,
                                                                     const PayloadRewrite& rewrite) {
  const std::int64_t now = now_micros();
  if (!handle.encrypted()) {
    auto written = rewrite_plaintext_row(conn, name, handle, atom_id, rewrite, now);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) return std::nullopt;
    return compact_json(**written);
  }
  auto resealed = reseal_rewritten(db, conn, name, handle, atom_id, rewrite, now);
  if (!resealed) return std::unexpected(std::move(resealed.error()));
  if (!*resealed) return std::nullopt;
  // Uses the row version, since the transaction is already open.
  if (auto w = write_resealed_row(db, conn, name, handle, atom_id, (*resealed)->blob, (*resealed)->sealed_under, now);
      !w)
    return std::unexpected(std::move(w.error()));
  return std::move((*resealed)->json);
}

// The callback ignores the stored payload and answers with the given one. Equality is still tested
// by the shared road, so an equal payload gives false without a write.
MemResult<bool> update_atom_payload(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                    const sql::JsonValue& payload) {
  return rewrite_atom_payload(engine, region, atom_id,
                              [&](const sql::JsonValue&) -> std::optional<sql::JsonValue> { return payload; });
}

MemResult<bool> rewrite_atom_payload(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                     const PayloadRewrite& rewrite) {
  database::DatabaseCore& db = *engine.db();
  // Kept in a local for the whole call, because the helpers receive only the raw pointer.
  const core::CancelTokenPtr token = db.active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  const std::string name = fold_region_name(region);
  auto handle = engine.attached_region(name);
  if (!handle) return mem_fail(std::move(handle.error()));
  // Taken once, so that the read and the write judge expiry by the same moment.
  const std::int64_t now = now_micros();
  if (handle->encrypted()) return update_sealed(engine, name, *handle, atom_id, rewrite, now, token.get());
  return update_plaintext(engine, name, *handle, atom_id, rewrite, now, token.get());
}

}  // namespace quorvel::mem
