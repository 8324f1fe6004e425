// Atom-key reconciliation at open. The phases run in an order that makes an
// interrupted run safe to repeat: keys are erased before the rows they
// protected are deleted, so rows a failure leaves behind are invalid at the
// next open and go then.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include "ann/build_timer.h"
#include "database/database.h"
#include "database/store_io.h"
#include "mem/core/atom_delete.h"
#include "mem/core/engine.h"
#include "mem/core/engine_repair.h"
#include "mem/core/sealed_content.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "page/leaf_node.h"
#include "sql/session/connection.h"
#include "txn/read_txn.h"

namespace quorvel::mem {

namespace {

using SlotOwner = std::pair<std::uint32_t, std::int64_t>;

constexpr std::uint32_t kMaxSegmentChunks = 65'536;

bool file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Every atom key slot as the store holds it, indexed by slot, with which
// live keys a valid row names.
struct LiveSlotOwners {
  struct Slot {
    database::SlotState state = database::SlotState::Free;
    std::uint64_t owner = 0;
    std::uint64_t generation = 0;
    bool referenced = false;
    bool live() const { return state == database::SlotState::Live; }
  };
  std::vector<Slot> by_slot;

  // The live key of `owner` in `slot`, if that is what the slot holds.
  Slot* find(std::uint32_t slot, std::int64_t owner) {
    if (slot >= by_slot.size() || owner < 0) return nullptr;
    Slot& s = by_slot[slot];
    return s.live() && s.owner == static_cast<std::uint64_t>(owner) ? &s : nullptr;
  }
};

// Opens the store when needed (its open scrubs stale tombstone siblings and
// rebuilds the free list, and its read of the file serves here too), puts
// every bindable tombstone back on the free list, and lists the live slots.
MemResult<LiveSlotOwners> live_atom_slots(database::DatabaseCore& db) {
  std::lock_guard lock(db.atom_store_mutex());
  std::optional<std::vector<database::AtomSlotView>> read_at_open;
  auto opened = db.atom_store_locked(false, &read_at_open);
  if (!opened) return fail_db(std::move(opened.error()));
  database::AtomKeyStore& store = **opened;
  if (!read_at_open) {
    auto read = store.read_all_slots();
    if (!read) return fail_db(std::move(read.error()));
    read_at_open = std::move(*read);
  }
  const std::vector<database::AtomSlotView>& all = *read_at_open;
  LiveSlotOwners keys;
  keys.by_slot.resize(all.size());
  for (std::uint32_t s = 0; s < all.size(); ++s) {
    const database::AtomSlotView& view = all[s];
    if (view.state == database::SlotState::Tombstone) store.push_free(s, view.generation);
    keys.by_slot[s] = {view.state, view.atom_id, view.generation, false};
  }
  return keys;
}

struct RegionTables {
  std::string current;
  std::optional<std::string> target;
  std::uint16_t dim = 0;
  RegionMetric metric = RegionMetric::Cosine;
};

// The live encrypted regions: their region key is Live at the row's
// generation. A region whose key the store proves erased is not live; a
// store that cannot vouch for a row's key (damaged, older than the row, or
// missing) fails the run.
MemResult<std::unordered_map<std::int64_t, RegionTables>> live_encrypted_regions(database::DatabaseCore& db,
                                                                                 sql::Connection& conn) {
  auto rows = query(conn,
                    "SELECT id, embedding_dim, embedding_metric, rsk_slot, rsk_gen, model_id, CAST(metadata AS TEXT) "
                    "FROM memory_regions WHERE encrypted = 1");
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<RegionKeyName> names;
  std::vector<RegionTables> tables;
  for (const auto row : std::as_const(rows->rows)) {
    auto shape = decode_region_shape(row[1], row[2]);
    if (!shape) return mem_fail(std::move(shape.error()));
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    const sql::Value& gen = row[4];
    if (gen.is(sql::ValueKind::Integer)) {
      if (gen.as_integer() < 0) return fail_invalid("key generation out of range");
    } else if (!gen.is_null()) {
      return fail_invalid(fmt::format("expected integer key generation, got {}", gen.debug()));
    }
    if (!row[3].is(sql::ValueKind::Integer)) continue;
    const std::int64_t slot = row[3].as_integer();
    if (slot < 0 || slot > 0xFFFFFFFFll || *id < 0 || !gen.is(sql::ValueKind::Integer)) continue;
    RegionTables t{atom_table_name(shape->dim, shape->metric, true), std::nullopt, shape->dim, shape->metric};
    auto target = mark_target_table(*id, shape->dim, shape->metric, true, row[5], row[6]);
    if (!target) return mem_fail(std::move(target.error()));
    if (*target && **target != t.current) t.target = std::move(**target);
    names.push_back({*id, static_cast<std::uint32_t>(slot), static_cast<std::uint64_t>(gen.as_integer())});
    tables.push_back(std::move(t));
  }
  std::unordered_map<std::int64_t, RegionTables> out;
  if (names.empty()) return out;
  // The database open refuses a store its key file records as created and
  // is now gone; a key file too old to record it lands here.
  if (!file_exists(db.region_store_path()))
    return fail_db(core::DbError::io_message(
        core::IoErrorKind::NotFound, fmt::format("region key store '{}' is missing", db.region_store_path())));
  auto live = region_keys_live(db, names);
  if (!live) return mem_fail(std::move(live.error()));
  for (std::size_t i = 0; i < names.size(); ++i)
    if ((*live)[i]) out[names[i].region_id] = std::move(tables[i]);
  return out;
}

std::uint32_t read_u32_le(const std::vector<std::uint8_t>& b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// Whether a segment table holds a plausible chunk count and every chunk.
// The chunks' keys are read from the table's leaves: their values (the whole
// sealed segment) are authenticated when a recall loads it, not here.
MemResult<bool> segment_table_complete(database::DatabaseCore& db, const std::string& table) {
  txn::ReadTxn snap = db.begin_read();
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  auto head = snap.get(table, zero);
  if (!head) {
    if (head.error().is(core::DbError::Kind::TableNotFound)) return false;
    return fail_db(std::move(head.error()));
  }
  if (!*head || (*head)->size() != 4) return false;
  const std::uint32_t n = read_u32_le(**head);
  if (n < 1 || n > kMaxSegmentChunks) return false;
  auto leaves = snap.collect_leaf_pages(table);
  if (!leaves) return fail_db(std::move(leaves.error()));
  std::vector<bool> seen(std::size_t{n} + 1, false);
  std::uint32_t found = 0;
  for (const page::PageRef& leaf : *leaves) {
    const std::uint8_t* body = leaf.body();
    for (std::size_t i = 0, cells = page::Page::cell_count(body); i < cells; ++i) {
      auto cell = page::leaf_node::read_cell(body, i);
      if (!cell) return fail_db(std::move(cell.error()));
      if (cell->value_type == page::ValueType::Tombstone || cell->key.size() != 4) continue;
      const std::uint32_t c = std::uint32_t{cell->key[0]} << 24 | std::uint32_t{cell->key[1]} << 16 |
                              std::uint32_t{cell->key[2]} << 8 | cell->key[3];
      if (c >= 1 && c <= n && !seen[c]) {
        seen[c] = true;
        ++found;
      }
    }
  }
  return found == n;
}

// The regions with a recorded segment key (any "annseg_{field}:{region}"
// row of memory_meta).
MemResult<std::set<std::int64_t>> regions_with_segment_records(sql::Connection& conn) {
  std::set<std::int64_t> out;
  auto keys = query(conn, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'");
  if (!keys) return mem_fail(std::move(keys.error()));
  for (const auto row : std::as_const(keys->rows)) {
    auto key = value_as_text(row[0]);
    if (!key) return mem_fail(std::move(key.error()));
    const std::size_t colon = key->find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view tail = key->substr(colon + 1);
    std::int64_t rid = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), rid);
    if (ec == std::errc{} && end == tail.data() + tail.size() && !tail.empty()) out.insert(rid);
  }
  return out;
}

// A region's content fingerprint, computed as the row scan meets its rows
// (in id order): the walk a segment load would make, over the same rows.
struct ContentWalk {
  SealedContentHasher hasher;
  std::vector<std::int64_t> live_ids;
  bool failed = false;  // a row the load's own walk would fail on

  // One row of the region; `live` as the key store answers for it.
  void row(std::int64_t id, std::span<const sql::Value> cells, bool live) {
    if (failed) return;
    if (!cells[2].is(sql::ValueKind::Blob)) {
      failed = true;
      return;
    }
    const std::span<const std::uint8_t> sealed = cells[2].as_bytes();
    if (!live) return hasher.dead_row(id, sealed);
    auto fields = decode_stored_atom_fields(cells, kSealedScanFields);
    auto kind = value_as_text(cells[1]);
    if (!fields || !kind) {
      failed = true;
      return;
    }
    hasher.live_row(id, sealed, *kind, *fields);
    live_ids.push_back(id);
  }
};

// The walks of one table's regions, and the table's identity and commit
// stamp when its scan read it.
struct TableContentWalks {
  std::string table;
  std::uint64_t stamp = 0;
  AtomTableIdentity identity;
  std::map<std::int64_t, ContentWalk> regions;
};

}  // namespace

MemStatus reconcile_atom_keys(MemoryEngine& engine) {
  database::DatabaseCore& db = *engine.db();
  EngineSessionGuard guard(db);
  guard.lock_write();
  ann::BuildTimer timer("atom key reconciliation");
  // Every key tombstoning moves it: the key states read below hold while it
  // stays.
  const std::uint64_t epoch = db.content_epoch().load(std::memory_order_acquire);

  // Phases 1 and 2: the store's free list, and what is live.
  auto live_r = live_atom_slots(db);
  if (!live_r) return mem_fail(std::move(live_r.error()));
  LiveSlotOwners& atom_keys = *live_r;
  auto conn_r = open_connection(engine);
  if (!conn_r) return mem_fail(std::move(conn_r.error()));
  sql::Connection& conn = **conn_r;

  auto regions_r = live_encrypted_regions(db, conn);
  if (!regions_r) return mem_fail(std::move(regions_r.error()));
  const std::unordered_map<std::int64_t, RegionTables>& regions = *regions_r;
  auto recorded_r = regions_with_segment_records(conn);
  if (!recorded_r) return mem_fail(std::move(recorded_r.error()));
  const std::set<std::int64_t>& recorded = *recorded_r;

  // Phase 3: which sealed rows are valid. A row whose key the store proves
  // erased is invalid; a store that is older than a row (or does not reach
  // its slot) fails the run here, before anything is erased or deleted.
  const std::uint32_t store_slots = static_cast<std::uint32_t>(atom_keys.by_slot.size());
  std::unordered_set<std::int64_t> touched;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> orphans;
  std::set<std::string> sealed_tables;
  for (const std::string& t : conn.tables())
    if (auto m = parse_sealed_atom_table_name(t)) sealed_tables.insert(t);
  std::vector<TableContentWalks> walked;
  for (const std::string& t : sealed_tables) {
    // The scan reads every row: it also finds each region's highest atom id,
    // which the region's attachment would otherwise scan the table for. It
    // reads a chunk of rows per statement in one snapshot, so only a chunk's
    // pages (each row's sealed blob lies in them) are held at a time.
    const std::uint64_t stamp = db.manager()->generation();
    // A region with a persisted segment has its content fingerprint taken
    // on the way, for its first recall's load (which would otherwise read
    // every row of the region again): the rows are read whole then.
    std::map<std::int64_t, ContentWalk> walks;
    for (const auto& [rid, tables] : regions)
      if (tables.current == t && recorded.contains(rid))
        walks.emplace(rid, ContentWalk{SealedContentHasher(rid, tables.dim, tables.metric), {}, false});
    struct Columns {
      std::size_t slot, region, gen;
    };
    const Columns col = walks.empty() ? Columns{1, 2, 3} : Columns{8, 10, 9};
    const std::string sql =
        walks.empty()
            ? fmt::format("SELECT id, key_slot, region_id, key_gen FROM {} WHERE id > $1 ORDER BY id LIMIT {}", t,
                          kRowChunk)
            : fmt::format("SELECT {}, region_id FROM {} WHERE id > $1 ORDER BY id LIMIT {}", kSealedScanColumns, t,
                          kRowChunk);
    std::unordered_map<std::int64_t, std::int64_t> max_ids;
    std::vector<std::int64_t> invalid;
    // The hashing of a chunk's rows for the walks runs on the pool while the
    // next chunk is read and judged: it costs the open no time of its own
    // on a second core.
    struct WalkedRow {
      ContentWalk* walk;
      std::size_t row;
      std::int64_t id;
      bool live, key_named;
    };
    std::vector<WalkedRow> to_walk, walking;
    sql::QueryResult walking_rows;
    tbb::task_group hashing;
    struct WaitFor {
      tbb::task_group& tasks;
      ~WaitFor() { tasks.wait(); }
    } hashed{hashing};
    auto judge = [&](std::span<const sql::Value> row, std::size_t at) -> MemStatus {
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      auto region = value_as_i64(row[col.region]);
      if (!region) return mem_fail(std::move(region.error()));
      if (auto [it, fresh] = max_ids.try_emplace(*region, *id); !fresh) it->second = std::max(it->second, *id);
      ContentWalk* walk = nullptr;
      if (auto w = walks.find(*region); w != walks.end()) walk = &w->second;
      bool valid = false;
      bool live = false;
      bool key_named = false;  // a key reference the load's walk reads
      if (row[col.slot].is(sql::ValueKind::Integer) && row[col.gen].is(sql::ValueKind::Integer) && *id >= 0) {
        const std::int64_t slot = row[col.slot].as_integer();
        const std::int64_t gen = row[col.gen].as_integer();
        if (slot >= 0 && slot <= 0xFFFFFFFFll && gen >= 0) {
          key_named = true;
          const auto s = static_cast<std::uint32_t>(slot);
          if (s >= store_slots) return fail_db(core::DbError::region_store_corrupt(fmt::format("atom slot {} out of bounds", s)));
          LiveSlotOwners::Slot& k = atom_keys.by_slot[s];
          const auto owner = static_cast<std::uint64_t>(*id);
          const auto want = static_cast<std::uint64_t>(gen);
          const KeyEvidence evidence = key_evidence(k.state, k.owner, k.generation, owner, want);
          if (evidence == KeyEvidence::Damaged)
            return key_store_damage("atom slot", s, k.state, k.owner, k.generation, "atom", owner, want);
          auto reg = regions.find(*region);
          live = evidence == KeyEvidence::Live;
          valid = live && reg != regions.end() && (reg->second.current == t || reg->second.target == t);
          if (valid) k.referenced = true;
        }
      }
      if (walk != nullptr) to_walk.push_back(WalkedRow{walk, at, *id, live, key_named});
      if (!valid) {
        invalid.push_back(*id);
        touched.insert(*region);
      }
      return {};
    };
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    auto chunk = [&]() -> MemResult<bool> {
      const sql::Value from = sql::Value::integer(after);
      auto rows = query(conn, sql, std::span(&from, 1));
      if (!rows) return mem_fail(std::move(rows.error()));
      to_walk.clear();
      for (std::size_t i = 0; i < rows->rows.size(); ++i) {
        const auto row = std::as_const(rows->rows).row(i);
        if (auto j = judge(row, i); !j) return mem_fail(std::move(j.error()));
        after = row[0].as_integer();
      }
      const bool more = rows->rows.size() == kRowChunk;
      if (!to_walk.empty()) {
        hashing.wait();
        walking_rows = std::move(*rows);
        std::swap(walking, to_walk);
        hashing.run([&] {
          for (const WalkedRow& r : walking) {
            if (r.key_named)
              r.walk->row(r.id, std::as_const(walking_rows.rows).row(r.row), r.live);
            else
              r.walk->failed = true;
          }
        });
      }
      return more;
    };
    if (auto r = read_row_chunks(conn, nullptr, chunk); !r) return r;
    hashing.wait();
    if (!invalid.empty()) orphans.emplace_back(t, std::move(invalid));
    // No commit since the stamp was read: the scan saw the table as it is
    // at that commit. Any later one (this run's own deletions included)
    // leaves the record unused.
    if (db.manager()->generation() == stamp) engine.seed_region_max_atom_ids(t, stamp, std::move(max_ids));
    // The fingerprints stand for the table as its identity names it now,
    // while no commit has followed the scan.
    if (!walks.empty() && invalid.empty() && db.manager()->generation() == stamp)
      if (auto identity = require_atom_table(db, t); identity && db.manager()->generation() == stamp)
        walked.push_back(TableContentWalks{t, stamp, *identity, std::move(walks)});
  }

  timer.mark("slots+row scan");
  // Phase 4: persisted sealed ANN segments, kept or retired.
  std::set<std::int64_t> segment_regions = recorded;
  std::multimap<std::int64_t, std::string> found_tables;
  {
    auto named = db.named_table_names();
    if (!named) return fail_db(std::move(named.error()));
    for (const std::string& n : *named)
      if (auto parsed = parse_segment_table_name(n)) {
        segment_regions.insert(parsed->first);
        found_tables.emplace(parsed->first, n);
      }
  }
  std::set<SlotOwner> claimed;
  std::map<std::int64_t, std::string> kept;
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> retired;
  for (std::int64_t r : segment_regions) {
    std::optional<std::string> expected;
    if (auto reg = regions.find(r); reg != regions.end() && sealed_tables.contains(reg->second.current))
      expected = sealed_segment_table_name(r, reg->second.current);
    std::optional<SealedSegmentKey> record;
    if (auto rec = read_sealed_segment_key(conn, r); rec)
      record = *rec;
    else if (!rec.error().is(MemError::Kind::Invalid))
      return mem_fail(std::move(rec.error()));
    bool keep = false;
    if (expected && record) {
      const SlotOwner key{record->slot, record->id};
      const LiveSlotOwners::Slot* live = atom_keys.find(record->slot, record->id);
      keep = live && !live->referenced && !claimed.contains(key) && !touched.contains(r) &&
             live->generation == record->gen;
      if (keep) {
        auto complete = segment_table_complete(db, *expected);
        if (!complete) return mem_fail(std::move(complete.error()));
        keep = *complete;
      }
      if (keep) {
        claimed.insert(key);
        kept[r] = *expected;
      }
    }
    if (!keep) retired.emplace_back(r, expected);
  }

  timer.mark("segments");
  // Phase 5: erase every live key that neither a valid row nor a kept
  // segment names; interrupted writes' pending keys go here.
  std::vector<AtomKeyRef> erase;
  for (std::uint32_t s = 0; s < atom_keys.by_slot.size(); ++s) {
    const LiveSlotOwners::Slot& v = atom_keys.by_slot[s];
    if (!v.live() || v.referenced) continue;
    const auto owner = static_cast<std::int64_t>(v.owner);
    if (owner >= 0 && claimed.contains(SlotOwner{s, owner})) continue;
    erase.push_back(AtomKeyRef{owner, s, v.generation});
  }
  if (!erase.empty())
    if (auto r = db.tombstone_batch(guard.deferred(), erase); !r) return fail_db(std::move(r.error()));

  // Phase 6: retire segments.
  for (const auto& [r, expected] : retired) {
    auto [lo, hi] = found_tables.equal_range(r);
    for (auto it = lo; it != hi; ++it)
      if (auto d = drop_sealed_segment_table(db, it->second); !d) return d;
    if (expected)
      if (auto d = drop_sealed_segment_table(db, *expected); !d) return d;
    if (auto d = delete_sealed_segment_meta(conn, r); !d) return d;
  }
  for (const auto& [r, table] : found_tables) {
    auto k = kept.find(r);
    if (k != kept.end() && k->second != table)
      if (auto d = drop_sealed_segment_table(db, table); !d) return d;
  }

  // Phase 7: delete the invalid rows; their dependents go only for atoms
  // valid in no table (a row left in a third table by a re-embedding keeps
  // the dependents of its valid twin).
  // The atoms valid in some table are the owners of the keys valid rows name.
  std::unordered_set<std::int64_t> valid_ids;
  if (!orphans.empty())
    for (const LiveSlotOwners::Slot& v : atom_keys.by_slot)
      if (v.referenced) valid_ids.insert(static_cast<std::int64_t>(v.owner));
  for (const auto& [table, ids] : orphans) {
    std::vector<std::int64_t> dependents;
    for (std::int64_t id : ids)
      if (!valid_ids.contains(id)) dependents.push_back(id);
    if (auto d = delete_orphan_atom_rows(conn, table, ids_text(ids), ids_text(dependents)); !d) return d;
  }

  // The fingerprints of the kept segments' regions, when this run changed
  // nothing they cover: no commit since their table's scan, and no key
  // tombstoned since the key states were read.
  for (TableContentWalks& w : walked) {
    if (db.manager()->generation() != w.stamp || db.content_epoch().load(std::memory_order_acquire) != epoch) continue;
    for (auto& [rid, walk] : w.regions)
      if (!walk.failed && kept.contains(rid))
        engine.seed_sealed_content(w.table, rid,
                                   SealedContentSeed{w.identity, epoch, walk.hasher.finalize(), std::move(walk.live_ids)});
  }
  return {};
}

}  // namespace quorvel::mem
