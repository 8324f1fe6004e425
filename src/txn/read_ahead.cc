#include "txn/read_ahead.h"

#include "txn/manager.h"

namespace quorvel::txn {

ReadAhead::Slot* ReadAhead::find(core::PageId id) const noexcept {
  for (Slot& s : slots_) {
    if (s.id == id && s.state.load(std::memory_order_relaxed) != Free) return &s;
  }
  return nullptr;
}

void ReadAhead::request(std::span<const core::PageId> ids, const PageTaskRunner& tasks) {
  if (closed_) return;
  for (core::PageId id : ids) {
    if (id >= high_water_mark_ || holds(id)) continue;
    Slot& s = slots_[hand_];
    const std::uint32_t st = s.state.load(std::memory_order_acquire);
    if (st == Queued || st == Loading) return;  // the ring is busy up to here
    s.page.reset();                              // an older result the walk never took
    s.id = id;
    s.state.store(Queued, std::memory_order_release);
    const std::size_t index = hand_;
    hand_ = hand_ + 1 == kSlots ? 0 : hand_ + 1;
    tasks([self = shared_from_this(), index] { self->run_task(index); });
  }
}

void ReadAhead::load(Slot& s) noexcept {
  auto pg = manager_->fetch_page(s.id);
  if (pg) {
    s.page = std::move(*pg);
  } else {
    s.page.reset();
  }
  s.state.store(Done, std::memory_order_release);
  s.state.notify_all();
}

void ReadAhead::run_task(std::size_t index) noexcept {
  // Counted before the claim, so `close` either cancels the slot first (the
  // claim then fails) or waits for this load to end.
  claiming_.fetch_add(1, std::memory_order_acq_rel);
  Slot& s = slots_[index];
  std::uint32_t queued = Queued;
  if (s.state.compare_exchange_strong(queued, Loading, std::memory_order_acq_rel)) load(s);
  if (claiming_.fetch_sub(1, std::memory_order_acq_rel) == 1) claiming_.notify_all();
}

page::PageRef ReadAhead::take(core::PageId id) {
  Slot* s = find(id);
  if (s == nullptr) return {};
  std::uint32_t st = s->state.load(std::memory_order_acquire);
  if (st == Queued && s->state.compare_exchange_strong(st, Loading, std::memory_order_acq_rel)) {
    load(*s);  // no pool thread got to it yet: cheaper than waiting for one
    st = Done;
  }
  while (st == Loading) {
    s->state.wait(Loading, std::memory_order_acquire);
    st = s->state.load(std::memory_order_acquire);
  }
  page::PageRef out = std::move(s->page);
  s->id = core::kNoPage;
  s->state.store(Free, std::memory_order_relaxed);
  return out;
}

void ReadAhead::close() noexcept {
  if (closed_) return;
  closed_ = true;
  for (Slot& s : slots_) {
    std::uint32_t queued = Queued;
    s.state.compare_exchange_strong(queued, Free, std::memory_order_acq_rel);
  }
  for (std::uint32_t n = claiming_.load(std::memory_order_acquire); n != 0; n = claiming_.load(std::memory_order_acquire)) {
    claiming_.wait(n, std::memory_order_acquire);
  }
  for (Slot& s : slots_) {
    // Every load has ended: what is left are results nobody will take.
    s.state.wait(Loading, std::memory_order_acquire);
    s.page.reset();
    s.id = core::kNoPage;
    s.state.store(Free, std::memory_order_relaxed);
  }
}

}  // namespace quorvel::txn
