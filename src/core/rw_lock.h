#pragma once
// A readers-writer lock that lets a waiting writer in before new readers.
// std::shared_mutex on glibc prefers readers: threads that take the shared
// lock back to back keep it held without a gap, and a writer can wait for as
// long as they run. Here, once a writer waits, new shared holds wait behind
// it. The lock is not recursive: a thread that already holds it shared must
// not take it shared again (a writer waiting in between would deadlock both).
// Meets the SharedMutex requirements, so std::shared_lock and
// std::unique_lock take it.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::core {

class RwLock {
 public:
  RwLock() noexcept {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
#ifdef __GLIBC__
    // glibc's default kind prefers readers; other C libraries (macOS) already
    // block new readers while a writer waits.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
    if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() noexcept { check(pthread_rwlock_wrlock(&lock_)); }
  bool try_lock() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() noexcept { check(pthread_rwlock_unlock(&lock_)); }

  void lock_shared() noexcept {
    int r;
    // EAGAIN: the count of shared holders is at its limit; wait for one to go.
    while ((r = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
    }
    check(r);
  }
  bool try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() noexcept { unlock(); }

 private:
  // The remaining failures (EDEADLK, EINVAL) are misuse of the lock.
  static void check(int r) noexcept {
    if (r != 0) std::abort();
  }

  pthread_rwlock_t lock_;
};

}  // namespace quorvel::core
