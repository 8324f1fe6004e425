/*
 * Resolves a table and column name to the ANN cache keys they could have and copies out the state
 * of the first entry found, without loading or building an index.
 */
#include "vector/ann_status.h"

#include "database/database.h"
#include "sql/values/schema.h"
#include "vector/ann_sql.h"

namespace quorvel::vector {

using sql::SqlError;

sql::SqlResult<std::optional<AnnCacheStatus>> ann_cache_status(sql::Connection& conn, std::string_view table,
                                                               std::string_view column) {
  const std::optional<sql::TableSchema> schema = conn.table_schema(table);
  if (!schema) return std::unexpected(SqlError::table_not_found(std::string(table)));
  const auto col = schema->find_column(sql::ascii_lowercase(column));
  if (!col) return std::unexpected(SqlError::column_not_found(std::string(column)));
  database::AnnCache& cache = conn.database()->ann_cache();
  // The metric is part of the cache key, so each one is probed; with both L2 and cosine entries
  // held, L2 is reported.
  for (AnnMetric metric : {AnnMetric::L2, AnnMetric::InnerProduct, AnnMetric::Cosine}) {
    const std::string key = ann_cache_key(schema->name(), static_cast<std::uint16_t>(*col), metric);
    // The cast is unchecked: whatever is stored under such a key must be an AnnCacheEntry.
    auto entry = std::static_pointer_cast<const AnnCacheEntry>(cache.get(key));
    if (!entry) continue;
    AnnCacheStatus status;
    status.generation = entry->generation;
    if (entry->source == AnnCacheEntry::Source::Loaded) {
      status.source = AnnCacheStatus::Source::Loaded;
      status.segment_digest = entry->segment_digest;
    } else {
      // The source stays at its default, Built.
      status.refusal = entry->refusal;
    }
    return status;
  }
  return std::nullopt;
}

}  // namespace quorvel::vector
