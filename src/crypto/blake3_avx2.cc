// BLAKE3 lane kernel for AVX2: eight inputs per pass. Only this file is built
// for AVX2; the hasher calls it after checking the processor at run time.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_simd.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "crypto/blake3_lanes.h"

namespace quorvel::crypto::blake3_detail {
namespace {

struct Avx2 {
  using vec = __m256i;
  static constexpr std::size_t kLanes = 8;

  static vec set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static vec loadu(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void storeu(std::uint32_t* p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
  static vec xor_(vec a, vec b) { return _mm256_xor_si256(a, b); }
  // Byte-multiple rotations are byte shuffles; the others two shifts.
  static vec rot16(vec x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                  14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static vec rot8(vec x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                  13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static vec rot12(vec x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static vec rot7(vec x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  // 8x8 transpose of 32-bit words: row l in, column l out.
  static void transpose(vec r[8]) {
    const vec t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const vec t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const vec t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const vec t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const vec u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const vec u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const vec u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const vec u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
  }

  // m[i] = word i of the block at `offset` of every input.
  static void load_msg(const std::uint8_t* const in[8], std::size_t offset, vec m[16]) {
    for (int half = 0; half < 2; ++half) {
      vec* r = m + 8 * half;
      for (int l = 0; l < 8; ++l)
        r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[l] + offset + 32 * half));
      transpose(r);
    }
  }

  // Chaining values back to one 8-word row per input; rows past n are dropped.
  static void store_cvs(const vec h[8], std::size_t n, std::uint32_t* out) {
    vec r[8];
    for (int i = 0; i < 8; ++i) r[i] = h[i];
    transpose(r);
    for (std::size_t l = 0; l < n; ++l) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * l), r[l]);
  }
};

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                    std::uint64_t counter, bool increment, std::uint8_t flags, std::uint8_t flag_start,
                    std::uint8_t flag_end, std::uint32_t* out, const LaneSnapshot* snapshot) {
  lane_hash_many<Avx2>(inputs, n, blocks, key, counter, increment, flags, flag_start, flag_end, out, snapshot);
}

}  // namespace quorvel::crypto::blake3_detail

#pragma GCC pop_options
