#pragma once
// Key buffers that wipe themselves, wiping helpers, constant-time compare and
// secure random bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto {

// Overwrites with zeros through volatile stores, so the wipe is never dropped
// as a dead store.
void zeroize_bytes(void* p, std::size_t n) noexcept;
inline void zeroize_32_bytes(std::span<std::uint8_t, 32> b) noexcept { zeroize_bytes(b.data(), 32); }
inline void zeroize_64_bytes(std::span<std::uint8_t, 64> b) noexcept { zeroize_bytes(b.data(), 64); }
inline void zeroize_96_bytes(std::span<std::uint8_t, 96> b) noexcept { zeroize_bytes(b.data(), 96); }

// Fixed-size secret held in place and wiped when released (copies wipe too).
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};

  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> src) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = src[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { zeroize_bytes(bytes.data(), N); }

  std::uint8_t* data() noexcept { return bytes.data(); }
  const std::uint8_t* data() const noexcept { return bytes.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return bytes; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes; }
  operator std::span<const std::uint8_t, N>() const noexcept { return bytes; }
  void wipe() noexcept { zeroize_bytes(bytes.data(), N); }
};

using Key32 = SecretBytes<32>;
using Tag32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;

// Every byte compared, no early exit; running time independent of where the
// arrays differ.
bool ct_eq_32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) noexcept;
// The same for any length (equal lengths compared in constant time).
bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// From the process's cryptographically secure generator (per-thread DRBG).
// A generator failure is unrecoverable for a cipher and aborts.
void random_bytes(std::span<std::uint8_t> out) noexcept;
Bytes16 random_bytes_16() noexcept;
// The same generator for values that are stored in the clear (page IVs),
// served from a per-thread buffer refilled a few kilobytes at a time, so
// that each draw is a copy instead of a generator call. Never for keys. The
// buffer is discarded in the child of a fork: parent and child never hand
// out the same bytes.
void random_public_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace quorvel::crypto
