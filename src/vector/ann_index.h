#pragma once
// The vector index adapter: rows with external 64-bit ids in, an ANN index
// with the one fixed engine configuration out; searches answer (row id,
// distance) pairs best first.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ann/config.h"
#include "ann/index.h"
#include "ann/memory.h"
#include "ann/partition.h"

namespace quorvel::vector {

// The one-byte metric code shared by the engine configuration and the segment.
enum class AnnMetric : std::uint8_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

// None for a code above 2.
std::optional<AnnMetric> ann_metric_from_code(std::uint8_t code) noexcept;
// "l2", "inner", "cosine".
const char* ann_metric_name(AnnMetric metric) noexcept;

struct AnnRow {
  std::uint64_t row_id = 0;
  ann::WipedVec<float> vector;
  std::vector<std::uint32_t> attributes;
};

class AnnError {
 public:
  enum class Kind : std::uint8_t { Vexil, Empty, DimMismatch, ArityMismatch, DuplicateRowId };

  static AnnError empty() { return AnnError(Kind::Empty); }
  static AnnError dim_mismatch(std::uint16_t expected, std::uint64_t got, std::uint64_t row_id);
  static AnnError arity_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id);
  static AnnError duplicate_row_id(std::uint64_t row_id);
  static AnnError vexil(ann::VexilError e);

  Kind kind() const noexcept { return kind_; }
  std::uint64_t row_id() const noexcept { return n_[2]; }
  std::string text() const;

 private:
  explicit AnnError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t n_[3] = {0, 0, 0};
  std::optional<ann::VexilError> vexil_;
};

using AnnConfigFingerprint = std::array<std::uint8_t, 32>;

// Whether the engine can hold this vector: every element finite and within
// its magnitude bound for the dimension. Other vectors stay out of the graph.
bool ann_indexable(std::span<const float> vector, std::uint16_t dim) noexcept;

// The engine configuration every index is built and reloaded with.
ann::VexilConfig default_ann_config(AnnMetric metric);
AnnConfigFingerprint ann_config_fingerprint(const ann::VexilConfig& config);
AnnConfigFingerprint default_config_fingerprint(AnnMetric metric);

// (row id, distance), best first.
using AnnHits = std::vector<std::pair<std::uint64_t, float>>;

class AnnIndex {
 public:
  AnnIndex() = default;
  AnnIndex(AnnIndex&&) noexcept = default;
  AnnIndex& operator=(AnnIndex&&) noexcept = default;

  // Consumes the rows (their vectors are wiped on every path).
  static std::expected<AnnIndex, AnnError> build(std::vector<AnnRow> rows, std::size_t attribute_count,
                                                 AnnMetric metric, std::uint16_t dim);
  // An index put together from checked parts (segment rehydration).
  static AnnIndex from_parts(ann::VexilIndex engine, std::vector<std::uint64_t> ids, std::uint64_t snapshot_max,
                             std::uint16_t dim, AnnMetric metric);

  // L2 distances are Euclidean; the others are the engine's scores.
  ann::VexilResult<AnnHits> search(std::span<const float> query, std::size_t k, std::size_t ef,
                                   const ann::VexilFilter& filter) const;
  // The engine's own scores for every metric (squared L2 for L2).
  ann::VexilResult<AnnHits> search_scores(std::span<const float> query, std::size_t k, std::size_t ef,
                                          const ann::VexilFilter& filter) const;

  const std::vector<std::uint64_t>& ids() const noexcept { return ids_; }
  std::uint64_t snapshot_max() const noexcept { return snapshot_max_; }
  std::uint16_t dim() const noexcept { return dim_; }
  AnnMetric metric() const noexcept { return metric_; }
  std::uint64_t len() const noexcept { return ids_.size(); }
  std::uint64_t beam_width() const noexcept { return engine_.config.beam_width; }
  const ann::VexilIndex& engine() const noexcept { return engine_; }

 private:
  ann::VexilIndex engine_;
  std::vector<std::uint64_t> ids_;  // external row id of each internal point
  std::uint64_t snapshot_max_ = 0;
  std::uint16_t dim_ = 0;
  AnnMetric metric_ = AnnMetric::L2;
};

}  // namespace quorvel::vector
