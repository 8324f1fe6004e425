/*
 * Counts the live atoms of a region, and does so for every stored region in one pass. A plaintext
 * region needs a single COUNT, while an encrypted one is walked page by page so that the key slots
 * of its unexpired rows can be looked up. The inventory decodes the region rows first, reads the
 * region keys they refer to in one batch and only then counts region by region. A failed count
 * becomes that region's reason, whereas a cancellation or a row whose name or head cannot be
 * decoded ends the whole pass. Sorting and budget charging follow once the session guard is
 * released.
 */
#include "mem/erase/inventory.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "mem/core/decode.h"
#include "mem/core/read_limits.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

bool region_name_less(std::string_view a, std::string_view b) noexcept {
  // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  return a.compare(b) < 0;
}

// Pages through the unexpired rows by id and asks the key store about a page of them in one call,
// because a row can outlive its key and the table alone cannot tell. An error on a later page
// discards what was counted so far.
MemResult<std::uint64_t> count_live_sealed_atoms(database::DatabaseCore& db, sql::Connection& conn,
                                                 std::int64_t region_id, std::string_view atom_table,
                                                 std::int64_t now, const core::CancelToken* cancel) {
  // The expiry bound is strict: with `now` at 1000, an atom expiring at 1000 is left out and one
  // expiring at 1001 is counted. ORDER BY id is what lets the last row of a page serve as the next
  // cursor.
  const std::string sql = fmt::format(
      "SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2) AND "
      "id > $3 ORDER BY id LIMIT {}",
      atom_table, kLiveCountPage);
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  std::uint64_t count = 0;
  for (;;) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::timestamp(now),
                                 sql::Value::integer(cursor)};
    auto rows = query(conn, sql, params);
    if (!rows) return mem_fail(std::move(rows.error()));
    const std::size_t n = rows->rows.size();
    // Reached for a region without unexpired rows, and when the rows fill their pages exactly:
    // 8192 rows give two full pages and then an empty one.
    if (n == 0) return count;
    auto last = value_as_i64(rows->rows.row(n - 1)[0]);
    if (!last) return mem_fail(std::move(last.error()));
    cursor = *last;
    std::vector<AtomKeyRef> refs;
    refs.reserve(n);
    for (const auto row : rows->rows) {
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      auto ref = decode_atom_key_ref(*id, row[1], row[2]);
      if (!ref) return mem_fail(std::move(ref.error()));
      refs.push_back(*ref);
    }
    auto live = read_atom_key_slots(db, refs);
    if (!live) return mem_fail(std::move(live.error()));
    for (bool l : *live) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      if (!l) continue;
      if (count == std::numeric_limits<std::uint64_t>::max()) return fail_invalid("live atom count overflow");
      ++count;
    }
    // A short page is the last one, which saves a query: 5000 rows arrive as 4096 and 904, and the
    // 904 end the loop.
    if (n < kLiveCountPage) return count;
  }
}

namespace {

MemResult<std::uint64_t> count_live_plaintext_atoms(sql::Connection& conn, std::int64_t region_id,
                                                    std::string_view atom_table, std::int64_t now) {
  const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::timestamp(now)};
  auto rows = query(
      conn,
      fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2)",
                  atom_table),
      params);
  if (!rows) return mem_fail(std::move(rows.error()));
  if (rows->rows.empty() || rows->rows.row(0).empty())
    return fail_invalid("COUNT returned no non-negative integer: None");
  const sql::Value& v = rows->rows.row(0)[0];
  // The sign is tested before the cast below, since -1 would become 2^64 - 1 as an unsigned count.
  if (!v.is(sql::ValueKind::Integer) || v.as_integer() < 0)
    return fail_invalid(fmt::format("COUNT returned no non-negative integer: Some({})", v.debug()));
  return static_cast<std::uint64_t>(v.as_integer());
}

}  // namespace

MemResult<std::uint64_t> count_live_atoms(database::DatabaseCore& db, sql::Connection& conn, std::int64_t region_id,
                                          bool encrypted, std::string_view atom_table,
                                          const core::CancelToken* cancel) {
  // The clock is read once, so a sealed count that spans several pages holds its rows against the
  // same instant.
  const std::int64_t now = now_micros();
  if (encrypted) return count_live_sealed_atoms(db, conn, region_id, atom_table, now, cancel);
  return count_live_plaintext_atoms(conn, region_id, atom_table, now);
}

namespace {

// One memory_regions row of the pass.
struct InventoryRecord {
  RegionRow row;
  std::string name;
  // Empty when the column is NULL.
  std::optional<std::string> metadata;
  // Why the key slot or generation did not decode. It is kept rather than returned, so that a
  // damaged binding costs this region its count and not the whole inventory.
  std::optional<std::string> binding_error;
};

// Relies on the column order of the inventory query: the name at 0, the region head at 1 to 5, the
// key slot and generation at 6 and 7, the metadata at 8.
MemResult<InventoryRecord> decode_inventory_row(std::span<const sql::Value> cols) {
  InventoryRecord rec;
  const sql::Value& metadata = cols[8];
  if (metadata.is(sql::ValueKind::Text))
    rec.metadata.emplace(metadata.as_text());
  else if (!metadata.is_null())
    return fail_invalid(fmt::format("expected region metadata text, got {}", metadata.debug()));
  auto head = decode_region_head(cols.subspan(1, 5));
  if (!head) return mem_fail(std::move(head.error()));
  rec.row = std::move(*head);
  // The binding of a plaintext row is not looked at. If both values are bad, the slot's error is
  // the one kept.
  if (rec.row.encrypted) {
    auto slot = decode_rsk_slot(cols[6]);
    auto gen = decode_rsk_gen(cols[7]);
    if (!slot)
      rec.binding_error = slot.error().text();
    else if (!gen)
      rec.binding_error = gen.error().text();
    else {
      rec.row.rsk_slot = *slot;
      rec.row.rsk_gen = *gen;
    }
  }
  auto name = value_as_text(cols[0]);
  if (!name) return mem_fail(std::move(name.error()));
  rec.name = std::string(*name);
  return rec;
}

// A plaintext region leaves before the key tests, so it is counted even when region keys are
// disabled. The re-embedding test comes earlier and holds for both kinds.
MemResult<std::uint64_t> count_inventory_region(database::DatabaseCore& db, sql::Connection& conn,
                                                const InventoryRecord& rec, const RegionKeyBatch& keys,
                                                std::int64_t now, const core::CancelToken* cancel) {
  if (rec.binding_error) return fail_invalid(*rec.binding_error);
  auto mark = parse_reembed_mark(rec.metadata, rec.row.id);
  if (!mark) return mem_fail(std::move(mark.error()));
  if (*mark)
    return fail_invalid(fmt::format(
        "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", rec.name,
        (*mark)->to_model));
  const std::string table = atom_table_name(rec.row.embedding_dim, rec.row.embedding_metric, rec.row.encrypted);
  if (!rec.row.encrypted) return count_live_plaintext_atoms(conn, rec.row.id, table, now);
  if (!db.has_region_keys()) return fail_db(core::DbError::region_keys_disabled());
  if (!rec.row.rsk_gen) return mem_fail(MemError::region_forgotten(rec.name));
  // Only success matters here; the key state itself goes unused because counting opens no atom.
  auto key = inventory_region_key_state(rec.name, rec.row.key_binding(), keys);
  if (!key) return mem_fail(std::move(key.error()));
  return count_live_sealed_atoms(db, conn, rec.row.id, table, now, cancel);
}

}  // namespace

MemResult<std::vector<InventoryEntry>> maintenance_inventory(const std::shared_ptr<database::DatabaseCore>& db) {
  const core::CancelTokenPtr token = db->active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  std::vector<InventoryEntry> entries;
  {
    EngineSessionGuard guard(*db);
    auto conn = open_connection(db);
    if (!conn) return mem_fail(std::move(conn.error()));
    auto rows = query(**conn,
                      "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen, "
                      "CAST(metadata AS TEXT) FROM memory_regions");
    if (!rows) return mem_fail(std::move(rows.error()));
    std::vector<InventoryRecord> records;
    records.reserve(rows->rows.size());
    bool any_encrypted = false;
    std::vector<std::uint32_t> slots;
    for (const auto row : rows->rows) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      auto rec = decode_inventory_row(row);
      if (!rec) return mem_fail(std::move(rec.error()));
      if (rec->row.encrypted) {
        any_encrypted = true;
        // A region with a bad binding requests no key; its stored error is returned before the
        // batch is consulted.
        if (!rec->binding_error && rec->row.rsk_slot) slots.push_back(*rec->row.rsk_slot);
      }
      records.push_back(std::move(*rec));
    }
    // When region keys are disabled the batch stays empty, and encrypted regions then fail in
    // count_inventory_region before it is looked into.
    const RegionKeyBatch keys =
        any_encrypted && db->has_region_keys() ? read_region_key_batch(*db, slots) : RegionKeyBatch{};
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // Shared by all regions, so their counts use the same expiry instant.
    const std::int64_t now = now_micros();
    for (InventoryRecord& rec : records) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      auto count = count_inventory_region(*db, **conn, rec, keys, now, cancel);
      // A cancellation during the count comes back as a failed count. Without this second check
      // its text would be stored as the region's reason and the pass would go on.
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      InventoryEntry e;
      e.region = RegionIdentity{std::move(rec.name), rec.row.embedding_dim, rec.row.embedding_metric,
                                rec.row.encrypted, std::move(rec.row.model_id)};
      if (count)
        e.live_atoms = *count;
      else
        e.unavailable = count.error().text();
      entries.push_back(std::move(e));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const InventoryEntry& a, const InventoryEntry& b) {
    return region_name_less(a.region.name, b.region.name);
  });
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // The texts handed to the caller are charged to the result budget, the reasons included;
  // exceeding it fails the call instead of shortening the list.
  for (const InventoryEntry& e : entries) {
    if (auto r = charge_read_budget_bytes(ReadStack::Result, e.region.name.size()); !r) return mem_fail(std::move(r.error()));
    if (auto r = charge_read_budget_bytes(ReadStack::Result, e.region.model_id.size()); !r)
      return mem_fail(std::move(r.error()));
    if (e.unavailable)
      if (auto r = charge_read_budget_bytes(ReadStack::Result, e.unavailable->size()); !r)
        return mem_fail(std::move(r.error()));
  }
  return entries;
}

}  // namespace quorvel::mem
