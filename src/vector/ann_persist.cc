/*
 * Stores the ANN index of one table column as a segment tree inside the same database. A read
 * phase resolves the table under a snapshot, takes the index from the cache or builds it, and
 * fills a Built with the definition, the root stamp and the segment header. The write phase then
 * opens a transaction, compares definition and stamp with the current ones, and streams the body
 * out in chunks before the header. The long build thus runs with no write transaction open, and
 * the two comparisons are what tie the phases together. A newly built index is offered to the
 * cache after the commit.
 */
#include "vector/ann_persist.h"

#include <fmt/format.h>

#include "ann/memory.h"
#include "database/database.h"
#include "page/page_memory.h"
#include "sql/catalog/schema_cache.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/session/ann_bookkeeping.h"
#include "sql/session/session_state.h"
#include "sql/values/table_record.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"
#include "vector/ann_envelope.h"
#include "vector/ann_sql.h"
#include "vector/segment.h"

namespace quorvel::vector {

namespace {

using sql::SqlError;
using sql::SqlResult;

std::unexpected<SqlError> invalid(std::string t) { return std::unexpected(SqlError::invalid_value(std::move(t))); }
std::unexpected<SqlError> persist_interrupted() {
  return std::unexpected(SqlError::storage(core::DbError::interrupted()));
}

// Asked in the read phase and again under the write transaction, because the schema cache is
// brought up to date in between and may then carry a finding it did not have before.
std::optional<SqlError> legacy_refusal(const sql::SchemaCache& schema) {
  if (!schema.findings.volatile_expression) return std::nullopt;
  return SqlError::unsupported("legacy catalog recovery required: " + *schema.findings.volatile_expression +
                               "; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every "
                               "volatile persisted expression is removed");
}

// The dictionary's keys in code order (codes are 0 .. size-1).
SqlResult<AnnDictionary> dictionary_by_code(const AnnDictionaryMap& map, const core::CancelToken* cancel) {
  // Each code is the slot of its key: a map {a: 1, b: 0} gives out[0] = b and out[1] = a. With two
  // keys a code of 2 has no slot and is refused before the write.
  AnnDictionary out(map.size());
  std::size_t i = 0;
  for (const auto& [key, code] : map) {
    if ((i++ & 255) == 0 && core::cancelled(cancel)) return persist_interrupted();
    if (code >= out.size()) return invalid("ANN dictionary codes are not dense");
    out[code].assign(key.begin(), key.end());
  }
  return out;
}

// What the read phase hands to the write phase. It owns everything it needs, as the snapshot is
// gone and the schema cache refreshed by the time it is used.
struct Built {
  // A copy, not the cache's pointer: the schema cache is made current again before the write.
  std::optional<sql::TableSchema> table;
  // The encoded schema, compared byte for byte with the current one before anything is written.
  sql::ByteBuffer definition;
  AnnIndexSpec spec;
  // Root page number and the transaction id in that page's header, as read_table_root_stamp gives
  // them.
  std::pair<std::uint64_t, std::uint64_t> stamp;
  std::shared_ptr<AnnCacheEntry> entry;  // a new index to cache after the commit; none when frozen from the cache
  // The index the segment is encoded from, as the chunks are written.
  std::shared_ptr<const AnnCacheEntry> frozen;
  std::uint64_t body_size = 0;
  AnnSegmentHeader header;  // its body digest is taken as the body is written
};

// Takes everything from one snapshot, so that the definition, the stamp and the rows describe the
// same table state. The checks that can refuse the request come before the scan, and the snapshot
// is released before the index is built.
SqlResult<Built> read_phase(sql::Connection& conn, std::string_view table_name, std::string_view column,
                            const core::CancelTokenPtr& token) {
  database::DatabaseCore& db = *conn.database();
  const core::CancelToken* cancel = token.get();
  const std::string lname = sql::ascii_lowercase(table_name);
  txn::ReadTxn snapshot = db.begin_read();
  sql::SchemaCache& schema = conn.session().schema();
  if (auto st = schema.ensure_current(sql::CatalogDatabase::of(db), snapshot); !st) return std::unexpected(st.error());
  if (auto refusal = legacy_refusal(schema)) return std::unexpected(std::move(*refusal));
  // A name that the map sends to some other name is a TEMP table and is refused here, before the
  // lookup could find it.
  if (auto it = schema.name_map.find(lname); it != schema.name_map.end() && it->second != lname)
    return invalid("persist_ann_index: TEMP tables are not persistable");
  const sql::TableSchema* found = schema.get_table(lname);
  if (!found) return std::unexpected(SqlError::table_not_found(lname));
  Built b;
  b.table.emplace(*found);
  auto encoded = sql::encode_table_schema(*b.table);
  if (!encoded) return std::unexpected(encoded.error());
  b.definition = std::move(*encoded);
  auto col = b.table->find_column(sql::ascii_lowercase(column));
  if (!col) return std::unexpected(SqlError::column_not_found(std::string(column)));
  if (!b.table->columns()[*col].data_type.is_vector()) return invalid(fmt::format("column `{}` is not VECTOR(N)", column));
  const auto& pk = b.table->primary_key();
  // Row ids are decoded from the row's key by row_id_of_key, which accepts an integer key and
  // nothing else.
  if (pk.size() != 1 || b.table->columns()[pk[0]].data_type.kind != sql::ValueKind::Integer)
    return invalid("ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)");
  auto spec = ann_index_spec_for(*b.table, *col);
  if (!spec) return invalid(fmt::format("no ANN index declared on `{}`", column));
  b.spec = std::move(*spec);
  if (core::cancelled(cancel)) return persist_interrupted();
  // Read from the snapshot that is also scanned, so the stamp names exactly the rows the index
  // holds.
  auto stamp = read_table_root_stamp(snapshot, b.table->name());
  if (!stamp) return std::unexpected(stamp.error());
  if (!*stamp) return invalid("table vanished during ANN persist");
  b.stamp = **stamp;
  auto identity = AnnIndexIdentity::from_spec(b.spec, *b.table);
  if (!identity) return std::unexpected(identity.error());
  // The cached index of this very table state is frozen as it is: its
  // rows are the table's while the root stamp is unchanged.
  const std::string key = ann_cache_key(b.table->name(), b.spec.vector_column, b.spec.metric);
  AnnCacheEntryPtr cached;
  // An entry with unindexed rows is passed over even when its stamp matches. The build path below
  // then meets those rows again and refuses with the id of the first.
  if (auto e = std::static_pointer_cast<const AnnCacheEntry>(db.ann_cache().get(key));
      e && e->root_stamp == b.stamp && e->identity == *identity && e->unindexed.empty())
    cached = std::move(e);
  if (!cached) {
    // The scan is the snapshot's last use. It is moved into a scoped object right after, so it is
    // not held open for the length of the build.
    auto input = collect_ann_input(snapshot, *b.table, b.spec);
    if (!input) return std::unexpected(input.error());
    { txn::ReadTxn released = std::move(snapshot); }
    if (core::cancelled(cancel)) return persist_interrupted();
    // A segment records the graph only: a loaded index could not tell which
    // rows were kept out of it, so such a table is not persisted.
    if (!input->unindexed.empty())
      return invalid(fmt::format("ANN build failed: row_id {} holds a non-finite or out-of-range vector element",
                                 input->unindexed.front()));
    if (input->rows.empty()) return invalid("nothing to persist: the table has no indexable (non-NULL) vectors");
    // The attribute count and dimension must be those collect_ann_input made the row buffer with;
    // both sides take them from the same spec.
    auto index = AnnIndex::build(std::move(input->rows), b.spec.filter_columns.size(), b.spec.metric, b.spec.dim);
    if (!index) return invalid(fmt::format("ANN build failed: {}", index.error().text()));
    // The generation is left for persist_ann_index to fill in, since it is the id of a transaction
    // that has not begun yet.
    auto entry = std::make_shared<AnnCacheEntry>();
    entry->index = std::move(*index);
    entry->dictionaries = std::move(input->dictionaries);
    entry->null_distance = std::move(input->null_distance);
    entry->identity = std::move(*identity);
    entry->source = AnnCacheEntry::Source::Built;
    entry->root_stamp = b.stamp;
    entry->content_fingerprint = input->content_fingerprint;
    // Both pointers share one object: b.entry stays writable for the generation, while the encoder
    // reads through the const one.
    b.entry = entry;
    cached = std::move(entry);
  } else {
    txn::ReadTxn released = std::move(snapshot);
  }
  if (core::cancelled(cancel)) return persist_interrupted();
  // The body is encoded as its chunks are written: only a chunk of it is
  // held at a time beside the index.
  auto body_size = encoded_ann_segment_size(cached->index, cancel);
  if (!body_size) return std::unexpected(segment_error_to_sql(body_size.error()));

  AnnSegmentHeader& h = b.header;
  for (const AnnDictionaryMap& map : cached->dictionaries) {
    auto dict = dictionary_by_code(map, cancel);
    if (!dict) return std::unexpected(dict.error());
    h.dictionaries.push_back(std::move(*dict));
  }
  if (core::cancelled(cancel)) return persist_interrupted();
  // The loader compares this with the configuration of the running program and refuses the segment
  // when they differ.
  h.config_fingerprint = default_config_fingerprint(b.spec.metric);
  h.dim = b.spec.dim;
  h.metric = static_cast<std::uint8_t>(b.spec.metric);
  h.row_count = cached->index.len();
  h.largest_row_id = cached->index.snapshot_max();
  // The loader refuses the segment as stale once the table's stamp is no longer this pair.
  h.root_page = b.stamp.first;
  h.root_txn = b.stamp.second;
  h.vector_column = b.spec.vector_column;
  h.filter_columns.assign(b.spec.filter_columns.begin(), b.spec.filter_columns.end());
  h.content_fingerprint = cached->content_fingerprint;
  // Counts the body's chunks alone; the header, stored under key 0, is not among them.
  h.chunk_count = ann_chunk_count(*body_size);
  b.body_size = *body_size;
  b.frozen = std::move(cached);
  return b;
}

// Writes the tree and commits; the committed transaction id.
SqlResult<std::uint64_t> write_ann_segment_chunks(sql::Connection& conn, Built& b, txn::WriteTxn& write) {
  sql::SchemaCache& schema = conn.session().schema();
  const core::CancelToken* cancel = write.cancel.get();
  if (auto refusal = legacy_refusal(schema)) return std::unexpected(std::move(*refusal));
  // The table may have been altered, dropped or written to since the snapshot was released.
  // Definition and stamp must both still match, otherwise the segment would describe rows or
  // columns that are no longer there.
  const sql::TableSchema* now = schema.get_table(b.table->name());
  if (!now) return invalid(fmt::format("table definition changed while the ANN index was being built; {}", kAnnPersistRetryHint));
  auto encoded = sql::encode_table_schema(*now);
  if (!encoded) return std::unexpected(encoded.error());
  if (*encoded != b.definition)
    return invalid(fmt::format("table definition changed while the ANN index was being built; {}", kAnnPersistRetryHint));
  auto stamp = write.table_version(b.table->name());
  if (!stamp) return std::unexpected(SqlError::storage(stamp.error()));
  if (!*stamp) return invalid("table vanished during ANN persist");
  if ((*stamp)->first != b.stamp.first || (*stamp)->second != b.stamp.second)
    return invalid(fmt::format("table changed while the ANN index was being built; {}", kAnnPersistRetryHint));
  if (core::cancelled(cancel)) return persist_interrupted();
  const std::string tree = ann_segment_tree_name(b.table->name());
  // The tree name is made from the table name alone, so persisting another column's index replaces
  // the earlier segment. The drop and the new chunks share one transaction, so a failure before
  // the commit leaves the old segment in place.
  if (auto st = sql::drop_ann_segments(write, b.table->name()); !st) return std::unexpected(st.error());
  if (auto st = write.create_table(tree); !st) return std::unexpected(SqlError::storage(st.error()));
  // Each chunk goes to the file as it is inserted, so that the transaction
  // does not hold the whole segment until its commit.
  write.write_chains_early = true;
  // Chunks 1.. as the body is encoded, then the header (chunk 0) with the
  // body's digest.
  ann::WipedVec<std::uint8_t> chunk;
  // The sink never lets a chunk grow past this size, so the buffer is not reallocated while it is
  // filled.
  chunk.reserve(kAnnChunkBytes);
  crypto::Blake3Hasher digest;
  // Number of body chunks so far. It is raised before use, so the first chunk gets key 1 and key 0
  // stays free for the header.
  std::uint32_t k = 0;
  // The sink can answer the encoder with a bool only, so a storage error is kept here for the code
  // after the stream.
  std::optional<SqlError> failed;
  // Hashes and stores the gathered bytes, then empties the buffer. The digest therefore covers the
  // body in key order. False with `failed` unset means cancellation, polled at each 256th chunk.
  auto put_chunk = [&]() -> bool {
    if (++k % 256 == 0 && core::cancelled(cancel)) return false;
    digest.update(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    if (auto st = write.insert(tree, ann_chunk_key(k), std::span<const std::uint8_t>(chunk.data(), chunk.size()), false);
        !st) {
      failed = SqlError::storage(st.error());
      return false;
    }
    // Wiped while it still has its length: clear resets the size but leaves the bytes in the
    // buffer.
    ann::wipe_in_place(chunk);
    chunk.clear();
    return true;
  };
  // Cuts the encoder's pieces, whatever their length, into full chunks. If the buffer is 10 bytes
  // short of full and a piece of 25 arrives, 10 complete the chunk, it is written, and the other
  // 15 start the next one.
  const SegmentSink sink = [&](std::span<const std::uint8_t> piece) -> bool {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kAnnChunkBytes - chunk.size());
      chunk.insert(chunk.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      piece = piece.subspan(n);
      // Writing at once when full leaves room in the buffer at the top of each pass, so n is at
      // least 1 and the loop advances.
      if (chunk.size() == kAnnChunkBytes && !put_chunk()) return false;
    }
    return true;
  };
  auto streamed = encode_ann_segment_to(b.frozen->index, kAnnChunkBytes, sink, cancel);
  // The tail shorter than a full chunk. A body that is an exact multiple of the chunk size leaves
  // nothing here, and no empty chunk is written. If the cause was a storage error, the test of
  // `failed` below reports that instead of the interruption.
  if (streamed && !chunk.empty() && !put_chunk()) streamed = std::unexpected(SegmentCodecError::interrupted());
  if (failed) return std::unexpected(std::move(*failed));
  if (!streamed) return std::unexpected(segment_error_to_sql(streamed.error()));
  // Checked before the header is inserted, so a header whose count does not match its chunks is
  // never stored.
  if (k != b.header.chunk_count) return invalid("ANN segment body length disagrees with its chunk count");
  b.header.body_digest = digest.finalize();
  const auto header = encode_ann_segment_envelope(b.header);
  if (auto st = write.insert(tree, ann_chunk_key(0), header, false); !st)
    return std::unexpected(SqlError::storage(st.error()));
  return std::uint64_t{0};
}

}  // namespace

// Runs the read phase, the gate and the write phase in that order. Once the schema cache has been
// saved, each failing path puts it back, because the cache may by then reflect a transaction that
// will not commit.
SqlResult<AnnPersistManifest> persist_ann_index(sql::Connection& conn, std::string_view table, std::string_view column,
                                                const AnnPersistWriteGate& gate) {
  database::DatabaseCore& db = *conn.database();
  const core::CancelTokenPtr token = db.active_cancel_token();
  if (core::cancelled(token.get())) return persist_interrupted();
  if (conn.in_transaction()) return invalid("persist_ann_index: not allowed inside an explicit transaction");
  auto built = read_phase(conn, table, column, token);
  if (!built) return std::unexpected(built.error());
  Built& b = *built;

  if (core::cancelled(token.get())) return persist_interrupted();
  // Called before the write transaction opens, so a refusal here has nothing to undo.
  if (gate)
    if (auto opened = gate(); !opened) return std::unexpected(std::move(opened.error()));
  auto write = db.begin_write();
  if (!write) return std::unexpected(SqlError::storage(write.error()));
  if (core::cancelled(token.get())) return persist_interrupted();
  sql::SchemaCache& schema = conn.session().schema();
  // Taken before the cache is made current for the write transaction, so that it can return to its
  // state from before.
  sql::SchemaSnapshot saved = schema.snapshot();
  auto current = schema.ensure_current_for_write(sql::CatalogDatabase::of(db), **write);
  if (!current) {
    schema.restore(std::move(saved));
    return std::unexpected(current.error());
  }
  if (auto st = write_ann_segment_chunks(conn, b, **write); !st) {
    // The transaction is ended first, then the cache goes back to what it held before.
    write->reset();
    schema.restore(std::move(saved));
    return std::unexpected(st.error());
  }
  // The last point at which a cancellation counts. After the commit the segment is stored, and the
  // call reports success.
  if (core::cancelled(token.get())) {
    write->reset();
    schema.restore(std::move(saved));
    return persist_interrupted();
  }
  auto committed = txn::WriteTxn::commit(std::move(*write));
  // The transaction's pages were the segment's: their memory goes back.
  page::release_idle_page_memory();
  ann::release_free_heap();
  if (!committed) {
    schema.restore(std::move(saved));
    return std::unexpected(SqlError::storage(committed.error()));
  }
  // Empty when the index came from the cache. The generation is set before the offer, because a
  // cached entry is shared with other readers, and snapshots older than it are turned away.
  if (b.entry) {
    b.entry->generation = *committed;
    offer_ann_cache_entry(db.ann_cache(), ann_cache_key(b.table->name(), b.spec.vector_column, b.spec.metric),
                          b.table->name(), b.entry);
  }

  AnnPersistManifest m;
  m.segment_digest = b.header.body_digest;
  m.content_fingerprint = b.header.content_fingerprint;
  m.n = b.header.row_count;
  m.dim = b.header.dim;
  m.metric_tag = b.header.metric;
  m.chunk_count = b.header.chunk_count;
  return m;
}

}  // namespace quorvel::vector
