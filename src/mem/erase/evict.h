#pragma once
// Eviction: the atoms of one region that a selective-forgetting policy picks
// are forgotten exactly as a forget removes them (keys first in an encrypted
// region). Immutable atoms are never picked, except by the purge.
#include <cstdint>
#include <string_view>
#include <variant>

#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "sql/json/json_value.h"

namespace quorvel::mem {

struct EvictStale {
  std::int64_t older_than_micros = 0;  // never accessed and created before now - this
};
struct EvictLru {
  float keep_fraction = 1.0f;  // in (0, 1]
};
struct EvictExpired {};
struct EvictLowImportance {
  float importance_threshold = 0.0f;
  float confidence_threshold = 0.0f;
};
struct EvictPurgeRegion {};
struct EvictPredicateMatch {
  sql::JsonValue predicate;  // payload containment
};

using EvictionPolicy =
    std::variant<EvictStale, EvictLru, EvictExpired, EvictLowImportance, EvictPurgeRegion, EvictPredicateMatch>;

// One LRU candidate; ordered by accessed_at, then access_count, then id.
struct LruCandidate {
  std::int64_t accessed_at = 0;
  std::uint32_t access_count = 0;
  std::int64_t id = 0;
};

// The number of atoms removed.
MemResult<std::uint64_t> evict(MemoryEngine& engine, std::string_view region, const EvictionPolicy& policy);

}  // namespace quorvel::mem
