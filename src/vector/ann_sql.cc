/*
 * Provides the ANN index of a table column to SQL, from the shared cache, from a persisted segment
 * or by scanning the table. load_persisted_ann_index tries the stored segment and, if there is
 * none or it is refused, scans the rows into a buffer with dictionary codes and a content digest
 * and builds from that. Each cache entry carries a generation, a transaction id that decides which
 * snapshots may use it. Entries are put in the cache under one mutex, after ann_cache_admits has
 * compared them with the table's DML records in that same cache.
 */
#include "vector/ann_sql.h"

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ann/build_timer.h"
#include "database/database.h"
#include "sql/session/ann_bookkeeping.h"
#include "sql/session/row_decode.h"
#include "page/page.h"
#include "sql/values/key_encoding.h"
#include "txn/read_txn.h"
#include "vector/ann_envelope.h"
#include "vector/le_bytes.h"

namespace quorvel::vector {

namespace {

using sql::SqlError;
using sql::SqlResult;

// Hashed first, without its terminating zero, to keep this digest apart from other uses of the
// hash. The assertion guards the literal length 20 passed to the hasher.
constexpr char kContentDomainTag[] = "QUORVEL-ANN-CONTENT1";
static_assert(sizeof(kContentDomainTag) - 1 == 20);

// Serialises the admission test and the insertion of cache entries.
std::mutex g_insert_mutex;

std::unexpected<SqlError> interrupted() { return std::unexpected(SqlError::storage(core::DbError::interrupted())); }

// Negative zero compares equal to zero and counts; a NaN does not. An empty span is all zero.
bool all_zero(std::span<const float> v) noexcept {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// The NULL-distance rows of a loaded index: its zero vectors under cosine
// (normalising keeps them zero), and, when the table holds rows the index
// does not (a persisted index never leaves out an indexable vector, so these
// are rows without one), those rows, found by a scan.
sql::SqlStatus find_null_distance_rows(txn::ReadTxn& snapshot, const sql::TableSchema& table,
                                       const AnnIndexSpec& spec, AnnCacheEntry& entry) {
  const core::CancelToken* cancel = snapshot.cancel.get();
  const ann::PointStore& points = entry.index.engine().points;
  if (spec.metric == AnnMetric::Cosine) {
    for (std::uint64_t p = 0; p < points.n; ++p) {
      if ((p & 4095) == 0 && core::cancelled(cancel)) return interrupted();
      // p is the engine's internal point number and ids() maps it to the row id. Ids are held
      // unsigned, and the cast restores negative ones: 2^64 - 1 becomes -1 again.
      if (all_zero(points.vector(static_cast<std::uint32_t>(p))))
        entry.null_distance.push_back(static_cast<std::int64_t>(entry.index.ids()[p]));
    }
  }
  auto d = snapshot.open_table(table.name());
  if (!d) return std::unexpected(SqlError::storage(d.error()));
  // With 100 rows and 97 points, 3 rows have no vector and the scan looks for them. With equal
  // counts there is nothing to find, and the scan is skipped.
  if (d->entry_count > entry.index.len()) {
    std::optional<SqlError> failure;
    // Errors leave through `failure`, as the callback itself answers with Stop. It is read before
    // the scan's own status, since a scan that was asked to stop need not have failed.
    auto visit = [&](page::Bytes key, page::Bytes value) -> core::DbResult<txn::ScanControl> {
      if (core::cancelled(cancel)) {
        failure = SqlError::storage(core::DbError::interrupted());
        return txn::ScanControl::Stop;
      }
      auto row = sql::decode_row(table, key, value, cancel);
      if (!row) {
        failure = row.error();
        return txn::ScanControl::Stop;
      }
      // A row with a vector is in the index already, and the loop above has judged it.
      if (!(*row)[spec.vector_column].is_null()) return txn::ScanControl::Continue;
      auto id = row_id_of_key(key);
      if (!id) {
        failure = id.error();
        return txn::ScanControl::Stop;
      }
      entry.null_distance.push_back(*id);
      return txn::ScanControl::Continue;
    };
    auto st = txn::scan_table_rows_with_callback(snapshot, table.name(), {}, visit);
    if (failure) return std::unexpected(std::move(*failure));
    if (!st) return std::unexpected(SqlError::storage(st.error()));
  }
  // Points come in internal order and scanned rows in scan order, so the joined list is sorted;
  // std::unique removes adjacent repeats only.
  std::ranges::sort(entry.null_distance);
  entry.null_distance.erase(std::unique(entry.null_distance.begin(), entry.null_distance.end()),
                            entry.null_distance.end());
  return {};
}

}  // namespace

// The first byte is the type tag and the integer follows it. The emptiness test must come first,
// as key[0] is read right after.
SqlResult<std::int64_t> row_id_of_key(std::span<const std::uint8_t> key) {
  if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer))
    return std::unexpected(SqlError::invalid_value("not an integer key"));
  auto v = sql::decode_key_integer(key.subspan(1));
  if (!v) return std::unexpected(v.error());
  return v->value;
}

// Everything besides table and column that must agree before a cached index can answer for a spec.
// Collations belong to it because the dictionaries are keyed by collated values: another collation
// groups the same values differently. The vector column is not included, since ann_cache_key
// carries it.
SqlResult<AnnIndexIdentity> AnnIndexIdentity::from_spec(const AnnIndexSpec& spec, const sql::TableSchema& table) {
  AnnIndexIdentity id;
  id.filter_columns = spec.filter_columns;
  for (std::uint16_t f : spec.filter_columns) {
    if (f >= table.columns().size())
      return std::unexpected(SqlError::invalid_value(fmt::format("ANN filter column {} is out of range", f)));
    id.collations.push_back(table.columns()[f].key_collation);
  }
  id.config_fingerprint = default_config_fingerprint(spec.metric);
  id.dim = spec.dim;
  id.metric = spec.metric;
  return id;
}

// The first ANN index whose single key part is this plain column, or null. The pointer refers into
// the schema and lives no longer than its index list.
const sql::IndexDef* find_ann_index_on_column(const sql::TableSchema& table, std::size_t column) {
  for (const sql::IndexDef& d : table.indexes()) {
    if (d.kind != sql::IndexKind::Ann || d.key_parts.size() != 1) continue;
    const sql::IndexKeyPart& p = d.key_parts[0];
    if (p.kind == sql::IndexKeyPart::Kind::Column && p.column == column) return &d;
  }
  return nullptr;
}

// Gives nothing, rather than an error, for a column without a usable index; the caller decides
// what that means.
std::optional<AnnIndexSpec> ann_index_spec_for(const sql::TableSchema& table, std::size_t column) {
  const sql::IndexDef* d = find_ann_index_on_column(table, column);
  if (d == nullptr || column >= table.columns().size()) return std::nullopt;
  const sql::DataType& t = table.columns()[column].data_type;
  // The index definition's option byte holds the metric code, where 0 is L2, 1 inner product and 2
  // cosine.
  auto metric = ann_metric_from_code(d->option);
  // The dimension is narrowed to 16 bits below: 65535 still fits, while 65536 would turn into 0.
  if (!t.is_vector() || !metric || t.dim == 0 || t.dim > 65535) return std::nullopt;
  AnnIndexSpec spec;
  spec.filter_columns = d->ann_filter_cols;
  spec.vector_column = static_cast<std::uint16_t>(column);
  spec.dim = static_cast<std::uint16_t>(t.dim);
  spec.metric = *metric;
  return spec;
}

// Column 2 of table Docs under cosine gives "ann:docs:2:cosine". Lowercasing makes each spelling
// of the table name reach the same entry.
std::string ann_cache_key(std::string_view table, std::uint16_t column, AnnMetric metric) {
  return fmt::format("ann:{}:{}:{}", sql::ascii_lowercase(table), column, ann_metric_name(metric));
}

// One pass over the table yields the indexable rows, their attribute codes, the lists of special
// rows and the content digest. Each row is hashed before it is sorted into a list, so rows that
// stay out of the index still change the digest.
SqlResult<AnnInput> collect_ann_input(txn::ReadTxn& snapshot, const sql::TableSchema& table,
                                      const AnnIndexSpec& spec) {
  const core::CancelToken* cancel = snapshot.cancel.get();
  if (core::cancelled(cancel)) return interrupted();
  const auto& pk = table.primary_key();
  if (spec.vector_column >= table.columns().size() ||
      std::find(pk.begin(), pk.end(), spec.vector_column) != pk.end())
    return std::unexpected(SqlError::invalid_value("vector column must be non-PK for ANN build"));
  // Kept in filter order, so that position i means the same column here, in the dictionaries and
  // in each row's codes.
  std::vector<sql::Collation> collations;
  for (std::uint16_t f : spec.filter_columns) {
    if (f >= table.columns().size()) return std::unexpected(SqlError::invalid_value("ANN filter column not found in row"));
    collations.push_back(table.columns()[f].key_collation);
  }
  AnnInput input;
  input.rows = AnnRowBuffer(spec.filter_columns.size(), spec.dim);
  input.dictionaries.resize(spec.filter_columns.size());
  std::vector<std::uint32_t> codes;
  crypto::Blake3Hasher h;
  h.update(kContentDomainTag, 20);
  // Variable-length fields are preceded by their length, so that bytes moving from one field to
  // its neighbour cannot give the same hash input.
  hash_le<std::uint64_t>(h, table.name().size());
  h.update(table.name().data(), table.name().size());
  hash_le<std::uint32_t>(h, spec.vector_column);
  hash_le<std::uint32_t>(h, spec.filter_columns.size());
  for (std::uint16_t f : spec.filter_columns) hash_le<std::uint32_t>(h, f);
  hash_le<std::uint16_t>(h, spec.dim);
  hash_le<std::uint8_t>(h, static_cast<std::uint8_t>(spec.metric));

  std::optional<SqlError> failure;
  std::uint64_t steps = 0;
  sql::ByteBuffer enc;
  auto visit = [&](page::Bytes key, page::Bytes value) -> core::DbResult<txn::ScanControl> {
    auto row = sql::decode_row(table, key, value, cancel);
    if (!row) {
      failure = row.error();
      return txn::ScanControl::Stop;
    }
    const sql::Value& v = (*row)[spec.vector_column];
    // NULL is an ordinary case handled further down; any other kind that is not a vector ends the
    // scan.
    if (!v.is_null() && !v.is(sql::ValueKind::Vector)) {
      failure = SqlError::invalid_value("ANN column produced non-vector value");
      return txn::ScanControl::Stop;
    }
    hash_le<std::uint64_t>(h, key.size());
    h.update(key.data(), key.size());
    std::span<const float> elems;
    if (!v.is_null()) elems = v.as_vector();
    // The length in bytes: three floats hash as 12, and a NULL vector as 0 with no elements after
    // it.
    hash_le<std::uint64_t>(h, elems.size() * 4);
    // Hashed in runs that end where the element count reaches a multiple of
    // 256, where cancellation is polled: one hash update per run, not per
    // element.
    for (std::size_t at = 0; at < elems.size();) {
      if ((steps & 255) == 0 && core::cancelled(cancel)) {
        failure = SqlError::storage(core::DbError::interrupted());
        return txn::ScanControl::Stop;
      }
      // The step count runs on across rows. At 100 steps a vector of 300 elements is hashed as
      // 156, which reaches 256, and then the remaining 144.
      const std::size_t run = std::min<std::size_t>(256 - (steps & 255), elems.size() - at);
      hash_le_floats(h, elems.subspan(at, run));
      steps += run;
      at += run;
    }
    // The digest takes the plain encoding, not the collated one used for the dictionaries, so two
    // values that a collation treats as equal still give different digests.
    for (std::uint16_t f : spec.filter_columns) {
      enc.clear();
      sql::encode_key_value((*row)[f], enc);
      hash_le<std::uint64_t>(h, enc.size());
      h.update(enc.data(), enc.size());
    }
    auto id = row_id_of_key(key);
    if (!id) {
      failure = id.error();
      return txn::ScanControl::Stop;
    }
    // A zero vector under cosine is listed here and still goes on towards the index; a NULL one
    // stops at the next line.
    if (v.is_null() || (spec.metric == AnnMetric::Cosine && all_zero(elems))) input.null_distance.push_back(*id);
    if (v.is_null()) return txn::ScanControl::Continue;
    // Left out of the graph but remembered by id. persist_ann_index refuses a table that has such
    // rows, as a segment has no place to record them. They add no dictionary keys, because codes
    // are given out below.
    if (!ann_indexable(elems, spec.dim)) {
      input.unindexed.push_back(*id);
      return txn::ScanControl::Continue;
    }
    codes.clear();
    for (std::size_t i = 0; i < spec.filter_columns.size(); ++i) {
      enc.clear();
      sql::encode_key_value_collated((*row)[spec.filter_columns[i]], collations[i], enc);
      auto& dict = input.dictionaries[i];
      // A new key gets the dictionary's size before the insertion as its code, so codes are dense
      // in order of first meeting: red, blue, red gives 0, 1, 0. dictionary_by_code depends on
      // this when a segment is written.
      auto [it, added] = dict.try_emplace(std::string(enc.begin(), enc.end()), static_cast<std::uint32_t>(dict.size()));
      codes.push_back(it->second);
    }
    input.rows.add(static_cast<std::uint64_t>(*id), elems, codes);
    return txn::ScanControl::Continue;
  };
  auto st = txn::scan_table_rows_with_callback(snapshot, table.name(), {}, visit);
  // The callback's error is looked at first, because it says why the scan was stopped.
  if (failure) return std::unexpected(std::move(*failure));
  if (!st) return std::unexpected(SqlError::storage(st.error()));
  if (core::cancelled(cancel)) return interrupted();
  std::ranges::sort(input.unindexed);
  std::ranges::sort(input.null_distance);
  input.content_fingerprint = h.finalize();
  return input;
}

// Builds an entry from the table's rows. A null pointer with no error means that no row could be
// indexed. The refusal, if given, is kept in the entry and tells why a stored segment was passed
// over.
SqlResult<AnnCacheEntryPtr> build_ann_index_by_scan(txn::ReadTxn& snapshot, const sql::TableSchema& table,
                                                    const AnnIndexSpec& spec, std::optional<std::string> refusal,
                                                    std::uint64_t generation) {
  if (core::cancelled(snapshot.cancel.get())) return interrupted();
  ann::BuildTimer timer("sql");
  // Stamp and rows come from the same snapshot; a later persist reuses the entry if the stamp
  // still matches the table.
  auto stamp = read_table_root_stamp(snapshot, table.name());
  if (!stamp) return std::unexpected(stamp.error());
  auto input = collect_ann_input(snapshot, table, spec);
  if (!input) return std::unexpected(input.error());
  timer.mark("table scan");
  if (input->rows.empty()) return AnnCacheEntryPtr{};
  auto built = AnnIndex::build(std::move(input->rows), spec.filter_columns.size(), spec.metric, spec.dim);
  if (!built) return std::unexpected(SqlError::invalid_value(fmt::format("ANN build failed: {}", built.error().text())));
  timer.mark("index build");
  // AnnIndex::build takes no cancel token, so a cancellation that came during the build is noticed
  // here.
  if (core::cancelled(snapshot.cancel.get())) return interrupted();
  auto identity = AnnIndexIdentity::from_spec(spec, table);
  if (!identity) return std::unexpected(identity.error());
  auto entry = std::make_shared<AnnCacheEntry>();
  entry->index = std::move(*built);
  entry->dictionaries = std::move(input->dictionaries);
  entry->unindexed = std::move(input->unindexed);
  entry->null_distance = std::move(input->null_distance);
  entry->identity = std::move(*identity);
  entry->source = AnnCacheEntry::Source::Built;
  entry->refusal = std::move(refusal);
  entry->generation = generation;
  entry->root_stamp = *stamp;
  entry->content_fingerprint = input->content_fingerprint;
  return AnnCacheEntryPtr(std::move(entry));
}

// Decides whether an index of this generation and largest row id may be in the cache. A pending or
// failed commit on the table refuses all entries. The caller holds g_insert_mutex when a put
// depends on the answer.
bool ann_cache_admits(database::AnnCache& cache, std::string_view table, std::int64_t largest,
                      std::uint64_t generation) {
  if (cache.get(sql::ann_pending_key(table)) || cache.get(sql::ann_failed_commit_key(table))) return false;
  // After DML at generation 12, an index of generation 11 is refused and one of generation 12
  // passes.
  if (auto d = std::static_pointer_cast<const sql::AnnDmlGeneration>(cache.get(sql::ann_dml_gen_key(table))))
    if (generation < d->generation) return false;
  // Without an append history nothing more speaks against the entry; otherwise the history judges
  // it by generation and largest row id.
  auto history = std::static_pointer_cast<const sql::AnnAppendHistory>(cache.get(sql::ann_append_history_key(table)));
  if (!history) return true;
  return !history->stale_for(generation, largest);
}

// Keeps an interruption recognisable as such and turns the rest into invalid-value errors.
// e.segment is read for the Segment kind alone; the last return is for a value outside the enum.
SqlError segment_error_to_sql(const SegmentCodecError& e) {
  switch (e.kind) {
    case SegmentCodecError::Kind::Interrupted: return SqlError::storage(core::DbError::interrupted());
    case SegmentCodecError::Kind::OutOfMemory:
      return SqlError::invalid_value(fmt::format("ANN segment allocation failed in {}", e.section));
    case SegmentCodecError::Kind::Segment:
      return SqlError::invalid_value(fmt::format("ANN segment operation failed: {}", e.segment->text()));
  }
  return SqlError::invalid_value("ANN segment operation failed");
}

// The root page's number with the transaction id from its header. An empty result means the table
// has no root in this snapshot, which is not an error.
SqlResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> read_table_root_stamp(txn::ReadTxn& snapshot,
                                                                                         std::string_view table) {
  using Stamp = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  if (core::cancelled(snapshot.cancel.get())) return interrupted();
  auto root = snapshot.table_root_page(table);
  if (!root) return std::unexpected(SqlError::storage(root.error()));
  if (!root->has_value()) return Stamp();
  const std::uint8_t* body = (*root)->second.body();
  return Stamp(std::pair<std::uint64_t, std::uint64_t>((*root)->first, page::load_u64(body + page::hdr::kTxnId)));
}

// An overlay puts state on top of the committed database that other readers do not see, so an
// index made from such a snapshot stays out of the shared cache.
bool snapshot_shareable(const txn::ReadTxn& snapshot) { return !snapshot.overlay.has_value(); }

// No committed transaction id describes a snapshot with an overlay, so it gets the largest value;
// load_persisted_ann_index returns such an entry without caching it.
std::uint64_t snapshot_generation(const txn::ReadTxn& snapshot) {
  return snapshot_shareable(snapshot) ? snapshot.committed().txn_id : UINT64_MAX;
}

// Returns null in two ways. An entry this snapshot cannot use is left for others, while one that
// no longer fits the index definition or the table's DML records is erased.
AnnCacheEntryPtr usable_cached_ann_entry(database::AnnCache& cache, const std::string& key, std::string_view table,
                                         const AnnIndexIdentity& identity, const txn::ReadTxn& snapshot) {
  if (!snapshot_shareable(snapshot) || cache.get(sql::ann_pending_key(table)) ||
      cache.get(sql::ann_failed_commit_key(table)))
    return nullptr;
  auto e = std::static_pointer_cast<const AnnCacheEntry>(cache.get(key));
  // A snapshot at transaction 9 must not use an entry of generation 10, but later snapshots may,
  // so the entry stays.
  if (!e || snapshot.committed().txn_id < e->generation) return nullptr;
  if (e->identity == identity &&
      ann_cache_admits(cache, table, static_cast<std::int64_t>(e->index.snapshot_max()), e->generation))
    return e;
  cache.erase(key);
  return nullptr;
}

void offer_ann_cache_entry(database::AnnCache& cache, const std::string& key, std::string_view table,
                           const AnnCacheEntryPtr& entry) {
  // The test and the put form one step under the lock. Otherwise a slow build could pass the test
  // and then overwrite a newer entry stored in the meantime.
  std::lock_guard lock(g_insert_mutex);
  const auto largest = static_cast<std::int64_t>(entry->index.snapshot_max());
  if (!ann_cache_admits(cache, table, largest, entry->generation)) return;
  auto existing = std::static_pointer_cast<const AnnCacheEntry>(cache.get(key));
  // Against a cached generation 8, an offer of 7 is dropped and another 8 replaces it.
  if (existing && existing->generation > entry->generation) return;
  cache.put(key, std::const_pointer_cast<AnnCacheEntry>(entry));
}

namespace {

// A loaded entry, or the reason the stored segment is not used.
std::expected<AnnCacheEntryPtr, SegmentLoadFailure> load_segment(txn::ReadTxn& snapshot, const sql::TableSchema& table,
                                                                  const AnnIndexSpec& spec, std::uint64_t generation,
                                                                  bool& absent) {
  using Fail = std::unexpected<SegmentLoadFailure>;
  // Two kinds of failure: a refusal makes the caller rebuild from a scan, with `corrupt` deciding
  // whether a warning is printed, whereas an error ends the call.
  auto refuse = [](std::string r, bool corrupt) { return Fail(SegmentRefusal{std::move(r), corrupt}); };
  auto error = [](SqlError e) { return Fail(std::move(e)); };
  const core::CancelToken* cancel = snapshot.cancel.get();
  const std::string tree = ann_segment_tree_name(table.name());
  const auto chunk0 = ann_chunk_key(0);
  auto got = snapshot.get(tree, chunk0);
  if (!got) {
    // A missing tree or header chunk is no failure. `absent` tells the caller that the null entry
    // means there is no segment.
    if (got.error().is(core::DbError::Kind::TableNotFound)) {
      absent = true;
      return AnnCacheEntryPtr{};
    }
    return error(SqlError::storage(got.error()));
  }
  if (!got->has_value()) {
    absent = true;
    return AnnCacheEntryPtr{};
  }
  auto header = decode_ann_segment_header(**got);
  if (!header) return refuse(fmt::format("header: {}", header.error().text()), true);
  if (core::cancelled(cancel)) return error(SqlError::storage(core::DbError::interrupted()));
  // The header checks come before the body is read, so an outdated segment costs one lookup. They
  // are marked as not corrupt, since a segment from another format, configuration or table state
  // can be intact.
  if (header->version != kAnnSegmentFormatVersion)
    return refuse(fmt::format("format v{} (this binary reads v{})", header->version, kAnnSegmentFormatVersion), false);
  if (header->config_fingerprint != default_config_fingerprint(spec.metric))
    return refuse("VEXIL config drift (segment built by another geometry)", false);
  const std::vector<std::uint32_t> filters(spec.filter_columns.begin(), spec.filter_columns.end());
  if (header->metric != static_cast<std::uint8_t>(spec.metric) || header->dim != spec.dim ||
      header->vector_column != spec.vector_column || header->filter_columns != filters)
    return refuse("index identity mismatch (column/metric/filter set)", false);
  auto stamp = read_table_root_stamp(snapshot, table.name());
  if (!stamp) return error(stamp.error());
  if (!*stamp || (*stamp)->first != header->root_page || (*stamp)->second != header->root_txn)
    return refuse("stale: table root stamp changed since the segment was persisted", false);
  ann::BuildTimer timer("segment");
  auto body = read_ann_segment_body(snapshot, tree, *header);
  if (!body) return Fail(std::move(body.error()));
  timer.mark("body read+digest");
  auto decoded = decode_ann_segment(std::span<const std::uint8_t>(body->data(), body->size()), cancel);
  timer.mark("decode");
  // The decoded lists are copies: the body is wiped and released on the pool
  // while the index is assembled, and waited for on every way out.
  ann::WipedBytes spent = std::move(*body);
  tbb::task_group releasing;
  // Declared after `spent` and the task group, so it is destroyed before them. Each return below
  // therefore waits for the task, which writes to `spent` by reference, while both still exist.
  struct WaitForRelease {
    tbb::task_group& g;
    ~WaitForRelease() { g.wait(); }
  } wait_for_release{releasing};
  releasing.run([&spent] { spent = ann::WipedBytes(); });
  if (!decoded) {
    // Bad content counts as corruption and leads to a rebuild; an interruption or a failed
    // allocation says nothing about the segment and is passed on as an error.
    if (decoded.error().kind == SegmentCodecError::Kind::Segment)
      return refuse(fmt::format("segment decode: {}", decoded.error().segment->text()), true);
    return error(segment_error_to_sql(decoded.error()));
  }
  if (core::cancelled(cancel)) return error(SqlError::storage(core::DbError::interrupted()));
  // Both copies of these values were written from the same index, so a difference means that
  // header and body do not belong together.
  if (decoded->n != header->row_count || decoded->dim != header->dim || decoded->metric != header->metric ||
      decoded->snapshot_max != header->largest_row_id)
    return refuse("segment body disagrees with header identity", true);
  std::vector<std::uint64_t> sizes;
  for (const AnnDictionary& d : header->dictionaries) sizes.push_back(d.size());
  auto codes_ok = check_attribute_codes(decoded->attributes,
                                        sizes.empty() ? std::nullopt : std::optional(sizes), cancel);
  if (!codes_ok) return error(segment_error_to_sql(codes_ok.error()));
  if (!*codes_ok) return refuse("segment attribute codes disagree with header dictionaries", true);
  // Moved out in a statement of its own, because the order in which call arguments are evaluated
  // is not fixed and both arguments draw on the same object.
  ann::WipedVec<float> vectors = std::move(decoded->vectors);
  auto index = assemble_index_from_segment(std::move(*decoded), std::move(vectors));
  if (!index) return refuse(fmt::format("index assembly: {}", index.error().text()), true);
  timer.mark("assembly");
  auto entry = std::make_shared<AnnCacheEntry>();
  for (std::size_t d = 0; d < header->dictionaries.size(); ++d) {
    // Reverses dictionary_by_code: the position in the stored list becomes the code again, so
    // [red, blue] gives red 0 and blue 1.
    AnnDictionaryMap map;
    const AnnDictionary& dict = header->dictionaries[d];
    for (std::size_t i = 0; i < dict.size(); ++i) {
      if ((i & 255) == 0 && core::cancelled(cancel)) return error(SqlError::storage(core::DbError::interrupted()));
      map.emplace(std::string(dict[i].begin(), dict[i].end()), static_cast<std::uint32_t>(i));
    }
    entry->dictionaries.push_back(std::move(map));
  }
  auto identity = AnnIndexIdentity::from_spec(spec, table);
  if (!identity) return error(identity.error());
  entry->index = std::move(*index);
  entry->identity = std::move(*identity);
  entry->source = AnnCacheEntry::Source::Loaded;
  entry->segment_digest = header->body_digest;
  entry->generation = generation;
  entry->root_stamp = std::pair<std::uint64_t, std::uint64_t>(header->root_page, header->root_txn);
  entry->content_fingerprint = header->content_fingerprint;
  // Must follow the move of the index into the entry, since it reads points, ids and length from
  // there.
  if (auto st = find_null_distance_rows(snapshot, table, spec, *entry); !st) return error(st.error());
  return AnnCacheEntryPtr(std::move(entry));
}

}  // namespace

// Loads the stored segment or builds from a scan, then tries to share the result. The caller may
// get another thread's equal entry instead of its own, or null when the table has nothing to
// index.
SqlResult<AnnCacheEntryPtr> load_persisted_ann_index(txn::ReadTxn& snapshot, database::AnnCache& cache,
                                                     const std::string& key, const sql::TableSchema& table,
                                                     const AnnIndexSpec& spec) {
  if (core::cancelled(snapshot.cancel.get())) return interrupted();
  const std::uint64_t generation = snapshot_generation(snapshot);
  bool absent = false;
  ann::BuildTimer timer("sql");
  auto loaded = load_segment(snapshot, table, spec, generation, absent);
  timer.mark("segment lookup");
  AnnCacheEntryPtr entry;
  if (loaded && !absent) {
    entry = std::move(*loaded);
  } else {
    std::optional<std::string> refusal;
    if (!loaded) {
      // An SQL error, an interruption among them, ends the call here; a rebuild is tried for
      // refusals and for an absent segment.
      if (auto* e = std::get_if<SqlError>(&loaded.error())) return std::unexpected(std::move(*e));
      const auto& r = std::get<SegmentRefusal>(loaded.error());
      // Corruption is worth a message to the operator. A stale or differently configured segment
      // is ordinary and is noted in the entry's refusal alone.
      if (r.corrupt)
        std::fprintf(stderr,
                     "quorvel-sql: ANN segment for `%s` REFUSED as corrupt (%s); rebuilding from scan - investigate "
                     "before re-persisting\n",
                     table.name().c_str(), r.reason.c_str());
      refusal = r.reason;
    }
    auto built = build_ann_index_by_scan(snapshot, table, spec, std::move(refusal), generation);
    if (!built) return std::unexpected(built.error());
    entry = std::move(*built);
    if (!entry) return AnnCacheEntryPtr{};
  }
  if (!snapshot_shareable(snapshot)) return entry;
  {
    std::lock_guard lock(g_insert_mutex);
    const auto largest = static_cast<std::int64_t>(entry->index.snapshot_max());
    // DML may have overtaken this entry while it was being made. It is still right for the
    // caller's own snapshot, so it is returned without being cached.
    if (!ann_cache_admits(cache, table.name(), largest, entry->generation)) return entry;
    auto existing = std::static_pointer_cast<const AnnCacheEntry>(cache.get(key));
    if (!existing) {
      cache.put(key, std::const_pointer_cast<AnnCacheEntry>(entry));
      return entry;
    }
    // Loading ran without the lock, so another thread may have stored the same index first. Using
    // that one lets the duplicate be freed.
    if (existing->identity == entry->identity && existing->generation == entry->generation &&
        ann_cache_admits(cache, table.name(), static_cast<std::int64_t>(existing->index.snapshot_max()),
                         existing->generation))
      return existing;
    // An older result does not displace a newer one: with 8 in the cache and 7 in hand, the cache
    // is left alone and the caller still gets its 7.
    if (entry->generation >= existing->generation) cache.put(key, std::const_pointer_cast<AnnCacheEntry>(entry));
  }
  return entry;
}

}  // namespace quorvel::vector
