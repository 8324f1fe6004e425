#include "ann/quantize.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quorvel::ann {

namespace {

// Nearest integer, halves away from zero.
double round_half_away(double q) { return std::trunc(q + std::copysign(0.49999999999999994, q)); }

// IEEE totalOrder on floats through their order keys.
bool total_less(float a, float b) {
  auto key = [](float f) {
    std::int32_t i = std::bit_cast<std::int32_t>(f);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
  };
  return key(a) < key(b);
}

}  // namespace

namespace {

// Every value an integer in 0 .. 255: such points are their own codes
// (minimum 0, scale 1 in every dimension).
bool values_are_bytes(const PointStore& points) {
  for (float v : points.data)
    if (!(v >= 0.0f && v <= 255.0f && static_cast<double>(v) == round_half_away(v))) return false;
  return true;
}

// The minimums and scales of the points' codes (not byte-valued points).
void sq8_ranges(const PointStore& points, Sq8Codes& out) {
  const std::uint64_t n = points.n, d = points.dim;
  std::vector<float> lo_v(d), hi_v(d);
  if (n <= 199) {
    for (std::uint64_t j = 0; j < d; ++j) {
      float mn = points.data[j], mx = points.data[j];
      for (std::uint64_t p = 1; p < n; ++p) {
        const float v = points.data[p * d + j];
        mn = std::min(mn, v);
        mx = std::max(mx, v);
      }
      lo_v[j] = mn;
      hi_v[j] = mx;
    }
  } else {
    const std::uint64_t m = std::min<std::uint64_t>(n, 10000);
    std::vector<std::uint64_t> sample(m);
    for (std::uint64_t i = 0; i < m; ++i)
      sample[i] = std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>((static_cast<unsigned __int128>(i) * n) / m));
    const std::uint64_t lo = m / 200;
    const std::uint64_t hi = std::min<std::uint64_t>(m - 1, std::max<std::uint64_t>(lo + 1, m - 1 - lo));
    // Each dimension's sample is ranked on its own, so dimensions go to the pool.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, d), [&](const tbb::blocked_range<std::uint64_t>& r) {
      WipedVec<float> col(m);
      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
        for (std::uint64_t i = 0; i < m; ++i) col[i] = points.data[sample[i] * d + j];
        // Only two ranks are wanted: selecting them is what sorting would
        // put there (the order is total, equal keys being equal bits).
        std::nth_element(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(hi), col.end(), total_less);
        std::nth_element(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(lo), col.begin() + static_cast<std::ptrdiff_t>(hi),
                         total_less);
        lo_v[j] = col[lo];
        hi_v[j] = col[hi];
      }
    });
  }
  for (std::uint64_t j = 0; j < d; ++j) {
    const double w = static_cast<double>(hi_v[j]) - static_cast<double>(lo_v[j]);
    out.scales[j] = w > 0.0 ? static_cast<float>(w / 255.0) : 1.0f;
    out.mins[j] = lo_v[j];
  }
  secure_zero(lo_v.data(), lo_v.size() * sizeof(float));
  secure_zero(hi_v.data(), hi_v.size() * sizeof(float));
}

// Code of one value: (v - min) / scale in double, nearest integer with
// halves away from zero, clamped to 0 .. 255.
std::uint8_t encode_value(float v, float min, float scale) {
  const double q = (static_cast<double>(v) - static_cast<double>(min)) / static_cast<double>(scale);
  return static_cast<std::uint8_t>(std::clamp(round_half_away(q), 0.0, 255.0));
}

// encode_value four values at a time, with the same double operations
// (each exactly rounded, so the codes are bit for bit the scalar ones).
__attribute__((target("avx2"))) void encode_values_avx2(const float* v, const float* mins, const float* scales,
                                                        std::uint64_t d, std::uint8_t* row) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d half = _mm256_set1_pd(0.49999999999999994);
  const __m256d lo = _mm256_setzero_pd(), hi = _mm256_set1_pd(255.0);
  std::uint64_t j = 0;
  for (; j + 4 <= d; j += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(v + j));
    const __m256d mn = _mm256_cvtps_pd(_mm_loadu_ps(mins + j));
    const __m256d sc = _mm256_cvtps_pd(_mm_loadu_ps(scales + j));
    const __m256d q = _mm256_div_pd(_mm256_sub_pd(x, mn), sc);
    const __m256d away = _mm256_or_pd(_mm256_and_pd(q, sign), half);  // copysign(half, q)
    const __m256d t = _mm256_round_pd(_mm256_add_pd(q, away), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m128i c = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(t, lo), hi));
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(c, c), c);
    const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(row + j, &four, 4);
  }
  for (; j < d; ++j) row[j] = encode_value(v[j], mins[j], scales[j]);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2") != 0;

// The codes of point p into `row` (dim bytes).
void encode_point(const PointStore& points, const Sq8Codes& ranges, bool bytes, std::uint64_t p, std::uint8_t* row) {
  const std::uint64_t d = points.dim;
  const float* v = points.data.data() + p * d;
  if (bytes) {
    for (std::uint64_t j = 0; j < d; ++j) row[j] = static_cast<std::uint8_t>(v[j]);
    return;
  }
  if (kHasAvx2) return encode_values_avx2(v, ranges.mins.data(), ranges.scales.data(), d, row);
  for (std::uint64_t j = 0; j < d; ++j) row[j] = encode_value(v[j], ranges.mins[j], ranges.scales[j]);
}

// Minimums and scales of the points (codes left empty) and whether the
// points are byte-valued.
Sq8Codes sq8_plan(const PointStore& points, bool& bytes) {
  Sq8Codes out;
  out.dim = points.dim;
  out.mins.assign(points.dim, 0.0f);
  out.scales.assign(points.dim, 1.0f);
  bytes = values_are_bytes(points);
  if (!bytes) sq8_ranges(points, out);
  return out;
}

}  // namespace

Sq8Codes quantize_sq8(const PointStore& points) {
  const std::uint64_t n = points.n, d = points.dim;
  bool bytes = false;
  Sq8Codes out = sq8_plan(points, bytes);
  out.codes.resize(static_cast<std::size_t>(n * d));
  // Points are encoded independently: ranges of them go to the pool.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1024), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t p = r.begin(); p != r.end(); ++p) encode_point(points, out, bytes, p, out.codes.data() + p * d);
  });
  return out;
}

bool sq8_matches(const PointStore& points, const Sq8Codes& persisted) {
  const std::uint64_t n = points.n, d = points.dim;
  if (persisted.codes.size() != static_cast<std::size_t>(n * d)) return false;
  bool bytes = false;
  const Sq8Codes ranges = sq8_plan(points, bytes);
  if (!same_values(ranges.mins, persisted.mins) || !same_values(ranges.scales, persisted.scales)) return false;
  // Each point is encoded into a small buffer and compared at once: no
  // second copy of all codes is made. Ranges of points go to the pool.
  std::atomic<bool> differs{false};
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1024), [&](const tbb::blocked_range<std::uint64_t>& r) {
    WipedVec<std::uint8_t> row(d);
    for (std::uint64_t p = r.begin(); p != r.end(); ++p) {
      if (differs.load(std::memory_order_relaxed)) return;
      encode_point(points, ranges, bytes, p, row.data());
      if (std::memcmp(row.data(), persisted.codes.data() + p * d, d) != 0) {
        differs.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return !differs.load();
}

VexilResult<Sq8Codes> empty_sq8_codes(std::uint64_t dim) {
  WipedVec<float> mins, scales;
  if (dim != 0) {
    if (auto why = try_resize(mins, dim))
      return fail(VexilError::overflow(fmt::format("cannot allocate {} SQ8 minimums: {}", dim, *why)));
    if (auto why = try_resize(scales, dim))
      return fail(VexilError::overflow(fmt::format("cannot allocate {} SQ8 scales: {}", dim, *why)));
    std::fill(scales.begin(), scales.end(), 1.0f);
  }
  return decode_sq8_codes({}, std::move(mins), std::move(scales), dim);
}

VexilResult<Sq8Codes> decode_sq8_codes(WipedVec<std::uint8_t> codes, WipedVec<float> mins, WipedVec<float> scales,
                                       std::uint64_t d) {
  auto bad = [](std::string m) { return fail(VexilError::invalid_format(std::move(m))); };
  if (d == 0) return bad("SQ8 dimension must be greater than zero");
  if (mins.size() != d || scales.size() != d)
    return bad(fmt::format("SQ8 mins/scales lengths ({}/{}) must equal dimension {}", mins.size(), scales.size(), d));
  if (codes.size() % d != 0) return bad(fmt::format("SQ8 code length {} must be divisible by dimension {}", codes.size(), d));
  if (codes.size() / d > kMaxU32) return fail(VexilError::overflow("SQ8 point count exceeds the u32 identifier space"));
  for (std::uint64_t j = 0; j < d; ++j)
    if (!std::isfinite(mins[j])) return bad(fmt::format("SQ8 minimum for dimension {} is not finite", j));
  for (std::uint64_t j = 0; j < d; ++j)
    if (!std::isfinite(scales[j]) || !(scales[j] > 0.0f))
      return bad(fmt::format("SQ8 scale for dimension {} must be finite and positive, got {}", j, format_plain(scales[j])));
  const double bound = magnitude_bound(d);
  auto reconstructed = [&](std::uint8_t code, std::uint64_t j) {
    return static_cast<double>(scales[j]) * code + static_cast<double>(mins[j]);
  };
  auto within_bound = [&](std::uint8_t code, std::uint64_t j) {
    const double r = reconstructed(code, j);
    const float r32 = std::fmaf(static_cast<float>(code), scales[j], mins[j]);
    return std::isfinite(r) && std::fabs(r) <= bound && std::isfinite(r32) && std::fabs(static_cast<double>(r32)) <= bound;
  };
  // A code's reconstruction depends only on its value and its dimension, so
  // the 256 values of every dimension are checked once; the codes themselves
  // are scanned only when some value of some dimension is out of bound.
  std::vector<std::uint8_t> allowed(static_cast<std::size_t>(d) * 256);
  bool every_value_allowed = true;
  for (std::uint64_t j = 0; j < d; ++j)
    for (unsigned c = 0; c < 256; ++c) {
      const bool ok = within_bound(static_cast<std::uint8_t>(c), j);
      allowed[j * 256 + c] = ok;
      every_value_allowed = every_value_allowed && ok;
    }
  for (std::size_t i = 0; !every_value_allowed && i < codes.size(); ++i) {
    const std::size_t j = i % d;
    if (!allowed[j * 256 + codes[i]])
      return bad(fmt::format(
          "SQ8 reconstructed value at flat index {} must remain finite with absolute magnitude at most {} for dimension {}, got {}",
          i, format_plain(bound), d, format_plain(reconstructed(codes[i], j))));
  }
  Sq8Codes out;
  out.codes = std::move(codes);
  out.mins = std::move(mins);
  out.scales = std::move(scales);
  out.dim = d;
  return out;
}

void wipe_sq8_codes(Sq8Codes& c) noexcept {
  wipe_in_place(c.codes);
  wipe_in_place(c.mins);
  wipe_in_place(c.scales);
}

}  // namespace quorvel::ann
