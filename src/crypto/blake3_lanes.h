#pragma once
// The lane kernel written once over a vector type: each vector lane holds the
// same state word of a different input. Included only by the kernel sources,
// after they switch the target instruction set on; `V` supplies the vector
// operations and lives in an unnamed namespace there, so every instantiation
// stays local to its source file.
#include <cstddef>
#include <cstdint>

#include "crypto/blake3_simd.h"

namespace quorvel::crypto::blake3_detail {

// Message word order of each of the seven rounds.
inline constexpr std::uint8_t kLaneSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

template <class V>
inline __attribute__((always_inline)) void lane_g(typename V::vec* s, int a, int b, int c, int d,
                                                  typename V::vec x, typename V::vec y) {
  s[a] = V::add(V::add(s[a], s[b]), x);
  s[d] = V::rot16(V::xor_(s[d], s[a]));
  s[c] = V::add(s[c], s[d]);
  s[b] = V::rot12(V::xor_(s[b], s[c]));
  s[a] = V::add(V::add(s[a], s[b]), y);
  s[d] = V::rot8(V::xor_(s[d], s[a]));
  s[c] = V::add(s[c], s[d]);
  s[b] = V::rot7(V::xor_(s[b], s[c]));
}

// One compression of every lane; h holds the chaining values and is updated.
template <class V>
inline __attribute__((always_inline)) void lane_compress(typename V::vec h[8], const typename V::vec m[16],
                                                         typename V::vec counter_lo, typename V::vec counter_hi,
                                                         typename V::vec block_len, typename V::vec flags,
                                                         const std::uint32_t iv[4]) {
  typename V::vec s[16] = {h[0],          h[1],          h[2],          h[3],          h[4],       h[5],
                           h[6],          h[7],          V::set1(iv[0]), V::set1(iv[1]), V::set1(iv[2]), V::set1(iv[3]),
                           counter_lo,    counter_hi,    block_len,     flags};
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* k = kLaneSchedule[r];
    lane_g<V>(s, 0, 4, 8, 12, m[k[0]], m[k[1]]);
    lane_g<V>(s, 1, 5, 9, 13, m[k[2]], m[k[3]]);
    lane_g<V>(s, 2, 6, 10, 14, m[k[4]], m[k[5]]);
    lane_g<V>(s, 3, 7, 11, 15, m[k[6]], m[k[7]]);
    lane_g<V>(s, 0, 5, 10, 15, m[k[8]], m[k[9]]);
    lane_g<V>(s, 1, 6, 11, 12, m[k[10]], m[k[11]]);
    lane_g<V>(s, 2, 7, 8, 13, m[k[12]], m[k[13]]);
    lane_g<V>(s, 3, 4, 9, 14, m[k[14]], m[k[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] = V::xor_(s[i], s[i + 8]);
}

// Up to V::kLanes inputs at once; unused lanes repeat input 0 and are dropped.
template <class V>
void lane_group(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment, std::uint8_t flags, std::uint8_t flag_start,
                std::uint8_t flag_end, std::uint32_t* out, const LaneSnapshot* snapshot, std::size_t first) {
  constexpr std::size_t W = V::kLanes;
  static constexpr std::uint32_t kIvHead[4] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au};
  const std::uint8_t* in[W];
  std::uint32_t lo[W], hi[W];
  for (std::size_t l = 0; l < W; ++l) {
    in[l] = inputs[l < n ? l : 0];
    const std::uint64_t c = counter + (increment ? first + l : 0);
    lo[l] = static_cast<std::uint32_t>(c);
    hi[l] = static_cast<std::uint32_t>(c >> 32);
  }
  const typename V::vec counter_lo = V::loadu(lo), counter_hi = V::loadu(hi);
  const typename V::vec block_len = V::set1(64);
  typename V::vec h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(key[i]);
  const bool snap = snapshot != nullptr && snapshot->lane >= first && snapshot->lane < first + n;
  for (std::size_t b = 0; b < blocks; ++b) {
    typename V::vec m[16];
    V::load_msg(in, 64 * b, m);
    std::uint8_t f = flags;
    if (b == 0) f |= flag_start;
    if (b + 1 == blocks) f |= flag_end;
    lane_compress<V>(h, m, counter_lo, counter_hi, block_len, V::set1(f), kIvHead);
    if (snap && b + 1 == snapshot->blocks) {
      std::uint32_t words[W];
      for (int i = 0; i < 8; ++i) {
        V::storeu(words, h[i]);
        snapshot->cv[i] = words[snapshot->lane - first];
      }
    }
  }
  V::store_cvs(h, n, out);
}

template <class V>
void lane_hash_many(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                    std::uint64_t counter, bool increment, std::uint8_t flags, std::uint8_t flag_start,
                    std::uint8_t flag_end, std::uint32_t* out, const LaneSnapshot* snapshot) {
  for (std::size_t first = 0; first < n; first += V::kLanes) {
    const std::size_t take = n - first < V::kLanes ? n - first : V::kLanes;
    lane_group<V>(inputs + first, take, blocks, key, counter, increment, flags, flag_start, flag_end, out + 8 * first,
                  snapshot, first);
  }
}

}  // namespace quorvel::crypto::blake3_detail
