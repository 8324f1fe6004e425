#include "mem/sealed/sealed_segment.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "ann/build_timer.h"
#include "ann/memory.h"
#include "ann/point.h"
#include "crypto/keys.h"
#include "crypto/secure.h"
#include "database/database.h"
#include "mem/core/atom_delete.h"
#include "mem/core/decode.h"
#include "mem/core/read_limits.h"
#include "mem/core/region_read.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"
#include "sql/values/utf8.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"
#include "vector/ann_persist.h"
#include "vector/ann_status.h"
#include "vector/segment.h"

namespace quorvel::mem {

namespace {

constexpr std::uint32_t kMaxChunks = 65'536;
constexpr std::size_t kPlainHead = 68;  // content fingerprint, config fingerprint, kind count

std::array<std::uint8_t, 4> chunk_key(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

void put_u32(PlainBytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

MemError segment_error_to_mem_error(const vector::SegmentCodecError& e) {
  switch (e.kind) {
    case vector::SegmentCodecError::Kind::Interrupted:
      return MemError::interrupted();
    case vector::SegmentCodecError::Kind::OutOfMemory:
      return MemError::invalid(fmt::format("ANN segment allocation failed in {}", e.section));
    case vector::SegmentCodecError::Kind::Segment:
    default:
      return MemError::invalid(
          fmt::format("ANN segment operation failed: {}", e.segment ? e.segment->text() : std::string("unknown")));
  }
}

std::string_view slot_state_name(database::SlotState s) {
  switch (s) {
    case database::SlotState::Live:
      return "Live";
    case database::SlotState::Tombstone:
      return "Tombstone";
    case database::SlotState::Free:
    default:
      return "Empty";
  }
}

// The kind dictionary and the index bytes of a decrypted segment.
struct ParsedSegmentPlaintext {
  KindDictionary kinds;
  std::span<const std::uint8_t> segment;
};
std::optional<ParsedSegmentPlaintext> parse_sealed_segment_plaintext(std::span<const std::uint8_t> plain) {
  if (plain.size() < kPlainHead) return std::nullopt;
  const std::uint32_t count = get_u32(plain.data() + 64);
  if (count == 0 || count > (plain.size() - kPlainHead) / 8) return std::nullopt;
  ParsedSegmentPlaintext out;
  std::size_t at = kPlainHead;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (plain.size() - at < 4) return std::nullopt;
    const std::uint32_t len = get_u32(plain.data() + at);
    at += 4;
    if (plain.size() - at < std::uint64_t{len} + 4) return std::nullopt;
    const auto text = plain.subspan(at, len);
    at += len;
    if (!sql::is_valid_utf8(text) || get_u32(plain.data() + at) != i) return std::nullopt;
    at += 4;
    if (!out.kinds.emplace(std::string(text.begin(), text.end()), i).second) return std::nullopt;
  }
  out.segment = plain.subspan(at);
  return out;
}

MemStatus write_sealed_ann_segment_meta(sql::Connection& conn, std::int64_t region_id, std::uint32_t slot,
                                        std::uint64_t generation, std::int64_t segment_id,
                                        const core::CancelToken* cancel) {
  if (generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail_invalid(
        fmt::format("{} key generation {} cannot be represented in SQL metadata", "sealed ANN", generation));
  if (segment_id < 0) return fail_invalid(fmt::format("sealed ANN id {} is out of range", segment_id));
  const std::pair<std::string_view, std::int64_t> rows[] = {
      {"slot", slot}, {"gen", static_cast<std::int64_t>(generation)}, {"id", segment_id}};
  return run_transaction(conn, cancel, [&]() -> MemStatus {
    for (const auto& [field, value] : rows) {
      // The same key form as the readers and the retirement of the segment.
      const sql::Value key = sql::Value::text(fmt::format("annseg_{}:{}", field, region_id));
      if (auto d = execute(conn, "DELETE FROM memory_meta WHERE key = $1", std::span(&key, 1)); !d)
        return mem_fail(std::move(d.error()));
      const sql::Value kv[] = {key, sql::Value::integer(value)};
      if (auto i = execute(conn, "INSERT INTO memory_meta (key, value) VALUES ($1, $2)", kv); !i)
        return mem_fail(std::move(i.error()));
    }
    return {};
  });
}

// The envelope of a new segment made and written as its plaintext is
// encoded: the IV, the ciphertext piece by piece and the tag, cut into the
// rows of the chunk table (replacing any left over) in one transaction. Only
// a chunk of it is held at a time, beside the transaction's pages.
class SegmentChunkWriter {
 public:
  SegmentChunkWriter(txn::WriteTxn& w, std::string table, const crypto::SealingKeys& keys, std::uint64_t binding)
      : w_(w), table_(std::move(table)), sealer_(keys, binding) {
    chunk_.reserve(kSealedSegmentChunk);
    scratch_.reserve(kSealedSegmentChunk);
  }

  // The table, emptied, with the chunk count row.
  MemStatus begin(std::uint32_t chunks) {
    if (auto d = w_.drop_table(table_); !d && !d.error().is(core::DbError::Kind::TableNotFound))
      return fail_db(std::move(d.error()));
    if (auto c = w_.create_table(table_); !c) return fail_db(std::move(c.error()));
    // Each chunk goes to the file as it is inserted, so that the transaction
    // does not hold the whole segment until its commit.
    w_.write_chains_early = true;
    const auto zero = chunk_key(0);
    std::uint8_t count[4];
    for (int i = 0; i < 4; ++i) count[i] = static_cast<std::uint8_t>(chunks >> (8 * i));
    if (auto r = w_.insert(table_, zero, count, false); !r) return fail_db(std::move(r.error()));
    return envelope(sealer_.iv());
  }
  // The next plaintext bytes, sealed and written.
  MemStatus plaintext(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kSealedSegmentChunk);
      scratch_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      sealer_.seal_in_place(scratch_);  // the plaintext copy is overwritten
      if (auto st = envelope(scratch_); !st) return st;
      bytes = bytes.subspan(n);
    }
    return {};
  }
  // The tag, the last chunk, and the envelope's digest; the chunks written.
  MemResult<std::uint32_t> finish(crypto::Blake3Digest& digest) {
    const crypto::Tag32 tag = sealer_.tag();
    if (auto st = envelope(tag); !st) return mem_fail(std::move(st.error()));
    if (!chunk_.empty())
      if (auto st = put_chunk(); !st) return mem_fail(std::move(st.error()));
    digest = hasher_.finalize();
    return written_;
  }

 private:
  MemStatus envelope(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kSealedSegmentChunk - chunk_.size());
      chunk_.insert(chunk_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (chunk_.size() == kSealedSegmentChunk)
        if (auto st = put_chunk(); !st) return st;
    }
    return {};
  }
  MemStatus put_chunk() {
    hasher_.update(std::span<const std::uint8_t>(chunk_.data(), chunk_.size()));
    const auto key = chunk_key(++written_);
    if (auto r = w_.insert(table_, key, std::span<const std::uint8_t>(chunk_.data(), chunk_.size()), false); !r)
      return fail_db(std::move(r.error()));
    chunk_.clear();
    return {};
  }

  txn::WriteTxn& w_;
  std::string table_;
  crypto::PayloadSealer sealer_;
  crypto::Blake3Hasher hasher_;
  std::vector<std::uint8_t> chunk_;     // sealed bytes
  ann::WipedVec<std::uint8_t> scratch_;  // plaintext being sealed
  std::uint32_t written_ = 0;
};

// The entry recall caches for the region, when it is current and has no
// newer atoms: its index may be the one a build from the region's rows gives.
std::shared_ptr<SealedAnnIndexEntry> current_cached_entry(database::DatabaseCore& db, const RegionHandle& handle) {
  auto identity = require_atom_table(db, handle.atom_table);
  if (!identity) return nullptr;
  const std::uint64_t epoch = db.content_epoch().load(std::memory_order_acquire);
  auto lock = handle.key_guard->lock_shared();
  auto e = std::dynamic_pointer_cast<SealedAnnIndexEntry>(handle.key_guard->cache());
  if (e == nullptr || !sealed_entry_current(*e, epoch, *identity) || !e->newer_ids.empty()) return nullptr;
  return e;
}

// Compares the region's rows, as the content fingerprint walks them in id
// order, with a cached index: it is the index a build from those rows gives
// when it holds exactly them, each with the vector a build stores (unit
// length for cosine), under the kind codes the rows give in that order.
class CachedIndexCheck {
 public:
  explicit CachedIndexCheck(const SealedAnnIndexEntry& e)
      : e_(e), engine_(e.index.engine()), point_of_(e.index.len(), kNone), expected_(engine_.points.dim) {
    // Internal point p came from sorted input position original_ids[p]: the
    // rows come in id order, so row r is the point whose entry names r.
    for (std::uint64_t p = 0; p < point_of_.size(); ++p) {
      const std::uint32_t at = engine_.original_ids[p];
      if (at >= point_of_.size() || point_of_[at] != kNone) {
        matches_ = false;
        return;
      }
      point_of_[at] = static_cast<std::uint32_t>(p);
    }
  }

  // The next row; false once they differ.
  bool row(std::int64_t id, std::span<const float> vector) {
    if (!matches_ || rows_ >= point_of_.size() || vector.size() != expected_.size()) return matches_ = false;
    const std::uint32_t p = point_of_[rows_++];
    if (e_.index.ids()[p] != static_cast<std::uint64_t>(id)) return matches_ = false;
    std::copy(vector.begin(), vector.end(), expected_.begin());
    if (engine_.config.metric == ann::VexilMetric::Cosine) ann::normalize_vectors(expected_, expected_.size());
    return matches_ = std::memcmp(expected_.data(), engine_.points.row(p), expected_.size() * sizeof(float)) == 0;
  }
  // Once every row has been seen.
  bool all(const KindDictionary& kinds) const { return matches_ && rows_ == point_of_.size() && e_.kinds == kinds; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  const SealedAnnIndexEntry& e_;
  const ann::VexilIndex& engine_;
  std::vector<std::uint32_t> point_of_;
  ann::WipedVec<float> expected_;
  std::uint64_t rows_ = 0;
  bool matches_ = true;
};

MemResult<AnnSegmentManifest> persist_sealed(MemoryEngine& engine, const std::string& region,
                                             const RegionHandle& handle, const core::CancelToken* cancel) {
  database::DatabaseCore& db = *engine.db();
  EngineSessionGuard guard(db, cancel);
  if (auto w = guard.wait_status(); !w) return mem_fail(std::move(w.error()));
  auto conn_r = open_connection(engine);
  if (!conn_r) return mem_fail(std::move(conn_r.error()));
  sql::Connection& conn = **conn_r;
  auto fail_detaching = [&](MemError e) -> MemResult<AnnSegmentManifest> {
    detach_stale_region_after_error(engine, region, handle.region_id, e, guard);
    return mem_fail(std::move(e));
  };
  if (auto r = handle.revalidate(engine, conn, region, false); !r) return fail_detaching(std::move(r.error()));

  // The index recall has cached is frozen as it is when it indexes exactly
  // the region's rows (a build takes minutes for a large region); the rows
  // are then only compared with it as they are read. Otherwise they are
  // collected and an index built from them.
  std::shared_ptr<SealedAnnIndexEntry> cached = current_cached_entry(db, handle);
  KindDictionary kinds;
  std::vector<vector::AnnRow> rows;
  std::optional<CachedIndexCheck> check;
  if (cached) check.emplace(*cached);
  std::uint64_t n = 0;
  const SealedRowVisitor visit = [&](const SealedVisitRow& row) -> MemResult<bool> {
    auto plain = open_sealed_atom_plaintext(*handle.atom_wrap_key, *row.wrapped_key,
                                            static_cast<std::uint64_t>(row.id), row.sealed);
    if (!plain) return mem_fail(std::move(plain.error()));
    auto spans = split_sealed_atom_plaintext(*plain);
    if (!spans) return mem_fail(std::move(spans.error()));
    const std::uint32_t code = kind_code_entry(kinds, row.kind);
    ++n;
    if (check) return check->row(row.id, decode_sealed_embedding(spans->embedding));
    vector::AnnRow r;
    r.row_id = static_cast<std::uint64_t>(row.id);
    r.vector = decode_sealed_embedding(spans->embedding);
    r.attributes = {code};
    rows.push_back(std::move(r));
    return true;
  };
  auto fp = sealed_ann_content_fingerprint(conn, db, handle, cancel, &visit);
  if (!fp) return fail_detaching(std::move(fp.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (check && !(check->all(kinds) && current_cached_entry(db, handle) == cached)) {
    // Not the index of these rows after all: they are read again, collected.
    check.reset();
    cached.reset();
    kinds.clear();
    n = 0;
    fp = sealed_ann_content_fingerprint(conn, db, handle, cancel, &visit);
    if (!fp) return fail_detaching(std::move(fp.error()));
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  }
  if (n == 0) return fail_invalid("nothing to persist: the sealed region has no live atoms");
  const vector::AnnMetric metric = region_ann_metric(handle.metric);
  std::optional<vector::AnnIndex> built;
  if (!cached) {
    auto index = vector::AnnIndex::build(std::move(rows), 1, metric, handle.dim);
    if (!index) return fail_invalid(fmt::format("sealed ANN build: {}", index.error().text()));
    built.emplace(std::move(*index));
  }
  const vector::AnnIndex& index = cached ? cached->index : *built;
  auto body_size = vector::encoded_ann_segment_size(index, cancel);
  if (!body_size) return mem_fail(segment_error_to_mem_error(body_size.error()));

  // Content fingerprint, configuration fingerprint, the kinds by code; the
  // encoded index follows.
  PlainBytes head;
  head.insert(head.end(), fp->digest.begin(), fp->digest.end());
  const auto config = vector::default_config_fingerprint(metric);
  head.insert(head.end(), config.begin(), config.end());
  put_u32(head, static_cast<std::uint32_t>(kinds.size()));
  for (const auto& [kind, code] : sort_kind_entries_by_code(kinds)) {
    put_u32(head, static_cast<std::uint32_t>(kind.size()));
    head.insert(head.end(), kind.begin(), kind.end());
    put_u32(head, code);
  }
  const std::uint64_t envelope_size = crypto::kSealOverhead + head.size() + *body_size;
  if (sealed_segment_chunk_count(envelope_size) > kMaxChunks)
    return fail_invalid(fmt::format("sealed ANN segment of {} bytes exceeds {} chunks", envelope_size, kMaxChunks));
  const auto chunks = static_cast<std::uint32_t>(sealed_segment_chunk_count(envelope_size));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  // The writes start here: plaintext writers, which take only the write
  // lock, were free to run while the region was read and its index built.
  if (auto w = guard.lock_write(cancel); !w) return mem_fail(std::move(w.error()));
  auto segment_id = run_transaction(conn, cancel, [&] { return allocate_id_range(conn, "next_atom_id", 1); });
  if (!segment_id) return mem_fail(std::move(segment_id.error()));
  if (*segment_id < 0) return fail_invalid(fmt::format("allocated sealed ANN id {} is out of range", *segment_id));

  crypto::Key32 segment_key;
  crypto::random_bytes(segment_key.span());
  crypto::WrappedKey wrapped = crypto::wrap_key32(handle.atom_wrap_key->span(), segment_key.span());
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  if (auto r = retire_sealed_ann_segment_key(db, conn, handle.region_id, handle.atom_table, guard); !r)
    return fail_detaching(std::move(r.error()));

  const std::string table = sealed_segment_table_name(handle.region_id, handle.atom_table);
  std::optional<AtomKeyRef> pending;
  // The chunks, sealed under the segment key as the index is encoded.
  auto write_chunks = [&](crypto::Blake3Digest& segment_b3) -> MemStatus {
    auto txn = db.begin_write();
    if (!txn) return fail_db(std::move(txn.error()));
    const crypto::SealingKeys keys = crypto::derive_rck_keys(segment_key.span());
    SegmentChunkWriter out(**txn, table, keys, static_cast<std::uint64_t>(*segment_id));
    if (auto st = out.begin(chunks); !st) return st;
    if (auto st = out.plaintext(head); !st) return st;
    ann::wipe_in_place(head);
    MemStatus sunk;
    const vector::SegmentSink sink = [&](std::span<const std::uint8_t> piece) {
      sunk = out.plaintext(piece);
      return static_cast<bool>(sunk);
    };
    auto encoded = vector::encode_ann_segment_to(index, kSealedSegmentChunk, sink, cancel);
    if (!sunk) return sunk;
    if (!encoded) return mem_fail(segment_error_to_mem_error(encoded.error()));
    auto written = out.finish(segment_b3);
    if (!written) return mem_fail(std::move(written.error()));
    if (*written != chunks) return fail_invalid("sealed ANN segment length disagrees with its chunk count");
    if (auto c = txn::WriteTxn::commit(std::move(*txn)); !c) return fail_db(std::move(c.error()));
    return {};
  };
  auto written = [&]() -> MemResult<AnnSegmentManifest> {
    auto slot = db.allocate_atom_key(*segment_id, wrapped);
    if (!slot) return fail_db(std::move(slot.error()));
    pending = AtomKeyRef{*segment_id, slot->first, slot->second};
    crypto::Blake3Digest segment_b3{};
    const MemStatus chunks_written = write_chunks(segment_b3);
    // The transaction's pages were most of the segment: their memory goes back.
    release_free_memory();
    if (!chunks_written) return mem_fail(std::move(chunks_written.error()));
    if (auto m = write_sealed_ann_segment_meta(conn, handle.region_id, slot->first, slot->second, *segment_id, nullptr);
        !m)
      return mem_fail(std::move(m.error()));
    return AnnSegmentManifest{segment_b3, fp->digest, n, handle.dim, static_cast<std::uint8_t>(metric), chunks};
  }();
  crypto::zeroize_bytes(wrapped.data(), wrapped.size());
  if (written) return written;

  // Undo the partial segment: its key first, then its table and rows.
  MemError error = std::move(written.error());
  if (pending) {
    const AtomKeyRef refs[] = {*pending};
    if (auto t = db.tombstone_batch(guard.deferred(), refs); !t)
      error = MemError::invalid(
          fmt::format("{}; additionally failed to tombstone pending atom keys: {}", error.text(), t.error().text()));
  }
  MemStatus cleaned = drop_sealed_segment_table(db, table);
  if (cleaned) cleaned = delete_sealed_segment_meta(conn, handle.region_id);
  if (!cleaned)
    error = MemError::invalid(
        fmt::format("{}; additionally failed to clean pending sealed segment: {}", error.text(), cleaned.error().text()));
  return fail_detaching(std::move(error));
}

}  // namespace

std::uint64_t sealed_segment_chunk_count(std::uint64_t envelope_length) noexcept {
  return envelope_length / kSealedSegmentChunk + (envelope_length % kSealedSegmentChunk != 0 ? 1 : 0);
}

MemResult<AnnSegmentManifest> persist_ann_index(MemoryEngine& engine, std::string_view region_name) {
  const core::CancelTokenPtr token = engine.db()->active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  std::string region;
  auto handle = resolve_region(engine, region_name, region);
  if (!handle) return mem_fail(std::move(handle.error()));
  if (handle->encrypted()) return persist_sealed(engine, region, *handle, token.get());
  return run_region_read(engine, region, *handle, [&](sql::Connection& conn) -> MemResult<AnnSegmentManifest> {
    if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
    return persist_plaintext_ann_index(*engine.db(), conn, handle->atom_table, token.get());
  });
}

MemResult<AnnSegmentManifest> persist_plaintext_ann_index(database::DatabaseCore& db, sql::Connection& conn,
                                                          std::string_view atom_table,
                                                          const core::CancelToken* cancel) {
  // The index is built without the write lock, so memory writes go on
  // meanwhile, and committed under it. A write into the table in between
  // refuses that commit; the second try, still holding the lock, then builds
  // and commits with nothing in between.
  std::unique_lock<std::mutex> write;
  MemStatus waited;
  const vector::AnnPersistWriteGate gate = [&]() -> sql::SqlStatus {
    waited = lock_unless_cancelled(write, db.memory_write_mutex(), cancel);
    if (!waited) return std::unexpected(sql::SqlError::storage(core::DbError::interrupted()));
    return {};
  };
  auto m = vector::persist_ann_index(conn, atom_table, "embedding", gate);
  if (!m && !waited) return mem_fail(std::move(waited.error()));
  if (!m && write.owns_lock() && m.error().text().ends_with(vector::kAnnPersistRetryHint))
    m = vector::persist_ann_index(conn, atom_table, "embedding");
  if (!m) return mem_fail(MemError::from_sql(std::move(m.error())));
  return *m;
}

namespace {

// What a stored segment's own bytes give: everything of its load but the
// comparison with the region's atoms. The first refusal or failure met stops
// the work; `late_refusal` is one met after the point where the atoms are
// compared, reported only when they prove the segment fresh.
struct OpenedSegment {
  std::optional<MemError> failure;
  std::optional<std::string> refusal;
  std::optional<std::string> late_refusal;
  crypto::Blake3Digest segment_b3{};
  crypto::Blake3Digest written_fp{};
  KindDictionary kinds;
  std::unordered_map<std::uint64_t, std::uint32_t> positions;
  std::uint64_t rows = 0;
  std::optional<vector::AnnIndex> index;
  std::unordered_set<std::int64_t> zero_vector_ids;
};

// A stored segment's bytes: read straight into an allocation no one wrote
// before (each reader faults in the pages it fills), or appended chunk by
// chunk when the chunks are cut otherwise than the writer cuts them.
struct StoredSegment {
  ann::WipedBytes whole;
  PlainBytes pieces;
  bool in_pieces = false;
  // Whether the bytes proved authentic, and their digest, when those were
  // taken as they were read.
  std::optional<bool> authentic;
  std::optional<crypto::Blake3Digest> digest;

  std::span<std::uint8_t> bytes() noexcept {
    return in_pieces ? std::span<std::uint8_t>(pieces) : std::span<std::uint8_t>(whole.data(), whole.size());
  }
  void release() noexcept {
    whole = ann::WipedBytes();
    PlainBytes().swap(pieces);
  }
};

// Authenticates, decrypts, decodes and assembles the stored segment. `stored`
// is decrypted where it lies (the segment is most of the region's index:
// no second copy of it is made) and released once decoded.
OpenedSegment open_segment(StoredSegment& segment, const crypto::SealingKeys& keys, std::int64_t segment_id,
                           const RegionHandle& handle, const core::CancelToken* cancel) {
  OpenedSegment out;
  auto fail = [&](MemError e) {
    out.failure = std::move(e);
    return std::move(out);
  };
  auto refuse = [&](std::string text) {
    out.refusal = std::move(text);
    return std::move(out);
  };
  ann::BuildTimer timer("sealed segment open");
  const std::span<std::uint8_t> stored = segment.bytes();
  const bool authentic = segment.authentic ? *segment.authentic
                                           : crypto::sealed_payload_authentic(keys, static_cast<std::uint64_t>(segment_id), stored);
  if (!authentic) {
    std::fprintf(stderr,
                 "quorvel-mem: sealed ANN segment for region %lld failed authenticated decryption (corrupt); "
                 "rebuilding from scan\n",
                 static_cast<long long>(handle.region_id));
    return refuse("authenticated decryption failed");
  }
  // The digest is of the stored (sealed) bytes: taken before they are
  // decrypted in place.
  if (segment.digest) {
    out.segment_b3 = *segment.digest;
  } else {
    vector::SegmentWork work{cancel, 0};
    auto segment_b3 = vector::hash_bytes_interruptible(stored, work);
    if (!segment_b3) return fail(segment_error_to_mem_error(segment_b3.error()));
    out.segment_b3 = *segment_b3;
  }
  timer.mark("envelope digest");
  const std::span<const std::uint8_t> plain = crypto::decrypt_sealed_payload_in_place(keys, stored);
  timer.mark("decrypt");
  if (auto c = check_cancel(cancel); !c) return fail(std::move(c.error()));
  auto parsed = parse_sealed_segment_plaintext(plain);
  if (!parsed) return refuse("inner parse/decode failed");
  if (auto c = check_cancel(cancel); !c) return fail(std::move(c.error()));
  auto decoded = vector::decode_ann_segment(parsed->segment, cancel);
  if (!decoded) {
    if (decoded.error().kind == vector::SegmentCodecError::Kind::Segment)
      return refuse(fmt::format("inner segment decode failed: {}", decoded.error().segment->text()));
    return fail(segment_error_to_mem_error(decoded.error()));
  }
  timer.mark("decode");
  const std::uint64_t kind_count = parsed->kinds.size();
  if (decoded->attributes.size() != 1) return refuse("inner parse/decode failed");
  auto codes_ok = vector::check_attribute_codes(decoded->attributes, std::vector<std::uint64_t>{kind_count}, cancel);
  if (!codes_ok) return fail(segment_error_to_mem_error(codes_ok.error()));
  if (!*codes_ok) return refuse("inner parse/decode failed");
  const vector::AnnMetric metric = region_ann_metric(handle.metric);
  const auto config = vector::default_config_fingerprint(metric);
  if (!std::equal(config.begin(), config.end(), plain.begin() + 32))
    return refuse("vexil config changed since the segment was built");
  std::copy_n(plain.begin(), out.written_fp.size(), out.written_fp.begin());
  out.kinds = std::move(parsed->kinds);
  segment.release();  // decoded: the lists hold their own copies

  // The segment carries the index's own vectors, sealed with it: the load
  // opens no atom.
  out.positions = vector::row_position_map(decoded->ids);
  out.rows = decoded->ids.size();
  const std::size_t dim = handle.dim;
  ann::WipedVec<float> vectors = std::move(decoded->vectors);
  if (vectors.size() != out.rows * dim || decoded->dim != dim) {
    out.late_refusal = "sealed ANN vector rehydration shape changed";
    return out;
  }
  if (handle.metric == RegionMetric::Cosine)
    for (std::uint64_t p = 0; p < out.rows; ++p) {
      const float* v = vectors.data() + p * dim;
      if (std::all_of(v, v + dim, [](float x) { return x == 0.0f; }))
        out.zero_vector_ids.insert(static_cast<std::int64_t>(decoded->ids[p]));
    }
  auto index = vector::assemble_index_from_segment(std::move(*decoded), std::move(vectors));
  if (!index)
    out.late_refusal = fmt::format("into_index: {}", index.error().text());
  else
    out.index.emplace(std::move(*index));
  timer.mark("checks+assembly");
  return out;
}

}  // namespace

namespace {

enum class ChunkRead { Done, Missing, Cancelled, InOrder };

// Reads chunks 1..count straight to their places in `stored` on the pool,
// each reader in a sibling of `snap` (a snapshot is used by one thread at a
// time) taking the next chunk in turn. The chunk reads (every page of the
// segment fetched and authenticated) are most of a load before anything
// else can start; `in_order`, when given, is handed each chunk in chunk
// order as soon as it and every chunk before it are in (by the reader that
// completes such a run, one reader at a time), so that what must see the
// segment in order runs beside the reads. Answers InOrder, and leaves
// `stored` to be read again in `snap`, when a chunk is not cut as the writer
// cuts them (1 MiB each, the last one 1 MiB at most).
ChunkRead read_chunks_in_parallel(const txn::ReadTxn& snap, const std::string& table, std::uint32_t count,
                                  ann::WipedBytes& stored, const core::CancelToken* cancel,
                                  const std::function<void(std::span<const std::uint8_t>)>* in_order) {
  auto room = ann::WipedBytes::allocate(std::size_t{count} * kSealedSegmentChunk);
  if (!room) return ChunkRead::InOrder;
  stored = std::move(*room);
  std::atomic<int> worst{static_cast<int>(ChunkRead::Done)};
  auto note = [&](ChunkRead r) {
    int seen = worst.load();
    while (static_cast<int>(r) > seen && !worst.compare_exchange_weak(seen, static_cast<int>(r))) {
    }
  };
  auto at = [&](std::uint32_t n) { return stored.data() + std::size_t{n - 1} * kSealedSegmentChunk; };
  std::vector<std::size_t> lens(std::size_t{count} + 1, 0);
  std::mutex order;
  std::vector<char> arrived(std::size_t{count} + 2, 0);
  std::uint32_t frontier = 1;  // the next chunk `in_order` is handed
  bool feeding = false;
  auto arrive = [&](std::uint32_t n) {
    std::unique_lock lock(order);
    arrived[n] = 1;
    if (feeding) return;
    feeding = true;
    while (arrived[frontier]) {
      const std::uint32_t f = frontier;
      lock.unlock();
      (*in_order)(std::span<const std::uint8_t>(at(f), lens[f]));
      lock.lock();
      ++frontier;
    }
    feeding = false;
  };
  // Runs of consecutive chunks per reader, so that each reader walks the
  // table's pages in order.
  constexpr std::uint32_t kRun = 8;
  std::atomic<std::uint32_t> next{1};
  tbb::task_group readers;
  const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
  for (int r = 0; r < workers; ++r)
    readers.run([&] {
      txn::ReadTxn part = snap.sibling();
      for (;;) {
        const std::uint32_t first = next.fetch_add(kRun);
        if (first > count) return;
        for (std::uint32_t n = first; n < first + kRun && n <= count; ++n) {
          if (worst.load() != static_cast<int>(ChunkRead::Done)) return;
          if (core::cancelled(cancel)) return note(ChunkRead::Cancelled);
          const auto k = chunk_key(n);
          // Straight into its place (a chunk longer than its place is not
          // read, only measured).
          auto chunk = part.get_into(table, k, std::span<std::uint8_t>(at(n), kSealedSegmentChunk));
          if (!chunk || !*chunk) return note(ChunkRead::Missing);
          const std::size_t len = **chunk;
          if (n < count ? len != kSealedSegmentChunk : len > kSealedSegmentChunk) return note(ChunkRead::InOrder);
          lens[n] = len;
          if (in_order != nullptr) arrive(n);
        }
      }
    });
  readers.wait();
  const auto outcome = static_cast<ChunkRead>(worst.load());
  if (outcome == ChunkRead::Done) stored.shrink(std::size_t{count - 1} * kSealedSegmentChunk + lens[count]);
  return outcome;
}

}  // namespace

MemResult<SealedSegmentLoad> load_sealed_ann_segment(sql::Connection& conn, MemoryEngine& engine,
                                                     const RegionHandle& handle, const AtomTableIdentity& identity,
                                                     std::uint64_t epoch, const core::CancelToken* cancel) {
  database::DatabaseCore& db = *engine.db();
  ann::BuildTimer timer("sealed segment load");
  // A refusal observed with the token tripped is the cancellation.
  auto refuse = [&](std::string text) -> MemResult<SealedSegmentLoad> {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    return SealedSegmentLoad{nullptr, std::move(text)};
  };
  auto record = read_sealed_segment_key(conn, handle.region_id);
  if (!record) return mem_fail(std::move(record.error()));
  if (!*record) return SealedSegmentLoad{};
  const SealedSegmentKey key = **record;
  // The region's content fingerprint as the engine's open found it, used
  // only for the rows it walked: the atom table is still the one it read
  // (every commit that changes the table changes its identity), no key has
  // been erased since (every erasure moves the content epoch), and the walk
  // would read the latest commit (no transaction of the caller's own).
  std::optional<SealedContentSeed> seed = engine.take_sealed_content(handle.atom_table, handle.region_id);
  if (seed && !(seed->identity == identity && seed->content_epoch == epoch &&
                db.content_epoch().load(std::memory_order_acquire) == epoch && !conn.in_transaction()))
    seed.reset();

  auto slots = db.load_atom_keys(std::span(&key.slot, 1));
  if (!slots) return refuse(fmt::format("slot read: {}", slots.error().text()));
  if (slots->empty()) return fail_invalid("atom key store answered no record for the segment slot");
  database::AtomSlotView slot = (*slots)[0];
  if (slot.state != database::SlotState::Live || slot.atom_id != static_cast<std::uint64_t>(key.id) ||
      slot.generation != key.gen) {
    crypto::zeroize_bytes(slot.wrapped_key.data(), slot.wrapped_key.size());
    return refuse(fmt::format("slot mismatch: state={} owner={} (want {}) gen={} (want {})",
                              slot_state_name(slot.state), slot.atom_id, key.id, slot.generation, key.gen));
  }

  // The segment key is unwrapped first, so that the stored bytes are
  // authenticated as they are read; a key that does not unwrap is reported
  // only once the chunks proved readable, as before.
  std::optional<crypto::SealingKeys> sealing;
  {
    auto segment_key = crypto::unwrap_key32(handle.atom_wrap_key->span(), slot.wrapped_key);
    crypto::zeroize_bytes(slot.wrapped_key.data(), slot.wrapped_key.size());
    if (segment_key) sealing.emplace(crypto::derive_rck_keys(segment_key->span()));
  }
  // The stored bytes are authenticated and hashed in order as they arrive,
  // beside the reads of the chunks after them.
  std::optional<crypto::SealedPayloadCheck> check;
  if (sealing) check.emplace(*sealing, static_cast<std::uint64_t>(key.id));
  crypto::Blake3Hasher stored_b3;
  const std::function<void(std::span<const std::uint8_t>)> authenticate = [&](std::span<const std::uint8_t> bytes) {
    check->update(bytes);
    stored_b3.update(bytes);
  };

  StoredSegment stored;  // sealed, then decrypted where it lies
  {
    txn::ReadTxn snap = db.begin_read();
    const std::string table = sealed_segment_table_name(handle.region_id, handle.atom_table);
    const auto zero = chunk_key(0);
    auto count_row = snap.get(table, zero);
    if (!count_row || !*count_row) return refuse("chunk count row missing");
    if ((*count_row)->size() != 4) return refuse("chunk count malformed");
    const std::uint32_t count = get_u32((*count_row)->data());
    if (count == 0 || count > kMaxChunks) return refuse("chunk count implausible");
    switch (read_chunks_in_parallel(snap, table, count, stored.whole, cancel, check ? &authenticate : nullptr)) {
      case ChunkRead::Done:
        if (check) {
          stored.authentic = check->authentic();
          stored.digest = stored_b3.finalize();
        }
        break;
      case ChunkRead::Missing:
        return refuse("chunk missing");
      case ChunkRead::Cancelled:
        return mem_fail(MemError::interrupted());
      case ChunkRead::InOrder:
        // Cut otherwise than the writer cuts: one chunk after another in
        // this snapshot, authenticated whole afterwards.
        stored.release();
        stored.in_pieces = true;
        for (std::uint32_t n = 1; n <= count; ++n) {
          if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
          const auto k = chunk_key(n);
          auto chunk = snap.get(table, k);
          if (!chunk || !*chunk) return refuse("chunk missing");
          stored.pieces.insert(stored.pieces.end(), (*chunk)->begin(), (*chunk)->end());
        }
        break;
    }
  }
  timer.mark("chunks read+tag");
  if (!sealing) return refuse("segment key unwrap failed");
  const crypto::SealingKeys& keys = *sealing;

  // The segment is opened, decoded and assembled on a pool thread while this
  // one reads the region's atoms for the content fingerprint: the two share
  // nothing but the cancel token, and each costs about as much as the other.
  // Their outcomes are then judged in the order a single thread would meet
  // them, so the refusal reported is the same.
  OpenedSegment opened;
  std::vector<std::int64_t> live_ids;
  MemResult<SealedContentFingerprint> fp = SealedContentFingerprint{};
  if (seed) {
    // The reconciliation at open walked these very rows: the table is the
    // one it read and no key has been erased since.
    fp->digest = seed->digest;
    live_ids = std::move(seed->live_ids);
    opened = open_segment(stored, keys, key.id, handle, cancel);
    timer.mark("segment open (fingerprint from open)");
  } else {
    tbb::task_group side;
    side.run([&] { opened = open_segment(stored, keys, key.id, handle, cancel); });
    // The rows read for the fingerprint are every live atom of the region.
    // None is opened here: the entry's hits are filled once it is stored,
    // while recall goes on (start_background_hit_fill).
    const SealedRowVisitor collect = [&](const SealedVisitRow& row) -> MemResult<bool> {
      live_ids.push_back(row.id);
      return true;
    };
    fp = sealed_ann_content_fingerprint(conn, db, handle, cancel, &collect);
    timer.mark("content fingerprint");
    side.wait();
  }
  timer.mark("wait for segment open");
  if (opened.failure) return mem_fail(std::move(*opened.failure));
  if (opened.refusal) return refuse(std::move(*opened.refusal));
  if (!fp) return mem_fail(std::move(fp.error()));

  // Every live atom must be a row of the segment: counted in id order up to
  // the first one that is not.
  auto entry = std::make_shared<SealedAnnIndexEntry>();
  bool row_missing = false;
  std::uint64_t filled = 0;
  for (const std::int64_t id : live_ids) {
    if (!opened.positions.contains(static_cast<std::uint64_t>(id))) {
      row_missing = true;
      break;
    }
    ++filled;
    entry->max_id = std::max(entry->max_id, id);
  }
  const bool fp_match = fp->digest == opened.written_fp;
  if (row_missing || !fp_match || filled != opened.rows)
    return refuse(
        fmt::format("stale: unknown={} fp_match={} filled={}/{}", row_missing, fp_match, filled, opened.rows));
  if (opened.late_refusal) return refuse(std::move(*opened.late_refusal));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto now_identity = require_atom_table(db, handle.atom_table);
  if (!now_identity) return mem_fail(std::move(now_identity.error()));
  if (!(*now_identity == identity)) return refuse("atom table changed while the sealed segment was loaded");
  entry->index = std::move(*opened.index);
  entry->zero_vector_ids = std::move(opened.zero_vector_ids);
  set_indexed_ids(*entry);
  entry->kinds = std::move(opened.kinds);
  entry->covered_id = entry->max_id;
  entry->source = SealedAnnSource{true, std::nullopt, opened.segment_b3};
  release_free_memory();
  entry->seal_epoch = epoch;
  entry->table_identity = identity;
  entry->db = engine.db();
  entry->atom_table = handle.atom_table;
  timer.mark("compare+entry");
  return SealedSegmentLoad{std::move(entry), std::nullopt};
}

MemResult<std::optional<AnnCacheReport>> ann_cache_status(MemoryEngine& engine, std::string_view region_name) {
  using Out = std::optional<AnnCacheReport>;
  const core::CancelTokenPtr token = engine.db()->active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  std::string region;
  auto handle = resolve_region(engine, region_name, region);
  if (!handle) return mem_fail(std::move(handle.error()));
  return run_region_read(engine, region, *handle, [&](sql::Connection& conn) -> MemResult<Out> {
    if (handle->encrypted()) {
      auto s = sealed_ann_cache_status(*engine.db(), *handle);
      if (!s) return mem_fail(std::move(s.error()));
      if (!*s) return Out{};
      return Out(AnnCacheReport{(*s)->source.loaded, (*s)->source.segment_b3, (*s)->source.refusal});
    }
    auto s = vector::ann_cache_status(conn, handle->atom_table, "embedding");
    if (!s) return mem_fail(MemError::from_sql(std::move(s.error())));
    if (!*s) return Out{};
    return Out(AnnCacheReport{(*s)->source == vector::AnnCacheStatus::Source::Loaded, (*s)->segment_digest,
                              (*s)->refusal});
  });
}

}  // namespace quorvel::mem
