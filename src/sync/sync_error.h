#pragma once
// Replication's three error types: SyncError for every step that talks to
// the peer, ProtocolError for the message codec and PatchError for the patch
// codec and validator. Their texts travel to the peer and to the user.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/db_error.h"

namespace quorvel::sync {

class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    Truncated,
    UnknownMessageType,
    CountExceedsPresent,
    ReserveFailed,
    LengthOverflow,
    LengthMismatch,
    InvalidPageType,
    InvalidValueType,
    MessageTooLarge,
    ValueTooLarge,
    InvalidLength,
    InvalidBool,
  };

  // Contexts are fixed texts of the codec, never built at run time.
  static ProtocolError truncated(std::string_view context, std::uint64_t expected, std::uint64_t got) {
    return {Kind::Truncated, context, expected, got};
  }
  static ProtocolError unknown_message_type(std::uint8_t tag) { return {Kind::UnknownMessageType, {}, tag, 0}; }
  static ProtocolError count_exceeds_present(std::string_view context, std::uint64_t count, std::uint64_t present) {
    return {Kind::CountExceedsPresent, context, count, present};
  }
  static ProtocolError reserve_failed(std::string_view context, std::uint64_t items) {
    return {Kind::ReserveFailed, context, items, 0};
  }
  static ProtocolError length_overflow(std::string_view context) { return {Kind::LengthOverflow, context, 0, 0}; }
  static ProtocolError length_mismatch(std::string_view context, std::uint64_t expected, std::uint64_t got) {
    return {Kind::LengthMismatch, context, expected, got};
  }
  static ProtocolError invalid_page_type(std::uint16_t type) { return {Kind::InvalidPageType, {}, type, 0}; }
  static ProtocolError invalid_value_type(std::uint8_t type) { return {Kind::InvalidValueType, {}, type, 0}; }
  static ProtocolError message_too_large(std::uint64_t size, std::uint64_t maximum) {
    return {Kind::MessageTooLarge, {}, size, maximum};
  }
  static ProtocolError value_too_large(std::uint64_t size, std::uint64_t maximum) {
    return {Kind::ValueTooLarge, {}, size, maximum};
  }
  static ProtocolError invalid_length(std::string_view context, std::uint64_t length, std::uint64_t maximum) {
    return {Kind::InvalidLength, context, length, maximum};
  }
  static ProtocolError invalid_bool(std::string_view context, std::uint8_t byte) {
    return {Kind::InvalidBool, context, byte, 0};
  }

  Kind kind() const noexcept { return kind_; }
  std::string_view context() const noexcept { return context_; }
  // The numbers in the order of the variant's fields.
  std::uint64_t field(int i) const noexcept { return i == 0 ? a_ : b_; }
  std::string text() const;
  bool operator==(const ProtocolError&) const = default;

 private:
  ProtocolError(Kind k, std::string_view c, std::uint64_t a, std::uint64_t b) : kind_(k), context_(c), a_(a), b_(b) {}
  Kind kind_;
  std::string_view context_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

class PatchError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMagic,
    UnsupportedVersion,
    Truncated,
    InvalidEntryKind,
    UnsupportedFlags,
    InvalidEntryCount,
    ReserveFailed,
    InvalidEntry,
    InvalidCrdtEntry,
    TooLarge,
    TrailingBytes,
  };

  static PatchError invalid_magic(std::uint32_t expected, std::uint32_t found) {
    return {Kind::InvalidMagic, expected, found};
  }
  static PatchError unsupported_version(std::uint8_t v) { return {Kind::UnsupportedVersion, v, 0}; }
  static PatchError truncated(std::uint64_t needed, std::uint64_t available) {
    return {Kind::Truncated, needed, available};
  }
  static PatchError invalid_entry_kind(std::uint8_t b) { return {Kind::InvalidEntryKind, b, 0}; }
  static PatchError unsupported_flags(std::uint8_t b) { return {Kind::UnsupportedFlags, b, 0}; }
  static PatchError invalid_entry_count(std::uint64_t count, std::uint64_t maximum) {
    return {Kind::InvalidEntryCount, count, maximum};
  }
  static PatchError reserve_failed(std::uint64_t count) { return {Kind::ReserveFailed, count, 0}; }
  static PatchError invalid_entry(std::uint64_t index, std::string reason) {
    return {Kind::InvalidEntry, index, 0, std::move(reason)};
  }
  static PatchError invalid_crdt_entry(std::uint64_t index, std::string reason) {
    return {Kind::InvalidCrdtEntry, index, 0, std::move(reason)};
  }
  static PatchError too_large(std::uint64_t size, std::uint64_t limit) { return {Kind::TooLarge, size, limit}; }
  static PatchError trailing_bytes(std::uint64_t end, std::uint64_t total) {
    return {Kind::TrailingBytes, end, total};
  }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t field(int i) const noexcept { return i == 0 ? a_ : b_; }
  const std::string& reason() const noexcept { return reason_; }
  std::string text() const;
  bool operator==(const PatchError&) const = default;

 private:
  PatchError(Kind k, std::uint64_t a, std::uint64_t b, std::string r = {})
      : kind_(k), a_(a), b_(b), reason_(std::move(r)) {}
  Kind kind_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::string reason_;
};

class SyncError {
 public:
  enum class Kind : std::uint8_t { Io, Protocol, UnexpectedMessage, Remote, Closed, Database, Patch, Handshake };

  static SyncError io(core::IoError e) { return SyncError(Kind::Io, std::move(e)); }
  static SyncError protocol(ProtocolError e) { return SyncError(Kind::Protocol, std::move(e)); }
  static SyncError unexpected_message(std::string expected, std::string got) {
    return SyncError(Kind::UnexpectedMessage, std::pair{std::move(expected), std::move(got)});
  }
  static SyncError remote(std::string text) { return SyncError(Kind::Remote, std::move(text)); }
  static SyncError closed() { return SyncError(Kind::Closed, std::monostate{}); }
  static SyncError database(core::DbError e) { return SyncError(Kind::Database, std::move(e)); }
  static SyncError patch(PatchError e) { return SyncError(Kind::Patch, std::move(e)); }
  static SyncError handshake(std::string text) { return SyncError(Kind::Handshake, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  const core::IoError* io_error() const noexcept { return std::get_if<core::IoError>(&payload_); }
  const ProtocolError* protocol_error() const noexcept { return std::get_if<ProtocolError>(&payload_); }
  const PatchError* patch_error() const noexcept { return std::get_if<PatchError>(&payload_); }
  const core::DbError* db_error() const noexcept { return std::get_if<core::DbError>(&payload_); }
  // The peer's text (Remote) or the failure's text (Handshake).
  const std::string* message() const noexcept { return std::get_if<std::string>(&payload_); }
  std::string text() const;

 private:
  using Payload = std::variant<std::monostate, core::IoError, ProtocolError, PatchError, core::DbError, std::string,
                               std::pair<std::string, std::string>>;
  SyncError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;
using SyncStatus = std::expected<void, SyncError>;

inline std::unexpected<SyncError> sync_fail(SyncError e) { return std::unexpected<SyncError>(std::move(e)); }

// The storage error's text, as the responder sends it in place of a result.
std::string db_error_text(const core::DbError& e);

// A SyncError met by a storage-side step that talks to the peer (the diff):
// the storage Io variant (kind Other) holding the SyncError's full text.
core::DbError sync_error_to_db_error(SyncError e);

// What the shell reports for a failed session: a transport I/O error stays
// the storage Io variant with the same I/O error; any other failure becomes
// the storage Sync variant holding the SyncError's text.
core::DbError db_error_from_sync_error(SyncError e);

}  // namespace quorvel::sync
