/*
 * Encodes and checks the 512-byte blocks of a key store, builds images of new slots and whole
 * stores, and reads counts and slots through a descriptor. Encoding fills a zeroed block and puts
 * a MAC behind the covered fields; decoding hands out a record only after that MAC matches. Slot
 * checks all go through check_slot_copy, whose three-way result lets choose_slot refuse a slot
 * with a moved copy, while decode_slot just returns nothing. No state is kept between calls, and
 * nothing here writes to a file.
 */
#include "database/key_store_record.h"

#include <array>
#include <cstring>

#include "crypto/bytes_le.h"
#include "crypto/mac.h"

namespace quorvel::database {
namespace {

using crypto::get_u32;
using crypto::get_u64;
using crypto::put_u32;
using crypto::put_u64;

// Header fields end at byte 28: magic at 0, version at 4, file id at 8, slot count at 16,
// generation at 20. The 32-byte MAC follows at 28 to 59.
constexpr std::size_t kHeaderMacInput = 28;
// Slot fields end at byte 60: state at 0, owner at 4, generation at 12, wrapped key at 20. The MAC
// takes bytes 60 to 91, so the binding starts right behind it at 92.
constexpr std::size_t kSlotMacInput = 60;
// The binding (store magic, slot number) sits in the reserved area and joins
// the mac input after the record's first 60 bytes.
constexpr std::size_t kSlotBindingAt = 92;
constexpr std::size_t kSlotBindingSize = 8;

// The keyed state is copied per copy checked: a store holds two copies per
// slot, and keying the MAC anew for each would double the hashing of a read
// of the whole store.
crypto::Tag32 slot_mac(std::span<const std::uint8_t, kBlockSize> c, bool bound, const crypto::MacState& keyed) noexcept {
  // Working on a copy leaves the caller's keyed state untouched, so it can serve the next block.
  crypto::MacState s = keyed;
  s.update(c.first(kSlotMacInput));
  if (bound) s.update(c.subspan(kSlotBindingAt, kSlotBindingSize));
  return s.finish();
}

// Misplaced means the MAC matched but the binding names another place; a torn block fails the MAC
// first and is Invalid.
enum class CopyStatus { Valid, Invalid, Misplaced };

CopyStatus check_slot_copy(std::span<const std::uint8_t, kBlockSize> c, SlotBinding at,
                           const crypto::MacState& keyed) noexcept {
  const std::uint32_t magic = get_u32(c.data() + kSlotBindingAt);
  const std::uint32_t slot = get_u32(c.data() + kSlotBindingAt + 4);
  // Zero in both binding fields marks a copy written without a binding. Clearing the binding of a
  // bound copy does not turn it into one, because its MAC was taken over 68 bytes and would now be
  // checked over 60.
  const bool bound = magic != 0 || slot != 0;
  const crypto::Tag32 mac = slot_mac(c, bound, keyed);
  if (!crypto::ct_eq_32(mac, std::span<const std::uint8_t, 32>(c.data() + kSlotMacInput, 32)))
    return CopyStatus::Invalid;
  // Keeps the cast in read_slot_fields within the three SlotState values.
  if (get_u32(c.data()) > 2) return CopyStatus::Invalid;
  if (bound && (magic != at.magic || slot != at.slot)) return CopyStatus::Misplaced;
  return CopyStatus::Valid;
}

// Does no checking of its own; call it only on a copy that check_slot_copy found Valid.
SlotRecord read_slot_fields(std::span<const std::uint8_t, kBlockSize> c) noexcept {
  SlotRecord r;
  r.state = static_cast<SlotState>(get_u32(c.data()));
  r.owner = get_u64(c.data() + 4);
  r.generation = get_u64(c.data() + 12);
  std::memcpy(r.wrapped_key.data(), c.data() + 20, r.wrapped_key.size());
  return r;
}

}  // namespace

// Bytes behind the MAC, from 60 on, stay zero and are not covered by it. The version comes from
// kKeyStoreVersion, not from the caller.
Block encode_store_header(const StoreHeader& h, KeySpan32 mac_key) noexcept {
  Block b{};
  put_u32(b.data(), h.magic);
  put_u32(b.data() + 4, kKeyStoreVersion);
  put_u64(b.data() + 8, h.file_id);
  put_u32(b.data() + 16, h.slot_count);
  put_u64(b.data() + 20, h.header_generation);
  const crypto::Tag32 mac = crypto::hmac_sha256_short(mac_key, std::span(b.data(), kHeaderMacInput));
  std::memcpy(b.data() + kHeaderMacInput, mac.data(), 32);
  return b;
}

std::optional<StoreHeader> decode_store_header(std::span<const std::uint8_t, kBlockSize> c, std::uint32_t magic,
                                               std::uint64_t file_id, KeySpan32 mac_key) noexcept {
  if (get_u32(c.data()) != magic) return std::nullopt;
  if (get_u32(c.data() + 4) != kKeyStoreVersion) return std::nullopt;
  // The file id, slot count and generation are read only after this check, so a damaged count
  // cannot reach the size arithmetic of the callers.
  if (!crypto::hmac_sha256_verify_short(mac_key, c.first(kHeaderMacInput),
                                        std::span<const std::uint8_t, 32>(c.data() + kHeaderMacInput, 32)))
    return std::nullopt;
  StoreHeader h;
  h.magic = magic;
  h.file_id = get_u64(c.data() + 8);
  // A header that is authentic under this key but belongs to another file is refused here.
  if (h.file_id != file_id) return std::nullopt;
  h.slot_count = get_u32(c.data() + 16);
  h.header_generation = get_u64(c.data() + 20);
  return h;
}

std::optional<StoreHeader> choose_store_header(std::span<const std::uint8_t, kBlockSize> first,
                                               std::span<const std::uint8_t, kBlockSize> second,
                                               std::uint32_t magic, std::uint64_t file_id,
                                               KeySpan32 mac_key) noexcept {
  auto a = decode_store_header(first, magic, file_id, mac_key);
  auto b = decode_store_header(second, magic, file_id, mac_key);
  // Strictly greater, so equal generations keep the first copy. With generations 4 and 5, as after
  // a crash between the two header writes, the copy with 5 wins.
  if (a && b) return b->header_generation > a->header_generation ? b : a;
  return a ? a : b;
}

// The same block is valid for either copy of the slot, since the binding names the slot but not
// the copy. The magic must not be zero: for slot 0 the binding would then read as absent and the
// MAC would not match.
Block encode_slot(const SlotRecord& r, SlotBinding at, KeySpan32 mac_key) noexcept {
  Block b{};
  put_u32(b.data(), static_cast<std::uint32_t>(r.state));
  put_u64(b.data() + 4, r.owner);
  put_u64(b.data() + 12, r.generation);
  std::memcpy(b.data() + 20, r.wrapped_key.data(), r.wrapped_key.size());
  put_u32(b.data() + kSlotBindingAt, at.magic);
  put_u32(b.data() + kSlotBindingAt + 4, at.slot);
  // The binding must already be in the block, because the MAC covers it.
  const crypto::Tag32 mac = slot_mac(b, true, crypto::MacState(mac_key));
  std::memcpy(b.data() + kSlotMacInput, mac.data(), 32);
  return b;
}

// Keys a MAC state for this one copy; callers with many copies should key once and use the
// overload below.
std::optional<SlotRecord> decode_slot(std::span<const std::uint8_t, kBlockSize> c, SlotBinding at,
                                      KeySpan32 mac_key) noexcept {
  return decode_slot(c, at, crypto::MacState(mac_key));
}

std::optional<SlotRecord> decode_slot(std::span<const std::uint8_t, kBlockSize> c, SlotBinding at,
                                      const crypto::MacState& keyed) noexcept {
  if (check_slot_copy(c, at, keyed) != CopyStatus::Valid) return std::nullopt;
  return read_slot_fields(c);
}

SlotChoice choose_slot(std::span<const std::uint8_t, kBlockSize> first, std::span<const std::uint8_t, kBlockSize> second,
                       SlotBinding at, KeySpan32 mac_key) noexcept {
  return choose_slot(first, second, at, crypto::MacState(mac_key));
}

SlotChoice choose_slot(std::span<const std::uint8_t, kBlockSize> first, std::span<const std::uint8_t, kBlockSize> second,
                       SlotBinding at, const crypto::MacState& keyed) noexcept {
  const CopyStatus sa = check_slot_copy(first, at, keyed);
  const CopyStatus sb = check_slot_copy(second, at, keyed);
  // Comes before the choice by generation, so a valid second copy does not rescue a slot whose
  // other copy was moved here.
  if (sa == CopyStatus::Misplaced || sb == CopyStatus::Misplaced) return SlotChoice{std::nullopt, true};
  if (sa == CopyStatus::Valid && sb == CopyStatus::Valid) {
    const SlotRecord a = read_slot_fields(first);
    const SlotRecord b = read_slot_fields(second);
    // On a tie the first copy is reported, and callers use the copy number to decide which of the
    // two blocks to overwrite.
    if (b.generation > a.generation) return SlotChoice{ChosenSlot{b, 1}, false};
    return SlotChoice{ChosenSlot{a, 0}, false};
  }
  if (sa == CopyStatus::Valid) return SlotChoice{ChosenSlot{read_slot_fields(first), 0}, false};
  if (sb == CopyStatus::Valid) return SlotChoice{ChosenSlot{read_slot_fields(second), 1}, false};
  // Neither copy is valid: chosen is empty and misplaced is false, which callers report
  // differently from a moved copy.
  return SlotChoice{};
}

std::vector<std::uint8_t> free_slots_image(std::uint32_t magic, std::uint32_t first_slot, std::uint32_t slots,
                                           KeySpan32 mac_key) {
  std::vector<std::uint8_t> out(kSlotBytes * slots);
  for (std::uint32_t i = 0; i < slots; ++i) {
    // Each slot is encoded separately because its number goes into the MAC; one block cannot be
    // repeated for all slots. The default record is Free with owner 0 and generation 0.
    const Block free_block = encode_slot(SlotRecord{}, SlotBinding{magic, first_slot + i}, mac_key);
    std::memcpy(out.data() + kSlotBytes * i, free_block.data(), kBlockSize);
    std::memcpy(out.data() + kSlotBytes * i + kBlockSize, free_block.data(), kBlockSize);
  }
  return out;
}

std::vector<std::uint8_t> new_store_image(std::uint32_t magic, std::uint64_t file_id, std::uint32_t slots,
                                          KeySpan32 mac_key) {
  // Generation 1 leaves the first growth to write 2. Both header copies are identical, so the
  // first one is chosen on the tie.
  const Block header = encode_store_header(StoreHeader{magic, file_id, slots, 1}, mac_key);
  std::vector<std::uint8_t> out;
  out.reserve(kStoreHeaderBytes + kSlotBytes * slots);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), header.begin(), header.end());
  const auto body = free_slots_image(magic, 0, slots, mac_key);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The extension is given without its dot. "/d/main.key" with "rks" gives "/d/main.rks".
std::string store_path_for(const std::string& key_file_path, std::string_view extension) {
  const std::size_t slash = key_file_path.find_last_of('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = key_file_path.find_last_of('.');
  std::string out;
  // A dot in a directory name lies before name_start, and a leading dot equals it; in both cases
  // the extension is appended. "/d.x/main" gives "/d.x/main.rks" and "/d/.key" gives
  // "/d/.key.rks".
  if (dot != std::string::npos && dot > name_start) {
    out = key_file_path.substr(0, dot + 1);
  } else {
    out = key_file_path + ".";
  }
  out += extension;
  return out;
}

core::DbResult<std::uint32_t> vouched_slot_count(std::uint64_t file_size, const StoreHeader& header,
                                                 std::span<const std::uint8_t> tail, std::uint32_t magic,
                                                 KeySpan32 mac_key, std::string_view slot_word) {
  // The size test keeps the unsigned subtraction from wrapping. A file of 4,596 bytes has 3,572
  // behind the header, so 3 whole slots; the partial one does not count.
  const std::uint64_t whole = file_size < kStoreHeaderBytes ? 0 : (file_size - kStoreHeaderBytes) / kSlotBytes;
  if (whole < header.slot_count) return store_corrupt("{} {} out of bounds", slot_word, whole);
  const crypto::MacState keyed(mac_key);
  // Only whole slots are examined, so the bytes of a partly written last slot are skipped.
  for (std::uint64_t i = 0; (i + 1) * kSlotBytes <= tail.size(); ++i) {
    const std::uint64_t slot = std::uint64_t{header.slot_count} + i;
    // A larger number would wrap in the cast below and be checked against the binding of a low
    // slot.
    if (slot > 0xFFFFFFFFull) break;
    const SlotBinding at{magic, static_cast<std::uint32_t>(slot)};
    const SlotChoice choice = choose_slot(block_at(tail, kSlotBytes * i), block_at(tail, kSlotBytes * i + kBlockSize),
                                          at, keyed);
    // A tail slot with no chosen copy is passed over, since a growth cut short can leave a
    // half-written one. A chosen Live or Tombstone record fails the file.
    if (choice.chosen && choice.chosen->record.state != SlotState::Free)
      return store_corrupt("{} {} beyond the header's {} slots is not free", slot_word, slot, header.slot_count);
  }
  return header.slot_count;
}

core::DbResult<std::optional<std::uint32_t>> read_store_header_count(int fd, std::uint32_t magic,
                                                                     std::uint64_t file_id, KeySpan32 mac_key) {
  Block first{}, second{};
  if (auto r = store_io::read_at(fd, 0, first); !r) return core::fail(core::DbError::io(r.error()));
  if (auto r = store_io::read_at(fd, kBlockSize, second); !r) return core::fail(core::DbError::io(r.error()));
  auto header = choose_store_header(first, second, magic, file_id, mac_key);
  if (!header) return std::optional<std::uint32_t>();
  auto size = store_io::file_size(fd);
  if (!size) return core::fail(core::DbError::io(size.error()));
  if (*size < kStoreHeaderBytes) return std::optional<std::uint32_t>(0);
  // The header is as long as one slot, so taking off one unit removes it: 5,000 / 1,024 is 4,
  // which leaves 3 slots. The size test above keeps this from going below zero, and the minimum
  // with slot_count makes the cast fit.
  const std::uint64_t fit = *size / kSlotBytes - 1;
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, header->slot_count)));
}

// Only moves bytes; the caller has to check the slot number and pass both copies to choose_slot.
store_io::IoStatus read_slot_copies(int fd, std::uint32_t slot, Block& first, Block& second) {
  // The copies lie side by side: one read takes both.
  std::array<std::uint8_t, 2 * kBlockSize> both{};
  if (auto r = store_io::read_at(fd, slot_offset(slot, 0), both); !r) return r;
  std::memcpy(first.data(), both.data(), kBlockSize);
  std::memcpy(second.data(), both.data() + kBlockSize, kBlockSize);
  return {};
}

}  // namespace quorvel::database
