/*
 * Settles a transaction's postponed foreign-key checks by replaying each queued record against the
 * current schema and the child row as the transaction now sees it. The probe that looks for the
 * parent arrives through one atomic slot, so nothing here names the layer that supplies it. The
 * first failing record ends the run and its error goes back to the caller.
 */
#include "sql/session/fk_probe.h"

#include <algorithm>
#include <atomic>

#include "sql/catalog/schema_cache.h"
#include "sql/session/row_decode.h"

namespace quorvel::sql {

namespace {

std::atomic<ForeignKeyProbe> g_probe{nullptr};

// The child's first foreign key with the record's contents.
const ForeignKeySchema* find_recorded_key(const TableSchema& child, const DeferredFkRecord& r) {
  for (const ForeignKeySchema& fk : child.foreign_keys()) {
    if (fk.foreign_table != r.foreign_table || fk.referred_columns != r.referred_columns) continue;
    if (fk.columns.size() != r.child_columns.size()) continue;
    bool same = true;
    // Columns match by current name, position by position, so a key over (a, b) does not match a
    // record for (b, a).
    for (std::size_t i = 0; same && i < fk.columns.size(); ++i)
      same = fk.columns[i] < child.columns().size() && child.columns()[fk.columns[i]].name == r.child_columns[i];
    if (same) return &fk;
  }
  return nullptr;
}

}  // namespace

void register_foreign_key_probe(ForeignKeyProbe probe) noexcept { g_probe.store(probe, std::memory_order_release); }

SqlStatus run_deferred_fk_checks(txn::WriteTxn& txn, const SchemaCache& schema) {
  std::vector<txn::DeferredFkCheckPtr> records = txn.take_deferred_fk_checks();
  // Returning before the probe is loaded lets a transaction without postponed checks pass even
  // when no probe is registered.
  if (records.empty()) return {};
  const ForeignKeyProbe probe = g_probe.load(std::memory_order_acquire);
  if (probe == nullptr) return sql_fail(SqlError::unsupported("deferred foreign-key checks are not supported yet"));
  std::vector<Value> row;
  std::vector<std::uint8_t> key;
  for (const txn::DeferredFkCheckPtr& check : records) {
    const auto* r = dynamic_cast<const DeferredFkRecord*>(check.get());
    if (r == nullptr) return fail_invalid("internal error: unknown deferred foreign-key record");
    const TableSchema* child = schema.get_table(r->child_table);
    if (child == nullptr) continue;
    const ForeignKeySchema* fk = find_recorded_key(*child, *r);
    if (fk == nullptr) continue;
    auto stored = txn.get(child->name(), r->child_key);
    if (!stored) return sql_fail(SqlError(std::move(stored.error())));
    // No row is stored under the recorded key any more, so nothing is left to verify.
    if (!*stored) continue;
    if (auto ok = decode_row_into(*child, r->child_key, **stored, row, txn.cancel.get()); !ok) return ok;
    if (auto ok = probe(txn, schema, *fk, row, key); !ok) return ok;
  }
  return {};
}

}  // namespace quorvel::sql
