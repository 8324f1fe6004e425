/*
 * Stores new atoms and supplies the parts of a write that other code can share: locks, pending key
 * slots, row insertion and upkeep of the sealed index. remember and remember_with_edges differ in
 * the edge step they hand to remember_one, which validates and embeds before taking locks, then
 * allocates an id, inserts the row and adds edges in one transaction. In an encrypted region each
 * new key slot is noted in PendingAtomKeys and tombstoned unless the commit succeeds and disarm is
 * called. After the commit the index is restamped to the new content epoch or dropped, and only
 * then are the locks released.
 */
#include "mem/write/remember.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/live_atoms.h"
#include "mem/core/registry.h"
#include "mem/core/statement.h"
#include "mem/sealed/sealed_ann.h"

namespace quorvel::mem {

// ---------------------------------------------------------------------------
// Pending key slots and the write-phase locks

PendingAtomKeys::PendingAtomKeys(database::DatabaseCore& db, std::size_t capacity, EngineSessionGuard* span)
    : db_(db), span_(span) {
  // Reserving up front means that noting a slot just allocated needs no further memory, as long as
  // no more than `capacity` are pushed.
  entries_.reserve(capacity);
}

// The last resort for an exit that reached neither disarm nor fail_write, such as an exception. A
// destructor cannot report an error, so the result is discarded.
PendingAtomKeys::~PendingAtomKeys() {
  if (armed_ && !entries_.empty() && span_ != nullptr) (void)db_.tombstone_batch(span_->deferred(), entries_);
}

MemError PendingAtomKeys::fail_write(MemError error) {
  // Disarmed first, so that the destructor does not tombstone the same slots a second time.
  armed_ = false;
  if (entries_.empty() || span_ == nullptr) return error;
  auto erased = db_.tombstone_batch(span_->deferred(), entries_);
  if (erased) return error;
  // The joined error is of the invalid kind and carries the first error only as text, so later
  // tests on its kind no longer see the original kind.
  return MemError::invalid(
      fmt::format("{}; additionally failed to tombstone pending atom keys: {}", error.text(), erased.error().text()));
}

// Session with write takes the guard and then its write lock; session alone takes just the guard;
// write alone takes the memory write mutex; neither takes nothing. Callers must look at the status
// before going on, because a wait can be cancelled.
WritePhaseLocks::WritePhaseLocks(database::DatabaseCore& db, bool session, bool write,
                                 const core::CancelToken* cancel)
    : db_(db) {
  if (session) {
    guard_.emplace(db, cancel);
    status_ = guard_->wait_status();
    if (status_ && write) status_ = guard_->lock_write(cancel);
    // A failed wait or write lock gives the session back at once, so a failed object holds no
    // guard.
    if (!status_) guard_.reset();
  } else if (write) {
    status_ = lock_unless_cancelled(write_, db.memory_write_mutex(), cancel);
  }
}

// Each part is tested before it is let go, so a second call does nothing.
void WritePhaseLocks::release() {
  if (write_.owns_lock()) write_.unlock();
  if (guard_) guard_.reset();
}

void WritePhaseLocks::release_after(MemoryEngine& engine, std::string_view region, std::int64_t region_id,
                                    const MemError* error) {
  if (error == nullptr) return release();
  if (guard_) {
    // The session is already held here, so detaching happens under it, before the release.
    detach_stale_region_after_error(engine, region, region_id, *error, *guard_);
    return release();
  }
  // The write mutex is let go before a session guard is opened. The session road takes the session
  // first and the write lock second, so waiting for the session with the mutex in hand would
  // reverse that order and could deadlock.
  release();
  // Only these two kinds say that the region itself is gone; for other errors no session guard is
  // opened.
  if (error->is(MemError::Kind::RegionNotFound) || error->is(MemError::Kind::RegionForgotten)) {
    EngineSessionGuard guard(db_);
    detach_stale_region_after_error(engine, region, region_id, *error, guard);
  }
}

// The order matters: slots are tombstoned while the session is still held, the connection is
// returned next, and the locks go last. Use the returned error, since a failed tombstone adds to
// it.
MemError abandon_write(MemoryEngine& engine, const RegionWrite& write, PendingAtomKeys& pending,
                       ConnectionPtr& conn, WritePhaseLocks& locks, MemError error) {
  error = pending.fail_write(std::move(error));
  conn.reset();
  locks.release_after(engine, write.name, write.handle.region_id, &error);
  return error;
}

// ---------------------------------------------------------------------------
// Preparing and inserting one atom

MemStatus check_new_atom(std::string_view region, const RegionHandle& handle, const NewAtom& atom) {
  // A missing embedding passes, because there is no vector to measure yet; prepare_atom checks the
  // one the embedder makes.
  if (auto v = validate_new_atom(atom); !v) return v;
  if (atom.embedding)
    return check_embedding_in_range(region, handle.dim, *atom.embedding, "passage", VectorOrigin::Caller);
  return {};
}

// A missing created_at becomes the present moment, and a missing expires_at becomes SQL null,
// meaning the atom does not expire. The immutable flag is stored as 1 or 0 because the queries
// compare it with 0.
PreparedAtom prepare_row(const NewAtom& atom, std::vector<float> embedding) {
  return PreparedAtom{std::move(embedding), compact_json(atom.payload),
                      sql::Value::timestamp(atom.created_at.value_or(now_micros())),
                      atom.expires_at ? sql::Value::timestamp(*atom.expires_at) : sql::Value::null(),
                      atom.immutable ? 1 : 0};
}

MemResult<PreparedAtom> prepare_atom(const RegionHandle& handle, std::string_view region, const NewAtom& atom,
                                     const core::CancelToken* cancel) {
  // Validation comes first, so a bad atom costs no embedder call.
  if (auto v = validate_new_atom(atom); !v) return mem_fail(std::move(v.error()));
  std::vector<float> embedding;
  if (atom.embedding) {
    embedding = *atom.embedding;
  } else {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const std::string_view texts[] = {atom.text};
    auto vectors = handle.embedder->embed_with_cancel(texts, cancel);
    // Tested before the embedder's own error, so that a cancelled call is reported as cancelled
    // and not as an embedding failure.
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    if (!vectors) return mem_fail(MemError::from_embed_call(std::move(vectors.error())));
    // Guards the front() below, which needs at least one element.
    if (vectors->empty()) return fail_invalid("embedder returned no vector");
    embedding = std::move(vectors->front());
  }
  // Both sources of the vector go through the same check; the origin tells it whether the caller
  // or the engine supplied the values.
  if (auto f = check_embedding_in_range(region, handle.dim, embedding, "passage",
                                        atom.embedding ? VectorOrigin::Caller : VectorOrigin::Engine);
      !f)
    return mem_fail(std::move(f.error()));
  return prepare_row(atom, std::move(embedding));
}

// Kind, score, confidence and the timestamps stay in readable columns; vector, text and payload
// are only in the sealed bytes.
MemStatus insert_sealed_atom_row(sql::Connection& conn, std::string_view atom_table, std::int64_t id,
                                 std::int64_t region_id, float score, float confidence, std::string_view kind,
                                 std::span<const std::uint8_t> sealed, std::uint32_t slot, std::uint64_t generation,
                                 std::int64_t immutable, const sql::Value& created_at, const sql::Value& expires_at) {
  // SQL integers are signed. A generation of 9223372036854775808, one above the limit, would turn
  // negative in the cast below, so it is refused before that.
  if (generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail_invalid(fmt::format("{} key generation {} cannot be represented in SQL metadata", "atom", generation));
  const sql::Value params[] = {sql::Value::integer(id),
                               sql::Value::integer(region_id),
                               sql::Value::text(kind),
                               sql::Value::blob(sealed),
                               sql::Value::integer(slot),
                               sql::Value::integer(static_cast<std::int64_t>(generation)),
                               sql::Value::real(static_cast<double>(score)),
                               sql::Value::real(static_cast<double>(confidence)),
                               sql::Value::integer(immutable),
                               created_at,
                               expires_at};
  auto r = execute(conn,
                   fmt::format("INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, score, confidence, "
                               "access_count, immutable, created_at, accessed_at, expires_at) VALUES ($1, $2, $3, $4, "
                               "$5, $6, $7, $8, 0, $9, $10, CURRENT_TIMESTAMP, $11)",
                               atom_table),
                   params);
  if (!r) return mem_fail(std::move(r.error()));
  return {};
}

namespace {

// The plaintext counterpart of insert_sealed_atom_row: embedding, payload and text have columns of
// their own, and there is no key slot or generation.
MemStatus insert_plaintext_atom_row(sql::Connection& conn, const RegionHandle& handle, std::int64_t id,
                                    const NewAtom& atom, std::span<const float> embedding,
                                    std::string_view payload_json, const sql::Value& created_at,
                                    const sql::Value& expires_at, std::int64_t immutable) {
  const sql::Value params[] = {sql::Value::integer(id),
                               sql::Value::integer(handle.region_id),
                               sql::Value::text(atom.kind),
                               sql::Value::vector(embedding),
                               sql::Value::text(payload_json),
                               sql::Value::text(atom.text),
                               sql::Value::real(static_cast<double>(atom.score)),
                               sql::Value::real(static_cast<double>(atom.confidence)),
                               sql::Value::integer(immutable),
                               created_at,
                               expires_at};
  auto r = execute(conn,
                   fmt::format("INSERT INTO {} (id, region_id, kind, embedding, payload, text_content, score, "
                               "confidence, access_count, immutable, created_at, accessed_at, expires_at) VALUES ($1, "
                               "$2, $3, $4, $5, $6, $7, $8, 0, $9, $10, CURRENT_TIMESTAMP, $11)",
                               handle.atom_table),
                   params);
  if (!r) return mem_fail(std::move(r.error()));
  return {};
}

// Without a span PendingAtomKeys cannot tombstone anything, so a slot allocated for a failed write
// would have no cleanup.
MemStatus require_span(const PendingAtomKeys& pending) {
  if (!pending.has_span()) return fail_invalid("atom key slots are allocated only under the engine session lock");
  return {};
}

}  // namespace

// Needs an id that is already allocated, because sealing and slot allocation both take it. The
// plaintext branch leaves `pending` untouched.
MemStatus insert_atom(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle, std::int64_t id,
                      const PreparedAtom& prepared, const NewAtom& atom, PendingAtomKeys& pending) {
  if (!handle.encrypted())
    return insert_plaintext_atom_row(conn, handle, id, atom, prepared.embedding, prepared.payload_json,
                                     prepared.created_at, prepared.expires_at, prepared.immutable);
  if (auto s = require_span(pending); !s) return s;
  auto sealed = seal_new_atom(*handle.atom_wrap_key, static_cast<std::uint64_t>(id), prepared.embedding, atom.text,
                              prepared.payload_json);
  if (!sealed) return mem_fail(std::move(sealed.error()));
  auto slot = db.allocate_atom_key(id, sealed->wrapped_key);
  if (!slot) return fail_db(std::move(slot.error()));
  // Noted straight after the allocation and before the INSERT, so that a failed INSERT or COMMIT
  // still leads to its tombstone.
  pending.push({id, slot->first, slot->second});
  return insert_sealed_atom_row(conn, handle.atom_table, id, handle.region_id, atom.score, atom.confidence, atom.kind,
                                sealed->blob, slot->first, slot->second, prepared.immutable, prepared.created_at,
                                prepared.expires_at);
}

// Each edge runs from the new atom to its source, with weight 1 and the same evidence, which may
// be null. An error part way leaves the earlier edges for the caller's transaction to roll back.
MemStatus link_derived_sources(sql::Connection& conn, std::int64_t id, std::span<const std::int64_t> sources,
                               const sql::JsonValue* evidence) {
  for (std::int64_t source : sources) {
    // An atom derived from itself would be a cycle of one step.
    if (source == id) return mem_fail(MemError::link_cycle(id, id));
    if (auto e = upsert_edge(conn, id, source, EdgeKind::DerivedFrom, evidence, 1.0f); !e) return e;
  }
  return {};
}

// Moves the epoch on and takes the cached index with it. At epoch 41 the cache is asked to step
// from 41 to 42; if it declines or is of a kind that cannot be restamped, it is dropped, so no
// cache stays behind at the old epoch. Plaintext regions return before the epoch changes.
void restamp_sealed_cache(database::DatabaseCore& db, const RegionHandle& handle, EngineSessionGuard& guard) {
  if (!handle.encrypted()) return;
  const std::uint64_t before = db.content_epoch().fetch_add(1, std::memory_order_acq_rel);
  {
    auto lock = handle.key_guard->lock_exclusive();
    const std::shared_ptr<SealedAnnEntry>& cache = handle.key_guard->cache();
    // Nothing is cached, so the epoch change alone is enough.
    if (!cache) return;
    auto* follower = dynamic_cast<RestampableSealedCache*>(cache.get());
    if (follower != nullptr && follower->restamp(before, before + 1)) return;
  }
  drop_sealed_cache(handle, guard);
}

// The limit is inclusive: a batch of exactly kNewerIdsAllowance atoms still keeps the index, and
// one more drops it.
bool sealed_index_follows(std::size_t inserted) noexcept {
  return inserted <= static_cast<std::size_t>(kNewerIdsAllowance);
}

// Either branch advances the epoch once for an encrypted region and does nothing for a plaintext
// one, so the caller must not advance it again for the same write.
void follow_sealed_inserts(database::DatabaseCore& db, const RegionHandle& handle, EngineSessionGuard& guard,
                           std::size_t inserted) {
  if (sealed_index_follows(inserted))
    restamp_sealed_cache(db, handle, guard);
  else
    drop_sealed_cache_after_write(db, handle, guard);
}

// Leaves the epoch alone, so a caller that needs it advanced does that itself. The cache is handed
// to the session guard instead of being destroyed here.
void drop_sealed_cache(const RegionHandle& handle, EngineSessionGuard& guard) {
  // A plaintext region's guard holds what its recall keeps of its atoms:
  // dropped as well, so that no erased atom's text stays behind.
  if (auto taken = handle.key_guard->take_cache()) guard.defer(std::move(taken));
}

// Unlike drop_sealed_cache, this leaves a plaintext region's cache in place.
void drop_sealed_cache_after_write(database::DatabaseCore& db, const RegionHandle& handle, EngineSessionGuard& guard) {
  if (!handle.encrypted()) return;
  db.content_epoch().fetch_add(1, std::memory_order_acq_rel);
  drop_sealed_cache(handle, guard);
}

// ---------------------------------------------------------------------------
// remember

namespace {

// The road of one atom: preflight, preparation, then one transaction that
// inserts it and runs `after_insert` (its edges) before COMMIT.
template <class AfterInsert>
MemResult<std::int64_t> remember_one(MemoryEngine& engine, std::string_view region, const NewAtom& atom,
                                     std::span<const std::int64_t> must_be_live, AfterInsert&& after_insert) {
  database::DatabaseCore& db = *engine.db();
  auto write = preflight_region_write(engine, region);
  if (!write) return mem_fail(std::move(write.error()));
  const std::string& name = write->name;
  // `name`, `handle` and `cancel` all come from `write`, which must therefore stay alive until the
  // end of the function.
  const RegionHandle* handle = &write->handle;
  const core::CancelToken* cancel = write->cancel();
  // Done before any lock is taken, since an embedder call can be slow and would otherwise hold up
  // other writers.
  auto prepared = prepare_atom(*handle, name, atom, cancel);
  if (!prepared) return mem_fail(std::move(prepared.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));

  // A session is asked for only when the region is encrypted, because only then are key slots
  // allocated.
  WritePhaseLocks locks(db, handle->encrypted(), true, cancel);
  if (!locks.status()) return mem_fail(locks.status().error());
  // Declared after `locks`, so it is destroyed first: if its destructor has to tombstone a slot,
  // the span it uses still exists.
  PendingAtomKeys pending(db, 1, locks.span());
  auto id = run_transaction(**conn, cancel, [&]() -> MemResult<std::int64_t> {
    // The region was looked up before the embedding, with no lock held, so it is checked again now
    // that the locks are in place.
    if (auto r = write->recheck_at_write_start(engine, **conn); !r) return mem_fail(std::move(r.error()));
    // Checked in the transaction that writes the edges and before an id is taken, so a dead target
    // ends the write early.
    if (auto l = require_live_atoms(db, **conn, *handle, name, must_be_live); !l) return mem_fail(std::move(l.error()));
    auto first = allocate_id_range(**conn, "next_atom_id", 1);
    if (!first) return first;
    if (auto r = insert_atom(db, **conn, *handle, *first, *prepared, atom, pending); !r)
      return mem_fail(std::move(r.error()));
    if (auto e = after_insert(**conn, *handle, name, *first, cancel); !e) return mem_fail(std::move(e.error()));
    return first;
  });
  if (!id) return mem_fail(abandon_write(engine, *write, pending, *conn, locks, std::move(id.error())));
  // Only after the commit: disarming earlier would leave the slot without cleanup if the COMMIT
  // failed.
  pending.disarm();
  // Raised after the commit, so an id that was rolled back does not count.
  handle->raise_high_water(*id);
  // Runs while the session is still held. A plaintext region has no span and skips this step.
  if (locks.span() != nullptr) restamp_sealed_cache(db, *handle, *locks.span());
  locks.release();
  return id;
}

}  // namespace

MemResult<std::int64_t> remember(MemoryEngine& engine, std::string_view region, const NewAtom& atom,
                                 std::span<const std::int64_t> sources, const sql::JsonValue* evidence) {
  // Sources 5, 3, 5 become 3, 5, so each is checked and linked once. The same list serves both
  // steps, so no edge goes to an unchecked atom.
  const std::vector<std::int64_t> sorted = sorted_unique_ids(sources);
  return remember_one(engine, region, atom, sorted,
                      [&](sql::Connection& conn, const RegionHandle&, const std::string&, std::int64_t id,
                          const core::CancelToken*) { return link_derived_sources(conn, id, sorted, evidence); });
}

MemResult<std::int64_t> remember_with_edges(MemoryEngine& engine, std::string_view region, const NewAtom& atom,
                                            std::span<const EdgeFromNewAtom> edges) {
  std::vector<std::int64_t> targets;
  for (const EdgeFromNewAtom& e : edges) {
    // NaN and infinities are refused before the region is looked up or the embedder is called.
    if (!std::isfinite(e.weight)) return fail_invalid("edge weight must be finite");
    targets.push_back(e.dst);
  }
  // Duplicates go only from the list to be checked. Two edges to atom 9 give one liveness check
  // but still two upserts below, which may differ in kind, weight or evidence.
  targets = sorted_unique_ids(targets);
  // Nothing leads to a new atom yet, so edges leaving it close no cycle.
  return remember_one(engine, region, atom, targets,
                      [&](sql::Connection& conn, const RegionHandle&, const std::string&, std::int64_t id,
                          const core::CancelToken*) -> MemStatus {
                        // Edges are written in input order, and the first failure ends the loop;
                        // the error then rolls back the atom along with the edges already written.
                        for (const EdgeFromNewAtom& e : edges)
                          if (auto u = upsert_edge(conn, id, e.dst, e.kind, e.evidence ? &*e.evidence : nullptr,
                                                   e.weight);
                              !u)
                            return u;
                        return {};
                      });
}

}  // namespace quorvel::mem
