/*
 * Keeps an atom's generated similar_to edges and its score in step with its nearest neighbours.
 * evolve supplies a recall-backed search to evolve_with_search, which reads the source atom's
 * vector and usage, searches, and turns the hits into weighted targets and an importance value.
 * Only then does it take the write locks and store edges, policy and score in one transaction.
 * Since the source is read before those locks, sync_similar_edges checks the region and the atoms
 * again inside the transaction. Encrypted regions also have their persisted segment key retired
 * before the write and their in-memory cache dropped after it.
 */
#include "mem/similarity/similarity.h"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/atom_delete.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/live_atoms.h"
#include "mem/core/registry.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/recall/recall.h"
#include "mem/write/edges.h"
#include "mem/write/remember.h"

namespace quorvel::mem {

// Returns the vector with the two usage values evolve_importance needs. A row that is absent,
// belongs to another region or has expired gives the same atom_not_live error. For an encrypted
// region the handle must carry its atom wrap key, which is dereferenced here without a check.
MemResult<AtomVectorUsage> read_atom_vector_and_usage(MemoryEngine& engine, sql::Connection& conn,
                                                      std::string_view region, const RegionHandle& handle,
                                                      std::int64_t atom_id) {
  const sql::Value params[] = {sql::Value::integer(atom_id), sql::Value::integer(handle.region_id),
                               sql::Value::timestamp(now_micros())};
  const bool sealed = handle.encrypted();
  // Both column lists put the vector source, access_count and created_at at positions 0 to 2, so
  // the decoding after the branch serves both kinds of region. Keep that order when adding
  // columns; the key reference columns follow at 3 and 4.
  auto rows = query(conn,
                    fmt::format("SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR "
                                "expires_at > $3)",
                                sealed ? "sealed, access_count, created_at, key_slot, key_gen"
                                       : "embedding, access_count, created_at",
                                handle.atom_table),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  if (rows->rows.size() == 0) return mem_fail(MemError::atom_not_live(atom_id, std::string(region)));
  const auto row = rows->rows.row(0);
  AtomVectorUsage out;
  if (!sealed) {
    if (!row[0].is(sql::ValueKind::Vector))
      return fail_invalid(fmt::format("atom embedding not a vector: {}", row[0].debug()));
    const auto v = row[0].as_vector();
    out.vector.assign(v.begin(), v.end());
  } else {
    auto ref = decode_atom_key_ref(atom_id, row[3], row[4]);
    if (!ref) return mem_fail(std::move(ref.error()));
    auto keys = read_atom_key_bindings(*engine.db(), std::span(&*ref, 1));
    if (!keys) return mem_fail(std::move(keys.error()));
    // The row can exist while its key slot yields no binding. The content cannot be opened then,
    // so the atom counts as not live rather than as a decoding failure.
    if (!(*keys)[0]) return mem_fail(MemError::atom_not_live(atom_id, std::string(region)));
    if (!row[0].is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", row[0].debug()));
    auto plain = open_sealed_atom_plaintext(*handle.atom_wrap_key, *(*keys)[0], static_cast<std::uint64_t>(atom_id),
                                            row[0].as_bytes());
    if (!plain) return mem_fail(std::move(plain.error()));
    auto parts = split_sealed_plaintext_owned(*plain);
    if (!parts) return mem_fail(std::move(parts.error()));
    out.vector.assign(parts->vector.begin(), parts->vector.end());
  }
  auto count = value_as_i64(row[1]);
  if (!count) return mem_fail(std::move(count.error()));
  // A negative stored count becomes 0, which keeps the later log1p within its domain: at -1 it
  // would be minus infinity, and below that NaN.
  out.access_count = std::max<std::int64_t>(*count, 0);
  auto created = decode_stored_timestamp(row[2]);
  if (!created) return mem_fail(std::move(created.error()));
  out.created_at = *created;
  return out;
}

// Replaces the generated similar_to edges of src with the given targets. memory_similarity_edges
// records which rows of memory_edges were generated; a similar_to edge without such a record is
// treated as hand-written and left alone. The deletes and inserts depend on each other, so call it
// inside a transaction, as upsert_similarity_policy does. An empty target list removes every
// generated edge of src.
MemResult<SimilaritySyncOutcome> sync_similar_edges(MemoryEngine& engine, sql::Connection& conn,
                                                    std::string_view region, const RegionHandle& handle,
                                                    std::int64_t src, std::span<const SimilarityTarget> targets,
                                                    const core::CancelToken* cancel, bool allow_repair_phase) {
  // Keyed by destination, so duplicates show up on insertion and later writes run in ascending id
  // order. The pointers refer into targets, which must outlive the map.
  std::map<std::int64_t, const SimilarityTarget*> wanted;
  for (const SimilarityTarget& t : targets) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    if (!std::isfinite(t.weight)) return fail_invalid("edge weight must be finite");
    if (t.dst == src) return mem_fail(MemError::link_cycle(src, src));
    if (!wanted.emplace(t.dst, &t).second) return fail_invalid(fmt::format("duplicate destination atom {}", t.dst));
  }
  // The source is checked along with the destinations, so no edge is written from or to an atom
  // that stopped being live since the search.
  std::vector<std::int64_t> ids{src};
  for (const auto& [dst, t] : wanted) ids.push_back(dst);
  ids = sorted_unique_ids(ids);
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (auto v = handle.revalidate(engine, conn, region, allow_repair_phase); !v) return mem_fail(std::move(v.error()));
  if (auto l = require_live_atoms(*engine.db(), conn, handle, region, ids); !l) return mem_fail(std::move(l.error()));

  const sql::Value source[] = {sql::Value::integer(src)};
  auto owned = query(conn, "SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1", source);
  if (!owned) return mem_fail(std::move(owned.error()));
  SimilaritySyncOutcome out;
  for (std::size_t i = 0; i < owned->rows.size(); ++i) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto dst = value_as_i64(owned->rows.row(i)[0]);
    if (!dst) return mem_fail(std::move(dst.error()));
    // Only destinations that are no longer wanted count as removed, although all generated edges
    // are deleted and rebuilt below. With 5 and 7 recorded, 7 and 9 wanted and no hand-written
    // edges, the outcome is removed 1 and added 2, because the kept edge to 7 is counted as added
    // again.
    if (!wanted.contains(*dst)) ++out.removed;
  }
  // Must run before the records are cleared: the subquery reads them to tell generated edges from
  // hand-written ones. In the other order it would match nothing, and the old edges would then
  // pass for hand-written.
  if (auto d = execute(conn,
                       "DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN (SELECT "
                       "dst_id FROM memory_similarity_edges WHERE src_id = $1)",
                       source);
      !d)
    return mem_fail(std::move(d.error()));
  if (auto d = execute(conn, "DELETE FROM memory_similarity_edges WHERE src_id = $1", source); !d)
    return mem_fail(std::move(d.error()));
  for (const auto& [dst, t] : wanted) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const sql::Value pair[] = {sql::Value::integer(src), sql::Value::integer(dst)};
    // With the generated edges gone, a similar_to row still found for this pair has no record.
    // Skipping it also skips the record below, so a later sync will not delete it.
    auto manual = query(conn,
                        "SELECT 1 FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to' LIMIT 1",
                        pair);
    if (!manual) return mem_fail(std::move(manual.error()));
    if (manual->rows.size() > 0) continue;  // a hand-written edge stays as it is
    if (auto u = upsert_edge(conn, src, dst, EdgeKind::SimilarTo, t->evidence ? &*t->evidence : nullptr, t->weight);
        !u)
      return mem_fail(std::move(u.error()));
    // This record is what lets the next sync recognise the edge as generated and replace it.
    if (auto o = execute(conn, "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ($1, $2)", pair); !o)
      return mem_fail(std::move(o.error()));
    ++out.added;
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return out;
}

// Computes (1 + ln(1 + access_count)) * 2^(-age / 30 days), with both times in microseconds. An
// atom with 3 accesses created 30 days ago gets (1 + 1.386) * 0.5, about 1.19; an unread one
// created just now gets 1.
float evolve_importance(std::int64_t access_count, std::int64_t created_at, std::int64_t now) {
  std::int64_t age = 0;
  // If the subtraction overflows, the age saturates in the direction of the true difference
  // instead of wrapping to the opposite sign.
  if (__builtin_sub_overflow(now, created_at, &age))
    age = now < created_at ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  // A creation time in the future counts as age 0, so recency never exceeds 1.
  if (age < 0) age = 0;
  float x = static_cast<float>(age);
  x = x / 1000000.0f;
  x = x / 86400.0f;
  x = x * -0.6931472f;
  x = x / 30.0f;
  const float recency = std::exp(x);
  return (1.0f + std::log1p(static_cast<float>(access_count))) * recency;
}

// Takes the first acceptable hits in the order given, so the hits must arrive nearest first for
// the limit to keep the closest ones. With neighbors 0 the result is empty.
std::vector<SimilarityTarget> similarity_targets(std::span<const NeighbourHit> hits, std::int64_t src,
                                                 std::uint64_t neighbors, float max_distance) {
  std::vector<SimilarityTarget> out;
  for (const NeighbourHit& h : hits) {
    if (out.size() >= neighbors) break;
    // The source itself is skipped without using up a place. The negated comparison also rejects a
    // NaN distance, which a plain greater-than test would let through.
    if (h.id == src || !h.distance || !(*h.distance <= max_distance)) continue;
    // Maps distance to a weight in (0, 1]: 0 gives 1, 0.25 gives 0.8 and 1 gives 0.5. Slightly
    // negative distances are raised to 0, so the weight cannot pass 1.
    out.push_back({h.id, 1.0f / (1.0f + std::max(*h.distance, 0.0f)), std::nullopt});
  }
  return out;
}

namespace {

// Evolve's transaction: the edges, the policy and the score commit together.
MemResult<SimilaritySyncOutcome> upsert_similarity_policy(MemoryEngine& engine, sql::Connection& conn,
                                                          std::string_view region, const RegionHandle& handle,
                                                          std::int64_t atom_id,
                                                          std::span<const SimilarityTarget> targets,
                                                          const core::CancelToken* cancel, std::uint64_t neighbors,
                                                          float max_distance, float importance) {
  return run_transaction(conn, cancel, [&]() -> MemResult<SimilaritySyncOutcome> {
    auto synced = sync_similar_edges(engine, conn, region, handle, atom_id, targets, cancel, false);
    if (!synced) return synced;
    // The count is stored as a signed 64-bit integer, so anything above 2^63 - 1 is refused
    // instead of being cast to a negative number.
    if (neighbors > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail_invalid("similarity neighbor count is out of range");
    const sql::Value policy[] = {sql::Value::integer(handle.region_id), sql::Value::integer(atom_id),
                                 sql::Value::integer(static_cast<std::int64_t>(neighbors)),
                                 sql::Value::real(static_cast<double>(max_distance)), sql::Value::text("[]")};
    // A source atom has one policy row: evolving it again overwrites the limits of the previous
    // run.
    if (auto r = execute(conn,
                         "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) "
                         "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (src_id) DO UPDATE SET region_id = $1, neighbors = "
                         "$3, max_distance = $4, kinds = $5",
                         policy);
        !r)
      return mem_fail(std::move(r.error()));
    const sql::Value score[] = {sql::Value::real(static_cast<double>(importance)), sql::Value::integer(atom_id),
                                sql::Value::integer(handle.region_id)};
    if (auto r = execute(conn, fmt::format("UPDATE {} SET score = $1 WHERE id = $2 AND region_id = $3", handle.atom_table),
                         score);
        !r)
      return mem_fail(std::move(r.error()));
    return synced;
  });
}

}  // namespace

// Runs in three phases: read the source, search, then write under locks. The first phase closes
// its own connection and session before the search starts, so the search can open its own. With
// neighbors 0 the search still runs, but no targets come out of it and the atom's generated edges
// are removed.
MemResult<EvolveOutcome> evolve_with_search(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                            std::uint64_t neighbors, float max_distance,
                                            const NeighbourSearch& search) {
  if (!std::isfinite(max_distance) || max_distance < 0.0f)
    return fail_invalid("similarity distance ceiling must be finite and non-negative");
  database::DatabaseCore& db = *engine.db();
  if (auto c = check_cancel(db.active_cancel_token().get()); !c) return mem_fail(std::move(c.error()));
  auto write = preflight_region_write(engine, region);
  if (!write) return mem_fail(std::move(write.error()));
  const std::string& name = write->name;
  const RegionHandle* handle = &write->handle;
  const core::CancelToken* cancel = write->cancel();

  // The source, read without a transaction.
  auto source = [&]() -> MemResult<AtomVectorUsage> {
    auto conn = open_connection(engine);
    if (!conn) return mem_fail(std::move(conn.error()));
    EngineSessionGuard guard(db, cancel);
    if (auto w = guard.wait_status(); !w) return mem_fail(std::move(w.error()));
    if (auto v = handle->revalidate(engine, **conn, name, false); !v) {
      detach_stale_region_after_error(engine, name, handle->region_id, v.error(), guard);
      return mem_fail(std::move(v.error()));
    }
    if (handle->encrypted()) {
      auto read = read_atom_vector_and_usage(engine, **conn, name, *handle, atom_id);
      if (!read) detach_stale_region_after_error(engine, name, handle->region_id, read.error(), guard);
      return read;
    }
    // The pin is taken while the session guard is still held, leaving no gap between the two. A
    // plaintext read then goes on without the guard, whereas the encrypted branch above keeps it
    // until its read is done.
    auto read_pin = db.pin_region(handle->region_id);
    guard.release();
    return read_atom_vector_and_usage(engine, **conn, name, *handle, atom_id);
  }();
  if (!source) return mem_fail(std::move(source.error()));

  // One extra hit is requested because the source usually matches its own vector and is dropped
  // afterwards: for 5 neighbours, 6 are asked for. The largest value is kept as it is, since
  // adding 1 would wrap to 0.
  const std::uint64_t k = neighbors == std::numeric_limits<std::uint64_t>::max() ? neighbors : neighbors + 1;
  auto hits = search(name, *handle, source->vector, k, cancel);
  if (!hits) return mem_fail(std::move(hits.error()));
  const std::vector<SimilarityTarget> targets = similarity_targets(*hits, atom_id, neighbors, max_distance);
  const float importance = evolve_importance(source->access_count, source->created_at, now_micros());

  WritePhaseLocks locks(db, handle->encrypted(), true, cancel);
  if (!locks.status()) return mem_fail(locks.status().error());
  // Checked before the connection too: opening one under a tripped token
  // fails as a SQL error, not as the operation's cancellation.
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Happens before the transaction starts and is not part of it, so a failed write does not bring
  // the segment key back; the index then has to be rebuilt from a scan.
  if (handle->encrypted()) {
    db.content_epoch().fetch_add(1, std::memory_order_acq_rel);
    if (auto r = retire_sealed_ann_segment_key(db, **conn, handle->region_id, handle->atom_table, *locks.span()); !r)
      return mem_fail(std::move(r.error()));
  }
  auto synced = upsert_similarity_policy(engine, **conn, name, *handle, atom_id, targets, cancel, neighbors,
                                         max_distance, importance);
  // Closes the connection while the locks are still held, before either the failure path releases
  // them or the cache is dropped.
  conn->reset();
  if (!synced) {
    locks.release_after(engine, name, handle->region_id, &synced.error());
    return mem_fail(std::move(synced.error()));
  }
  // The in-memory index is dropped once the write has succeeded and under the same locks.
  if (locks.span() != nullptr) drop_sealed_cache(*handle, *locks.span());
  return EvolveOutcome{synced->added, importance};
}

// Adapts recall to the NeighbourSearch shape, passing on only ids and distances. A hit's distance
// may be absent; similarity_targets skips such hits.
MemResult<std::vector<NeighbourHit>> recall_neighbours(MemoryEngine& engine, std::string_view region,
                                                       std::span<const float> query, std::uint64_t k,
                                                       const core::CancelToken* cancel) {
  // Recall reads a pool of up to 4k candidates, written as a signed 64-bit
  // LIMIT; no region holds 2^61 atoms, so the cap changes no answer.
  constexpr std::uint64_t kLargestK = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 4;
  RecallQuery q;
  q.embedding = Embedding(query.begin(), query.end());
  // The cap is 2^61 - 1, and four times that is 2^63 - 4, which still fits the signed LIMIT.
  q.k = std::min(k, kLargestK);
  // Only the first fusion weight is non-zero, so the other three components add nothing to the
  // ranking.
  q.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
  auto hits = recall_core(engine, region, std::move(q), false, false, std::nullopt, cancel);
  if (!hits) return mem_fail(std::move(hits.error()));
  std::vector<NeighbourHit> out;
  out.reserve(hits->size());
  for (const ProtectedHit& h : *hits) out.push_back({h.hit().id, h.hit().distance});
  return out;
}

// The search callback ignores the handle it is given, because recall_neighbours works from the
// region name.
MemResult<EvolveOutcome> evolve(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                std::uint64_t neighbors, float max_distance) {
  return evolve_with_search(engine, region, atom_id, neighbors, max_distance,
                            [&engine](std::string_view name, const RegionHandle&, std::span<const float> query,
                                      std::uint64_t k, const core::CancelToken* cancel) {
                              return recall_neighbours(engine, name, query, k, cancel);
                            });
}

}  // namespace quorvel::mem
