#pragma once
// The HMAC-chained audit log: append-only segment files beside the database
// whose entries chain HMAC-SHA256 tags under the audit key, rotated into
// numbered generations through a small journal, and verified segment by
// segment and across the whole history.
//
// Segment: header (magic "TDUA", version 1, 2 or 3, file_id, created_at_ns,
// entry_count, predecessor_seed; version 3 adds a 32-byte count tag), then
// entries (magic "RTNE", entry_length, timestamp_ns, sequence, event,
// detail_length, detail, mac). mac = HMAC(key, chain value || bytes
// entry_length..detail). Version 3 authenticates the entry count, so entries
// cut from the tail are detected; it also starts its chain from a keyed
// value, so a version 3 segment cannot be passed off as an older version.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_error.h"
#include "core/opening_process.h"
#include "crypto/secure.h"
#include "io/file_util.h"

namespace quorvel::crypto {
struct KeyFile;
}

namespace quorvel::database {

using core::DbError;
using core::DbResult;
using core::DbStatus;

inline constexpr std::uint32_t kAuditMagic = 0x41554454;       // "TDUA" on disk
inline constexpr std::uint32_t kAuditEntryMagic = 0x454e5452;  // "RTNE" on disk
// The header fields shared by every version; version 3 follows them with its count tag.
inline constexpr std::uint64_t kAuditHeaderSize = 64;
inline constexpr std::uint64_t kAuditSealedHeaderSize = 96;
// Written by new logs and by rotation of a seeded (version 2 or 3) segment.
inline constexpr std::uint32_t kAuditCurrentVersion = 3;
inline constexpr std::uint64_t kAuditEntryOverhead = 60;  // magic .. detail_length, plus mac
inline constexpr std::uint32_t kAuditEntryLengthBase = 56;
inline constexpr std::size_t kAuditMaxDetail = 65535;

enum class AuditEvent : std::uint16_t {
  DatabaseCreated = 1,
  DatabaseOpened = 2,
  DatabaseClosed = 3,
  PassphraseChanged = 4,
  KeyBackupExported = 5,
  BackupCreated = 6,
  CompactionPerformed = 7,
  IntegrityCheckPerformed = 8,
};

// Listing name of an event code ("Database created", ...); empty for codes outside 1..8.
std::string_view audit_event_display_name(std::uint16_t event) noexcept;

// The builder's audit settings; the writer keeps a copy.
struct AuditConfig {
  bool enabled = true;
  std::uint64_t max_file_size = 10485760;
  std::uint32_t max_rotated_files = 3;
};

using AuditChainValue = std::array<std::uint8_t, 32>;

struct AuditSegmentHeader {
  std::uint32_t magic = kAuditMagic;
  std::uint32_t version = 2;
  std::uint64_t file_id = 0;
  std::uint64_t created_at_ns = 0;
  std::uint64_t entry_count = 0;
  AuditChainValue predecessor_seed{};
  // Version 3: HMAC over the first 64 header bytes and the chain value after
  // `entry_count` entries (see count_tag_for).
  AuditChainValue count_tag{};

  // The first 64 bytes (every version).
  std::array<std::uint8_t, kAuditHeaderSize> encode() const noexcept;
  // The whole header: encode(), then the count tag for version 3.
  std::array<std::uint8_t, kAuditSealedHeaderSize> image() const noexcept;
  static AuditSegmentHeader decode(std::span<const std::uint8_t, kAuditHeaderSize> bytes) noexcept;
  // Where the entries start: 64, or 96 for version 3.
  std::uint64_t size() const noexcept { return version >= 3 ? kAuditSealedHeaderSize : kAuditHeaderSize; }
  bool seeded() const noexcept { return version >= 2; }
  bool seals_count() const noexcept { return version >= 3; }
  // 32 zero bytes for version 1, the seed for version 2, and for version 3
  // HMAC(key, "qv audit chain start v3" || seed).
  AuditChainValue chain_start(std::span<const std::uint8_t, 32> key) const noexcept;
  // HMAC(key, "qv audit entry count v3" || encode() || chain value after
  // entry_count entries).
  AuditChainValue count_tag_for(std::span<const std::uint8_t, 32> key,
                                std::span<const std::uint8_t, 32> tip) const noexcept;
  // Sets count_tag for the current entry_count (version 3 only).
  void seal_count(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> tip) noexcept;
};

// Live segment path: database path + ".quorvel-audit".
std::string audit_log_path_for(const std::string& database_path);

// Nanoseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t audit_now_ns() noexcept;

// ---------------------------------------------------------------------------
// Reading and verification.

struct ReadAuditEntry {
  std::vector<std::uint8_t> detail;
  std::vector<std::uint8_t> mac_input;  // entry_length .. end of detail
  std::uint64_t timestamp_ns = 0;
  std::uint64_t sequence = 0;
  AuditChainValue mac{};
  std::uint64_t next_offset = 0;
  std::uint16_t event = 0;
};

struct AuditChainReport {
  std::optional<std::uint64_t> chain_break_at;
  std::uint64_t entries_verified = 0;
  std::uint64_t header_entry_count = 0;
  bool chain_valid = true;
  std::optional<std::uint64_t> first_sequence;
  std::optional<std::uint64_t> last_sequence;
  AuditSegmentHeader header;
  AuditChainValue chain_tip{};
};

// The entry at `offset` (the descriptor is already positioned there), or
// nothing when the bytes there are not one complete, well-formed entry.
DbResult<std::optional<ReadAuditEntry>> read_audit_entry_at(int fd, std::uint64_t offset, std::uint64_t file_len);
bool audit_entry_mac_ok(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> chain_value,
                        const ReadAuditEntry& entry) noexcept;
DbResult<std::optional<std::uint64_t>> find_next_entry_magic(int fd, std::uint64_t from, std::uint64_t limit);
DbResult<AuditChainReport> verify_audit_chain(int fd, std::uint64_t file_len, const AuditSegmentHeader& header,
                                              std::span<const std::uint8_t, 32> key);
DbResult<AuditChainReport> verify_audit_segment(const std::string& path, std::span<const std::uint8_t, 32> key);
DbStatus remove_file_durably(const std::string& path);

// ---------------------------------------------------------------------------
// Generations and rotation journal.

struct AuditGeneration {
  std::string path;
  std::uint32_t number = 0;
};

struct GenerationListing {
  std::vector<AuditGeneration> generations;  // sorted by number
  bool malformed = false;
  // Not malformed, not empty, starting at 0 and consecutive.
  bool well_formed() const noexcept;
};

DbResult<GenerationListing> list_audit_generations(const std::string& live_path);

struct RotationRecord {
  std::uint64_t rotation_nonce = 0;
  std::uint64_t timestamp_ns = 0;
  std::uint32_t max_rotated_files = 0;
  std::vector<std::uint32_t> generations;
};

// Creates `path` (refusing an existing file), writes the header, flushes the
// file and its directory; removes it again when a step fails.
DbResult<io::UniqueFd> write_new_segment_header(const std::string& path, const AuditSegmentHeader& header);

// ---------------------------------------------------------------------------
// History verification and entry display.

struct AuditSegmentSummary {
  std::string path;
  std::optional<std::uint64_t> chain_break_at;
  std::uint64_t entries_verified = 0;
  std::uint64_t header_entry_count = 0;
  bool chain_valid = true;
};

struct OpenedAuditSegment {
  std::string path;
  std::uint32_t number = 0;
  io::UniqueFd file;
  std::uint64_t size = 0;
  AuditSegmentHeader header;
};

struct OpenedAuditHistory {
  std::vector<OpenedAuditSegment> segments;  // listing order: live (0) first
  bool malformed = false;
};

DbResult<OpenedAuditHistory> open_audit_history(const std::string& database_path);
DbResult<std::vector<AuditSegmentSummary>> verify_audit_history_segments(const OpenedAuditHistory& history,
                                                                         std::span<const std::uint8_t, 32> key,
                                                                         std::uint64_t expected_file_id);

// The builder's key-derivation choice (Argon2id 0, Pbkdf2 1).
enum class Kdf : std::uint8_t;

struct AuditDetail {
  enum class Kind : std::uint8_t { Empty, Created, Text, Findings, Raw };
  Kind kind = Kind::Empty;
  bool legacy_chacha20_requested = false;  // Created
  Kdf kdf{};                               // Created
  std::string text;                        // Text
  std::uint32_t findings = 0;              // Findings
  std::vector<std::uint8_t> raw;           // Raw

  static AuditDetail decode(std::uint16_t event, std::span<const std::uint8_t> detail);
  std::string display() const;
};

// ---------------------------------------------------------------------------
// The writer.

// Test seam: consulted at numbered points of a rotation and of an entry
// write. Fail makes that step report an error (the normal failure paths run);
// Crash stops the operation on the spot, as if the process died there.
enum class AuditFault : std::uint8_t { None, Fail, Crash };
using AuditFaultHook = std::function<AuditFault(std::string_view point)>;

struct AuditWriter {
  std::string live_path;
  AuditConfig options;
  crypto::Key32 key;
  AuditChainValue chain_tip{};
  std::uint64_t last_sequence = 0;
  std::uint64_t segment_entries = 0;
  std::uint64_t file_id = 0;
  std::uint64_t created_at_ns = 0;
  std::uint64_t entries_missing_at_open = 0;
  AuditChainValue predecessor_seed{};
  io::UniqueFd live_file;
  std::uint32_t version = 2;
  bool unavailable = false;
  bool discard_on_drop = false;
  // A version 3 live segment whose stored count did not verify at open: its
  // header is left as found, so verification keeps reporting the loss.
  bool count_frozen = false;
  AuditFaultHook fault_hook;

  AuditWriter() = default;
  // A moved-from writer owns nothing and deletes nothing when released.
  AuditWriter(AuditWriter&& o) noexcept { take(o); }
  AuditWriter& operator=(AuditWriter&& o) noexcept {
    if (this != &o) {
      close();
      take(o);
    }
    return *this;
  }
  ~AuditWriter() { close(); }

  // Releases the writer: deletes a log this open created but never wrote
  // to, wipes the key and closes the live file. Idempotent.
  void close() noexcept;

  AuditFault fault(std::string_view point) const {
    return fault_hook ? fault_hook(point) : AuditFault::None;
  }

 private:
  void take(AuditWriter& o) noexcept;
};

// What opening the log needs from the database open.
struct AuditOpenInputs {
  std::string database_path;  // empty for an in-memory database
  AuditConfig config;
  std::span<const std::uint8_t, 32> audit_key;
  std::uint64_t file_id = 0;
  // The key file; absent for an in-memory database.
  std::string key_file_path;
  const crypto::KeyFile* key_file = nullptr;
  std::optional<std::span<const std::uint8_t, 32>> key_file_mac_key;  // recomputes the key file's MAC
  bool database_v1_flagged = false;  // the data file uses authenticated commit slots
  AuditFaultHook fault_hook;         // tests only
  bool new_database = false;         // the data file is being created: its log may not exist yet
};

class AuditLog {
 public:
  // A log with no writer: appends succeed and write nothing.
  AuditLog() = default;
  explicit AuditLog(AuditWriter writer);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Recovers a pending rotation, opens or creates the live segment,
  // upgrades it and records the policy in the key file when the database
  // demands it. `updated_key_file` receives the key-file record when its flag
  // word changed (and the file was rewritten). No event is appended.
  static DbResult<std::shared_ptr<AuditLog>> open(const AuditOpenInputs& in,
                                                  std::optional<crypto::KeyFile>* updated_key_file = nullptr);

  // Appends the open's first event and, once it is in, keeps a log this open
  // created.
  DbStatus append_first_event(std::uint16_t event, std::span<const std::uint8_t> detail);

  DbStatus append(std::uint16_t event, std::span<const std::uint8_t> detail);

  bool has_writer() const noexcept { return has_writer_; }
  // Nothing without a writer.
  std::optional<std::uint64_t> entries_missing_at_open();
  // Newest segment first. Fails with "audit logging is not enabled" without a writer.
  DbResult<std::vector<AuditSegmentSummary>> verify_history(const std::string& database_path,
                                                            std::uint64_t expected_file_id);
  // The live segment alone, under the writer mutex.
  DbResult<AuditChainReport> verify_live();
  // Upgrades a version 1 live segment to version 2 under the writer mutex.
  DbResult<bool> upgrade();
  // Starts the audit log of a backup or compacted copy at `database_path`:
  // same key and file id, its first entry `event`. A copy of a database that
  // keeps a log must open with one, since a missing log is refused. Nothing
  // is written when this log has no writer.
  DbStatus start_copy_log(const std::string& database_path, AuditEvent event);

  // Releases the writer now (the log then has none).
  void close();

  // Building blocks, exposed for the open, the key restore and tests.
  static DbStatus recover_rotation(const std::string& live_path, std::span<const std::uint8_t, 32> key,
                                   const AuditFaultHook* hook = nullptr);
  static DbStatus check_no_pending_recovery(const std::string& live_path);
  static DbStatus recover_upgrade_image(const std::string& live_path);
  static DbResult<AuditWriter> open_live(const std::string& live_path, std::uint64_t file_id,
                                         std::span<const std::uint8_t, 32> key, const AuditConfig& options,
                                         bool require_v2);
  static DbResult<AuditWriter> create(const std::string& live_path, std::uint64_t file_id,
                                      std::span<const std::uint8_t, 32> key, const AuditConfig& options,
                                      std::uint16_t policy_flags, bool v1_flagged);
  static DbResult<bool> upgrade(AuditWriter& writer);
  static DbStatus rotate(AuditWriter& writer);
  static DbStatus append_locked(AuditWriter& writer, std::uint16_t event, std::span<const std::uint8_t> detail);

  // Direct access for tests (the caller must not append concurrently).
  AuditWriter* writer_for_testing() noexcept { return has_writer_ ? &writer_ : nullptr; }

 private:
  std::mutex mutex_;
  bool has_writer_ = false;
  AuditWriter writer_;
  // Appends and upgrades are refused in any other process (a forked child).
  core::OpeningProcess opened_by_;
};

}  // namespace quorvel::database
