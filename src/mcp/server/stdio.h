#pragma once
// The standard-input/output transport: a reader on the calling thread that
// frames, parses and screens every line, one worker that runs requests in
// queue order under the tool rate limit, and one writer that puts replies on
// the output. Memory is bounded by the frame limit, 16 queued requests, a
// 32 MiB budget of pending frame bytes and one queued reply.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/cancel.h"
#include "mcp/protocol.h"
#include "mcp/server/tool.h"

namespace quorvel::mcp {

struct StdioServeConfig {
  std::uint64_t frame_limit = kStdioFrameLimit;
  std::uint32_t tool_rate_limit = 120;
  bool allow_protected_memory_erasure = false;
};

inline constexpr std::size_t kRequestQueueCapacity = 16;
inline constexpr std::uint64_t kPendingByteLimit = 33554432;
inline constexpr int kFrameMaxDepth = 128;
inline constexpr std::size_t kMaxSerializedIdBytes = 256;

// One accepted request with a valid id, from registration until its reply
// is written or it is dropped. `state`: 0 pending (queued, or refused by the
// reader), 3 running, 1 claimed (its reply goes out), 2 cancelled; only
// 0->3, 0->1, 3->1, 0->2 and 3->2, by compare-and-swap.
struct InFlightEntry {
  core::CancelTokenPtr cancel_flag = std::make_shared<core::CancelToken>();
  std::atomic<std::uint8_t> state{0};
  bool cancellable = true;

  // The worker takes the request up; false when it was cancelled first.
  bool start() noexcept { return transition(0, 3); }
  bool claim() noexcept { return transition(0, 1) || transition(3, 1); }
  // Cancels a pending or running request; `queued` tells whether it was
  // still waiting (it never runs, so its id may be used again at once).
  bool cancel(bool& queued) noexcept {
    queued = transition(0, 2);
    return queued || transition(3, 2);
  }

 private:
  bool transition(std::uint8_t from, std::uint8_t to) noexcept {
    return state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  }
};
using InFlightEntryPtr = std::shared_ptr<InFlightEntry>;

class InFlightTable {
 public:
  // False when the id is already in flight.
  bool insert(const RequestId& id, InFlightEntryPtr entry);
  // Removes the id only while it still maps to `entry`.
  void remove(const RequestId& id, const InFlightEntryPtr& entry);
  // notifications/cancelled: a pending or running cancellable entry becomes
  // cancelled and its flag is raised; one still queued frees its id at once.
  void cancel_in_flight(const RequestId& id);
  // Every pending or running cancellable entry, flags raised after the lock
  // is released.
  void cancel_all_in_flight();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<RequestId, InFlightEntryPtr, RequestIdHash> map_;
};

class PendingByteBudget {
 public:
  explicit PendingByteBudget(std::uint64_t limit = kPendingByteLimit) : limit_(limit) {}
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  std::uint64_t used() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// The worker's token bucket: capacity min(limit, 20), refilled at limit/60
// tokens a second from the monotonic clock; no timers.
class ToolRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  ToolRateLimiter(std::uint32_t limit_per_minute, Clock::time_point start);

  // Refills up to `now`; none when a token is available (take it with
  // consume() after the call), else the wait in whole milliseconds (>= 1).
  std::optional<std::uint64_t> check(Clock::time_point now);
  void consume() noexcept { tokens_ -= 1.0; }
  std::uint32_t limit_per_minute() const noexcept { return limit_; }
  std::uint32_t burst() const noexcept { return static_cast<std::uint32_t>(capacity_); }

 private:
  std::uint32_t limit_;
  double capacity_;
  double refill_per_second_;
  double tokens_;
  Clock::time_point last_refill_;
};

// The descriptors the transport reads and writes; diagnostics go through
// write_diagnostic.
struct StdioStreams {
  int in_fd = 0;
  int out_fd = 1;
};

using ServeResult = std::expected<void, std::string>;

// Serves one connection until the input ends or the connection breaks.
ServeResult serve_stdio(mem::MemoryEnginePtr engine, std::string region, const StdioServeConfig& config);
ServeResult serve_streams(mem::MemoryEnginePtr engine, std::string region, const StdioServeConfig& config,
                          StdioStreams streams, const McpCatalog& catalog);

}  // namespace quorvel::mcp
