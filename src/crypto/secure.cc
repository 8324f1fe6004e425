#include "crypto/secure.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/rand.h>

namespace quorvel::crypto {

void zeroize_bytes(void* p, std::size_t n) noexcept {
  volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

bool ct_eq_32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) noexcept {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    // The barrier keeps the compiler from turning the loop into an early exit.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return;
  // RAND_bytes draws from a per-thread DRBG seeded by the OS. Handing out
  // predictable IVs or keys would be worse than stopping.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, 1u << 30);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) std::abort();
    done += n;
  }
}

Bytes16 random_bytes_16() noexcept {
  Bytes16 b;
  random_bytes(b);
  return b;
}

}  // namespace quorvel::crypto
