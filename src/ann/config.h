#pragma once
// Engine configuration, metric and error type of the ANN graph engine.
#include <cstdint>
#include <expected>
#include <string>

namespace quorvel::ann {

enum class VexilMetric : std::uint8_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

class VexilError {
 public:
  enum class Kind : std::uint8_t { InvalidInput, InvalidFormat, Overflow };

  VexilError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static VexilError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static VexilError invalid_format(std::string m) { return {Kind::InvalidFormat, std::move(m)}; }
  static VexilError overflow(std::string m) { return {Kind::Overflow, std::move(m)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // "invalid input: ...", "invalid format: ...", "overflow: ...".
  std::string text() const;
  // Variant name with the message quoted: Overflow("...").
  std::string debug() const;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using VexilResult = std::expected<T, VexilError>;
inline std::unexpected<VexilError> fail(VexilError e) { return std::unexpected<VexilError>(std::move(e)); }

// Field order matters: the adapter hashes the fields in this order.
struct VexilConfig {
  std::uint64_t m_local = 48;
  std::uint64_t m_greedy = 12;
  std::uint64_t m_random = 4;
  std::uint64_t covering_strength = 2;
  float alpha = 1.0f;
  float vamana_alpha = 1.0f;
  std::uint64_t beam_width = 128;
  std::uint64_t cross_cell_exact_ranking_limit = 4096;
  VexilMetric metric = VexilMetric::L2;
  float sigma_high = 0.001f;
  float sigma_low = 0.001f;
  float beta = 3.0f;
  float epsilon = 0.2f;
  std::uint64_t binary_rerank_factor = 0;
  std::uint64_t binary_scan_limit = 20000;
  std::uint64_t multi_cell_binary_scan_limit = 500000;
  std::uint64_t graph_expansion = 3;
  std::uint64_t seed = 0x564558494C414E4EULL;  // "VEXILANN"

  // The defaults with the caller's metric.
  static VexilConfig with_metric(VexilMetric m) {
    VexilConfig c;
    c.metric = m;
    return c;
  }

  VexilResult<void> validate() const;
};

inline constexpr std::uint64_t kMaxU32 = 4294967295ULL;
inline constexpr std::uint64_t kCrossCellExactRankingMax = 8192;
inline constexpr std::uint64_t kMaxCoveringSubsets = 4096;

// Whether an index of n points in c cells carries the global layer.
bool uses_global_traversal(const VexilConfig& config, std::uint64_t n, std::uint64_t c);

// Large enough to need a graph: binary_scan_limit is 0 or n exceeds it.
inline bool index_is_large(const VexilConfig& config, std::uint64_t n) {
  return config.binary_scan_limit == 0 || n > config.binary_scan_limit;
}
inline bool index_is_graph_searched(const VexilConfig& config, std::uint64_t n) {
  return config.metric != VexilMetric::InnerProduct && index_is_large(config, n);
}

}  // namespace quorvel::ann
