// BLAKE3 lane kernel for AVX-512: sixteen inputs per pass, with the
// processor's own 32-bit rotations. Only this file is built for AVX-512; the
// hasher calls it after checking the processor at run time.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_simd.h"

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "crypto/blake3_lanes.h"

namespace quorvel::crypto::blake3_detail {
namespace {

struct Avx512 {
  using vec = __m512i;
  static constexpr std::size_t kLanes = 16;

  static vec set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static vec loadu(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
  static void storeu(std::uint32_t* p, vec v) { _mm512_storeu_si512(p, v); }
  static vec add(vec a, vec b) { return _mm512_add_epi32(a, b); }
  static vec xor_(vec a, vec b) { return _mm512_xor_si512(a, b); }
  // Every lane rotated (the unmasked form leaves the compiler warning of
  // an undefined pass-through operand).
  static vec rot16(vec x) { return _mm512_mask_ror_epi32(x, 0xFFFF, x, 16); }
  static vec rot12(vec x) { return _mm512_mask_ror_epi32(x, 0xFFFF, x, 12); }
  static vec rot8(vec x) { return _mm512_mask_ror_epi32(x, 0xFFFF, x, 8); }
  static vec rot7(vec x) { return _mm512_mask_ror_epi32(x, 0xFFFF, x, 7); }

  // One step of a 16x16 transpose of 32-bit words: for each pair of rows s
  // apart, the s-wide blocks off the diagonal change places. After the steps
  // for s = 8, 4, 2 and 1, row l holds what column l held.
  template <int S>
  static void swap_blocks(vec r[16]) {
    alignas(64) std::uint32_t lo[16], hi[16];
    for (int k = 0; k < 16; ++k) {
      lo[k] = static_cast<std::uint32_t>((k & S) == 0 ? k : 16 + k - S);
      hi[k] = static_cast<std::uint32_t>((k & S) == 0 ? k + S : 16 + k);
    }
    const vec idx_lo = _mm512_load_si512(lo), idx_hi = _mm512_load_si512(hi);
    for (int i = 0; i < 16; ++i) {
      if ((i & S) != 0) continue;
      const vec a = r[i], b = r[i + S];
      r[i] = _mm512_permutex2var_epi32(a, idx_lo, b);
      r[i + S] = _mm512_permutex2var_epi32(a, idx_hi, b);
    }
  }

  // m[i] = word i of the block at `offset` of every input.
  static void load_msg(const std::uint8_t* const in[16], std::size_t offset, vec m[16]) {
    for (int l = 0; l < 16; ++l) m[l] = _mm512_loadu_si512(in[l] + offset);
    swap_blocks<8>(m);
    swap_blocks<4>(m);
    swap_blocks<2>(m);
    swap_blocks<1>(m);
  }

  // Chaining values back to one 8-word row per input; rows past n are dropped.
  static void store_cvs(const vec h[8], std::size_t n, std::uint32_t* out) {
    alignas(64) std::uint32_t words[8][16];
    for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
    for (std::size_t l = 0; l < n; ++l)
      for (int i = 0; i < 8; ++i) out[8 * l + i] = words[i][l];
  }
};

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                      std::uint64_t counter, bool increment, std::uint8_t flags, std::uint8_t flag_start,
                      std::uint8_t flag_end, std::uint32_t* out, const LaneSnapshot* snapshot) {
  lane_hash_many<Avx512>(inputs, n, blocks, key, counter, increment, flags, flag_start, flag_end, out, snapshot);
}

}  // namespace quorvel::crypto::blake3_detail

#pragma GCC pop_options
