#pragma once
// The atom key store: a side file of per-atom wrapped keys in fixed slots.
// Erasing an atom overwrites its slot with a tombstone (both copies), which
// destroys the only copy of its wrapped key. The owner (the database core)
// serialises every call under its atom-store mutex.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/db_error.h"
#include "crypto/secure.h"
#include "database/key_store_record.h"
#include "database/store_io.h"

namespace quorvel::database {

inline constexpr std::uint32_t kAtomStoreMagic = 0x41544D53;  // "ATMS"
inline constexpr std::uint32_t kAtomStoreInitialSlots = 256;
inline constexpr std::uint32_t kAtomStoreGrowthSlots = 256;
inline constexpr std::string_view kAtomStoreExtension = "quorvel-atomkeys";

struct AtomSlotView {
  std::uint64_t atom_id = 0;
  std::uint64_t generation = 0;
  crypto::WrappedKey wrapped_key{};
  SlotState state = SlotState::Free;
  std::uint8_t copy = 0;
};

// Where an atom's key lives and at which generation it was written.
struct AtomKeyRef {
  std::int64_t atom_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

class AtomKeyStore {
 public:
  // Creates the file when it is missing and `create` is set; otherwise
  // validates it, drops a cut-short tail, scrubs stale siblings of
  // tombstones and rebuilds the free list. With `slots`, also hands out the
  // copy it chose for every slot, from its own read of the file: state,
  // owner, generation and key as a read right after the open finds them.
  static core::DbResult<AtomKeyStore> open(std::string path, std::uint64_t file_id, KeySpan32 mac_key, bool create,
                                           std::vector<AtomSlotView>* slots = nullptr);
  // Header check of open without any repair: the usable slot count.
  static core::DbResult<std::uint32_t> read_header_count(int fd, std::uint64_t file_id, KeySpan32 mac_key);
  // Both copies of `slot` read through `fd`, the winning copy decoded.
  static core::DbResult<AtomSlotView> read_slot_from(int fd, std::uint32_t slot, std::uint32_t usable,
                                                     KeySpan32 mac_key);
  // Each of `slots` as read_slot_from reads it, in the same order. Slots
  // lying close together in the file are read in one call, so a batch costs
  // a few reads instead of one per slot; each slot's bytes are still read
  // from the file at the time of the call.
  static std::vector<core::DbResult<AtomSlotView>> read_slots_from(int fd, std::span<const std::uint32_t> slots,
                                                                   std::uint32_t usable, KeySpan32 mac_key);
  // True exactly when the slot is Live for this atom at this generation.
  static core::DbResult<bool> check_live(const AtomKeyRef& ref, int fd, std::uint32_t usable, KeySpan32 mac_key);

  core::DbResult<AtomSlotView> read_slot(int fd, std::uint32_t slot) const;
  // Every slot in slot order, from one pass over the file a few megabytes
  // at a time with the slots checked in parallel; fails with the first
  // failing slot's error, as a slot-by-slot read would.
  core::DbResult<std::vector<AtomSlotView>> read_all_slots() const;
  core::DbResult<std::uint32_t> reserve_slot();
  core::DbResult<std::uint64_t> write_live(std::uint32_t slot, std::int64_t atom_id,
                                           std::span<const std::uint8_t, 40> wrapped_key);
  core::DbStatus tombstone_slot(std::uint32_t slot, std::int64_t atom_id, std::uint64_t expected_generation);
  core::DbStatus scrub_sibling(std::uint32_t slot, std::uint64_t generation, std::uint8_t chosen_copy);
  core::DbStatus release_reserved(std::uint32_t slot, std::int64_t atom_id);
  void push_free(std::uint32_t slot, std::uint64_t generation);
  // The store file through the descriptors the store keeps open between
  // calls (reopened when the path names another file): read-only for reads,
  // read-write for writes and their read-backs.
  core::DbResult<int> read_fd() const;
  core::DbResult<int> write_fd();
  // All blocks through the read-write descriptor, then one flush.
  core::DbStatus write_blocks_synced(std::span<const store_io::BlockWrite> blocks);

  const std::string& path() const noexcept { return path_; }
  std::uint64_t file_id() const noexcept { return file_id_; }
  std::uint32_t slot_count() const noexcept { return slot_count_; }
  KeySpan32 mac_key() const noexcept { return mac_key_.span(); }
  const std::vector<std::uint32_t>& free_slots() const noexcept { return free_slots_; }

 private:
  AtomKeyStore(std::string path, std::uint64_t file_id, KeySpan32 mac_key) noexcept
      : path_(std::move(path)), file_id_(file_id), mac_key_(mac_key) {}
  core::DbResult<AtomSlotView> read_slot_file(std::uint32_t slot) const;
  core::DbResult<std::optional<SlotRecord>> read_block(std::uint64_t offset) const;
  void take_free(std::uint32_t slot) noexcept;
  store_io::IoStatus write_io(std::span<const store_io::BlockWrite> blocks);
  store_io::IoStatus write_block_synced(std::uint64_t offset, const store_io::Block& block);

  std::string path_;
  std::vector<std::uint32_t> free_slots_;  // a stack: the last one is taken next
  std::vector<bool> on_free_list_;         // by slot, mirrors free_slots_
  std::uint64_t file_id_ = 0;
  crypto::Key32 mac_key_;
  std::uint32_t slot_count_ = 0;
  mutable store_io::HeldFile reader_{false};
  store_io::HeldFile writer_{true};
};

}  // namespace quorvel::database
