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

// Rows for `AnnIndex::build` gathered straight into flat storage, for scans
// that hand over many rows: each vector is copied once, as it is met, into a
// chunk, and the build moves the chunks into the index's one vector buffer,
// releasing each as it goes, so the rows are never held twice over.
class AnnRowBuffer {
 public:
  AnnRowBuffer() = default;
  AnnRowBuffer(std::size_t attribute_count, std::uint16_t dim);
  AnnRowBuffer(AnnRowBuffer&&) noexcept = default;
  AnnRowBuffer& operator=(AnnRowBuffer&&) noexcept = default;

  // Copies a row in. A row whose vector or attribute count does not fit the
  // buffer's shape is counted but not kept: the build reports the first such
  // row as `AnnIndex::build` reports a list of rows.
  void add(std::uint64_t row_id, std::span<const float> vector, std::span<const std::uint32_t> attributes);

  // Rows added, kept or not.
  std::size_t size() const noexcept { return added_; }
  bool empty() const noexcept { return added_ == 0; }

 private:
  friend class AnnIndex;
  std::size_t attribute_count_ = 0;
  std::uint16_t dim_ = 0;
  std::size_t added_ = 0;
  std::optional<AnnError> misfit_;  // the error of the first row that did not fit
  std::vector<ann::WipedVec<float>> chunks_;
  std::vector<std::uint64_t> ids_;
  std::vector<std::vector<std::uint32_t>> attributes_;  // one column per attribute (at least one)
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
  // The same build over gathered rows; `attribute_count` and `dim` must be
  // the ones the buffer was made with (a buffer of another dimension fails
  // as a dimension mismatch of its first row).
  static std::expected<AnnIndex, AnnError> build(AnnRowBuffer rows, std::size_t attribute_count, AnnMetric metric,
                                                 std::uint16_t dim);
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
  // The common end of both builds: the rows laid out in ascending id order.
  static std::expected<AnnIndex, AnnError> build_sorted(ann::WipedVec<float> data,
                                                        std::vector<std::uint64_t> sorted_ids,
                                                        std::vector<std::vector<std::uint32_t>> attributes,
                                                        AnnMetric metric, std::uint16_t dim);

  ann::VexilIndex engine_;
  std::vector<std::uint64_t> ids_;  // external row id of each internal point
  std::uint64_t snapshot_max_ = 0;
  std::uint16_t dim_ = 0;
  AnnMetric metric_ = AnnMetric::L2;
};

}  // namespace quorvel::vector
