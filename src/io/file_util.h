#pragma once
// Durable side-file helpers: atomic replacement (temp file, flush, rename,
// directory flush) and synced create/append/patch writes. "Flush" is fsync,
// which on Linux also asks the drive to write its cache.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/db_error.h"

namespace quorvel::io {

template <class T>
using IoResult = std::expected<T, core::IoError>;
using IoStatus = std::expected<void, core::IoError>;

// Files that hold key material (key files, key backups, key stores) are
// created readable by the owner only; the default of every helper below.
inline constexpr mode_t kSecretFileMode = 0600;
// Other side files, before the umask.
inline constexpr mode_t kSideFileMode = 0666;

// An owned file descriptor, closed when released.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() noexcept;
  // Closes now and reports a failure of close.
  IoStatus close();

 private:
  int fd_ = -1;
};

// Outcome of a replacement that reached the rename: durable, or replaced with
// the directory flush's error beside it (callers report that as
// DurabilityFailureAfterOperation).
struct AtomicWriteOutcome {
  std::optional<core::IoError> durability_error;
  bool durable() const noexcept { return !durability_error.has_value(); }
};

// "{path}.tmp.{pid}.{n}" with one process-wide counter n.
IoResult<AtomicWriteOutcome> atomic_write_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                               mode_t mode = kSecretFileMode);
// The counter value the next replacement attempt will take.
std::uint64_t atomic_write_next_counter() noexcept;

IoStatus write_whole_file_synced(const std::string& path, std::span<const std::uint8_t> bytes,
                                 mode_t mode = kSecretFileMode);
IoStatus append_file_synced(const std::string& path, std::span<const std::uint8_t> bytes);
IoStatus write_block_at_synced(const std::string& path, std::uint64_t offset, std::span<const std::uint8_t, 512> block);
IoStatus set_file_len_synced(const std::string& path, std::uint64_t length);
// Exclusive create (mode 0600), write, flush, directory flush; the file is
// removed again on any later failure.
IoStatus create_key_file_exclusive(const std::string& path, std::span<const std::uint8_t, 172> image);
IoStatus sync_parent_dir(const std::string& path);
// Without following a final symlink and without blocking on special files;
// anything but a regular file is "{path} is not a regular file".
IoResult<UniqueFd> open_regular_file(const std::string& path, bool writable);
IoStatus copy_file_synced(const std::string& source, const std::string& destination, mode_t mode = kSecretFileMode);
// lstat: true, false for "not found", the error otherwise.
IoResult<bool> path_try_exists(const std::string& path);

// Writes everything (pieces of at most 2^31 - 1 bytes, EINTR retried); a write
// of zero bytes is a WriteZero error.
IoStatus write_all_fd(int fd, std::span<const std::uint8_t> bytes);
// The same at a file offset (pwrite), leaving the file position alone.
IoStatus pwrite_all_fd(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// Fills `buf` exactly (EINTR retried); the end of the file first is an
// UnexpectedEof error.
IoStatus read_exact_fd(int fd, std::span<std::uint8_t> buf);
// fsync, retried on EINTR.
IoStatus full_flush(int fd);

// Tests only: sees every write_all_fd / pwrite_all_fd (before its bytes are
// written; `offset` < 0 is the file position) and every full_flush (before
// the fsync). Returning false fails that operation without touching the file,
// which tests use to stop at a simulated crash. Installed while no I/O runs;
// null to remove.
struct IoEvent {
  bool flush = false;
  int fd = -1;
  std::int64_t offset = -1;
  std::span<const std::uint8_t> bytes;
};
using IoObserver = bool (*)(const IoEvent&, void* context);
void set_io_observer(IoObserver observer, void* context);

}  // namespace quorvel::io
