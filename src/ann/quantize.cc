#include "ann/quantize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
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

Sq8Codes quantize_sq8(const PointStore& points) {
  const std::uint64_t n = points.n, d = points.dim;
  Sq8Codes out;
  out.dim = d;
  out.mins.assign(d, 0.0f);
  out.scales.assign(d, 1.0f);
  out.codes.resize(static_cast<std::size_t>(n * d));

  bool bytes = true;
  for (float v : points.data) {
    if (!(v >= 0.0f && v <= 255.0f && static_cast<double>(v) == round_half_away(v))) {
      bytes = false;
      break;
    }
  }
  if (bytes) {
    for (std::size_t i = 0; i < points.data.size(); ++i) out.codes[i] = static_cast<std::uint8_t>(points.data[i]);
    return out;
  }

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
    // Each dimension's sample is sorted on its own, so dimensions go to the pool.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, d), [&](const tbb::blocked_range<std::uint64_t>& r) {
      WipedVec<float> col(m);
      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
        for (std::uint64_t i = 0; i < m; ++i) col[i] = points.data[sample[i] * d + j];
        std::sort(col.begin(), col.end(), total_less);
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
  // Points are encoded independently: ranges of them go to the pool.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1024), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t p = r.begin(); p != r.end(); ++p) {
      for (std::uint64_t j = 0; j < d; ++j) {
        const double q = (static_cast<double>(points.data[p * d + j]) - static_cast<double>(out.mins[j])) /
                         static_cast<double>(out.scales[j]);
        const double c = std::clamp(round_half_away(q), 0.0, 255.0);
        out.codes[p * d + j] = static_cast<std::uint8_t>(c);
      }
    }
  });
  return out;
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
  // A code's reconstruction depends only on its dimension and its value:
  // judged once for each of the 256 values of every dimension, then looked
  // up per code.
  const auto reconstructed = [&](std::size_t j, std::uint8_t code) {
    return static_cast<double>(scales[j]) * code + static_cast<double>(mins[j]);
  };
  std::vector<std::uint8_t> acceptable(static_cast<std::size_t>(d) * 256);
  for (std::size_t j = 0; j < d; ++j)
    for (unsigned c = 0; c < 256; ++c) {
      const double r = reconstructed(j, static_cast<std::uint8_t>(c));
      const float r32 = std::fmaf(static_cast<float>(c), scales[j], mins[j]);
      acceptable[j * 256 + c] = std::isfinite(r) && std::fabs(r) <= bound && std::isfinite(r32) &&
                                std::fabs(static_cast<double>(r32)) <= bound;
    }
  for (std::size_t row = 0; row < codes.size(); row += d) {
    const std::uint8_t* ok = acceptable.data();
    for (std::size_t j = 0; j < d; ++j, ok += 256) {
      const std::uint8_t code = codes[row + j];
      if (!ok[code])
        return bad(fmt::format(
            "SQ8 reconstructed value at flat index {} must remain finite with absolute magnitude at most {} for dimension {}, got {}",
            row + j, format_plain(bound), d, format_plain(reconstructed(j, code))));
    }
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
