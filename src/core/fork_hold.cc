/*
 * Keeps an append-only table of mutexes that the fork handlers lock before a fork and unlock after
 * it; the handlers read the table through its atomic count, without the registration lock.
 */
#include "core/fork_hold.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace quorvel::core {

namespace {

struct HeldMutex {
  std::mutex* mutex;
  void (*in_child)();
};
constexpr std::size_t kHeldMax = 16;
std::array<HeldMutex, kHeldMax> g_held{};
std::atomic<std::size_t> g_held_count{0};

void lock_for_fork() {
  const std::size_t n = g_held_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) g_held[i].mutex->lock();
}

void unlock_in_parent() {
  // With three entries this visits 2, 1, 0; with none it stops before indexing.
  for (std::size_t i = g_held_count.load(std::memory_order_acquire); i-- > 0;) g_held[i].mutex->unlock();
}

void reset_in_child() {
  for (std::size_t i = g_held_count.load(std::memory_order_acquire); i-- > 0;) {
    if (g_held[i].in_child != nullptr) g_held[i].in_child();
    g_held[i].mutex->unlock();
  }
}

}  // namespace

void hold_across_fork(std::mutex& mutex, void (*in_child)()) {
  static std::mutex registering;
  static const bool handlers = ::pthread_atfork(&lock_for_fork, &unlock_in_parent, &reset_in_child) == 0;
  std::lock_guard lock(registering);
  const std::size_t n = g_held_count.load(std::memory_order_relaxed);
  // A repeat keeps the first in_child and returns even when all 16 slots are taken.
  for (std::size_t i = 0; i < n; ++i)
    if (g_held[i].mutex == &mutex) return;
  if (!handlers || n == kHeldMax) std::abort();
  g_held[n] = HeldMutex{&mutex, in_child};
  // Stored after the entry is written, so a handler that loads the new count also sees the entry.
  g_held_count.store(n + 1, std::memory_order_release);
}

}  // namespace quorvel::core
