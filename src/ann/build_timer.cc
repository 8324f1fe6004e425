/*
 * Measures the phases of an index build and prints a line for each to stderr. The constructor
 * takes the starting clock readings; each mark reports the differences since the last readings,
 * then resets the kernel's memory peak and keeps its own readings as the next start.
 */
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

// The process's resident set and its peak since the last reset, in MiB, from
// /proc/self/status; -1 where unreadable.
void resident_mib(double& rss, double& hwm) noexcept {
  rss = hwm = -1;
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long kb = 0;
    // A line with another label fails to match and leaves the value alone. The kernel reports kB,
    // so 2048 becomes 2 MiB.
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) rss = static_cast<double>(kb) / 1024.0;
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) hwm = static_cast<double>(kb) / 1024.0;
  }
  std::fclose(f);
}

// Starts a new peak: the next reading's peak is that of the next phase alone.
void reset_peak() noexcept {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace

bool BuildTimer::enabled() noexcept {
  // The environment is read once, on first use; later changes to the variable have no effect in
  // this process.
  static const bool on = [] {
    const char* v = std::getenv("QUORVEL_ANN_BUILD_TIMES");
    // An empty value counts as off, like "0".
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
  double rss = 0, hwm = 0;
  resident_mib(rss, hwm);
  std::fprintf(stderr, "[ann build] %s %-22s wall %9.3f s  cpu %9.3f s  rss %7.0f MiB  phase peak %7.0f MiB\n",
               what_, phase, static_cast<double>(wall - wall_ns_) / 1e9, static_cast<double>(cpu - cpu_ns_) / 1e9,
               rss, hwm);
  // Must follow the reading above, or the finished phase's peak would be lost.
  reset_peak();
  // These were taken on entry, so the time spent reading memory figures and printing counts
  // towards the next phase.
  wall_ns_ = wall;
  cpu_ns_ = cpu;
}

}  // namespace quorvel::ann
