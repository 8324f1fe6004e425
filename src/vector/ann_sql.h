#pragma once
// The SQL side of ANN indexes: what an index is built for, the one-pass input
// scan of a table, the database-wide cache entries and their admission, and
// loading a persisted segment with a rebuild by scan as the fallback.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/blake3.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "vector/ann_index.h"
#include "vector/segment.h"

namespace quorvel::database {
class AnnCache;
}
namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::vector {

struct AnnIndexSpec {
  std::vector<std::uint16_t> filter_columns;  // index-definition order
  std::uint16_t vector_column = 0;
  std::uint16_t dim = 0;
  AnnMetric metric = AnnMetric::L2;
};

struct AnnIndexIdentity {
  std::vector<std::uint16_t> filter_columns;
  std::vector<sql::Collation> collations;
  AnnConfigFingerprint config_fingerprint{};
  std::uint16_t dim = 0;
  AnnMetric metric = AnnMetric::L2;

  static sql::SqlResult<AnnIndexIdentity> from_spec(const AnnIndexSpec& spec, const sql::TableSchema& table);
  friend bool operator==(const AnnIndexIdentity&, const AnnIndexIdentity&) = default;
};

// Collated key bytes of a filter value -> its code.
using AnnDictionaryMap = std::unordered_map<std::string, std::uint32_t>;

struct AnnInput {
  AnnRowBuffer rows;
  // Ids of the rows whose vector the engine cannot hold (`ann_indexable`),
  // ascending: they stay out of the graph and are ranked from the table.
  std::vector<std::int64_t> unindexed;
  // Ids of the rows whose distance to every query is NULL, ascending: a NULL
  // vector, or under cosine a zero one (still indexed). They rank first
  // (last under NULLS LAST), in id order.
  std::vector<std::int64_t> null_distance;
  std::vector<AnnDictionaryMap> dictionaries;
  crypto::Blake3Digest content_fingerprint{};
};

struct AnnCacheEntry {
  enum class Source : std::uint8_t { Loaded, Built };
  AnnIndex index;
  std::vector<AnnDictionaryMap> dictionaries;
  std::vector<std::int64_t> unindexed;      // as in AnnInput
  std::vector<std::int64_t> null_distance;  // as in AnnInput
  AnnIndexIdentity identity;
  Source source = Source::Built;
  crypto::Blake3Digest segment_digest{};  // Loaded only
  std::optional<std::string> refusal;     // Built only
  std::uint64_t generation = 0;
  // The table's root stamp (root page, transaction id in it) and the content
  // fingerprint of the rows the index was built from: while the table's
  // stamp is the same, its rows are those rows.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> root_stamp;
  crypto::Blake3Digest content_fingerprint{};
};
using AnnCacheEntryPtr = std::shared_ptr<const AnnCacheEntry>;

// The ANN index declared on a column (the first whose single key part it is).
const sql::IndexDef* find_ann_index_on_column(const sql::TableSchema& table, std::size_t column);
// The spec of that index, or none for a column without one.
std::optional<AnnIndexSpec> ann_index_spec_for(const sql::TableSchema& table, std::size_t column);

// The INTEGER primary key of a row key ("not an integer key" otherwise).
sql::SqlResult<std::int64_t> row_id_of_key(std::span<const std::uint8_t> key);

// "ann:{lower-cased table}:{column}:{l2|inner|cosine}".
std::string ann_cache_key(std::string_view table, std::uint16_t column, AnnMetric metric);

sql::SqlResult<AnnInput> collect_ann_input(txn::ReadTxn& snapshot, const sql::TableSchema& table,
                                           const AnnIndexSpec& spec);
// None when no row has a vector the engine can hold.
sql::SqlResult<AnnCacheEntryPtr> build_ann_index_by_scan(txn::ReadTxn& snapshot, const sql::TableSchema& table,
                                                         const AnnIndexSpec& spec, std::optional<std::string> refusal,
                                                         std::uint64_t generation);

// Whether an entry built at `generation` covering ids up to `largest` may be
// cached and reused, by the commit markers of the table.
bool ann_cache_admits(database::AnnCache& cache, std::string_view table, std::int64_t largest,
                      std::uint64_t generation);

sql::SqlError segment_error_to_sql(const SegmentCodecError& e);
// (root page, transaction id in it); none for a missing table.
sql::SqlResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> read_table_root_stamp(txn::ReadTxn& snapshot,
                                                                                              std::string_view table);
// The generation of a snapshot: its transaction id, or the largest u64 for
// one that may not be shared (a reader of a write transaction's state).
std::uint64_t snapshot_generation(const txn::ReadTxn& snapshot);
bool snapshot_shareable(const txn::ReadTxn& snapshot);

// The persisted segment when it matches and is intact, else a rebuild by
// scan; cached when the snapshot and the commit markers allow. None when
// the table has no indexable row.
sql::SqlResult<AnnCacheEntryPtr> load_persisted_ann_index(txn::ReadTxn& snapshot, database::AnnCache& cache,
                                                          const std::string& key, const sql::TableSchema& table,
                                                          const AnnIndexSpec& spec);

// The entry the cache holds under `key` when a statement reading through
// `snapshot` may use it (no commit of the table in flight or failed, built
// for `identity`, not newer than the snapshot, and still covering the
// table's rows); none otherwise. A held entry that may not be used, but not
// because it is newer than the snapshot, leaves the cache.
AnnCacheEntryPtr usable_cached_ann_entry(database::AnnCache& cache, const std::string& key, std::string_view table,
                                         const AnnIndexIdentity& identity, const txn::ReadTxn& snapshot);

// Stores the entry under the key when admitted, keeping a newer one.
void offer_ann_cache_entry(database::AnnCache& cache, const std::string& key, std::string_view table,
                           const AnnCacheEntryPtr& entry);

}  // namespace quorvel::vector
