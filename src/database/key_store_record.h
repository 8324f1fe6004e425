#pragma once
// Records of the key-store side files (atom and region stores share them):
// two 512-byte header copies, then slots of two 512-byte copies each. Every
// copy carries its own HMAC-SHA256 under the store MAC key; of two valid
// copies the higher generation wins, the first copy on a tie.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/db_error.h"
#include "crypto/keys.h"
#include "crypto/mac.h"
#include "crypto/secure.h"
#include "database/store_io.h"

namespace quorvel::database {

// A key store whose contents cannot be trusted: `RegionStoreCorrupt` with a detail.
template <class... A>
std::unexpected<core::DbError> store_corrupt(fmt::format_string<A...> f, A&&... a) {
  return core::fail(core::DbError::region_store_corrupt(fmt::format(f, std::forward<A>(a)...)));
}

using store_io::Block;
using store_io::kBlockSize;
using KeySpan32 = std::span<const std::uint8_t, 32>;

inline constexpr std::uint32_t kKeyStoreVersion = 1;
inline constexpr std::uint64_t kStoreHeaderBytes = 1024;
inline constexpr std::uint64_t kSlotBytes = 1024;
// Generations stay representable as signed 64-bit SQL integers.
inline constexpr std::uint64_t kMaxBindableGeneration = 0x7FFFFFFFFFFFFFFFull;
inline constexpr std::uint64_t kMaxGeneration = ~0ull;

enum class SlotState : std::uint32_t { Free = 0, Live = 1, Tombstone = 2 };

struct StoreHeader {
  std::uint32_t magic = 0;
  std::uint64_t file_id = 0;
  std::uint32_t slot_count = 0;
  std::uint64_t header_generation = 0;
};

// One decoded slot copy; `owner` is the atom or region id.
struct SlotRecord {
  SlotState state = SlotState::Free;
  std::uint64_t owner = 0;
  std::uint64_t generation = 0;
  crypto::WrappedKey wrapped_key{};
};

struct ChosenSlot {
  SlotRecord record;
  std::uint8_t copy = 0;  // 0 first, 1 second
};

inline constexpr std::uint64_t slot_offset(std::uint32_t slot, std::uint8_t copy) noexcept {
  return kStoreHeaderBytes + kSlotBytes * slot + kBlockSize * copy;
}

// Where a slot copy belongs: its store (by the store's magic) and its slot.
// Copies are written with both under their mac, so an authentic copy moved
// to another slot or into the other store is told apart from a torn write.
// Copies written before the binding existed carry zeros there and are read
// under the plain mac.
struct SlotBinding {
  std::uint32_t magic = 0;
  std::uint32_t slot = 0;
};
inline constexpr SlotBinding binding_at_offset(std::uint32_t magic, std::uint64_t offset) noexcept {
  return SlotBinding{magic, static_cast<std::uint32_t>((offset - kStoreHeaderBytes) / kSlotBytes)};
}

struct SlotChoice {
  std::optional<ChosenSlot> chosen;
  // A copy is authentic but was written for another slot or store: the slot
  // is damaged whatever the other copy holds.
  bool misplaced = false;
};

Block encode_store_header(const StoreHeader& h, KeySpan32 mac_key) noexcept;
// Valid when magic, version, mac and file_id all match, in this order.
std::optional<StoreHeader> decode_store_header(std::span<const std::uint8_t, kBlockSize> copy, std::uint32_t magic,
                                               std::uint64_t file_id, KeySpan32 mac_key) noexcept;
std::optional<StoreHeader> choose_store_header(std::span<const std::uint8_t, kBlockSize> first,
                                               std::span<const std::uint8_t, kBlockSize> second,
                                               std::uint32_t magic, std::uint64_t file_id,
                                               KeySpan32 mac_key) noexcept;

Block encode_slot(const SlotRecord& r, SlotBinding at, KeySpan32 mac_key) noexcept;
// Valid when the mac matches, the copy belongs at `at` (or predates the
// binding) and the state is at most 2.
std::optional<SlotRecord> decode_slot(std::span<const std::uint8_t, kBlockSize> copy, SlotBinding at,
                                      KeySpan32 mac_key) noexcept;
std::optional<SlotRecord> decode_slot(std::span<const std::uint8_t, kBlockSize> copy, SlotBinding at,
                                      const crypto::MacState& keyed) noexcept;
SlotChoice choose_slot(std::span<const std::uint8_t, kBlockSize> first, std::span<const std::uint8_t, kBlockSize> second,
                       SlotBinding at, KeySpan32 mac_key) noexcept;
// Under a MAC state keyed once with the store MAC key, for callers that
// check many slots.
SlotChoice choose_slot(std::span<const std::uint8_t, kBlockSize> first, std::span<const std::uint8_t, kBlockSize> second,
                       SlotBinding at, const crypto::MacState& keyed) noexcept;

inline SlotRecord tombstone_record(std::uint64_t generation) noexcept {
  return SlotRecord{SlotState::Tombstone, 0, generation, {}};
}
inline bool is_tombstone_at(const std::optional<SlotRecord>& r, std::uint64_t generation) noexcept {
  return r && r->state == SlotState::Tombstone && r->generation == generation;
}

// A fresh store image: both header copies, then `slots` Free slots.
std::vector<std::uint8_t> new_store_image(std::uint32_t magic, std::uint64_t file_id, std::uint32_t slots,
                                          KeySpan32 mac_key);
// Free slots `first_slot` .. `first_slot + slots - 1` (both copies), for growth.
std::vector<std::uint8_t> free_slots_image(std::uint32_t magic, std::uint32_t first_slot, std::uint32_t slots,
                                           KeySpan32 mac_key);

// The number of slots a store file holds for its header, or the damage that
// makes the file untrustworthy. A growth writes its new slots (all Free) and
// flushes them before it writes the header that counts them, so a crash can
// leave a file longer than its header says, never shorter: a file that ends
// before the header's last slot was cut, and a tail holding anything but
// Free records was written under a newer header than the one now in place.
// `tail` is the file's bytes from the end of the header's last slot;
// `slot_word` names the store's slots in the error ("atom slot", "slot").
core::DbResult<std::uint32_t> vouched_slot_count(std::uint64_t file_size, const StoreHeader& header,
                                                 std::span<const std::uint8_t> tail, std::uint32_t magic,
                                                 KeySpan32 mac_key, std::string_view slot_word);

// The store file beside a key file: the key file's extension (after the
// last dot of the final component, unless that dot leads it) replaced.
std::string store_path_for(const std::string& key_file_path, std::string_view extension);

// Both header copies read from an open descriptor, no repair: the usable
// slot count min(size / 1024 - 1, slot_count), 0 below 1024 bytes; none
// when no copy is valid.
core::DbResult<std::optional<std::uint32_t>> read_store_header_count(int fd, std::uint32_t magic,
                                                                     std::uint64_t file_id, KeySpan32 mac_key);
// Both copies of one slot read through a descriptor.
store_io::IoStatus read_slot_copies(int fd, std::uint32_t slot, Block& first, Block& second);

inline std::span<const std::uint8_t, kBlockSize> block_at(std::span<const std::uint8_t> data, std::uint64_t offset) {
  return std::span<const std::uint8_t, kBlockSize>(data.data() + offset, kBlockSize);
}

}  // namespace quorvel::database
