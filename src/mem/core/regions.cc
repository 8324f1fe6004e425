// Region creation, attachment and identity; the id sequences; the key state
// of an existing encrypted region.
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "mem/core/engine.h"
#include "mem/core/read_limits.h"
#include "mem/core/statement.h"
#include "mem/core/tables.h"
#include "sql/json/json_ops.h"
#include "sql/session/connection.h"
#include "sql/values/schema.h"

namespace quorvel::mem {

namespace {

const char* flag_text(bool b) { return b ? "true" : "false"; }

std::string metric_text(RegionMetric m) { return std::string(region_metric_name(m)); }

}  // namespace

// Returns the trimmed id, so later comparisons with a stored model id can be exact. " Unknown " is
// refused, because trimming and case folding both come before the placeholder test, while "
// my-model " comes back as "my-model".
MemResult<std::string> validate_model_id(std::string_view model_id) {
  const std::string_view trimmed = sql::trim_white_space(model_id);
  if (trimmed.empty()) return fail_invalid("model id must not be empty");
  if (sql::ascii_equal_ignore_case(trimmed, "unknown") || sql::ascii_equal_ignore_case(trimmed, "default"))
    return fail_invalid(
        fmt::format("model id '{}' is a placeholder; supply the embedder's stable model id", trimmed));
  return std::string(trimmed);
}

// Reads the sequence's next free id, advances it by `count` and returns the first id of the block:
// with 7 stored and a count of 3, it stores 10 and the caller owns 7, 8 and 9. The read and the
// update are two statements, so call it inside a transaction, as both region creation paths do. A
// count of 0 reserves nothing.
MemResult<std::int64_t> allocate_id_range(sql::Connection& conn, std::string_view key, std::int64_t count) {
  const sql::Value k = sql::Value::text(key);
  auto rows = query(conn, "SELECT value FROM memory_meta WHERE key = $1", std::span(&k, 1));
  if (!rows) return mem_fail(std::move(rows.error()));
  // A sequence without a row is an error; it is not started from a default here, which could hand
  // out ids already in use.
  if (rows->rows.empty()) return fail_invalid(fmt::format("memory_meta missing key '{}'", key));
  auto next = value_as_i64(rows->rows.row(0)[0]);
  if (!next) return mem_fail(std::move(next.error()));
  if (*next < 0) return fail_invalid(fmt::format("memory_meta key '{}' contains negative next id {}", key, *next));
  std::int64_t after = 0;
  // Tested before the update, so a refused request leaves the sequence as it was. With INT64_MAX
  // stored, a count of 1 fails here instead of wrapping to a negative id.
  if (count < 0 || __builtin_add_overflow(*next, count, &after))
    return fail_invalid(fmt::format("memory_meta key '{}' id sequence overflowed", key));
  const sql::Value params[2] = {sql::Value::integer(after), k};
  if (auto r = execute(conn, "UPDATE memory_meta SET value = $1 WHERE key = $2", params); !r)
    return mem_fail(std::move(r.error()));
  return *next;
}

// Lists the tables that may hold the region's atoms: the one its row names and, while a
// re-embedding mark is present, the one the mark is moving to. The row's own table comes first.
MemResult<std::vector<std::string>> region_atom_tables(sql::Connection& conn, const RegionRow& row) {
  std::vector<std::string> out{atom_table_name(row.embedding_dim, row.embedding_metric, row.encrypted)};
  auto metadata = read_region_metadata(conn, row.id);
  if (!metadata) return mem_fail(std::move(metadata.error()));
  auto mark = parse_reembed_mark(*metadata, row.id);
  if (!mark) return mem_fail(std::move(mark.error()));
  if (*mark) {
    auto metric = parse_region_metric((*mark)->to_metric);
    if (!metric) return mem_fail(std::move(metric.error()));
    std::string target = atom_table_name((*mark)->to_dim, *metric, row.encrypted);
    // The table name depends on dimension, metric and encryption, not on the model. A re-embedding
    // that changes just the model therefore has the same target, which must not be listed twice.
    if (target != out.front()) out.push_back(std::move(target));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Key state of an existing encrypted region

MemResult<crypto::SecretBytes<40>> MemoryEngine::check_region_key_live(std::string_view name, const RegionRow& row) {
  // The binding comes from the caller's row, so the key is checked for the slot that row records
  // and not for the name alone.
  auto live = check_region_key_live_db(*db_, name, row.key_binding());
  if (!live) return mem_fail(std::move(live.error()));
  crypto::SecretBytes<40> wrapped(std::span<const std::uint8_t, 40>(live->wrapped_key));
  // The wrapped key has been copied into a `SecretBytes` by now; the plain buffer it arrived in is
  // zeroed so that no second copy stays in memory.
  crypto::zeroize_bytes(live->wrapped_key.data(), live->wrapped_key.size());
  return wrapped;
}

namespace {

// Derives the two working keys of a region: one wraps atom keys, the other computes identity MACs.
// The region key itself is not part of the result; the derived keys sit behind shared pointers, so
// an entry and its handles share one copy.
RegionKeys derive_region_keys(const crypto::Key32& region_key) {
  return RegionKeys{std::make_shared<const crypto::Key32>(crypto::derive_atom_wrap_key(region_key.span())),
                    std::make_shared<const crypto::Key32>(crypto::derive_identity_mac_key(region_key.span()))};
}

}  // namespace

// Checks that the key is live before unwrapping it, so a dead key fails with the error of that
// check. An unwrapping failure is reported as a database error instead.
MemResult<RegionKeys> MemoryEngine::region_keys(std::string_view name, const RegionRow& row) {
  auto wrapped = check_region_key_live(name, row);
  if (!wrapped) return mem_fail(std::move(wrapped.error()));
  auto region_key = db_->unwrap_region_key(wrapped->span());
  if (!region_key) return fail_db(std::move(region_key.error()));
  return derive_region_keys(*region_key);
}

// Returns the highest atom id of one region, from a cache kept per atom table. A miss walks the
// table once and records the maximum of every region in it, so a lookup for another region of the
// same table is answered from memory while the generation stands still.
MemResult<std::int64_t> MemoryEngine::region_max_atom_id(sql::Connection& conn, const std::string& table,
                                                         std::int64_t region_id, const core::CancelToken* cancel) {
  // A region without atoms has no key in the map; its maximum reads as 0.
  auto value_of = [&](const HighWaterRecord& rec) {
    auto it = rec.max_ids.find(region_id);
    return it == rec.max_ids.end() ? std::int64_t{0} : it->second;
  };
  // Read before the rows are. If the generation moves on during the walk, the record carries the
  // older number, the next lookup does not match it and the table is walked again.
  const std::uint64_t stamp = db_->manager()->generation();
  {
    // Held for the lookup alone and taken again to store the result, so a long walk does not block
    // other tables. Two threads may walk the same table at once; the later store replaces the
    // earlier one.
    std::lock_guard lock(high_water_mutex_);
    auto it = high_water_cache_.find(table);
    if (it != high_water_cache_.end() && it->second.commit_stamp == stamp) return value_of(it->second);
  }
  HighWaterRecord rec{stamp, {}};
  // A table that does not exist yet is not an error: the map stays empty, the answer is 0, and
  // that empty record is cached too.
  if (conn.table_schema(table)) {
    // Every atom table has an index on (region_id, kind), whose entries carry
    // the row id: the bound that holds for every row lets the walk read those
    // entries alone instead of every atom (text, payload and embedding), and
    // the largest id of each region is taken here.
    const sql::Value every_region[1] = {sql::Value::integer(std::numeric_limits<std::int64_t>::min())};
    auto rows = query(conn, fmt::format("SELECT region_id, id FROM {} WHERE region_id >= $1", table), every_region);
    if (!rows) return mem_fail(std::move(rows.error()));
    for (const auto row : std::as_const(rows->rows)) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      auto rid = value_as_i64(row[0]);
      if (!rid) return mem_fail(std::move(rid.error()));
      auto id = value_as_i64(row[1]);
      if (!id) return mem_fail(std::move(id.error()));
      // The first row of a region inserts its id and later rows raise it: rows (1, 4), (1, 9) and
      // (2, 6) leave 9 for region 1 and 6 for region 2. Row order does not matter.
      auto [at, added] = rec.max_ids.try_emplace(*rid, *id);
      if (!added) at->second = std::max(at->second, *id);
    }
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Taken before the record is moved into the cache below, after which `rec` can no longer be
  // read.
  const std::int64_t value = value_of(rec);
  std::lock_guard lock(high_water_mutex_);
  high_water_cache_[table] = std::move(rec);
  return value;
}

MemResult<std::int64_t> MemoryEngine::attach_high_water(sql::Connection& conn, const RegionRow& stored,
                                                        const core::CancelToken* cancel) {
  // Only sealed recall reads the mark (the atoms its in-memory index may
  // lack lie above it); a plaintext region is searched in SQL over its
  // table, so its atoms' ids are not walked for a mark nothing reads.
  if (!stored.encrypted) return std::int64_t{0};
  // The encryption argument is fixed to true because plaintext regions have returned above.
  return region_max_atom_id(conn, atom_table_name(stored.embedding_dim, stored.embedding_metric, true), stored.id,
                            cancel);
}

// Stores maxima the caller already knows, sparing the walk in `region_max_atom_id`. The map must
// cover the whole table as of `stamp`: a region left out reads as 0 and is not looked up. The seed
// answers lookups while the database generation equals `stamp`.
void MemoryEngine::seed_region_max_atom_ids(const std::string& table, std::uint64_t stamp,
                                            std::unordered_map<std::int64_t, std::int64_t> max_ids) {
  std::lock_guard lock(high_water_mutex_);
  high_water_cache_[table] = HighWaterRecord{stamp, std::move(max_ids)};
}

// Leaves a seed for one region in one table, to be collected by `take_sealed_content`. A second
// seed under the same pair replaces the first.
void MemoryEngine::seed_sealed_content(const std::string& table, std::int64_t region_id, SealedContentSeed seed) {
  std::lock_guard lock(content_seeds_mutex_);
  content_seeds_.insert_or_assign(std::pair(table, region_id), std::move(seed));
}

// Hands the seed over and forgets it, so of several callers one gets it and the rest get nothing.
// Lookup and removal share one lock for that reason.
std::optional<SealedContentSeed> MemoryEngine::take_sealed_content(const std::string& table, std::int64_t region_id) {
  std::lock_guard lock(content_seeds_mutex_);
  auto it = content_seeds_.find(std::pair(table, region_id));
  if (it == content_seeds_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element.
  std::optional<SealedContentSeed> out(std::move(it->second));
  content_seeds_.erase(it);
  return out;
}

// ---------------------------------------------------------------------------
// Create or attach

MemResult<std::int64_t> MemoryEngine::create_region(std::string_view name, EmbedderPtr embedder) {
  // The local keeps the token held for the whole call, since the functions below receive just the
  // raw pointer.
  auto cancel = db_->active_cancel_token();
  if (auto c = check_cancel(cancel.get()); !c) return mem_fail(std::move(c.error()));
  return create_or_attach_region(name, std::move(embedder), false, cancel.get());
}

MemResult<std::int64_t> MemoryEngine::create_encrypted_region(std::string_view name, EmbedderPtr embedder) {
  auto cancel = db_->active_cancel_token();
  if (auto c = check_cancel(cancel.get()); !c) return mem_fail(std::move(c.error()));
  // Refused up front, before the session is entered or an id is spent, when the database has no
  // region keys enabled.
  if (!db_->has_region_keys()) return mem_fail(MemError::database(core::DbError::region_keys_disabled()));
  return create_or_attach_region(name, std::move(embedder), true, cancel.get());
}

namespace {

// The most bytes the (folded) name of a new region may hold.
constexpr std::size_t kMaxRegionNameBytes = 1024;

// What both creation paths hand back. Without keys the registered entry has a null
// `atom_wrap_key`, and that is what makes it count as plaintext.
struct CreatedRegion {
  std::int64_t id = 0;
  RegionKeys keys;  // encrypted regions only
};

// Writes the row and ensures its atom table exists, both in the caller's transaction, so a
// committed row has its table. The presence of `slot` decides the mode: with one, the row is
// encrypted and bound to `slot` and `gen`; without one, `gen` is ignored.
MemStatus insert_region_row(sql::Connection& conn, std::int64_t id, const std::string& name, std::uint16_t dim,
                            RegionMetric metric, const std::string& model, std::optional<std::uint32_t> slot,
                            std::int64_t gen) {
  std::vector<sql::Value> params{sql::Value::integer(id), sql::Value::text(name), sql::Value::integer(dim),
                                 sql::Value::text(region_metric_name(metric)), sql::Value::text(model)};
  std::string_view sql =
      "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, created_at, "
      "metadata) VALUES ($1, $2, $3, $4, $5, 0, CURRENT_TIMESTAMP, NULL)";
  // The pushes must keep this order: slot becomes $6 and generation $7, after the five parameters
  // shared with the plaintext statement.
  if (slot) {
    params.push_back(sql::Value::integer(*slot));
    params.push_back(sql::Value::integer(gen));
    sql =
        "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, "
        "rsk_gen, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 1, $6, $7, CURRENT_TIMESTAMP, NULL)";
  }
  if (auto r = execute(conn, sql, params); !r) return mem_fail(std::move(r.error()));
  return ensure_atom_table(conn, dim, metric, slot.has_value());
}

MemResult<CreatedRegion> create_plaintext_row(sql::Connection& conn, const std::string& name, std::uint16_t dim,
                                              RegionMetric metric, const std::string& model,
                                              const core::CancelToken* cancel) {
  // The id, the row and the table share one transaction here, because no key store has to be
  // written between them.
  return run_transaction(conn, cancel, [&]() -> MemResult<CreatedRegion> {
    auto id = allocate_id_range(conn, "next_region_id", 1);
    if (!id) return mem_fail(std::move(id.error()));
    if (auto r = insert_region_row(conn, *id, name, dim, metric, model, std::nullopt, 0); !r)
      return mem_fail(std::move(r.error()));
    return CreatedRegion{*id, {}};
  });
}

// The id is committed first; the key slot is written and made durable while
// no SQL transaction is open; the row naming the slot commits last. A crash
// in between leaves a live slot no row binds, which the next open's key-store
// reconciliation tombstones: a slot is never bound by an uncommitted row.
MemResult<CreatedRegion> create_encrypted_row(database::DatabaseCore& db, sql::Connection& conn,
                                              EngineSessionGuard& guard, const std::string& name, std::uint16_t dim,
                                              RegionMetric metric, const std::string& model,
                                              const core::CancelToken* cancel) {
  // Committed on its own, so the id stays spent if a later step fails. The sequence may therefore
  // have gaps.
  auto id = run_transaction(conn, cancel, [&] { return allocate_id_range(conn, "next_region_id", 1); });
  if (!id) return mem_fail(std::move(id.error()));
  crypto::Key32 region_key;
  crypto::random_bytes(region_key.span());
  auto wrapped_raw = db.wrap_region_key(region_key.span());
  if (!wrapped_raw) return fail_db(std::move(wrapped_raw.error()));
  crypto::SecretBytes<40> wrapped{std::span<const std::uint8_t, 40>(*wrapped_raw)};
  // `wrapped` now holds the copy in use; the returned buffer is cleared at once.
  crypto::zeroize_bytes(wrapped_raw->data(), wrapped_raw->size());
  if (*id < 0) return fail_invalid(fmt::format("allocated region id {} is out of range", *id));
  const auto region_id = static_cast<std::uint64_t>(*id);
  auto reserved = db.allocate_region_key(region_id, wrapped.span());
  // Wiped before the result is looked at, so the failure path clears it as well.
  wrapped.wipe();
  if (!reserved) return fail_db(std::move(reserved.error()));
  const auto [slot, gen] = *reserved;

  // The slot is armed: any failure from here tombstones it.
  MemStatus bound = [&]() -> MemStatus {
    // The column is a signed 64-bit integer, so a generation of 2^63 or more cannot be stored. The
    // test sits inside the lambda so that its failure goes through the same tombstoning as a
    // failed insert; an early return from the function would leave the slot live.
    if (gen > static_cast<std::uint64_t>(INT64_MAX))
      return fail_invalid(fmt::format("{} key generation {} cannot be represented in SQL metadata", "region", gen));
    return run_transaction(conn, cancel, [&] {
      return insert_region_row(conn, *id, name, dim, metric, model, slot, static_cast<std::int64_t>(gen));
    });
  }();
  // The plain region key is still at hand, so the working keys are derived directly, without
  // reading the slot back and unwrapping it.
  if (bound) return CreatedRegion{*id, derive_region_keys(region_key)};

  auto tomb = db.forget_region_key(guard.deferred(), slot, region_id, gen);
  // The slot is gone, so the caller sees the original failure alone.
  if (tomb) return mem_fail(std::move(bound.error()));
  // The slot may still be live, so both failures go into one message. The tombstone is then tried
  // once more; its result is dropped because the error to return is already built.
  MemError combined = MemError::invalid(fmt::format("{}; additionally failed to tombstone pending region key: {}",
                                                    bound.error().text(), tomb.error().text()));
  (void)db.forget_region_key(guard.deferred(), slot, region_id, gen);
  return mem_fail(std::move(combined));
}

}  // namespace

// Reads and validates what the embedder says about itself. Callers narrow the dimension to 16
// bits, so `kMaxDim` must stay within that range.
MemResult<EmbedderShape> embedder_shape(const Embedder& embedder) {
  const std::uint64_t dim = embedder.dim();
  if (dim > kMaxDim)
    return fail_invalid(fmt::format("embedding dimension must be between 1 and {}, got {}", kMaxDim, dim));
  if (dim == 0) return fail_invalid("embedding dimension must be at least 1, got 0");
  auto model = validate_model_id(embedder.model_id());
  if (!model) return mem_fail(std::move(model.error()));
  return EmbedderShape{dim, embedder.metric(), std::move(*model)};
}

// Tells whether an attachment still describes the stored row. The id matters as well as the shape:
// a region erased and created again under the same name has a new id, even with the same model.
// The model is compared by text, not by pointer.
bool entry_matches_row(const RegionEntry& e, const RegionRow& row) {
  return e.region_id == row.id && e.dim == row.embedding_dim && e.metric == row.embedding_metric &&
         *e.model_id == row.model_id && e.encrypted() == row.encrypted;
}

// Reports the first difference in the order dimension, metric, model. If 768 is stored and the
// embedder gives 1024 with another model, the error names the dimension.
MemStatus compare_region_shape(const std::string& name, std::uint16_t have_dim, RegionMetric have_metric,
                               const std::string& have_model, const EmbedderShape& want) {
  if (have_dim != want.dim) return mem_fail(MemError::region_dimension_mismatch(name, have_dim, want.dim));
  if (have_metric != want.metric)
    return mem_fail(MemError::metric_mismatch(name, metric_text(have_metric), metric_text(want.metric)));
  if (have_model != want.model) return mem_fail(MemError::model_mismatch(name, have_model, want.model));
  return {};
}

// Has three outcomes. Without a stored row it creates the region; with a row and a matching
// registry entry it returns that entry's id; with a row alone it checks the shape, loads the keys
// and registers a new entry. The stored row decides, and the registry is trusted only as far as it
// agrees with it.
MemResult<std::int64_t> MemoryEngine::create_or_attach_region(std::string_view raw_name, EmbedderPtr embedder,
                                                              bool encrypted, const core::CancelToken* cancel) {
  const std::string name = fold_region_name(raw_name);
  // Worked out before the session is entered, so a bad embedder fails early, and before
  // `register_entry` moves the embedder away.
  auto shape = embedder_shape(*embedder);
  if (!shape) return mem_fail(std::move(shape.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  EngineSessionGuard guard(*db_, cancel);
  if (auto w = guard.wait_status(); !w) return mem_fail(std::move(w.error()));
  // Entering the session can wait, so cancellation is looked at again afterwards.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto opened = open_connection(*this);
  if (!opened) return mem_fail(std::move(opened.error()));
  sql::Connection& conn = **opened;
  auto row = select_region_row_by_name(conn, name);
  if (!row) return mem_fail(std::move(row.error()));

  // Builds the entry with a fresh lock, mark and check memo, then publishes it under the folded
  // name. It moves `embedder` out of the enclosing call, so it may run once per call; both uses
  // are in return statements.
  auto register_entry = [&](std::int64_t id, RegionKeys keys, std::int64_t high_water) {
    RegionEntry e;
    e.embedder = std::move(embedder);
    e.model_id = std::make_shared<const std::string>(shape->model);
    e.key_guard = std::make_shared<KeyLifecycleGuard>();
    e.high_water = std::make_shared<std::atomic<std::int64_t>>(high_water);
    e.check_memo = std::make_shared<RegionCheckMemo>();
    e.region_id = id;
    e.atom_wrap_key = std::move(keys.atom_wrap_key);
    e.identity_mac_key = std::move(keys.identity_mac_key);
    e.dim = static_cast<std::uint16_t>(shape->dim);
    e.metric = shape->metric;
    // A displaced entry is given to the guard, because it must not be destroyed until the session
    // lock is released.
    if (auto replaced = registry_->insert(name, std::move(e)))
      guard.defer(std::make_shared<DetachedRegion>(std::move(*replaced)));
    return id;
  };

  if (!*row) {
    // The name keys the region table: refused before the write rather than
    // by the storage layer's key limit (2048 bytes). Regions stored with
    // longer names before this limit still attach.
    if (name.size() > kMaxRegionNameBytes)
      return fail_invalid(
          fmt::format("region name must be at most {} bytes, not {}", kMaxRegionNameBytes, name.size()));
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // A new row, and for an encrypted region a new key.
    if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
    const auto dim = static_cast<std::uint16_t>(shape->dim);
    auto created = encrypted ? create_encrypted_row(*db_, conn, guard, name, dim, shape->metric, shape->model, cancel)
                             : create_plaintext_row(conn, name, dim, shape->metric, shape->model, cancel);
    if (!created) return mem_fail(std::move(created.error()));
    // A new region has no atoms yet, so its mark starts at 0 without a table walk.
    return register_entry(created->id, std::move(created->keys), 0);
  }
  const RegionRow& stored = **row;

  auto metadata = read_region_metadata(conn, stored.id);
  if (!metadata) return mem_fail(std::move(metadata.error()));
  auto mark = parse_reembed_mark(*metadata, stored.id);
  if (!mark) return mem_fail(std::move(mark.error()));
  // While the mark is present the region's atoms may be split between two shapes, so neither the
  // old nor the new embedder can attach.
  if (*mark)
    return fail_invalid(fmt::format(
        "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", name,
        (*mark)->to_model));

  auto entry = registry_->entry(name);
  // Another engine may have replaced the region since it was attached here. The stale entry is
  // removed whatever its id, and clearing `entry` sends control on to the attach path below, as if
  // the region had not been attached.
  if (entry && !entry_matches_row(*entry, stored)) {
    if (auto d = registry_->remove(name, std::nullopt)) guard.defer(std::make_shared<DetachedRegion>(std::move(*d)));
    entry.reset();
  }

  if (entry) {
    if (auto r = compare_region_shape(name, entry->dim, entry->metric, *entry->model_id, *shape); !r)
      return mem_fail(std::move(r.error()));
    if (entry->encrypted() != encrypted)
      return fail_invalid(
          fmt::format("region '{}' already attached with encrypted={}", name, flag_text(entry->encrypted())));
    // The key may have been forgotten after the attachment was made, and the entry still holds
    // derived keys. If the check fails the entry is taken out of the registry; passing `stored.id`
    // spares an entry that belongs to another region.
    if (encrypted) {
      if (auto live = check_region_key_live(name, stored); !live) {
        if (auto d = registry_->remove(name, stored.id)) guard.defer(std::make_shared<DetachedRegion>(std::move(*d)));
        return mem_fail(std::move(live.error()));
      }
    }
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // The existing attachment stays as it is, with its own embedder; the one passed in is dropped.
    return entry->region_id;
  }

  // Shape and mode are compared with the row before any key is unwrapped or any table walked, so a
  // wrong request ends cheaply.
  if (auto r = compare_region_shape(name, stored.embedding_dim, stored.embedding_metric, stored.model_id, *shape);
      !r)
    return mem_fail(std::move(r.error()));
  if (stored.encrypted != encrypted)
    return fail_invalid(fmt::format("region '{}' exists with encrypted={}, requested encrypted={}", name,
                                    flag_text(stored.encrypted), flag_text(encrypted)));
  RegionKeys keys;
  if (encrypted) {
    auto k = region_keys(name, stored);
    if (!k) return mem_fail(std::move(k.error()));
    keys = std::move(*k);
  }
  auto high_water = attach_high_water(conn, stored, cancel);
  if (!high_water) return mem_fail(std::move(high_water.error()));
  // The last point where cancellation can stop the attach; after it the entry is published.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return register_entry(stored.id, std::move(keys), *high_water);
}

// ---------------------------------------------------------------------------
// Identity

MemResult<std::optional<RegionIdentity>> MemoryEngine::region_identity(std::string_view raw_name) {
  // Answers from the stored row without consulting the registry, so the region need not be
  // attached and no embedder is needed.
  auto cancel = db_->active_cancel_token();
  if (auto c = check_cancel(cancel.get()); !c) return mem_fail(std::move(c.error()));
  const std::string name = fold_region_name(raw_name);
  EngineSessionGuard guard(*db_);
  auto conn = open_connection(*this);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto row = select_region_row_by_name(**conn, name);
  if (!row) return mem_fail(std::move(row.error()));
  // An unknown name is a successful empty answer, not an error.
  if (!*row) {
    if (auto c = check_cancel(cancel.get()); !c) return mem_fail(std::move(c.error()));
    return std::optional<RegionIdentity>{};
  }
  const RegionRow& stored = **row;
  // An encrypted region whose key is no longer live yields the key's error, not an identity.
  if (stored.encrypted)
    if (auto live = check_region_key_live(name, stored); !live) return mem_fail(std::move(live.error()));
  if (auto c = check_cancel(cancel.get()); !c) return mem_fail(std::move(c.error()));
  // The bytes of the name and the model id are charged before they are copied into the result, so
  // an exceeded budget stops the call first.
  if (auto r = charge_read_budget_bytes(ReadStack::Result, name.size()); !r) return mem_fail(std::move(r.error()));
  if (auto r = charge_read_budget_bytes(ReadStack::Result, stored.model_id.size()); !r)
    return mem_fail(std::move(r.error()));
  return std::optional<RegionIdentity>(
      RegionIdentity{name, stored.embedding_dim, stored.embedding_metric, stored.encrypted, stored.model_id});
}

}  // namespace quorvel::mem
