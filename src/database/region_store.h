#pragma once
// The region key store: one wrapped region key per encrypted memory region,
// laid out like the atom key store but without a free list (allocation scans
// the file). Forgetting a region tombstones its slot, destroying the key.
// The owner (the database core) serialises every call under its mutex.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/db_error.h"
#include "crypto/secure.h"
#include "database/key_store_record.h"
#include "database/store_io.h"

namespace quorvel::database {

inline constexpr std::uint32_t kRegionStoreMagic = 0x52474E53;  // "RGNS"
inline constexpr std::uint32_t kRegionStoreInitialSlots = 64;
inline constexpr std::uint32_t kRegionStoreGrowthSlots = 64;
inline constexpr std::string_view kRegionStoreExtension = "quorvel-regions";

struct RegionSlotView {
  std::uint64_t region_id = 0;
  std::uint64_t generation = 0;
  crypto::WrappedKey wrapped_key{};
  SlotState state = SlotState::Free;
  std::uint8_t copy = 0;
};

// A live region key: where it lives and at which generation.
struct RegionKeyRef {
  std::uint64_t region_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

class RegionKeyStore {
 public:
  static core::DbResult<RegionKeyStore> open(std::string path, std::uint64_t file_id, KeySpan32 mac_key,
                                             bool create);
  // Reads a store that is not open, without repairing or creating it: one
  // error for the whole request, else one result per slot.
  static core::DbResult<std::vector<core::DbResult<RegionSlotView>>> read_slots_unopened(
      const std::string& path, std::uint64_t file_id, KeySpan32 mac_key, std::span<const std::uint32_t> slots);
  // The same through a descriptor the caller keeps between reads.
  static core::DbResult<std::vector<core::DbResult<RegionSlotView>>> read_slots_unopened(
      store_io::HeldFile& file, const std::string& path, std::uint64_t file_id, KeySpan32 mac_key,
      std::span<const std::uint32_t> slots);

  core::DbResult<std::uint32_t> reserve_slot();
  core::DbResult<std::uint64_t> write_live(std::uint32_t slot, std::uint64_t region_id,
                                           std::span<const std::uint8_t, 40> wrapped_key);
  core::DbStatus tombstone_slot(std::uint32_t slot, std::uint64_t region_id, std::uint64_t expected_generation);
  core::DbStatus scrub_sibling(std::uint32_t slot, std::uint64_t generation, std::uint8_t chosen_copy);
  core::DbStatus release_reserved(std::uint32_t slot, std::uint64_t region_id);
  core::DbResult<std::vector<core::DbResult<RegionSlotView>>> read_slots(std::span<const std::uint32_t> slots) const;
  // Every Live slot in ascending order.
  core::DbResult<std::vector<RegionKeyRef>> live_slots() const;

  const std::string& path() const noexcept { return path_; }
  std::uint32_t slot_count() const noexcept { return slot_count_; }

 private:
  RegionKeyStore(std::string path, std::uint64_t file_id, KeySpan32 mac_key) noexcept
      : path_(std::move(path)), file_id_(file_id), mac_key_(mac_key) {}
  core::DbResult<std::vector<std::uint8_t>> read_all() const;
  // The chosen copy of `slot` in a whole-file image.
  core::DbResult<ChosenSlot> choose_in(std::span<const std::uint8_t> data, std::uint32_t slot) const;
  core::DbResult<std::optional<SlotRecord>> reread_block(std::uint64_t offset) const;

  std::string path_;
  std::uint64_t file_id_ = 0;
  crypto::Key32 mac_key_;
  std::uint32_t slot_count_ = 0;
  mutable store_io::HeldFile reader_{false};  // slot reads, kept open between them
};

}  // namespace quorvel::database
