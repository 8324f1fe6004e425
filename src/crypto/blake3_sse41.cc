// BLAKE3 lane kernel for SSE4.1: four inputs per pass, for processors without
// AVX2. Only this file is built for SSE4.1; selected at run time.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_simd.h"

#pragma GCC push_options
#pragma GCC target("sse4.1")

#include "crypto/blake3_lanes.h"

namespace quorvel::crypto::blake3_detail {
namespace {

struct Sse41 {
  using vec = __m128i;
  static constexpr std::size_t kLanes = 4;

  static vec set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static vec loadu(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void storeu(std::uint32_t* p, vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static vec add(vec a, vec b) { return _mm_add_epi32(a, b); }
  static vec xor_(vec a, vec b) { return _mm_xor_si128(a, b); }
  // Rotating by 16 moves whole bytes, so one shuffle does it. The indices are listed from byte 15
  // down to byte 0: 0x11223344 becomes 0x33441122.
  static vec rot16(vec x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static vec rot8(vec x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  // Rotations by 12 and 7 split bytes, so two shifts are joined instead; their counts must add up
  // to 32.
  static vec rot12(vec x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static vec rot7(vec x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // 4x4 transpose of 32-bit words.
  static void transpose(vec& a, vec& b, vec& c, vec& d) {
    // Pairs are interleaved first: t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1, so joining their low
    // halves gives the new first row a0 b0 c0 d0.
    const vec t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    const vec t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    d = _mm_unpackhi_epi64(t1, t3);
  }

  // Each 64-byte block is read as four 16-byte quarters, transposed one at a time, so m[4 * q + i]
  // gets that word of all four inputs: q = 2 covers bytes 32 to 47 and fills m[8] to m[11].
  static void load_msg(const std::uint8_t* const in[4], std::size_t offset, vec m[16]) {
    for (int q = 0; q < 4; ++q) {
      vec* r = m + 4 * q;
      for (int l = 0; l < 4; ++l) r[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[l] + offset + 16 * q));
      transpose(r[0], r[1], r[2], r[3]);
    }
  }

  static void store_cvs(const vec h[8], std::size_t n, std::uint32_t* out) {
    vec lo[4] = {h[0], h[1], h[2], h[3]}, hi[4] = {h[4], h[5], h[6], h[7]};
    transpose(lo[0], lo[1], lo[2], lo[3]);
    transpose(hi[0], hi[1], hi[2], hi[3]);
    // Lanes from n upwards repeat input 0; storing them would write past the 8 * n words that
    // belong to this group.
    for (std::size_t l = 0; l < n; ++l) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * l), lo[l]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * l + 4), hi[l]);
    }
  }
};

}  // namespace

// Takes any n: six inputs run as a group of four, then a group of two with two filler lanes.
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                     std::uint64_t counter, bool increment, std::uint8_t flags, std::uint8_t flag_start,
                     std::uint8_t flag_end, std::uint32_t* out, const LaneSnapshot* snapshot) {
  lane_hash_many<Sse41>(inputs, n, blocks, key, counter, increment, flags, flag_start, flag_end, out, snapshot);
}

}  // namespace quorvel::crypto::blake3_detail

#pragma GCC pop_options
