#include "txn/read_ahead.h"

#include "page/page.h"
#include "txn/manager.h"

#include <array>

namespace quorvel::txn {

ReadAhead::Slot* ReadAhead::find(core::PageId id) const noexcept {
  for (Slot& s : slots_) {
    if (s.id.load(std::memory_order_relaxed) == id && s.state.load(std::memory_order_relaxed) != Free) return &s;
  }
  return nullptr;
}

void ReadAhead::request(std::span<const core::PageId> ids, const PageTaskRunner& tasks) {
  if (closed_) return;
  // All slots are queued before any task starts, so the first load of a run
  // of adjacent ids finds the rest of it queued; one task starts each run.
  // Pages alone (a walk by keys scattered over the tree) go to the pool in
  // groups of up to kRunPages, one task each: a task per page would cost
  // more (a hand-off, a wake-up) than the page's load, while a group gives
  // the pool thread enough loads to keep pace with the walk.
  std::array<std::size_t, kSlots> starts;
  std::array<std::size_t, kSlots> lengths;
  std::size_t n_starts = 0, run = 0;
  core::PageId prev = core::kNoPage;
  std::size_t prev_slot = kSlots;
  for (core::PageId id : ids) {
    if (id >= high_water_mark_ || holds(id)) continue;
    // A slot still queued or loading (a page named far ahead, a branch the
    // walk reaches later) is passed over, not waited for: the ring keeps
    // naming the pages just ahead of the walk.
    std::size_t tried = 0;
    while (tried < kSlots) {
      const std::uint32_t st = slots_[hand_].state.load(std::memory_order_acquire);
      if (st != Queued && st != Loading) break;
      hand_ = hand_ + 1 == kSlots ? 0 : hand_ + 1;
      ++tried;
    }
    if (tried == kSlots) break;  // every slot is busy
    Slot& s = slots_[hand_];
    s.page.reset();  // an older result the walk never took
    s.id.store(id, std::memory_order_relaxed);
    s.state.store(Queued, std::memory_order_release);
    const bool follows = prev_slot != kSlots && hand_ == (prev_slot + 1) % kSlots && id == prev + 1;
    if (!follows || run == kRunPages) {
      starts[n_starts] = hand_;
      lengths[n_starts++] = 0;
      run = 0;
    }
    ++run;
    ++lengths[n_starts - 1];
    prev = id;
    prev_slot = hand_;
    hand_ = hand_ + 1 == kSlots ? 0 : hand_ + 1;
  }
  // The file starts reading every named run at once; the pool's loads then
  // find their pages arrived or on the way rather than each waiting in turn.
  for (std::size_t i = 0; i < n_starts; ++i)
    manager_->io().will_need(page::page_file_offset(slots_[starts[i]].id.load(std::memory_order_relaxed)),
                             lengths[i] * page::kStoredPageSize);
  SlotGroup group{};
  for (std::size_t i = 0; i < n_starts; ++i) {
    if (lengths[i] >= 2) {
      tasks([self = shared_from_this(), index = starts[i]] { self->run_task(index); });
      continue;
    }
    group.slots[group.count++] = static_cast<std::uint8_t>(starts[i]);
    if (group.count == group.slots.size()) {
      tasks([self = shared_from_this(), group] { self->run_group(group); });
      group.count = 0;
    }
  }
  // A last page alone is the walk's: it reaches it before a pool thread would.
  if (group.count >= 2) tasks([self = shared_from_this(), group] { self->run_group(group); });
}

void ReadAhead::publish(Slot& s, page::PageRef page) noexcept {
  s.page = std::move(page);
  s.state.store(Done, std::memory_order_release);
  s.state.notify_all();
}

void ReadAhead::load_one(Slot& s) noexcept {
  auto pg = manager_->fetch_page(s.id.load(std::memory_order_relaxed));
  publish(s, pg ? std::move(*pg) : page::PageRef());
}

void ReadAhead::load(Slot& s) noexcept {
  const core::PageId first = s.id.load(std::memory_order_relaxed);
  const std::size_t at = static_cast<std::size_t>(&s - slots_.data());
  std::array<Slot*, kRunPages> run;
  run[0] = &s;
  std::size_t n = 1;
  while (n < kRunPages && first + n < high_water_mark_) {
    Slot& t = slots_[(at + n) % kSlots];
    const core::PageId want = first + static_cast<core::PageId>(n);
    if (t.id.load(std::memory_order_relaxed) != want) break;
    std::uint32_t queued = Queued;
    if (!t.state.compare_exchange_strong(queued, Loading, std::memory_order_acq_rel)) break;
    if (t.id.load(std::memory_order_relaxed) != want) {
      // Reused for another page between the look and the claim: it is ours
      // now all the same, so it is loaded on its own.
      load_one(t);
      break;
    }
    run[n++] = &t;
  }
  if (n == 1) {
    load_one(s);
    return;
  }
  // Pages the pool gained since they were named are taken from the file
  // again; the pool keeps its own copy.
  std::array<page::PageRef, kRunPages> pages;
  manager_->load_page_run(first, std::span<page::PageRef>(pages.data(), n));
  for (std::size_t i = 0; i < n; ++i) publish(*run[i], std::move(pages[i]));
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

void ReadAhead::run_group(const SlotGroup& group) noexcept {
  claiming_.fetch_add(1, std::memory_order_acq_rel);
  // From the last page of the group back: the walk takes the group from its
  // first page on, so the two meet once instead of contending page by page.
  for (std::size_t i = group.count; i-- > 0;) {
    Slot& s = slots_[group.slots[i]];
    std::uint32_t queued = Queued;
    if (s.state.compare_exchange_strong(queued, Loading, std::memory_order_acq_rel)) load(s);
  }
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
  s->id.store(core::kNoPage, std::memory_order_relaxed);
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
    s.id.store(core::kNoPage, std::memory_order_relaxed);
    s.state.store(Free, std::memory_order_relaxed);
  }
}

}  // namespace quorvel::txn
