/*
 * Converts the database header and its two commit slots between bytes and structs, and checks the
 * slots for damage. Decoding a slot never fails: it classifies the format, re-encodes the result
 * and records whether the bytes match, which checksum_ok relies on later. encode computes the
 * checksum itself but copies the tag from the struct, so seal has to run after the last field
 * change and before encode. read_file_header joins these steps: it reads the header, checks both
 * slots and, when both pass, sets the V1-required flag on disk.
 */
#include "io/file_header.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "crypto/bytes_le.h"
#include "crypto/keys.h"
#include "crypto/mac.h"
#include "crypto/secure.h"
#include "crypto/xxh64.h"

namespace quorvel::io {
namespace {

using core::DbError;
using namespace quorvel::crypto;  // little-endian helpers

// Six 18-byte entries fill bytes 114..222, which leaves the marker at 222 and the tag at 224..240.
// The seventh entry of a Legacy slot takes 222..240 and so overlaps both.
constexpr std::size_t kCountOffset = 112;
constexpr std::size_t kEntriesOffset = 114;
constexpr std::size_t kEntrySize = 18;
constexpr std::size_t kMarkerOffset = 222;
constexpr std::size_t kTagOffset = 224;
constexpr std::size_t kChecksumOffset = 76;

// Unrecognized encodes as 0xFFFF, so a stored code such as 5 does not survive decoding and
// re-encoding, and the slot is found non-canonical.
std::uint16_t scheme_code(MerkleScheme s) {
  switch (s) {
    case MerkleScheme::Scheme0: return 0;
    case MerkleScheme::Scheme1: return 1;
    case MerkleScheme::Scheme2: return 2;
    default: return 0xFFFF;
  }
}

MerkleScheme scheme_from(std::uint16_t v) {
  if (v == 0) return MerkleScheme::Scheme0;
  if (v == 1) return MerkleScheme::Scheme1;
  if (v == 2) return MerkleScheme::Scheme2;
  return MerkleScheme::Unrecognized;
}

bool recognised(const CommitSlot& s) {
  return s.format != SlotFormat::Unrecognized && s.merkle_scheme != MerkleScheme::Unrecognized;
}

}  // namespace

CommitSlot CommitSlot::decode(std::span<const std::uint8_t, kCommitSlotSize> image) {
  const std::uint8_t* p = image.data();
  CommitSlot s;
  s.txn_id = get_u64(p + 0);
  s.root_page = get_u32(p + 8);
  s.tree_depth = get_u16(p + 12);
  s.merkle_scheme = scheme_from(get_u16(p + 14));
  s.entry_count = get_u64(p + 16);
  s.catalog_root = get_u32(p + 24);
  s.total_pages = get_u32(p + 28);
  s.high_water_mark = get_u32(p + 32);
  s.pending_free_head = get_u32(p + 36);
  s.page_mac_context = get_u32(p + 40);
  std::memcpy(s.key_check.data(), p + 44, 32);
  s.checksum = get_u64(p + kChecksumOffset);
  std::memcpy(s.merkle_root.data(), p + 84, 28);
  const std::uint16_t count = get_u16(p + kCountOffset);
  const std::uint16_t marker = get_u16(p + kMarkerOffset);
  // The count must be tested before the marker: with seven entries, the marker's position holds
  // the first bytes of the seventh entry.
  if (count > 7)
    s.format = SlotFormat::Unrecognized;
  else if (count == 7 || marker == 0)
    s.format = SlotFormat::Legacy;
  else if (marker == kV1SlotMarker)
    s.format = SlotFormat::V1;
  else
    s.format = SlotFormat::Unrecognized;
  // The clamp keeps every entry read inside the image whatever the stored count says. A count of 9
  // is unrecognised and still reads only six entries, ending at byte 222.
  const std::size_t n =
      std::min<std::size_t>(count, s.format == SlotFormat::Legacy ? kLegacyMaxNamedTables : kV1MaxNamedTables);
  s.named_tables.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = p + kEntriesOffset + kEntrySize * i;
    s.named_tables.push_back(NamedTableEntry{get_u32(e), get_u64(e + 4), get_u32(e + 12), get_u16(e + 16)});
  }
  if (s.format == SlotFormat::V1) std::memcpy(s.tag.data(), p + kTagOffset, kSlotTagSize);
  // encode zero-fills unused bytes and computes its own checksum, so a non-zero byte in an unused
  // entry or a wrong stored checksum both clear `canonical`. An unrecognised slot skips the
  // comparison and keeps the default true, so `canonical` means nothing without a test of the
  // format.
  if (s.format != SlotFormat::Unrecognized) {
    const SlotImage again = encode(s);
    s.canonical = std::memcmp(again.data(), p, kCommitSlotSize) == 0;
  }
  return s;
}

SlotImage CommitSlot::encode(const CommitSlot& s) noexcept {
  SlotImage b{};
  std::uint8_t* p = b.data();
  put_u64(p + 0, s.txn_id);
  put_u32(p + 8, s.root_page);
  put_u16(p + 12, s.tree_depth);
  put_u16(p + 14, scheme_code(s.merkle_scheme));
  put_u64(p + 16, s.entry_count);
  put_u32(p + 24, s.catalog_root);
  put_u32(p + 28, s.total_pages);
  put_u32(p + 32, s.high_water_mark);
  put_u32(p + 36, s.pending_free_head);
  put_u32(p + 40, s.page_mac_context);
  std::memcpy(p + 44, s.key_check.data(), 32);
  // The fields in bytes 0..76 must all be written by now. The Merkle root and the entries lie
  // outside the checksum; in a V1 slot the tag covers them.
  put_u64(p + kChecksumOffset, xxh64(std::span<const std::uint8_t>(p, kChecksumOffset), 0));
  std::memcpy(p + 84, s.merkle_root.data(), 28);
  const bool v1 = s.format == SlotFormat::V1;
  // Entries beyond the format's capacity are dropped, and the count written below is the reduced
  // one.
  const std::size_t m = std::min(s.named_tables.size(), v1 ? kV1MaxNamedTables : kLegacyMaxNamedTables);
  for (std::size_t i = 0; i < m; ++i) {
    const NamedTableEntry& e = s.named_tables[i];
    std::uint8_t* q = p + kEntriesOffset + kEntrySize * i;
    put_u32(q, e.name_hash);
    // Legacy slots have no pinned flag.
    put_u64(q + 4, v1 ? e.entry_count : (e.entry_count & ~kPinnedBit));
    put_u32(q + 12, e.root_page);
    put_u16(q + 16, e.depth);
  }
  put_u16(p + kCountOffset, static_cast<std::uint16_t>(m));
  if (v1) {
    put_u16(p + kMarkerOffset, kV1SlotMarker);
    std::memcpy(p + kTagOffset, s.tag.data(), kSlotTagSize);
  }
  return b;
}

bool CommitSlot::checksum_ok(const CommitSlot& s) noexcept {
  if (!recognised(s) || !s.canonical) return false;
  const SlotImage img = encode(s);
  return xxh64(std::span<const std::uint8_t>(img.data(), kChecksumOffset), 0) == s.checksum;
}

std::array<std::uint8_t, kSlotTagSize> CommitSlot::compute_tag(std::span<const std::uint8_t, kCommitSlotSize> v1_image,
                                                               std::span<const std::uint8_t, 32> mac_key) noexcept {
  MacState st(mac_key);
  st.update(label::kCommitSlotMac.data(), label::kCommitSlotMac.size());
  // Stops before the tag field, so the result does not depend on the tag already in the image.
  st.update(v1_image.first<kTagOffset>());
  const Tag32 full = st.finish();
  std::array<std::uint8_t, kSlotTagSize> t;
  std::memcpy(t.data(), full.data(), kSlotTagSize);
  return t;
}

bool CommitSlot::verify_tag(const CommitSlot& s, std::span<const std::uint8_t, 32> mac_key) noexcept {
  if (!recognised(s)) return false;
  // A Legacy slot has no tag to compare, so a caller that needs a V1 slot must test the format as
  // well.
  if (s.format == SlotFormat::Legacy) return true;
  // The tag is recomputed over a re-encoded image, so altered unused bytes go unnoticed here;
  // checksum_ok catches them through `canonical`.
  const auto t = compute_tag(encode(s), mac_key);
  return ct_eq(t, s.tag);
}

void CommitSlot::seal(CommitSlot& s, std::span<const std::uint8_t, 32> mac_key) noexcept {
  if (s.named_tables.size() > kV1MaxNamedTables) {
    s.format = SlotFormat::Legacy;
    s.tag = {};
    return;
  }
  // The format is set first because encode writes the marker only for V1, and the tag covers the
  // marker. Any later field change needs another seal.
  s.format = SlotFormat::V1;
  s.tag = compute_tag(encode(s), mac_key);
}

std::optional<std::pair<core::PageId, std::uint16_t>> CommitSlot::find_named_table(
    std::span<const NamedTableEntry> entries, std::string_view name) noexcept {
  const std::uint32_t h = table_name_hash(name);
  for (const auto& e : entries) {
    if (e.name_hash != h) continue;
    // Such an entry ends the search, so a later entry with the same hash is not considered.
    if (e.root_page == 0 && e.depth == 0) return std::nullopt;
    return std::pair{e.root_page, e.depth};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> named_table_entry_count_by_hash(std::span<const NamedTableEntry> entries,
                                                             std::string_view name) noexcept {
  // Unlike find_named_table, this also answers for an entry with root 0 and depth 0.
  const std::uint32_t h = table_name_hash(name);
  for (const auto& e : entries)
    if (e.name_hash == h) return e.count();
  return std::nullopt;
}

core::DbResult<FileHeader> FileHeader::decode(std::span<const std::uint8_t, kHeaderSize> image) {
  const std::uint8_t* p = image.data();
  // The magic is tested first, so a file of another kind is reported as that and not as a version
  // mismatch or corruption.
  const std::uint32_t magic = get_u32(p);
  if (magic != kFileMagic) return core::fail(DbError::invalid_magic(kFileMagic, magic));
  const std::uint32_t version = get_u32(p + 4);
  if (version != kFileVersion) return core::fail(DbError::unsupported_version(version));
  if (get_u32(p + 8) != kStoredPageSize || get_u32(p + 12) != crypto::kPageBodySize || get_u16(p + 16) != 1 ||
      get_u16(p + 18) != 1)
    return core::fail(DbError::database_corrupted());
  FileHeader h;
  h.active_slot_byte = p[20];
  h.flags = p[21];
  h.file_id = get_u64(p + 24);
  // Damage inside a slot does not fail the header decode; callers judge each slot with checksum_ok
  // and verify_tag.
  h.slots[0] = CommitSlot::decode(image.subspan<32, kCommitSlotSize>());
  h.slots[1] = CommitSlot::decode(image.subspan<272, kCommitSlotSize>());
  return h;
}

HeaderImage FileHeader::encode(const FileHeader& h) noexcept {
  HeaderImage b{};
  std::uint8_t* p = b.data();
  put_u32(p + 0, kFileMagic);
  put_u32(p + 4, kFileVersion);
  put_u32(p + 8, static_cast<std::uint32_t>(kStoredPageSize));
  put_u32(p + 12, static_cast<std::uint32_t>(crypto::kPageBodySize));
  put_u16(p + 16, 1);
  put_u16(p + 18, 1);
  p[20] = h.active_slot_byte;
  p[21] = h.flags;
  put_u16(p + 22, 0);
  put_u64(p + 24, h.file_id);
  const SlotImage s0 = CommitSlot::encode(h.slots[0]);
  const SlotImage s1 = CommitSlot::encode(h.slots[1]);
  // The slots take bytes 32..272 and 272..512, which fills the image exactly.
  std::memcpy(p + 32, s0.data(), kCommitSlotSize);
  std::memcpy(p + 272, s1.data(), kCommitSlotSize);
  return b;
}

core::DbResult<bool> read_file_header(PageIo& io, std::span<const std::uint8_t, 32> mac_key) {
  HeaderImage img;
  if (auto r = io.read_at(0, img); !r) return core::fail(r.error());
  auto h = FileHeader::decode(img);
  if (!h) return core::fail(h.error());
  // The slots are not examined on this path, so true says nothing about their soundness.
  if (h->v1_required()) return true;
  for (const CommitSlot& s : h->slots) {
    // The explicit V1 test is needed because verify_tag accepts a Legacy slot. One failing slot
    // leaves the flag unset, since the flag makes V1 mandatory for the whole file.
    if (s.format != SlotFormat::V1 || s.merkle_scheme == MerkleScheme::Unrecognized || !CommitSlot::checksum_ok(s) ||
        !CommitSlot::verify_tag(s, mac_key))
      return false;
  }
  // The OR keeps the other flag bits, and writing this one byte leaves the active-slot byte before
  // it and both slots untouched.
  const std::uint8_t flags = static_cast<std::uint8_t>(h->flags | kHeaderFlagV1Required);
  if (auto r = io.write_at(kHeaderFlagsOffset, std::span(&flags, 1)); !r) return core::fail(r.error());
  if (auto r = io.sync(); !r) return core::fail(r.error());
  return true;
}

std::string slot_rollback_text(std::size_t active, core::TxnId active_txn, core::TxnId inactive_txn) {
  // `active` must be 0 or 1, because 1 - active names the other slot.
  return fmt::format(
      "the header names commit slot {} (transaction {}) as current, but slot {} holds the later transaction {} "
      "and no commit was pending: the header was altered or an older commit slot was put back",
      active, active_txn, 1 - active, inactive_txn);
}

}  // namespace quorvel::io
