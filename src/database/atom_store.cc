/*
 * Keeps wrapped atom keys in a file of numbered slots, each stored as two separately checked
 * copies of which one is chosen on reading. Opening checks the header and the slots, finishes
 * interrupted erasures and builds the in-memory free list. A key's life then runs through
 * reserve_slot, write_live and tombstone_slot, with release_reserved for a reservation that is
 * given up. Each write of a key or tombstone raises the slot's generation, which tells a reused
 * slot from its earlier use. slot_count_, free_slots_ and on_free_list_ describe the same slots
 * and have to change together.
 */
#include "database/atom_store.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "database/key_store_record.h"
#include "io/file_util.h"

namespace quorvel::database {
namespace {

using core::DbError;


// The copy index goes along because the writers depend on it: write_live overwrites the other copy
// first, tombstone_slot this one.
AtomSlotView view_of(const ChosenSlot& c) {
  return AtomSlotView{c.record.owner, c.record.generation, c.record.wrapped_key, c.record.state, c.copy};
}

// Records hold atom ids as unsigned bits; messages print them signed, so 0xFFFFFFFFFFFFFFFF shows
// as -1.
std::int64_t as_atom(std::uint64_t bits) { return static_cast<std::int64_t>(bits); }

// Slots per read when a store is checked: 4 MiB, so each copy is hashed
// while the read has left it in cache and a large store is never held in
// memory whole.
constexpr std::uint32_t kSlotsPerRead = 4096;

// What the check of one slot found. The flag stays false unless siblings were asked for and the
// chosen copy is a tombstone.
struct ReadSlot {
  SlotChoice choice;
  // Of a tombstone: whether the copy not chosen is a valid tombstone too.
  bool sibling_tombstone = false;
};

// The choice of each of the first `count` slots of the store file open at
// `fd` (which must hold them). Each slot costs two MACs, and reading a large
// store is mostly that, so the slots of each read are checked on the thread
// pool. With `siblings`, a tombstone's other copy is checked as well.
core::DbResult<std::vector<ReadSlot>> choose_slots_in_file(int fd, std::uint32_t count, KeySpan32 mac_key,
                                                           bool siblings) {
  // Sized before the parallel loop, so that each task writes its own elements and the vector never
  // reallocates under them.
  std::vector<ReadSlot> out(count);
  // Keyed once for the whole store instead of once per slot; the tasks only read it.
  const crypto::MacState keyed(mac_key);
  std::vector<std::uint8_t> chunk;
  for (std::uint32_t first = 0; first < count; first += kSlotsPerRead) {
    // The last read may be short: 5000 slots are read as 4096 and then 904.
    const std::uint32_t n = std::min(kSlotsPerRead, count - first);
    chunk.resize(kSlotBytes * n);
    if (auto r = store_io::read_at(fd, slot_offset(first, 0), chunk); !r) return core::fail_io(r.error());
    // The call returns only when its tasks are done, so the next pass can refill `chunk`. Ranges
    // of 512 slots or fewer are not split further.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 512), [&](const tbb::blocked_range<std::uint32_t>& r) {
      for (std::uint32_t i = r.begin(); i != r.end(); ++i) {
        // The binding needs the slot's number in the file, while the byte offsets below count from
        // the start of this chunk.
        const SlotBinding at{kAtomStoreMagic, first + i};
        const auto a = block_at(chunk, kSlotBytes * i);
        const auto b = block_at(chunk, kSlotBytes * i + kBlockSize);
        ReadSlot& slot = out[first + i];
        slot.choice = choose_slot(a, b, at, keyed);
        const auto& chosen = slot.choice.chosen;
        if (siblings && chosen && chosen->record.state == SlotState::Tombstone) {
          const auto other = decode_slot(chosen->copy == 0 ? b : a, at, keyed);
          // A copy that does not decode counts as no tombstone, so open() will overwrite it.
          slot.sibling_tombstone = other && other->state == SlotState::Tombstone;
        }
      }
    });
  }
  return out;
}

}  // namespace

// Checks the header, then the file length, then the slots, and builds the free list from what they
// hold. One slot without a valid copy fails the whole open. `slots`, when given, is filled by slot
// number and left untouched on failure.
core::DbResult<AtomKeyStore> AtomKeyStore::open(std::string path, std::uint64_t file_id, KeySpan32 mac_key,
                                                bool create, std::vector<AtomSlotView>* slots) {
  auto exists = io::path_try_exists(path);
  if (!exists) return core::fail_io(exists.error());
  AtomKeyStore store(std::move(path), file_id, mac_key);
  const std::string& p = store.path_;

  if (!*exists) {
    // Without `create`, a missing file is an error, so a lost store is not quietly replaced by an
    // empty one.
    if (!create)
      return core::fail(
          DbError::io_message(core::IoErrorKind::NotFound, fmt::format("atom key store '{}' is missing", p)));
    const auto image = new_store_image(kAtomStoreMagic, file_id, kAtomStoreInitialSlots, mac_key);
    if (auto r = store_io::create_new_file(p, image); !r) return core::fail_io(r.error());
    store.slot_count_ = kAtomStoreInitialSlots;
    store.on_free_list_.assign(kAtomStoreInitialSlots, true);
    // Pushed from the highest down, because reserve_slot takes from the back: slot 0 is handed out
    // first.
    for (std::uint32_t i = kAtomStoreInitialSlots; i-- > 0;) store.free_slots_.push_back(i);
    if (slots) slots->assign(kAtomStoreInitialSlots, AtomSlotView{});
    return store;
  }

  auto fd = store_io::open_read_only(p);
  if (!fd) return core::fail_io(fd.error());
  auto size = store_io::file_size(fd->get());
  if (!size) return core::fail_io(size.error());
  // Tested before the read, so a cut-off file is reported as corrupt and not as a failed read.
  if (*size < kStoreHeaderBytes) return store_corrupt("atom store smaller than header");
  std::array<std::uint8_t, kStoreHeaderBytes> head{};
  if (auto r = store_io::read_at(fd->get(), 0, head); !r) return core::fail_io(r.error());
  const auto header = choose_store_header(block_at(head, 0), block_at(head, kBlockSize), kAtomStoreMagic, file_id,
                                          mac_key);
  if (!header) return store_corrupt("no valid atom-store header copy (wrong key or corrupt store)");

  // The length the header calls for. A slot takes 1024 bytes (4096 of them make 4 MiB), so 10
  // slots need 10240 bytes after the header.
  const std::uint64_t want_len = kStoreHeaderBytes + kSlotBytes * std::uint64_t{header->slot_count};
  // Bytes beyond the slots the header counts. The comparison keeps the unsigned subtraction from
  // wrapping when the file is shorter; the tail is then empty and vouched_slot_count judges the
  // size.
  std::vector<std::uint8_t> tail(*size > want_len ? *size - want_len : 0);
  if (!tail.empty())
    if (auto r = store_io::read_at(fd->get(), want_len, tail); !r) return core::fail_io(r.error());
  auto counted = vouched_slot_count(*size, *header, tail, kAtomStoreMagic, mac_key, "atom slot");
  if (!counted) return core::fail(counted.error());
  const std::uint32_t usable = *counted;
  if (*size != want_len) {
    // A growth cut short by a crash: its Free slots are dropped.
    if (auto r = store_io::set_len_synced(p, want_len); !r) return core::fail_io(r.error());
  }

  // One losing copy to overwrite: its offset, the slot it is bound to and the generation of the
  // tombstone that won.
  struct Scrub {
    std::uint64_t generation;
    std::uint32_t slot;
    std::uint64_t offset;
  };
  std::vector<Scrub> scrubs;
  store.on_free_list_.assign(usable, false);
  auto read = choose_slots_in_file(fd->get(), usable, mac_key, true);
  if (!read) return core::fail(read.error());
  for (std::uint32_t i = 0; i < usable; ++i) {
    const SlotChoice& choice = (*read)[i].choice;
    // One misplaced record refuses the store, even if the slot's other copy could be read.
    if (choice.misplaced) return store_corrupt("atom slot {} holds a record written for another slot", i);
    const auto& chosen = choice.chosen;
    if (!chosen) return store_corrupt("atom slot {}: no valid copy", i);
    const SlotRecord& r = chosen->record;
    // Slots at kMaxBindableGeneration or above stay off the list for good. One below it is still
    // usable: write_live adds one and refuses only a result above the limit.
    if (r.state != SlotState::Live && r.generation < kMaxBindableGeneration) {
      store.free_slots_.push_back(i);
      store.on_free_list_[i] = true;
    }
    // The chosen tombstone does not prove the key is gone while the other copy is something else.
    // 1 - copy names that other one: 0 gives 1, 1 gives 0.
    if (r.state == SlotState::Tombstone && !(*read)[i].sibling_tombstone)
      scrubs.push_back({r.generation, i, slot_offset(i, static_cast<std::uint8_t>(1 - chosen->copy))});
  }

  if (!scrubs.empty()) {
    // A stale sibling may still hold the erased key: overwrite it now.
    std::vector<store_io::BlockWrite> blocks;
    blocks.reserve(scrubs.size());
    // The scrub repeats the chosen tombstone's own generation, so both copies end up equal and the
    // slot's generation does not move.
    for (const Scrub& s : scrubs)
      blocks.push_back(
          {s.offset, encode_slot(tombstone_record(s.generation), SlotBinding{kAtomStoreMagic, s.slot}, mac_key)});
    if (auto r = store_io::write_blocks(p, blocks); !r) return core::fail_io(r.error());
    // One read of the file serves all the scrubs; each is decoded again, so a write that reported
    // success without taking effect is noticed.
    auto again = store_io::read_whole_file(p);
    if (!again) return core::fail_io(again.error());
    for (const Scrub& s : scrubs) {
      // The file is measured afresh, so the block must be shown to lie inside it before block_at
      // takes it.
      if (s.offset + kBlockSize > again->size() ||
          !is_tombstone_at(decode_slot(block_at(*again, s.offset), SlotBinding{kAtomStoreMagic, s.slot}, mac_key),
                           s.generation))
        return store_corrupt("open scrub of atom slot {} did not persist", s.slot);
    }
  }

  // The scrubs above rewrote only the losing copies: every chosen copy
  // still reads as it did.
  if (slots) {
    slots->clear();
    slots->reserve(usable);
    // Each slot has a chosen copy here, since the loop above returned at the first one without.
    for (const ReadSlot& r : *read) slots->push_back(view_of(*r.choice.chosen));
  }
  // Collected in rising order and taken from the back, so the list is turned round: free slots 2,
  // 5, 9 become 9, 5, 2 and slot 2 goes out first.
  std::reverse(store.free_slots_.begin(), store.free_slots_.end());
  store.slot_count_ = usable;
  return store;
}

// Two kinds of failure arrive separately: the outer result carries an error from the read, while
// an empty value inside it means no header copy was valid, which becomes a corruption error here.
core::DbResult<std::uint32_t> AtomKeyStore::read_header_count(int fd, std::uint64_t file_id, KeySpan32 mac_key) {
  auto count = read_store_header_count(fd, kAtomStoreMagic, file_id, mac_key);
  if (!count) return core::fail(count.error());
  if (!*count) return store_corrupt("no valid atom-store header copy (wrong key or corrupt store)");
  return **count;
}

namespace {

// The copy a slot's two blocks (`bytes`, both copies in file order) give.
core::DbResult<AtomSlotView> slot_view_of(std::span<const std::uint8_t> bytes, std::uint32_t slot,
                                          const crypto::MacState& keyed) {
  // Single and batched reads both come through here, so a slot gets the same verdict and message
  // either way.
  const SlotChoice choice =
      choose_slot(block_at(bytes, 0), block_at(bytes, kBlockSize), SlotBinding{kAtomStoreMagic, slot}, keyed);
  if (choice.misplaced) return store_corrupt("atom slot {} holds a record written for another slot", slot);
  if (!choice.chosen) return store_corrupt("atom slot {}: no valid copy", slot);
  return view_of(*choice.chosen);
}

// A read of nearby slots spans at most this many slots, gaps included, and
// takes in a gap of at most kMaxGapSlots unwanted slots.
constexpr std::uint32_t kRunSlots = 64;
constexpr std::uint32_t kMaxGapSlots = 8;
// slot_view_of looks for the second copy at kBlockSize, and runs step from slot to slot by
// kSlotBytes; both rely on this layout.
static_assert(kSlotBytes == 2 * kBlockSize, "a slot is its two copies, side by side");

}  // namespace

core::DbResult<AtomSlotView> AtomKeyStore::read_slot_from(int fd, std::uint32_t slot, std::uint32_t usable,
                                                          KeySpan32 mac_key) {
  // Checked before any read: bytes may exist past the usable count, left by an unfinished growth,
  // and must not be taken for slots.
  if (slot >= usable) return store_corrupt("atom slot {} out of bounds", slot);
  std::array<std::uint8_t, kSlotBytes> bytes{};
  if (auto r = store_io::read_at(fd, slot_offset(slot, 0), bytes); !r) return core::fail_io(r.error());
  return slot_view_of(bytes, slot, crypto::MacState(mac_key));
}

// Answers in the order of the request, with a result for each entry, so one bad slot does not
// spoil the others. Repeated slots are allowed. Nearby slots share one read.
std::vector<core::DbResult<AtomSlotView>> AtomKeyStore::read_slots_from(int fd, std::span<const std::uint32_t> slots,
                                                                        std::uint32_t usable, KeySpan32 mac_key) {
  std::vector<core::DbResult<AtomSlotView>> out(slots.size(), core::DbResult<AtomSlotView>(AtomSlotView{}));
  std::vector<std::uint32_t> order(slots.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, not slots, so that results can go back to where they were asked for. Slots
  // {70, 3, 5} give the order {1, 2, 0}: one run for 3 to 5, another for 70.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return slots[a] < slots[b]; });
  const crypto::MacState keyed(mac_key);
  std::vector<std::uint8_t> run;
  std::size_t i = 0;
  while (i < order.size()) {
    const std::uint32_t first = slots[order[i]];
    if (first >= usable) {
      // Sorted: every slot from here on is out of bounds too.
      for (; i < order.size(); ++i) out[order[i]] = store_corrupt("atom slot {} out of bounds", slots[order[i]]);
      break;
    }
    std::size_t end = i + 1;
    std::uint32_t last = first;
    while (end < order.size()) {
      const std::uint32_t s = slots[order[end]];
      // Sorting keeps both differences from wrapping, and a repeated slot gives 0. After slot 3,
      // slot 12 still joins, with eight unwanted slots between; slot 13 starts a new run. A run
      // that starts at 0 ends at 63 at the latest.
      if (s >= usable || s - first >= kRunSlots || s - last > kMaxGapSlots + 1) break;
      last = s;
      ++end;
    }
    // Covers the gaps too: a run from slot 3 to slot 12 reads ten slots, even if only those two
    // are wanted.
    run.resize(kSlotBytes * (static_cast<std::size_t>(last - first) + 1));
    if (store_io::read_at(fd, slot_offset(first, 0), run)) {
      for (std::size_t k = i; k < end; ++k) {
        const std::uint32_t s = slots[order[k]];
        // Offsets inside the buffer count from the run's first slot, but the check gets the slot's
        // real number.
        out[order[k]] = slot_view_of(std::span(run).subspan(kSlotBytes * (s - first), kSlotBytes), s, keyed);
      }
    } else {
      // A short file or a failed read: each slot reports what its own read finds.
      for (std::size_t k = i; k < end; ++k) out[order[k]] = read_slot_from(fd, slots[order[k]], usable, mac_key);
    }
    i = end;
  }
  return out;
}

// Says whether the slot still holds exactly the key that `ref` names. A free, erased or reused
// slot gives false; one that is out of bounds, unreadable or corrupt gives an error. The
// generation catches a slot given to the same atom again.
core::DbResult<bool> AtomKeyStore::check_live(const AtomKeyRef& ref, int fd, std::uint32_t usable,
                                              KeySpan32 mac_key) {
  auto view = read_slot_from(fd, ref.slot, usable, mac_key);
  if (!view) return core::fail(view.error());
  return view->state == SlotState::Live && view->atom_id == static_cast<std::uint64_t>(ref.atom_id) &&
         view->generation == ref.generation;
}

// The caller supplies the descriptor, which lets write_live read through the one it writes with.
core::DbResult<AtomSlotView> AtomKeyStore::read_slot(int fd, std::uint32_t slot) const {
  return read_slot_from(fd, slot, slot_count_, mac_key_.span());
}

core::DbResult<std::vector<AtomSlotView>> AtomKeyStore::read_all_slots() const {
  auto fd = read_fd();
  if (!fd) return core::fail(fd.error());
  auto size = store_io::file_size(*fd);
  if (!size) return core::fail_io(size.error());
  // A file shorter than its header counts as holding no slots; the subtraction would wrap
  // otherwise. A partly present last slot is rounded away.
  const std::uint64_t fit = *size < kStoreHeaderBytes ? 0 : (*size - kStoreHeaderBytes) / kSlotBytes;
  const auto whole = static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, slot_count_));
  auto read = choose_slots_in_file(*fd, whole, mac_key_.span(), false);
  if (!read) return core::fail(read.error());
  std::vector<AtomSlotView> out;
  out.reserve(whole);
  // Runs to the expected count, not to what the file holds, so a short file is an error and not a
  // shorter list. With 8 slots expected and 6 present, slots 0 to 5 are judged first, then slot 6
  // is reported.
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    if (i >= whole) return store_corrupt("atom slot {} out of bounds", i);
    const SlotChoice& choice = (*read)[i].choice;
    if (choice.misplaced) return store_corrupt("atom slot {} holds a record written for another slot", i);
    if (!choice.chosen) return store_corrupt("atom slot {}: no valid copy", i);
    out.push_back(view_of(*choice.chosen));
  }
  return out;
}

core::DbResult<int> AtomKeyStore::read_fd() const {
  auto fd = reader_.fd(path_);
  if (!fd) return core::fail_io(fd.error());
  return *fd;
}

core::DbResult<int> AtomKeyStore::write_fd() {
  auto fd = writer_.fd(path_);
  if (!fd) return core::fail_io(fd.error());
  return *fd;
}

core::DbStatus AtomKeyStore::write_blocks_synced(std::span<const store_io::BlockWrite> blocks) {
  if (auto w = write_io(blocks); !w) return core::fail_io(w.error());
  return {};
}

// The final `true` asks for a flush with the write; write_live passes `false` for its second copy.
store_io::IoStatus AtomKeyStore::write_io(std::span<const store_io::BlockWrite> blocks) {
  auto fd = writer_.fd(path_);
  if (!fd) return std::unexpected(fd.error());
  return store_io::write_blocks_to(*fd, blocks, true);
}

store_io::IoStatus AtomKeyStore::write_block_synced(std::uint64_t offset, const Block& block) {
  const store_io::BlockWrite one{offset, block};
  return write_io(std::span(&one, 1));
}

core::DbResult<AtomSlotView> AtomKeyStore::read_slot_file(std::uint32_t slot) const {
  if (slot >= slot_count_) return store_corrupt("atom slot {} out of bounds", slot);
  auto fd = read_fd();
  if (!fd) return core::fail(fd.error());
  return read_slot(*fd, slot);
}

// Reads one copy alone, with no choice between the two. A failed read is an error, while a block
// that does not decode is an empty optional, so callers must test both. The binding is worked out
// from the offset.
core::DbResult<std::optional<SlotRecord>> AtomKeyStore::read_block(std::uint64_t offset) const {
  auto fd = read_fd();
  if (!fd) return core::fail(fd.error());
  Block b{};
  if (auto r = store_io::read_at(*fd, offset, b); !r) return core::fail_io(r.error());
  return decode_slot(b, binding_at_offset(kAtomStoreMagic, offset), mac_key_.span());
}

// Clears only the flag; the caller has already popped the slot from free_slots_.
void AtomKeyStore::take_free(std::uint32_t slot) noexcept {
  if (slot < on_free_list_.size()) on_free_list_[slot] = false;
}

// A reservation exists in memory only. Until write_live runs, the slot's record is unchanged, so a
// reopened store lists the slot as free again. With no free slot left, the file grows first.
core::DbResult<std::uint32_t> AtomKeyStore::reserve_slot() {
  if (!free_slots_.empty()) {
    const std::uint32_t s = free_slots_.back();
    free_slots_.pop_back();
    take_free(s);
    return s;
  }
  // A count of 0xFFFFFEFF still passes, which leaves room for 256 more slots before the 32-bit
  // count would wrap.
  if (slot_count_ > 0xFFFFFEFFu) return store_corrupt("atom-store slot count overflow");

  // Read from the file again, because the grown header must carry the generation after the one
  // stored there.
  std::optional<StoreHeader> header;
  {
    auto fd = read_fd();
    if (!fd) return core::fail(fd.error());
    Block first{}, second{};
    if (auto r = store_io::read_at(*fd, 0, first); !r) return core::fail_io(r.error());
    if (auto r = store_io::read_at(*fd, kBlockSize, second); !r) return core::fail_io(r.error());
    header = choose_store_header(first, second, kAtomStoreMagic, file_id_, mac_key_.span());
  }
  if (!header) return store_corrupt("no valid atom-store header copy");
  if (header->header_generation == kMaxGeneration) return store_corrupt("atom-store header generation overflow");

  // New slots first, then the header copies that vouch for them: a crash in
  // between leaves a tail the next open truncates. They go right behind the
  // last usable slot, so the tail of an earlier failed growth cannot shift them.
  if (auto r = store_io::write_range_synced(path_, slot_offset(slot_count_, 0),
                                            free_slots_image(kAtomStoreMagic, slot_count_, kAtomStoreGrowthSlots, mac_key_.span()));
      !r)
    return core::fail_io(r.error());
  const StoreHeader grown{kAtomStoreMagic, file_id_, slot_count_ + kAtomStoreGrowthSlots,
                          header->header_generation + 1};
  const Block block = encode_store_header(grown, mac_key_.span());
  // The copies are flushed one after the other, so a write torn by a crash can damage only one of
  // them.
  if (auto r = write_block_synced(0, block); !r) return core::fail_io(r.error());
  if (auto r = write_block_synced(kBlockSize, block); !r) return core::fail_io(r.error());

  // Memory changes only after the writes above succeeded; a failed growth leaves the count and the
  // free list as they were.
  const std::uint32_t first_new = slot_count_;
  slot_count_ += kAtomStoreGrowthSlots;
  on_free_list_.resize(slot_count_, false);
  // Highest first again: growing from 8 to 12 slots pushes 11, 10, 9, 8, and slot 8 is the one
  // returned below.
  for (std::uint32_t s = slot_count_; s-- > first_new;) {
    free_slots_.push_back(s);
    on_free_list_[s] = true;
  }
  const std::uint32_t s = free_slots_.back();
  free_slots_.pop_back();
  take_free(s);
  return s;
}

// Stores a wrapped key and returns its generation, which the caller needs later: check_live and
// tombstone_slot compare against it.
core::DbResult<std::uint64_t> AtomKeyStore::write_live(std::uint32_t slot, std::int64_t atom_id,
                                                       std::span<const std::uint8_t, 40> wrapped_key) {
  if (slot >= slot_count_) return store_corrupt("atom slot {} out of bounds", slot);
  // One descriptor for the slot's read, its write and flush, the read-back
  // and the sibling.
  auto fd = write_fd();
  if (!fd) return core::fail(fd.error());
  auto view = read_slot(*fd, slot);
  if (!view) return core::fail(view.error());
  // Comes before the addition, which could otherwise wrap to 0 and slip past the range check
  // below.
  if (view->generation == kMaxGeneration) return store_corrupt("atom slot {} generation overflow", slot);
  const std::uint64_t gen = view->generation + 1;
  if (gen > kMaxBindableGeneration) return store_corrupt("atom slot {} generation exceeds the database binding range", slot);
  SlotRecord live{SlotState::Live, static_cast<std::uint64_t>(atom_id), gen, {}};
  std::copy(wrapped_key.begin(), wrapped_key.end(), live.wrapped_key.begin());
  // The other copy keeps the previous content until the higher generation
  // wins; once it is durable the older copy takes the same record, so one
  // damaged copy of a live key never lets the previous Free record win.
  const std::uint64_t off = slot_offset(slot, static_cast<std::uint8_t>(1 - view->copy));
  // The binding names the slot but not the copy, so this one block can be written to both places.
  Block block = encode_slot(live, SlotBinding{kAtomStoreMagic, slot}, mac_key_.span());
  crypto::zeroize_bytes(live.wrapped_key.data(), live.wrapped_key.size());
  // Clears the encoded block on each way out below, failed writes included. Declared after
  // `block`, it is destroyed before it.
  struct Wipe {
    Block& b;
    ~Wipe() { crypto::zeroize_bytes(b.data(), b.size()); }
  } wipe{block};
  const store_io::BlockWrite fresh{off, block};
  if (auto w = store_io::write_blocks_to(*fd, std::span(&fresh, 1), true); !w) return core::fail_io(w.error());
  Block back{};
  if (auto r = store_io::read_at(*fd, off, back); !r) return core::fail_io(r.error());
  // Decodes what the file now returns, so success rests on a readable record of the new generation
  // and not just on the write's status.
  const auto stored = decode_slot(back, binding_at_offset(kAtomStoreMagic, off), mac_key_.span());
  if (!(stored && stored->state == SlotState::Live && stored->generation == gen))
    return store_corrupt("write_live did not persist");
  // Best effort: the key is durable in the first copy already, so the
  // sibling waits for the store's next flush instead of paying its own.
  const store_io::BlockWrite sibling{slot_offset(slot, view->copy), block};
  (void)store_io::write_blocks_to(*fd, std::span(&sibling, 1), false);
  // Returned even if the sibling write failed, since the first copy has been flushed and checked.
  return gen;
}

// Erases a key by overwriting both copies with a tombstone one generation higher, then frees the
// slot. Repeating a finished request succeeds, so a caller unsure of the outcome can ask again.
core::DbStatus AtomKeyStore::tombstone_slot(std::uint32_t slot, std::int64_t atom_id,
                                            std::uint64_t expected_generation) {
  auto view = read_slot_file(slot);
  if (!view) return core::fail(view.error());
  switch (view->state) {
    case SlotState::Free: return store_corrupt("forget of atom slot {} which holds no live key", slot);
    case SlotState::Tombstone:
      // Keeps expected_generation + 1 in the message further down from wrapping.
      if (expected_generation == kMaxGeneration)
        return store_corrupt("atom slot {} generation cannot advance past {}", slot, expected_generation);
      // A key of generation 5 leaves a tombstone of generation 6. Asking again with 5 finds 6 > 5
      // and succeeds; asking with 6 is an error, as no such key was erased.
      if (view->generation > expected_generation) {
        // Already erased (a repeated request): finish the sibling only.
        if (auto r = scrub_sibling(slot, view->generation, view->copy); !r) return r;
        push_free(slot, view->generation);
        return {};
      }
      return store_corrupt("atom slot {} is tombstoned at gen {} before {}", slot, view->generation,
                     expected_generation + 1);
    case SlotState::Live: break;
  }
  // Atom and generation must both match before anything is written, so an outdated request cannot
  // erase a newer key in a reused slot.
  if (view->atom_id != static_cast<std::uint64_t>(atom_id))
    return store_corrupt("atom slot {} holds atom {} not {}", slot, as_atom(view->atom_id), atom_id);
  if (view->generation != expected_generation)
    return store_corrupt("atom slot {} holds atom {} at gen {} not {}", slot, atom_id, view->generation,
                   expected_generation);
  if (view->generation == kMaxGeneration) return store_corrupt("atom slot {} generation overflow", slot);
  const std::uint64_t gen = view->generation + 1;
  const Block tomb = encode_slot(tombstone_record(gen), SlotBinding{kAtomStoreMagic, slot}, mac_key_.span());
  // The copy that holds the live key first, checked, then its sibling.
  const std::uint64_t chosen_off = slot_offset(slot, view->copy);
  // If a crash comes after this write, the next open finds the tombstone with an unlike sibling
  // and scrubs that one.
  if (auto r = write_block_synced(chosen_off, tomb); !r) return core::fail_io(r.error());
  auto back = read_block(chosen_off);
  if (!back) return core::fail(back.error());
  if (!is_tombstone_at(*back, gen)) return store_corrupt("tombstone of atom slot {} did not persist", slot);
  if (auto r = write_block_synced(slot_offset(slot, static_cast<std::uint8_t>(1 - view->copy)), tomb); !r)
    return core::fail_io(r.error());
  // Freed only once both copies are overwritten; an error above keeps the slot off the list.
  push_free(slot, gen);
  return {};
}

// Makes sure the copy not chosen is a tombstone too. Finding one of any generation is enough,
// which makes a repeated call cost just a read.
core::DbStatus AtomKeyStore::scrub_sibling(std::uint32_t slot, std::uint64_t generation, std::uint8_t chosen_copy) {
  const std::uint64_t off = slot_offset(slot, static_cast<std::uint8_t>(1 - chosen_copy));
  auto sibling = read_block(off);
  if (!sibling) return core::fail(sibling.error());
  // A sibling that does not decode falls through and is overwritten as well, since its bytes could
  // still include the old key.
  if (*sibling && (*sibling)->state == SlotState::Tombstone) return {};
  if (auto r = write_block_synced(off, encode_slot(tombstone_record(generation), SlotBinding{kAtomStoreMagic, slot}, mac_key_.span())); !r)
    return core::fail_io(r.error());
  auto back = read_block(off);
  if (!back) return core::fail(back.error());
  if (!(*back && (*back)->state == SlotState::Tombstone))
    return store_corrupt("sibling scrub of atom slot {} did not persist", slot);
  return {};
}

// Gives back a slot from reserve_slot whether or not write_live got as far as the file: the state
// found there decides what has to be cleaned up.
core::DbStatus AtomKeyStore::release_reserved(std::uint32_t slot, std::int64_t atom_id) {
  auto view = read_slot_file(slot);
  if (!view) return core::fail(view.error());
  switch (view->state) {
    case SlotState::Live:
      if (view->atom_id != static_cast<std::uint64_t>(atom_id))
        return store_corrupt("reserved atom slot {} changed owner from {} to {}", slot, atom_id, as_atom(view->atom_id));
      // Passes the generation just read, so the slot is erased as it stands now.
      return tombstone_slot(slot, atom_id, view->generation);
    case SlotState::Tombstone:
      if (auto r = scrub_sibling(slot, view->generation, view->copy); !r) return r;
      push_free(slot, view->generation);
      return {};
    case SlotState::Free: break;
  }
  if (view->generation == kMaxGeneration)
    return store_corrupt("atom slot {} generation overflow during reservation cleanup", slot);
  // Never hand the slot back at its old generation.
  const std::uint64_t gen = view->generation + 1;
  // A slot free at generation 4 gets tombstones of 5, so its next key is written as 6 and cannot
  // share the 5 that a failed write_live may have used.
  const Block tomb = encode_slot(tombstone_record(gen), SlotBinding{kAtomStoreMagic, slot}, mac_key_.span());
  const std::uint64_t chosen_off = slot_offset(slot, view->copy);
  const std::uint64_t other_off = slot_offset(slot, static_cast<std::uint8_t>(1 - view->copy));
  if (auto r = write_block_synced(chosen_off, tomb); !r) return core::fail_io(r.error());
  if (auto r = write_block_synced(other_off, tomb); !r) return core::fail_io(r.error());
  auto a = read_block(chosen_off);
  if (!a) return core::fail(a.error());
  auto b = read_block(other_off);
  if (!b) return core::fail(b.error());
  // Either copy could have received the abandoned key, so both must read back as tombstones before
  // the slot is offered again.
  if (!is_tombstone_at(*a, gen) || !is_tombstone_at(*b, gen))
    return store_corrupt("cleanup of reserved atom slot {} did not persist", slot);
  push_free(slot, gen);
  return {};
}

// Puts an erased slot back on the free list, last in and so first out. The caller must have
// overwritten the key before this.
void AtomKeyStore::push_free(std::uint32_t slot, std::uint64_t generation) {
  if (generation >= kMaxBindableGeneration) return;  // the slot retires
  // A repeated erase ends up here again; listing the slot twice would let reserve_slot give it to
  // two owners.
  if (slot < on_free_list_.size() && on_free_list_[slot]) return;
  if (slot >= on_free_list_.size()) on_free_list_.resize(slot + 1, false);
  free_slots_.push_back(slot);
  on_free_list_[slot] = true;
}

}  // namespace quorvel::database
