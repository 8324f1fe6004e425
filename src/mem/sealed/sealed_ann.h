#pragma once
// The in-memory ANN index of an encrypted region. Its atoms' embeddings
// exist only inside sealed blobs, so semantic recall ranks them with an index
// built over the decrypted embeddings, one per attached region, held by the
// region's KeyLifecycleGuard (the readers-writer lock of its sealed cache).
//
// An entry is fresh while the database's content epoch and the atom table's
// identity (root page and the transaction stamped in it) are those it was
// built for, and the region has grown by at most min(2048, rows / 4) ids
// since; those newer atoms are scored exactly at search time. Every key
// tombstoning anywhere moves the epoch, so any erasure makes every entry
// stale. The entry also keeps the decrypted hits of the atoms it has opened,
// so recall materialises those without reading or opening their rows again;
// an entry loaded from a persisted segment starts with none and is filled in
// one ordered pass on a thread of its own while recall goes on (or, under a
// read budget, takes in the atoms recall opens).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ann/memory.h"
#include "core/cancel.h"
#include "crypto/blake3.h"
#include "crypto/keys.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/plaintext.h"
#include "mem/core/recall_types.h"
#include "mem/core/registry.h"
#include "mem/core/sealed_content.h"
#include "sql/json/json_value.h"
#include "sql/values/value.h"
#include "vector/ann_index.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// Newer atoms an entry may leave to exact scoring: a write of more makes the
// next recall rebuild the index.
inline constexpr std::int64_t kNewerIdsAllowance = 2048;

// Kind text -> attribute code, codes given in first-seen order.
using KindDictionary = std::unordered_map<std::string, std::uint32_t>;
// The code of `kind`, adding it with the next code when new.
std::uint32_t kind_code_entry(KindDictionary& kinds, std::string_view kind);
// The entries ordered by code.
std::vector<std::pair<std::string, std::uint32_t>> sort_kind_entries_by_code(const KindDictionary& kinds);

// A hit of the stored fields and the opened kind, text and payload.
AtomHit stored_atom_hit(std::int64_t id, std::string_view kind, std::string_view text, sql::JsonValue payload,
                        const StoredAtomFields& f);

// What materialising a hit charges: kind and text bytes plus the payload's size.
std::uint64_t sealed_hit_bytes(std::size_t kind, std::size_t text, const sql::JsonValue& payload);

// One opened atom of a region scan; wiped when released.
struct SealedScanRow {
  std::int64_t id = 0;
  ann::WipedVec<float> embedding;
  std::string kind;
  PlainText text;
  sql::JsonValue payload;
  StoredAtomFields fields;

  SealedScanRow() = default;
  SealedScanRow(SealedScanRow&&) noexcept = default;
  SealedScanRow& operator=(SealedScanRow&&) noexcept = default;
  ~SealedScanRow();
};

struct OpenedIndexAtom {
  ann::WipedVec<float> embedding;
  PlainText text;
  sql::JsonValue payload;
  ~OpenedIndexAtom();
  OpenedIndexAtom() = default;
  OpenedIndexAtom(OpenedIndexAtom&&) noexcept = default;
};
MemResult<OpenedIndexAtom> open_sealed_atom_for_index(const crypto::Key32& atom_wrap_key,
                                                      std::span<const std::uint8_t, 40> wrapped_key,
                                                      std::int64_t atom_id, std::span<const std::uint8_t> blob);

// Every live sealed atom of the region in ascending id order (or, with
// `after_id`, those above it); atoms whose key is gone are skipped, expired
// ones are not. A table not in the schema gives no rows.
MemResult<std::vector<SealedScanRow>> scan_sealed_atom_rows(sql::Connection& conn, database::DatabaseCore& db,
                                                            const crypto::Key32& atom_wrap_key,
                                                            std::string_view atom_table, std::int64_t region_id,
                                                            std::optional<std::int64_t> after_id,
                                                            const core::CancelToken* cancel);
// The same scan handing each opened row to `each` as it is opened (its
// error ends the scan), for callers that keep only part of every row.
MemStatus scan_sealed_atom_rows_each(sql::Connection& conn, database::DatabaseCore& db,
                                     const crypto::Key32& atom_wrap_key, std::string_view atom_table,
                                     std::int64_t region_id, std::optional<std::int64_t> after_id,
                                     const core::CancelToken* cancel,
                                     const std::function<MemStatus(SealedScanRow&)>& each);

// One live row as the content fingerprint walks it.
struct SealedVisitRow {
  std::int64_t id = 0;
  std::string_view kind;
  std::span<const std::uint8_t> sealed;
  const StoredAtomFields* fields = nullptr;
  const crypto::WrappedKey* wrapped_key = nullptr;
};
// Returns whether to keep visiting.
using SealedRowVisitor = std::function<MemResult<bool>(const SealedVisitRow&)>;

struct SealedContentFingerprint {
  crypto::Blake3Digest digest{};
  bool visitor_active = true;
};
// BLAKE3 over a fixed label, the region id, dimension and ANN metric, then
// every row of the region in id order: id, blob, key state and, for a live
// row, its plain columns. Changes with any added, removed, re-sealed or
// re-scored atom and with any erased key.
// The rows are read a chunk at a time in one snapshot (the caller's
// transaction, or a read-only one of its own).
MemResult<SealedContentFingerprint> sealed_ann_content_fingerprint(sql::Connection& conn,
                                                                   database::DatabaseCore& db,
                                                                   const RegionHandle& handle,
                                                                   const core::CancelToken* cancel,
                                                                   const SealedRowVisitor* visitor);

// The decrypted hits an entry holds, packed: every atom's kind, text and
// payload (as JSON text) in one byte arena, wiped when released or
// overwritten, and its plain fields in a fixed record. A hit held as an
// AtomHit with a parsed payload tree takes about twice the memory.
class SealedHitStore {
 public:
  // A held hit; the texts point into the store until it next changes.
  struct View {
    std::string_view kind, text, payload;
    const StoredAtomFields* fields = nullptr;
    std::uint64_t bytes = 0;  // what materialising it charges
  };

  SealedHitStore() = default;
  SealedHitStore(SealedHitStore&&) noexcept = default;
  SealedHitStore& operator=(SealedHitStore&&) noexcept = default;

  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }
  bool contains(std::int64_t id) const noexcept { return slots_.contains(id); }
  // Bytes of kind, text and payload text held.
  std::size_t arena_bytes() const noexcept { return arena_.size(); }
  std::optional<View> find(std::int64_t id) const noexcept;
  // The position of the hit held for `id` (stable until the store next
  // changes), and the hit at a position.
  std::optional<std::uint32_t> position(std::int64_t id) const noexcept;
  View at(std::uint32_t position) const noexcept;
  // Inserts the hit, or replaces the one held for `id`.
  void put(std::int64_t id, std::string_view kind, std::string_view text, const sql::JsonValue& payload,
           const StoredAtomFields& fields);
  // Moves in every hit of `from` this store does not hold; `from` is left
  // empty, its bytes wiped.
  void absorb(SealedHitStore& from);
  // Replaces the payload of a held hit; false when none is held.
  bool set_payload(std::int64_t id, const sql::JsonValue& payload);
  void reserve(std::size_t atoms, std::size_t bytes);
  // Gives back what growth left unused (the old buffers wiped as released).
  void shrink_to_fit();

 private:
  struct Record {
    std::uint64_t at = 0;
    std::uint32_t kind = 0, text = 0, payload = 0;
    StoredAtomFields fields;
    std::uint64_t bytes = 0;
  };
  std::uint64_t append(std::string_view a, std::string_view b, std::string_view c);
  void wipe_record_bytes(const Record& r) noexcept;

  std::unordered_map<std::int64_t, std::uint32_t> slots_;
  std::vector<Record> records_;
  ann::WipedVec<char> arena_;
};

// The candidate a held hit gives (its payload parsed), with `distance`.
MemResult<RecallCandidate> sealed_hit_candidate(std::int64_t id, const SealedHitStore::View& hit,
                                                std::optional<float> distance);

// The opening of a loaded entry's hits on a thread of its own: stopped (its
// token tripped) and joined when released, so it never outlives its entry,
// unless released by that thread itself (its last reference to the entry's
// guard let go), which then only reads what it owns on its way out.
class BackgroundHitFill {
 public:
  BackgroundHitFill() = default;
  BackgroundHitFill(const BackgroundHitFill&) = delete;
  BackgroundHitFill& operator=(const BackgroundHitFill&) = delete;
  ~BackgroundHitFill();
  // Runs `body` with the fill's stop token; once per fill.
  void start(std::function<void(const core::CancelToken&)> body);
  // Waits until the fill has ended (run to its end or given up).
  void wait();
  // Trips its token and waits until it has ended; on the fill's own thread,
  // only trips it.
  void stop() noexcept;

 private:
  std::shared_ptr<core::CancelToken> stop_ = std::make_shared<core::CancelToken>();
  std::thread thread_;
};

// Trips the token of every background fill of the process and waits, at
// most `limit`, until their threads have ended; from then on a fill does not
// start (its entry's hits are opened by recalls as they rank them). For the
// process's exit: a fill's thread runs engine code that the destruction of
// static objects would pull from under it. True when every fill ended.
bool stop_background_fills_for_exit(std::chrono::milliseconds limit) noexcept;

// How an entry came to be.
struct SealedAnnSource {
  bool loaded = false;
  std::optional<std::string> refusal;   // built: why a persisted segment was not used
  crypto::Blake3Digest segment_b3{};    // loaded: digest of the stored segment
};

// The cached index of one encrypted region with the hits of its atoms.
class SealedAnnIndexEntry final : public SealedAnnEntry, public RestampableSealedCache {
 public:
  vector::AnnIndex index;
  SealedAnnSource source;
  KindDictionary kinds;
  SealedHitStore hits;
  // No bulk fill is due: the build put every indexed atom in `hits`, or the
  // one bulk fill of an entry loaded without them has run (a failed read
  // ends it early; recall opens the rest as it ranks them).
  bool hits_filled = false;
  // The ids in `index`, ascending.
  std::vector<std::int64_t> indexed_ids;
  std::unordered_set<std::int64_t> zero_vector_ids;
  std::uint64_t seal_epoch = 0;
  AtomTableIdentity table_identity;
  // The highest id in `index`.
  std::int64_t max_id = 0;
  // Live atoms above `max_id` already opened into `hits`, ascending, with
  // their embeddings; they are scored exactly. Every row up to `covered_id`
  // has been read.
  std::vector<std::int64_t> newer_ids;
  std::unordered_map<std::int64_t, ann::WipedVec<float>> newer_embeddings;
  std::int64_t covered_id = 0;
  // What a committed remember needs to bring the entry along.
  std::weak_ptr<database::DatabaseCore> db;
  std::string atom_table;

  // The fill of a loaded entry's hits, while it runs; declared last, so
  // that it is stopped before anything it fills is released.
  BackgroundHitFill background_fill;

  bool holds_any_atom(std::span<const std::int64_t> sorted_ids) const override;
  void stop_background_work() noexcept override { background_fill.stop(); }
  // At `expected`: re-reads the table identity and moves to `next`; false
  // (the caller drops the entry) otherwise or when the identity cannot be read.
  bool restamp(std::uint64_t expected, std::uint64_t next) override;
  // A committed payload change of atom `id` (its vector and text unchanged):
  // at `expected`, replaces the held payload and restamps to `next`; false
  // (the caller drops the entry) otherwise.
  bool follow_payload(std::uint64_t expected, std::uint64_t next, std::int64_t id, sql::JsonValue payload);
  // Kinds, texts and payloads of the hits are wiped with them.
  ~SealedAnnIndexEntry() override = default;
};

// Fresh for epoch S, identity I and high-water mark H.
bool sealed_entry_fresh(const SealedAnnIndexEntry& e, std::uint64_t epoch, const AtomTableIdentity& identity,
                        std::int64_t high_water) noexcept;

// Fresh for epoch S and identity I, whatever the region's growth.
bool sealed_entry_current(const SealedAnnIndexEntry& e, std::uint64_t epoch,
                          const AtomTableIdentity& identity) noexcept;

// Opens the live atoms above `covered_id` into the entry's newer atoms and
// moves `covered_id` to at least `high_water`. Under the exclusive lock, with
// the entry current.
MemStatus catch_up_sealed_entry(SealedAnnIndexEntry& e, sql::Connection& conn, database::DatabaseCore& db,
                                const RegionHandle& handle, std::int64_t high_water, const core::CancelToken* cancel);

// Opens the indexed atoms the entry does not hold into its hits, reading the
// region's rows in id order `chunk_rows` at a time (far cheaper per row than the
// random reads of a window's misses) and opening each chunk on the worker
// threads. A row that cannot be decoded or opened is left out, for recall to
// meet its fault as before; a failed read or a tripped token ends the fill
// early, leaving what it took in. Runs once per entry unless cancelled.
// Under the exclusive lock, with the entry current.
void fill_sealed_entry_hits(SealedAnnIndexEntry& e, sql::Connection& conn, database::DatabaseCore& db,
                            const RegionHandle& handle, const core::CancelToken* cancel,
                            std::size_t chunk_rows = 4096);  // a few MiB of sealed blobs

// Starts the fill of `entry`'s hits on a thread of its own, the entry being
// stored in `handle`'s guard meanwhile (under its exclusive lock, held by the
// caller): the same ordered pass as fill_sealed_entry_hits on a connection of
// its own, each chunk's atoms taken in under the exclusive lock. The fill
// gives up, dropping the chunk in hand, once the guard holds another entry or
// the content epoch has moved (a key erased anywhere, an atom re-sealed or
// written: what it read may be out of date); an entry it gave up on while
// still held is left to recall to fill. Until the fill ends, a recall opens
// the misses of its own windows as for an entry not filled.
void start_background_hit_fill(const std::shared_ptr<SealedAnnIndexEntry>& entry,
                               std::shared_ptr<database::DatabaseCore> db, const RegionHandle& handle);

// Fills `indexed_ids` from the entry's index.
void set_indexed_ids(SealedAnnIndexEntry& entry);

// Keeps the hits of atoms recall opened outside the entry (a loaded entry
// that has not been filled), when `e` is still the entry they were ranked from.
void keep_opened_hits(SealedAnnIndexEntry& e, std::span<const RecallCandidate> opened);

// Gives the allocator's free pages back to the system after a large build or
// load, whose transient buffers would otherwise stay counted against the process.
void release_free_memory() noexcept;

// The entry the guard holds, if it is a sealed index.
SealedAnnIndexEntry* sealed_entry_of(KeyLifecycleGuard& guard) noexcept;

// Reads and opens every live atom of the region and indexes it; null when
// the region has no live atom. "sealed ANN index build: {}" on an index
// failure; a table changed meanwhile gives the retry error.
MemResult<std::shared_ptr<SealedAnnIndexEntry>> build_sealed_ann_entry(sql::Connection& conn,
                                                                       database::DatabaseCore& db,
                                                                       const std::shared_ptr<database::DatabaseCore>& db_ref,
                                                                       const RegionHandle& handle,
                                                                       std::uint64_t epoch,
                                                                       const AtomTableIdentity& identity,
                                                                       std::optional<std::string> refusal,
                                                                       const core::CancelToken* cancel);

struct SealedAnnCandidate {
  std::int64_t id = 0;
  std::optional<float> distance;
};
// Candidates with a distance first (ascending, stable), then the others by id.
void sort_sealed_ann_candidates(std::vector<SealedAnnCandidate>& c);

// At most k candidates of the index (kind-filtered through its dictionary)
// and of the atoms newer than it, scored exactly, in final order.
MemResult<std::vector<SealedAnnCandidate>> search_sealed_ann_index(const SealedAnnIndexEntry& entry,
                                                                   std::span<const float> query,
                                                                   std::span<const std::string> kinds,
                                                                   std::uint64_t k, sql::Connection& conn,
                                                                   database::DatabaseCore& db,
                                                                   const RegionHandle& handle,
                                                                   std::int64_t high_water,
                                                                   const core::CancelToken* cancel);

// How an encrypted region's index is served: none unless a fresh entry is
// held (the newer-ids allowance is not consulted).
struct SealedAnnCacheStatus {
  SealedAnnSource source;
};
MemResult<std::optional<SealedAnnCacheStatus>> sealed_ann_cache_status(database::DatabaseCore& db,
                                                                       const RegionHandle& handle);

}  // namespace quorvel::mem
