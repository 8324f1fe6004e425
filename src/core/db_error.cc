/*
 * Builds storage errors and renders them as a user message or a debug form. The factories put
 * numbers into n_ and rarer payloads into a shared, immutable Detail, and the accessors read these
 * back with fallbacks for an error that has no Detail. text() wraps variant_text() with the file
 * and note, while debug() leaves both out; each recurses into a nested error. Kind selects the
 * meaning of the n_ slots, so a factory, its two renderings and page() have to agree on slot
 * order.
 */
#include "core/db_error.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quorvel::core {

std::string page_id_text(PageId id) { return fmt::format("page:{}", id); }
std::string txn_id_text(TxnId id) { return fmt::format("txn:{}", id); }

// ---------------------------------------------------------------------------
// I/O errors

namespace {

// Several errno values may share a kind, as EACCES and EPERM do, so the exact code survives only
// in IoError::os_errno. Codes without a case become Other.
IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    default: return IoErrorKind::Other;
  }
}

// The switch has no default, which lets a compiler that checks enum switches point out a new kind
// without a name; the return after it covers values outside the enum.
const char* io_kind_name(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::StorageFull: return "StorageFull";
  }
  return "Other";
}

}  // namespace

// The returned pointer may refer to buf or to a string owned by the library, so the text is read
// through msg and never straight from buf. IoError copies it into its std::string before buf goes
// out of scope.
IoError io_error_from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return IoError{kind_from_errno(err), err, msg};
}

// The zero errno marks the error as made from a message, which is what text() and debug() test to
// choose their form.
IoError io_error_from_string(IoErrorKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

IoError io_error_out_of_memory(std::string report) {
  return IoError{IoErrorKind::OutOfMemory, 0, std::move(report)};
}

std::string IoError::text() const {
  if (os_errno != 0) return fmt::format("{} (os error {})", message, os_errno);
  return message;
}

// Doubled braces are fmt's escape for literal ones. Errno 2 gives Os { code: 2, kind: NotFound,
// message: "..." }, while an error with errno 0 takes the Custom form and shows no code.
std::string IoError::debug() const {
  if (os_errno != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_errno, io_kind_name(kind),
                       debug_quote(message));
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind), debug_quote(message));
}

// ---------------------------------------------------------------------------
// DbError

struct DbError::Detail {
  // s1 holds the variant's main string, returned by text_field(); s2 is the existing table name of
  // a hash collision.
  std::string s1, s2;
  // Kept as a bare pointer and not copied, so the caller's string must outlive this error and all
  // copies of it; a string literal does.
  const char* operation = nullptr;
  std::optional<IoError> io;
  // An error can hold another by value here because DbError is already complete at this point; the
  // header only declares Detail.
  std::optional<DbError> nested;
  std::string file;  // "audit log '/path'": the file the error was found in
  std::string note;  // what the caller adds: the file's name, the way out
};

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the c <
  // 0x20 test and be escaped. As written, UTF-8 sequences go through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Fills the Detail while it is still mutable, then hands it over as a pointer to const. After
// that, copies of the error share it, and changes are made on a fresh copy, as in in_file.
DbError DbError::str(Kind k, std::string s) {
  DbError e(k);
  auto d = std::make_shared<Detail>();
  d->s1 = std::move(s);
  e.d_ = std::move(d);
  return e;
}

DbError DbError::named_table_hash_collision(std::uint32_t hash, std::string requested, std::string existing) {
  DbError e = str(Kind::NamedTableHashCollision, std::move(requested));
  // The cast is valid because str() created the Detail as a non-const object and e is still its
  // sole owner, so no other error can see the write.
  const_cast<Detail&>(*e.d_).s2 = std::move(existing);
  e.n_[0] = hash;
  return e;
}

DbError DbError::io(IoError io) {
  DbError e(Kind::Io);
  auto d = std::make_shared<Detail>();
  d->io = std::move(io);
  e.d_ = std::move(d);
  return e;
}

// The source is moved in whole, so its own file, note and nested error stay available through
// nested() and show up in this error's text.
DbError DbError::audit_failure_after_operation(const char* operation, DbError source) {
  DbError e(Kind::AuditFailureAfterOperation);
  auto d = std::make_shared<Detail>();
  d->operation = operation;
  d->nested = std::move(source);
  e.d_ = std::move(d);
  return e;
}

DbError DbError::durability_failure_after_operation(const char* operation, IoError source) {
  DbError e(Kind::DurabilityFailureAfterOperation);
  auto d = std::make_shared<Detail>();
  d->operation = operation;
  d->io = std::move(source);
  e.d_ = std::move(d);
  return e;
}

// Fills both io and nested, so io_error() gives the durability cause and nested() the audit cause.
DbError DbError::durability_and_audit_failure_after_operation(const char* operation, IoError durability,
                                                              DbError audit) {
  DbError e(Kind::DurabilityAndAuditFailureAfterOperation);
  auto d = std::make_shared<Detail>();
  d->operation = operation;
  d->io = std::move(durability);
  d->nested = std::move(audit);
  e.d_ = std::move(d);
  return e;
}

// InvalidPageType stores the type first and the page second: invalid_page_type(7, 42) has field(0)
// = 7 and page() = 42. For a variant that names no page the result is just whatever slot 0 holds,
// such as the size in KeyTooLarge.
PageId DbError::page() const noexcept {
  return static_cast<PageId>(kind_ == Kind::InvalidPageType ? n_[1] : n_[0]);
}

// The reference points into the shared Detail, or to a static empty string when there is none. It
// must not be kept past the error's lifetime or across in_file and with_note, which replace the
// Detail.
const std::string& DbError::text_field() const noexcept {
  static const std::string empty;
  return d_ ? d_->s1 : empty;
}
const std::string& DbError::existing_name() const noexcept {
  static const std::string empty;
  return d_ ? d_->s2 : empty;
}
// Null has two causes: no Detail at all, or a Detail that exists for another reason, such as a
// file name added to a variant without fields.
const IoError* DbError::io_error() const noexcept { return d_ && d_->io ? &*d_->io : nullptr; }
const DbError* DbError::nested() const noexcept { return d_ && d_->nested ? &*d_->nested : nullptr; }
const char* DbError::operation() const noexcept { return d_ ? d_->operation : nullptr; }
const std::string& DbError::file() const noexcept {
  static const std::string empty;
  return d_ ? d_->file : empty;
}

// Copies the Detail before changing it, since other copies of this error may share the old one; a
// variant without payload gets a new one. A second call replaces the earlier file name.
DbError DbError::in_file(std::string_view what, std::string_view path) && {
  auto d = d_ ? std::make_shared<Detail>(*d_) : std::make_shared<Detail>();
  d->file = fmt::format("{} '{}'", what, path);
  d_ = std::move(d);
  return std::move(*this);
}

// Copies for the same reason as in_file and keeps a file name already set, so the two may be
// called in either order. A second note replaces the first.
DbError DbError::with_note(std::string_view note) && {
  auto d = d_ ? std::make_shared<Detail>(*d_) : std::make_shared<Detail>();
  d->note = std::string(note);
  d_ = std::move(d);
  return std::move(*this);
}

const char* DbError::variant_name(Kind k) noexcept {
  // Indexed by the numeric value of Kind, so the names must follow the enum's order exactly. A
  // name missing here would shift the later ones and leave a null pointer at the end.
  static const char* const names[kVariantCount] = {
      "PageTampered", "BadPassphrase", "DatabaseLocked", "KeyFileMismatch", "TransactionTooLarge",
      "PageIdExhausted", "TxnIdExhausted", "DatabaseCorrupted", "SlotDowngradeDetected",
      "LegacySlotWriteOnV1File", "ChecksumMismatch", "InvalidPageType", "KeyTooLarge", "ValueTooLarge",
      "ReadBudgetExceeded", "InvalidMagic", "UnsupportedVersion", "KeyFileIntegrity", "InvalidKeyFileMagic",
      "KeyUnwrapFailed", "NoWriteTransaction", "WriteTransactionActive", "PageOutOfBounds", "BufferPoolFull",
      "UnsupportedCipher", "UnsupportedKdf", "FipsViolation", "TableNotFound", "TableAlreadyExists",
      "NamedTableHashCollision", "PassphraseRequired", "Sync", "Io", "AuditFailureAfterOperation",
      "DurabilityFailureAfterOperation", "DurabilityAndAuditFailureAfterOperation", "CorruptOverflowChain",
      "RegionSealTampered", "RegionStoreCorrupt", "RegionKeysDisabled", "RegionKeysRequireFile",
      "Interrupted", "TransactionFailed", "ReopenRequired", "RegionInUse", "AtomInUse",
  };
  return names[static_cast<int>(k)];
}

// The file goes before the note whatever order they were added in: table_not_found("t") with file
// audit log '/a' and note "x" reads "table not found: t (audit log '/a'); x".
std::string DbError::text() const {
  std::string out = variant_text();
  if (!d_) return out;
  if (!d_->file.empty()) out = fmt::format("{} ({})", out, d_->file);
  if (!d_->note.empty()) out = fmt::format("{}; {}", out, d_->note);
  return out;
}

std::string DbError::variant_text() const {
  // Page ids are widened to 64 bits in n_ and narrowed back here; page 7 is rendered as "page:7".
  const auto pg = [](std::uint64_t p) { return page_id_text(static_cast<PageId>(p)); };
  switch (kind_) {
    case Kind::PageTampered:
      return fmt::format("page {} failed MAC verification: data has been tampered with", pg(n_[0]));
    case Kind::BadPassphrase: return "incorrect passphrase or wrong key file";
    case Kind::DatabaseLocked: return "database file is locked by another process";
    case Kind::KeyFileMismatch: return "key file does not match data file (file_id mismatch)";
    case Kind::TransactionTooLarge:
      return fmt::format("transaction requires more pages than buffer pool capacity ({})", n_[0]);
    case Kind::PageIdExhausted: return "database page ID space is exhausted";
    case Kind::TxnIdExhausted: return "database transaction ID space is exhausted";
    case Kind::DatabaseCorrupted: return "database file is corrupted";
    case Kind::SlotDowngradeDetected:
      return "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds a valid "
             "legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with the binary that wrote it or "
             "restore from a trusted backup";
    case Kind::LegacySlotWriteOnV1File:
      return "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged file: stale "
             "named-table entries exceed the V1 slot capacity";
    case Kind::ChecksumMismatch:
      return fmt::format("page checksum mismatch on page {} (post-decrypt integrity failure)", pg(n_[0]));
    case Kind::InvalidPageType: return fmt::format("invalid page type {} on page {}", n_[0], pg(n_[1]));
    case Kind::KeyTooLarge: return fmt::format("key too large: {} bytes (max {})", n_[0], n_[1]);
    case Kind::ValueTooLarge: return fmt::format("value too large: {} bytes (max {})", n_[0], n_[1]);
    // Slot order is size, per-value limit, remaining, as passed by ReadBudget::charge. Charging 10
    // with a limit of 8 and 100 left reports 10, 8 and 100, which shows that the per-value limit
    // refused it.
    case Kind::ReadBudgetExceeded:
      return fmt::format(
          "read materialization budget exceeded: value is {} bytes, per-value limit is {} bytes, {} bytes remain",
          n_[0], n_[1], n_[2]);
    case Kind::InvalidMagic:
      return fmt::format("invalid magic number: expected 0x{:08X}, found 0x{:08X}", n_[0], n_[1]);
    case Kind::UnsupportedVersion: return fmt::format("unsupported format version: {}", n_[0]);
    case Kind::KeyFileIntegrity: return "key file integrity check failed (HMAC mismatch)";
    case Kind::InvalidKeyFileMagic: return "invalid key file magic";
    case Kind::KeyUnwrapFailed: return "key unwrap failed (AES-KW integrity check)";
    case Kind::NoWriteTransaction: return "no write transaction active";
    case Kind::WriteTransactionActive: return "a write transaction is already active";
    case Kind::PageOutOfBounds: return fmt::format("page {} is out of bounds (beyond high water mark)", pg(n_[0]));
    case Kind::BufferPoolFull: return "buffer pool is full and all pages are pinned";
    case Kind::UnsupportedCipher: return fmt::format("unsupported cipher: {}", n_[0]);
    case Kind::UnsupportedKdf: return fmt::format("unsupported KDF algorithm: {}", n_[0]);
    case Kind::FipsViolation: return fmt::format("FIPS mode violation: {}", text_field());
    case Kind::TableNotFound: return fmt::format("table not found: {}", text_field());
    case Kind::TableAlreadyExists: return fmt::format("table already exists: {}", text_field());
    // The names are quoted and escaped so their boundaries stay visible in the sentence. The hash
    // is padded to eight hex digits, so 0xab prints as 0x000000ab, whereas debug() prints it in
    // decimal as 171.
    case Kind::NamedTableHashCollision:
      return fmt::format("table name {} collides with existing table {} in commit-slot hash 0x{:08x}",
                         debug_quote(text_field()), debug_quote(existing_name()), n_[0]);
    case Kind::PassphraseRequired: return "passphrase is required";
    case Kind::Sync: return fmt::format("sync error: {}", text_field());
    // The public constructor can make an Io error without a Detail, hence the null check; the
    // message then ends after the colon. The three operation variants below guard their payloads
    // likewise.
    case Kind::Io: return fmt::format("I/O error: {}", io_error() ? io_error()->text() : std::string());
    case Kind::AuditFailureAfterOperation:
      return fmt::format("{} completed, but audit logging failed: {}", operation() ? operation() : "",
                         nested() ? nested()->text() : std::string());
    case Kind::DurabilityFailureAfterOperation:
      return fmt::format("{} completed, but its directory entry could not be confirmed durable: {}",
                         operation() ? operation() : "", io_error() ? io_error()->text() : std::string());
    case Kind::DurabilityAndAuditFailureAfterOperation:
      return fmt::format(
          "{} completed, but its directory entry could not be confirmed durable: {}; audit logging also failed: {}",
          operation() ? operation() : "", io_error() ? io_error()->text() : std::string(),
          nested() ? nested()->text() : std::string());
    case Kind::CorruptOverflowChain: return fmt::format("corrupted overflow chain: {}", text_field());
    case Kind::RegionSealTampered: return "region content failed authentication (wrong key or erased region)";
    case Kind::RegionStoreCorrupt: return fmt::format("region key store is corrupt: {}", text_field());
    case Kind::RegionKeysDisabled: return "per-region cryptographic erasure is not enabled for this database";
    case Kind::RegionKeysRequireFile:
      return "per-region cryptographic erasure requires a file-backed database (not in-memory)";
    case Kind::Interrupted:
      // Slot 0 tells apart three forms of one kind: 0 from interrupted(), 1 and 2 from
      // interrupted_earlier(). With 1 the transaction still has to be rolled back by the user;
      // with 2 the refused COMMIT has already done so.
      if (n_[0] == 1) {
        return "the operation was cancelled: a statement cancelled earlier in this transaction may have changed "
               "some rows, so the transaction cannot go on; roll it back (ROLLBACK, or ROLLBACK TO a savepoint "
               "taken before that statement)";
      }
      if (n_[0] == 2) {
        return "the operation was cancelled: a statement cancelled earlier in this transaction may have changed "
               "some rows, so COMMIT rolled the transaction back and none of its changes were kept";
      }
      return "the operation was cancelled";
    case Kind::TransactionFailed:
      return "write transaction cannot be committed because an earlier mutation failed; roll it back";
    case Kind::ReopenRequired: return "an earlier commit's durability is unknown; reopen the database before writing";
    case Kind::RegionInUse: return fmt::format("memory region {} is in use by another operation", n_[0]);
    case Kind::AtomInUse: return fmt::format("memory atom {} is in use by an external callback", n_[0]);
  }
  // Reached only for a value outside the enum, because each listed kind returns from its own case.
  return "unknown storage error";
}

// Variants with fields need a case here; the rest fall to the default and print the bare name.
// That includes Interrupted, so its three forms look alike in debug output although their texts
// differ.
std::string DbError::debug() const {
  const char* name = variant_name(kind_);
  const auto pid = [](std::uint64_t p) { return fmt::format("PageId({})", p); };
  switch (kind_) {
    case Kind::PageTampered:
    case Kind::ChecksumMismatch:
    case Kind::PageOutOfBounds: return fmt::format("{}({})", name, pid(n_[0]));
    case Kind::InvalidPageType: return fmt::format("{}({}, {})", name, n_[0], pid(n_[1]));
    case Kind::TransactionTooLarge: return fmt::format("{} {{ capacity: {} }}", name, n_[0]);
    case Kind::KeyTooLarge:
    case Kind::ValueTooLarge: return fmt::format("{} {{ size: {}, max: {} }}", name, n_[0], n_[1]);
    case Kind::ReadBudgetExceeded:
      return fmt::format("{} {{ size: {}, max_value: {}, remaining: {} }}", name, n_[0], n_[1], n_[2]);
    case Kind::InvalidMagic: return fmt::format("{} {{ expected: {}, found: {} }}", name, n_[0], n_[1]);
    case Kind::UnsupportedVersion:
    case Kind::UnsupportedCipher:
    case Kind::UnsupportedKdf: return fmt::format("{}({})", name, n_[0]);
    case Kind::FipsViolation:
    case Kind::TableNotFound:
    case Kind::TableAlreadyExists:
    case Kind::Sync:
    case Kind::CorruptOverflowChain:
    case Kind::RegionStoreCorrupt: return fmt::format("{}({})", name, debug_quote(text_field()));
    case Kind::NamedTableHashCollision:
      return fmt::format("{} {{ hash: {}, requested: {}, existing: {} }}", name, n_[0], debug_quote(text_field()),
                         debug_quote(existing_name()));
    case Kind::Io: return fmt::format("{}({})", name, io_error() ? io_error()->debug() : std::string());
    case Kind::AuditFailureAfterOperation:
      return fmt::format("{} {{ operation: {}, source: {} }}", name, debug_quote(operation() ? operation() : ""),
                         nested() ? nested()->debug() : std::string());
    case Kind::DurabilityFailureAfterOperation:
      return fmt::format("{} {{ operation: {}, source: {} }}", name, debug_quote(operation() ? operation() : ""),
                         io_error() ? io_error()->debug() : std::string());
    case Kind::DurabilityAndAuditFailureAfterOperation:
      return fmt::format("{} {{ operation: {}, durability: {}, audit: {} }}", name,
                         debug_quote(operation() ? operation() : ""), io_error() ? io_error()->debug() : std::string(),
                         nested() ? nested()->debug() : std::string());
    case Kind::RegionInUse: return fmt::format("{} {{ region_id: {} }}", name, n_[0]);
    case Kind::AtomInUse: return fmt::format("{} {{ atom_id: {} }}", name, n_[0]);
    default: return name;
  }
}

// Kind and numbers are compared first to avoid building strings. The text then covers names,
// nested errors, file and note, so adding a file name makes an error unequal to its original. An
// IoErrorKind is not part of the text: two Io errors with the same message but different kinds
// compare equal.
bool DbError::operator==(const DbError& o) const {
  if (kind_ != o.kind_ || n_[0] != o.n_[0] || n_[1] != o.n_[1] || n_[2] != o.n_[2]) return false;
  return text() == o.text();
}

}  // namespace quorvel::core
