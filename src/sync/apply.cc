#include "sync/apply.h"

#include <algorithm>
#include <compare>

#include "database/database.h"
#include "sync/sql_reconcile.h"
#include "sync/wire.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::sync {
namespace {

using core::DbError;
using core::DbStatus;
using core::fail;

// A stored CRDT value record taken apart; `canonical` is its canonical form.
struct StoredRecord {
  CrdtMeta meta;
  std::vector<std::uint8_t> canonical;
  bool was_canonical = true;
};

std::optional<StoredRecord> read_record(const std::vector<std::uint8_t>& v) {
  if (v.size() < CRDT_RECORD_HEADER_LEN || v[0] >= 2) return std::nullopt;
  const auto kind = static_cast<PatchEntryKind>(v[0]);
  StoredRecord r;
  r.meta = CrdtMeta{static_cast<std::int64_t>(get_u64_be(v.data() + 4)),
                    static_cast<std::int32_t>(get_u32_be(v.data() + 12)), get_u64_be(v.data() + 16)};
  const std::span<const std::uint8_t> data(v.data() + CRDT_RECORD_HEADER_LEN, v.size() - CRDT_RECORD_HEADER_LEN);
  r.canonical = encode_crdt_value(kind, r.meta, data);
  r.was_canonical = r.canonical == v;
  return r;
}

DbStatus merge_entry(txn::WriteTxn& txn, std::string_view table, const PatchEntryView& e, ApplyOutcome& out) {
  auto stored = txn.get(table, e.key);
  if (!stored) return fail(stored.error());
  auto put_entry = [&]() -> DbStatus {
    if (auto r = txn.insert(table, e.key, e.value, false); !r) return fail(r.error());
    ++out.applied;
    return {};
  };
  const std::optional<StoredRecord> rec = *stored ? read_record(**stored) : std::nullopt;
  // Nothing stored, or something that is no record: the entry's record goes in.
  if (!rec) return put_entry();
  // Equal versions are decided by the bytes, so any order of arrival leaves
  // the same record stored.
  const auto order = *e.meta <=> rec->meta;
  const auto bytes = order == 0 ? std::lexicographical_compare_three_way(e.value.begin(), e.value.end(),
                                                                        rec->canonical.begin(), rec->canonical.end())
                                 : std::strong_ordering::equal;
  if (order > 0 || bytes > 0) return put_entry();
  if (order == 0 && bytes == 0) {
    ++out.unchanged;
  } else {
    ++out.kept;
  }
  if (!rec->was_canonical)
    if (auto r = txn.insert(table, e.key, rec->canonical, false); !r) return fail(r.error());
  return {};
}

}  // namespace

core::DbResult<ApplyOutcome> apply_patch(database::DatabaseCore& db, std::string_view table, const Patch& patch,
                                         std::uint64_t expected_generation) {
  return apply_patch(db, table, view_of(patch), expected_generation);
}

core::DbResult<ApplyOutcome> apply_patch(database::DatabaseCore& db, std::string_view table, const PatchView& patch,
                                         std::uint64_t expected_generation) {
  if (auto ok = validate_patch(patch); !ok) return fail(DbError::sync(ok.error().text()));
  auto begun = db.manager()->begin_write(expected_generation);
  if (!begun) return fail(begun.error());
  if (!*begun) return ApplyOutcome{.stale = true};
  // Dropped on every failure below: the patch lands whole or not at all.
  std::unique_ptr<txn::WriteTxn> txn = std::move(*begun);
  txn->cancel = db.active_cancel_token();

  auto sql_tables = SqlReconciler::begin(*txn, db);
  if (!sql_tables) return fail(sql_tables.error());
  if (auto r = txn->create_table(table); !r && !r.error().is(DbError::Kind::TableAlreadyExists))
    return fail(r.error());
  if (auto r = sql_tables->prepare(*txn, table, patch); !r) return fail(r.error());
  ApplyOutcome out;
  for (const PatchEntryView& e : patch.entries) {
    if (patch.crdt) {
      if (auto r = merge_entry(*txn, table, e, out); !r) return fail(r.error());
    } else if (e.kind == PatchEntryKind::Tombstone) {
      if (auto r = txn->delete_key(table, e.key); !r) return fail(r.error());
      ++out.applied;
    } else {
      if (auto r = txn->insert(table, e.key, e.value, false); !r) return fail(r.error());
      ++out.applied;
    }
  }
  auto reconciled = sql_tables->finish(*txn, table, patch);
  if (!reconciled) return fail(reconciled.error());
  auto generation = txn::WriteTxn::commit(std::move(txn));
  if (!generation) return fail(generation.error());
  if (*reconciled) sql_tables->forget_cached_indexes();
  out.generation = *generation;
  return out;
}

}  // namespace quorvel::sync
