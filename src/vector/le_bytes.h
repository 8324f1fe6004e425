#pragma once
// Little-endian fields of the segment and envelope formats: integers as
// their bytes, f32 as its IEEE-754 bit pattern.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "crypto/blake3.h"

namespace quorvel::vector {

template <class T>
std::uint64_t le_bits(T v) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

// Appends the sizeof(T) little-endian bytes of v to a byte container.
template <class T, class Out>
void append_le(Out& out, T v) {
  const std::uint64_t bits = le_bits(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

template <class T>
void hash_le(crypto::Blake3Hasher& h, T v) noexcept {
  const std::uint64_t bits = le_bits(v);
  std::uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  h.update(b, sizeof(T));
}

// The little-endian bytes of f32 values, in one update where they are the
// values' own memory.
inline void hash_le_floats(crypto::Blake3Hasher& h, std::span<const float> values) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    h.update(values.data(), values.size_bytes());
  } else {
    for (float x : values) hash_le(h, x);
  }
}

}  // namespace quorvel::vector
