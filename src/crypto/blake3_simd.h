#pragma once
// Internals shared by the BLAKE3 hasher and its vector kernels: the lane
// kernel interface and the switch that picks a kernel at run time.
#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::blake3_detail {

enum : std::uint8_t {
  kChunkStart = 1,
  kChunkEnd = 2,
  kParent = 4,
  kRoot = 8,
  kKeyedHash = 16,
  kDeriveKeyContext = 32,
  kDeriveKeyMaterial = 64,
};

// Asks a kernel for the chaining value of one lane after its first `blocks`
// blocks (a chunk that is still open), besides the usual outputs.
struct LaneSnapshot {
  std::size_t lane;
  std::size_t blocks;
  std::uint32_t* cv;
};

// Compresses `n` inputs side by side, each `blocks` 64-byte blocks long,
// chaining from `key`. Input i uses counter `counter + i` when `increment`
// is set, else `counter`; its first block adds `flag_start`, its last block
// `flag_end`. Writes the n chaining values (8 words each) to `out`, which may
// overlap the inputs when they are whole parent blocks laid out in order.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks,
                            const std::uint32_t key[8], std::uint64_t counter, bool increment, std::uint8_t flags,
                            std::uint8_t flag_start, std::uint8_t flag_end, std::uint32_t* out,
                            const LaneSnapshot* snapshot);

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                    std::uint64_t counter, bool increment, std::uint8_t flags, std::uint8_t flag_start,
                    std::uint8_t flag_end, std::uint32_t* out, const LaneSnapshot* snapshot);
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                      std::uint64_t counter, bool increment, std::uint8_t flags, std::uint8_t flag_start,
                      std::uint8_t flag_end, std::uint32_t* out, const LaneSnapshot* snapshot);
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                     std::uint64_t counter, bool increment, std::uint8_t flags, std::uint8_t flag_start,
                     std::uint8_t flag_end, std::uint32_t* out, const LaneSnapshot* snapshot);

enum class Backend { Scalar, Sse41, Avx2, Avx512 };

// The widest backend this processor runs.
Backend best_backend() noexcept;
// Tests and benchmarks force a narrower backend (Scalar = one chunk at a
// time, no lane kernel). Returns false, changing nothing, when the processor
// lacks it. Not meant to be switched while other threads hash.
bool use_backend(Backend b) noexcept;
Backend active_backend() noexcept;

}  // namespace quorvel::crypto::blake3_detail
