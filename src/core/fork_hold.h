#pragma once
// Process-wide mutexes held across fork().
#include <mutex>

namespace quorvel::core {

// Holds `mutex` across fork(): taken before the fork, let go after it in the
// parent and in the child. The child has only the forking thread, so a mutex
// another thread held at that moment (a pool thread finishing a task after
// its call returned, a background fill, a cache's own thread) would stay
// taken there for good. `in_child` (may be null) runs in the child first,
// with the mutex held, to reset what it guards. Mutexes are taken in the
// order they were first registered and let go in the reverse order; each
// must be one its holders take last (nothing else is locked under it), or
// registered after those they take under it. Registering one twice does
// nothing. The set is small and fixed: more than a handful aborts.
void hold_across_fork(std::mutex& mutex, void (*in_child)() = nullptr);

}  // namespace quorvel::core
