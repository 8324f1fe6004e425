/*
 * Keeps a chained, MAC-protected event log beside the database: it encodes segment headers,
 * appends entries, and creates, reopens or upgrades the live segment. Each entry's MAC takes in
 * the chain value before it, starting from a value derived from the header, so a changed entry
 * breaks the chain from that point on. AuditLog::open settles an unfinished rotation, then reopens
 * or creates the log and hands the resulting AuditWriter to a shared AuditLog. Calls on that log
 * take its mutex, because the chain tip, sequence number and file position must move together. A
 * writer whose file may no longer match this state is marked unavailable and refuses appends until
 * the database is reopened.
 */
#include "database/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "crypto/bytes_le.h"
#include "crypto/key_file.h"
#include "crypto/mac.h"
#include "database/audit_internal.h"

namespace quorvel::database {

using crypto::get_u32;
using crypto::get_u64;
using crypto::put_u16;
using crypto::put_u32;
using crypto::put_u64;

namespace audit_detail {

DbError errno_error(int err) { return DbError::io(core::io_error_from_errno(err)); }

// Text for quoting one error inside another message: an I/O error gives its inner I/O text, other
// errors their full text.
std::string inner_text(const DbError& e) {
  if (const IoError* io = e.io_error(); io != nullptr && e.is(DbError::Kind::Io)) return io->text();
  return e.text();
}

// A bare file name has an empty parent path, which open() would not accept as a directory, so "."
// stands in: "a.db" gives ".", "/x/a.db" gives "/x".
std::string parent_of(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Follows symbolic links, so a dangling link counts as absent. ENOENT alone means "no"; other
// failures, such as a denied directory, are returned as errors so that they are not mistaken for a
// missing file.
DbResult<bool> exists_follow(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::fail(errno_error(errno));
}

// Looks at the name itself, so a dangling link counts as present here, unlike in exists_follow.
// Use it where a name must be unoccupied.
DbResult<bool> exists_nofollow(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::fail(errno_error(errno));
}

DbStatus sync_dir_of(const std::string& path) {
  if (auto r = io::sync_parent_dir(path); !r) return core::fail(io_err(r.error()));
  return {};
}

// sync_dir_of flushes the parent of the path it gets, so a placeholder child name is joined on to
// make `dir` that parent. No file of that name is created here.
DbStatus sync_dir(const std::string& dir) { return sync_dir_of(join_path(dir, ".directory-sync")); }

DbResult<io::UniqueFd> open_regular(const std::string& path, bool writable) {
  auto fd = io::open_regular_file(path, writable);
  if (!fd) return core::fail(io_err(fd.error()));
  return std::move(*fd);
}

// Opens the path read-only just to learn whether open_regular accepts it; the descriptor closes on
// return.
DbStatus check_regular(const std::string& path) {
  auto fd = open_regular(path, false);
  if (!fd) return core::fail(fd.error());
  return {};
}

// A path that is already gone is an error here (ENOENT), so callers that tolerate absence must
// check first.
DbStatus remove_path(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return core::fail(errno_error(errno));
  return {};
}

DbStatus rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::fail(errno_error(errno));
  return {};
}

// Returns the size and also moves the descriptor to the end. Appends depend on that move, because
// write_all_fd is given no offset.
DbResult<std::uint64_t> seek_end(int fd) {
  const off_t r = ::lseek(fd, 0, SEEK_END);
  if (r < 0) return core::fail(errno_error(errno));
  return static_cast<std::uint64_t>(r);
}

DbStatus seek_to(int fd, std::uint64_t offset) {
  // off_t is signed, so a larger value would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return core::fail(errno_error(EINVAL));
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return core::fail(errno_error(errno));
  return {};
}

// Unlike seek_end, this leaves the file position alone.
DbResult<std::uint64_t> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::fail(errno_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Fills `buf` from `offset` without moving the file position. True means the buffer is full, false
// that the file ended first; an empty buffer gives true without a read.
DbResult<bool> pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal before any byte arrived is no failure; the same range is read again.
      if (errno == EINTR) continue;
      return core::fail(errno_error(errno));
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

DbStatus full_sync(int fd) {
  if (auto r = io::full_flush(fd); !r) return core::fail(io_err(r.error()));
  return {};
}

// Reads the fixed part first, since its version decides whether a count tag follows. The file id
// and the tag's value are not checked here; that is left to the callers.
DbResult<AuditSegmentHeader> read_segment_header(int fd, const std::string& path) {
  std::array<std::uint8_t, kAuditHeaderSize> buf;
  auto got = pread_full(fd, 0, buf);
  if (!got) return core::fail(got.error());
  if (!*got) return core::fail(short_header(IoErrorKind::UnexpectedEof, path));
  AuditSegmentHeader h = AuditSegmentHeader::decode(buf);
  // Checked before the version, so that a file of another kind is reported as such and not as an
  // unsupported version.
  if (h.magic != kAuditMagic) return core::fail(DbError::invalid_magic(kAuditMagic, h.magic).in_file("audit log", path));
  if (h.version < 1 || h.version > kAuditCurrentVersion)
    return core::fail(DbError::unsupported_version(h.version).in_file("audit log", path));
  if (h.seals_count()) {
    got = pread_full(fd, kAuditHeaderSize, h.count_tag);
    if (!got) return core::fail(got.error());
    if (!*got) return core::fail(short_header(IoErrorKind::UnexpectedEof, path));
  }
  return h;
}

DbError injected_fault(std::string_view point) {
  return DbError::io_message(IoErrorKind::Other, fmt::format("injected fault at {}", point));
}

}  // namespace audit_detail

using namespace audit_detail;

// ---------------------------------------------------------------------------
// Format.

std::array<std::uint8_t, kAuditHeaderSize> AuditSegmentHeader::encode() const noexcept {
  // Layout: magic at 0, version at 4, file id at 8, creation time at 16, entry count at 24,
  // predecessor seed at 32 to 63. The count tag is left out because it is itself computed over
  // these bytes.
  std::array<std::uint8_t, kAuditHeaderSize> b{};
  put_u32(b.data(), magic);
  put_u32(b.data() + 4, version);
  put_u64(b.data() + 8, file_id);
  put_u64(b.data() + 16, created_at_ns);
  put_u64(b.data() + 24, entry_count);
  std::memcpy(b.data() + 32, predecessor_seed.data(), 32);
  return b;
}

// Reads the fields at the offsets encode() writes and validates nothing. count_tag keeps its
// initial value; read_segment_header fills it when the version has one.
AuditSegmentHeader AuditSegmentHeader::decode(std::span<const std::uint8_t, kAuditHeaderSize> b) noexcept {
  AuditSegmentHeader h;
  h.magic = get_u32(b.data());
  h.version = get_u32(b.data() + 4);
  h.file_id = get_u64(b.data() + 8);
  h.created_at_ns = get_u64(b.data() + 16);
  h.entry_count = get_u64(b.data() + 24);
  std::memcpy(h.predecessor_seed.data(), b.data() + 32, 32);
  return h;
}

// The array has the sealed size for every version. Without a count tag its last 32 bytes stay
// zero, so writers must pass header.size() bytes and not the whole array, or those zeros would sit
// where the first entry belongs.
std::array<std::uint8_t, kAuditSealedHeaderSize> AuditSegmentHeader::image() const noexcept {
  std::array<std::uint8_t, kAuditSealedHeaderSize> b{};
  const auto base = encode();
  std::memcpy(b.data(), base.data(), kAuditHeaderSize);
  if (seals_count()) std::memcpy(b.data() + kAuditHeaderSize, count_tag.data(), 32);
  return b;
}

namespace {
// Two different labels keep the two MACs made under the same key apart: a chain start value cannot
// be presented as a count tag, or the reverse.
constexpr std::string_view kChainStartLabel = "qv audit chain start v3";
constexpr std::string_view kCountTagLabel = "qv audit entry count v3";
}  // namespace

// The value the first entry's MAC is chained from: zeros for version 1, the seed itself for
// version 2, and a keyed MAC over the seed for later versions, so that without the key it cannot
// be computed from the header.
AuditChainValue AuditSegmentHeader::chain_start(std::span<const std::uint8_t, 32> key) const noexcept {
  if (version == 1) return AuditChainValue{};
  if (version == 2) return predecessor_seed;
  const crypto::Tag32 t =
      crypto::MacState(key).update(kChainStartLabel.data(), kChainStartLabel.size()).update(predecessor_seed).finish();
  AuditChainValue out;
  std::memcpy(out.data(), t.data(), 32);
  return out;
}

AuditChainValue AuditSegmentHeader::count_tag_for(std::span<const std::uint8_t, 32> key,
                                                  std::span<const std::uint8_t, 32> tip) const noexcept {
  // The MAC covers the whole fixed header as well as the tip, so the version, ids, time, count and
  // seed must have their final values before this is called.
  const auto base = encode();
  const crypto::Tag32 t =
      crypto::MacState(key).update(kCountTagLabel.data(), kCountTagLabel.size()).update(base).update(tip).finish();
  AuditChainValue out;
  std::memcpy(out.data(), t.data(), 32);
  return out;
}

void AuditSegmentHeader::seal_count(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t, 32> tip) noexcept {
  // Call it after setting entry_count, with the chain value after exactly that many entries. For
  // versions without a count tag it does nothing.
  if (seals_count()) count_tag = count_tag_for(key, tip);
}

std::string audit_log_path_for(const std::string& database_path) { return database_path + ".quorvel-audit"; }

std::uint64_t audit_now_ns() noexcept {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 instead of wrapping to a
  // huge time. The system clock may step backwards, so entry order rests on the sequence number
  // and not on this value.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// An unknown event number gives an empty view, which leaves the wording to the caller.
std::string_view audit_event_display_name(std::uint16_t event) noexcept {
  switch (event) {
    case 1: return "Database created";
    case 2: return "Database opened";
    case 3: return "Database closed";
    case 4: return "Passphrase changed";
    case 5: return "Key backup exported";
    case 6: return "Backup created";
    case 7: return "Compaction performed";
    case 8: return "Integrity check performed";
    default: return {};
  }
}

// ---------------------------------------------------------------------------
// Writer lifecycle.

void AuditWriter::take(AuditWriter& o) noexcept {
  // Moves the whole writer state over and disarms the source.
  live_path = std::move(o.live_path);
  options = o.options;
  key = o.key;
  // The key is copied, not moved, so the source's copy has to be wiped explicitly.
  o.key.wipe();
  chain_tip = o.chain_tip;
  last_sequence = o.last_sequence;
  segment_entries = o.segment_entries;
  file_id = o.file_id;
  created_at_ns = o.created_at_ns;
  entries_missing_at_open = o.entries_missing_at_open;
  predecessor_seed = o.predecessor_seed;
  live_file = std::move(o.live_file);
  version = o.version;
  unavailable = o.unavailable;
  discard_on_drop = o.discard_on_drop;
  count_frozen = o.count_frozen;
  fault_hook = std::move(o.fault_hook);
  // With the flag and the path cleared, a later close() of the source cannot delete the log that
  // now belongs to this writer.
  o.discard_on_drop = false;
  o.live_path.clear();
}

void AuditWriter::close() noexcept {
  // The flag is set while a newly created log still lacks its first event. Such a log is removed
  // with its generations, as if it had not been created; errors are ignored because close() has no
  // way to report them.
  if (discard_on_drop && !live_path.empty()) {
    discard_on_drop = false;
    live_file.reset();
    (void)AuditLog::recover_rotation(live_path, key.span());
    // Removing from the highest number down keeps the remaining numbers contiguous if this is
    // interrupted: of 0, 1 and 2, losing 2 first leaves 0 and 1, whereas losing 1 first would
    // leave a gap.
    if (auto listing = list_audit_generations(live_path)) {
      // Highest number first, the live segment last.
      for (auto it = listing->generations.rbegin(); it != listing->generations.rend(); ++it) {
        (void)remove_path(it->path);
      }
    }
    (void)clean_rotation_leftovers(live_path);
    (void)sync_dir_of(live_path);
  }
  // Wiped after the discard above, because recover_rotation still needs the key.
  key.wipe();
  live_file.reset();
}

AuditLog::AuditLog(AuditWriter writer) : has_writer_(true), writer_(std::move(writer)) {}

AuditLog::~AuditLog() { close(); }

void AuditLog::close() {
  std::lock_guard lock(mutex_);
  // Makes a second close harmless, so the destructor can run after an explicit close().
  if (!has_writer_) return;
  writer_.close();
  has_writer_ = false;
}

// ---------------------------------------------------------------------------
// Append.

DbStatus AuditLog::append(std::uint16_t event, std::span<const std::uint8_t> detail) {
  std::lock_guard lock(mutex_);
  // A log without a writer, because auditing is disabled or the log is closed, accepts events
  // silently; callers need no check of their own.
  if (!has_writer_) return {};
  if (auto r = opened_by_.check_write(); !r) return r;
  return append_locked(writer_, event, detail);
}

DbStatus AuditLog::append_first_event(std::uint16_t event, std::span<const std::uint8_t> detail) {
  std::lock_guard lock(mutex_);
  if (!has_writer_) return {};
  if (auto r = opened_by_.check_write(); !r) return r;
  if (auto r = append_locked(writer_, event, detail); !r) return r;
  // Reached after the entry is written and flushed. If the append fails, the flag stays set and a
  // newly created log is discarded on close; for a reopened log it is not set by open_live in the
  // first place.
  writer_.discard_on_drop = false;
  return {};
}

namespace {

// Writes one piece of an entry completely.
DbStatus write_piece(AuditWriter& w, std::span<const std::uint8_t> bytes) {
  if (auto r = io::write_all_fd(w.live_file.get(), bytes); !r) return core::fail(io_err(r.error()));
  return {};
}

}  // namespace

// Writes one entry at the end of the live segment, then updates the header's count. Callers hold
// mutex_. Failures before the first write leave the file's entries as they were; a failed write is
// rolled back, and the writer becomes unavailable when that is impossible.
DbStatus AuditLog::append_locked(AuditWriter& w, std::uint16_t event, std::span<const std::uint8_t> detail) {
  if (w.unavailable)
    return core::fail(
        invalid_data("audit writer is unavailable after an incomplete append or rotation; reopen the database"));
  if (detail.size() > kAuditMaxDetail) return core::fail(invalid_input("audit entry detail exceeds 65535 bytes"));
  if (w.last_sequence == UINT64_MAX) return core::fail(invalid_data("audit sequence number overflow"));

  // Runs before each append, so that an entry is not written into a segment whose rotation is
  // still half done.
  if (auto r = recover_rotation(w.live_path, w.key.span(), &w.fault_hook); !r) {
    w.unavailable = true;
    return r;
  }
  if (!w.live_file) {
    w.unavailable = true;
    return core::fail(invalid_data("audit writer has no live file; reopen the database"));
  }
  auto size = seek_end(w.live_file.get());
  if (!size) {
    w.unavailable = true;
    return core::fail(size.error());
  }
  // The size is tested before the write, so a segment may pass the limit by one entry. With a
  // limit of 1000 and a size of 990, a 10-byte detail (70 bytes in all) brings it to 1060, and the
  // next append rotates. Requiring an entry prevents endless rotation of empty segments when the
  // limit is below the header size.
  if (w.segment_entries > 0 && *size >= w.options.max_file_size) {
    if (auto r = rotate(w); !r) {
      w.unavailable = true;
      return r;
    }
  }
  if (w.segment_entries == UINT64_MAX) return core::fail(invalid_data("audit entry count overflow"));

  // Kept local until the entry is flushed, so that a failed append reuses the same number and
  // leaves no gap.
  const std::uint64_t sequence = w.last_sequence + 1;
  const auto dlen = static_cast<std::uint16_t>(detail.size());
  // Body layout: length at 0, time at 4, sequence at 12, event at 20, detail size at 22, detail
  // from 24.
  std::vector<std::uint8_t> body(24 + detail.size());
  put_u32(body.data(), static_cast<std::uint32_t>(dlen) + kAuditEntryLengthBase);
  put_u64(body.data() + 4, audit_now_ns());
  put_u64(body.data() + 12, sequence);
  put_u16(body.data() + 20, event);
  put_u16(body.data() + 22, dlen);
  if (!detail.empty()) std::memcpy(body.data() + 24, detail.data(), detail.size());
  // The previous tip goes in first, which links this entry to the one before it. The entry magic
  // is not covered; it just marks where an entry begins.
  const crypto::Tag32 mac = crypto::MacState(w.key.span()).update(w.chain_tip).update(body).finish();
  std::array<std::uint8_t, 4> magic;
  put_u32(magic.data(), kAuditEntryMagic);

  // Taken again because rotate() may have put a different file in place since the size was read.
  // This is both the write position and the point a rollback returns to.
  auto start = seek_end(w.live_file.get());
  if (!start) {
    w.unavailable = true;
    return core::fail(start.error());
  }
  DbStatus written = write_piece(w, magic);
  if (written) written = write_piece(w, body);
  if (written) {
    switch (w.fault("append.write")) {
      case AuditFault::None: break;
      case AuditFault::Fail: written = core::fail(injected_fault("append.write")); break;
      // Returns without the rollback, leaving magic and body without a MAC on disk, as a process
      // that died here would. The next open has to deal with that tail.
      case AuditFault::Crash:
        w.unavailable = true;
        return core::fail(injected_fault("append.write"));
    }
  }
  if (written) written = write_piece(w, mac);
  // Flushed before the in-memory chain moves on, so a successful append means the entry itself has
  // reached the disk.
  if (written) written = full_sync(w.live_file.get());
  if (!written) {
    // Put the segment back exactly as it was, so that nothing half-written
    // can be taken for an entry and the next append continues cleanly.
    DbStatus rollback;
    if (w.fault("append.rollback") != AuditFault::None) {
      rollback = core::fail(injected_fault("append.rollback"));
    } else if (::ftruncate(w.live_file.get(), static_cast<off_t>(*start)) != 0) {
      rollback = core::fail(errno_error(errno));
    } else {
      // Truncating does not move the file position. Without this seek, a later write would start
      // past the new end and leave a hole of zeros.
      rollback = seek_to(w.live_file.get(), *start);
      if (rollback) rollback = full_sync(w.live_file.get());
    }
    if (!rollback) {
      w.unavailable = true;
      return core::fail(other_error(fmt::format("audit append failed ({}); rollback also failed ({})",
                                                inner_text(written.error()), inner_text(rollback.error()))));
    }
    // The rollback worked, so the writer stays usable and the tip and sequence number still
    // describe the last complete entry.
    return written;
  }

  // Advanced after the flush succeeded; from here on the entry counts, whatever happens to the
  // header below.
  w.last_sequence = sequence;
  std::memcpy(w.chain_tip.data(), mac.data(), 32);
  w.segment_entries += 1;

  // The header count is not synced: after a crash it may lag behind the
  // entries, never run ahead of them. Version 3 rewrites count, seed and
  // count tag (bytes 24..96, all in the first sector) in one write.
  AuditSegmentHeader h;
  h.version = w.version;
  h.file_id = w.file_id;
  h.created_at_ns = w.created_at_ns;
  h.entry_count = w.segment_entries;
  h.predecessor_seed = w.predecessor_seed;
  // Must follow the assignments above and use the new tip, since the tag binds this count to
  // exactly this chain value.
  h.seal_count(w.key.span(), w.chain_tip);
  const auto image = h.image();
  // A sealed header rewrites bytes 24 to 95, which is 72 bytes; the others rewrite just the 8-byte
  // count.
  const std::size_t count_len = h.seals_count() ? kAuditSealedHeaderSize - 24 : 8;
  bool count_ok = w.fault("append.count") == AuditFault::None;
  // A frozen count skips the write but is no failure, so the writer goes on accepting appends.
  if (count_ok && !w.count_frozen) {
    // pwrite leaves the file position at the end of the entries, where a plain write would move it
    // into the header.
    const ssize_t n = ::pwrite(w.live_file.get(), image.data() + 24, count_len, 24);
    count_ok = n == static_cast<ssize_t>(count_len);
  }
  // The entry is already durable, so this append still reports success, but later ones are refused
  // because the header may hold a stale or partly written count.
  if (!count_ok) w.unavailable = true;
  return {};
}

// ---------------------------------------------------------------------------
// Open, create, upgrade.

DbResult<io::UniqueFd> write_new_segment_header(const std::string& path, const AuditSegmentHeader& header) {
  // Creates the segment file and returns its descriptor placed just after the header. O_EXCL makes
  // the call refuse a name already in use, a symbolic link included.
  int raw = -1;
  for (;;) {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, io::kSideFileMode);
    if (raw >= 0 || errno != EINTR) break;
  }
  // Returns before the cleanup below, so a file that was already at `path` is not removed.
  if (raw < 0) return core::fail(errno_error(errno));
  io::UniqueFd fd(raw);
  const auto bytes = header.image();
  DbStatus r;
  if (auto w = io::write_all_fd(fd.get(), std::span(bytes.data(), header.size())); !w)
    r = core::fail(io_err(w.error()));
  if (r) r = full_sync(fd.get());
  // Flushing the file does not make its name durable; the directory needs its own flush.
  if (r) r = sync_dir_of(path);
  if (r) return fd;

  fd.reset();
  DbStatus cleanup;
  auto present = exists_nofollow(path);
  if (!present) {
    cleanup = core::fail(present.error());
  } else if (*present) {
    // What stands at the path now is removed only if it is accepted as a regular file.
    cleanup = check_regular(path);
    if (cleanup) cleanup = remove_path(path);
  }
  if (cleanup) cleanup = sync_dir_of(path);
  if (!cleanup)
    return core::fail(other_error(fmt::format("audit header creation failed ({}); cleanup also failed ({})",
                                              inner_text(r.error()), inner_text(cleanup.error()))));
  return core::fail(r.error());
}

namespace {

// A new live log: the header is written and flushed under a side name and
// only then linked to `path`, so a crash leaves either no log or a log with
// a complete header. link() refuses an existing log. The creating name is
// fixed because creation runs under the data file's exclusive lock; one
// left by a crash is removed first.
DbResult<io::UniqueFd> create_live_log(const std::string& path, const AuditSegmentHeader& header) {
  const std::string tmp = path + ".creating";
  // No leftover is the normal case, so ENOENT is accepted.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return core::fail(errno_error(errno));
  int raw = -1;
  for (;;) {
    raw = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, io::kSideFileMode);
    if (raw >= 0 || errno != EINTR) break;
  }
  if (raw < 0) return core::fail(errno_error(errno));
  io::UniqueFd fd(raw);
  bool linked = false;
  DbStatus r;
  const auto bytes = header.image();
  if (auto w = io::write_all_fd(fd.get(), std::span(bytes.data(), header.size())); !w)
    r = core::fail(io_err(w.error()));
  if (r) r = full_sync(fd.get());
  if (r) {
    if (::link(tmp.c_str(), path.c_str()) == 0)
      linked = true;
    else
      r = core::fail(errno_error(errno));
  }
  // Dropped on success and on failure alike. After a successful link both names lead to the same
  // file, so `path` and the open descriptor are unaffected.
  DbStatus cleanup = remove_path(tmp);
  // If creation worked but the side name could not be removed, the swap makes that error the
  // result and leaves `cleanup` successful. The steps below then still run and take the linked log
  // away again.
  if (r && !cleanup) std::swap(r, cleanup);
  if (r) r = sync_dir_of(path);
  if (r) return fd;

  fd.reset();
  // Tests `linked` because link() may have failed on a log that already existed; that one was not
  // made here and must stay.
  if (linked && cleanup) cleanup = remove_path(path);
  if (cleanup) cleanup = sync_dir_of(path);
  if (!cleanup)
    return core::fail(other_error(fmt::format("audit header creation failed ({}); cleanup also failed ({})",
                                              inner_text(r.error()), inner_text(cleanup.error()))));
  return core::fail(r.error());
}

}  // namespace

DbResult<AuditWriter> AuditLog::open_live(const std::string& live, std::uint64_t file_id,
                                          std::span<const std::uint8_t, 32> key, const AuditConfig& options,
                                          bool require_v2) {
  if (options.max_rotated_files == 0) return core::fail(invalid_input("audit max_rotated_files must be at least 1"));
  // An unfinished rotation or upgrade is settled before the live file is opened, so that the
  // descriptor and length below belong to the final file.
  if (auto r = recover_rotation(live, key); !r) return core::fail(r.error());
  if (auto r = recover_upgrade_image(live); !r) return core::fail(r.error());

  auto fd = open_regular(live, true);
  if (!fd) return core::fail(fd.error());
  auto header = read_segment_header(fd->get(), live);
  if (!header) return core::fail(header.error());
  // The log of another database: its file id is not the one the data file and its key file share.
  if (header->file_id != file_id) return core::fail(DbError::key_file_mismatch().in_file("audit log", live));
  if (header->version == 1 && require_v2)
    return core::fail(
        invalid_data("audit-log downgrade detected: this database requires a v2 audit header").in_file("audit log", live));

  auto len = file_size(fd->get());
  if (!len) return core::fail(len.error());

  // Resume the chain from the last readable entry; MACs are verified by the
  // verification, not here.
  AuditChainValue chain = header->chain_start(key);
  // The chain value after as many entries as the header counts: what its
  // count tag vouches for (version 3).
  std::optional<AuditChainValue> tip_at_count;
  // The count may lag after a crash. With a count of 3 and 5 entries found, the value after the
  // third is kept and the scan goes on; with 2 found, it stays empty, which freezes the count
  // below.
  if (header->entry_count == 0) tip_at_count = chain;
  std::uint64_t pos = header->size(), count = 0, last_seq = 0, valid_end = header->size();
  while (pos < *len) {
    auto e = read_audit_entry_at(fd->get(), pos, *len);
    if (!e) return core::fail(e.error());
    // A readable entry moves valid_end past itself. Damaged bytes between two readable entries
    // therefore lie before valid_end and are not cut off below.
    if (*e) {
      count += 1;
      last_seq = (*e)->sequence;
      chain = (*e)->mac;
      pos = (*e)->next_offset;
      valid_end = pos;
      if (count == header->entry_count) tip_at_count = chain;
      continue;
    }
    // Starts one byte further on, as the magic at `pos` itself would otherwise be found again and
    // the loop would not end.
    auto next = find_next_entry_magic(fd->get(), pos + 1, *len);
    if (!next) return core::fail(next.error());
    if (!*next) break;
    pos = **next;
  }

  // A torn last append (its magic, or too few bytes to tell) is cut off;
  // other trailing bytes stay and the verification reports them.
  if (valid_end < *len) {
    // Fewer than 4 bytes cannot hold a whole magic: with valid_end at 500 and a length of 503, the
    // 3 extra bytes are cut.
    bool torn = *len - valid_end < 4;
    if (!torn) {
      std::array<std::uint8_t, 4> m;
      auto got = pread_full(fd->get(), valid_end, m);
      if (!got) return core::fail(got.error());
      torn = *got && get_u32(m.data()) == kAuditEntryMagic;
    }
    if (torn) {
      if (::ftruncate(fd->get(), static_cast<off_t>(valid_end)) != 0) return core::fail(errno_error(errno));
      if (auto r = full_sync(fd->get()); !r) return core::fail(r.error());
    }
  }
  // The reads above used explicit offsets, so the position is moved to the end for the first
  // append.
  if (auto r = seek_end(fd->get()); !r) return core::fail(r.error());

  // An empty live segment, as after a rotation, does not tell which sequence number comes next, so
  // older generations are searched. If generation 1 ends at 40, the next append gets 41; if none
  // holds an entry, last_seq stays 0 and numbering starts at 1.
  if (count == 0) {
    auto listing = list_audit_generations(live);
    if (!listing) return core::fail(listing.error());
    if (!listing->well_formed())
      return core::fail(invalid_data("audit generations are missing, malformed, or non-contiguous"));
    AuditSegmentHeader newer = *header;
    for (std::size_t i = 1; i < listing->generations.size(); ++i) {
      auto report = verify_audit_segment(listing->generations[i].path, key);
      if (!report) return core::fail(report.error());
      const std::string& older = listing->generations[i].path;
      // A broken chain or a foreign file id makes the older segment's last sequence number
      // unusable for resuming.
      if (!report->chain_valid || report->header.file_id != file_id)
        return core::fail(
            invalid_data("cannot resume sequence from an invalid audit predecessor").in_file("audit log", older));
      // The newer segment's seed must equal the tip of the one before it. The comparison needs
      // both headers to be seeded, so a pair with an unseeded one is passed over.
      if (newer.seeded() && report->header.seeded() && newer.predecessor_seed != report->chain_tip)
        return core::fail(
            invalid_data("audit predecessor seed does not match the older segment tip").in_file("audit log", older));
      if (report->last_sequence) {
        last_seq = *report->last_sequence;
        break;
      }
      // This segment was empty too; it becomes the newer side of the next comparison.
      newer = report->header;
    }
  }

  AuditWriter w;
  w.live_path = live;
  w.options = options;
  w.key = crypto::Key32(key);
  w.chain_tip = chain;
  w.last_sequence = last_seq;
  w.segment_entries = count;
  w.file_id = file_id;
  w.created_at_ns = header->created_at_ns;
  // A header count of 10 with 7 entries found gives 3 missing. A count that merely lags, 7 against
  // 10, gives 0 instead of wrapping around.
  w.entries_missing_at_open = header->entry_count > count ? header->entry_count - count : 0;
  w.predecessor_seed = header->predecessor_seed;
  w.live_file = std::move(*fd);
  w.version = header->version;
  // A count the tag does not vouch for (entries cut from the tail, or the
  // count lowered) stays in the header: rewriting it would erase the finding.
  w.count_frozen = header->seals_count() &&
                   (!tip_at_count || !crypto::ct_eq_32(header->count_tag_for(key, *tip_at_count), header->count_tag));
  return w;
}

// Makes a new live log, refusing to start beside an upgrade image or rotated generations, whose
// entries the new chain would not continue. A file already at the live path is refused later by
// link() in create_live_log.
DbResult<AuditWriter> AuditLog::create(const std::string& live, std::uint64_t file_id,
                                       std::span<const std::uint8_t, 32> key, const AuditConfig& options,
                                       std::uint16_t policy_flags, bool v1_flagged) {
  if (options.max_rotated_files == 0) return core::fail(invalid_input("audit max_rotated_files must be at least 1"));
  const std::uint32_t version =
      ((policy_flags & crypto::kKeyFileFlagAuditV2) != 0 || v1_flagged) ? kAuditCurrentVersion : 1;
  auto image = exists_nofollow(upgrade_image_of(live));
  if (!image) return core::fail(image.error());
  if (*image) return core::fail(invalid_data("an incomplete audit upgrade exists beside the new audit path"));
  auto listing = list_audit_generations(live);
  if (!listing || listing->malformed ||
      std::any_of(listing->generations.begin(), listing->generations.end(),
                  [](const AuditGeneration& g) { return g.number != 0; }))
    return core::fail(
        invalid_data("cannot create a new audit log while retained or malformed rotated generations remain"));

  AuditSegmentHeader h;
  h.version = version;
  h.file_id = file_id;
  h.created_at_ns = audit_now_ns();
  // Derived after the version is set, since that selects the formula. The same value seals a count
  // of zero and becomes the writer's first tip, so the first entry chains from what the header
  // vouches for.
  const AuditChainValue start = h.chain_start(key);
  h.seal_count(key, start);
  auto fd = create_live_log(live, h);
  if (!fd) return core::fail(fd.error());

  AuditWriter w;
  w.live_path = live;
  w.options = options;
  w.key = crypto::Key32(key);
  w.file_id = file_id;
  w.created_at_ns = h.created_at_ns;
  w.chain_tip = start;
  w.live_file = std::move(*fd);
  w.version = version;
  // Stays set until a first event is on disk, so a creation that goes no further leaves no empty
  // log behind.
  w.discard_on_drop = true;
  if (auto r = seek_end(w.live_file.get()); !r) return core::fail(r.error());
  return w;
}

DbStatus AuditLog::start_copy_log(const std::string& database_path, AuditEvent event) {
  std::lock_guard lock(mutex_);
  if (!has_writer_) return {};
  // The copy's log shares the file id, key and options of this one but starts its own chain.
  // Passing the policy flag selects the current version even when this log is still version 1.
  auto w = create(audit_log_path_for(database_path), writer_.file_id, writer_.key.span(), writer_.options,
                  crypto::kKeyFileFlagAuditV2, writer_.version >= 2);
  if (!w) return core::fail(w.error());
  if (auto r = append_locked(*w, static_cast<std::uint16_t>(event), {}); !r) return r;
  // The first entry is flushed, so the copy's log outlives this local writer.
  w->discard_on_drop = false;
  return {};
}

// Replaces a version 1 log by a version 2 image built beside it and renamed into place. Returns
// true when it did so and false when the log is already seeded. Callers must have sole use of the
// writer.
DbResult<bool> AuditLog::upgrade(AuditWriter& w) {
  if (w.unavailable || !w.live_file)
    return core::fail(invalid_data("audit writer is unavailable; reopen the database before upgrading"));
  if (auto r = check_no_pending_recovery(w.live_path); !r) return core::fail(r.error());
  // Seeded already. The upgrade writes version 2, whose chain starts from the
  // zero seed the copied version 1 entries were chained from.
  if (w.version >= 2) return false;

  const std::string& live = w.live_path;
  const std::string image = upgrade_image_of(live);
  struct stat st;
  if (::fstat(w.live_file.get(), &st) != 0) return core::fail(errno_error(errno));
  // Kept for the image, which is created with the side-file mode and would otherwise change the
  // log's permissions.
  const mode_t perms = st.st_mode & 07777;

  auto reopen_live = [&]() -> DbResult<io::UniqueFd> { return open_regular(live, true); };
  // Removes the image and passes the first error on. If the removal fails, the writer becomes
  // unavailable, because an image left behind needs recovery.
  auto drop_image = [&](const DbError& first) -> DbError {
    if (auto rm = remove_file_durably(image); !rm) {
      w.unavailable = true;
      return other_error(fmt::format("audit rotation failed ({}); rollback also failed ({})", inner_text(first),
                                     inner_text(rm.error())));
    }
    return first;
  };

  // Build the image: a version 2 header over the same entries.
  {
    int raw = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, io::kSideFileMode);
    // Fails without drop_image, since an image that was already there is not this call's to
    // delete.
    if (raw < 0) return core::fail(errno_error(errno));
    io::UniqueFd out(raw);
    AuditSegmentHeader h;
    h.version = 2;
    h.file_id = w.file_id;
    h.created_at_ns = w.created_at_ns;
    h.entry_count = w.segment_entries;
    DbStatus r;
    if (auto wr = io::write_all_fd(out.get(), h.encode()); !wr) r = core::fail(io_err(wr.error()));
    std::vector<std::uint8_t> buf(8192);
    // The version 2 header has the same length as the version 1 header, so the entries are copied
    // unchanged and keep their offsets.
    std::uint64_t off = kAuditHeaderSize;
    while (r) {
      const ssize_t n = ::pread(w.live_file.get(), buf.data(), buf.size(), static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        r = core::fail(errno_error(errno));
        break;
      }
      if (n == 0) break;
      if (auto wr = io::write_all_fd(out.get(), std::span(buf.data(), static_cast<std::size_t>(n))); !wr)
        r = core::fail(io_err(wr.error()));
      off += static_cast<std::uint64_t>(n);
    }
    // Set while the file is still an image, so the log has its old permissions from the moment of
    // the rename.
    if (r && ::fchmod(out.get(), perms) != 0) r = core::fail(errno_error(errno));
    if (r) r = full_sync(out.get());
    if (r) {
      // Closed explicitly so that a close error stops the upgrade before the rename.
      if (auto c = out.close(); !c) r = core::fail(io_err(c.error()));
    }
    if (r) r = sync_dir_of(image);
    if (!r) {
      out.reset();
      return core::fail(drop_image(r.error()));
    }
  }

  // From here the writer has no file. Each path below either gives it one again or marks it
  // unavailable.
  w.live_file.reset();
  if (::rename(image.c_str(), live.c_str()) == 0) {
    // The old descriptor belonged to the file that the rename replaced, so the path is opened
    // anew.
    auto fd = reopen_live();
    DbStatus flushed = sync_dir_of(live);
    if (!fd) {
      w.unavailable = true;
      return core::fail(fd.error());
    }
    if (auto s = seek_end(fd->get()); !s) {
      w.unavailable = true;
      return core::fail(s.error());
    }
    w.live_file = std::move(*fd);
    w.version = 2;
    // The new file is in place, hence the updated version, but without the directory flush a crash
    // could bring the old one back, so no more entries are accepted.
    if (!flushed) {
      w.unavailable = true;
      return core::fail(flushed.error());
    }
    return true;
  }
  // Saved at once, as the calls in drop_image may overwrite errno.
  const DbError rename_error = errno_error(errno);
  DbError result = drop_image(rename_error);
  auto fd = reopen_live();
  if (!fd) {
    w.unavailable = true;
    return core::fail(other_error(fmt::format("audit upgrade failed ({}); reopening the original also failed ({})",
                                              inner_text(rename_error), inner_text(fd.error()))));
  }
  if (auto s = seek_end(fd->get()); !s) {
    w.unavailable = true;
    return core::fail(other_error(fmt::format("audit upgrade failed ({}); seeking the original also failed ({})",
                                              inner_text(rename_error), inner_text(s.error()))));
  }
  w.live_file = std::move(*fd);
  return core::fail(result);
}

namespace {

// An error met while opening the log names the log, unless it already names
// a file (a rotated generation, or the log in its own words).
DbError naming_log(DbError e, const std::string& live) {
  if (!e.file().empty() || e.text().find(live) != std::string::npos) return e;
  return std::move(e).in_file("audit log", live);
}

}  // namespace

// Opens the log described by `in`, or returns one without a writer when auditing is disabled or
// the database has no path. It may also upgrade the log and rewrite the key file, handing the new
// record to `updated_key_file`.
DbResult<std::shared_ptr<AuditLog>> AuditLog::open(const AuditOpenInputs& in,
                                                   std::optional<crypto::KeyFile>* updated_key_file) {
  if (!in.config.enabled || in.database_path.empty()) return std::make_shared<AuditLog>();
  const std::string live = audit_log_path_for(in.database_path);
  // Comes before the existence check, so that an interrupted rotation is settled before the live
  // log is judged to be present or missing.
  if (auto r = recover_rotation(live, in.audit_key); !r) return core::fail(naming_log(r.error(), live));
  auto present = exists_follow(live);
  if (!present) return core::fail(present.error());

  const std::uint16_t flags = in.key_file != nullptr ? in.key_file->flags : 0;
  if (!*present && !in.new_database && (flags & crypto::kKeyFileFlagAuditV2) != 0) {
    // The key file records that this database keeps an authenticated log:
    // one that is gone was removed, and a fresh one would hide that.
    return core::fail(DbError::io_message(
        IoErrorKind::NotFound,
        fmt::format("audit log '{}' is missing; this database keeps an audit log (its key file records it), so a "
                    "new one is not created in its place",
                    live)));
  }
  DbResult<AuditWriter> writer =
      *present ? open_live(live, in.file_id, in.audit_key, in.config, (flags & crypto::kKeyFileFlagAuditV2) != 0)
               : create(live, in.file_id, in.audit_key, in.config, flags, in.database_v1_flagged);
  if (!writer) return core::fail(naming_log(std::move(writer.error()), live));
  writer->fault_hook = in.fault_hook;

  // Record the authenticated-format policy once the data file uses it.
  if (!in.key_file_path.empty() && in.key_file != nullptr && in.database_v1_flagged) {
    std::uint16_t new_flags = flags;
    // The log is upgraded before the key file records the policy. In the other order, a crash
    // between the two would leave a version 1 log that open_live rejects. In this order the next
    // open finds the log upgraded, gets false from upgrade() and records the flags then.
    if ((flags & crypto::kKeyFileFlagAuditV2) == 0) {
      auto up = upgrade(*writer);
      if (!up) return core::fail(naming_log(up.error(), live));  // the writer is released on return
      new_flags |= crypto::kKeyFileFlagV1 | crypto::kKeyFileFlagAuditV2;
    } else if ((flags & crypto::kKeyFileFlagV1) == 0) {
      new_flags |= crypto::kKeyFileFlagV1;
    }
    // With both flags already recorded nothing has changed, and the key file is not rewritten.
    if (new_flags != flags) {
      if (!in.key_file_mac_key)
        return core::fail(invalid_input("key file MAC key is required to record the audit policy"));
      crypto::KeyFile rec = *in.key_file;
      rec.flags = new_flags;
      // Recomputed after the flags are changed, so that the stored MAC belongs to the record as
      // written.
      rec = crypto::KeyFile::recompute_mac(std::move(rec), *in.key_file_mac_key);
      const auto image = rec.serialize();
      auto out = io::atomic_write_file(in.key_file_path, image);
      if (!out) return core::fail(io_err(out.error()));
      // The write can succeed without being known to survive a crash; the open fails then instead
      // of relying on the new policy.
      if (!out->durable())
        return core::fail(
            DbError::durability_failure_after_operation("authenticated format policy repair", *out->durability_error));
      if (updated_key_file != nullptr) *updated_key_file = std::move(rec);
    }
  }
  return std::make_shared<AuditLog>(std::move(*writer));
}

std::optional<std::uint64_t> AuditLog::entries_missing_at_open() {
  std::lock_guard lock(mutex_);
  // No value means there is no writer, while 0 means that no counted entry was missing.
  if (!has_writer_) return std::nullopt;
  return writer_.entries_missing_at_open;
}

DbResult<bool> AuditLog::upgrade() {
  std::lock_guard lock(mutex_);
  if (!has_writer_) return core::fail(other_error("audit logging is not enabled"));
  if (auto r = opened_by_.check_write(); !r) return core::fail(r.error());
  return upgrade(writer_);
}

DbResult<AuditChainReport> AuditLog::verify_live() {
  std::lock_guard lock(mutex_);
  if (!has_writer_) return core::fail(other_error("audit logging is not enabled"));
  // Verification does not repair; a rotation or upgrade still awaiting recovery is reported as an
  // error.
  if (auto r = check_no_pending_recovery(writer_.live_path); !r) return core::fail(r.error());
  // Runs under the mutex, so the segment cannot grow through this log while it is read.
  return verify_audit_segment(writer_.live_path, writer_.key.span());
}

DbResult<std::vector<AuditSegmentSummary>> AuditLog::verify_history(const std::string& database_path,
                                                                    std::uint64_t expected_file_id) {
  crypto::Key32 key;
  // The optional lets the result be made under the lock and used after it is released.
  std::optional<DbResult<OpenedAuditHistory>> history;
  {
    std::lock_guard lock(mutex_);
    if (!has_writer_) return core::fail(other_error("audit logging is not enabled"));
    // A copy, so that a close() during the verification can wipe the writer's key without
    // disturbing it.
    key = writer_.key;
    history.emplace(open_audit_history(database_path));
  }
  if (!*history) return core::fail(history->error());
  // Verified outside the mutex through descriptors and sizes taken under it.
  return verify_audit_history_segments(**history, key.span(), expected_file_id);
}

}  // namespace quorvel::database
