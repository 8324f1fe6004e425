/*
 * Turns a seed or key into a reproducible run of random words. Refilling computes 64 words at a
 * time from key and counter, word draws hand them out in order, and bounded draws take words until
 * one is accepted. Since all draws share one position, an added or reordered call changes later
 * results.
 */
#include "ann/rng.h"

#include <bit>
#include <cstring>

#include "ann/memory.h"

namespace quorvel::ann {

// Each step is invertible modulo 2^64, so under one seed and tag two different indexes never give
// the same result.
std::uint64_t splitmix_seed(std::uint64_t seed, std::uint64_t tag, std::uint64_t index) noexcept {
  std::uint64_t z = (index ^ tag) + seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

ChaChaRng::ChaChaRng(const std::array<std::uint8_t, 32>& key) noexcept {
  for (int i = 0; i < 8; ++i)
    key_[i] = static_cast<std::uint32_t>(key[4 * i]) | (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
              (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
}

ChaChaRng ChaChaRng::from_seed(std::uint64_t x) noexcept {
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 8; ++i) {
    // The state steps before each output, and its top five bits pick the rotation.
    x = x * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((x >> 18) ^ x) >> 27);
    const auto w = std::rotr(xorshifted, static_cast<int>(x >> 59));
    for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  ChaChaRng rng(key);
  secure_zero(key.data(), key.size());
  return rng;
}

ChaChaRng::~ChaChaRng() {
  secure_zero(key_.data(), sizeof key_);
  secure_zero(buf_.data(), sizeof buf_);
}

namespace {

inline void quarter(std::uint32_t* s, int a, int b, int c, int d) noexcept {
  s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

void ChaChaRng::refill() noexcept {
  for (int blk = 0; blk < 4; ++blk) {
    std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
    in[12] = static_cast<std::uint32_t>(counter_);
    in[13] = static_cast<std::uint32_t>(counter_ >> 32);
    in[14] = 0;  // stream id
    in[15] = 0;
    std::uint32_t s[16];
    std::memcpy(s, in, sizeof s);
    // Each pass mixes columns, then diagonals, so six passes make the twelve rounds.
    for (int r = 0; r < 12; r += 2) {
      quarter(s, 0, 4, 8, 12);
      quarter(s, 1, 5, 9, 13);
      quarter(s, 2, 6, 10, 14);
      quarter(s, 3, 7, 11, 15);
      quarter(s, 0, 5, 10, 15);
      quarter(s, 1, 6, 11, 12);
      quarter(s, 2, 7, 8, 13);
      quarter(s, 3, 4, 9, 14);
    }
    // Adding the input back keeps the rounds from being run backwards to the key.
    for (int i = 0; i < 16; ++i) buf_[16 * blk + i] = s[i] + in[i];
    ++counter_;
  }
  index_ = 0;
}

std::uint32_t ChaChaRng::next_u32() noexcept {
  if (index_ >= buf_.size()) refill();
  return buf_[index_++];
}

std::uint64_t ChaChaRng::next_u64() noexcept {
  // Separate statements fix the draw order, which a single expression would leave unspecified.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

std::uint64_t ChaChaRng::below_u64(std::uint64_t bound) noexcept {
  // Each try uses two words, against one in below_u32, so swapping the two methods shifts the
  // stream even for small bounds.
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

std::uint32_t ChaChaRng::below_u32(std::uint32_t bound) noexcept {
  // For bound 6 the shift is 29 and zone is 0xBFFFFFFF; redrawing low halves above it leaves
  // exactly 2^29 words for each result from 0 to 5.
  const std::uint32_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * bound;
    if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
  }
}

}  // namespace quorvel::ann
