#pragma once
// Seedable ChaCha stream generator (12 rounds) used for every random choice of
// index construction, and the per-activity seed derivation.
#include <array>
#include <cstdint>

namespace quorvel::ann {

inline constexpr std::uint64_t LOCAL_SEED_TAG = 0x4C4F43414C000000ULL;    // "LOCAL"
inline constexpr std::uint64_t OVERLAY_SEED_TAG = 0x4F5645524C415900ULL;  // "OVERLAY"
inline constexpr std::uint64_t CROSS_SEED_TAG = 0x43524F5353545241ULL;    // "CROSSTRA"

// SplitMix64 finaliser over (index ^ tag) + seed + golden ratio.
std::uint64_t splitmix_seed(std::uint64_t seed, std::uint64_t tag, std::uint64_t index) noexcept;

class ChaChaRng {
 public:
  explicit ChaChaRng(const std::array<std::uint8_t, 32>& key) noexcept;
  // Key expanded from a 64-bit stream seed with a PCG32 step per key word.
  static ChaChaRng from_seed(std::uint64_t seed) noexcept;
  ~ChaChaRng();
  ChaChaRng(const ChaChaRng&) = delete;
  ChaChaRng& operator=(const ChaChaRng&) = delete;
  ChaChaRng(ChaChaRng&&) noexcept = default;

  std::uint32_t next_u32() noexcept;
  std::uint64_t next_u64() noexcept;  // first word is the low half
  // Unbiased draws below bound (bound > 0), widening multiply with rejection.
  std::uint64_t below_u64(std::uint64_t bound) noexcept;
  std::uint32_t below_u32(std::uint32_t bound) noexcept;

 private:
  void refill() noexcept;

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 64> buf_{};  // four blocks
  std::size_t index_ = 64;
};

}  // namespace quorvel::ann
