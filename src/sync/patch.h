#pragma once
// Patches: the key/value writes and deletions replication ships for one
// named table, their byte layout (the PatchData payload), the validator, the
// conversion from diff entries and the exchange that sends one. Also the
// CRDT value record, the stored form of a value in CRDT mode.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/db_error.h"
#include "sync/message.h"
#include "sync/sync_error.h"

namespace quorvel::sync {

class SyncTransport;

inline constexpr std::uint32_t PATCH_MAGIC = 0x53594E43;  // "CNYS" on the wire
inline constexpr std::uint8_t PATCH_VERSION = 2;
inline constexpr std::size_t PATCH_HEADER_LEN = 18;
inline constexpr std::size_t SYNC_DIFF_LIMIT = SYNC_PAYLOAD_LIMIT - PATCH_HEADER_LEN;
// The largest value the storage layer accepts.
inline constexpr std::size_t STORAGE_VALUE_MAX = 1'073'741'824;
inline constexpr std::size_t CRDT_RECORD_HEADER_LEN = 24;

enum class PatchEntryKind : std::uint8_t { Put = 0, Tombstone = 1 };
const char* patch_entry_kind_name(PatchEntryKind k) noexcept;

// A version triple, ordered by time (signed), counter (signed), node.
struct CrdtMeta {
  std::int64_t time = 0;
  std::int32_t counter = 0;
  std::uint64_t node = 0;
  auto operator<=>(const CrdtMeta&) const = default;
};

struct PatchEntry {
  std::optional<CrdtMeta> meta;  // present exactly in a CRDT patch
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  PatchEntryKind kind = PatchEntryKind::Put;
  bool operator==(const PatchEntry&) const = default;
};

struct Patch {
  std::vector<PatchEntry> entries;  // in production order; nothing sorts them
  std::uint64_t node_id = 0;        // the producing database's sync node id
  bool crdt = false;
  bool operator==(const Patch&) const = default;
};

// A patch read in place: keys and values point into the bytes it was
// decoded from (or into the Patch it views), so reading one costs no buffer
// per entry.
struct PatchEntryView {
  std::optional<CrdtMeta> meta;
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
  PatchEntryKind kind = PatchEntryKind::Put;
};

struct PatchView {
  std::vector<PatchEntryView> entries;
  std::uint64_t node_id = 0;
  bool crdt = false;
};

using PatchResult = std::expected<Patch, PatchError>;
using PatchStatus = std::expected<void, PatchError>;

// Decodes and validates a PatchData payload.
PatchResult decode_patch(std::span<const std::uint8_t> bytes);
// The same checks, the entries left in `bytes`, which must outlive the view.
std::expected<PatchView, PatchError> decode_patch_view(std::span<const std::uint8_t> bytes);
PatchView view_of(const Patch& patch);
// A patch holding its own copy of the entries `view` points at.
Patch copy_of(const PatchView& view);
PatchStatus validate_patch(const Patch& patch);
PatchStatus validate_patch(const PatchView& patch);
// Serialised size of a patch; an overflow reads as the largest value.
std::uint64_t patch_encoded_size(const Patch& patch) noexcept;
// For a validated patch and its exact size.
std::expected<std::vector<std::uint8_t>, PatchError> encode_patch(const Patch& patch, std::size_t exact_size);

// A plain patch from the diff's entries, in their order: deletions become
// Tombstones with no value, the rest Puts.
Patch patch_from_diff_entries(std::vector<DiffEntry> entries, std::uint64_t node_id);

// Validates, encodes and sends the patch, then waits for the PatchAck. A
// patch that fails here is reported to the peer as an Error before the call
// fails with it.
SyncResult<SyncMessage::PatchAck> send_patch(SyncTransport& transport, const Patch& patch);

// Where a walk puts the local entries it ships, in order, once they have
// passed the diff's bounds. `value_type` is that of a diff entry (0 inline,
// 1 overflow value given whole, 2 deletion with no value).
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual core::DbStatus put(std::span<const std::uint8_t> key, std::uint8_t value_type,
                             std::span<const std::uint8_t> value) = 0;
};

// Builds the PatchData message of a plain patch entry by entry, straight in
// its wire form (message frame, patch header, entries): no buffer per entry
// and no copy between the diff and the socket. Entries that passed the
// diff's bounds always fit: those count the larger CRDT entry header.
class PatchWriter final : public EntrySink {
 public:
  explicit PatchWriter(std::uint64_t node_id);
  core::DbStatus put(std::span<const std::uint8_t> key, std::uint8_t value_type,
                     std::span<const std::uint8_t> value) override;
  std::uint32_t count() const noexcept { return count_; }
  // The whole message, held by the writer; it takes no more entries after it.
  core::DbResult<std::span<const std::uint8_t>> finish();

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;
  std::uint32_t count_ = 0;
  std::uint64_t node_id_ = 0;
};

// Sends a finished PatchWriter message and waits for the PatchAck, as
// send_patch does after encoding.
SyncResult<SyncMessage::PatchAck> send_patch_frame(SyncTransport& transport, std::span<const std::uint8_t> frame);

// A received patch's decoding result: a failure is told to the peer and
// becomes the Patch variant of SyncError.
SyncResult<Patch> report_patch_error(PatchResult result, SyncTransport& transport);
// The same for a failure alone: the peer gets the text, the caller the error.
std::unexpected<SyncError> report_patch_failure(PatchError error, SyncTransport& transport);

// Kind, three zero bytes, time, counter and node big-endian, then the data
// of a Put. A Tombstone record is 24 bytes whatever `data` holds.
std::vector<std::uint8_t> encode_crdt_value(PatchEntryKind kind, const CrdtMeta& meta,
                                            std::span<const std::uint8_t> data);

}  // namespace quorvel::sync
