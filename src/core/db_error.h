#pragma once
// The storage-level error: one value of a fixed list of 46 variants. Upper
// layers classify storage errors by variant, so the order and the texts are
// part of the engine's interface.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/ids.h"

namespace quorvel::core {

enum class IoErrorKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  OutOfMemory,
  WriteZero,
  Interrupted,
  StorageFull,
};

// An operating-system I/O failure, or a format/parameter problem reported as one.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_errno = 0;     // non-zero for a system error
  std::string message;  // description; for errno errors the system's description

  // A system error reads as its description followed by "(os error N)";
  // an error made from a message reads as the message alone.
  std::string text() const;
  std::string debug() const;
};

IoError io_error_from_errno(int err);
IoError io_error_from_string(IoErrorKind kind, std::string message);
IoError io_error_out_of_memory(std::string report);

class DbError {
 public:
  enum class Kind : std::uint8_t {
    PageTampered,
    BadPassphrase,
    DatabaseLocked,
    KeyFileMismatch,
    TransactionTooLarge,
    PageIdExhausted,
    TxnIdExhausted,
    DatabaseCorrupted,
    SlotDowngradeDetected,
    LegacySlotWriteOnV1File,
    ChecksumMismatch,
    InvalidPageType,
    KeyTooLarge,
    ValueTooLarge,
    ReadBudgetExceeded,
    InvalidMagic,
    UnsupportedVersion,
    KeyFileIntegrity,
    InvalidKeyFileMagic,
    KeyUnwrapFailed,
    NoWriteTransaction,
    WriteTransactionActive,
    PageOutOfBounds,
    BufferPoolFull,
    UnsupportedCipher,
    UnsupportedKdf,
    FipsViolation,
    TableNotFound,
    TableAlreadyExists,
    NamedTableHashCollision,
    PassphraseRequired,
    Sync,
    Io,
    AuditFailureAfterOperation,
    DurabilityFailureAfterOperation,
    DurabilityAndAuditFailureAfterOperation,
    CorruptOverflowChain,
    RegionSealTampered,
    RegionStoreCorrupt,
    RegionKeysDisabled,
    RegionKeysRequireFile,
    Interrupted,
    TransactionFailed,
    ReopenRequired,
    RegionInUse,
    AtomInUse,
  };
  static constexpr int kVariantCount = 46;

  // Variants without fields.
  explicit DbError(Kind k) noexcept : kind_(k) {}

  static DbError page_tampered(PageId p) { return num(Kind::PageTampered, p); }
  static DbError slot_downgrade_detected() { return DbError(Kind::SlotDowngradeDetected); }
  static DbError legacy_slot_write_on_v1_file() { return DbError(Kind::LegacySlotWriteOnV1File); }
  static DbError key_file_integrity() { return DbError(Kind::KeyFileIntegrity); }
  static DbError invalid_key_file_magic() { return DbError(Kind::InvalidKeyFileMagic); }
  static DbError key_unwrap_failed() { return DbError(Kind::KeyUnwrapFailed); }
  static DbError no_write_transaction() { return DbError(Kind::NoWriteTransaction); }
  static DbError write_transaction_active() { return DbError(Kind::WriteTransactionActive); }
  static DbError buffer_pool_full() { return DbError(Kind::BufferPoolFull); }
  static DbError passphrase_required() { return DbError(Kind::PassphraseRequired); }
  static DbError region_seal_tampered() { return DbError(Kind::RegionSealTampered); }
  static DbError region_keys_disabled() { return DbError(Kind::RegionKeysDisabled); }
  static DbError region_keys_require_file() { return DbError(Kind::RegionKeysRequireFile); }
  static DbError bad_passphrase() { return DbError(Kind::BadPassphrase); }
  static DbError database_locked() { return DbError(Kind::DatabaseLocked); }
  static DbError key_file_mismatch() { return DbError(Kind::KeyFileMismatch); }
  static DbError transaction_too_large(std::uint64_t capacity) { return num(Kind::TransactionTooLarge, capacity); }
  static DbError page_id_exhausted() { return DbError(Kind::PageIdExhausted); }
  static DbError txn_id_exhausted() { return DbError(Kind::TxnIdExhausted); }
  static DbError database_corrupted() { return DbError(Kind::DatabaseCorrupted); }
  static DbError checksum_mismatch(PageId p) { return num(Kind::ChecksumMismatch, p); }
  static DbError invalid_page_type(std::uint16_t type, PageId p) { return num(Kind::InvalidPageType, type, p); }
  static DbError key_too_large(std::uint64_t size, std::uint64_t max) { return num(Kind::KeyTooLarge, size, max); }
  static DbError value_too_large(std::uint64_t size, std::uint64_t max) { return num(Kind::ValueTooLarge, size, max); }
  static DbError read_budget_exceeded(std::uint64_t size, std::uint64_t max_value, std::uint64_t remaining) {
    return num(Kind::ReadBudgetExceeded, size, max_value, remaining);
  }
  static DbError invalid_magic(std::uint32_t expected, std::uint32_t found) {
    return num(Kind::InvalidMagic, expected, found);
  }
  static DbError unsupported_version(std::uint32_t v) { return num(Kind::UnsupportedVersion, v); }
  static DbError page_out_of_bounds(PageId p) { return num(Kind::PageOutOfBounds, p); }
  static DbError unsupported_cipher(std::uint8_t id) { return num(Kind::UnsupportedCipher, id); }
  static DbError unsupported_kdf(std::uint8_t id) { return num(Kind::UnsupportedKdf, id); }
  static DbError fips_violation(std::string text) { return str(Kind::FipsViolation, std::move(text)); }
  static DbError table_not_found(std::string name) { return str(Kind::TableNotFound, std::move(name)); }
  static DbError table_already_exists(std::string name) { return str(Kind::TableAlreadyExists, std::move(name)); }
  static DbError named_table_hash_collision(std::uint32_t hash, std::string requested, std::string existing);
  static DbError sync(std::string text) { return str(Kind::Sync, std::move(text)); }
  static DbError io(IoError e);
  static DbError io_errno(int err) { return io(io_error_from_errno(err)); }
  static DbError io_message(IoErrorKind k, std::string msg) { return io(io_error_from_string(k, std::move(msg))); }
  static DbError audit_failure_after_operation(const char* operation, DbError source);
  static DbError durability_failure_after_operation(const char* operation, IoError source);
  static DbError durability_and_audit_failure_after_operation(const char* operation, IoError durability,
                                                              DbError audit);
  static DbError corrupt_overflow_chain(std::string detail) { return str(Kind::CorruptOverflowChain, std::move(detail)); }
  static DbError region_store_corrupt(std::string detail) { return str(Kind::RegionStoreCorrupt, std::move(detail)); }
  static DbError interrupted() { return DbError(Kind::Interrupted); }
  // `Interrupted` met by a later SQL statement of a transaction that a
  // cancelled change latched: its text says what happened and what to do;
  // with `rolled_back`, the refusal of the COMMIT that ended it.
  static DbError interrupted_earlier(bool rolled_back) { return num(Kind::Interrupted, rolled_back ? 2 : 1); }
  static DbError transaction_failed() { return DbError(Kind::TransactionFailed); }
  static DbError reopen_required() { return DbError(Kind::ReopenRequired); }
  static DbError region_in_use(std::uint64_t id) { return num(Kind::RegionInUse, id); }
  static DbError atom_in_use(std::uint64_t id) { return num(Kind::AtomInUse, id); }

  Kind kind() const noexcept { return kind_; }
  int variant_index() const noexcept { return static_cast<int>(kind_); }
  bool is(Kind k) const noexcept { return kind_ == k; }

  // Numeric fields in declared order (page id, sizes, codes, ids, hash).
  std::uint64_t field(int i) const noexcept { return n_[i]; }
  PageId page() const noexcept;  // for the variants that name a page
  // String field: the table name, detail, sync or FIPS text; `requested` for collisions.
  const std::string& text_field() const noexcept;
  const std::string& existing_name() const noexcept;  // collisions only
  const IoError* io_error() const noexcept;           // Io, and the durability part of 34/35
  const DbError* nested() const noexcept;             // source of 33, audit of 35
  const char* operation() const noexcept;             // 33-35

  // The same error naming the file it was found in: `what` is the kind of file ("audit log"), and the text
  // gains " (audit log '/path')". Kind, fields and debug form are unchanged.
  DbError in_file(std::string_view what, std::string_view path) &&;
  // "audit log '/path'" for an error made by `in_file`, else empty.
  const std::string& file() const noexcept;
  // The same error with what the caller knows of it and what to do (which
  // file, why it is not a database): the text gains "; {note}" after the
  // variant's own text, which stays as it was, so do kind, fields and debug form.
  DbError with_note(std::string_view note) &&;

  std::string text() const;   // the user-facing message, with the file it names
  std::string debug() const;  // variant name with its fields
  static const char* variant_name(Kind k) noexcept;

  bool operator==(const DbError& o) const;

 private:
  struct Detail;
  static DbError num(Kind k, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
    DbError e(k);
    e.n_[0] = a;
    e.n_[1] = b;
    e.n_[2] = c;
    return e;
  }
  static DbError str(Kind k, std::string s);
  std::string variant_text() const;

  Kind kind_;
  std::uint64_t n_[3] = {0, 0, 0};
  std::shared_ptr<const Detail> d_;  // rare payloads: strings, I/O error, nested error
};

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = std::expected<void, DbError>;

inline std::unexpected<DbError> fail(DbError e) { return std::unexpected<DbError>(std::move(e)); }
// An operating-system or format failure as a storage error (the `Io` variant).
inline std::unexpected<DbError> fail_io(IoError e) { return fail(DbError::io(std::move(e))); }

// Quoted debugging form of a string: double quotes, backslash escapes for
// quotes, backslashes and control characters.
std::string debug_quote(std::string_view s);

}  // namespace quorvel::core
