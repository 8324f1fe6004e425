#pragma once
// Limits the JSON text reader, the JSONB codec and the JSON operators share.
#include <cstddef>

namespace quorvel::sql {

inline constexpr const char* kJsonbTooDeep = "JSONB nesting exceeds 127 levels";

// Bytes read between two polls of the cancellation flag.
inline constexpr std::size_t kJsonPollChunk = 8192;

}  // namespace quorvel::sql
