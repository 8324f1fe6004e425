#pragma once
// Per-kind digests of a region's live atoms created after an instant, one
// bounded page of kinds at a time in ascending byte order. Reads no text,
// payload or embedding: an encrypted region is only checked for live keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mem/core/engine.h"
#include "mem/core/error.h"

namespace quorvel::mem {

inline constexpr std::uint64_t kSummaryLimitMax = 4096;

struct SummaryRequest {
  std::optional<std::string> after_kind;  // only kinds sorting strictly after it
  std::int64_t since_micros = 0;          // only atoms created strictly after it
  std::uint64_t limit = 256;              // 1..=4096 kinds per page
};

struct KindSummary {
  std::string kind;
  std::uint64_t count = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  float avg_importance = 0.0f;
  float avg_confidence = 0.0f;
};

struct SummaryPage {
  std::vector<KindSummary> kinds;
  // The page's last kind when more kinds follow.
  std::optional<std::string> next_after_kind;
  // Live atoms in the window, of every kind.
  std::uint64_t total = 0;
};

MemResult<SummaryPage> summarize(MemoryEngine& engine, std::string_view region, const SummaryRequest& request);

}  // namespace quorvel::mem
