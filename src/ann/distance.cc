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
  bool avx512bw;
};

const CpuFeatures& cpu_features() noexcept {
  static const CpuFeatures f = [] {
    __builtin_cpu_init();
    return CpuFeatures{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("fma") != 0,
                       __builtin_cpu_supports("avx512bw") != 0};
  }();
  return f;
}

// The end of every four-lane dot product: (L0 + L2) + (L1 + L3), then the
// remaining positions one by one.
__attribute__((target("avx2"))) inline double finish_dot_lanes(__m256d acc, const float* a, const float* b,
                                                               std::size_t from, std::size_t n) noexcept {
  alignas(32) double l[4];
  _mm256_store_pd(l, acc);
  double s = (l[0] + l[2]) + (l[1] + l[3]);
  for (std::size_t j = from; j < n; ++j) s += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return s;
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
  return finish_dot_lanes(acc, a, b, blocks * 4, n);
}

// The end of every 8-lane squared-L2 sum: c_j = lane_j + lane_(j+4), then
// (c0 + c1) + (c2 + c3), then the remaining positions one by one, unfused.
template <class A, class X>
inline float add_l2_tail(float s, const A* a, const X* x, std::size_t from, std::size_t n) noexcept {
  for (std::size_t k = from; k < n; ++k) {
    float d = static_cast<float>(a[k]) - static_cast<float>(x[k]);
    float sq = d * d;  // -ffp-contract=off keeps this unfused
    s = s + sq;
  }
  return s;
}

template <class A, class X>
inline float finish_l2_lanes(const float l[8], const A* a, const X* x, std::size_t from, std::size_t n) noexcept {
  float c0 = l[0] + l[4], c1 = l[1] + l[5], c2 = l[2] + l[6], c3 = l[3] + l[7];
  return add_l2_tail((c0 + c1) + (c2 + c3), a, x, from, n);
}

// finish_l2_lanes for four sums at once: the same additions of the same
// pairs in the same operand order (halves, then horizontal adds), so the same
// bits; then any tail past the last block one by one.
template <class A, class X>
__attribute__((target("avx2"))) inline void finish_l2_lanes4(__m256 l0, __m256 l1, __m256 l2, __m256 l3, const A* a,
                                                             const X* const x[4], std::size_t from, std::size_t n,
                                                             float out[4]) noexcept {
  auto halves = [](__m256 v) __attribute__((target("avx2"))) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  };
  _mm_storeu_ps(out, _mm_hadd_ps(_mm_hadd_ps(halves(l0), halves(l1)), _mm_hadd_ps(halves(l2), halves(l3))));
  if (from == n) return;
  for (int j = 0; j < 4; ++j) out[j] = add_l2_tail(out[j], a, x[j], from, n);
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
  return finish_l2_lanes(l, a, b, i, n);
}

__attribute__((target("avx2"))) void dot_product4_avx2(const float* a, const float* const x[4], std::size_t n,
                                                     double out[4]) noexcept {
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  const std::size_t blocks = n / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    const __m256d pa = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * i));
    for (int j = 0; j < 4; ++j)
      acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(pa, _mm256_cvtps_pd(_mm_loadu_ps(x[j] + 4 * i))));
  }
  for (int j = 0; j < 4; ++j) out[j] = finish_dot_lanes(acc[j], a, x[j], blocks * 4, n);
}

// The same with each multiply and add fused. A product of two floats widened
// to double is exact (48 significant bits, exponents well inside the double
// range), so rounding the fused a * x + acc once gives the bits of the
// separate multiply and add; fusing only shortens the work per block.
__attribute__((target("avx2,fma"))) void dot_product4_fma(const float* a, const float* const x[4], std::size_t n,
                                                          double out[4]) noexcept {
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd(),
          acc3 = _mm256_setzero_pd();
  const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  const std::size_t blocks = n / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    const __m256d pa = _mm256_cvtps_pd(_mm_loadu_ps(a + 4 * i));
    acc0 = _mm256_fmadd_pd(pa, _mm256_cvtps_pd(_mm_loadu_ps(x0 + 4 * i)), acc0);
    acc1 = _mm256_fmadd_pd(pa, _mm256_cvtps_pd(_mm_loadu_ps(x1 + 4 * i)), acc1);
    acc2 = _mm256_fmadd_pd(pa, _mm256_cvtps_pd(_mm_loadu_ps(x2 + 4 * i)), acc2);
    acc3 = _mm256_fmadd_pd(pa, _mm256_cvtps_pd(_mm_loadu_ps(x3 + 4 * i)), acc3);
  }
  const __m256d accs[4] = {acc0, acc1, acc2, acc3};
  for (int j = 0; j < 4; ++j) out[j] = finish_dot_lanes(accs[j], a, x[j], blocks * 4, n);
}

__attribute__((target("avx2"))) inline __m256 load8(const float* p) noexcept { return _mm256_loadu_ps(p); }
// Bytes widen exactly to the floats they stand for.
__attribute__((target("avx2"))) inline __m256 load8(const std::uint8_t* p) noexcept {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Four pairs at once: each block of eight adds (a - x)^2 into its lane in
// increasing block order, exactly as l2_squared_avx2 does for one pair. Either
// side may be float or byte-valued.
template <class A, class X>
__attribute__((target("avx2,fma"))) void l2_squared4_avx2(const A* a, const X* const x[4], std::size_t n,
                                                          float out[4]) noexcept {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  const X *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 va = load8(a + i);
    const __m256 d0 = _mm256_sub_ps(va, load8(x0 + i));
    const __m256 d1 = _mm256_sub_ps(va, load8(x1 + i));
    const __m256 d2 = _mm256_sub_ps(va, load8(x2 + i));
    const __m256 d3 = _mm256_sub_ps(va, load8(x3 + i));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
  }
  finish_l2_lanes4(acc0, acc1, acc2, acc3, a, x, i, n, out);
}

// Integer form of l2_squared4_avx2 for byte vectors short enough that every
// lane's float sum stays below 2^24, where each float addition is exact: lane
// j gathers the squares of the positions equal to j modulo 8 as a 32-bit
// integer, and only the final reduction and the remainder run in float.
__attribute__((target("avx2"))) void l2_squared4_u8_int_avx2(const std::uint8_t* a, const std::uint8_t* const x[4],
                                                            std::size_t n, float out[4],
                                                            const __m256i* start = nullptr) noexcept {
  // Two blocks side by side: positions j and j + 8 become one 16-bit pair.
  const __m128i mix = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  auto widen = [&](const std::uint8_t* p) __attribute__((target("avx2"))) {
    return _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mix));
  };
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  if (start)
    for (int j = 0; j < 4; ++j) acc[j] = start[j];
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i va = widen(a + i);
    for (int j = 0; j < 4; ++j) {
      const __m256i d = _mm256_sub_epi16(va, widen(x[j] + i));
      acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(d, d));
    }
  }
  if (i + 8 <= n) {
    const __m256i va = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)));
    for (int j = 0; j < 4; ++j) {
      const __m256i d =
          _mm256_sub_epi32(va, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x[j] + i))));
      acc[j] = _mm256_add_epi32(acc[j], _mm256_mullo_epi32(d, d));
    }
    i += 8;
  }
  // Each lane's integer is exact as a float below 2^24.
  finish_l2_lanes4(_mm256_cvtepi32_ps(acc[0]), _mm256_cvtepi32_ps(acc[1]), _mm256_cvtepi32_ps(acc[2]),
                   _mm256_cvtepi32_ps(acc[3]), a, x, i, n, out);
}

// g++ 12's AVX-512 header gives an unmasked intrinsic a self-initialised
// "undefined" source vector, which its own uninitialised-use warnings then
// report at every call (g++ 13 no longer does): silenced for the AVX-512
// kernels alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same integer lanes four blocks at a time on 512-bit registers: each
// 128-bit lane pairs positions j and j + 8 of two blocks, and the two halves
// of the accumulator are added at the end (integers, so in any order).
__attribute__((target("avx2,avx512f,avx512bw"))) void l2_squared4_u8_int_avx512(const std::uint8_t* a,
                                                                               const std::uint8_t* const x[4],
                                                                               std::size_t n, float out[4]) noexcept {
  const __m256i mix = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11,
                                       4, 12, 5, 13, 6, 14, 7, 15);
  auto widen = [&](const std::uint8_t* p) __attribute__((target("avx2,avx512f,avx512bw"))) {
    return _mm512_cvtepu8_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), mix));
  };
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512i va = widen(a + i);
    for (int j = 0; j < 4; ++j) {
      const __m512i d = _mm512_sub_epi16(va, widen(x[j] + i));
      acc[j] = _mm512_add_epi32(acc[j], _mm512_madd_epi16(d, d));
    }
  }
  // Fold to eight lanes and let the 256-bit kernel finish the remaining blocks.
  const std::uint8_t* rest[4];
  float part[4];
  for (int j = 0; j < 4; ++j) rest[j] = x[j] + i;
  __m256i folded[4];
  for (int j = 0; j < 4; ++j)
    folded[j] = _mm256_add_epi32(_mm512_castsi512_si256(acc[j]), _mm512_extracti64x4_epi64(acc[j], 1));
  l2_squared4_u8_int_avx2(a + i, rest, n - i, part, folded);
  for (int j = 0; j < 4; ++j) out[j] = part[j];
}

// The horizontal sum of a row's lanes and its tail past the last block of 8,
// shared by the one-row and four-row forms so both give the same bits.
__attribute__((target("avx2,fma"))) float sq8_l2_finish(__m256 acc, const float* q, const std::uint8_t* codes,
                                                        const float* mins, const float* scales, std::size_t i,
                                                        std::size_t n) noexcept {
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
  return sq8_l2_finish(acc, q, codes, mins, scales, i, n);
}

// Four rows at once, each lane with the one-row form's operations in its
// order: the four accumulation chains overlap instead of waiting on each other.
__attribute__((target("avx2,fma"))) void sq8_l2_4_avx2(const float* q, const std::uint8_t* const* g, const float* mins,
                                                       const float* scales, std::size_t n, float* out) noexcept {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 sc = _mm256_loadu_ps(scales + i), mn = _mm256_loadu_ps(mins + i), qv = _mm256_loadu_ps(q + i);
    for (int j = 0; j < 4; ++j) {
      __m128i c8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g[j] + i));
      __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(c8));
      __m256 r = _mm256_fmadd_ps(c, sc, mn);
      __m256 d = _mm256_sub_ps(qv, r);
      acc[j] = _mm256_fmadd_ps(d, d, acc[j]);
    }
  }
  for (int j = 0; j < 4; ++j) out[j] = sq8_l2_finish(acc[j], q, g[j], mins, scales, i, n);
}

// The 256 bits in both halves of a 512-bit register (a named function: a
// lambda's function-pointer thunk would return a 512-bit vector without the
// target attribute, which changes its calling convention).
__attribute__((target("avx512f"))) __m512 both_halves(__m256 v) noexcept {
  const __m512 z = _mm512_castps256_ps512(v);
  return _mm512_shuffle_f32x4(z, z, 0x44);
}

// The same four rows two to a 512-bit register (rows 0 and 1 in one, 2 and
// 3 in the other, each in a half): every lane runs the 256-bit form's
// operations on the same elements in the same order, so each row's
// accumulator holds the same bits, for half the instructions.
__attribute__((target("avx2,fma,avx512f"))) void sq8_l2_4_avx512(const float* q, const std::uint8_t* const* g,
                                                                 const float* mins, const float* scales,
                                                                 std::size_t n, float* out) noexcept {
  __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512 sc = both_halves(_mm256_loadu_ps(scales + i)), mn = both_halves(_mm256_loadu_ps(mins + i)),
                 qv = both_halves(_mm256_loadu_ps(q + i));
    for (int j = 0; j < 2; ++j) {
      const __m128i c16 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g[2 * j] + i)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g[2 * j + 1] + i)));
      const __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(c16));
      const __m512 r = _mm512_fmadd_ps(c, sc, mn);
      const __m512 d = _mm512_sub_ps(qv, r);
      acc[j] = _mm512_fmadd_ps(d, d, acc[j]);
    }
  }
  for (int j = 0; j < 2; ++j) {
    const __m256 lo = _mm512_castps512_ps256(acc[j]);
    const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[j]), 1));
    out[2 * j] = sq8_l2_finish(lo, q, g[2 * j], mins, scales, i, n);
    out[2 * j + 1] = sq8_l2_finish(hi, q, g[2 * j + 1], mins, scales, i, n);
  }
}

#pragma GCC diagnostic pop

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
  return cosine_from_dot(dot_product(a, b), std::sqrt(dot_product(a, a)), std::sqrt(dot_product(b, b)));
}

float cosine_from_dot(double dot, double norm_a, double norm_b) noexcept {
  const double den = norm_b * norm_a;
  if (den == 0.0) return 1.0f;
  const double r = std::clamp(dot / den, -1.0, 1.0);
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

void l2_squared_distance4(const float* a, const float* const x[4], std::size_t n, float out[4]) noexcept {
  if (cpu_has_avx2_fma()) return l2_squared4_avx2(a, x, n, out);
  for (int j = 0; j < 4; ++j) out[j] = l2_squared_scalar(a, x[j], n);
}

void dot_product4(const float* a, const float* const x[4], std::size_t n, double out[4]) noexcept {
  if (cpu_has_avx2_fma()) return dot_product4_fma(a, x, n, out);
  if (cpu_has_avx2()) return dot_product4_avx2(a, x, n, out);
  for (int j = 0; j < 4; ++j) out[j] = dot_product_scalar(a, x[j], n);
}

namespace {

// Runs `four` over the vectors in groups of four (with the group's first
// index), prefetching the next group while one is computed; a short last
// group repeats its final vector, since four side-by-side chains still finish
// sooner than one chain alone.
template <class X, class Four>
void in_groups_of_four(const X* const* x, std::size_t count, std::size_t bytes, float* out, Four&& four) noexcept {
  auto prefetch = [&](std::size_t from) {
    for (std::size_t j = from; j < std::min(count, from + 4); ++j)
      for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(reinterpret_cast<const char*>(x[j]) + off);
  };
  prefetch(0);
  for (std::size_t i = 0; i < count; i += 4) {
    prefetch(i + 4);
    const X* g[4];
    float tmp[4];
    for (std::size_t j = 0; j < 4; ++j) g[j] = x[std::min(i + j, count - 1)];
    four(g, tmp, i);
    for (std::size_t j = i; j < std::min(count, i + 4); ++j) out[j] = tmp[j - i];
  }
}

}  // namespace

void l2_squared_distances_u8(const std::uint8_t* a, const std::uint8_t* const* x, std::size_t count, std::size_t n,
                             float* out) noexcept {
  // While no lane can reach 2^24 its float sum is exact, so integer lanes give
  // the same bits.
  const bool exact_lanes = (n / 8) * 65025 < (std::size_t{1} << 24);
  in_groups_of_four(x, count, n, out, [&](const std::uint8_t* const* g, float* o, std::size_t) {
    if (exact_lanes && cpu_features().avx512bw) l2_squared4_u8_int_avx512(a, g, n, o);
    else if (exact_lanes) l2_squared4_u8_int_avx2(a, g, n, o);
    else l2_squared4_avx2(a, g, n, o);
  });
}

void l2_squared_distances_f32_u8(const float* a, const std::uint8_t* const* x, std::size_t count, std::size_t n,
                                 float* out) noexcept {
  in_groups_of_four(x, count, n, out,
                    [&](const std::uint8_t* const* g, float* o, std::size_t) { l2_squared4_avx2(a, g, n, o); });
}

void metric_distances(VexilMetric metric, const float* a, const float* const* x, std::size_t count, std::size_t n,
                      float* out) noexcept {
  if (metric != VexilMetric::L2) {
    for (std::size_t i = 0; i < count; ++i) out[i] = metric_distance(metric, {a, n}, {x[i], n});
    return;
  }
  in_groups_of_four(x, count, n * sizeof(float), out,
                    [&](const float* const* g, float* o, std::size_t) { l2_squared_distance4(a, g, n, o); });
}

void cosine_distances(const float* a, double norm_a, const float* const* x, const double* x_norms, std::size_t count,
                      std::size_t n, float* out) noexcept {
  in_groups_of_four(x, count, n * sizeof(float), out, [&](const float* const* g, float* o, std::size_t first) {
    double dots[4];
    dot_product4(a, g, n, dots);
    for (std::size_t j = 0; j < 4; ++j)
      o[j] = cosine_from_dot(dots[j], norm_a, x_norms[std::min(first + j, count - 1)]);
  });
}

void sq8_l2_squared_distances(const float* q, const std::uint8_t* const* rows, std::size_t count, const float* mins,
                              const float* scales, std::size_t dim, float* out) noexcept {
  if (!cpu_has_avx2_fma()) {
    for (std::size_t i = 0; i < count; ++i) out[i] = sq8_l2_squared_scalar(q, rows[i], mins, scales, dim);
    return;
  }
  const bool wide = cpu_features().avx512bw;
  in_groups_of_four(rows, count, dim, out, [&](const std::uint8_t* const* g, float* o, std::size_t) {
    if (wide) sq8_l2_4_avx512(q, g, mins, scales, dim, o);
    else sq8_l2_4_avx2(q, g, mins, scales, dim, o);
  });
}

float sq8_l2_squared(const float* q, const std::uint8_t* codes, const float* mins, const float* scales,
                     std::size_t dim) noexcept {
  return cpu_has_avx2_fma() ? sq8_l2_avx2(q, codes, mins, scales, dim)
                            : sq8_l2_squared_scalar(q, codes, mins, scales, dim);
}

}  // namespace quorvel::ann
