#pragma once
// Pages a snapshot walk will want next, loaded on the pool while the walk
// works on the current one. The walk names ids ahead (in the order it will
// use them); each gets a slot of a fixed ring, and each run of adjacent ids
// a pool task that fetches them through the manager (pool or file:
// authenticated, decrypted and checked as any load); pages alone share a
// task by groups. Slots still queued or loading are passed over, so a page named far
// ahead does not stop the naming of the next ones. When the walk reaches the page it
// takes it out of the ring: finished, it is handed over; still queued, the
// walk claims and loads it itself instead of waiting for a pool thread;
// being loaded, the walk waits for that load alone. Whoever loads a slot
// also claims the queued slots after it that name the following page ids, and
// reads that run of adjacent pages in one go (a tree written in key order
// keeps its leaves side by side).
//
// Memory stays bounded by the ring (kSlots pages, oldest unclaimed result
// dropped first). The owner (one snapshot, one thread) names and takes ids;
// pool tasks only touch the slot they were started for. `close` cancels the
// queued loads and waits for the running ones, so no load reaches the
// manager after the snapshot ended; a task that runs later finds its slot
// cancelled and touches only the ring, which it keeps alive itself.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/ids.h"
#include "page/page_ref.h"
#include "txn/page_executor.h"

namespace quorvel::txn {

class TxnManager;

class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  static constexpr std::size_t kSlots = 64;
  // Most slots one load claims and reads as a run of adjacent pages.
  static constexpr std::size_t kRunPages = 8;

  ReadAhead(TxnManager& manager, std::uint32_t high_water_mark) noexcept
      : manager_(&manager), high_water_mark_(high_water_mark) {}
  ~ReadAhead() { close(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts loads for those of `ids` the ring does not hold yet, in order,
  // while free slots (or finished results not yet taken) remain. Ids at or
  // past the high water mark are left to the walk, which reports them.
  void request(std::span<const core::PageId> ids, const PageTaskRunner& tasks);
  // The page if the ring holds it (loaded now by this thread if it was still
  // queued). Empty when the id was never named or its load failed: the
  // caller then loads it the ordinary way and so reports the failure.
  page::PageRef take(core::PageId id);
  bool holds(core::PageId id) const noexcept { return find(id) != nullptr; }
  // Cancels queued loads and waits for the running ones. Idempotent.
  void close() noexcept;


 private:
  enum State : std::uint32_t { Free, Queued, Loading, Done };
  struct Slot {
    std::atomic<std::uint32_t> state{Free};
    // Written by the owner while the slot is Free or Done; read by a loader
    // that looks for a run before it claims the slot (then checked again).
    std::atomic<core::PageId> id{core::kNoPage};
    page::PageRef page;  // written by the loader before Done is published
  };

  Slot* find(core::PageId id) const noexcept;
  // Runs the load of a slot this thread has moved from Queued to Loading,
  // with the queued slots after it that continue its run of page ids.
  void load(Slot& s) noexcept;
  void load_one(Slot& s) noexcept;
  static void publish(Slot& s, page::PageRef page) noexcept;
  void run_task(std::size_t index) noexcept;
  // Slots of pages named alone, loaded by one pool task.
  struct SlotGroup {
    std::array<std::uint8_t, kRunPages> slots;
    std::size_t count = 0;
  };
  void run_group(const SlotGroup& group) noexcept;

  TxnManager* manager_;
  std::uint32_t high_water_mark_;
  mutable std::array<Slot, kSlots> slots_;
  std::size_t hand_ = 0;  // next slot to fill, oldest first
  // Pool tasks between their claim attempt and its end: `close` waits for 0.
  std::atomic<std::uint32_t> claiming_{0};
  bool closed_ = false;
};

}  // namespace quorvel::txn
