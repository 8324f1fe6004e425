#pragma once
// Freezing a table's ANN index into the database: build under a read
// snapshot, then write the segment tree and commit in a write transaction
// that refuses a table changed in between.
#include <cstdint>
#include <functional>
#include <string_view>

#include "crypto/blake3.h"
#include "sql/session/connection.h"
#include "sql/values/sql_error.h"

namespace quorvel::vector {

struct AnnPersistManifest {
  crypto::Blake3Digest segment_digest{};
  crypto::Blake3Digest content_fingerprint{};
  std::uint64_t n = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric_tag = 0;
  std::uint32_t chunk_count = 0;
};

// Called once the index is built, before the write transaction begins (to
// take a writers' lock the caller holds until the persist returns, say); its
// error ends the persist.
using AnnPersistWriteGate = std::function<sql::SqlStatus()>;

// The refusal of a commit whose table changed after the build: the text ends
// with this, and a new persist may succeed.
inline constexpr std::string_view kAnnPersistRetryHint = "retry persistence";

// Outside any explicit transaction only; identifiers ASCII case-insensitive.
sql::SqlResult<AnnPersistManifest> persist_ann_index(sql::Connection& conn, std::string_view table,
                                                     std::string_view column, const AnnPersistWriteGate& gate = {});

}  // namespace quorvel::vector
