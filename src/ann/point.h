#pragma once
// The engine's point container: flat point-major float32 vectors plus one u32
// column per attribute.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ann/config.h"
#include "ann/memory.h"

namespace quorvel::ann {

struct PointStore {
  WipedVec<float> data;
  std::vector<std::vector<std::uint32_t>> attributes;
  std::uint64_t dim = 0;
  std::uint64_t n = 0;

  // Validates and takes the buffers (the checks of a new store).
  static VexilResult<PointStore> create(WipedVec<float> data, std::uint64_t dim,
                                        std::vector<std::vector<std::uint32_t>> attributes);

  std::uint32_t attribute(std::uint32_t point, std::size_t a) const noexcept { return attributes[a][point]; }
  std::span<const float> vector(std::uint32_t p) const noexcept {
    return {data.data() + static_cast<std::size_t>(p) * dim, static_cast<std::size_t>(dim)};
  }
  const float* row(std::uint32_t p) const noexcept { return data.data() + static_cast<std::size_t>(p) * dim; }
};

// sqrt(FLT_MAX / (8 * dim)) in f64: squared-L2 sums of values within it stay finite.
double magnitude_bound(std::uint64_t dim) noexcept;

// The index of the first value that is not finite or beyond magnitude_bound(dim), or values.size().
std::size_t first_out_of_bound(std::span<const float> values, std::uint64_t dim) noexcept;
VexilResult<void> check_flat_vectors(std::span<const float> values, std::uint64_t dim, std::string_view label);

// Normalises every dim-long vector in place; zero vectors stay zero.
void normalize_vectors(std::span<float> data, std::uint64_t dim) noexcept;

// Exact norms of unit or zero cosine points; empty for other metrics.
VexilResult<WipedVec<double>> build_cosine_norm_cache(const PointStore& points, VexilMetric metric);

}  // namespace quorvel::ann
