/*
 * Checks flat vector data before it becomes a PointStore and prepares it for cosine distances.
 * magnitude_bound sets the largest component allowed for a dimension, first_out_of_bound scans for
 * a breach, and check_flat_vectors turns one into an error, which PointStore::create passes on.
 * normalize_vectors is a separate step that create does not perform; cosine points must be zero or
 * unit length by the time build_cosine_norm_cache runs, or it refuses them.
 */
#include "ann/point.h"

#include <cassert>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ann/distance.h"

namespace quorvel::ann {

double magnitude_bound(std::uint64_t dim) noexcept {
  // Two values within the bound B differ by at most 2B, so dim squared differences sum to at most
  // 4 * dim * B^2, half of FLT_MAX. For dimension 1 the bound is about 6.52e18.
  return std::sqrt(3.4028234663852886e38 / (8.0 * static_cast<double>(dim)));
}

std::size_t first_out_of_bound(std::span<const float> values, std::uint64_t dim) noexcept {
  const double bound = magnitude_bound(dim);
  // The largest float not above the bound: for a float x, |x| <= bound
  // exactly when |x| <= limit, and NaN fails either comparison. Blocks are
  // tested without an early exit, so the loop runs side by side; only a
  // failing block is searched for its first value.
  float limit = static_cast<float>(bound);
  // The cast rounds to nearest and may land above the bound; one step towards zero brings it back
  // under.
  if (static_cast<double>(limit) > bound) limit = std::nextafter(limit, 0.0f);
  constexpr std::size_t kBlock = 256;
  for (std::size_t at = 0; at < values.size(); at += kBlock) {
    const std::size_t end = std::min(values.size(), at + kBlock);
    unsigned bad = 0;
    // The negated comparison makes NaN count as bad, which a plain `> limit` would miss.
    for (std::size_t i = at; i < end; ++i) bad |= !(std::fabs(values[i]) <= limit);
    if (bad == 0) continue;
    for (std::size_t i = at; i < end; ++i)
      if (!std::isfinite(values[i]) || std::fabs(static_cast<double>(values[i])) > bound) return i;
  }
  return values.size();
}

VexilResult<void> check_flat_vectors(std::span<const float> values, std::uint64_t dim, std::string_view label) {
  if (dim == 0) return fail(VexilError::invalid_input(fmt::format("{} dimension must be greater than zero", label)));
  const double bound = magnitude_bound(dim);
  // An index equal to the size means that nothing was found, so empty input passes.
  if (const std::size_t i = first_out_of_bound(values, dim); i < values.size()) {
    return fail(VexilError::invalid_input(
        fmt::format("{} value at flat index {} must be finite with absolute magnitude at most {} for dimension {}, got {}",
                    label, i, format_plain(bound), dim, format_plain(values[i]))));
  }
  return {};
}

VexilResult<PointStore> PointStore::create(WipedVec<float> data, std::uint64_t dim,
                                           std::vector<std::vector<std::uint32_t>> attributes) {
  // Must come first, since dim is the divisor below. Twelve floats at dimension 4 make 3 points;
  // empty data is a valid store of 0 points.
  if (dim == 0) return fail(VexilError::invalid_input("vector dimension must be greater than zero"));
  if (data.size() % dim != 0)
    return fail(VexilError::invalid_input(
        fmt::format("vector data length {} must be divisible by dimension {}", data.size(), dim)));
  const std::uint64_t n = data.size() / dim;
  if (n > kMaxU32) return fail(VexilError::overflow("point count exceeds the u32 identifier space"));
  if (auto ok = check_flat_vectors(data, dim, "vector"); !ok) return fail(ok.error());
  for (std::size_t a = 0; a < attributes.size(); ++a) {
    if (attributes[a].size() != n)
      return fail(VexilError::invalid_input(
          fmt::format("attribute column {} length {} must equal point count {}", a, attributes[a].size(), n)));
  }
  // Nothing is moved until every check has passed. On an earlier return the vector buffer is
  // destroyed with the parameter and zeroed by its allocator.
  PointStore s;
  s.data = std::move(data);
  s.attributes = std::move(attributes);
  s.dim = dim;
  s.n = n;
  return s;
}

void normalize_vectors(std::span<float> data, std::uint64_t dim) noexcept {
  assert(dim > 0 && "normalization dimension must be greater than zero");
  assert(data.size() % dim == 0 && "normalized data length must be divisible by the dimension");
  // Asserts vanish under NDEBUG, and with a zero step the loop below would never end.
  if (dim == 0) return;
  for (std::size_t off = 0; off + dim <= data.size(); off += dim) {
    double s = -0.0;
    for (std::size_t i = 0; i < dim; ++i) {
      const double x = data[off + i];
      s += x * x;
    }
    // A zero vector is skipped because dividing by its norm would give NaN. For {3, 4}, s is 25
    // and the result is {0.6, 0.8}.
    if (s > 0.0) {
      const double root = std::sqrt(s);
      for (std::size_t i = 0; i < dim; ++i) data[off + i] = static_cast<float>(static_cast<double>(data[off + i]) / root);
    }
  }
}

VexilResult<WipedVec<double>> build_cosine_norm_cache(const PointStore& points, VexilMetric metric) {
  WipedVec<double> cache;
  if (metric != VexilMetric::Cosine) return cache;
  if (auto why = try_resize(cache, points.n))
    return fail(VexilError::overflow(
        fmt::format("cannot allocate exact cosine norm cache for {} points: {}", points.n, *why)));
  auto squared_norm = [&](std::uint64_t p) {
    const auto v = points.vector(static_cast<std::uint32_t>(p));
    return dot_product(v, v);
  };
  // The tolerance applies to the squared norm, and NaN fails both tests. A value of 1.00005 is
  // accepted, and its own root is cached, not 1.
  auto unit_or_zero = [](double q) { return q == 0.0 || std::fabs(q - 1.0) <= 1e-4; };
  // Points are independent: ranges of them go to the pool, and the first
  // refused point in order is the one reported.
  std::atomic<std::uint64_t> first_bad{points.n};
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, points.n, 4096), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t p = r.begin(); p != r.end(); ++p) {
      const double q = squared_norm(p);
      if (!unit_or_zero(q)) {
        std::uint64_t seen = first_bad.load(std::memory_order_relaxed);
        // An atomic minimum: a failed exchange reloads `seen`, and the loop stops once a smaller
        // index is stored. If 9000 is stored, 5000 replaces it, but not the reverse.
        while (p < seen && !first_bad.compare_exchange_weak(seen, p, std::memory_order_relaxed)) {
        }
        // Later points of this range have larger indices and cannot lower the minimum. Other
        // ranges still run, so an earlier bad point is not missed.
        return;
      }
      cache[p] = std::sqrt(q);
    }
  });
  // parallel_for has returned, so the minimum is final. The norm is computed again because only
  // the index was kept.
  if (const std::uint64_t p = first_bad.load(); p < points.n)
    return fail(VexilError::invalid_format(fmt::format("cosine point {} must be zero or unit-normalized, got squared norm {}",
                                                       p, format_plain(squared_norm(p)))));
  return cache;
}

}  // namespace quorvel::ann
