/*
 * Gives each requested atom id a verdict by matching its stored row with its record in the key
 * store and, in an encrypted region, trying to open the sealed blob. The two entry points find the
 * region differently, one through an attachment and one through its row, and both end in
 * verify_atoms. That splits the ids into chunks and takes the sealed or the plaintext path
 * depending on whether a wrap key was passed. Every chunk appends to one shared vector. Damage to
 * a single atom becomes a verdict, while a failed query, an undecodable id or a cancellation ends
 * the call with an error and no partial list.
 */
#include "mem/erase/verify.h"

#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/new_atom.h"
#include "mem/core/region_read.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/erase/forget.h"
#include "mem/erase/maintenance.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

std::string_view attestation_verdict_text(AttestationVerdict v) noexcept {
  switch (v) {
    case AttestationVerdict::Authentic: return "authentic";
    case AttestationVerdict::Tampered: return "tampered";
    case AttestationVerdict::KeyErased: return "key_erased";
    case AttestationVerdict::Missing: return "missing";
    case AttestationVerdict::PlaintextUnattested: return "plaintext_unattested";
  }
  // Reached only by a value outside the enum, which is reported as the damaged case and not as a
  // good one.
  return "tampered";
}

namespace {

// The other fields keep their defaults: aad_bound false, no key slot and no generation.
AtomAttestation attestation(std::int64_t id, AttestationVerdict verdict) {
  AtomAttestation a;
  a.atom_id = id;
  a.verdict = verdict;
  return a;
}

// A row whose key reference decoded and whose sealed column is a BLOB.
struct UsableRow {
  AtomKeyRef ref;
  std::span<const std::uint8_t> blob;  // lent by the query's rows
};
using StoredRow = std::optional<UsableRow>;  // none: unusable

// Only an I/O error of kind NotFound counts as an absent store; a permission error, for example,
// stays a real failure.
bool is_missing_store(const core::DbError& e) {
  const core::IoError* io = e.is(core::DbError::Kind::Io) ? e.io_error() : nullptr;
  return io != nullptr && io->kind == core::IoErrorKind::NotFound;
}

// Starts from Tampered and changes the verdict only once something else is established, so an
// early return reports damage. The fields filled in by then show how far the check got.
AtomAttestation attest_sealed(std::int64_t id, const StoredRow& row, bool have_store,
                              const std::unordered_map<std::uint32_t, core::DbResult<database::AtomSlotView>>& slots,
                              const crypto::Key32& wrap_key) {
  AtomAttestation a = attestation(id, AttestationVerdict::Tampered);
  if (!row) return a;
  a.key_slot = row->ref.slot;
  // Without a key store no key can exist, so the atom counts as erased; the slot is reported, the
  // generation stays unset.
  if (!have_store) {
    a.verdict = AttestationVerdict::KeyErased;
    return a;
  }
  // at() cannot miss: each usable row put its slot in the list that was read.
  const auto& rec = slots.at(row->ref.slot);
  // This one slot's record could not be read, which counts against this atom alone.
  if (!rec) return a;
  a.key_gen = rec->generation;
  // The row's key is gone if the slot is not live, serves another atom or has moved on. A row
  // naming slot 5, generation 2, against a store at generation 3 gives KeyErased with key_gen 3.
  if (rec->state != database::SlotState::Live || rec->atom_id != static_cast<std::uint64_t>(id) ||
      rec->generation != row->ref.generation) {
    a.verdict = AttestationVerdict::KeyErased;
    return a;
  }
  // The plaintext is not looked at: it is wiped as soon as it is dropped here.
  auto opened = open_sealed_atom_plaintext(wrap_key, rec->wrapped_key, static_cast<std::uint64_t>(id), row->blob);
  if (!opened) {
    const core::DbError* e = opened.error().db_error();
    // A failed unwrap means the blob's tag was never tested. Any other failure is taken to have
    // come after the unwrap, so the id was bound even though the verdict stays Tampered.
    a.aad_bound = e == nullptr || !e->is(core::DbError::Kind::KeyUnwrapFailed);
    return a;
  }
  a.aad_bound = true;
  a.verdict = AttestationVerdict::Authentic;
  return a;
}

// Works in three passes: decode the rows, read their key slots in one batch, then judge the ids in
// the order of the chunk.
MemStatus verify_sealed_chunk(database::DatabaseCore& db, sql::Connection& conn, std::int64_t region_id,
                              std::string_view atom_table, const crypto::Key32& wrap_key,
                              std::span<const std::int64_t> chunk, const core::CancelToken* cancel,
                              std::vector<AtomAttestation>& out) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  auto rows = query(conn,
                    fmt::format("SELECT id, key_slot, sealed, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                                atom_table, join_ids(chunk)),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  // The blobs held here point into `rows`, which must stay alive and unchanged until the last atom
  // has been judged.
  std::unordered_map<std::int64_t, StoredRow> by_id;
  std::vector<std::uint32_t> slots;
  for (const auto row : rows->rows) {
    if (auto c = check_cancel(cancel); !c) return c;
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    // key_gen is selected last, hence row[3] next to row[1].
    auto ref = decode_atom_key_ref(*id, row[1], row[3]);
    if (!ref || !row[2].is(sql::ValueKind::Blob)) {
      // Recorded as present but unusable, so the atom comes out as Tampered and not as Missing.
      by_id[*id] = std::nullopt;
      continue;
    }
    by_id[*id] = UsableRow{*ref, row[2].as_bytes()};
    slots.push_back(ref->slot);
  }
  bool have_store = true;
  std::unordered_map<std::uint32_t, core::DbResult<database::AtomSlotView>> records;
  // With no usable row the key store is not read at all, and no later step needs a record.
  if (!slots.empty()) {
    auto read = db.read_atom_slots(slots);
    if (!read) {
      // A missing store is an answer about the atoms; any other failure says nothing about them
      // and is returned as an error.
      if (!is_missing_store(read.error())) return fail_db(std::move(read.error()));
      have_store = false;
    } else {
      // Results match the requested slots by position. If two rows name the same slot, the later
      // result replaces the earlier one.
      for (std::size_t i = 0; i < slots.size(); ++i) records.insert_or_assign(slots[i], std::move((*read)[i]));
    }
  }
  // Walking the chunk instead of the rows keeps order and repeats: ids 5, 5, 9 with 9 not stored
  // give two verdicts for 5 and then Missing.
  for (std::int64_t id : chunk) {
    if (auto c = check_cancel(cancel); !c) return c;
    const auto it = by_id.find(id);
    if (it == by_id.end()) {
      out.push_back(attestation(id, AttestationVerdict::Missing));
      continue;
    }
    out.push_back(attest_sealed(id, it->second, have_store, records, wrap_key));
  }
  return {};
}

// A plaintext atom has no key or tag to check, so its id is the only column read and presence is
// all that can be reported.
MemStatus verify_plaintext_chunk(sql::Connection& conn, std::int64_t region_id, std::string_view atom_table,
                                 std::span<const std::int64_t> chunk, const core::CancelToken* cancel,
                                 std::vector<AtomAttestation>& out) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  auto rows = query(conn,
                    fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, join_ids(chunk)),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::unordered_set<std::int64_t> stored;
  for (const auto row : rows->rows) {
    if (auto c = check_cancel(cancel); !c) return c;
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    stored.insert(*id);
  }
  for (std::int64_t id : chunk) {
    if (auto c = check_cancel(cancel); !c) return c;
    out.push_back(attestation(
        id, stored.contains(id) ? AttestationVerdict::PlaintextUnattested : AttestationVerdict::Missing));
  }
  return {};
}

}  // namespace

MemResult<std::vector<AtomAttestation>> verify_atoms(database::DatabaseCore& db, sql::Connection& conn,
                                                     std::int64_t region_id, std::string_view atom_table,
                                                     const crypto::Key32* atom_wrap_key,
                                                     std::span<const std::int64_t> ids,
                                                     const core::CancelToken* cancel) {
  std::vector<AtomAttestation> out;
  out.reserve(ids.size());
  // The chunks share `out` by reference and run in order; if one fails, the verdicts gathered so
  // far are discarded.
  auto walked = for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) -> MemStatus {
    if (auto c = check_cancel(cancel); !c) return c;
    if (atom_wrap_key != nullptr)
      return verify_sealed_chunk(db, conn, region_id, atom_table, *atom_wrap_key, chunk, cancel, out);
    return verify_plaintext_chunk(conn, region_id, atom_table, chunk, cancel, out);
  });
  if (!walked) return mem_fail(std::move(walked.error()));
  return out;
}

MemResult<std::vector<AtomAttestation>> verify(MemoryEngine& engine, std::string_view region,
                                               std::span<const std::int64_t> ids) {
  database::DatabaseCore& db = *engine.db();
  const core::CancelTokenPtr token = db.active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (ids.empty()) return std::vector<AtomAttestation>{};
  std::string name;
  auto handle = resolve_region(engine, region, name);
  if (!handle) return mem_fail(std::move(handle.error()));
  // An encrypted region is read under the session lock, a plaintext one under a pin.
  auto out = run_region_read(engine, name, *handle, [&](sql::Connection& conn) {
    return verify_atoms(db, conn, handle->region_id, handle->atom_table, handle->atom_wrap_key.get(), ids, cancel);
  });
  if (!out) return out;
  // A cancellation that arrives during the read wins over a finished list.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return out;
}

MemResult<std::vector<AtomAttestation>> maintenance_verify(const std::shared_ptr<database::DatabaseCore>& db,
                                                           std::string_view region,
                                                           std::span<const std::int64_t> ids) {
  const core::CancelTokenPtr token = db->active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  const std::string name = fold_region_name(region);
  // The lambda bounds the guard and the connection, so both are released before the final
  // cancellation check.
  auto out = [&]() -> MemResult<std::vector<AtomAttestation>> {
    EngineSessionGuard guard(*db);
    auto conn = open_connection(db);
    if (!conn) return mem_fail(std::move(conn.error()));
    auto resolved = resolve_maintenance_region(*db, **conn, name, true, cancel);
    if (!resolved) return mem_fail(std::move(resolved.error()));
    // Tested after the region is resolved, so an unknown region fails even with no ids, unlike in
    // verify.
    if (ids.empty()) return std::vector<AtomAttestation>{};
    // Points into `resolved`, which outlives the call. A plaintext region has no key, and the null
    // pointer selects the plaintext path.
    const crypto::Key32* wrap = resolved->atom_wrap_key ? &*resolved->atom_wrap_key : nullptr;
    return verify_atoms(*db, **conn, resolved->row.id, resolved->atom_table, wrap, ids, cancel);
  }();
  if (!out) return out;
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return out;
}

}  // namespace quorvel::mem
