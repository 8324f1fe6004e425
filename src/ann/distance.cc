#include "ann/distance.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace quorvel::ann {

namespace {

struct CpuFeatures {
  bool avx2;
  bool fma;
};

const CpuFeatures& cpu_features() noexcept {
  static const CpuFeatures f = [] {
    __builtin_cpu_init();
    return CpuFeatures{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("fma") != 0};
  }();
  return f;
}

__attribute__((target("avx2"))) double dot_product_avx2(const float* a, const float* b, std::size_t n) noexcept {
  __m256d acc = _mm256_setzero_pd();
  const std::size_t blocks = n / 4;
  std::size_t i = 0;
  // Two blocks per step, added in block order into the same four lanes.
  for (; i + 2 <= blocks; i += 2) {
    __m256d pa = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * i));
    __m256d pb = _mm256_cvtps_pd(_mm_loadu_ps(b + 4 * i));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(pa, pb));
    pa = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * i + 4));
    pb = _mm256_cvtps_pd(_mm_loadu_ps(b + 4 * i + 4));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(pa, pb));
  }
  for (; i < blocks; ++i) {
    __m256d pa = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * i));
    __m256d pb = _mm256_cvtps_pd(_mm_loadu_ps(b + 4 * i));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(pa, pb));
  }
  alignas(32) double l[4];
  _mm256_store_pd(l, acc);
  double s = (l[0] + l[2]) + (l[1] + l[3]);
  for (std::size_t j = blocks * 4; j < n; ++j) s += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return s;
}

__attribute__((target("avx2,fma"))) float l2_squared_avx2(const float* a, const float* b, std::size_t n) noexcept {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(d0, d0, acc);
    __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    acc = _mm256_fmadd_ps(d1, d1, acc);
    __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    acc = _mm256_fmadd_ps(d2, d2, acc);
    __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    acc = _mm256_fmadd_ps(d3, d3, acc);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  float c0 = l[0] + l[4], c1 = l[1] + l[5], c2 = l[2] + l[6], c3 = l[3] + l[7];
  float s = (c0 + c1) + (c2 + c3);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    float sq = d * d;  // -ffp-contract=off keeps this unfused
    s = s + sq;
  }
  return s;
}

__attribute__((target("avx2,fma"))) float sq8_l2_avx2(const float* q, const std::uint8_t* codes, const float* mins,
                                                      const float* scales, std::size_t n) noexcept {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i c8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
    __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(c8));
    __m256 r = _mm256_fmadd_ps(c, _mm256_loadu_ps(scales + i), _mm256_loadu_ps(mins + i));
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), r);
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  float c0 = l[0] + l[4], c1 = l[1] + l[5], c2 = l[2] + l[6], c3 = l[3] + l[7];
  float s = (c0 + c1) + (c2 + c3);
  for (; i < n; ++i) {
    float d = q[i] - std::fmaf(static_cast<float>(codes[i]), scales[i], mins[i]);
    float sq = d * d;
    s = s + sq;
  }
  return s;
}

}  // namespace

bool cpu_has_avx2() noexcept { return cpu_features().avx2; }
bool cpu_has_avx2_fma() noexcept { return cpu_features().avx2 && cpu_features().fma; }

double dot_product_scalar(const float* a, const float* b, std::size_t n) noexcept {
  double l0 = 0, l1 = 0, l2 = 0, l3 = 0;
  const std::size_t blocks = n / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    const float* x = a + 4 * i;
    const float* y = b + 4 * i;
    l0 += static_cast<double>(x[0]) * static_cast<double>(y[0]);
    l1 += static_cast<double>(x[1]) * static_cast<double>(y[1]);
    l2 += static_cast<double>(x[2]) * static_cast<double>(y[2]);
    l3 += static_cast<double>(x[3]) * static_cast<double>(y[3]);
  }
  double s = (l0 + l2) + (l1 + l3);
  for (std::size_t j = blocks * 4; j < n; ++j) s += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return s;
}

float l2_squared_scalar(const float* a, const float* b, std::size_t n) noexcept {
  float l0 = 0, l1 = 0, l2 = 0, l3 = 0;
  const std::size_t blocks = n / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    const float* x = a + 4 * i;
    const float* y = b + 4 * i;
    float d0 = x[0] - y[0], d1 = x[1] - y[1], d2 = x[2] - y[2], d3 = x[3] - y[3];
    l0 += d0 * d0;
    l1 += d1 * d1;
    l2 += d2 * d2;
    l3 += d3 * d3;
  }
  float s = (l0 + l1) + (l2 + l3);
  for (std::size_t j = blocks * 4; j < n; ++j) {
    float d = a[j] - b[j];
    s += d * d;
  }
  return s;
}

float sq8_l2_squared_scalar(const float* q, const std::uint8_t* codes, const float* mins, const float* scales,
                            std::size_t dim) noexcept {
  float s = 0.0f;
  for (std::size_t i = 0; i < dim; ++i) {
    float d = q[i] - std::fmaf(static_cast<float>(codes[i]), scales[i], mins[i]);
    s += d * d;
  }
  return s;
}

double dot_product(std::span<const float> a, std::span<const float> b) noexcept {
  assert(a.size() == b.size());
  const std::size_t n = std::min(a.size(), b.size());
  return cpu_has_avx2() ? dot_product_avx2(a.data(), b.data(), n) : dot_product_scalar(a.data(), b.data(), n);
}

float l2_squared_distance(std::span<const float> a, std::span<const float> b) noexcept {
  assert(a.size() == b.size() && "L2 vectors must have equal lengths");
  const std::size_t n = std::min(a.size(), b.size());
  return cpu_has_avx2_fma() ? l2_squared_avx2(a.data(), b.data(), n) : l2_squared_scalar(a.data(), b.data(), n);
}

float inner_product_distance(std::span<const float> a, std::span<const float> b) noexcept {
  assert(a.size() == b.size() && "inner-product vectors must have equal lengths");
  const std::size_t n = std::min(a.size(), b.size());
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return static_cast<float>(-s);
}

float cosine_distance(std::span<const float> a, std::span<const float> b) noexcept {
  assert(a.size() == b.size() && "cosine vectors must have equal lengths");
  const double ab = dot_product(a, b);
  const double aa = dot_product(a, a);
  const double bb = dot_product(b, b);
  const double den = std::sqrt(bb) * std::sqrt(aa);
  if (den == 0.0) return 1.0f;
  const double r = std::clamp(ab / den, -1.0, 1.0);
  return static_cast<float>(1.0 - r);
}

float metric_distance(VexilMetric metric, std::span<const float> a, std::span<const float> b) noexcept {
  switch (metric) {
    case VexilMetric::L2: return l2_squared_distance(a, b);
    case VexilMetric::InnerProduct: return inner_product_distance(a, b);
    case VexilMetric::Cosine: return cosine_distance(a, b);
  }
  return l2_squared_distance(a, b);
}

float sq8_l2_squared(const float* q, const std::uint8_t* codes, const float* mins, const float* scales,
                     std::size_t dim) noexcept {
  return cpu_has_avx2_fma() ? sq8_l2_avx2(q, codes, mins, scales, dim)
                            : sq8_l2_squared_scalar(q, codes, mins, scales, dim);
}

}  // namespace quorvel::ann
