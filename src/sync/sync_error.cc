/*
 * Renders replication failures as text and converts a SyncError into the storage layer's DbError.
 * A SyncError's text puts a short prefix before the text of the error it wraps, so a protocol or
 * patch failure reads as one line from the outside in. The two conversions at the end differ in
 * what they unwrap: both keep a transport I/O error as it is, but only db_error_from_sync_error
 * hands back a wrapped database error unchanged.
 */
#include "sync/sync_error.h"

#include <fmt/format.h>

namespace quorvel::sync {

// The meaning of a_ and b_ depends on the kind and follows the argument order of the factory:
// truncated("header", 8, 3) reads "header: expected at least 8 bytes, got 3", while the two size
// limits put the actual size first.
std::string ProtocolError::text() const {
  switch (kind_) {
    case Kind::Truncated: return fmt::format("{}: expected at least {} bytes, got {}", context_, a_, b_);
    case Kind::UnknownMessageType: return fmt::format("unknown message type: {}", a_);
    case Kind::CountExceedsPresent: return fmt::format("{}: count {} exceeds the {} entries present", context_, a_, b_);
    case Kind::ReserveFailed: return fmt::format("{}: unable to reserve capacity for {} items", context_, a_);
    case Kind::LengthOverflow: return fmt::format("{}: length arithmetic overflow", context_);
    case Kind::LengthMismatch: return fmt::format("{}: expected exactly {} bytes, got {}", context_, a_, b_);
    case Kind::InvalidPageType: return fmt::format("invalid page type in page digest: {}", a_);
    case Kind::InvalidValueType: return fmt::format("invalid value type in diff entry: {}", a_);
    case Kind::MessageTooLarge: return fmt::format("sync message is {} bytes, maximum is {}", a_, b_);
    case Kind::ValueTooLarge:
      return fmt::format("sync value is {} bytes, maximum is {}; streaming sync is required", a_, b_);
    case Kind::InvalidLength: return fmt::format("{} length {} is invalid; maximum is {}", context_, a_, b_);
    case Kind::InvalidBool: return fmt::format("{}: invalid boolean byte {}", context_, a_);
  }
  return {};
}

std::string PatchError::text() const {
  switch (kind_) {
    // The width of 10 counts the 0x prefix, so the value 1 prints as 0x00000001 with all eight
    // digits.
    case Kind::InvalidMagic: return fmt::format("invalid patch magic: expected {:#010x}, got {:#010x}", a_, b_);
    case Kind::UnsupportedVersion: return fmt::format("unsupported patch version: {}", a_);
    case Kind::Truncated: return fmt::format("patch data truncated: expected at least {} bytes, got {}", a_, b_);
    case Kind::InvalidEntryKind: return fmt::format("invalid entry kind: {}", a_);
    case Kind::UnsupportedFlags: return fmt::format("unsupported patch flags: {:#04x}", a_);
    case Kind::InvalidEntryCount: return fmt::format("invalid patch entry count {}: maximum is {}", a_, b_);
    case Kind::ReserveFailed: return fmt::format("unable to reserve storage for {} patch entries", a_);
    case Kind::InvalidEntry: return fmt::format("invalid patch entry {}: {}", a_, reason_);
    case Kind::InvalidCrdtEntry: return fmt::format("invalid CRDT patch entry {}: {}", a_, reason_);
    case Kind::TooLarge: return fmt::format("serialized patch is {} bytes, sync payload limit is {}", a_, b_);
    // The arguments are swapped because the factory stores the end first: trailing_bytes(40, 44)
    // reads "patch has 44 bytes, but entries end at 40".
    case Kind::TrailingBytes: return fmt::format("patch has {} bytes, but entries end at {}", b_, a_);
  }
  return {};
}

std::string SyncError::text() const {
  switch (kind_) {
    // The dereferences in this switch have no null check: the constructor is private and each
    // factory pairs its kind with the matching payload type. A new kind must keep that pairing.
    case Kind::Io: return "transport I/O error: " + io_error()->text();
    case Kind::Protocol: return "protocol error: " + protocol_error()->text();
    case Kind::UnexpectedMessage: {
      const auto& p = std::get<std::pair<std::string, std::string>>(payload_);
      return fmt::format("unexpected message: expected {}, got {}", p.first, p.second);
    }
    case Kind::Remote: return "remote error: " + *message();
    case Kind::Closed: return "transport closed";
    case Kind::Database: return "database error: " + db_error()->text();
    case Kind::Patch: return "patch error: " + patch_error()->text();
    case Kind::Handshake: return "handshake failed: " + *message();
  }
  return {};
}

// A sync failure travels without its "sync error: " prefix: the peer shows
// it as a remote error inside its own sync error, so the prefix would repeat.
std::string db_error_text(const core::DbError& e) {
  if (e.is(core::DbError::Kind::Sync)) return e.text_field();
  return e.text();
}

// A wrapped database error is not unwrapped here: it becomes an Other I/O error whose text starts
// with "database error: ".
core::DbError sync_error_to_db_error(SyncError e) {
  if (const core::IoError* io = e.io_error()) return core::DbError::io(*io);
  return core::DbError::io_message(core::IoErrorKind::Other, e.text());
}

core::DbError db_error_from_sync_error(SyncError e) {
  if (const core::IoError* io = e.io_error()) return core::DbError::io(*io);
  // A storage failure of this side keeps its own text (and kind): wrapped,
  // a sync refusal would read "sync error: database error: sync error: ...".
  if (const core::DbError* db = e.db_error()) return *db;
  return core::DbError::sync(e.text());
}

}  // namespace quorvel::sync
