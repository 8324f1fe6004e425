/*
 * Evicts atoms from one region by a policy: it picks the matching ids, then erases exactly those
 * and returns how many there were. The policy is checked first; the region is then revalidated and
 * the candidates are chosen and erased under one write lock. Selection is mostly SQL, but sealed
 * payloads have to be opened to test a predicate, and least-recently-used order is worked out in
 * memory. The stale and least-recently-used policies also take in access tallies held by the
 * engine, which the rows do not yet show.
 */
#include "mem/erase/evict.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/new_atom.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/erase/forget.h"
#include "mem/write/remember.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

using Tallies = std::unordered_map<std::int64_t, AccessTally>;

// Runs before the region is looked up or a lock is taken. Policies without numeric settings pass
// straight through.
MemStatus validate_policy(const EvictionPolicy& policy) {
  if (const auto* lru = std::get_if<EvictLru>(&policy)) {
    // A fraction of 1 is allowed and evicts nothing. Zero is refused, so this policy cannot be
    // used to empty a region.
    if (!std::isfinite(lru->keep_fraction) || !(lru->keep_fraction > 0.0f) || lru->keep_fraction > 1.0f)
      return fail_invalid("LRU keep fraction must be finite and in (0, 1]");
  } else if (const auto* stale = std::get_if<EvictStale>(&policy)) {
    // An age of at least one also keeps the cutoff arithmetic in the stale selection from
    // overflowing.
    if (stale->older_than_micros < 1) return fail_invalid("stale eviction age must be greater than zero");
  } else if (const auto* low = std::get_if<EvictLowImportance>(&policy)) {
    // Importance may be any finite number, negative ones included, while confidence is held to 0
    // through 1. NaN is refused because every comparison with it is false and the policy would
    // silently match nothing.
    if (!std::isfinite(low->importance_threshold) || !std::isfinite(low->confidence_threshold) ||
        low->confidence_threshold < 0.0f || low->confidence_threshold > 1.0f)
      return fail_invalid(
          "low-importance eviction thresholds must be finite and confidence must be between 0 and 1");
  }
  return {};
}

// The statement must return the id as its first column. The order of the ids is whatever the query
// gives.
MemResult<std::vector<std::int64_t>> query_atom_ids(sql::Connection& conn, const std::string& sql,
                                                    std::span<const sql::Value> params,
                                                    const core::CancelToken* cancel) {
  auto rows = query(conn, sql, params);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<std::int64_t> out;
  out.reserve(rows->rows.size());
  for (const auto row : rows->rows) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    out.push_back(*id);
  }
  return out;
}

// Mutable sealed atoms whose opened payload contains the predicate, by id.
MemResult<std::vector<std::int64_t>> sealed_predicate_matches(database::DatabaseCore& db, sql::Connection& conn,
                                                              const RegionHandle& handle,
                                                              const sql::JsonValue& predicate,
                                                              const core::CancelToken* cancel) {
  constexpr std::size_t kPage = 4096;
  // The payload lies inside the sealed blob, so SQL can narrow the rows only by region and
  // mutability. Paging by id bounds how many blobs are in memory at once, and it relies on the
  // ORDER BY matching the `id > $2` test.
  const std::string sql = fmt::format(
      "SELECT id, sealed, key_slot, key_gen FROM {} WHERE region_id = $1 AND immutable = 0 AND id > $2 ORDER BY id "
      "LIMIT {}",
      handle.atom_table, kPage);
  std::vector<std::int64_t> out;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::integer(cursor)};
    auto rows = query(conn, sql, params);
    if (!rows) return mem_fail(std::move(rows.error()));
    // The numbers are the positions of key_slot and key_gen in the SELECT above, and must change
    // with it. The result is indexed by row.
    auto keys = read_live_atom_keys(rows->rows, db, 2, 3);
    if (!keys) return mem_fail(std::move(keys.error()));
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      const auto row = rows->rows.row(i);
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      // Moved on before the key check, so skipped rows advance the walk too. Otherwise a page
      // ending in rows without keys would have them read again.
      cursor = *id;
      // Without a live key the payload cannot be opened, so the atom is passed over and not
      // treated as an error. A row that has its key but fails to open does end the eviction.
      if (!(*keys)[i]) continue;
      if (!row[1].is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", row[1].debug()));
      // The opened text and payload are wiped when `opened` goes.
      auto opened = open_sealed_atom(*handle.atom_wrap_key, *(*keys)[i], static_cast<std::uint64_t>(*id),
                                     row[1].as_bytes());
      if (!opened) return mem_fail(std::move(opened.error()));
      if (json_contains(opened->payload, predicate)) out.push_back(*id);
    }
    // A short page is the last one. A full page leads to one more query, even if that finds
    // nothing.
    if (rows->rows.size() < kPage) return out;
  }
}

// Works out how many mutable atoms have to go and returns that many ids, least recently used
// first. Immutable atoms are neither counted nor chosen, so the fraction applies to the mutable
// ones alone.
MemResult<std::vector<std::int64_t>> lru_candidates(sql::Connection& conn, const RegionHandle& handle,
                                                    float keep_fraction, const Tallies& tallies,
                                                    const core::CancelToken* cancel) {
  const sql::Value params[] = {sql::Value::integer(handle.region_id)};
  auto counted = query(conn, fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND immutable = 0", handle.atom_table),
                       params);
  if (!counted) return mem_fail(std::move(counted.error()));
  std::int64_t n = 0;
  if (!counted->rows.empty()) {
    auto v = value_as_i64(counted->rows.row(0)[0]);
    if (!v) return mem_fail(std::move(v.error()));
    n = std::max<std::int64_t>(*v, 0);
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // In single precision, as the policy's fraction is.
  const float product = std::floor(static_cast<float>(n) * (1.0f - keep_fraction));
  // Rounding down favours keeping: 10 atoms with a keep fraction of 0.75 give 2.5, so 2 are
  // evicted. Converting a float outside the target range is undefined in C++, so a product of 2^63
  // or more is capped first and NaN becomes 0.
  const std::int64_t to_evict =
      std::isnan(product) ? 0
      : product >= 9.2233720368547758e18f ? std::numeric_limits<std::int64_t>::max()
                                          : static_cast<std::int64_t>(product);
  // Small regions often end here: 3 atoms with a keep fraction of 0.75 give 0.75, which rounds
  // down to none, and the rows are not loaded.
  if (to_evict < 1) return std::vector<std::int64_t>{};

  // The rows are loaded unsorted and without a LIMIT, because the tallies merged below can change
  // an atom's place in the order.
  auto rows = query(conn,
                    fmt::format("SELECT id, accessed_at, access_count FROM {} WHERE region_id = $1 AND immutable = 0",
                                handle.atom_table),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<LruCandidate> candidates;
  candidates.reserve(rows->rows.size());
  for (const auto row : rows->rows) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    auto accessed = decode_stored_timestamp(row[1]);
    if (!accessed) return mem_fail(std::move(accessed.error()));
    auto count = value_as_i64(row[2]);
    if (!count) return mem_fail(std::move(count.error()));
    // A negative stored count is taken as 0, and a count wider than 32 bits keeps its low 32 bits.
    LruCandidate cand{*accessed, static_cast<std::uint32_t>(std::max<std::int64_t>(*count, 0)), *id};
    if (const auto it = tallies.find(*id); it != tallies.end()) {
      // The later of the two times wins, so an old tally cannot make an atom look less recently
      // used than its row says.
      cand.accessed_at = std::max(cand.accessed_at, it->second.last_access_micros);
      cand.access_count += it->second.count;  // wraps, as the stored counter does
    }
    candidates.push_back(cand);
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Oldest access first, then the fewest accesses, then the lowest id. Of two atoms last read at
  // the same time, one read twice goes before one read five times. The id settles remaining ties,
  // so the same data gives the same choice.
  std::stable_sort(candidates.begin(), candidates.end(), [](const LruCandidate& a, const LruCandidate& b) {
    if (a.accessed_at != b.accessed_at) return a.accessed_at < b.accessed_at;
    if (a.access_count != b.access_count) return a.access_count < b.access_count;
    return a.id < b.id;
  });
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Despite its name, this is the number of atoms to evict. It is capped by the rows loaded,
  // because the count came from a separate query.
  const std::size_t keep = static_cast<std::size_t>(
      std::min<std::int64_t>(to_evict, static_cast<std::int64_t>(candidates.size())));
  std::vector<std::int64_t> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(candidates[i].id);
  return out;
}

// Maps each policy to the ids it selects, without changing anything. Every policy except the
// region purge leaves immutable atoms alone.
MemResult<std::vector<std::int64_t>> select_candidates(database::DatabaseCore& db, sql::Connection& conn,
                                                       const RegionHandle& handle, const EvictionPolicy& policy,
                                                       const Tallies& tallies, std::int64_t now,
                                                       const core::CancelToken* cancel) {
  const std::string& t = handle.atom_table;
  const sql::Value region = sql::Value::integer(handle.region_id);
  // Puts the region id in front of the given values, so it is $1 in every statement and a policy's
  // own values start at $2.
  const auto ids = [&](std::string sql, std::vector<sql::Value> params) {
    params.insert(params.begin(), region);
    return query_atom_ids(conn, sql, params, cancel);
  };
  return std::visit(
      [&](const auto& p) -> MemResult<std::vector<std::int64_t>> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, EvictPredicateMatch>) {
          // The containment test below needs a payload that SQL can read, so an encrypted region
          // takes the path that opens each atom.
          if (handle.encrypted()) return sealed_predicate_matches(db, conn, handle, p.predicate, cancel);
          return ids(fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND payload @> CAST($2 AS "
                                 "JSONB)",
                                 t),
                     {sql::Value::text(compact_json(p.predicate))});
        } else if constexpr (std::is_same_v<P, EvictExpired>) {
          // An expiry equal to `now` counts as expired. Atoms without an expiry are not selected.
          return ids(fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND expires_at IS NOT NULL "
                                 "AND expires_at <= $2",
                                 t),
                     {sql::Value::timestamp(now)});
        } else if constexpr (std::is_same_v<P, EvictLowImportance>) {
          // Both values have to be strictly below their thresholds: an atom with a low score but a
          // confidence equal to its threshold stays.
          return ids(
              fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND score < $2 AND confidence < $3",
                          t),
              {sql::Value::real(p.importance_threshold), sql::Value::real(p.confidence_threshold)});
        } else if constexpr (std::is_same_v<P, EvictPurgeRegion>) {
          // The one statement with no immutable test: a purge takes every atom row of the region.
          return ids(fmt::format("SELECT id FROM {} WHERE region_id = $1", t), {});
        } else if constexpr (std::is_same_v<P, EvictStale>) {
          // Tests whether the subtraction below would underflow. The sum on the right cannot
          // overflow, because the age was checked to be positive.
          if (now < std::numeric_limits<std::int64_t>::min() + p.older_than_micros)
            return fail_invalid("stale eviction cutoff is out of range");
          // Selects atoms with no recorded access that were created before the cutoff. With `now`
          // at 1000 and an age of 300 the cutoff is 700: an atom created at 699 qualifies, one
          // created at 700 does not.
          auto found = ids(fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND access_count = 0 "
                                       "AND created_at < $2",
                                       t),
                           {sql::Value::timestamp(now - p.older_than_micros)});
          if (!found) return found;
          // Recalled since the engine opened: not stale, whatever the row says.
          std::erase_if(*found, [&](std::int64_t id) { return tallies.contains(id); });
          return found;
        } else {
          // The remaining policy is least-recently-used. A new policy type without a branch of its
          // own would also land here.
          return lru_candidates(conn, handle, p.keep_fraction, tallies, cancel);
        }
      },
      policy);
}

}  // namespace

MemResult<std::uint64_t> evict(MemoryEngine& engine, std::string_view region, const EvictionPolicy& policy) {
  database::DatabaseCore& db = *engine.db();
  const core::CancelTokenPtr token = db.active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (auto v = validate_policy(policy); !v) return mem_fail(std::move(v.error()));
  const std::string name = fold_region_name(region);
  auto handle = engine.attached_region(name);
  if (!handle) return mem_fail(std::move(handle.error()));
  // Read before waiting for the lock, so a long wait does not move the expiry and stale cutoffs
  // forward.
  const std::int64_t now = now_micros();

  EngineSessionGuard guard(db, cancel);
  // Taken before revalidation and held through the erase, so the ids are chosen and erased under
  // the same lock.
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  if (auto v = handle->revalidate(engine, **conn, name, false); !v) {
    detach_stale_region_after_error(engine, name, handle->region_id, v.error(), guard);
    return mem_fail(std::move(v.error()));
  }
  // Copied so that the tallies mutex is held only for the copy and not during the queries that
  // follow. A region without tallies gives an empty map, and selection then relies on the rows
  // alone.
  Tallies tallies;
  {
    std::lock_guard lock(engine.access_tallies_mutex());
    if (const auto it = engine.access_tallies().find(handle->region_id); it != engine.access_tallies().end())
      tallies = it->second;
  }
  auto candidates = select_candidates(db, **conn, *handle, policy, tallies, now, cancel);
  if (!candidates) return mem_fail(std::move(candidates.error()));
  // Nothing matched: the erase and the cache drop are both skipped, but a pending cancellation is
  // still reported in place of zero.
  if (candidates->empty()) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    return std::uint64_t{0};
  }
  auto erased = erase_listed_atoms(db, **conn, guard, handle->region_id, handle->atom_table, handle->encrypted(),
                                   *candidates, ErasureTables{}, cancel);
  if (!erased) return mem_fail(std::move(erased.error()));
  // Reached only when the erase succeeded, and done while the guard is still held.
  drop_sealed_cache(*handle, guard);
  conn->reset();
  // Counts the ids that were selected; the erase result is consulted only for failure.
  return static_cast<std::uint64_t>(candidates->size());
}

}  // namespace quorvel::mem
