#pragma once
// Distance kernels with fixed summation orders. The squared-L2 and SQ8 kernels
// have an 8-lane AVX2+FMA path chosen at run time; dot_product gives the same
// bits on every path.
#include <cstdint>
#include <cstring>
#include <span>

#include "ann/config.h"

namespace quorvel::ann {

// AVX2 and FMA support, detected once per process.
bool cpu_has_avx2() noexcept;
bool cpu_has_avx2_fma() noexcept;

double dot_product(std::span<const float> a, std::span<const float> b) noexcept;
float l2_squared_distance(std::span<const float> a, std::span<const float> b) noexcept;
float inner_product_distance(std::span<const float> a, std::span<const float> b) noexcept;
float cosine_distance(std::span<const float> a, std::span<const float> b) noexcept;
float metric_distance(VexilMetric metric, std::span<const float> a, std::span<const float> b) noexcept;

// The portable paths, exposed so tests can compare them with the dispatched ones.
double dot_product_scalar(const float* a, const float* b, std::size_t n) noexcept;
float l2_squared_scalar(const float* a, const float* b, std::size_t n) noexcept;

// Squared distance between a query and the SQ8 reconstruction of one code row:
// sum over i of (q[i] - fma(code[i], scales[i], mins[i]))^2 in f32.
float sq8_l2_squared(const float* q, const std::uint8_t* codes, const float* mins, const float* scales,
                     std::size_t dim) noexcept;
float sq8_l2_squared_scalar(const float* q, const std::uint8_t* codes, const float* mins, const float* scales,
                            std::size_t dim) noexcept;

// Unsigned key whose order is the numeric order of the distances (IEEE totalOrder).
inline std::uint32_t distance_order_key(float d) noexcept {
  std::uint32_t u;
  std::memcpy(&u, &d, sizeof u);
  return (u & 0x80000000u) ? (u ^ 0xFFFFFFFFu) : (u ^ 0x80000000u);
}

// The distance a key stands for.
inline float key_value(std::uint32_t key) noexcept {
  std::uint32_t u = (key & 0x80000000u) ? (key ^ 0x80000000u) : (key ^ 0xFFFFFFFFu);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace quorvel::ann
