#pragma once
// Discovery: a search for artifacts that an external deterministic checker
// scores, repaired while rejected, stored as candidates when accepted, and
// minted as verified artifacts only after the checker cross-checks them.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ai/agent.h"
#include "ai/graph_records.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

struct DiscoveryGoal {
  Goal goal;
  VerifiedKind kind = VerifiedKind::Construction;
  // What a candidate must beat in a cell that has no mint yet.
  double baseline_score = 0.0;
  // Best-scored artifacts shown to the operator each round.
  std::uint64_t archive_width = 16;
  std::uint32_t max_idle_rounds = 5;
  std::uint32_t max_mints = 100;
};

struct DiscoveryReport {
  // The best artifact minted in this run (the first of equal scores).
  std::optional<AtomId> verified;
  std::vector<AtomId> minted;
  // The reason of the first scored candidate whose score was not a finite
  // number above 0.
  std::optional<std::string> sample_reject_reason;
  std::optional<sql::JsonValue> best_artifact;
  double best_score = -std::numeric_limits<double>::infinity();
  double best_valid_score = 0.0;
  std::uint32_t proposals = 0;
  std::uint32_t checker_calls = 0;
  std::uint32_t valid_candidates = 0;
  std::uint32_t barren_rounds = 0;
  std::uint32_t cross_check_failures = 0;
  Termination terminated_by = Termination::incomplete();
  std::optional<BudgetKind> budget_exceeded;
  bool chain_valid = false;
};

// A Http 429 or 5xx, or a transport failure: a proposer that met one idles
// for the round instead of failing the run.
bool is_transient_llm_error(const llm::LlmClientError& e) noexcept;

}  // namespace quorvel::ai
