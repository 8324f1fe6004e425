/*
 * Formats engine errors, checks a configuration's ranges, and decides whether an index gets the
 * global layer. validate() returns the first rule broken, so a configuration with several faults
 * reports one at a time.
 */
#include "ann/config.h"

#include <cmath>
#include <fmt/format.h>

namespace quorvel::ann {

std::string VexilError::text() const {
  switch (kind_) {
    case Kind::InvalidInput: return "invalid input: " + message_;
    case Kind::InvalidFormat: return "invalid format: " + message_;
    case Kind::Overflow: return "overflow: " + message_;
  }
  // Reached only if kind_ holds a value outside the enum; the switch covers each named kind.
  return message_;
}

std::string VexilError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::InvalidInput: out = "InvalidInput(\""; break;
    case Kind::InvalidFormat: out = "InvalidFormat(\""; break;
    case Kind::Overflow: out = "Overflow(\""; break;
  }
  for (char ch : message_) {
    // Only quotes and backslashes are escaped; a newline in the message passes through unchanged.
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out += "\")";
  return out;
}

VexilResult<void> VexilConfig::validate() const {
  auto bad = [](const char* m) { return fail(VexilError::invalid_input(m)); };
  if (m_local == 0) return bad("m_local must be greater than zero");
  if (beam_width == 0) return bad("beam_width must be greater than zero");
  // The random overlay draws m_random / 2 permutations and links both ways along each, so an odd
  // value would lose its remainder: 5 would act like 4.
  if (m_random != 0 && (m_random < 4 || m_random % 2 != 0)) return bad("m_random must be 0 or an even value of at least 4");
  // The finite test is needed for NaN, which compares false with everything and would pass the
  // range test alone.
  if (!std::isfinite(alpha) || alpha < 0.0f) return bad("alpha must be finite and nonnegative");
  if (!std::isfinite(vamana_alpha) || vamana_alpha < 1.0f) return bad("vamana_alpha must be finite and at least 1");
  if (!std::isfinite(sigma_low) || !std::isfinite(sigma_high) || !(0.0f <= sigma_low && sigma_low <= sigma_high && sigma_high <= 1.0f))
    return bad("selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1");
  if (!std::isfinite(beta) || beta < 0.0f) return bad("beta must be finite and nonnegative");
  if (!std::isfinite(epsilon) || epsilon < 0.0f) return bad("epsilon must be finite and nonnegative");
  if (graph_expansion == 0) return bad("graph_expansion must be greater than zero");
  // Zero is allowed and turns exhaustive ranking of target cells off, leaving sampled ranking.
  if (cross_cell_exact_ranking_limit > kCrossCellExactRankingMax)
    return fail(VexilError::invalid_input(
        fmt::format("cross_cell_exact_ranking_limit must be between 0 and {}", kCrossCellExactRankingMax)));
  // Checked in a table so that the message can name the offending field and its value.
  const std::pair<const char*, std::uint64_t> params[] = {
      {"m_local", m_local}, {"m_greedy", m_greedy}, {"m_random", m_random}, {"beam_width", beam_width}};
  for (const auto& [name, value] : params) {
    if (value > kMaxU32)
      return fail(VexilError::overflow(
          fmt::format("{}={} exceeds the maximum representable graph parameter {}", name, value, kMaxU32)));
  }
  return {};
}

// The thresholds must leave a gap between them. The defaults are equal (0.001 each), so this is
// false for any n until one is changed. With sigma_low at 0 and the other defaults, 60000 L2
// points in 2 cells qualify: 60000 exceeds the scan limit of 20000 and m_greedy is 12.
bool uses_global_traversal(const VexilConfig& config, std::uint64_t n, std::uint64_t c) {
  return config.metric != VexilMetric::InnerProduct && c >= 2 && index_is_large(config, n) &&
         config.sigma_high > config.sigma_low && (config.m_greedy != 0 || config.m_random != 0);
}

}  // namespace quorvel::ann
