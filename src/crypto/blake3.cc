#include "crypto/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/blake3_simd.h"

namespace quorvel::crypto {
namespace {

using namespace blake3_detail;

static_assert(std::endian::native == std::endian::little, "word loads assume a little-endian machine");

constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Message word order of each of the seven rounds (the permutation applied 0..6 times).
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

#define QV_G(a, b, c, d, x, y)          \
  do {                                  \
    a = a + b + (x);                    \
    d = std::rotr(d ^ a, 16);           \
    c = c + d;                          \
    b = std::rotr(b ^ c, 12);           \
    a = a + b + (y);                    \
    d = std::rotr(d ^ a, 8);            \
    c = c + d;                          \
    b = std::rotr(b ^ c, 7);            \
  } while (0)

// The compression function; leaves all 16 state words in `out`.
inline void compress_core(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                          std::uint64_t counter, std::uint8_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t s0 = cv[0], s1 = cv[1], s2 = cv[2], s3 = cv[3], s4 = cv[4], s5 = cv[5], s6 = cv[6], s7 = cv[7];
  std::uint32_t s8 = kIv[0], s9 = kIv[1], s10 = kIv[2], s11 = kIv[3];
  std::uint32_t s12 = static_cast<std::uint32_t>(counter), s13 = static_cast<std::uint32_t>(counter >> 32);
  std::uint32_t s14 = block_len, s15 = flags;
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* k = kSchedule[r];
    QV_G(s0, s4, s8, s12, m[k[0]], m[k[1]]);
    QV_G(s1, s5, s9, s13, m[k[2]], m[k[3]]);
    QV_G(s2, s6, s10, s14, m[k[4]], m[k[5]]);
    QV_G(s3, s7, s11, s15, m[k[6]], m[k[7]]);
    QV_G(s0, s5, s10, s15, m[k[8]], m[k[9]]);
    QV_G(s1, s6, s11, s12, m[k[10]], m[k[11]]);
    QV_G(s2, s7, s8, s13, m[k[12]], m[k[13]]);
    QV_G(s3, s4, s9, s14, m[k[14]], m[k[15]]);
  }
  out[0] = s0 ^ s8;
  out[1] = s1 ^ s9;
  out[2] = s2 ^ s10;
  out[3] = s3 ^ s11;
  out[4] = s4 ^ s12;
  out[5] = s5 ^ s13;
  out[6] = s6 ^ s14;
  out[7] = s7 ^ s15;
  out[8] = s8 ^ cv[0];
  out[9] = s9 ^ cv[1];
  out[10] = s10 ^ cv[2];
  out[11] = s11 ^ cv[3];
  out[12] = s12 ^ cv[4];
  out[13] = s13 ^ cv[5];
  out[14] = s14 ^ cv[6];
  out[15] = s15 ^ cv[7];
}
#undef QV_G

// Updates the chaining value in place.
inline void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t out[16];
  compress_core(cv, block, block_len, counter, flags, out);
  std::memcpy(cv, out, 32);
}

// The state needed to produce either a chaining value or root output bytes.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint64_t counter;
  std::uint8_t block_len;
  std::uint8_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::memcpy(out, cv, 32);
    compress_in_place(out, block, block_len, counter, flags);
  }

  void root_bytes(std::span<std::uint8_t> out, std::uint64_t seek) const {
    std::uint64_t block_counter = seek / 64;
    std::size_t offset = static_cast<std::size_t>(seek % 64);
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t words[16];
      compress_core(cv, block, block_len, block_counter, flags | kRoot, words);
      std::uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
      const std::size_t take = std::min(out.size() - pos, std::size_t{64} - offset);
      std::memcpy(out.data() + pos, bytes + offset, take);
      pos += take;
      offset = 0;
      ++block_counter;
    }
  }
};

Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                     std::uint8_t flags) {
  Output o;
  std::memcpy(o.cv, key, 32);
  for (int i = 0; i < 8; ++i) store32(o.block + 4 * i, left[i]);
  for (int i = 0; i < 8; ++i) store32(o.block + 32 + 4 * i, right[i]);
  o.counter = 0;
  o.block_len = 64;
  o.flags = flags | kParent;
  return o;
}

void key_words(const std::uint8_t* key, std::uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = load32(key + 4 * i);
}

Backend detect_backend() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Backend::Avx512;
  if (__builtin_cpu_supports("avx2")) return Backend::Avx2;
  if (__builtin_cpu_supports("sse4.1")) return Backend::Sse41;
  return Backend::Scalar;
}

std::atomic<Backend>& backend_slot() noexcept {
  static std::atomic<Backend> slot{detect_backend()};
  return slot;
}

// The lane kernel in use, or null when chunks go one at a time.
HashManyFn active_kernel() noexcept {
  switch (backend_slot().load(std::memory_order_relaxed)) {
    case Backend::Avx512: return hash_many_avx512;
    case Backend::Avx2: return hash_many_avx2;
    case Backend::Sse41: return hash_many_sse41;
    case Backend::Scalar: break;
  }
  return nullptr;
}

// Chunks hashed per lane-kernel pass; their chaining values stay on the stack.
constexpr std::size_t kSegmentChunks = 64;

}  // namespace

namespace blake3_detail {

Backend best_backend() noexcept { return detect_backend(); }

bool use_backend(Backend b) noexcept {
  if (static_cast<int>(b) > static_cast<int>(detect_backend())) return false;
  backend_slot().store(b, std::memory_order_relaxed);
  return true;
}

Backend active_backend() noexcept { return backend_slot().load(std::memory_order_relaxed); }

}  // namespace blake3_detail

Blake3Hasher::Blake3Hasher(const std::uint32_t key[8], std::uint8_t flags) noexcept {
  std::memcpy(key_, key, 32);
  std::memcpy(chunk_.cv, key, 32);
  chunk_.chunk_counter = 0;
  chunk_.buf_len = 0;
  chunk_.blocks_compressed = 0;
  chunk_.flags = flags;
}

Blake3Hasher::Blake3Hasher() noexcept : Blake3Hasher(kIv, 0) {}

Blake3Hasher Blake3Hasher::new_keyed(const Blake3Key& key) noexcept {
  std::uint32_t words[8];
  key_words(key.data(), words);
  return Blake3Hasher(words, kKeyedHash);
}

Blake3Hasher Blake3Hasher::new_derive_key(std::string_view context) noexcept {
  Blake3Hasher ctx(kIv, kDeriveKeyContext);
  ctx.update(context.data(), context.size());
  std::uint8_t context_key[kBlake3KeyLen];
  ctx.finalize(context_key);
  std::uint32_t words[8];
  key_words(context_key, words);
  return Blake3Hasher(words, kDeriveKeyMaterial);
}

void Blake3Hasher::reset() noexcept {
  std::memcpy(chunk_.cv, key_, 32);
  chunk_.chunk_counter = 0;
  chunk_.buf_len = 0;
  chunk_.blocks_compressed = 0;
  cv_stack_len_ = 0;
}

void Blake3Hasher::merge_cv_stack(std::uint64_t chunks) noexcept {
  // Input after the first `chunks` chunks exists, so none of the subtrees on
  // the stack is the root: merge down to one entry per set bit of `chunks`.
  const int keep = std::popcount(chunks);
  while (cv_stack_len_ > keep) {
    std::uint32_t merged[8];
    parent_output(cv_stack_[cv_stack_len_ - 2], cv_stack_[cv_stack_len_ - 1], key_, chunk_.flags)
        .chaining_value(merged);
    --cv_stack_len_;
    std::memcpy(cv_stack_[cv_stack_len_ - 1], merged, 32);
  }
}

void Blake3Hasher::push_cv(const std::uint32_t cv[8], std::uint64_t chunks_before) noexcept {
  merge_cv_stack(chunks_before);
  std::memcpy(cv_stack_[cv_stack_len_], cv, 32);
  ++cv_stack_len_;
}

// Called at a chunk boundary with more than one chunk of input: hashes all
// whole chunks through the lane kernel, merges them into subtrees level by
// level, and leaves a trailing partial chunk open in the chunk state.
void Blake3Hasher::update_whole_chunks(const std::uint8_t* p, std::size_t n) noexcept {
  const HashManyFn hash_many = active_kernel();
  ChunkState& c = chunk_;
  std::size_t full = n / kBlake3ChunkLen;
  const std::size_t tail = n % kBlake3ChunkLen;
  // Blocks of the partial chunk compressed now; its last block stays buffered
  // since it will carry the end flag.
  const std::size_t tail_blocks = tail == 0 ? 0 : (tail - 1) / kBlake3BlockLen;
  std::uint64_t t = c.chunk_counter;
  std::uint32_t cvs[(kSegmentChunks + 1) * 8];
  const std::uint8_t* inputs[kSegmentChunks + 1];
  const std::uint8_t* parents[kSegmentChunks / 2];
  std::uint32_t merged_cvs[kSegmentChunks / 2 * 8];
  std::uint8_t tail_copy[kBlake3ChunkLen];
  std::uint32_t tail_cv[8];
  while (full > 0) {
    // Segments end on multiples of kSegmentChunks so that whole subtrees fit.
    const std::size_t seg = std::min<std::size_t>(kSegmentChunks - t % kSegmentChunks, full);
    const bool last = seg == full;
    for (std::size_t i = 0; i < seg; ++i) inputs[i] = p + i * kBlake3ChunkLen;
    std::size_t lanes = seg;
    LaneSnapshot snap{};
    const LaneSnapshot* snap_ptr = nullptr;
    if (last && tail_blocks > 0) {
      // The partial chunk rides along in a spare lane from a padded copy;
      // its state is taken after its own blocks.
      std::memcpy(tail_copy, p + seg * kBlake3ChunkLen, tail_blocks * kBlake3BlockLen);
      std::memset(tail_copy + tail_blocks * kBlake3BlockLen, 0, kBlake3ChunkLen - tail_blocks * kBlake3BlockLen);
      inputs[lanes++] = tail_copy;
      snap = LaneSnapshot{seg, tail_blocks, tail_cv};
      snap_ptr = &snap;
    }
    hash_many(inputs, lanes, kBlake3ChunkLen / kBlake3BlockLen, key_, t, true, c.flags, kChunkStart, kChunkEnd, cvs,
              snap_ptr);
    // Cut the segment into complete subtrees, each aligned to its own size,
    // and merge them all level by level, one kernel call per level.
    struct Subtree {
      std::size_t first, size, width, stop;
    };
    // Subtrees grow (1, 2, 4, ...) up to the first alignment the segment
    // reaches, then shrink with the set bits of what is left. The last
    // segment of an update may do both (chunks 1 to 62 of a run of 64: ten
    // subtrees), so room is kept for one of each size on either side.
    Subtree trees[2 * std::bit_width(kSegmentChunks)];
    std::size_t n_trees = 0;
    for (std::size_t i = 0; i < seg;) {
      const std::uint64_t at = t + i;
      std::size_t size = std::bit_floor(seg - i);
      if (at != 0) size = std::min<std::size_t>(size, static_cast<std::size_t>(at & (~at + 1)));
      // A subtree that is the whole input so far and ends it may be the root,
      // which needs its own flag: stop one level short and push both halves.
      const bool maybe_root = at == 0 && last && tail == 0 && i + size == seg;
      trees[n_trees++] = Subtree{i, size, size, maybe_root ? 2u : 1u};
      i += size;
    }
    for (;;) {
      std::size_t pairs = 0;
      for (std::size_t k = 0; k < n_trees; ++k) {
        Subtree& s = trees[k];
        for (std::size_t j = 0; s.width > s.stop && j < s.width / 2; ++j)
          parents[pairs++] = reinterpret_cast<const std::uint8_t*>(cvs + 8 * s.first + 16 * j);
      }
      if (pairs == 0) break;
      if (pairs == 1) {
        // One pair costs less in scalar code than a whole vector pass.
        const std::uint32_t* left = reinterpret_cast<const std::uint32_t*>(parents[0]);
        parent_output(left, left + 8, key_, c.flags).chaining_value(merged_cvs);
      } else {
        hash_many(parents, pairs, 1, key_, 0, false, c.flags | kParent, 0, 0, merged_cvs, nullptr);
      }
      // Results back to the front of each subtree's run, in the same order.
      std::size_t at = 0;
      for (std::size_t k = 0; k < n_trees; ++k) {
        Subtree& s = trees[k];
        if (s.width <= s.stop) continue;
        s.width /= 2;
        std::memcpy(cvs + 8 * s.first, merged_cvs + 8 * at, 32 * s.width);
        at += s.width;
      }
    }
    for (std::size_t k = 0; k < n_trees; ++k) {
      const Subtree& s = trees[k];
      for (std::size_t j = 0; j < s.width; ++j) push_cv(cvs + 8 * (s.first + j), t + s.first + j * (s.size / s.width));
    }
    t += seg;
    p += seg * kBlake3ChunkLen;
    full -= seg;
  }
  c.chunk_counter = t;
  if (tail > 0) {
    merge_cv_stack(t);
    const std::size_t rest = tail - tail_blocks * kBlake3BlockLen;
    if (tail_blocks > 0) std::memcpy(c.cv, tail_cv, 32);
    c.blocks_compressed = static_cast<std::uint8_t>(tail_blocks);
    std::memcpy(c.buf, p + tail_blocks * kBlake3BlockLen, rest);
    c.buf_len = static_cast<std::uint8_t>(rest);
  }
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    ChunkState& c = chunk_;
    const std::size_t chunk_len = std::size_t{c.blocks_compressed} * kBlake3BlockLen + c.buf_len;
    if (chunk_len == kBlake3ChunkLen) {
      // The chunk is complete and more input follows: it is not the root.
      Output o;
      std::memcpy(o.cv, c.cv, 32);
      std::memcpy(o.block, c.buf, 64);
      o.block_len = c.buf_len;
      o.counter = c.chunk_counter;
      o.flags = c.flags | kChunkEnd | (c.blocks_compressed == 0 ? kChunkStart : 0);
      std::uint32_t cv[8];
      o.chaining_value(cv);
      push_cv(cv, c.chunk_counter);
      std::memcpy(c.cv, key_, 32);
      ++c.chunk_counter;
      c.buf_len = 0;
      c.blocks_compressed = 0;
      continue;
    }
    if (chunk_len == 0) {
      if (n > kBlake3ChunkLen && active_kernel() != nullptr) {
        update_whole_chunks(p, n);
        break;
      }
      merge_cv_stack(c.chunk_counter);
    }
    // Fill the block buffer; a full buffer is compressed only once more input
    // arrives, since the last block of a chunk carries the end flag.
    if (c.buf_len == kBlake3BlockLen) {
      compress_in_place(c.cv, c.buf, 64, c.chunk_counter, c.flags | (c.blocks_compressed == 0 ? kChunkStart : 0));
      ++c.blocks_compressed;
      c.buf_len = 0;
    }
    // Whole blocks straight from the input while at least one byte remains after them.
    while (c.buf_len == 0 && n > kBlake3BlockLen && c.blocks_compressed < 15) {
      compress_in_place(c.cv, p, 64, c.chunk_counter, c.flags | (c.blocks_compressed == 0 ? kChunkStart : 0));
      ++c.blocks_compressed;
      p += 64;
      n -= 64;
    }
    const std::size_t take = std::min<std::size_t>(kBlake3BlockLen - c.buf_len, n);
    std::memcpy(c.buf + c.buf_len, p, take);
    c.buf_len = static_cast<std::uint8_t>(c.buf_len + take);
    p += take;
    n -= take;
  }
  return *this;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out, std::uint64_t seek) const noexcept {
  const ChunkState& c = chunk_;
  Output o;
  int i = cv_stack_len_;
  if (c.buf_len == 0 && c.blocks_compressed == 0 && c.chunk_counter > 0) {
    // Input ended on a chunk boundary after whole chunks went to the stack
    // (which then holds at least two subtrees): the newest two form the last parent.
    o = parent_output(cv_stack_[i - 2], cv_stack_[i - 1], key_, c.flags);
    i -= 2;
  } else {
    std::memcpy(o.cv, c.cv, 32);
    std::memset(o.block, 0, 64);
    std::memcpy(o.block, c.buf, c.buf_len);
    o.block_len = c.buf_len;
    o.counter = c.chunk_counter;
    o.flags = c.flags | kChunkEnd | (c.blocks_compressed == 0 ? kChunkStart : 0);
  }
  for (; i > 0; --i) {
    std::uint32_t right[8];
    o.chaining_value(right);
    o = parent_output(cv_stack_[i - 1], right, key_, c.flags);
  }
  o.root_bytes(out, seek);
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) noexcept {
  return Blake3Hasher().update(data).finalize();
}

Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> data) noexcept {
  return Blake3Hasher::new_keyed(key).update(data).finalize();
}

void blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                       std::span<std::uint8_t> out) noexcept {
  Blake3Hasher::new_derive_key(context).update(key_material).finalize(out);
}

}  // namespace quorvel::crypto
