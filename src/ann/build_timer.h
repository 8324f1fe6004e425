// Phase times of an index build, printed to stderr when the environment
// variable QUORVEL_ANN_BUILD_TIMES is set (to anything but "0"). Unset, a
// timer reads no clock and prints nothing: one cached flag test per mark.
#pragma once

#include <cstdint>

namespace quorvel::ann {

class BuildTimer {
 public:
  // `what` names the build in each printed line.
  explicit BuildTimer(const char* what) noexcept;
  BuildTimer(const BuildTimer&) = delete;
  BuildTimer& operator=(const BuildTimer&) = delete;

  // Ends the phase running since the last mark (or construction): prints its
  // wall time, the process's CPU time over it (pool threads included), the
  // resident set now and its peak over the phase (the process's peak is
  // reset at each mark, so a timed build's VmHWM covers its last phase only).
  void mark(const char* phase) noexcept;

  static bool enabled() noexcept;

 private:
  const char* what_;
  bool on_;
  std::int64_t wall_ns_ = 0;
  std::int64_t cpu_ns_ = 0;
};

}  // namespace quorvel::ann
