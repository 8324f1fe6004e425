// Remembering a list of atoms: one embedder call, one id range, one key-store
// allocation for a sealed batch, one transaction.
#include <cmath>

#include <fmt/format.h>

#include "mem/core/atom_delete.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/live_atoms.h"
#include "mem/core/registry.h"
#include "mem/core/statement.h"
#include "mem/write/payload_update.h"
#include "mem/write/remember.h"

namespace quorvel::mem {

// Returns one vector per atom, in atom order. The first pass validates the whole list and collects
// the texts that need a vector, so a bad atom late in the list fails the call before the embedder
// runs. The second pass merges supplied and computed vectors. With A (text), B (own vector) and C
// (text), the embedder gets {A, C}; A takes computed[0], B its own vector and C computed[1].
MemResult<std::vector<std::vector<float>>> embed_passages(std::string_view region, const RegionHandle& handle,
                                                          std::span<const NewAtom> atoms,
                                                          const core::CancelToken* cancel) {
  std::vector<std::string_view> texts;
  for (const NewAtom& a : atoms) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    if (auto v = validate_new_atom(a); !v) return mem_fail(std::move(v.error()));
    if (!a.embedding) texts.push_back(a.text);
  }
  std::vector<Embedding> computed;
  if (!texts.empty()) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto vectors = handle.embedder->embed_with_cancel(texts, cancel);
    // Tested before the embedder's own result, so a call cut short by cancellation is reported as
    // cancelled and not as an embedder error.
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    if (!vectors) return mem_fail(MemError::from_embed_call(std::move(vectors.error())));
    // The merge below indexes `computed` without a bounds check and relies on this count.
    if (vectors->size() != texts.size())
      return fail_invalid(fmt::format("embedder returned {} vectors for {} texts", vectors->size(), texts.size()));
    computed = std::move(*vectors);
  }
  std::vector<std::vector<float>> out;
  out.reserve(atoms.size());
  std::size_t next = 0;
  for (const NewAtom& a : atoms) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // `next` moves only for atoms without a vector, which keeps it in step with the order the
    // texts were collected in. A supplied vector is copied because the atoms are const.
    out.push_back(a.embedding ? *a.embedding : std::move(computed[next++]));
    if (auto f = check_embedding_in_range(region, handle.dim, out.back(), "passage",
                                          a.embedding ? VectorOrigin::Caller : VectorOrigin::Engine);
        !f)
      return mem_fail(std::move(f.error()));
  }
  return out;
}

// `atoms` and `vectors` run in parallel: entry i of both becomes the row with ids[i]. A failure
// partway leaves earlier rows in the open transaction and allocated slots in `pending`; undoing
// both is the caller's part, as write_atom_group does through run_transaction and abandon_write.
MemResult<std::vector<std::int64_t>> insert_atoms(database::DatabaseCore& db, sql::Connection& conn,
                                                  const RegionHandle& handle, std::span<const NewAtom* const> atoms,
                                                  std::span<const std::vector<float>* const> vectors,
                                                  PendingAtomKeys& pending, const core::CancelToken* cancel) {
  const auto count = static_cast<std::int64_t>(atoms.size());
  auto first = allocate_id_range(conn, "next_atom_id", count);
  if (!first) return mem_fail(std::move(first.error()));
  std::vector<std::int64_t> ids(atoms.size());
  // If the range starts at 41, three atoms get 41, 42 and 43.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = *first + static_cast<std::int64_t>(i);

  if (!handle.encrypted()) {
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      const PreparedAtom p = prepare_row(*atoms[i], *vectors[i]);
      if (auto r = insert_atom(db, conn, handle, ids[i], p, *atoms[i], pending); !r)
        return mem_fail(std::move(r.error()));
    }
  } else {
    // Refused before anything is sealed, since slots allocated without the session guard would
    // fall outside the lifecycle span.
    if (!pending.has_span()) return fail_invalid("atom key slots are allocated only under the engine session lock");
    // Rows without their vectors: the vectors go into the sealed blobs.
    std::vector<PreparedAtom> rows;
    std::vector<std::vector<std::uint8_t>> blobs;
    std::vector<std::pair<std::int64_t, crypto::WrappedKey>> keys;
    rows.reserve(atoms.size());
    blobs.reserve(atoms.size());
    keys.reserve(atoms.size());
    // All atoms are sealed before any slot is allocated, so a sealing error or a cancellation in
    // this loop leaves no slot to tombstone. Sealing takes the atom's id, which is why the id
    // range is drawn first.
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      rows.push_back(prepare_row(*atoms[i], {}));
      auto sealed = seal_new_atom(*handle.atom_wrap_key, static_cast<std::uint64_t>(ids[i]), *vectors[i],
                                  atoms[i]->text, rows.back().payload_json);
      if (!sealed) return mem_fail(std::move(sealed.error()));
      blobs.push_back(std::move(sealed->blob));
      keys.emplace_back(ids[i], sealed->wrapped_key);
    }
    auto slots = db.allocate_atom_keys_batch(keys);
    if (!slots) return fail_db(std::move(slots.error()));
    // Every slot is recorded before the next cancellation check or insert. Any later failure
    // therefore finds the complete set in `pending`, including slots whose rows were never
    // written.
    for (std::size_t i = 0; i < atoms.size(); ++i) pending.push({ids[i], (*slots)[i].first, (*slots)[i].second});
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      const NewAtom& a = *atoms[i];
      const PreparedAtom& p = rows[i];
      if (auto r = insert_sealed_atom_row(conn, handle.atom_table, ids[i], handle.region_id, a.score, a.confidence,
                                          a.kind, blobs[i], (*slots)[i].first, (*slots)[i].second, p.immutable,
                                          p.created_at, p.expires_at);
          !r)
        return mem_fail(std::move(r.error()));
    }
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return ids;
}

namespace {

// Remembers `atoms` as one group: one embedder call, one id range, one
// key-store allocation (made durable before the rows that name it) and one
// transaction, in which `before(conn)` runs ahead of the atoms' rows and
// `after(conn, ids)` after them. A sealed region's index follows the atoms,
// as single writes do, unless they are more than it may leave to exact
// scoring, which would make the next recall rebuild it anyway.
// With `change`, the change is made after the rows and edges and the index
// follows it too.
template <class Before, class After>
MemResult<std::vector<std::int64_t>> write_atom_group(MemoryEngine& engine, std::string_view region,
                                                      std::span<const NewAtom> atoms, Before&& before, After&& after,
                                                      PayloadChange* change = nullptr) {
  database::DatabaseCore& db = *engine.db();
  // An empty list succeeds before the region is even looked up, and a `change` passed with it is
  // not made. The code after the commit relies on this return, because it takes ids->back().
  if (atoms.empty()) return std::vector<std::int64_t>{};
  auto write = preflight_region_write(engine, region);
  if (!write) return mem_fail(std::move(write.error()));
  const std::string& name = write->name;
  const RegionHandle* handle = &write->handle;
  const core::CancelToken* cancel = write->cancel();
  // Runs ahead of the connection and the locks, so a slow embedder does not hold up other writers.
  // The region can change in the meantime, hence the recheck at the start of the transaction.
  auto vectors = embed_passages(name, *handle, atoms, cancel);
  if (!vectors) return mem_fail(std::move(vectors.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));

  std::vector<const NewAtom*> atom_ptrs;
  std::vector<const std::vector<float>*> vector_ptrs;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    // These pointers refer into `atoms` and `*vectors`, neither of which may be resized before
    // insert_atoms has run.
    atom_ptrs.push_back(&atoms[i]);
    vector_ptrs.push_back(&(*vectors)[i]);
  }
  // Memory writes all take the write lock; a sealed group also holds the session lock.
  WritePhaseLocks locks(db, handle->encrypted(), true, cancel);
  if (!locks.status()) return mem_fail(locks.status().error());
  // Declared after `conn` and `locks`, so it is destroyed before them: if it is still armed then,
  // it tombstones its slots while the session guard it points to exists.
  PendingAtomKeys pending(db, atoms.size(), locks.span());
  std::optional<std::string> changed_json;
  if (change != nullptr && locks.span() != nullptr) {
    // The persisted segment holds the payload about to change; its key goes
    // before the write and outside its transaction, as a lone update does.
    if (auto r = retire_sealed_ann_segment_key(db, **conn, handle->region_id, handle->atom_table, *locks.span()); !r) {
      // Marks the payload change as the cause, so the caller can tell this from a failure of the
      // atoms themselves.
      change->failed = true;
      return mem_fail(abandon_write(engine, *write, pending, *conn, locks, std::move(r.error())));
    }
  }
  auto ids = run_transaction(**conn, cancel, [&]() -> MemResult<std::vector<std::int64_t>> {
    // The preflight ran before the locks were taken; its answer is confirmed here, before anything
    // is written.
    if (auto r = write->recheck_at_write_start(engine, **conn); !r) return mem_fail(std::move(r.error()));
    if (auto b = before(**conn, *handle, name); !b) return mem_fail(std::move(b.error()));
    auto ids = insert_atoms(db, **conn, *handle, atom_ptrs, vector_ptrs, pending, cancel);
    if (!ids) return ids;
    if (auto a = after(**conn, *ids); !a) return mem_fail(std::move(a.error()));
    if (change != nullptr) {
      // There are three outcomes. An AtomNotMutable error or an empty result leaves the change
      // out, with `applied` and `failed` both false, and the atoms are still written. Any other
      // error sets `failed` and fails the transaction, atoms included. A payload text sets
      // `applied` and is kept for the index update after the commit.
      auto written = rewrite_payload_in_transaction(db, **conn, name, *handle, change->atom_id, change->rewrite);
      if (!written) {
        if (!written.error().is(MemError::Kind::AtomNotMutable)) {
          change->failed = true;
          return mem_fail(std::move(written.error()));
        }
      } else if (*written) {
        change->applied = true;
        changed_json = std::move(**written);
      }
    }
    return ids;
  });
  if (!ids) return mem_fail(abandon_write(engine, *write, pending, *conn, locks, std::move(ids.error())));
  // The committed rows now name these slots. Left armed, the destructor would tombstone the keys
  // of live atoms.
  pending.disarm();
  // The ids are consecutive and ascending, so the last one is the highest.
  handle->raise_high_water(ids->back());
  // Index upkeep waits for the commit, so a rolled back write never reaches the index, and it runs
  // before the locks are released because each path needs the session guard.
  if (locks.span() != nullptr) {
    if (changed_json && sealed_index_follows(atoms.size())) {
      // One step of the epoch covers the new rows and the changed payload.
      const std::uint64_t before = db.content_epoch().fetch_add(1, std::memory_order_acq_rel);
      // fetch_add returns the epoch before the step: if it stood at 7, the counter is now 8 and
      // this call receives 7.
      follow_sealed_payload(*handle, *locks.span(), before, change->atom_id, *changed_json);
    } else if (changed_json) {
      drop_sealed_cache_after_write(db, *handle, *locks.span());
    } else {
      // No size test is needed here, as follow_sealed_inserts itself chooses between following and
      // dropping.
      follow_sealed_inserts(db, *handle, *locks.span(), atoms.size());
    }
  }
  locks.release();
  return ids;
}

}  // namespace

// Cancellation is tested first, so a cancelled operation fails even with an empty list, which
// would otherwise succeed.
MemResult<std::vector<std::int64_t>> remember_batch(MemoryEngine& engine, std::string_view region,
                                                    std::span<const NewAtom> atoms) {
  if (auto c = check_cancel(engine.db()->active_cancel_token().get()); !c) return mem_fail(std::move(c.error()));
  // One generic lambda serves as both hooks, although they are called with different arguments.
  auto nothing = [](auto&&...) -> MemStatus { return {}; };
  return write_atom_group(engine, region, atoms, nothing, nothing);
}

namespace {

// Splits the list into plain atoms, which the group write needs as one contiguous span, and the
// edge destinations. `plain` keeps the list order, so ids[i] belongs to atoms[i] when the edges
// are written.
MemResult<std::vector<std::int64_t>> write_with_edges(MemoryEngine& engine, std::string_view region,
                                                      std::span<const NewAtomWithEdges> atoms,
                                                      PayloadChange* change) {
  std::vector<NewAtom> plain;
  std::vector<std::int64_t> targets;
  plain.reserve(atoms.size());
  for (const NewAtomWithEdges& a : atoms) {
    plain.push_back(a.atom);
    for (const EdgeFromNewAtom& e : a.edges) {
      // Refused here, before any embedding or lock, so a bad weight costs no work.
      if (!std::isfinite(e.weight)) return fail_invalid("edge weight must be finite");
      targets.push_back(e.dst);
    }
  }
  // Each destination is checked once however many edges share it: 9, 4, 9 becomes 4, 9.
  targets = sorted_unique_ids(targets);
  database::DatabaseCore& db = *engine.db();
  return write_atom_group(
      engine, region, plain,
      [&](sql::Connection& conn, const RegionHandle& handle, const std::string& name) -> MemStatus {
        // Edges lead only to atoms live before this write, so none closes a cycle.
        return require_live_atoms(db, conn, handle, name, targets);
      },
      [&](sql::Connection& conn, const std::vector<std::int64_t>& ids) -> MemStatus {
        // Runs after the rows exist, in the same transaction; the first refused edge is returned
        // as the error and takes all rows and edges with it.
        for (std::size_t i = 0; i < atoms.size(); ++i)
          for (const EdgeFromNewAtom& e : atoms[i].edges)
            if (auto u = upsert_edge(conn, ids[i], e.dst, e.kind, e.evidence ? &*e.evidence : nullptr, e.weight); !u)
              return u;
        return {};
      },
      change);
}

}  // namespace

MemResult<std::vector<std::int64_t>> remember_all_with_edges(MemoryEngine& engine, std::string_view region,
                                                             std::span<const NewAtomWithEdges> atoms) {
  return write_with_edges(engine, region, atoms, nullptr);
}

MemResult<std::vector<std::int64_t>> remember_all_with_edges(MemoryEngine& engine, std::string_view region,
                                                             std::span<const NewAtomWithEdges> atoms,
                                                             PayloadChange& change) {
  // Cleared first, so a reused `change` carries no earlier outcome and every early return reports
  // it as neither applied nor failed.
  change.applied = change.failed = false;
  return write_with_edges(engine, region, atoms, &change);
}

}  // namespace quorvel::mem
