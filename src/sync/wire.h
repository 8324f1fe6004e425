#pragma once
// Field access for replication's wire records: little-endian integers as
// the storage records, plus the big-endian node ids and CRDT versions.
#include <cstdint>
#include <cstring>

#include "crypto/bytes_le.h"

namespace quorvel::sync {

using crypto::get_u16;
using crypto::get_u32;
using crypto::get_u64;
using crypto::put_u16;
using crypto::put_u32;
using crypto::put_u64;

inline std::uint64_t get_u64_be(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline std::uint32_t get_u32_be(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put_u64_be(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void put_u32_be(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Sequential writer into a buffer sized beforehand.
struct WireWriter {
  std::uint8_t* p;
  void u8(std::uint8_t v) noexcept { *p++ = v; }
  void u16(std::uint16_t v) noexcept { put_u16(p, v), p += 2; }
  void u32(std::uint32_t v) noexcept { put_u32(p, v), p += 4; }
  void u64(std::uint64_t v) noexcept { put_u64(p, v), p += 8; }
  void u32_be(std::uint32_t v) noexcept { put_u32_be(p, v), p += 4; }
  void u64_be(std::uint64_t v) noexcept { put_u64_be(p, v), p += 8; }
  void bytes(const void* src, std::size_t n) noexcept {
    if (n) std::memcpy(p, src, n);
    p += n;
  }
};

}  // namespace quorvel::sync
