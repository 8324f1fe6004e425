#pragma once
// The 512-byte database file header and its two 240-byte commit slots.
//
// Header: magic, version, sizes, ids, active-slot byte (20), flags (21),
// file_id (24), slot 0 at 32, slot 1 at 272. A slot carries an XXH64 checksum
// of its bytes 0..76; a V1 slot also a 16-byte truncated HMAC-SHA256 tag.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db_error.h"
#include "core/ids.h"
#include "io/page_io.h"

namespace quorvel::io {

inline constexpr std::uint32_t kFileMagic = 0x7B3D9E21;
inline constexpr std::uint32_t kFileVersion = 1;
inline constexpr std::size_t kHeaderSize = 512;
inline constexpr std::size_t kCommitSlotSize = 240;
inline constexpr std::uint64_t kSlotOffsets[2] = {32, 272};
inline constexpr std::uint64_t kActiveSlotByteOffset = 20;
inline constexpr std::uint64_t kHeaderFlagsOffset = 21;
// Active-slot byte: bit 0 names the active slot, bit 1 marks an unsettled
// commit, bit 2 says the last commit wrote slot and byte without a flush
// between them (sync mode Off), so a crash may have kept only the slot.
inline constexpr std::uint8_t kActiveSlotBit = 1;
inline constexpr std::uint8_t kCommitPendingBit = 2;
inline constexpr std::uint8_t kUnorderedCommitBit = 4;
// Header flags bit 0: V1 slots are mandatory for this file.
inline constexpr std::uint8_t kHeaderFlagV1Required = 1;
inline constexpr std::uint16_t kV1SlotMarker = 0x7B3D;
inline constexpr std::size_t kSlotTagSize = 16;
inline constexpr std::size_t kLegacyMaxNamedTables = 7;
inline constexpr std::size_t kV1MaxNamedTables = 6;
inline constexpr std::uint64_t kPinnedBit = 1ull << 63;

using SlotImage = std::array<std::uint8_t, kCommitSlotSize>;
using HeaderImage = std::array<std::uint8_t, kHeaderSize>;

enum class SlotFormat : std::uint8_t { Legacy, V1, Unrecognized };
// Scheme 1: digests in the pages, the slot's Merkle root is the default
// tree's root digest. Scheme 2: the same digests, and the slot's Merkle root
// anchors every tree root (default tree, catalog, inline named tables).
enum class MerkleScheme : std::uint8_t { Scheme0 = 0, Scheme1 = 1, Scheme2 = 2, Unrecognized = 0xFF };

inline bool has_digests(MerkleScheme s) noexcept { return s == MerkleScheme::Scheme1 || s == MerkleScheme::Scheme2; }

// One inline named-table entry (18 bytes on disk).
struct NamedTableEntry {
  std::uint32_t name_hash = 0;
  std::uint64_t entry_count = 0;  // bit 63 is the pinned flag
  core::PageId root_page = 0;
  std::uint16_t depth = 0;

  std::uint64_t count() const noexcept { return entry_count & ~kPinnedBit; }
  bool pinned() const noexcept { return (entry_count & kPinnedBit) != 0; }
  bool operator==(const NamedTableEntry&) const = default;
};

// One committed state, and the in-memory form of a slot.
struct CommitSlot {
  core::TxnId txn_id = 0;
  core::PageId root_page = 0;
  std::uint16_t tree_depth = 0;
  MerkleScheme merkle_scheme = MerkleScheme::Scheme0;
  std::uint64_t entry_count = 0;
  core::PageId catalog_root = core::kNoPage;
  std::uint32_t total_pages = 0;
  std::uint32_t high_water_mark = 0;
  core::PageId pending_free_head = core::kNoPage;
  std::uint32_t page_mac_context = 1;
  std::array<std::uint8_t, 32> key_check{};
  std::uint64_t checksum = 0;  // as decoded; encode() computes its own
  std::array<std::uint8_t, kSlotTagSize> tag{};
  std::array<std::uint8_t, 28> merkle_root{};
  std::vector<NamedTableEntry> named_tables;
  SlotFormat format = SlotFormat::Legacy;
  // Whether the stored bytes are exactly what `encode` writes for the decoded
  // fields. Bytes of unused entries are covered by neither the checksum nor the
  // tag, so a slot whose padding was altered is treated as damaged.
  bool canonical = true;

  // Never fails; recognises the format from the stored count and marker.
  static CommitSlot decode(std::span<const std::uint8_t, kCommitSlotSize> image);
  static SlotImage encode(const CommitSlot& slot) noexcept;
  // Tag of a V1 image: first 16 bytes of HMAC-SHA256(mac key, label || bytes 0..224).
  static std::array<std::uint8_t, kSlotTagSize> compute_tag(std::span<const std::uint8_t, kCommitSlotSize> v1_image,
                                                            std::span<const std::uint8_t, 32> mac_key) noexcept;
  static bool checksum_ok(const CommitSlot& slot) noexcept;
  static bool verify_tag(const CommitSlot& slot, std::span<const std::uint8_t, 32> mac_key) noexcept;
  // V1 with a fresh tag, or Legacy with a zero tag when more than six
  // named-table entries do not fit a V1 slot.
  static void seal(CommitSlot& slot, std::span<const std::uint8_t, 32> mac_key) noexcept;
  // (root page, depth) of the first entry with the name's hash; none when
  // there is none or it reads root 0, depth 0.
  static std::optional<std::pair<core::PageId, std::uint16_t>> find_named_table(
      std::span<const NamedTableEntry> entries, std::string_view name) noexcept;
};

// Entry count (pinned bit cleared) of the first entry with the name's hash.
std::optional<std::uint64_t> named_table_entry_count_by_hash(std::span<const NamedTableEntry> entries,
                                                             std::string_view name) noexcept;

struct FileHeader {
  std::uint8_t active_slot_byte = 0;
  std::uint8_t flags = kHeaderFlagV1Required;
  std::uint64_t file_id = 0;
  CommitSlot slots[2];

  std::size_t active_slot() const noexcept { return active_slot_byte & kActiveSlotBit; }
  bool commit_pending() const noexcept { return (active_slot_byte & kCommitPendingBit) != 0; }
  bool v1_required() const noexcept { return (flags & kHeaderFlagV1Required) != 0; }

  // InvalidMagic, UnsupportedVersion, or DatabaseCorrupted for other sizes/ids.
  static core::DbResult<FileHeader> decode(std::span<const std::uint8_t, kHeaderSize> image);
  static HeaderImage encode(const FileHeader& header) noexcept;
};

// The inactive slot holds the later commit although no commit is pending and
// the last one flushed in order: no crash leaves that state, only an altered
// active-slot byte or an older slot put back. Both slots must be sound.
inline bool slot_rolled_back(std::uint8_t active_byte, core::TxnId active_txn, core::TxnId inactive_txn) noexcept {
  return (active_byte & (kCommitPendingBit | kUnorderedCommitBit)) == 0 && inactive_txn > active_txn;
}

// Text of the open refusal for such a header.
std::string slot_rollback_text(std::size_t active, core::TxnId active_txn, core::TxnId inactive_txn);

// Reads and checks the header; when both slots are sound V1 slots, sets the
// V1-required flag on disk (byte 21) and syncs. Answers whether V1 slots are
// mandatory for this file.
core::DbResult<bool> read_file_header(PageIo& io, std::span<const std::uint8_t, 32> mac_key);

}  // namespace quorvel::io
