#pragma once
// How a VECTOR column's approximate queries are served right now: the
// database-wide ANN cache entry of the column, if any.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/blake3.h"
#include "sql/session/connection.h"
#include "sql/values/sql_error.h"

namespace quorvel::vector {

struct AnnCacheStatus {
  enum class Source : std::uint8_t { Loaded, Built };
  Source source = Source::Built;
  crypto::Blake3Digest segment_digest{};  // Loaded only
  std::optional<std::string> refusal;     // Built only: why a persisted segment was not used
  std::uint64_t generation = 0;
};

// None when nothing is cached for the column; TableNotFound / ColumnNotFound
// with the names as passed.
sql::SqlResult<std::optional<AnnCacheStatus>> ann_cache_status(sql::Connection& conn, std::string_view table,
                                                               std::string_view column);

}  // namespace quorvel::vector
