/*
 * Keeps region keys in a slot file: it hands out slots, writes live keys, replaces them with
 * tombstones and reads them back. The methods that write or retire a key read the file afresh, let
 * choose_in pick the current copy and store the next generation, so the file and not memory
 * decides what a slot holds. The object carries the path, file id, MAC key and the slot count that
 * open sets and reserve_slot raises. A key goes through reserve_slot, write_live and then
 * tombstone_slot with the generation write_live returned, or through release_reserved when the
 * reservation is given up.
 */
#include "database/region_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "database/key_store_record.h"
#include "io/file_util.h"

namespace quorvel::database {
namespace {

using core::DbError;

RegionSlotView region_view_of(const ChosenSlot& c) {
  return RegionSlotView{c.record.owner, c.record.generation, c.record.wrapped_key, c.record.state, c.copy};
}

// Returns the record in whatever state it has, so the caller must look at the state before using
// the key. The bound is tested first, so no read is tried for a slot the header does not count.
core::DbResult<RegionSlotView> read_one(int fd, std::uint32_t slot, std::uint32_t usable, KeySpan32 mac_key) {
  if (slot >= usable) return store_corrupt("slot {} out of bounds", slot);
  Block first{}, second{};
  if (auto r = read_slot_copies(fd, slot, first, second); !r) return core::fail_io(r.error());
  const SlotChoice choice = choose_slot(first, second, SlotBinding{kRegionStoreMagic, slot}, mac_key);
  if (choice.misplaced) return store_corrupt("slot {} holds a record written for another slot", slot);
  if (!choice.chosen) return store_corrupt("slot {} has no valid copy", slot);
  return region_view_of(*choice.chosen);
}

}  // namespace

core::DbResult<std::vector<std::uint8_t>> RegionKeyStore::read_all() const {
  auto data = store_io::read_whole_file(path_);
  if (!data) return core::fail_io(data.error());
  return std::move(*data);
}

// Checks the slot against the bytes given, not against slot_count_. The end of the second copy
// must fit: slot 0 ends at 1,536 + 512 = 2,048.
core::DbResult<ChosenSlot> RegionKeyStore::choose_in(std::span<const std::uint8_t> data, std::uint32_t slot) const {
  if (slot_offset(slot, 1) + kBlockSize > data.size()) return store_corrupt("slot {} out of bounds", slot);
  const SlotChoice choice = choose_slot(block_at(data, slot_offset(slot, 0)), block_at(data, slot_offset(slot, 1)),
                                       SlotBinding{kRegionStoreMagic, slot}, mac_key_.span());
  if (choice.misplaced) return store_corrupt("slot {} holds a record written for another slot", slot);
  if (!choice.chosen) return store_corrupt("slot {} has no valid copy", slot);
  return *choice.chosen;
}

// Reads from the file again, so a caller that has just written learns what a fresh read returns.
// An empty result means the block lies past the end or is not valid for its place. The slot is
// derived from the offset, which must not lie in the header: 2,560 is the second copy of slot 1,
// as (2,560 - 1,024) / 1,024 rounds down to 1.
core::DbResult<std::optional<SlotRecord>> RegionKeyStore::reread_block(std::uint64_t offset) const {
  auto data = read_all();
  if (!data) return core::fail(data.error());
  if (offset + kBlockSize > data->size()) return std::optional<SlotRecord>();
  return decode_slot(block_at(*data, offset), binding_at_offset(kRegionStoreMagic, offset), mac_key_.span());
}

core::DbResult<RegionKeyStore> RegionKeyStore::open(std::string path, std::uint64_t file_id, KeySpan32 mac_key,
                                                    bool create) {
  auto exists = io::path_try_exists(path);
  if (!exists) return core::fail_io(exists.error());
  RegionKeyStore store(std::move(path), file_id, mac_key);
  // The parameter was moved into the store above, so the path is taken from there from now on.
  const std::string& p = store.path_;
  if (!*exists) {
    if (!create)
      return core::fail(
          DbError::io_message(core::IoErrorKind::NotFound, fmt::format("region key store '{}' is missing", p)));
    // A new store is written and then goes through the same checks below as an existing one.
    const auto image = new_store_image(kRegionStoreMagic, file_id, kRegionStoreInitialSlots, mac_key);
    if (auto r = store_io::create_new_file(p, image); !r) return core::fail_io(r.error());
  }

  auto data = store.read_all();
  if (!data) return core::fail(data.error());
  // Both header blocks must be present before block_at, which does no bounds check, may view them.
  if (data->size() < kStoreHeaderBytes) return store_corrupt("store smaller than header");
  const auto header = choose_store_header(block_at(*data, 0), block_at(*data, kBlockSize), kRegionStoreMagic,
                                          file_id, mac_key);
  if (!header) return store_corrupt("no valid header copy (wrong key or corrupt store)");
  // Widened to 64 bits, since a 32-bit slot count times 1,024 can exceed 32 bits.
  const std::uint64_t vouched_len = kStoreHeaderBytes + kSlotBytes * std::uint64_t{header->slot_count};
  const std::span<const std::uint8_t> tail =
      data->size() > vouched_len ? std::span<const std::uint8_t>(*data).subspan(vouched_len)
                                 : std::span<const std::uint8_t>();
  auto counted = vouched_slot_count(data->size(), *header, tail, kRegionStoreMagic, mac_key, "slot");
  if (!counted) return core::fail(counted.error());
  const std::uint32_t usable = *counted;
  const std::uint64_t want_len = kStoreHeaderBytes + kSlotBytes * usable;
  // The count is the header's own and shorter files were refused, so a different length means
  // extra bytes. Cutting them off makes the next growth start from a file that ends at its last
  // counted slot.
  if (data->size() != want_len) {
    // The tail of a growth a crash cut short: Free slots only, dropped.
    if (auto r = store_io::set_len_synced(p, want_len); !r) return core::fail_io(r.error());
    data->resize(want_len);
  }
  store.slot_count_ = usable;
  // One slot without a usable record fails the whole open. A tombstone may be the first half of a
  // deletion that a crash interrupted, so its sibling is checked and overwritten if it could still
  // hold the old key.
  for (std::uint32_t i = 0; i < usable; ++i) {
    auto chosen = store.choose_in(*data, i);
    if (!chosen) return core::fail(chosen.error());
    if (chosen->record.state == SlotState::Tombstone) {
      if (auto r = store.scrub_sibling(i, chosen->record.generation, chosen->copy); !r) return core::fail(r.error());
    }
  }
  return store;
}

// Finishes a deletion by putting a tombstone over the copy that was not chosen. A sibling that
// already is a tombstone, of whatever generation, is left alone, so repeated calls write nothing
// more. Otherwise it gets the chosen copy's generation, and the result is read back before success
// is reported.
core::DbStatus RegionKeyStore::scrub_sibling(std::uint32_t slot, std::uint64_t generation, std::uint8_t chosen_copy) {
  const std::uint64_t off = slot_offset(slot, static_cast<std::uint8_t>(1 - chosen_copy));
  auto sibling = reread_block(off);
  if (!sibling) return core::fail(sibling.error());
  if (*sibling && (*sibling)->state == SlotState::Tombstone) return {};
  if (auto r = store_io::write_block(path_, off, encode_slot(tombstone_record(generation), SlotBinding{kRegionStoreMagic, slot}, mac_key_.span())); !r)
    return core::fail_io(r.error());
  auto back = reread_block(off);
  if (!back) return core::fail(back.error());
  if (!(*back && (*back)->state == SlotState::Tombstone))
    return store_corrupt("sibling scrub of slot {} did not persist", slot);
  return {};
}

// Returns the lowest slot that can take a key, or grows the store and returns the first new one.
// Nothing in the file marks the slot as reserved: until write_live fills it, another call can
// return the same number.
core::DbResult<std::uint32_t> RegionKeyStore::reserve_slot() {
  {
    auto data = read_all();
    if (!data) return core::fail(data.error());
    for (std::uint32_t i = 0; i < slot_count_; ++i) {
      auto chosen = choose_in(*data, i);
      if (!chosen) return core::fail(chosen.error());
      // write_live stores generation + 1, so a slot at the limit has no generation left and is
      // passed over for good. Tombstones below it are reused.
      if (chosen->record.state != SlotState::Live && chosen->record.generation < kMaxBindableGeneration) return i;
    }
  }
  // The highest count let through is 0xFFFFFFBF, which leaves 64 more before a 32-bit count would
  // wrap.
  if (slot_count_ > 0xFFFFFFBFu) return store_corrupt("region-store slot count overflow");
  auto data = read_all();
  if (!data) return core::fail(data.error());
  std::optional<StoreHeader> header;
  if (data->size() >= kStoreHeaderBytes)
    header = choose_store_header(block_at(*data, 0), block_at(*data, kBlockSize), kRegionStoreMagic, file_id_,
                                 mac_key_.span());
  if (!header) return store_corrupt("no valid header copy");
  // Adding 1 would wrap to 0, and the old header would then win over the new one.
  if (header->header_generation == kMaxGeneration) return store_corrupt("region-store header generation overflow");
  // Right behind the last usable slot (see the atom store's growth).
  if (auto r = store_io::write_range_synced(path_, slot_offset(slot_count_, 0),
                                            free_slots_image(kRegionStoreMagic, slot_count_, kRegionStoreGrowthSlots, mac_key_.span()));
      !r)
    return core::fail_io(r.error());
  // Written after the slots are synced, so no header counts slots that are not there. The copies
  // go one after the other: if the first write tears, the second still holds the old header, and
  // if only the first completes, its higher generation wins.
  const Block block = encode_store_header(
      StoreHeader{kRegionStoreMagic, file_id_, slot_count_ + kRegionStoreGrowthSlots, header->header_generation + 1},
      mac_key_.span());
  if (auto r = store_io::write_block(path_, 0, block); !r) return core::fail_io(r.error());
  if (auto r = store_io::write_block(path_, kBlockSize, block); !r) return core::fail_io(r.error());
  // The count in memory goes up only after both header copies are written; an error above leaves
  // it as it was.
  const std::uint32_t first_new = slot_count_;
  slot_count_ += kRegionStoreGrowthSlots;
  return first_new;
}

// Stores the key under the next generation and returns that generation, which tombstone_slot later
// needs. The slot's present state is not tested, so the caller must pass a slot from reserve_slot
// or one whose key may be replaced.
core::DbResult<std::uint64_t> RegionKeyStore::write_live(std::uint32_t slot, std::uint64_t region_id,
                                                         std::span<const std::uint8_t, 40> wrapped_key) {
  auto data = read_all();
  if (!data) return core::fail(data.error());
  auto chosen = choose_in(*data, slot);
  if (!chosen) return core::fail(chosen.error());
  // Tested before the addition, which would wrap to 0. The second limit is lower:
  // 0x7FFFFFFFFFFFFFFF + 1 no longer fits a signed 64-bit integer.
  if (chosen->record.generation == kMaxGeneration) return store_corrupt("region slot {} generation overflow", slot);
  const std::uint64_t gen = chosen->record.generation + 1;
  if (gen > kMaxBindableGeneration)
    return store_corrupt("region slot {} generation exceeds the database binding range", slot);
  SlotRecord live{SlotState::Live, region_id, gen, {}};
  std::copy(wrapped_key.begin(), wrapped_key.end(), live.wrapped_key.begin());
  // As for atom keys: the new copy first, then the same record over the older one.
  const std::uint64_t off = slot_offset(slot, static_cast<std::uint8_t>(1 - chosen->copy));
  // The block holds the wrapped key in bytes 20 to 59. The record's copy is wiped at once; the
  // block is still needed for two writes, so a guard wipes it on every return from here on.
  Block block = encode_slot(live, SlotBinding{kRegionStoreMagic, slot}, mac_key_.span());
  crypto::zeroize_bytes(live.wrapped_key.data(), live.wrapped_key.size());
  struct Wipe {
    Block& b;
    ~Wipe() { crypto::zeroize_bytes(b.data(), b.size()); }
  } wipe{block};
  // The chosen copy stays intact during this write, so a torn block leaves the slot with its
  // former record.
  if (auto w = store_io::write_block(path_, off, block); !w) return core::fail_io(w.error());
  auto back = reread_block(off);
  if (!back) return core::fail(back.error());
  if (!(*back && (*back)->state == SlotState::Live && (*back)->generation == gen))
    return store_corrupt("write_live of slot {} did not persist", slot);
  (void)store_io::write_block(path_, slot_offset(slot, chosen->copy), block);
  return gen;
}

// Deletes a key only if the slot still holds this region at this generation. Unlike write_live it
// overwrites the chosen copy first: once that block is in place, its higher generation beats the
// sibling, and open or a repeated call can finish the rest.
core::DbStatus RegionKeyStore::tombstone_slot(std::uint32_t slot, std::uint64_t region_id,
                                              std::uint64_t expected_generation) {
  auto data = read_all();
  if (!data) return core::fail(data.error());
  auto chosen = choose_in(*data, slot);
  if (!chosen) return core::fail(chosen.error());
  const SlotRecord& r = chosen->record;
  switch (r.state) {
    case SlotState::Free: return store_corrupt("forget of slot {} which holds no live key", slot);
    case SlotState::Tombstone:
      // No generation is above the maximum, so the comparison below could not succeed.
      if (expected_generation == kMaxGeneration)
        return store_corrupt("region slot {} generation cannot advance past {}", slot, expected_generation);
      // A repeated call lands here: deleting generation 5 wrote a tombstone at 6, and 6 > 5 shows
      // the key is already gone, so only the sibling is left to do. The owner cannot be compared,
      // as tombstones store 0.
      if (r.generation > expected_generation) return scrub_sibling(slot, r.generation, chosen->copy);
      return store_corrupt("region slot {} is tombstoned at gen {} before {}", slot, r.generation, expected_generation + 1);
    case SlotState::Live: break;
  }
  if (r.owner != region_id) return store_corrupt("slot {} holds region {} not {}", slot, r.owner, region_id);
  if (r.generation != expected_generation)
    return store_corrupt("slot {} holds region {} at gen {} not {}", slot, region_id, r.generation, expected_generation);
  if (r.generation == kMaxGeneration) return store_corrupt("region slot {} generation overflow", slot);
  const std::uint64_t gen = r.generation + 1;
  const Block tomb = encode_slot(tombstone_record(gen), SlotBinding{kRegionStoreMagic, slot}, mac_key_.span());
  const std::uint64_t chosen_off = slot_offset(slot, chosen->copy);
  if (auto w = store_io::write_block(path_, chosen_off, tomb); !w) return core::fail_io(w.error());
  auto back = reread_block(chosen_off);
  if (!back) return core::fail(back.error());
  if (!is_tombstone_at(*back, gen)) return store_corrupt("tombstone of slot {} did not persist", slot);
  // A failure here is returned, not ignored as in write_live, because the sibling may still hold
  // the deleted key.
  if (auto w = store_io::write_block(path_, slot_offset(slot, static_cast<std::uint8_t>(1 - chosen->copy)), tomb); !w)
    return core::fail_io(w.error());
  return {};
}

// Cleans up a reservation that will not be used, whatever point it reached. A Live record of this
// region is deleted at its own generation, a tombstone only has its sibling checked, and a Free
// slot is overwritten in both copies.
core::DbStatus RegionKeyStore::release_reserved(std::uint32_t slot, std::uint64_t region_id) {
  auto data = read_all();
  if (!data) return core::fail(data.error());
  auto chosen = choose_in(*data, slot);
  if (!chosen) return core::fail(chosen.error());
  const SlotRecord& r = chosen->record;
  switch (r.state) {
    case SlotState::Live:
      if (r.owner != region_id)
        return store_corrupt("reserved region slot {} changed owner from {} to {}", slot, region_id, r.owner);
      return tombstone_slot(slot, region_id, r.generation);
    case SlotState::Tombstone: return scrub_sibling(slot, r.generation, chosen->copy);
    case SlotState::Free: break;
  }
  if (r.generation == kMaxGeneration)
    return store_corrupt("region slot {} generation overflow during reservation cleanup", slot);
  // Even a Free slot is overwritten, which clears key bytes that a torn write_live may have left
  // in one copy. From generation 0 the slot becomes a tombstone at 1, and the next write_live
  // stores 2.
  const std::uint64_t gen = r.generation + 1;
  const Block tomb = encode_slot(tombstone_record(gen), SlotBinding{kRegionStoreMagic, slot}, mac_key_.span());
  const std::uint64_t chosen_off = slot_offset(slot, chosen->copy);
  const std::uint64_t other_off = slot_offset(slot, static_cast<std::uint8_t>(1 - chosen->copy));
  if (auto w = store_io::write_block(path_, chosen_off, tomb); !w) return core::fail_io(w.error());
  if (auto w = store_io::write_block(path_, other_off, tomb); !w) return core::fail_io(w.error());
  auto again = read_all();
  if (!again) return core::fail(again.error());
  // Both copies are checked in one fresh read; a block past the end counts as no record and so
  // fails the check.
  const auto at = [&](std::uint64_t off) {
    return off + kBlockSize <= again->size() ? decode_slot(block_at(*again, off), SlotBinding{kRegionStoreMagic, slot}, mac_key_.span())
                                             : std::optional<SlotRecord>();
  };
  if (!is_tombstone_at(at(chosen_off), gen) || !is_tombstone_at(at(other_off), gen))
    return store_corrupt("cleanup of reserved region slot {} did not persist", slot);
  return {};
}

// The outer result fails only if the file cannot be opened. Each slot has its own inner result in
// the order asked for, so one damaged slot does not hide the others.
core::DbResult<std::vector<core::DbResult<RegionSlotView>>> RegionKeyStore::read_slots(
    std::span<const std::uint32_t> slots) const {
  auto fd = reader_.fd(path_);
  if (!fd) return core::fail_io(fd.error());
  std::vector<core::DbResult<RegionSlotView>> out;
  out.reserve(slots.size());
  for (std::uint32_t s : slots) out.push_back(read_one(*fd, s, slot_count_, mac_key_.span()));
  return out;
}

core::DbResult<std::vector<core::DbResult<RegionSlotView>>> RegionKeyStore::read_slots_unopened(
    const std::string& path, std::uint64_t file_id, KeySpan32 mac_key, std::span<const std::uint32_t> slots) {
  store_io::HeldFile file(false);
  return read_slots_unopened(file, path, file_id, mac_key, slots);
}

// Reads without open, so no tail is cut and no sibling is scrubbed. The header is read on each
// call to get the slot count; if that count is 0, each requested slot comes back as out of bounds.
core::DbResult<std::vector<core::DbResult<RegionSlotView>>> RegionKeyStore::read_slots_unopened(
    store_io::HeldFile& file, const std::string& path, std::uint64_t file_id, KeySpan32 mac_key,
    std::span<const std::uint32_t> slots) {
  auto fd = file.fd(path);
  if (!fd) return core::fail_io(fd.error());
  auto count = read_store_header_count(*fd, kRegionStoreMagic, file_id, mac_key);
  if (!count) return core::fail(count.error());
  if (!*count) return store_corrupt("no valid header copy (wrong key or corrupt store)");
  std::vector<core::DbResult<RegionSlotView>> out;
  out.reserve(slots.size());
  for (std::uint32_t s : slots) out.push_back(read_one(*fd, s, **count, mac_key));
  return out;
}

// Lists the live keys in slot order. An unreadable slot fails the whole call, so a caller does not
// mistake a partial list for a complete one.
core::DbResult<std::vector<RegionKeyRef>> RegionKeyStore::live_slots() const {
  auto data = read_all();
  if (!data) return core::fail(data.error());
  std::vector<RegionKeyRef> out;
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    auto chosen = choose_in(*data, i);
    if (!chosen) return core::fail(chosen.error());
    if (chosen->record.state == SlotState::Live) out.push_back({chosen->record.owner, i, chosen->record.generation});
  }
  return out;
}

}  // namespace quorvel::database
