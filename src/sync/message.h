#pragma once
// The sixteen replication messages and their wire codec. A message on the
// wire is a 5-byte frame header (tag, u32 payload length) and its payload;
// integers are little-endian except the node ids of Hello and HelloAck.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sync/sync_error.h"

namespace quorvel::sync {

inline constexpr std::size_t SYNC_MESSAGE_LIMIT = 67'108'864;
inline constexpr std::size_t SYNC_PAYLOAD_LIMIT = SYNC_MESSAGE_LIMIT - 5;
inline constexpr std::size_t SYNC_VALUE_LIMIT = 67'106'766;
inline constexpr std::size_t MAX_SYNC_ENTRIES = 1'000'000;
inline constexpr std::size_t MAX_PAGE_DIGEST_CHILDREN = 1013;
// Longest table name (1..=2048) and diff-entry key (0..=2048).
inline constexpr std::size_t SYNC_NAME_LIMIT = 2048;
inline constexpr std::size_t SYNC_KEY_LIMIT = 2048;

using RootHash = std::array<std::uint8_t, 28>;

// One page of a table's tree as the responder serves it to the diff.
struct PageDigest {
  std::uint32_t page_id = 0;
  std::uint16_t page_type = 0;  // 1 branch, 2 leaf, 3 and 4 other kinds
  RootHash hash{};
  std::vector<std::uint32_t> children;
  bool operator==(const PageDigest&) const = default;
};

// One leaf entry: value type 0 inline value, 1 overflow value sent in full,
// 2 deletion (empty value).
struct DiffEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  std::uint8_t value_type = 0;
  bool operator==(const DiffEntry&) const = default;
};

// A named table as advertised: name bytes (not necessarily UTF-8), its root
// page and root hash.
struct TableInfo {
  std::string name;
  std::uint32_t root_page = 0;
  RootHash root_hash{};
  bool operator==(const TableInfo&) const = default;
};

struct SyncMessage {
  struct Hello {
    std::uint64_t node_id = 0;
    std::uint32_t root_page = 0;
    RootHash root_hash{};
    bool crdt_aware = false;
    bool operator==(const Hello&) const = default;
  };
  struct HelloAck {
    std::uint64_t node_id = 0;
    std::uint32_t root_page = 0;
    RootHash root_hash{};
    bool in_sync = false;
    bool crdt_aware = false;
    bool operator==(const HelloAck&) const = default;
  };
  struct DigestRequest {
    std::vector<std::uint32_t> page_ids;
    bool operator==(const DigestRequest&) const = default;
  };
  struct DigestResponse {
    std::vector<PageDigest> digests;
    bool operator==(const DigestResponse&) const = default;
  };
  struct EntriesRequest {
    std::vector<std::uint32_t> page_ids;
    bool operator==(const EntriesRequest&) const = default;
  };
  struct EntriesResponse {
    std::vector<DiffEntry> entries;
    bool operator==(const EntriesResponse&) const = default;
  };
  struct PatchData {
    std::vector<std::uint8_t> bytes;  // an encoded patch, carried unchanged
    bool operator==(const PatchData&) const = default;
  };
  struct PatchAck {
    std::uint64_t applied = 0;
    std::uint64_t kept = 0;
    std::uint64_t unchanged = 0;
    bool operator==(const PatchAck&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct PullRequest {
    bool operator==(const PullRequest&) const = default;
  };
  struct PullResponse {
    std::uint32_t root_page = 0;
    RootHash root_hash{};
    bool operator==(const PullResponse&) const = default;
  };
  struct TableListRequest {
    bool crdt_aware = false;
    bool operator==(const TableListRequest&) const = default;
  };
  struct TableListResponse {
    std::vector<TableInfo> tables;
    bool operator==(const TableListResponse&) const = default;
  };
  struct TableSyncBegin {
    std::string name;
    std::uint32_t root_page = 0;
    RootHash root_hash{};
    bool operator==(const TableSyncBegin&) const = default;
  };
  struct TableSyncEnd {
    std::string name;
    bool operator==(const TableSyncEnd&) const = default;
  };

  // Alternatives in variant order; the index is the variant number.
  using Body = std::variant<Hello, HelloAck, DigestRequest, DigestResponse, EntriesRequest, EntriesResponse, PatchData,
                            PatchAck, Done, Error, PullRequest, PullResponse, TableListRequest, TableListResponse,
                            TableSyncBegin, TableSyncEnd>;
  Body body;

  SyncMessage() = default;
  template <class T>
    requires std::is_constructible_v<Body, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, SyncMessage>)
  SyncMessage(T&& v) : body(std::forward<T>(v)) {}  // NOLINT: any alternative is a message

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(body);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&body);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&body);
  }

  // "Hello", "HelloAck", ... as used in "unexpected message" texts.
  const char* kind_name() const noexcept;
  static const char* kind_name(std::size_t variant) noexcept;
  std::uint8_t tag() const noexcept;

  bool operator==(const SyncMessage&) const = default;
};

// The message as one frame of exactly its encoded size.
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_message(const SyncMessage& message);
// `bytes` must be exactly one frame.
std::expected<SyncMessage, ProtocolError> decode_message(std::span<const std::uint8_t> bytes);
// The payload of `frame` when it is a well-formed PatchData frame (whose
// payload the codec takes unchecked), so a patch can be read in place.
std::optional<std::span<const std::uint8_t>> patch_payload(std::span<const std::uint8_t> frame) noexcept;
// The same for an EntriesResponse frame, whose payload `read_entries` reads.
std::optional<std::span<const std::uint8_t>> entries_payload(std::span<const std::uint8_t> frame) noexcept;

// Reads an EntriesResponse payload in place with the decoder's checks,
// handing each entry over as it goes.
using EntryVisitor = std::function<void(std::span<const std::uint8_t> key, std::uint8_t value_type,
                                        std::span<const std::uint8_t> value)>;
std::expected<void, ProtocolError> read_entries(std::span<const std::uint8_t> payload, const EntryVisitor& each);

// The message frame of an EntriesResponse of `count` entries whose payload
// (count field included) is `payload_size` bytes: the first 9 bytes are
// written, the caller writes each entry after them (u16 key length, u32 value
// length, value type, key, value).
std::vector<std::uint8_t> entries_frame_head(std::uint32_t count, std::size_t payload_size);

}  // namespace quorvel::sync
