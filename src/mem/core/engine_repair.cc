// The repairs at open that need no key store: region-key reconciliation, the
// idempotency-orphan pass and the orphan atom-row deletion it shares with the
// atom-key reconciliation, and the names of persisted segment tables.
#include "mem/core/engine_repair.h"

#include <charconv>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/atom_delete.h"
#include "mem/core/engine.h"
#include "mem/core/reembed_mark.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

// The texts go straight into SQL IN lists, which needs no quoting because every element is a
// formatted integer: {3, 7} gives "3, 7" with the default separator. An empty span gives an empty
// text, which delete_orphan_atom_rows reads as having no dependents to delete.
std::string ids_text(std::span<const std::int64_t> ids, std::string_view sep) {
  std::string out;
  out.reserve(ids.size() * 8);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += sep;
    out += fmt::format("{}", ids[i]);
  }
  return out;
}

// Splits the name at the first "__" after the prefix, parses what stands before it as the region
// id and what follows as the table, then rebuilds the name from both and compares. For a name
// starting "__annseg_r12__", `rest` begins "12__", so `sep` is 2 and the id 12. Any mismatch on
// the way gives nullopt, not an error.
std::optional<std::pair<std::int64_t, std::string>> parse_segment_table_name(std::string_view name) {
  constexpr std::string_view kPrefix = "__annseg_r";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view digits = rest.substr(0, sep);
  // from_chars takes a leading '-' but no '+', so the plus is removed here; such a name still
  // fails the comparison with the canonical spelling below.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits == "-") return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Both tests are needed: `ec` catches an id too large for 64 bits, while "12x" parses as 12
  // without an error and is caught only because `end` stops before the x.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  const std::string_view table = rest.substr(sep + 2);
  if (!parse_sealed_atom_table_name(table)) return std::nullopt;
  // Only the canonical spelling names a segment table.
  if (sealed_segment_table_name(id, table) != name) return std::nullopt;
  return std::pair{id, std::string(table)};
}

MemResult<std::optional<std::string>> mark_target_table(std::int64_t region_id, std::uint16_t dim,
                                                        RegionMetric metric, bool encrypted,
                                                        const sql::Value& model_id, const sql::Value& metadata) {
  // An absent text stands for NULL metadata, which is legal; a value of another kind is refused,
  // because treating it as no mark could hide a table that holds the region's atoms.
  std::optional<std::string> text;
  if (metadata.is(sql::ValueKind::Text))
    text.emplace(metadata.as_text());
  else if (!metadata.is_null())
    return fail_invalid(fmt::format("memory region {} has unreadable metadata", region_id));
  auto mark = parse_reembed_mark(text, region_id);
  if (!mark) return mem_fail(std::move(mark.error()));
  // Without a mark the function ends before model_id is looked at, so a bad model value fails only
  // a region that carries a mark.
  if (!*mark) return std::optional<std::string>{};
  auto model = value_as_text(model_id);
  if (!model) return mem_fail(std::move(model.error()));
  if (auto r = check_repair_mark(**mark, *model, dim, metric, region_id); !r) return mem_fail(std::move(r.error()));
  auto target_metric = parse_region_metric((*mark)->to_metric);
  if (!target_metric) return mem_fail(std::move(target_metric.error()));
  // Dimension and metric come from the mark but `encrypted` from the row: re-embedding moves atoms
  // between tables of the same kind, sealed or not. The result may equal the region's own table,
  // so callers compare before using both.
  return std::optional<std::string>(atom_table_name((*mark)->to_dim, *target_metric, encrypted));
}

// ---------------------------------------------------------------------------
// Key evidence

KeyEvidence key_evidence(database::SlotState state, std::uint64_t slot_owner, std::uint64_t slot_generation,
                         std::uint64_t row_owner, std::uint64_t row_generation) {
  // Must precede the generation test, or a Free slot with a high generation would pass for an
  // erased key.
  if (state == database::SlotState::Free) return KeyEvidence::Damaged;  // nothing leads back to Free
  // Decided on the generation alone, before owner and state, since a reused slot is Live for
  // another owner. With a row at generation 5, a slot at 7 is Erased whoever holds it; a slot at 5
  // is Live only for the same owner, and a tombstone at 5 or any slot at 4 is Damaged.
  if (slot_generation > row_generation) return KeyEvidence::Erased;
  if (state == database::SlotState::Live && slot_owner == row_owner && slot_generation == row_generation)
    return KeyEvidence::Live;
  return KeyEvidence::Damaged;
}

std::unexpected<MemError> key_store_damage(std::string_view slot_word, std::uint32_t slot,
                                           database::SlotState state, std::uint64_t slot_owner,
                                           std::uint64_t slot_generation, std::string_view owner_word,
                                           std::uint64_t row_owner, std::uint64_t row_generation) {
  // The owner is printed only for a Live slot. A typical message reads: slot 4 holds region 9 at
  // gen 2, not the key region 7 names at gen 3.
  const std::string held = state == database::SlotState::Live        ? fmt::format("{} {}", owner_word, slot_owner)
                           : state == database::SlotState::Tombstone ? std::string("a tombstone")
                                                                     : std::string("nothing");
  return fail_db(core::DbError::region_store_corrupt(fmt::format("{} {} holds {} at gen {}, not the key {} {} names at gen {}",
                                                                 slot_word, slot, held, slot_generation, owner_word,
                                                                 row_owner, row_generation)));
}

MemResult<std::vector<bool>> region_keys_live(database::DatabaseCore& db, std::span<const RegionKeyName> names) {
  // All slots are read in one call, and the views are matched to the names by index, so `slots`
  // must keep the order of `names`.
  std::vector<std::uint32_t> slots;
  slots.reserve(names.size());
  for (const RegionKeyName& n : names) slots.push_back(n.slot);
  auto views = db.read_region_slots(slots);
  std::vector<bool> live;
  live.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!views[i]) return fail_db(std::move(views[i].error()));
    const database::RegionSlotView& v = *views[i];
    const RegionKeyName& n = names[i];
    const auto region = static_cast<std::uint64_t>(n.region_id);
    switch (key_evidence(v.state, v.region_id, v.generation, region, n.generation)) {
      case KeyEvidence::Damaged:
        return key_store_damage("slot", n.slot, v.state, v.region_id, v.generation, "region", region, n.generation);
      case KeyEvidence::Erased: live.push_back(false); break;
      case KeyEvidence::Live: live.push_back(true); break;
    }
  }
  return live;
}

// ---------------------------------------------------------------------------
// Region keys

MemStatus reconcile_region_keys(MemoryEngine& engine) {
  database::DatabaseCore& db = *engine.db();
  EngineSessionGuard guard(db);
  // Opening the store checks the whole file.
  auto live = db.live_region_slots();
  if (!live) return fail_db(std::move(live.error()));

  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto rows = query(**conn, "SELECT id, rsk_slot, rsk_gen FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT NULL");
  if (!rows) return mem_fail(std::move(rows.error()));
  // Keyed by slot and region id together, with the generation as value, so a live slot is kept
  // only when all three agree with a row.
  std::map<std::pair<std::uint32_t, std::int64_t>, std::int64_t> bound;
  std::vector<RegionKeyName> named;
  for (const auto row : std::as_const(rows->rows)) {
    // The generation is examined before anything else of the row.
    const sql::Value& gen = row[2];
    if (gen.is(sql::ValueKind::Integer)) {
      if (gen.as_integer() < 0) return fail_invalid("key generation out of range");
    } else if (!gen.is_null()) {
      return fail_invalid(fmt::format("expected integer key generation, got {}", gen.debug()));
    }
    // A row with an unusable id or slot is skipped, not refused, and so binds nothing: a live key
    // it was meant to name is then forgotten below. Only a negative or non-integer generation
    // stops the pass, and a NULL one counts as naming no key.
    if (!row[0].is(sql::ValueKind::Integer) || row[0].as_integer() < 0) continue;
    // The upper bound keeps the cast to 32 bits exact; without it slot 4294967296 would turn into
    // slot 0 and bind the wrong key.
    if (!row[1].is(sql::ValueKind::Integer) || row[1].as_integer() < 0 || row[1].as_integer() > 0xFFFFFFFFll) continue;
    if (!gen.is(sql::ValueKind::Integer)) continue;
    bound[{static_cast<std::uint32_t>(row[1].as_integer()), row[0].as_integer()}] = gen.as_integer();
    named.push_back({row[0].as_integer(), static_cast<std::uint32_t>(row[1].as_integer()),
                     static_cast<std::uint64_t>(gen.as_integer())});
  }
  // Every row's key is judged before any key is erased: a store older than
  // the rows is refused, and nothing is destroyed on its word.
  if (!named.empty())
    if (auto r = region_keys_live(db, named); !r) return mem_fail(std::move(r.error()));
  for (const database::RegionKeyRef& slot : *live) {
    // Row ids are signed, so an owner above INT64_MAX can match no row; casting it would give a
    // negative id. Such a slot goes straight to being forgotten.
    if (slot.region_id <= static_cast<std::uint64_t>(INT64_MAX)) {
      auto it = bound.find({slot.slot, static_cast<std::int64_t>(slot.region_id)});
      // The generation can still differ here: a row at 2 whose slot is live at 3 was judged Erased
      // above, which is no failure, and the key at 3 has no row of its own.
      if (it != bound.end() && static_cast<std::uint64_t>(it->second) == slot.generation) continue;
    }
    // What the erasure listeners leave behind is queued in the guard and dropped only after its
    // locks are released.
    if (auto r = db.forget_region_key(guard.deferred(), slot.slot, slot.region_id, slot.generation); !r)
      return fail_db(std::move(r.error()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Idempotency orphans

MemStatus delete_orphan_idempotency_rows(sql::Connection& conn, const OrphanIdempotencyRows& orphans) {
  return run_transaction(conn, nullptr, [&]() -> MemStatus {
    // One DELETE per region, as an atom id counts only together with its region id. The id lists
    // must not be empty; remove_idempotency_orphans adds a region only when it has missing ids.
    for (const auto& [region_id, ids] : orphans) {
      const sql::Value rid = sql::Value::integer(region_id);
      auto r = execute(conn,
                       fmt::format("DELETE FROM memory_idempotency WHERE region_id = $1 AND atom_id IN ({})",
                                   ids_text(ids)),
                       std::span(&rid, 1));
      if (!r) return mem_fail(std::move(r.error()));
    }
    return {};
  });
}

// Groups the records by region, works out which tables each region's atoms may be in, probes those
// tables for the recorded ids, and deletes the records of ids found in none. All lookups finish
// before the first delete, so an error while reading leaves every record in place.
MemStatus remove_idempotency_orphans(sql::Connection& conn) {
  auto rows = query(conn, "SELECT region_id, atom_id FROM memory_idempotency");
  if (!rows) return mem_fail(std::move(rows.error()));
  std::map<std::int64_t, std::vector<std::int64_t>> by_region;
  for (const auto row : std::as_const(rows->rows)) {
    auto region = value_as_i64(row[0]);
    if (!region) return mem_fail(std::move(region.error()));
    auto atom = value_as_i64(row[1]);
    if (!atom) return mem_fail(std::move(atom.error()));
    by_region[*region].push_back(*atom);
  }
  // With no records the region rows are not read at all, so a malformed one cannot fail this pass.
  if (by_region.empty()) return {};

  auto regions = query(conn,
                       "SELECT id, embedding_dim, embedding_metric, encrypted, model_id, CAST(metadata AS TEXT) FROM "
                       "memory_regions");
  if (!regions) return mem_fail(std::move(regions.error()));
  std::unordered_map<std::int64_t, std::vector<std::string>> tables;
  for (const auto row : std::as_const(regions->rows)) {
    // Every region row is decoded, even one without records. An undecodable row ends the pass,
    // since skipping it would leave the region without tables and make all its records look
    // orphaned.
    auto shape = decode_region_shape(row[1], row[2]);
    if (!shape) return mem_fail(std::move(shape.error()));
    auto encrypted = decode_stored_bool(row[3], "encrypted");
    if (!encrypted) return mem_fail(std::move(encrypted.error()));
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    std::vector<std::string> names{atom_table_name(shape->dim, shape->metric, *encrypted)};
    auto target = mark_target_table(*id, shape->dim, shape->metric, *encrypted, row[4], row[5]);
    if (!target) return mem_fail(std::move(target.error()));
    // During a re-embedding an atom may already be in the target table; probing only the region's
    // own table would delete the records of moved atoms. A target with the same name is left out
    // to save a second probe.
    if (*target && **target != names.front()) names.push_back(std::move(**target));
    tables[*id] = std::move(names);
  }

  OrphanIdempotencyRows orphans;
  for (const auto& [region_id, ids] : by_region) {
    std::unordered_set<std::int64_t> found;
    // A region id with no region row has no tables, so `found` stays empty and all its records are
    // orphans.
    if (auto it = tables.find(region_id); it != tables.end()) {
      const std::string list = ids_text(ids);
      const sql::Value rid = sql::Value::integer(region_id);
      for (const std::string& table : it->second) {
        // A table dropped by hand holds none of the region's atoms.
        if (!conn.table_schema(table)) continue;
        auto hits = query(conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, list),
                          std::span(&rid, 1));
        if (!hits) return mem_fail(std::move(hits.error()));
        for (const auto hit : std::as_const(hits->rows)) {
          auto v = value_as_i64(hit[0]);
          if (!v) return mem_fail(std::move(v.error()));
          found.insert(*v);
        }
      }
    }
    std::vector<std::int64_t> missing;
    // With recorded ids 4, 5 and 6, where the own table holds 4 and the target table 6, only 5 is
    // missing.
    for (std::int64_t id : ids)
      if (!found.contains(id)) missing.push_back(id);
    if (!missing.empty()) orphans.emplace_back(region_id, std::move(missing));
  }
  if (orphans.empty()) return {};
  return delete_orphan_idempotency_rows(conn, orphans);
}

// ---------------------------------------------------------------------------
// Orphan atom rows

MemStatus delete_orphan_atom_rows(sql::Connection& conn, std::string_view table, std::string_view all_ids,
                                  std::string_view dependent_ids) {
  // The two lists differ when an id is still valid in another table. With all_ids "3, 8" and
  // dependent_ids "8", both rows leave this table, but atom 3 keeps its edges, policies and
  // idempotency records.
  return run_transaction(conn, nullptr, [&]() -> MemStatus {
    std::vector<std::string> statements;
    // The guard keeps an empty list from producing "IN ()"; `all_ids` has no such test.
    if (!dependent_ids.empty()) {
      const std::string_view d = dependent_ids;
      statements.push_back(fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", d));
      statements.push_back(fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", d));
      statements.push_back(
          fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", d));
      // An edge goes when either end is an orphan, so no link is left pointing at a deleted atom.
      statements.push_back(fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", d));
    }
    // No region condition: a row with an orphan id goes whatever it names.
    statements.push_back(fmt::format("DELETE FROM {} WHERE id IN ({})", table, all_ids));
    for (const std::string& s : statements)
      if (auto r = execute(conn, s); !r) return mem_fail(std::move(r.error()));
    return {};
  });
}

}  // namespace quorvel::mem
