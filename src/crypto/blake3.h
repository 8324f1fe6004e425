#pragma once
// BLAKE3: plain hash, keyed hash and derive-key modes, incremental, with an
// extendable output. No package ships one: scalar code, plus lane kernels
// (SSE4.1, AVX2) that hash several chunks at once, picked at run time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::crypto {

inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3BlockLen = 64;
inline constexpr std::size_t kBlake3ChunkLen = 1024;

using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<std::uint8_t, kBlake3KeyLen>;

// Incremental hasher. Cheap to copy (no heap); copying a hasher forks the state.
class Blake3Hasher {
 public:
  // Default (unkeyed) hash mode.
  Blake3Hasher() noexcept;
  static Blake3Hasher new_keyed(const Blake3Key& key) noexcept;
  // Derive-key mode: `context` is a fixed, application-unique string; the key
  // material is then fed with update().
  static Blake3Hasher new_derive_key(std::string_view context) noexcept;

  Blake3Hasher& update(std::span<const std::uint8_t> data) noexcept;
  Blake3Hasher& update(const void* data, std::size_t len) noexcept {
    return update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), len));
  }

  // Output of any length, starting at byte `seek` of the output stream. The
  // hasher is not changed and may be updated further.
  void finalize(std::span<std::uint8_t> out, std::uint64_t seek = 0) const noexcept;
  Blake3Digest finalize() const noexcept {
    Blake3Digest d;
    finalize(d);
    return d;
  }

  // Back to the state right after construction (same mode and key).
  void reset() noexcept;

 private:
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t chunk_counter;
    std::uint8_t buf[kBlake3BlockLen];
    std::uint8_t buf_len;
    std::uint8_t blocks_compressed;
    std::uint8_t flags;
  };
  Blake3Hasher(const std::uint32_t key[8], std::uint8_t flags) noexcept;
  void merge_cv_stack(std::uint64_t chunks) noexcept;
  void push_cv(const std::uint32_t cv[8], std::uint64_t chunks_before) noexcept;
  void update_whole_chunks(const std::uint8_t* p, std::size_t n) noexcept;

  std::uint32_t key_[8];
  ChunkState chunk_;
  std::uint8_t cv_stack_len_ = 0;
  // Chaining values of complete subtrees, merged lazily (only once more input
  // shows they are not the root): one per level of the tree, which 54 levels
  // cover for 2^64 bytes, plus the newest one not merged yet.
  std::uint32_t cv_stack_[55][8];
};

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) noexcept;
Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> data) noexcept;
// Derive-key mode over `key_material`, output of out.size() bytes.
void blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                       std::span<std::uint8_t> out) noexcept;

}  // namespace quorvel::crypto
