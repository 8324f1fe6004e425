/*
 * Keeps an in-memory vector index of an encrypted region together with its opened atoms, and
 * searches it. A build scans the region's rows in id order, opens the live ones and feeds both the
 * index and the hit store; atoms that arrive later are kept beside the index with their embeddings
 * and scored exactly. Hits missing from an entry are filled in chunks, by the caller or by a
 * background thread working under the key guard's lock. An entry is current only while its content
 * epoch and table identity match the database's. The fingerprint pass hashes the same rows into a
 * digest.
 */
#include "mem/sealed/sealed_ann.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include "ann/build_timer.h"
#include "ann/memory.h"
#include "core/fork_hold.h"
#include "database/database.h"
#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/read_limits.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "page/page_memory.h"
#include "sql/json/json.h"
#include "sql/session/connection.h"
#include "sql/values/utf8.h"
#include "txn/read_txn.h"
#include "vector/ann_sql.h"

namespace quorvel::mem {

namespace {

MemResult<std::span<const std::uint8_t>> value_as_blob(const sql::Value& v) {
  if (!v.is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", v.debug()));
  return v.as_bytes();
}

std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool all_zero(std::span<const float> v) noexcept {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// The exact distance of a newer atom in the index's units; none for a
// cosine pair with a zero norm.
std::optional<double> exact_distance(RegionMetric metric, std::span<const float> q, std::span<const float> e) {
  const std::size_t n = std::min(q.size(), e.size());
  double dot = 0, qq = 0, ee = 0, l2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = q[i], b = e[i];
    dot += a * b;
    qq += a * a;
    ee += b * b;
    l2 += (a - b) * (a - b);
  }
  // Smaller means nearer for each metric, which is why the inner product is negated. For q = (3,
  // 4) and e = (4, 3) the dot is 24: L2 gives the root of 2, about 1.414, Inner gives -24 and
  // Cosine 1 - 24 / 25 = 0.04.
  switch (metric) {
    case RegionMetric::L2:
      return std::sqrt(l2);
    case RegionMetric::Inner:
      return -dot;
    case RegionMetric::Cosine:
    default: {
      const double den = std::sqrt(qq) * std::sqrt(ee);
      if (den == 0.0) return std::nullopt;
      return 1.0 - dot / den;
    }
  }
}

}  // namespace

// Returns the kind's code, giving a new kind the next free number. Codes run from 0 without gaps
// in order of first appearance, which holds only as long as nothing is erased from the dictionary.
std::uint32_t kind_code_entry(KindDictionary& kinds, std::string_view kind) {
  auto it = kinds.find(std::string(kind));
  if (it != kinds.end()) return it->second;
  const auto code = static_cast<std::uint32_t>(kinds.size());
  kinds.emplace(std::string(kind), code);
  return code;
}

std::vector<std::pair<std::string, std::uint32_t>> sort_kind_entries_by_code(const KindDictionary& kinds) {
  std::vector<std::pair<std::string, std::uint32_t>> out(kinds.begin(), kinds.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}


AtomHit stored_atom_hit(std::int64_t id, std::string_view kind, std::string_view text, sql::JsonValue payload,
                        const StoredAtomFields& f) {
  AtomHit h;
  h.id = id;
  h.kind.assign(kind);
  h.text.assign(text);
  h.payload = std::move(payload);
  h.importance = f.score;
  h.confidence = f.confidence;
  h.created_at = f.created_at;
  h.expires_at = f.expires_at;
  h.immutable = f.immutable;
  return h;
}

std::uint64_t sealed_hit_bytes(std::size_t kind, std::size_t text, const sql::JsonValue& payload) {
  return add_saturated(add_saturated(kind, text), json_materialized_size(payload, UINT64_MAX));
}

SealedScanRow::~SealedScanRow() {
  wipe_string(kind);
  wipe_json(payload);
}

OpenedIndexAtom::~OpenedIndexAtom() { wipe_json(payload); }

MemResult<OpenedIndexAtom> open_sealed_atom_for_index(const crypto::Key32& atom_wrap_key,
                                                      std::span<const std::uint8_t, 40> wrapped_key,
                                                      std::int64_t atom_id, std::span<const std::uint8_t> blob) {
  auto plain = open_sealed_atom_plaintext(atom_wrap_key, wrapped_key, static_cast<std::uint64_t>(atom_id), blob);
  if (!plain) return mem_fail(std::move(plain.error()));
  auto spans = split_sealed_atom_plaintext(*plain);
  if (!spans) return mem_fail(std::move(spans.error()));
  OpenedIndexAtom out;
  out.embedding = decode_sealed_embedding(spans->embedding);
  if (!sql::is_valid_utf8(spans->text)) return fail_invalid("sealed text is not valid UTF-8");
  if (!sql::is_valid_utf8(spans->payload)) return fail_invalid("sealed payload is not valid UTF-8");
  out.text = plain_text_of(spans->text);
  auto parsed = sql::parse_json_text(
      std::string_view(reinterpret_cast<const char*>(spans->payload.data()), spans->payload.size()));
  if (!parsed)
    return fail_invalid(fmt::format("sealed payload is invalid JSON: {}", json_reader_message(parsed.error())));
  out.payload = std::move(*parsed);
  return out;
}

MemResult<std::vector<SealedScanRow>> scan_sealed_atom_rows(sql::Connection& conn, database::DatabaseCore& db,
                                                            const crypto::Key32& atom_wrap_key,
                                                            std::string_view atom_table, std::int64_t region_id,
                                                            std::optional<std::int64_t> after_id,
                                                            const core::CancelToken* cancel) {
  std::vector<SealedScanRow> out;
  auto keep = [&](SealedScanRow& r) -> MemStatus {
    out.push_back(std::move(r));
    return {};
  };
  if (auto st = scan_sealed_atom_rows_each(conn, db, atom_wrap_key, atom_table, region_id, after_id, cancel, keep); !st)
    return mem_fail(std::move(st.error()));
  return out;
}

// Hands the region's live atoms with ids above after_id to the callback in ascending order. The
// callback may move out of the row it gets, and its error ends the scan. A table that does not
// exist counts as empty and gives success.
MemStatus scan_sealed_atom_rows_each(sql::Connection& conn, database::DatabaseCore& db,
                                     const crypto::Key32& atom_wrap_key, std::string_view atom_table,
                                     std::int64_t region_id, std::optional<std::int64_t> after_id,
                                     const core::CancelToken* cancel,
                                     const std::function<MemStatus(SealedScanRow&)>& each) {
  if (!conn.table_schema(atom_table)) return {};
  // A chunk of rows at a time, in one snapshot, as the content fingerprint
  // reads them: only the opened atoms are held whole.
  const std::string sql = fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT {}",
                                      kSealedScanColumns, atom_table, kRowChunk);
  std::int64_t after = after_id.value_or(std::numeric_limits<std::int64_t>::min());
  auto scan_chunk = [&]() -> MemResult<bool> {
    const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::integer(after)};
    auto rows = query(conn, sql, params);
    if (!rows) return mem_fail(std::move(rows.error()));
    auto keys = read_live_atom_keys(rows->rows, db, 8, 9);
    if (!keys) return mem_fail(std::move(keys.error()));
    auto wipe_keys = [&] {
      for (auto& k : *keys)
        if (k) crypto::zeroize_bytes(k->data(), k->size());
    };
    // Failures come back as a status instead of leaving the chunk directly, so that the loop below
    // can wipe the keys before it passes them on.
    auto step = [&](std::size_t i) -> MemStatus {
      if (auto c = check_cancel(cancel); !c) return c;
      const auto row = rows->rows.row(i);
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      // Moved on before the dead-row test. Otherwise a full chunk of dead rows would leave the
      // cursor where it was and the same query would run forever.
      after = *id;
      if (!(*keys)[i]) return {};
      auto fields = decode_stored_atom_fields(row, kSealedScanFields);
      if (!fields) return mem_fail(std::move(fields.error()));
      auto kind = value_as_text(row[1]);
      if (!kind) return mem_fail(std::move(kind.error()));
      auto blob = value_as_blob(row[2]);
      if (!blob) return mem_fail(std::move(blob.error()));
      auto opened = open_sealed_atom_for_index(atom_wrap_key, *(*keys)[i], *id, *blob);
      if (!opened) return mem_fail(std::move(opened.error()));
      SealedScanRow r;
      r.id = *id;
      r.embedding = std::move(opened->embedding);
      r.kind.assign(*kind);
      r.text = std::move(opened->text);
      r.payload = std::move(opened->payload);
      r.fields = *fields;
      return each(r);
    };
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      if (auto st = step(i); !st) {
        wipe_keys();
        return mem_fail(std::move(st.error()));
      }
    }
    wipe_keys();
    return rows->rows.size() == kRowChunk;
  };
  if (auto r = read_row_chunks(conn, cancel, scan_chunk); !r) return mem_fail(std::move(r.error()));
  return check_cancel(cancel);
}

// Digests the whole region, dead rows included, and can show the live rows to a visitor in the
// same pass. The digest starts from the region's id, dimension and metric, and rows enter it in id
// order.
MemResult<SealedContentFingerprint> sealed_ann_content_fingerprint(sql::Connection& conn,
                                                                   database::DatabaseCore& db,
                                                                   const RegionHandle& handle,
                                                                   const core::CancelToken* cancel,
                                                                   const SealedRowVisitor* visitor) {
  SealedContentHasher h(handle.region_id, handle.dim, handle.metric);
  // The region is read a chunk of rows at a time, in one snapshot: a result
  // holding every row (their sealed blobs carry the embeddings) would take
  // several times the memory of the index it is checked against.
  const std::string sql =
      fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT {}", kSealedScanColumns,
                  handle.atom_table, kRowChunk);
  SealedContentFingerprint out;
  // One chunk: hashed and its live rows handed to the visitor. False once
  // the region has no more rows.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  auto hash_chunk = [&]() -> MemResult<bool> {
    const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::integer(after)};
    auto rows = query(conn, sql, params);
    if (!rows) return mem_fail(std::move(rows.error()));
    auto keys = read_live_atom_keys(rows->rows, db, 8, 9);
    if (!keys) return mem_fail(std::move(keys.error()));
    MemStatus status;
    for (std::size_t i = 0; i < rows->rows.size() && status; ++i) {
      if (auto c = check_cancel(cancel); !c) {
        status = c;
        break;
      }
      const auto row = rows->rows.row(i);
      auto id = value_as_i64(row[0]);
      if (!id) {
        status = mem_fail(std::move(id.error()));
        break;
      }
      after = *id;
      auto blob = value_as_blob(row[2]);
      if (!blob) {
        status = mem_fail(std::move(blob.error()));
        break;
      }
      // Without its key a row adds only its id and sealed bytes. Live rows add kind and fields as
      // well, so the same row is hashed differently once its key is gone.
      if (!(*keys)[i]) {
        h.dead_row(*id, *blob);
        continue;
      }
      auto fields = decode_stored_atom_fields(row, kSealedScanFields);
      if (!fields) {
        status = mem_fail(std::move(fields.error()));
        break;
      }
      auto kind = value_as_text(row[1]);
      if (!kind) {
        status = mem_fail(std::move(kind.error()));
        break;
      }
      h.live_row(*id, *blob, *kind, *fields);
      if (visitor != nullptr && *visitor && out.visitor_active) {
        // The visitor gets pointers to the decoded fields and the key that last only for this
        // call: the fields belong to this turn of the loop and the keys are wiped after the chunk.
        auto keep = (*visitor)(SealedVisitRow{*id, *kind, *blob, &*fields, &*(*keys)[i]});
        if (!keep) {
          status = mem_fail(std::move(keep.error()));
          break;
        }
        // A false answer stops the visits but not the hashing, so the digest covers all rows
        // either way.
        out.visitor_active = *keep;
      }
    }
    for (auto& k : *keys)
      if (k) crypto::zeroize_bytes(k->data(), k->size());
    if (!status) return mem_fail(std::move(status.error()));
    return rows->rows.size() == kRowChunk;
  };
  if (auto r = read_row_chunks(conn, cancel, hash_chunk); !r) return mem_fail(std::move(r.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  out.digest = h.finalize();
  return out;
}

std::optional<SealedHitStore::View> SealedHitStore::find(std::int64_t id) const noexcept {
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return at(it->second);
}

std::optional<std::uint32_t> SealedHitStore::position(std::int64_t id) const noexcept {
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

// A record is one run of arena bytes: kind, then text, then payload JSON. With at = 100 and
// lengths 4, 10 and 2 they start at 100, 104 and 114. The view points into the arena and the
// records, so it must not be used after a put or absorb, which may move both. The position is not
// checked.
SealedHitStore::View SealedHitStore::at(std::uint32_t position) const noexcept {
  const Record& r = records_[position];
  const char* text = arena_.data() + r.at;
  return View{std::string_view(text, r.kind), std::string_view(text + r.kind, r.text),
              std::string_view(text + r.kind + r.text, r.payload), &r.fields, r.bytes};
}

// Copies the three parts in back to back and returns the offset of the first. None of them may
// point into this arena, because growing it frees the bytes they are read from. At capacity 1000 a
// need of 1200 reserves 1500, and a need of 2000 reserves just that.
std::uint64_t SealedHitStore::append(std::string_view a, std::string_view b, std::string_view c) {
  const std::uint64_t at = arena_.size();
  const std::size_t need = at + a.size() + b.size() + c.size();
  // Grown by half again: the arena is most of an entry's hits, and doubling
  // would leave up to as much again allocated and, once wiped, resident.
  if (need > arena_.capacity()) arena_.reserve(std::max(need, arena_.capacity() + arena_.capacity() / 2));
  arena_.insert(arena_.end(), a.begin(), a.end());
  arena_.insert(arena_.end(), b.begin(), b.end());
  arena_.insert(arena_.end(), c.begin(), c.end());
  return at;
}

// Clears the bytes but leaves their room in the arena, which is not compacted, so each replaced
// hit adds to its size.
void SealedHitStore::wipe_record_bytes(const Record& r) noexcept {
  crypto::zeroize_bytes(arena_.data() + r.at, std::size_t{r.kind} + r.text + r.payload);
}

void SealedHitStore::put(std::int64_t id, std::string_view kind, std::string_view text, const sql::JsonValue& payload,
                         const StoredAtomFields& fields) {
  std::string json = sql::render_json_text(payload);
  Record r;
  r.kind = static_cast<std::uint32_t>(kind.size());
  r.text = static_cast<std::uint32_t>(text.size());
  r.payload = static_cast<std::uint32_t>(json.size());
  r.fields = fields;
  r.bytes = sealed_hit_bytes(kind.size(), text.size(), payload);
  r.at = append(kind, text, json);
  wipe_string(json);
  // The new bytes are already in the arena. A fresh id takes the next position, which the
  // push_back then fills; a held one keeps its position, and its old bytes are wiped before the
  // record that locates them is overwritten.
  if (auto [it, fresh] = slots_.try_emplace(id, static_cast<std::uint32_t>(records_.size())); !fresh) {
    wipe_record_bytes(records_[it->second]);
    records_[it->second] = r;
  } else {
    records_.push_back(r);
  }
}

bool SealedHitStore::set_payload(std::int64_t id, const sql::JsonValue& payload) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  const Record& r = records_[it->second];
  // Copies are taken first: put may move the arena and overwrites the record that r refers to.
  std::string kind(arena_.data() + r.at, r.kind);
  PlainText text = plain_text_of(std::span(reinterpret_cast<const std::uint8_t*>(arena_.data() + r.at + r.kind), r.text));
  const StoredAtomFields fields = r.fields;
  put(id, kind, as_string_view(text), payload, fields);
  wipe_string(kind);
  return true;
}

// Moves over the hits this store lacks; for an id in both, the one already here wins. Records are
// copied whole and only their offset changes, to where the bytes landed in this arena. The source
// is left empty and can be filled again, as the background fill does with its pending store.
void SealedHitStore::absorb(SealedHitStore& from) {
  for (const auto& [id, slot] : from.slots_) {
    if (slots_.contains(id)) continue;
    Record r = from.records_[slot];
    const char* at = from.arena_.data() + r.at;
    r.at = append(std::string_view(at, r.kind), std::string_view(at + r.kind, r.text),
                  std::string_view(at + r.kind + r.text, r.payload));
    slots_.emplace(id, static_cast<std::uint32_t>(records_.size()));
    records_.push_back(r);
  }
  from = SealedHitStore{};
}

void SealedHitStore::reserve(std::size_t atoms, std::size_t bytes) {
  slots_.reserve(atoms);
  records_.reserve(atoms);
  arena_.reserve(bytes);
}

void SealedHitStore::shrink_to_fit() {
  records_.shrink_to_fit();
  arena_.shrink_to_fit();
}

// Builds a candidate with its own copy of the strings and a freshly parsed payload. A missing
// distance stays missing.
MemResult<RecallCandidate> sealed_hit_candidate(std::int64_t id, const SealedHitStore::View& hit,
                                                std::optional<float> distance) {
  auto payload = sql::parse_json_text(hit.payload);
  if (!payload)
    return fail_invalid(fmt::format("sealed payload is invalid JSON: {}", json_reader_message(payload.error())));
  RecallCandidate c;
  c.id = id;
  c.kind.assign(hit.kind);
  c.text.assign(hit.text);
  c.payload = std::move(*payload);
  c.importance = hit.fields->score;
  c.confidence = hit.fields->confidence;
  c.created_at = hit.fields->created_at;
  c.expires_at = hit.fields->expires_at;
  c.immutable = hit.fields->immutable;
  c.distance = distance;
  return c;
}

// Both places have to be asked: an indexed atom may not have its hit yet, and a newer one is in
// the hits but not in indexed_ids.
bool SealedAnnIndexEntry::holds_any_atom(std::span<const std::int64_t> sorted_ids) const {
  return std::any_of(sorted_ids.begin(), sorted_ids.end(), [&](std::int64_t id) {
    return hits.contains(id) || std::binary_search(indexed_ids.begin(), indexed_ids.end(), id);
  });
}

// Carries the entry over to the next content epoch without touching its index or hits, so it fits
// only changes that leave both correct. It refuses, changing nothing, when the entry is not at the
// expected epoch, the database is gone or the table cannot be resolved. Epoch and identity are set
// together because sealed_entry_current wants both to match.
bool SealedAnnIndexEntry::restamp(std::uint64_t expected, std::uint64_t next) {
  if (seal_epoch != expected) return false;
  auto core = db.lock();
  if (!core) return false;
  auto identity = require_atom_table(*core, atom_table);
  if (!identity) return false;
  seal_epoch = next;
  table_identity = *identity;
  return true;
}

// Like restamp, but first puts in the one payload that changed. Vectors and kinds do not depend on
// a payload, so the index stays valid. The payload is wiped on each way out.
bool SealedAnnIndexEntry::follow_payload(std::uint64_t expected, std::uint64_t next, std::int64_t id,
                                         sql::JsonValue payload) {
  auto refuse = [&] {
    wipe_json(payload);
    return false;
  };
  if (seal_epoch != expected) return refuse();
  auto core = db.lock();
  if (!core) return refuse();
  auto identity = require_atom_table(*core, atom_table);
  if (!identity) return refuse();
  // The result is not needed: an atom without a hit holds no old payload to replace.
  hits.set_payload(id, payload);
  wipe_json(payload);
  seal_epoch = next;
  table_identity = *identity;
  return true;
}

bool sealed_entry_current(const SealedAnnIndexEntry& e, std::uint64_t epoch,
                          const AtomTableIdentity& identity) noexcept {
  return e.seal_epoch == epoch && e.table_identity == identity;
}

// Judges whether the region has grown too far past the index. The gap runs from max_id, not
// covered_id, and counts ids, so gaps in the ids widen it too. With 1000 atoms indexed up to id
// 1200, a mark of 1450 gives 250 and passes the quarter test, while 1451 does not. Below 4 atoms
// the quarter is 0 and one newer id is enough to fail.
bool sealed_entry_fresh(const SealedAnnIndexEntry& e, std::uint64_t epoch, const AtomTableIdentity& identity,
                        std::int64_t high_water) noexcept {
  if (!sealed_entry_current(e, epoch, identity)) return false;
  const std::int64_t h = std::max<std::int64_t>(high_water, 0);
  const std::uint64_t newer = h > e.max_id ? static_cast<std::uint64_t>(h) - static_cast<std::uint64_t>(e.max_id) : 0;
  return newer <= static_cast<std::uint64_t>(kNewerIdsAllowance) && newer <= e.index.len() / 4;
}

// Null when the guard caches nothing or an entry of another type. The pointer does not keep the
// entry alive, so it is good only while the guard's lock is held.
SealedAnnIndexEntry* sealed_entry_of(KeyLifecycleGuard& guard) noexcept {
  return dynamic_cast<SealedAnnIndexEntry*>(guard.cache().get());
}

namespace {

}  // namespace

// Keeps a sorted copy of the index's ids. The binary searches in holds_any_atom, drop_held_jobs
// and keep_opened_hits depend on it, so it has to be renewed whenever the index is.
void set_indexed_ids(SealedAnnIndexEntry& entry) {
  entry.indexed_ids.assign(entry.index.ids().begin(), entry.index.ids().end());
  std::sort(entry.indexed_ids.begin(), entry.indexed_ids.end());
  entry.indexed_ids.shrink_to_fit();
}

void release_free_memory() noexcept {
  page::release_idle_page_memory();
  ann::release_free_heap();
}

namespace {

// One atom entering an index: its id, kind and vector (copied in).
void add_index_row(SealedAnnIndexEntry& entry, const RegionHandle& handle, std::int64_t id, std::string_view kind,
                   std::span<const float> embedding, vector::AnnRowBuffer& ann_rows) {
  const std::uint32_t code = kind_code_entry(entry.kinds, kind);
  // A zero vector has no cosine distance. Its id is noted so that search_sealed_ann_index can drop
  // whatever number the index returns for it.
  if (handle.metric == RegionMetric::Cosine && all_zero(embedding)) entry.zero_vector_ids.insert(id);
  entry.max_id = std::max(entry.max_id, id);
  ann_rows.add(static_cast<std::uint64_t>(id), embedding, std::span(&code, 1));
}

MemStatus build_index(SealedAnnIndexEntry& entry, const RegionHandle& handle, vector::AnnRowBuffer ann_rows) {
  auto index = vector::AnnIndex::build(std::move(ann_rows), 1, region_ann_metric(handle.metric), handle.dim);
  if (!index) return fail_invalid(fmt::format("sealed ANN index build: {}", index.error().text()));
  entry.index = std::move(*index);
  // Nothing newer has been read yet, so both marks start equal. Later max_id stays with the index
  // while covered_id moves on in catch_up_sealed_entry.
  entry.covered_id = entry.max_id;
  set_indexed_ids(entry);
  return {};
}

}  // namespace

MemResult<std::shared_ptr<SealedAnnIndexEntry>> build_sealed_ann_entry(
    sql::Connection& conn, database::DatabaseCore& db, const std::shared_ptr<database::DatabaseCore>& db_ref,
    const RegionHandle& handle, std::uint64_t epoch, const AtomTableIdentity& identity,
    std::optional<std::string> refusal, const core::CancelToken* cancel) {
  ann::BuildTimer timer("sealed");
  auto entry = std::make_shared<SealedAnnIndexEntry>();
  vector::AnnRowBuffer ann_rows(1, handle.dim);
  // Each atom enters the index's rows and the hits as soon as it is opened
  // (and is wiped right after): the opened atoms are never all held at once.
  auto take = [&](SealedScanRow& r) -> MemStatus {
    add_index_row(*entry, handle, r.id, r.kind, r.embedding, ann_rows);
    entry->hits.put(r.id, r.kind, as_string_view(r.text), r.payload, r.fields);
    return {};
  };
  if (auto scanned = scan_sealed_atom_rows_each(conn, db, *handle.atom_wrap_key, handle.atom_table, handle.region_id,
                                                std::nullopt, cancel, take);
      !scanned)
    return mem_fail(std::move(scanned.error()));
  // A region without live atoms yields a null pointer, which callers have to tell from an error.
  if (ann_rows.empty()) return std::shared_ptr<SealedAnnIndexEntry>{};
  timer.mark("scan+open+hits");
  if (auto b = build_index(*entry, handle, std::move(ann_rows)); !b) return mem_fail(std::move(b.error()));
  timer.mark("index build");
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Read again after the long part. Were the table replaced meanwhile, the entry would hold atoms
  // of one table under the other's identity, so the build fails and asks for a retry.
  auto now_identity = require_atom_table(db, handle.atom_table);
  if (!now_identity) return mem_fail(std::move(now_identity.error()));
  if (!(*now_identity == identity))
    return fail_invalid(fmt::format("atom table '{}' changed while its sealed ANN cache was built; retry recall",
                                    handle.atom_table));
  entry->source = SealedAnnSource{false, std::move(refusal), {}};
  entry->hits_filled = true;
  release_free_memory();
  entry->seal_epoch = epoch;
  entry->table_identity = identity;
  entry->db = db_ref;
  entry->atom_table = handle.atom_table;
  return entry;
}

// Opens the rows past covered_id and keeps them beside the index: their hits, their embeddings for
// exact scoring and their ids. The index and max_id stay as they were, so sealed_entry_fresh still
// sees the gap grow. A failed scan leaves the entry unchanged. With covered_id 100, a mark of 110
// and live rows 103 and 107, the loop reaches 107 and the last step 110.
MemStatus catch_up_sealed_entry(SealedAnnIndexEntry& e, sql::Connection& conn, database::DatabaseCore& db,
                                const RegionHandle& handle, std::int64_t high_water, const core::CancelToken* cancel) {
  if (high_water <= e.covered_id) return {};
  auto rows = scan_sealed_atom_rows(conn, db, *handle.atom_wrap_key, handle.atom_table, handle.region_id,
                                    e.covered_id, cancel);
  if (!rows) return mem_fail(std::move(rows.error()));
  for (SealedScanRow& r : *rows) {
    e.hits.put(r.id, r.kind, as_string_view(r.text), r.payload, r.fields);
    e.newer_embeddings[r.id] = std::move(r.embedding);
    e.newer_ids.push_back(r.id);
    e.covered_id = std::max(e.covered_id, r.id);
  }
  // Rows up to the high-water mark were all visible to the scan (writers of
  // this region hold the session lock the caller holds), dead ones included.
  e.covered_id = std::max(e.covered_id, high_water);
  return {};
}

namespace {

// One chunk of a bulk fill: its rows, their keys and the atoms to open.
struct FillChunk {
  // Each job points to a key in keys and to blob bytes in rows, so both must stay put until the
  // opening is done. jobs and row_of run in step: job j came from row row_of[j].
  sql::QueryResult rows;
  LiveAtomKeys keys;
  std::vector<SealedOpenJob> jobs;
  std::vector<std::size_t> row_of;
  OpenedAtomBatch opened;

  // The next read appends to jobs and row_of, so a chunk has to be cleared before it is used
  // again.
  void clear() {
    for (auto& k : keys)
      if (k) crypto::zeroize_bytes(k->data(), k->size());
    opened = {};
    jobs.clear();
    row_of.clear();
    keys.clear();
    rows = {};
  }
};

// Reads the region's rows up to `max_id` in id order, `chunk_rows` at a
// time, and opens on the worker threads the live ones `wanted` leaves among
// the chunk's jobs; `keep` takes each chunk's opened atoms. Each answers
// whether to go on.
// Reading a chunk (page reads and their authentication) and opening the one
// before it (per-atom key unwrap and decryption) overlap. A failed read ends
// the pass.
void open_rows_in_id_order(sql::Connection& conn, database::DatabaseCore& db, const RegionHandle& handle,
                           std::int64_t max_id, std::size_t chunk_rows, const core::CancelToken* cancel,
                           const std::function<bool(FillChunk&)>& wanted,
                           const std::function<bool(FillChunk&)>& keep) {
  const std::size_t kChunk = std::max<std::size_t>(chunk_rows, 1);
  const std::string sql =
      fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id > $2 AND id <= $3 ORDER BY id LIMIT {}",
                  kSealedScanColumns, handle.atom_table, kChunk);
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  bool more = true;
  // Reads the next chunk and picks the atoms to open; false when the read
  // failed or the region has no more rows.
  auto read_chunk = [&](FillChunk& c) -> bool {
    if (!more || core::cancelled(cancel)) return false;
    const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::integer(after),
                                 sql::Value::integer(max_id)};
    auto rows = query(conn, sql, params);
    // A failed read ends the pass just like the end of the rows and is not reported, so the hits
    // got so far are kept.
    if (!rows || rows->rows.size() == 0) return false;
    c.rows = std::move(*rows);
    const std::size_t n = c.rows.rows.size();
    more = n == kChunk;
    auto keys = read_live_atom_keys(c.rows.rows, db, 8, 9);
    if (!keys) return false;
    c.keys = std::move(*keys);
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = c.rows.rows.row(i);
      auto id = value_as_i64(row[0]);
      if (!id) return false;
      after = *id;
      if (!c.keys[i] || !row[2].is(sql::ValueKind::Blob)) continue;
      c.jobs.push_back({static_cast<std::uint64_t>(*id), &*c.keys[i], row[2].as_bytes()});
      c.row_of.push_back(i);
    }
    return wanted(c);
  };
  // The two chunks swap roles each round. Chunk 0 is opened while chunk 1 is read, then 0 is kept
  // and cleared, and chunk 1 is opened while 0 takes the third chunk of rows.
  FillChunk chunks[2];
  tbb::task_group opening;
  std::size_t turn = 0;
  bool have = read_chunk(chunks[turn]);
  bool going = true;
  while (have && going) {
    FillChunk& current = chunks[turn];
    opening.run([&] { current.opened = open_sealed_atoms(*handle.atom_wrap_key, current.jobs, cancel); });
    FillChunk& next = chunks[turn ^ 1];
    // Read on this thread, which alone uses the connection here. A false answer ends the loop only
    // after the current chunk has been opened and kept.
    have = read_chunk(next);
    // The workers use the current chunk's jobs, keys and rows, so they must be done before it is
    // kept and cleared.
    opening.wait();
    going = keep(current);
    current.clear();
    turn ^= 1;
  }
  // A read that failed part way, or a chunk read but not opened, may still hold keys; clearing
  // both wipes them.
  chunks[0].clear();
  chunks[1].clear();
}

// Puts a chunk's opened atoms `into` does not hold yet into it.
void keep_chunk(SealedHitStore& into, FillChunk& c) {
  // opened.atoms runs in step with jobs. An atom that did not open or whose row does not decode is
  // left without a hit and does not stop the rest.
  for (std::size_t j = 0; j < c.jobs.size(); ++j) {
    MemResult<OpenedAtom>& atom = c.opened.atoms[j];
    const auto id = static_cast<std::int64_t>(c.jobs[j].atom_id);
    if (!atom || into.contains(id)) continue;
    const auto row = c.rows.rows.row(c.row_of[j]);
    auto kind = value_as_text(row[1]);
    auto fields = decode_stored_atom_fields(row, kSealedScanFields);
    if (!kind || !fields) continue;
    into.put(id, *kind, as_string_view(atom->text), atom->payload, *fields);
  }
}

// Once the entry holds some hits, reserves room for all of them from their
// average size: the arena is then not copied as it grows.
void reserve_hits_once(SealedAnnIndexEntry& e, bool& reserved) {
  // For 10000 indexed atoms, when 1000 hits take 200000 bytes: 201 bytes each, 1809000 for the
  // other 9000 and a sixteenth, 113062, to spare, so 2122062 are reserved. The size test below
  // also keeps total minus the held hits from wrapping below 0.
  const std::size_t total = e.indexed_ids.size();
  if (reserved || e.hits.empty() || e.hits.size() >= total) return;
  reserved = true;
  const std::size_t per = e.hits.arena_bytes() / e.hits.size() + 1;
  const std::size_t rest = (total - e.hits.size()) * per;
  e.hits.reserve(total, e.hits.arena_bytes() + rest + rest / 16);
}

// Leaves among the chunk's jobs the indexed atoms neither the entry nor
// `pending` holds.
void drop_held_jobs(const SealedAnnIndexEntry& e, FillChunk& c, const SealedHitStore* pending = nullptr) {
  // Packs the jobs to keep towards the front, in order, and row_of along with them. With jobs for
  // 5, 7 and 9 and 7 already held, 9 moves to the second place and both lists shrink to 2. Atoms
  // newer than the index are dropped as well, since catch_up_sealed_entry brings those in with
  // their embeddings.
  std::size_t kept = 0;
  for (std::size_t j = 0; j < c.jobs.size(); ++j) {
    const auto id = static_cast<std::int64_t>(c.jobs[j].atom_id);
    if (e.hits.contains(id) || (pending != nullptr && pending->contains(id)) ||
        !std::binary_search(e.indexed_ids.begin(), e.indexed_ids.end(), id))
      continue;
    c.jobs[kept] = c.jobs[j];
    c.row_of[kept++] = c.row_of[j];
  }
  c.jobs.resize(kept);
  c.row_of.resize(kept);
}

}  // namespace

// Fills the missing hits of the indexed atoms straight into the entry, so the caller must have it
// to itself. Atoms already held are not opened again. Here only a cancelled pass clears
// hits_filled at the end; a failed read leaves it set with the hits that were got.
void fill_sealed_entry_hits(SealedAnnIndexEntry& e, sql::Connection& conn, database::DatabaseCore& db,
                            const RegionHandle& handle, const core::CancelToken* cancel, std::size_t chunk_rows) {
  e.hits_filled = true;
  bool reserved = false;
  open_rows_in_id_order(
      conn, db, handle, e.max_id, chunk_rows, cancel,
      [&](FillChunk& c) {
        drop_held_jobs(e, c);
        return true;
      },
      [&](FillChunk& c) {
        keep_chunk(e.hits, c);
        reserve_hits_once(e, reserved);
        return true;
      });
  if (core::cancelled(cancel)) e.hits_filled = false;
}

namespace {

// The stop tokens of the fills whose threads run, so that the process's exit
// can stop them all (stop_background_fills_for_exit).
struct RunningFills {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<core::CancelToken>> tokens;
  bool closed = false;
};

RunningFills* g_running_fills = nullptr;

// Held across fork; a child has none of the fill threads.
void reset_fills_in_child() {
  // Tokens left from the parent would keep a child's exit waiting its whole limit for fills that
  // do not run there. The condition variable is built anew because its copied state may count
  // waiters that do not exist in the child.
  g_running_fills->tokens.clear();
  new (&g_running_fills->ended) std::condition_variable();
}

RunningFills& running_fills() {
  static RunningFills* fills = [] {
    g_running_fills = new RunningFills();  // never destroyed: fills may end during exit
    core::hold_across_fork(g_running_fills->mutex, &reset_fills_in_child);
    return g_running_fills;
  }();
  return *fills;
}

void fill_ended(const std::shared_ptr<core::CancelToken>& stop) {
  RunningFills& fills = running_fills();
  std::lock_guard lock(fills.mutex);
  std::erase(fills.tokens, stop);
  fills.ended.notify_all();
}

}  // namespace

// Returns false when some fills still run at the limit. Closing and cancelling happen under one
// lock, so a fill has either registered and is cancelled or finds the registry closed. The wait
// lets go of the lock, which fill_ended needs.
bool stop_background_fills_for_exit(std::chrono::milliseconds limit) noexcept {
  RunningFills& fills = running_fills();
  std::unique_lock lock(fills.mutex);
  fills.closed = true;
  for (const auto& token : fills.tokens) token->cancel();
  return fills.ended.wait_for(lock, limit, [&] { return fills.tokens.empty(); });
}

// Does nothing if a thread was started before and not joined, even one that has finished, or if
// the fill was stopped. The token is registered before the thread starts, so an exit in between
// still cancels it, and a thread that cannot be created is taken off the list again.
void BackgroundHitFill::start(std::function<void(const core::CancelToken&)> body) {
  if (thread_.joinable() || stop_->is_cancelled()) return;
  {
    RunningFills& fills = running_fills();
    std::lock_guard lock(fills.mutex);
    if (fills.closed) return;
    fills.tokens.push_back(stop_);
  }
  try {
    thread_ = std::thread([stop = stop_, body = std::move(body)]() mutable {
      {
        // What the body holds (the database among it) is let go before the
        // fill counts as ended.
        auto run = std::move(body);
        run(*stop);
      }
      fill_ended(stop);
    });
  } catch (...) {
    fill_ended(stop_);
    throw;
  }
}

void BackgroundHitFill::wait() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BackgroundHitFill::stop() noexcept {
  stop_->cancel();
  wait();
}

// The last reference to an entry can go on the fill's own thread, which briefly holds the guard
// that caches it. A thread cannot join itself, so it is detached there; from another thread the
// destructor waits.
BackgroundHitFill::~BackgroundHitFill() {
  stop_->cancel();
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    wait();
}

// Fills the entry's hits on a separate thread while recalls go on using it. Entry and guard are
// held weakly, so the fill does not keep them alive between steps, and the fill's reads and writes
// of the hits go through with_entry, which first checks that the entry is still the cached one.
void start_background_hit_fill(const std::shared_ptr<SealedAnnIndexEntry>& entry,
                               std::shared_ptr<database::DatabaseCore> db, const RegionHandle& handle) {
  entry->hits_filled = true;  // no recall fills it meanwhile
  const std::weak_ptr<SealedAnnEntry> weak_entry = entry;
  const std::weak_ptr<KeyLifecycleGuard> weak_guard = handle.key_guard;
  // What the reads need of the region, and nothing that would keep the
  // attachment (its guard, its embedder) alive from this thread.
  RegionHandle region;
  region.atom_table = handle.atom_table;
  region.region_id = handle.region_id;
  region.atom_wrap_key = handle.atom_wrap_key;
  const std::uint64_t epoch = entry->seal_epoch;
  const std::int64_t max_id = entry->max_id;
  entry->background_fill.start([weak_entry, weak_guard, epoch, max_id, db = std::move(db),
                                region = std::move(region)](const core::CancelToken& stop) {
    // Runs `take` on the entry under its guard's lock (`lock` gives it, or
    // nothing when the fill is stopped or the lock was only tried) while
    // the guard still holds it and no content has changed since it was
    // made. False once the fill should end: stopped, the entry replaced or
    // the content changed.
    auto is_this_entry = [&](const std::shared_ptr<SealedAnnEntry>& held) {
      // Compares ownership without turning the weak pointer into a strong one: neither ordering
      // before the other means the same object.
      return held && !weak_entry.owner_before(held) && !held.owner_before(weak_entry);
    };
    auto with_entry = [&](const auto& lock, const auto& take) -> bool {
      const std::shared_ptr<KeyLifecycleGuard> guard = weak_guard.lock();
      if (!guard) return false;
      auto held_lock = lock(*guard);
      // A busy lock counts as going on: take did not run, and the pending atoms wait for the next
      // chunk.
      if (!held_lock.owns_lock()) return !stop.is_cancelled();  // tried and busy: later
      const std::shared_ptr<SealedAnnEntry>& held = guard->cache();
      // Checked under the lock, since the entry can be replaced up to the moment it is taken.
      // Atoms read at another epoch must not enter this entry.
      if (stop.is_cancelled() || !is_this_entry(held) || db->content_epoch().load(std::memory_order_acquire) != epoch)
        return false;
      take(static_cast<SealedAnnIndexEntry&>(*held));
      return true;
    };
    // The guard's lock waited for a few milliseconds at a time, the stop
    // token read in between (the entry's release, which stops the fill, may
    // be waiting on whoever holds it); or only tried.
    auto until_stopped = [&](const auto& try_for) {
      auto l = try_for(std::chrono::milliseconds(5));
      while (!l.owns_lock() && !stop.is_cancelled()) l = try_for(std::chrono::milliseconds(5));
      return l;
    };
    auto exclusive = [&](KeyLifecycleGuard& g) {
      return until_stopped([&](auto wait) { return g.lock_exclusive_within(wait); });
    };
    auto exclusive_if_free = [](KeyLifecycleGuard& g) { return g.lock_exclusive_within(std::chrono::milliseconds(0)); };
    auto shared = [&](KeyLifecycleGuard& g) {
      return until_stopped([&](auto wait) { return g.lock_shared_within(wait); });
    };
    // An entry still held whose content changed is left to recall to fill.
    auto give_up = [&] {
      // Clears hits_filled so that a later pass may fill the entry. Without the guard, or once the
      // entry has been replaced, there is nothing to hand back.
      const std::shared_ptr<KeyLifecycleGuard> guard = weak_guard.lock();
      if (!guard) return;
      auto lock = exclusive(*guard);
      const std::shared_ptr<SealedAnnEntry>& held = guard->cache();
      if (!lock.owns_lock() || !is_this_entry(held)) return;
      static_cast<SealedAnnIndexEntry&>(*held).hits_filled = false;
    };
    auto conn = open_connection(db);
    if (!conn) return give_up();
    // Opened atoms gather here and go into the entry whenever its lock is
    // free: the reads never wait on the recalls reading the entry.
    SealedHitStore pending;
    bool reserved = false;
    auto take_pending = [&](SealedAnnIndexEntry& e) {
      e.hits.absorb(pending);
      reserve_hits_once(e, reserved);
    };
    bool going = true;
    open_rows_in_id_order(
        **conn, *db, region, max_id, kRowChunk, &stop,
        [&](FillChunk& c) {
          return going = with_entry(shared, [&](SealedAnnIndexEntry& e) { drop_held_jobs(e, c, &pending); });
        },
        [&](FillChunk& c) {
          keep_chunk(pending, c);
          return going = with_entry(exclusive_if_free, take_pending);
        });
    // What a busy lock left over goes in now, this time waiting for it.
    if (going && !pending.empty()) going = with_entry(exclusive, take_pending);
    if (!going && !stop.is_cancelled()) give_up();
    // The chunks were read into this thread's heap: its free pages go back.
    release_free_memory();
  });
}

// Keeps atoms that were opened outside a fill, so their hits need not be opened again. Ids already
// held or not in the index are left out: catch_up_sealed_entry stores a newer atom's hit together
// with its embedding.
void keep_opened_hits(SealedAnnIndexEntry& e, std::span<const RecallCandidate> opened) {
  for (const RecallCandidate& c : opened) {
    if (e.hits.contains(c.id) || !std::binary_search(e.indexed_ids.begin(), e.indexed_ids.end(), c.id)) continue;
    e.hits.put(c.id, c.kind, c.text, c.payload,
               StoredAtomFields{c.importance, c.confidence, c.created_at, c.expires_at, c.immutable});
  }
}

// Nearest first, then the candidates without a distance by id. Equal distances keep the order they
// came in, because the sort is stable. For example 0.2, none for id 9, 0.1, none for id 4 becomes
// 0.1, 0.2, 4, 9.
void sort_sealed_ann_candidates(std::vector<SealedAnnCandidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const SealedAnnCandidate& a, const SealedAnnCandidate& b) {
    if (a.distance && b.distance) return *a.distance < *b.distance;
    if (a.distance || b.distance) return a.distance.has_value();
    return a.id < b.id;
  });
}

// Joins two sources: the index for the atoms it was built from and exact scoring for the newer
// ones, whether already in the entry or still to be read. The entry is only read, so rows opened
// here are not kept in it.
MemResult<std::vector<SealedAnnCandidate>> search_sealed_ann_index(const SealedAnnIndexEntry& entry,
                                                                   std::span<const float> query,
                                                                   std::span<const std::string> kinds,
                                                                   std::uint64_t k, sql::Connection& conn,
                                                                   database::DatabaseCore& db,
                                                                   const RegionHandle& handle,
                                                                   std::int64_t high_water,
                                                                   const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // Kinds the index has not seen have no code. When none of the wanted kinds has one the index is
  // skipped, but newer atoms are still scored, since a new kind may occur only among them.
  bool index_contributes = true;
  ann::VexilFilter filter;
  if (!kinds.empty()) {
    std::vector<std::uint32_t> codes;
    for (const std::string& kind : kinds) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      if (auto it = entry.kinds.find(kind); it != entry.kinds.end()) codes.push_back(it->second);
    }
    if (codes.empty())
      index_contributes = false;
    else
      filter = ann::VexilFilter::create({ann::FilterConstraint{0, std::move(codes)}});
  }
  std::vector<SealedAnnCandidate> out;
  const std::uint64_t want = std::min<std::uint64_t>(k, entry.index.len());
  if (index_contributes && want > 0) {
    // The search is given a wider set than it returns, four times want or the beam width if that
    // is larger, so at least 40 for 10 wanted. The product saturates instead of wrapping.
    const std::uint64_t ef = std::max<std::uint64_t>(want > UINT64_MAX / 4 ? UINT64_MAX : 4 * want,
                                                     entry.index.beam_width());
    auto hits = entry.index.search(query, static_cast<std::size_t>(want), static_cast<std::size_t>(ef), filter);
    if (!hits) return fail_invalid(fmt::format("sealed ANN search failed: {}", hits.error().text()));
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const bool zero_query = handle.metric == RegionMetric::Cosine && all_zero(query);
    out.reserve(hits->size());
    for (const auto& [row_id, distance] : *hits) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      const auto id = static_cast<std::int64_t>(row_id);
      // Under cosine a zero vector on either side makes the index's number meaningless, so the
      // candidate goes without one and sorts last.
      const bool no_distance = handle.metric == RegionMetric::Cosine && (zero_query || entry.zero_vector_ids.contains(id));
      out.push_back({id, no_distance ? std::nullopt : std::optional<float>(distance)});
    }
  }
  const std::int64_t now = now_micros();
  // Atoms newer than the index are scored exactly: those already opened into
  // the entry, then any row it has not read yet.
  auto score_newer = [&](std::int64_t id, std::string_view kind, const StoredAtomFields& fields,
                         std::span<const float> embedding) -> MemStatus {
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) return {};
    // Expiry is tested here for newer atoms only; hits from the index are passed on as they are.
    if (fields.expires_at && *fields.expires_at <= now) return {};
    const auto d = exact_distance(handle.metric, query, embedding);
    if (d && !std::isfinite(static_cast<float>(*d))) return fail_invalid("vector distance is outside the finite f32 range");
    out.push_back({id, d ? std::optional<float>(static_cast<float>(*d)) : std::nullopt});
    return {};
  };
  for (std::int64_t id : entry.newer_ids) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto hit = entry.hits.find(id);
    auto embedding = entry.newer_embeddings.find(id);
    if (!hit || embedding == entry.newer_embeddings.end()) continue;
    if (auto r = score_newer(id, hit->kind, *hit->fields, embedding->second); !r) return mem_fail(std::move(r.error()));
  }
  // Rows that catch_up_sealed_entry has not taken in: with covered_id 110 and a mark of 115 these
  // are ids 111 and up. They cannot repeat the atoms scored above, as newer_ids holds nothing past
  // covered_id.
  if (high_water > entry.covered_id) {
    auto delta = scan_sealed_atom_rows(conn, db, *handle.atom_wrap_key, handle.atom_table, handle.region_id,
                                       entry.covered_id, cancel);
    if (!delta) return mem_fail(std::move(delta.error()));
    for (const SealedScanRow& r : *delta) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      if (auto s = score_newer(r.id, r.kind, r.fields, r.embedding); !s) return mem_fail(std::move(s.error()));
    }
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  sort_sealed_ann_candidates(out);
  // Cut only after merging, so that a newer atom can displace an indexed one: 10 hits from the
  // index and 3 newer ones with k = 10 are sorted as 13 and the last 3 go.
  if (out.size() > k) out.resize(static_cast<std::size_t>(k));
  return out;
}

// Reports the source of the cached index, or nothing when no entry is cached or it is out of date
// with the epoch or the table. A shared lock is enough because the entry is only read.
MemResult<std::optional<SealedAnnCacheStatus>> sealed_ann_cache_status(database::DatabaseCore& db,
                                                                       const RegionHandle& handle) {
  auto identity = require_atom_table(db, handle.atom_table);
  if (!identity) return mem_fail(std::move(identity.error()));
  const std::uint64_t epoch = db.content_epoch().load(std::memory_order_acquire);
  auto lock = handle.key_guard->lock_shared();
  const SealedAnnIndexEntry* e = sealed_entry_of(*handle.key_guard);
  if (e == nullptr || e->seal_epoch != epoch || !(e->table_identity == *identity))
    return std::optional<SealedAnnCacheStatus>{};
  return std::optional<SealedAnnCacheStatus>(SealedAnnCacheStatus{e->source});
}

}  // namespace quorvel::mem
