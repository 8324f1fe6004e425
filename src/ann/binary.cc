/*
 * Turns float vectors into codes of one bit per dimension and checks codes handed back in as raw
 * arrays. Building validates the input, draws the signs, then encodes the points in parallel, each
 * into its own slice of one word array. Decoding runs no rotation; it only checks that the arrays
 * fit together before moving them into the same struct. Codes can be compared only if they were
 * made with the same signs and block size, because both define the rotated space the bits
 * describe.
 */
#include "ann/binary.h"

#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <tbb/parallel_for.h>

#include "ann/point.h"
#include "ann/rng.h"

namespace quorvel::ann {

namespace {

// Fixed seed of the rotation signs. Persisted indexes are checked against
// freshly drawn signs, so this must never change.
constexpr std::array<std::uint8_t, 32> kSignSeed = {'q', 'u', 'o', 'r', 'v', 'e', 'l', '-', 'a', 'n', 'n',
                                                    '-', 'b', 'i', 'n', 'a', 'r', 'y', '-', 's', 'i', 'g',
                                                    'n', '-', 'r', 'o', 't', 'a', 't', 'i', 'o', 'n'};

}  // namespace

VexilResult<WipedVec<float>> draw_binary_signs(std::uint64_t dim) {
  WipedVec<float> signs;
  if (auto why = try_reserve(signs, dim))
    return fail(VexilError::overflow(fmt::format("cannot allocate {} binary signs: {}", dim, *why)));
  ChaChaRng rng(kSignSeed);
  // The top bit of each draw picks the sign. Draws are sequential from a fixed seed, so a smaller
  // dimension gets a prefix of a larger one's signs: dimensions 4 and 8 share their first four.
  for (std::uint64_t i = 0; i < dim; ++i) signs.push_back((rng.next_u64() >> 63) ? -1.0f : 1.0f);
  return signs;
}

VexilResult<BinaryCodes> build_binary_signs(std::uint64_t dim) {
  auto signs = draw_binary_signs(dim);
  if (!signs) return fail(signs.error());
  BinaryCodes b;
  b.signs = std::move(*signs);
  // Rounds up to whole words: 100 dimensions need (100 + 63) / 64 = 2.
  b.code_words = static_cast<std::size_t>((dim + 63) / 64);
  // Isolates the lowest set bit, the largest power of two dividing dim: 96 gives 32, so three
  // blocks are rotated separately. An odd dim gives 1, which means no mixing at all.
  b.block_size = static_cast<std::size_t>(dim & (0 - dim));
  return b;
}

// Expects a sign for each vector entry and a block_size that is a power of two dividing the
// length; neither is checked here.
VexilResult<void> encode_sign_code(std::span<const float> vector, std::span<const float> signs, std::size_t block_size,
                                   std::span<std::uint64_t> out) {
  const std::size_t d = vector.size();
  WipedVec<double> y;
  if (auto why = try_reserve(y, d))
    return fail(VexilError::overflow(fmt::format("cannot allocate {}-dimension Walsh-Hadamard workspace: {}", d, *why)));
  for (std::size_t i = 0; i < d; ++i) y.push_back(static_cast<double>(signs[i]) * static_cast<double>(vector[i]));
  if (block_size > 1) {
    for (std::size_t start = 0; start + block_size <= d; start += block_size) {
      // Each round combines entries h apart into sum and difference, doubling h until the whole
      // block is mixed. The result is left unscaled, since a positive factor would not change any
      // sign. With signs of +1 and a block of 2, (3, -5) becomes (-2, 8), which sets only bit 1.
      for (std::size_t h = 1; h < block_size; h *= 2) {
        for (std::size_t g = start; g < start + block_size; g += 2 * h) {
          for (std::size_t j = g; j < g + h; ++j) {
            const double x = y[j], z = y[j + h];
            y[j] = x + z;
            y[j + h] = x - z;
          }
        }
      }
    }
  }
  // Zero counts as positive. Bits are only ORed in, so a reused, uncleared output would keep bits
  // of the earlier code.
  for (std::size_t i = 0; i < d; ++i)
    if (y[i] >= 0.0) out[i / 64] |= std::uint64_t{1} << (i % 64);
  return {};
}

VexilResult<BinaryCodes> BinaryCodes::build(std::span<const float> vectors, std::uint64_t dim) {
  if (dim == 0) return fail(VexilError::invalid_input("binary-code vector dimension must be greater than zero"));
  if (vectors.size() % dim != 0)
    return fail(VexilError::invalid_input(
        fmt::format("binary-code vector length {} must be divisible by dimension {}", vectors.size(), dim)));
  const std::uint64_t n = vectors.size() / dim;
  // Points are addressed by 32-bit ids, as in hamming().
  if (n > kMaxU32) return fail(VexilError::overflow("binary-code vector point count exceeds the u32 identifier space"));
  if (auto ok = check_flat_vectors(vectors, dim, "binary-code vector"); !ok) return fail(ok.error());
  auto made = build_binary_signs(dim);
  if (!made) return fail(made.error());
  BinaryCodes b = std::move(*made);
  std::uint64_t total;
  // The second test bounds the byte size, at 8 bytes per word.
  if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(b.code_words), &total) || total > SIZE_MAX / 8)
    return fail(VexilError::overflow("binary-code shape overflows the platform's size type"));
  if (auto why = try_resize(b.words, total))
    return fail(VexilError::overflow(fmt::format("cannot allocate {} binary-code words: {}", total, *why)));

  std::atomic<bool> stop{false};
  std::mutex err_mu;
  std::optional<VexilError> first_error;
  // Workers write disjoint word ranges, so the mutex guards only first_error.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t p = r.begin(); p != r.end(); ++p) {
      // Relaxed order is enough: the flag only saves work, and a worker that sees it late merely
      // encodes another point.
      if (stop.load(std::memory_order_relaxed)) return;
      auto ok = encode_sign_code(vectors.subspan(p * dim, dim), b.signs, b.block_size,
                                 std::span<std::uint64_t>(b.words.data() + p * b.code_words, b.code_words));
      if (!ok) {
        std::lock_guard lock(err_mu);
        if (!first_error) first_error = ok.error();
        stop.store(true);
        return;
      }
    }
  });
  // parallel_for has returned, so no worker can still be writing first_error and it is read
  // without the lock.
  if (first_error) return fail(*first_error);
  return b;
}

VexilResult<BinaryCodes> decode_binary_codes(WipedVec<std::uint64_t> words, std::size_t code_words, WipedVec<float> signs,
                                             std::size_t block_size) {
  auto bad = [](std::string m) { return fail(VexilError::invalid_format(std::move(m))); };
  const std::size_t d = signs.size();
  if (d == 0) return bad("binary-code dimension must be greater than zero");
  const std::size_t expected = (d + 63) / 64;
  if (code_words != expected)
    return bad(fmt::format("binary code_words {} must equal ceil({}/64) = {}", code_words, d, expected));
  // code_words is at least 1 here, because d is nonzero and the previous check tied the two
  // together.
  if (words.size() % code_words != 0)
    return bad(fmt::format("binary code length {} must be divisible by code_words {}", words.size(), code_words));
  const std::size_t n = words.size() / code_words;
  if (n > kMaxU32) return fail(VexilError::overflow("binary-code point count exceeds the u32 identifier space"));
  // x & (x - 1) clears the lowest set bit, leaving zero only for a power of two: 8 & 7 is 0, while
  // 12 & 11 is 8 and is rejected.
  if (block_size == 0 || (block_size & (block_size - 1)) != 0 || d % block_size != 0)
    return bad(fmt::format("binary block size {} must be a nonzero power of two dividing dimension {}", block_size, d));
  // Exact comparison is intended, and a NaN is rejected too because it differs from both values.
  for (std::size_t i = 0; i < d; ++i)
    if (signs[i] != -1.0f && signs[i] != 1.0f)
      return bad(fmt::format("binary sign for dimension {} must be -1 or 1, got {}", i, format_plain(signs[i])));
  // hamming() counts whole words, so a stray padding bit would distort distances. With d = 100 the
  // last word uses bits 0 to 35 and the mask covers 36 to 63. A multiple of 64 has no padding and
  // must skip this, as its mask would cover the entire word.
  if (d % 64 != 0) {
    const std::uint64_t mask = ~((std::uint64_t{1} << (d % 64)) - 1);
    for (std::size_t p = 0; p < n; ++p)
      if (words[p * code_words + code_words - 1] & mask) return bad("binary code sets bits beyond the vector dimension");
  }
  BinaryCodes b;
  b.words = std::move(words);
  b.signs = std::move(signs);
  b.code_words = code_words;
  b.block_size = block_size;
  return b;
}

}  // namespace quorvel::ann
