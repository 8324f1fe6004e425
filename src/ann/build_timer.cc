#include "ann/build_timer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quorvel::ann {

namespace {

std::int64_t clock_ns(clockid_t id) noexcept {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

bool BuildTimer::enabled() noexcept {
  static const bool on = [] {
    const char* v = std::getenv("QUORVEL_ANN_BUILD_TIMES");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return on;
}

BuildTimer::BuildTimer(const char* what) noexcept : what_(what), on_(enabled()) {
  if (!on_) return;
  wall_ns_ = clock_ns(CLOCK_MONOTONIC);
  cpu_ns_ = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
}

void BuildTimer::mark(const char* phase) noexcept {
  if (!on_) return;
  const std::int64_t wall = clock_ns(CLOCK_MONOTONIC);
  const std::int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  std::fprintf(stderr, "[ann build] %s %-22s wall %9.3f s  cpu %9.3f s\n", what_, phase,
               static_cast<double>(wall - wall_ns_) / 1e9, static_cast<double>(cpu - cpu_ns_) / 1e9);
  wall_ns_ = wall;
  cpu_ns_ = cpu;
}

}  // namespace quorvel::ann
