#pragma once
// In-memory ANN index over rows with external 64-bit ids: the least of the
// vector index adapter that the Python VectorIndex needs, built over the
// engine's VexilIndex. Replaced by the adapter proper once it exists.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ann/config.h"
#include "ann/index.h"
#include "ann/partition.h"

namespace quorvel::python {

struct AnnRow {
  std::uint64_t row_id = 0;
  ann::WipedVec<float> vector;
  std::vector<std::uint32_t> attrs;
};

class AnnError {
 public:
  enum class Kind : std::uint8_t { Empty, DimMismatch, ArityMismatch, DuplicateRowId, Vexil };

  static AnnError empty() { return AnnError(Kind::Empty); }
  static AnnError dim_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id);
  static AnnError arity_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id);
  static AnnError duplicate_row_id(std::uint64_t row_id);
  static AnnError vexil(ann::VexilError e);

  Kind kind() const noexcept { return kind_; }
  std::string text() const;

 private:
  explicit AnnError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t n_[3] = {0, 0, 0};
  std::optional<ann::VexilError> vexil_;
};

class AnnIndex {
 public:
  // Consumes the rows: validates them in the order given, orders them by id
  // and builds the engine index with the adapter's fixed configuration.
  static std::expected<AnnIndex, AnnError> build(std::vector<AnnRow> rows, std::uint64_t attribute_count,
                                                 ann::VexilMetric metric, std::uint16_t dim);

  // At most min(k, passing rows) (row id, distance) pairs, best first.
  ann::VexilResult<std::vector<std::pair<std::uint64_t, float>>> search(
      std::span<const float> query, std::uint64_t k, std::uint64_t ef,
      std::vector<ann::FilterConstraint> constraints) const;

  std::uint64_t len() const noexcept { return n_; }
  std::uint16_t dim() const noexcept { return dim_; }
  ann::VexilMetric metric() const noexcept { return index_.config.metric; }
  std::uint64_t beam_width() const noexcept { return index_.config.beam_width; }

 private:
  ann::VexilIndex index_;
  std::vector<std::uint64_t> row_ids_;  // ascending; position = engine input position
  std::uint64_t max_row_id_ = 0;
  std::uint64_t n_ = 0;
  std::uint16_t dim_ = 0;
};

}  // namespace quorvel::python
