#pragma once
// Remembering: one atom, a batch, and the pieces keyed writes reuse. An atom
// is embedded before its transaction, with no lock held; in one transaction
// its id is drawn from "next_atom_id", its row written (in an encrypted
// region sealed under a fresh atom key whose slot is allocated first and kept
// pending until COMMIT) and its provenance edges added. A write that fails
// after a slot was allocated rolls back and tombstones the slot.
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "database/database.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/new_atom.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/write/edges.h"
#include "sql/values/value.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

struct RegionHandle;
struct RegionWrite;

// What a write derives from a NewAtom before its transaction.
struct PreparedAtom {
  std::vector<float> embedding;
  std::string payload_json;
  sql::Value created_at;  // Timestamp
  sql::Value expires_at;  // Timestamp or Null
  std::int64_t immutable = 0;
};

// The atom key slots a write has allocated and not yet committed. Released
// while still armed it tombstones them, ignoring a failure.
class PendingAtomKeys {
 public:
  // `span` is the operation's session guard in an encrypted region, else null.
  PendingAtomKeys(database::DatabaseCore& db, std::size_t capacity, EngineSessionGuard* span);
  ~PendingAtomKeys();
  PendingAtomKeys(const PendingAtomKeys&) = delete;
  PendingAtomKeys& operator=(const PendingAtomKeys&) = delete;

  // Slots are allocated only inside the sealed lifecycle span.
  bool has_span() const noexcept { return span_ != nullptr; }
  void push(const AtomKeyRef& ref) { entries_.push_back(ref); }
  void disarm() noexcept { armed_ = false; }
  const std::vector<AtomKeyRef>& entries() const noexcept { return entries_; }
  // The failure path: tombstones every entry now and disarms. The error of a
  // failed tombstone becomes part of the write's own error.
  MemError fail_write(MemError error);

 private:
  database::DatabaseCore& db_;
  EngineSessionGuard* span_;
  std::vector<AtomKeyRef> entries_;
  bool armed_ = true;
};

// The locks of a write phase: the session lock in an encrypted region (the
// sealed lifecycle span), then the write lock when asked for.
class WritePhaseLocks {
 public:
  // The locks are waited for, unless `cancel` trips first: then none is
  // held and status() is the cancellation error.
  WritePhaseLocks(database::DatabaseCore& db, bool session, bool write, const core::CancelToken* cancel);
  ~WritePhaseLocks() { release(); }
  WritePhaseLocks(const WritePhaseLocks&) = delete;
  WritePhaseLocks& operator=(const WritePhaseLocks&) = delete;

  const MemStatus& status() const noexcept { return status_; }

  EngineSessionGuard* span() noexcept { return guard_ ? &*guard_ : nullptr; }
  // Releases the write lock, then the session guard; a RegionNotFound or
  // RegionForgotten error first detaches the region's entry (taking the
  // session lock only once the write lock is gone).
  void release_after(MemoryEngine& engine, std::string_view region, std::int64_t region_id, const MemError* error);
  void release();

 private:
  database::DatabaseCore& db_;
  std::optional<EngineSessionGuard> guard_;
  std::unique_lock<std::mutex> write_;
  MemStatus status_;
};

// The failure path of a write transaction: tombstones the pending slots,
// closes the connection, then releases the locks (detaching the region when
// the error says it is gone). Returns the error to report.
MemError abandon_write(MemoryEngine& engine, const RegionWrite& write, PendingAtomKeys& pending,
                       ConnectionPtr& conn, WritePhaseLocks& locks, MemError error);

// What an atom must pass before anything is embedded: its scores, and its
// vector when it brings one.
MemStatus check_new_atom(std::string_view region, const RegionHandle& handle, const NewAtom& atom);
// The row values of an atom whose vector is known.
PreparedAtom prepare_row(const NewAtom& atom, std::vector<float> embedding);
// Validation, the embedding (unless supplied; no lock held) and the row values.
MemResult<PreparedAtom> prepare_atom(const RegionHandle& handle, std::string_view region, const NewAtom& atom,
                                     const core::CancelToken* cancel);
// One atom row in the caller's transaction; in an encrypted region seal,
// allocate the slot, record it pending, insert, in that order.
MemStatus insert_atom(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle, std::int64_t id,
                      const PreparedAtom& prepared, const NewAtom& atom, PendingAtomKeys& pending);
MemStatus insert_sealed_atom_row(sql::Connection& conn, std::string_view atom_table, std::int64_t id,
                                 std::int64_t region_id, float score, float confidence, std::string_view kind,
                                 std::span<const std::uint8_t> sealed, std::uint32_t slot, std::uint64_t generation,
                                 std::int64_t immutable, const sql::Value& created_at, const sql::Value& expires_at);
// One derived_from edge from the new atom to each source (ascending, unique).
MemStatus link_derived_sources(sql::Connection& conn, std::int64_t id, std::span<const std::int64_t> sources,
                               const sql::JsonValue* evidence);
// After a committed sealed write: advances the content epoch and brings the
// region's sealed index along when nothing else moved the epoch meanwhile;
// an index that cannot follow is taken out and dropped once `guard` releases.
void restamp_sealed_cache(database::DatabaseCore& db, const RegionHandle& handle, EngineSessionGuard& guard);
// Whether a sealed index follows a write of `inserted` new atoms: up to as
// many as it may leave to exact scoring (more would make the next recall
// rebuild it anyway).
bool sealed_index_follows(std::size_t inserted) noexcept;
// After a committed sealed write that inserted `inserted` atoms and changed
// nothing else: restamp_sealed_cache when the index follows them, else
// drop_sealed_cache_after_write.
void follow_sealed_inserts(database::DatabaseCore& db, const RegionHandle& handle, EngineSessionGuard& guard,
                           std::size_t inserted);
// Empties the region's sealed index, or what a plaintext region's recall keeps
// (writes and erasures that change what it holds).
void drop_sealed_cache(const RegionHandle& handle, EngineSessionGuard& guard);
// After a committed sealed write that does not follow the index (replacing
// writes, batches beyond what it follows): advances the content epoch and
// empties the index.
void drop_sealed_cache_after_write(database::DatabaseCore& db, const RegionHandle& handle, EngineSessionGuard& guard);

// One embedder call for every atom without a vector; every vector checked.
MemResult<std::vector<std::vector<float>>> embed_passages(std::string_view region, const RegionHandle& handle,
                                                          std::span<const NewAtom> atoms,
                                                          const core::CancelToken* cancel);
// Rows of a batch in the caller's transaction; one consecutive id range, one
// key-store allocation for an encrypted region. The ids in input order.
MemResult<std::vector<std::int64_t>> insert_atoms(database::DatabaseCore& db, sql::Connection& conn,
                                                  const RegionHandle& handle, std::span<const NewAtom* const> atoms,
                                                  std::span<const std::vector<float>* const> vectors,
                                                  PendingAtomKeys& pending, const core::CancelToken* cancel);

// Stores one atom and returns its id; each source gets a derived_from edge
// carrying the evidence.
MemResult<std::int64_t> remember(MemoryEngine& engine, std::string_view region, const NewAtom& atom,
                                 std::span<const std::int64_t> sources, const sql::JsonValue* evidence);
// Stores the atoms in one transaction; their ids in input order.
MemResult<std::vector<std::int64_t>> remember_batch(MemoryEngine& engine, std::string_view region,
                                                    std::span<const NewAtom> atoms);

// An edge from a new atom, written with it.
struct EdgeFromNewAtom {
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  float weight = 1.0f;
  std::optional<sql::JsonValue> evidence;
};
// One atom and its typed edges in one transaction, each destination a live
// atom of the region: a refused edge leaves no atom behind.
MemResult<std::int64_t> remember_with_edges(MemoryEngine& engine, std::string_view region, const NewAtom& atom,
                                            std::span<const EdgeFromNewAtom> edges);

// An atom and the edges leaving it, for writing several together.
struct NewAtomWithEdges {
  NewAtom atom;
  std::vector<EdgeFromNewAtom> edges;
};
// The atoms with their edges in one transaction, ids given in list order:
// the rows and edges remember_with_edges gives for each in turn, except that a
// failure anywhere leaves none of them. A sealed region's keys are allocated
// in one key-store write, made durable before the rows that name them.
MemResult<std::vector<std::int64_t>> remember_all_with_edges(MemoryEngine& engine, std::string_view region,
                                                             std::span<const NewAtomWithEdges> atoms);

// A payload change of one existing atom made in the same transaction as new
// atoms, as rewrite_atom_payload makes it. `applied` tells whether it was
// written; `failed` whether the write failed because of it.
struct PayloadChange {
  std::int64_t atom_id = 0;
  std::function<std::optional<sql::JsonValue>(const sql::JsonValue& stored)> rewrite;
  bool applied = false;
  bool failed = false;
};
// remember_all_with_edges with `change` in the same transaction, after the
// new rows. An atom that is no live mutable atom of the region, or a rewrite
// that gives none, leaves the change out (not applied) and the rest is
// written; any other failure of the change fails the whole write.
MemResult<std::vector<std::int64_t>> remember_all_with_edges(MemoryEngine& engine, std::string_view region,
                                                             std::span<const NewAtomWithEdges> atoms,
                                                             PayloadChange& change);

}  // namespace quorvel::mem
