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

// cosine_distance from its parts: dot = dot_product(a, b) and the norms
// sqrt(dot_product(a, a)) and sqrt(dot_product(b, b)). Given those exact
// values it returns the same bits as cosine_distance, so callers holding the
// norms of stored points skip two of the three dot products.
float cosine_from_dot(double dot, double norm_a, double norm_b) noexcept;

// Four distances from one vector a to x[0..3] at once, each bit-identical to
// the single-pair kernel (same per-lane order, same reduction): the four
// accumulator chains run side by side instead of one after the other.
void l2_squared_distance4(const float* a, const float* const x[4], std::size_t n, float out[4]) noexcept;
void dot_product4(const float* a, const float* const x[4], std::size_t n, double out[4]) noexcept;
// metric_distance from a to each of `count` stored vectors, four at a time.
void metric_distances(VexilMetric metric, const float* a, const float* const* x, std::size_t count, std::size_t n,
                      float* out) noexcept;
// cosine_distance from a (norm norm_a) to each of `count` stored vectors whose
// norms are x_norms, four dot products at a time; same bits as cosine_distance.
void cosine_distances(const float* a, double norm_a, const float* const* x, const double* x_norms, std::size_t count,
                      std::size_t n, float* out) noexcept;

// Squared L2 distances between byte-valued vectors, bit-identical to
// l2_squared_distance on the float vectors holding the same values. Only for
// processors with AVX2 and FMA (the caller checks cpu_has_avx2_fma).
void l2_squared_distances_u8(const std::uint8_t* a, const std::uint8_t* const* x, std::size_t count, std::size_t n,
                             float* out) noexcept;

// The same from a float vector to byte-valued ones (bytes read as the floats
// they equal); AVX2 and FMA only.
void l2_squared_distances_f32_u8(const float* a, const std::uint8_t* const* x, std::size_t count, std::size_t n,
                                 float* out) noexcept;

// The portable paths, exposed so tests can compare them with the dispatched ones.
double dot_product_scalar(const float* a, const float* b, std::size_t n) noexcept;
float l2_squared_scalar(const float* a, const float* b, std::size_t n) noexcept;

// Squared distance between a query and the SQ8 reconstruction of one code row:
// sum over i of (q[i] - fma(code[i], scales[i], mins[i]))^2 in f32.
float sq8_l2_squared(const float* q, const std::uint8_t* codes, const float* mins, const float* scales,
                     std::size_t dim) noexcept;
float sq8_l2_squared_scalar(const float* q, const std::uint8_t* codes, const float* mins, const float* scales,
                            std::size_t dim) noexcept;
// sq8_l2_squared of each row, bit for bit, several rows at a time.
void sq8_l2_squared_distances(const float* q, const std::uint8_t* const* rows, std::size_t count, const float* mins,
                              const float* scales, std::size_t dim, float* out) noexcept;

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

// A distance order key and a point id packed so that the packed values sort
// by key, then id.
inline std::uint64_t pack(std::uint32_t key, std::uint32_t id) { return (static_cast<std::uint64_t>(key) << 32) | id; }
inline std::uint32_t packed_key(std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32); }
inline std::uint32_t packed_id(std::uint64_t e) { return static_cast<std::uint32_t>(e); }

}  // namespace quorvel::ann
