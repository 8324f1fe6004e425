#include "mem/recall/sealed_recall.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ann/build_timer.h"
#include "database/database.h"
#include "mem/core/atom_delete.h"
#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/new_atom.h"
#include "mem/core/read_limits.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/recall/bm25.h"
#include "mem/sealed/sealed_ann.h"
#include "mem/sealed/sealed_segment.h"
#include "mem/write/edge_list.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"

namespace quorvel::mem {

namespace {

constexpr std::uint64_t kMinTarget = 4096;

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The ranking of one window and what it was ranked from.
struct WindowRanking {
  std::vector<SealedAnnCandidate> candidates;
  bool from_cache = false;
  AtomTableIdentity identity;
};

struct SearchArgs {
  const RecallQuery& query;
  std::span<const float> vector;
  std::uint64_t window;
  sql::Connection& conn;
  database::DatabaseCore& db;
  const RegionHandle& handle;
  std::int64_t high_water;
  const core::CancelToken* cancel;
};

MemResult<WindowRanking> search_entry(const SealedAnnIndexEntry& e, const SearchArgs& a) {
  auto c = search_sealed_ann_index(e, a.vector, a.query.kinds, a.window, a.conn, a.db, a.handle, a.high_water,
                                   a.cancel);
  if (!c) return mem_fail(std::move(c.error()));
  return WindowRanking{std::move(*c), true, e.table_identity};
}

// Stores `entry` (null empties the cache); the previous one is dropped once
// the session releases.
void store_entry(KeyLifecycleGuard& guard, std::shared_ptr<SealedAnnEntry> entry, EngineSessionGuard& session) {
  if (auto old = std::exchange(guard.cache(), std::move(entry))) session.defer(std::move(old));
}

// Whether a read may walk the whole region: not under a read budget, which
// pays for what the request materialises and not for every atom.
bool whole_region_reads_allowed() {
  return !sql::current_read_budget() && !current_read_budget(ReadStack::Scan);
}

// A fresh entry searched under a read hold. Otherwise, under the exclusive
// lock: an entry still current for the epoch and table takes in the atoms
// written since it last read the region, and is rebuilt from what it holds
// once they pass the newer-ids allowance; any other entry is replaced by one
// loaded from the persisted segment or built from a scan.
MemResult<WindowRanking> rank_window(MemoryEngine& engine, EngineSessionGuard& session, std::uint64_t epoch,
                                     const AtomTableIdentity& identity, const SearchArgs& a) {
  KeyLifecycleGuard& guard = *a.handle.key_guard;
  {
    auto hold = guard.lock_shared();
    if (const auto* e = sealed_entry_of(guard); e != nullptr && e->covered_id >= a.high_water &&
                                                sealed_entry_fresh(*e, epoch, identity, a.high_water))
      return search_entry(*e, a);
  }
  {
    auto lock = guard.lock_exclusive();
    auto current = require_atom_table(a.db, a.handle.atom_table);
    if (!current) return mem_fail(std::move(current.error()));
    SealedAnnIndexEntry* e = sealed_entry_of(guard);
    if (e != nullptr && sealed_entry_current(*e, epoch, *current)) {
      if (auto r = catch_up_sealed_entry(*e, a.conn, a.db, a.handle, a.high_water, a.cancel); !r)
        return mem_fail(std::move(r.error()));
      if (!sealed_entry_fresh(*e, epoch, *current, a.high_water)) {
        auto rebuilt = build_sealed_ann_entry(a.conn, a.db, engine.db(), a.handle, epoch, *current, std::nullopt,
                                              a.cancel);
        if (!rebuilt) {
          store_entry(guard, nullptr, session);
          return mem_fail(std::move(rebuilt.error()));
        }
        store_entry(guard, std::move(*rebuilt), session);
      }
    } else if (e == nullptr || !sealed_entry_fresh(*e, epoch, *current, a.high_water)) {
      auto loaded = load_sealed_ann_segment(a.conn, engine, a.handle, *current, epoch, a.cancel);
      if (!loaded) return mem_fail(std::move(loaded.error()));
      if (loaded->entry) {
        // The load opened no atom: the hits are filled beside the recalls
        // from now on, this one included.
        if (whole_region_reads_allowed()) start_background_hit_fill(loaded->entry, engine.db(), a.handle);
        store_entry(guard, std::move(loaded->entry), session);
      } else {
        std::optional<std::string> refusal = std::move(loaded->refusal);
        lock.unlock();
        if (refusal) {
          // Retiring writes (the key, the chunk table, the key record): the
          // write lock for that step only, not for the rebuild after it,
          // unless the caller holds it already (a similarity refresh).
          const bool had_write = session.holds_write();
          if (auto w = session.lock_write(a.cancel); !w) return mem_fail(std::move(w.error()));
          auto r = retire_sealed_ann_segment_key(a.db, a.conn, a.handle.region_id, a.handle.atom_table, session);
          if (!had_write) session.unlock_write();
          if (!r) return mem_fail(std::move(r.error()));
        }
        lock.lock();
        const std::uint64_t rebuilt_epoch = a.db.content_epoch().load(std::memory_order_acquire);
        auto rebuilt_identity = require_atom_table(a.db, a.handle.atom_table);
        if (!rebuilt_identity) return mem_fail(std::move(rebuilt_identity.error()));
        auto built = build_sealed_ann_entry(a.conn, a.db, engine.db(), a.handle, rebuilt_epoch, *rebuilt_identity,
                                            std::move(refusal), a.cancel);
        if (!built) return mem_fail(std::move(built.error()));
        store_entry(guard, std::move(*built), session);
      }
    }
  }
  auto hold = guard.lock_shared();
  const auto* e = sealed_entry_of(guard);
  if (e == nullptr) return WindowRanking{};
  return search_entry(*e, a);
}

// A loaded entry whose background fill gave up holds only part of its hits,
// and a window reads its misses at random. The next window ranked from it
// fills it instead, reading the region once in id order, so the windows
// after it open nothing.
void fill_loaded_entry(database::DatabaseCore& db, const RegionHandle& handle, const WindowRanking& ranking,
                       std::uint64_t epoch, sql::Connection& conn, const core::CancelToken* cancel) {
  if (!ranking.from_cache || !whole_region_reads_allowed()) return;
  KeyLifecycleGuard& guard = *handle.key_guard;
  auto due = [&](const SealedAnnIndexEntry* e) {
    return e != nullptr && !e->hits_filled && e->table_identity == ranking.identity && e->seal_epoch == epoch &&
           db.content_epoch().load(std::memory_order_acquire) == epoch;
  };
  {
    auto hold = guard.lock_shared();
    if (!due(sealed_entry_of(guard))) return;
  }
  auto lock = guard.lock_exclusive();
  if (SealedAnnIndexEntry* e = sealed_entry_of(guard); due(e)) fill_sealed_entry_hits(*e, conn, db, handle, cancel);
}

std::string placeholders(std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format("{}${}", i == 0 ? "" : ", ", from + i);
  return out;
}

// The candidates a live atom of the region supersedes (both keys live). The
// region's supersedes edges are read whole and matched against the
// candidates here: they are few, while a statement listing every candidate
// would cost far more than the edges it finds.
MemResult<std::unordered_set<std::int64_t>> superseded_among(sql::Connection& conn, database::DatabaseCore& db,
                                                             const RegionHandle& handle,
                                                             std::span<const SealedAnnCandidate> cands,
                                                             const core::CancelToken* cancel) {
  auto edges = supersedes_edges(conn, handle, now_micros(), cancel);
  if (!edges) return mem_fail(std::move(edges.error()));
  std::unordered_set<std::int64_t> out;
  if (edges->empty()) return out;
  std::unordered_set<std::int64_t> wanted;
  wanted.reserve(cands.size());
  for (const SealedAnnCandidate& c : cands) wanted.insert(c.id);
  std::vector<AtomKeyRef> refs;
  for (const SupersedesEdge& e : *edges) {
    if (!wanted.contains(e.dst)) continue;
    auto src_ref = decode_atom_key_ref(e.src, e.src_key_slot, e.src_key_gen);
    if (!src_ref) return mem_fail(std::move(src_ref.error()));
    auto dst_ref = decode_atom_key_ref(e.dst, e.dst_key_slot, e.dst_key_gen);
    if (!dst_ref) return mem_fail(std::move(dst_ref.error()));
    refs.push_back(*src_ref);
    refs.push_back(*dst_ref);
  }
  if (refs.empty()) return out;
  auto live = read_atom_key_slots(db, refs);
  if (!live) return mem_fail(std::move(live.error()));
  for (std::size_t i = 0; i + 1 < refs.size(); i += 2)
    if ((*live)[i] && (*live)[i + 1]) out.insert(refs[i + 1].atom_id);
  return out;
}

// Which of `cands` (by position) may go on to materialisation. A candidate
// the entry the window was ranked from holds was live when it was opened;
// while the content epoch has not moved since the entry was made, no key
// anywhere has been erased, so it needs no key read, and otherwise its key
// slot is read here. A candidate the entry does not hold is materialised
// from its row, which checks its key and expiry there: it is not read twice.
MemResult<std::vector<char>> live_key_flags(sql::Connection& conn, database::DatabaseCore& db,
                                            const RegionHandle& handle, std::span<const SealedAnnCandidate> cands,
                                            const WindowRanking& ranking) {
  std::vector<char> live(cands.size(), 1);
  if (!ranking.from_cache) return live;
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> at;
  {
    auto hold = handle.key_guard->lock_shared();
    const SealedAnnIndexEntry* e = sealed_entry_of(*handle.key_guard);
    const bool unchanged = e != nullptr && e->table_identity == ranking.identity &&
                           e->seal_epoch == db.content_epoch().load(std::memory_order_acquire);
    if (e == nullptr || unchanged) return live;
    for (std::size_t i = 0; i < cands.size(); ++i)
      if (e->hits.contains(cands[i].id)) {
        ids.push_back(cands[i].id);
        at.push_back(i);
      }
  }
  if (ids.empty()) return live;
  const sql::Value params[] = {sql::Value::integer(handle.region_id)};
  auto rows = query(conn,
                    fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                                handle.atom_table, join_ids(ids)),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  auto keys = read_live_atom_keys(rows->rows, db, 1, 2);
  if (!keys) return mem_fail(std::move(keys.error()));
  std::unordered_set<std::int64_t> found;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    auto id = value_as_i64(rows->rows.row(i)[0]);
    if (!id) return mem_fail(std::move(id.error()));
    if ((*keys)[i]) {
      found.insert(*id);
      crypto::zeroize_bytes((*keys)[i]->data(), (*keys)[i]->size());
    }
  }
  for (const std::size_t i : at)
    if (!found.contains(cands[i].id)) live[i] = 0;
  return live;
}

RecallCandidate candidate_of(const AtomHit& h, std::optional<float> distance) {
  RecallCandidate c;
  c.id = h.id;
  c.kind = h.kind;
  c.text = h.text;
  c.payload = h.payload;
  c.importance = h.importance;
  c.confidence = h.confidence;
  c.created_at = h.created_at;
  c.expires_at = h.expires_at;
  c.immutable = h.immutable;
  c.distance = distance;
  return c;
}

// Atoms newer than the index: read, opened, filtered and charged.
MemStatus materialise_misses(sql::Connection& conn, database::DatabaseCore& db, const RegionHandle& handle,
                             const RecallQuery& query_in, std::span<const SealedAnnCandidate> misses,
                             std::int64_t now, std::vector<RecallCandidate>& out, const core::CancelToken* cancel) {
  if (misses.empty()) return {};
  std::unordered_map<std::int64_t, std::optional<float>> rank;
  std::vector<sql::Value> params;
  for (const SealedAnnCandidate& c : misses) {
    rank.emplace(c.id, c.distance);
    params.push_back(sql::Value::integer(c.id));
  }
  params.push_back(sql::Value::timestamp(now));
  auto rows = query(conn,
                    fmt::format("SELECT {} FROM {} WHERE id IN ({}) AND (expires_at IS NULL OR expires_at > ${})",
                                kSealedScanColumns, handle.atom_table, placeholders(1, misses.size()),
                                misses.size() + 1),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  auto keys = read_live_atom_keys(rows->rows, db, 8, 9);
  if (!keys) return mem_fail(std::move(keys.error()));
  // Opening is pure CPU: the live rows are opened together first, then
  // walked in order as before, so the first failure met is the one a walk
  // opening them one at a time would meet.
  constexpr std::size_t kNotOpened = std::numeric_limits<std::size_t>::max();
  std::vector<SealedOpenJob> jobs;
  std::vector<std::size_t> job_of(rows->rows.size(), kNotOpened);
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    if (!(*keys)[i]) continue;
    const auto row = rows->rows.row(i);
    auto id = value_as_i64(row[0]);
    if (!id || !row[2].is(sql::ValueKind::Blob)) continue;
    job_of[i] = jobs.size();
    jobs.push_back({static_cast<std::uint64_t>(*id), &*(*keys)[i], row[2].as_bytes()});
  }
  OpenedAtomBatch opened_rows = open_sealed_atoms(*handle.atom_wrap_key, jobs, cancel);
  MemStatus status;
  for (std::size_t i = 0; i < rows->rows.size() && status; ++i) {
    if (auto c = check_cancel(cancel); !c) {
      status = c;
      break;
    }
    if (!(*keys)[i]) continue;
    const auto row = rows->rows.row(i);
    auto step = [&]() -> MemStatus {
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      auto kind = value_as_text(row[1]);
      if (!kind) return mem_fail(std::move(kind.error()));
      auto fields = decode_stored_atom_fields(row, kSealedScanFields);
      if (!fields) return mem_fail(std::move(fields.error()));
      if (!row[2].is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", row[2].debug()));
      auto& opened = opened_rows.atoms[job_of[i]];
      if (!opened) return mem_fail(std::move(opened.error()));
      if (query_in.payload_filter && !json_contains(opened->payload, *query_in.payload_filter)) {
        wipe_json(opened->payload);
        return {};
      }
      if (auto c = charge_read_budget(ReadStack::Scan, kind->size(), opened->text.size(), opened->payload); !c) {
        wipe_json(opened->payload);
        return c;
      }
      auto it = rank.find(*id);
      AtomHit h = stored_atom_hit(*id, *kind, as_string_view(opened->text), std::move(opened->payload), *fields);
      out.push_back(candidate_of(h, it == rank.end() ? std::nullopt : it->second));
      wipe_hit(h);
      return {};
    };
    status = step();
  }
  for (auto& k : *keys)
    if (k) crypto::zeroize_bytes(k->data(), k->size());
  return status;
}

}  // namespace

MemResult<SealedWindow> sealed_window_candidates(MemoryEngine& engine, const RegionHandle& handle,
                                                 const RecallQuery& query, std::span<const float> vector,
                                                 sql::Connection& conn, EngineSessionGuard& guard,
                                                 std::uint64_t window, const core::CancelToken* cancel) {
  if (!handle.encrypted()) return fail_invalid("sealed_window_candidates on plaintext region");
  database::DatabaseCore& db = *engine.db();
  const std::uint64_t epoch = db.content_epoch().load(std::memory_order_acquire);
  const std::int64_t high_water = handle.high_water->load(std::memory_order_acquire);
  auto identity = require_atom_table(db, handle.atom_table);
  if (!identity) return mem_fail(std::move(identity.error()));
  const SearchArgs args{query, vector, window, conn, db, handle, high_water, cancel};
  ann::BuildTimer timer("sealed window");
  auto ranking = rank_window(engine, guard, epoch, *identity, args);
  if (!ranking) return mem_fail(std::move(ranking.error()));
  timer.mark("rank (cache, load, search)");
  std::vector<SealedAnnCandidate> cands = std::move(ranking->candidates);
  const bool exhausted = cands.size() < window;
  SealedWindow out;
  out.exhausted = exhausted;
  if (cands.empty()) return out;
  fill_loaded_entry(db, handle, *ranking, epoch, conn, cancel);
  timer.mark("fill loaded entry");

  if (!query.include_superseded) {
    auto superseded = superseded_among(conn, db, handle, cands, cancel);
    if (!superseded) return mem_fail(std::move(superseded.error()));
    std::erase_if(cands, [&](const SealedAnnCandidate& c) { return superseded->contains(c.id); });
    if (cands.empty()) return out;
  }
  {
    auto live = live_key_flags(conn, db, handle, cands, *ranking);
    if (!live) return mem_fail(std::move(live.error()));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cands.size(); ++i)
      if ((*live)[i]) cands[kept++] = cands[i];
    cands.resize(kept);
  }
  timer.mark("superseded+live keys");

  const std::int64_t now = now_micros();
  std::vector<SealedAnnCandidate> misses;
  {
    KeyLifecycleGuard& cache = *handle.key_guard;
    auto hold = cache.lock_shared();
    const SealedAnnIndexEntry* e = sealed_entry_of(cache);
    if ((e == nullptr && ranking->from_cache) ||
        (e != nullptr && (!ranking->from_cache || !(e->table_identity == ranking->identity))))
      return fail_invalid(fmt::format(
          "atom table '{}' changed between sealed ranking and materialization; retry", handle.atom_table));
    // The hits are found first, then copied: the lookups do not wait on one
    // another, and each copy finds the next hits' texts already on their way.
    std::vector<std::optional<SealedHitStore::View>> found(cands.size());
    if (e != nullptr)
      for (std::size_t i = 0; i < cands.size(); ++i) found[i] = e->hits.find(cands[i].id);
    constexpr std::size_t kAhead = 4;
    auto prefetch = [&](std::size_t i) {
      if (i < found.size() && found[i]) __builtin_prefetch(found[i]->kind.data());
    };
    for (std::size_t i = 0; i < kAhead; ++i) prefetch(i);
    for (std::size_t i = 0; i < cands.size(); ++i) {
      const SealedAnnCandidate& c = cands[i];
      if (auto x = check_cancel(cancel); !x) return mem_fail(std::move(x.error()));
      prefetch(i + kAhead);
      if (!found[i]) {
        misses.push_back(c);
        continue;
      }
      const SealedHitStore::View& h = *found[i];
      if (h.fields->expires_at && *h.fields->expires_at <= now) continue;
      auto candidate = sealed_hit_candidate(c.id, h, c.distance);
      if (!candidate) return mem_fail(std::move(candidate.error()));
      if (query.payload_filter && !json_contains(candidate->payload, *query.payload_filter)) continue;
      if (auto r = charge_read_budget_bytes(ReadStack::Scan, h.bytes); !r) return mem_fail(std::move(r.error()));
      out.candidates.push_back(std::move(*candidate));
    }
  }
  const std::size_t from_cache = out.candidates.size();
  timer.mark("hits");
  if (auto r = materialise_misses(conn, db, handle, query, misses, now, out.candidates, cancel); !r)
    return mem_fail(std::move(r.error()));
  timer.mark("misses");
  if (ranking->from_cache) {
    auto after = require_atom_table(db, handle.atom_table);
    if (!after) return mem_fail(std::move(after.error()));
    if (!(*after == ranking->identity)) {
      {
        auto lock = handle.key_guard->lock_exclusive();
        const SealedAnnIndexEntry* e = sealed_entry_of(*handle.key_guard);
        if (e != nullptr && e->table_identity == ranking->identity) store_entry(*handle.key_guard, nullptr, guard);
      }
      return fail_invalid(fmt::format("atom table '{}' changed during sealed recall; retry", handle.atom_table));
    }
    // Indexed atoms opened here (an entry loaded from a persisted segment
    // and not filled, under a read budget) are kept, while nothing has
    // changed since.
    if (out.candidates.size() > from_cache) {
      auto lock = handle.key_guard->lock_exclusive();
      SealedAnnIndexEntry* e = sealed_entry_of(*handle.key_guard);
      if (e != nullptr && e->table_identity == ranking->identity &&
          e->seal_epoch == db.content_epoch().load(std::memory_order_acquire) && e->seal_epoch == epoch)
        keep_opened_hits(*e, std::span(out.candidates).subspan(from_cache));
    }
  }
  if (auto x = check_cancel(cancel); !x) return mem_fail(std::move(x.error()));
  return out;
}

MemResult<std::vector<RecallCandidate>> sealed_recall_candidates(MemoryEngine& engine, const RegionHandle& handle,
                                                                 const RecallQuery& query,
                                                                 std::span<const float> vector,
                                                                 sql::Connection& conn, EngineSessionGuard& guard,
                                                                 std::uint64_t target,
                                                                 const core::CancelToken* cancel) {
  std::uint64_t window = std::max({std::uint64_t{64}, target, mul_sat(8, query.k)});
  std::vector<RecallCandidate> cands;
  while (true) {
    auto w = sealed_window_candidates(engine, handle, query, vector, conn, guard, window, cancel);
    if (!w) return mem_fail(std::move(w.error()));
    if (w->exhausted || w->candidates.size() >= target) {
      cands = std::move(w->candidates);
      break;
    }
    window = window >= (std::uint64_t{1} << 63) ? std::numeric_limits<std::uint64_t>::max() : window * 2;
  }
  auto before = [](const RecallCandidate& a, const RecallCandidate& b) {
    if (a.distance && b.distance) {
      if (*a.distance < *b.distance) return true;
      if (*b.distance < *a.distance) return false;
      return a.id < b.id;
    }
    if (a.distance || b.distance) return a.distance.has_value();
    return a.id < b.id;
  };
  // The index hands its hits over nearest first, so the pool is mostly in
  // order already; a stable sort of a sorted pool would only move it.
  if (!std::is_sorted(cands.begin(), cands.end(), before)) std::stable_sort(cands.begin(), cands.end(), before);
  if (cands.size() > target) cands.resize(static_cast<std::size_t>(target));
  auto terms = keyword_query_terms(query.text);
  if (!terms) return mem_fail(std::move(terms.error()));
  if (auto r = score_keywords_bm25(cands, *terms, cancel); !r) return mem_fail(std::move(r.error()));
  if (auto x = check_cancel(cancel); !x) return mem_fail(std::move(x.error()));
  return cands;
}

MemResult<std::vector<RecallCandidate>> with_live_sealed_read(MemoryEngine& engine, std::string_view region,
                                                              const RegionHandle& handle, const RecallQuery& query,
                                                              std::span<const float> vector,
                                                              const core::CancelToken* cancel) {
  if (!handle.encrypted()) return fail_invalid("with_live_sealed_read on plaintext region");
  EngineSessionGuard guard(*engine.db());
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  if (auto r = handle.revalidate(engine, **conn, region, false); !r) {
    detach_stale_region_after_error(engine, region, handle.region_id, r.error(), guard);
    return mem_fail(std::move(r.error()));
  }
  const std::uint64_t target = std::max(kMinTarget, mul_sat(4, query.k));
  auto out = sealed_recall_candidates(engine, handle, query, vector, **conn, guard, target, cancel);
  conn->reset();
  if (!out) detach_stale_region_after_error(engine, region, handle.region_id, out.error(), guard);
  return out;
}

}  // namespace quorvel::mem
