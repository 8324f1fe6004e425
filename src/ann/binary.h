#pragma once
// One-bit sign codes after a fixed random sign flip and block Walsh-Hadamard
// rotation; ranked by Hamming distance.
#include <bit>
#include <cstdint>
#include <span>

#include "ann/config.h"
#include "ann/memory.h"

namespace quorvel::ann {

struct BinaryCodes {
  WipedVec<std::uint64_t> words;  // point-major, code_words per point; empty when signs-only
  WipedVec<float> signs;          // one per dimension, exactly -1 or +1
  std::size_t code_words = 0;
  std::size_t block_size = 0;

  // Builds full codes for every point (parallel over points).
  static VexilResult<BinaryCodes> build(std::span<const float> vectors, std::uint64_t dim);

  std::uint64_t hamming(std::uint32_t p, const std::uint64_t* query) const noexcept {
    const std::uint64_t* w = words.data() + static_cast<std::size_t>(p) * code_words;
    std::uint64_t d = 0;
    for (std::size_t j = 0; j < code_words; ++j) d += static_cast<std::uint64_t>(std::popcount(w[j] ^ query[j]));
    return d;
  }
};

VexilResult<WipedVec<float>> draw_binary_signs(std::uint64_t dim);
VexilResult<BinaryCodes> build_binary_signs(std::uint64_t dim);
// out must hold ceil(len/64) zero words; bits are only set.
VexilResult<void> encode_sign_code(std::span<const float> vector, std::span<const float> signs, std::size_t block_size,
                                   std::span<std::uint64_t> out);
VexilResult<BinaryCodes> decode_binary_codes(WipedVec<std::uint64_t> words, std::size_t code_words, WipedVec<float> signs,
                                             std::size_t block_size);

}  // namespace quorvel::ann
