/*
 * Moves lists of key/value entries between their in-memory and wire forms and exchanges them with
 * a peer. Incoming bytes go through decode_patch_view, which bounds every length before using it,
 * then through the validator that send_patch also runs on outgoing patches. An outgoing patch
 * takes one of two routes: send_patch validates, measures and encodes a Patch, while PatchWriter
 * lays entries straight into a message buffer and fills in the headers last. Both routes end in
 * await_ack. Encoder, size calculation and decoder must agree on the same header lengths, so a
 * layout change has to touch all of them.
 */
#include "sync/patch.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "sync/transport.h"
#include "sync/wire.h"

namespace quorvel::sync {
namespace {

// Key length (2 bytes), value length (4) and kind (1).
constexpr std::size_t kPlainEntryHeader = 7;
// The 7 plain bytes plus 20 of metadata: time (8), counter (4) and node (8).
constexpr std::size_t kCrdtEntryHeader = 27;

std::size_t entry_header_len(bool crdt) { return crdt ? kCrdtEntryHeader : kPlainEntryHeader; }

// Reads 20 bytes with no length check, so the caller must have proved they are there. The field
// order must mirror write_meta.
CrdtMeta read_meta(const std::uint8_t* p) {
  return CrdtMeta{static_cast<std::int64_t>(get_u64_be(p)), static_cast<std::int32_t>(get_u32_be(p + 8)),
                  get_u64_be(p + 12)};
}

void write_meta(WireWriter& w, const CrdtMeta& m) {
  w.u64_be(static_cast<std::uint64_t>(m.time));
  w.u32_be(static_cast<std::uint32_t>(m.counter));
  w.u64_be(m.node);
}

// The CRDT checks of one entry: the value must be the canonical record of
// the entry's own kind and version.
template <class Entry>
std::optional<std::string> crdt_entry_problem(const Entry& e) {
  // Must come first: the metadata is dereferenced further down.
  if (!e.meta) return "metadata is missing";
  const std::span<const std::uint8_t> v(e.value);
  // Covers every fixed offset read below: the kind at 0, padding at 1 to 3 and metadata at 4 to
  // 23.
  if (v.size() < CRDT_RECORD_HEADER_LEN)
    return fmt::format("CRDT value too short: expected at least {} bytes, got {}", CRDT_RECORD_HEADER_LEN, v.size());
  // The range check precedes the cast, so the enum holds only Put or Tombstone from here on.
  if (v[0] >= 2) return fmt::format("invalid CRDT entry kind: {}", v[0]);
  const auto record_kind = static_cast<PatchEntryKind>(v[0]);
  if (record_kind != e.kind)
    return fmt::format("wire kind {} does not match encoded kind {}", patch_entry_kind_name(e.kind),
                       patch_entry_kind_name(record_kind));
  if (read_meta(v.data() + 4) != *e.meta) return "wire metadata does not match encoded metadata";
  // encode_crdt_value writes zeros here; refusing anything else leaves one byte form per record.
  if (v[1] != 0 || v[2] != 0 || v[3] != 0) return "encoded padding is not canonical";
  if (e.kind == PatchEntryKind::Tombstone && v.size() > CRDT_RECORD_HEADER_LEN)
    return "encoded tombstone carries trailing data";
  return std::nullopt;
}

// Owned and viewed patches pass the same checks.
template <class Entry>
PatchStatus validate_entries(const std::vector<Entry>& entries, bool crdt) {
  if (entries.size() > MAX_SYNC_ENTRIES)
    return std::unexpected(PatchError::invalid_entry_count(entries.size(), MAX_SYNC_ENTRIES));
  // Sizes are checked for all entries before any content is. If entry 0 is a plain tombstone with
  // a value and entry 3 has an oversized key, the error names entry 3.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.key.size() > SYNC_KEY_LIMIT)
      return std::unexpected(
          PatchError::invalid_entry(i, fmt::format("key is {} bytes, maximum is {}", e.key.size(), SYNC_KEY_LIMIT)));
    if (e.value.size() > STORAGE_VALUE_MAX)
      return std::unexpected(PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, maximum is {}", e.value.size(), STORAGE_VALUE_MAX)));
    // Reached only by values the storage layer would accept, which is why this text, unlike the
    // one above, points to streaming.
    if (e.value.size() > SYNC_VALUE_LIMIT)
      return std::unexpected(PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, sync limit is {}; streaming sync is required", e.value.size(),
                         SYNC_VALUE_LIMIT)));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (crdt) {
      if (auto problem = crdt_entry_problem(e)) return std::unexpected(PatchError::invalid_crdt_entry(i, *problem));
    } else if (e.meta) {
      return std::unexpected(PatchError::invalid_entry(i, "non-CRDT patch carries CRDT metadata"));
    } else if (e.kind == PatchEntryKind::Tombstone && !e.value.empty()) {
      return std::unexpected(PatchError::invalid_entry(i, "physical tombstone carries a value"));
    }
  }
  return {};
}

// The answer to a sent PatchData.
SyncResult<SyncMessage::PatchAck> await_ack(SyncTransport& transport) {
  // Takes exactly one message as the answer, so no other reply may be outstanding on the transport
  // when this is called.
  auto reply = transport.recv();
  if (!reply) return std::unexpected(reply.error());
  if (auto* ack = reply->get_if<SyncMessage::PatchAck>()) return *ack;
  if (auto* err = reply->get_if<SyncMessage::Error>()) return sync_fail(SyncError::remote(std::move(err->message)));
  return sync_fail(SyncError::unexpected_message("PatchAck", reply->kind_name()));
}

}  // namespace

// Anything but Put reads as "Tombstone", so raw kind bytes are range-checked before they get here.
const char* patch_entry_kind_name(PatchEntryKind k) noexcept {
  return k == PatchEntryKind::Put ? "Put" : "Tombstone";
}

PatchStatus validate_patch(const Patch& patch) { return validate_entries(patch.entries, patch.crdt); }
PatchStatus validate_patch(const PatchView& patch) { return validate_entries(patch.entries, patch.crdt); }

// The spans borrow the patch's own buffers: it must outlive the view, with its keys and values
// left unchanged.
PatchView view_of(const Patch& patch) {
  PatchView v;
  v.node_id = patch.node_id;
  v.crdt = patch.crdt;
  v.entries.reserve(patch.entries.size());
  for (const PatchEntry& e : patch.entries) v.entries.push_back(PatchEntryView{e.meta, e.key, e.value, e.kind});
  return v;
}

std::expected<PatchView, PatchError> decode_patch_view(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len > SYNC_PAYLOAD_LIMIT) return std::unexpected(PatchError::too_large(len, SYNC_PAYLOAD_LIMIT));
  // The header reads below use fixed offsets: magic at 0, version at 4, flags at 5, node id at 6
  // and count at 14, ending at byte 18.
  if (len < PATCH_HEADER_LEN) return std::unexpected(PatchError::truncated(PATCH_HEADER_LEN, len));
  const std::uint8_t* b = bytes.data();
  if (const std::uint32_t magic = get_u32(b); magic != PATCH_MAGIC)
    return std::unexpected(PatchError::invalid_magic(PATCH_MAGIC, magic));
  if (b[4] != PATCH_VERSION) return std::unexpected(PatchError::unsupported_version(b[4]));
  if (b[5] > 1) return std::unexpected(PatchError::unsupported_flags(b[5]));
  const bool crdt = b[5] == 1;
  const std::size_t header = entry_header_len(crdt);
  const std::uint32_t count = get_u32(b + 14);
  // Even an entry with empty key and value takes a full header, which caps the believable count. A
  // plain payload of 46 bytes leaves 28 after the patch header, so at most 28 / 7 = 4 entries; a
  // count of 5 is refused before memory is reserved for it. The length check above keeps the
  // subtraction from wrapping.
  const std::uint32_t fit = std::min<std::uint32_t>(MAX_SYNC_ENTRIES, static_cast<std::uint32_t>((len - 18) / header));
  if (count > fit) return std::unexpected(PatchError::invalid_entry_count(count, fit));

  PatchView patch;
  patch.node_id = get_u64_be(b + 6);
  patch.crdt = crdt;
  try {
    // The loop adds at most `count` entries, so the list never grows again after this.
    patch.entries.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PatchError::reserve_failed(count));
  }
  std::size_t pos = PATCH_HEADER_LEN;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The count bound assumed empty entries, so this can still fail. With 46 bytes and 4 plain
    // entries, a 3-byte key in the first puts the fourth header at 42, and 42 + 7 passes the end.
    if (pos + header > len) return std::unexpected(PatchError::truncated(pos + header, len));
    const std::uint8_t* h = b + pos;
    const std::uint16_t key_len = get_u16(h);
    const std::uint32_t value_len = get_u32(h + 2);
    if (h[6] > 1) return std::unexpected(PatchError::invalid_entry_kind(h[6]));
    if (key_len > SYNC_KEY_LIMIT)
      return std::unexpected(
          PatchError::invalid_entry(i, fmt::format("key is {} bytes, maximum is {}", key_len, SYNC_KEY_LIMIT)));
    if (value_len > SYNC_VALUE_LIMIT)
      return std::unexpected(PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, sync limit is {}", value_len, SYNC_VALUE_LIMIT)));
    PatchEntryView e;
    e.kind = static_cast<PatchEntryKind>(h[6]);
    if (crdt) e.meta = read_meta(h + 7);
    const std::size_t key_at = pos + header;
    const std::size_t end = key_at + key_len + value_len;
    // Must precede the subspan calls, whose behaviour is undefined for ranges outside `bytes`.
    if (end > len) return std::unexpected(PatchError::truncated(end, len));
    e.key = bytes.subspan(key_at, key_len);
    e.value = bytes.subspan(key_at + key_len, value_len);
    patch.entries.push_back(e);
    pos = end;
  }
  // The entries must fill the payload exactly.
  if (pos < len) return std::unexpected(PatchError::trailing_bytes(pos, len));
  // Adds the content rules the loop does not look at, such as a plain tombstone with a value or a
  // CRDT record that disagrees with its entry header.
  if (auto ok = validate_patch(patch); !ok) return std::unexpected(ok.error());
  return patch;
}

// Copies only after the whole payload was accepted, so rejected input costs no buffer per entry.
PatchResult decode_patch(std::span<const std::uint8_t> bytes) {
  auto view = decode_patch_view(bytes);
  if (!view) return std::unexpected(view.error());
  return copy_of(*view);
}

Patch copy_of(const PatchView& view) {
  Patch patch;
  patch.node_id = view.node_id;
  patch.crdt = view.crdt;
  patch.entries.reserve(view.entries.size());
  for (const PatchEntryView& e : view.entries)
    patch.entries.push_back(PatchEntry{e.meta, {e.key.begin(), e.key.end()}, {e.value.begin(), e.value.end()}, e.kind});
  return patch;
}

// A plain Put with a 3-byte key and 5-byte value gives 18 + 7 + 3 + 5 = 33. In a CRDT patch the
// value is a 29-byte record, giving 18 + 27 + 3 + 29 = 77. The saturated result makes send_patch
// fail its limit check instead of allocating a wrapped, small size.
std::uint64_t patch_encoded_size(const Patch& patch) noexcept {
  std::uint64_t size = PATCH_HEADER_LEN;
  const std::uint64_t header = entry_header_len(patch.crdt);
  for (const PatchEntry& e : patch.entries)
    if (__builtin_add_overflow(size, header, &size) || __builtin_add_overflow(size, e.key.size(), &size) ||
        __builtin_add_overflow(size, e.value.size(), &size))
      return std::numeric_limits<std::uint64_t>::max();
  return size;
}

// The writer is given only a start pointer, so `exact_size` must be patch_encoded_size of this
// same patch. Too small a size would let it write past the buffer; too large a one leaves zero
// bytes at the end, which the decoder refuses as trailing.
std::expected<std::vector<std::uint8_t>, PatchError> encode_patch(const Patch& patch, std::size_t exact_size) {
  std::vector<std::uint8_t> out;
  try {
    out.resize(exact_size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PatchError::reserve_failed(patch.entries.size()));
  }
  WireWriter w{out.data()};
  w.u32(PATCH_MAGIC);
  w.u8(PATCH_VERSION);
  w.u8(patch.crdt ? 1 : 0);
  w.u64_be(patch.node_id);
  w.u32(static_cast<std::uint32_t>(patch.entries.size()));
  for (const PatchEntry& e : patch.entries) {
    // The narrowing relies on earlier validation: a 65,536-byte key would be written with length
    // 0.
    w.u16(static_cast<std::uint16_t>(e.key.size()));
    w.u32(static_cast<std::uint32_t>(e.value.size()));
    w.u8(static_cast<std::uint8_t>(e.kind));
    // A validated CRDT patch has metadata in each entry; the default merely keeps the header at
    // the 27 bytes already counted in the size.
    if (patch.crdt) write_meta(w, e.meta.value_or(CrdtMeta{}));
    w.bytes(e.key.data(), e.key.size());
    w.bytes(e.value.data(), e.value.size());
  }
  return out;
}

Patch patch_from_diff_entries(std::vector<DiffEntry> entries, std::uint64_t node_id) {
  Patch patch;
  patch.node_id = node_id;
  patch.entries.reserve(entries.size());
  for (DiffEntry& d : entries) {
    PatchEntry e;
    e.key = std::move(d.key);
    // The value of a deletion is dropped because the validator refuses a plain tombstone that
    // carries one. Inline and overflow values both become Puts.
    if (d.value_type == 2) {
      e.kind = PatchEntryKind::Tombstone;
    } else {
      e.kind = PatchEntryKind::Put;
      e.value = std::move(d.value);
    }
    patch.entries.push_back(std::move(e));
  }
  return patch;
}

SyncResult<SyncMessage::PatchAck> send_patch(SyncTransport& transport, const Patch& patch) {
  auto encoded = [&]() -> std::expected<std::vector<std::uint8_t>, PatchError> {
    // Validation comes first because encoding narrows the lengths, and the size check comes before
    // the buffer is allocated.
    if (auto ok = validate_patch(patch); !ok) return std::unexpected(ok.error());
    const std::uint64_t size = patch_encoded_size(patch);
    if (size > SYNC_PAYLOAD_LIMIT) return std::unexpected(PatchError::too_large(size, SYNC_PAYLOAD_LIMIT));
    return encode_patch(patch, static_cast<std::size_t>(size));
  }();
  // The error is rewrapped as a failed PatchResult, so report_patch_error takes its failure path
  // and `.error()` is valid.
  if (!encoded) return std::unexpected(report_patch_error(std::unexpected(encoded.error()), transport).error());

  if (auto ok = transport.send(SyncMessage::PatchData{std::move(*encoded)}); !ok) return std::unexpected(ok.error());
  return await_ack(transport);
}

// `frame` must already include the message tag and length. It points into the writer's buffer, so
// the PatchWriter must live until the send returns.
SyncResult<SyncMessage::PatchAck> send_patch_frame(SyncTransport& transport, std::span<const std::uint8_t> frame) {
  if (auto ok = transport.send_frame(frame); !ok) return std::unexpected(ok.error());
  return await_ack(transport);
}

namespace {
// One tag byte and a 4-byte payload length.
constexpr std::size_t kFrameHeader = 5;
constexpr std::uint8_t kPatchDataTag = 6;
}  // namespace

// Starts at 5 + 18 = 23, leaving a gap for both headers, whose length and count are known only in
// finish.
PatchWriter::PatchWriter(std::uint64_t node_id) : size_(kFrameHeader + PATCH_HEADER_LEN), node_id_(node_id) {}

core::DbStatus PatchWriter::put(std::span<const std::uint8_t> key, std::uint8_t value_type,
                                std::span<const std::uint8_t> value) {
  // The largest message is reserved at the first entry: its pages are only
  // backed once written, and the entries never move.
  if (!buf_) {
    buf_.reset(new (std::nothrow) std::uint8_t[SYNC_MESSAGE_LIMIT]);
    if (!buf_) return core::fail(core::DbError::io(core::io_error_out_of_memory("sync patch buffer")));
  }
  const bool tombstone = value_type == 2;
  const std::size_t value_len = tombstone ? 0 : value.size();
  const std::size_t end = size_ + kPlainEntryHeader + key.size() + value_len;
  // Checked before anything is written, so a refused entry leaves the size and count as they were.
  // The text subtracts the frame header to report the payload size.
  if (end > SYNC_MESSAGE_LIMIT)
    return core::fail(core::DbError::sync(
        fmt::format("serialized patch is {} bytes, sync payload limit is {}", end - kFrameHeader, SYNC_PAYLOAD_LIMIT)));
  WireWriter w{buf_.get() + size_};
  w.u16(static_cast<std::uint16_t>(key.size()));
  w.u32(static_cast<std::uint32_t>(value_len));
  w.u8(static_cast<std::uint8_t>(tombstone ? PatchEntryKind::Tombstone : PatchEntryKind::Put));
  w.bytes(key.data(), key.size());
  w.bytes(value.data(), value_len);
  size_ = static_cast<std::size_t>(w.p - buf_.get());
  ++count_;
  return {};
}

core::DbResult<std::span<const std::uint8_t>> PatchWriter::finish() {
  if (!buf_) {
    // An empty patch still travels (it creates the table on the peer).
    buf_.reset(new (std::nothrow) std::uint8_t[kFrameHeader + PATCH_HEADER_LEN]);
    if (!buf_) return core::fail(core::DbError::io(core::io_error_out_of_memory("sync patch buffer")));
  }
  // Goes back to offset 0 and fills the gap without touching the entries. After one Put with a
  // 3-byte key and 5-byte value, size_ is 23 + 15 = 38 and the length field holds 33.
  WireWriter w{buf_.get()};
  w.u8(kPatchDataTag);
  w.u32(static_cast<std::uint32_t>(size_ - kFrameHeader));
  w.u32(PATCH_MAGIC);
  w.u8(PATCH_VERSION);
  // No CRDT flag: put lays out 7-byte entry headers, which a decoder would misread under flag 1.
  w.u8(0);
  w.u64_be(node_id_);
  w.u32(count_);
  return std::span<const std::uint8_t>(buf_.get(), size_);
}

SyncResult<Patch> report_patch_error(PatchResult result, SyncTransport& transport) {
  if (result) return std::move(*result);
  return report_patch_failure(std::move(result.error()), transport);
}

std::unexpected<SyncError> report_patch_failure(PatchError error, SyncTransport& transport) {
  // The text has to be taken before the next line moves the error away.
  send_error_text(transport, error.text());
  return sync_fail(SyncError::patch(std::move(error)));
}

std::vector<std::uint8_t> encode_crdt_value(PatchEntryKind kind, const CrdtMeta& meta,
                                            std::span<const std::uint8_t> data) {
  const bool put = kind == PatchEntryKind::Put;
  // A Put with 5 bytes of data takes 24 + 5 = 29 bytes. The result passes crdt_entry_problem when
  // its entry carries the same kind and metadata.
  std::vector<std::uint8_t> out(CRDT_RECORD_HEADER_LEN + (put ? data.size() : 0));
  WireWriter w{out.data()};
  w.u8(static_cast<std::uint8_t>(kind));
  w.u8(0), w.u8(0), w.u8(0);
  write_meta(w, meta);
  if (put) w.bytes(data.data(), data.size());
  return out;
}

}  // namespace quorvel::sync
