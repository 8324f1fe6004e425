#include "crypto/secure.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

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

namespace {

// Advanced in the child of every fork, which thereby drops the bytes that
// its thread's buffer had copied from the parent.
std::atomic<std::uint64_t> g_fork_generation{0};
void forked_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_fork_watch = [] {
  if (::pthread_atfork(nullptr, nullptr, &forked_child) != 0) std::abort();
  return true;
}();

struct PublicRandomBuffer {
  std::array<std::uint8_t, 4096> bytes{};
  std::size_t used = bytes.size();  // empty until the first draw
  std::uint64_t generation = 0;
};
thread_local PublicRandomBuffer t_public_random;

}  // namespace

void random_public_bytes(std::span<std::uint8_t> out) noexcept {
  PublicRandomBuffer& b = t_public_random;
  if (out.size() > b.bytes.size() / 4) return random_bytes(out);
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (b.generation != generation || b.bytes.size() - b.used < out.size()) {
    random_bytes(b.bytes);
    b.used = 0;
    b.generation = generation;
  }
  std::memcpy(out.data(), b.bytes.data() + b.used, out.size());
  // Handed out once only: the copy left behind is cleared.
  std::memset(b.bytes.data() + b.used, 0, out.size());
  b.used += out.size();
}

Bytes16 random_bytes_16() noexcept {
  Bytes16 b;
  random_bytes(b);
  return b;
}

}  // namespace quorvel::crypto
