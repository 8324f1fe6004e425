/*
 * POSIX file operations that return errors as values: owned descriptors, complete reads and
 * writes, flushes, and several ways to create or replace a file. Data writes go through
 * write_all_at and flushes through full_flush, where an installed observer sees each request and
 * can stop it. The synced writers write, flush and close in that order and return the first error.
 * atomic_write_file keeps the old contents until a rename, whereas write_whole_file_synced
 * truncates the file in place.
 */
#include "io/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>

#include <fmt/format.h>

namespace quorvel::io {
namespace {

using core::IoError;
using core::IoErrorKind;

std::unexpected<IoError> os_error(int err) { return std::unexpected(core::io_error_from_errno(err)); }
std::unexpected<IoError> last_error() { return os_error(errno); }

std::atomic<std::uint64_t> g_temp_counter{0};

// A bare name such as "db" has an empty parent path, which open would reject, so it becomes ".";
// "/a/db" gives "/a".
std::string parent_dir(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// O_CLOEXEC keeps the descriptor from leaking into executed programs. `mode` matters only when
// `flags` contains O_CREAT, and the umask is applied to it.
IoResult<UniqueFd> open_fd(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

IoError not_regular(const std::string& path) {
  return core::io_error_from_string(IoErrorKind::InvalidData, fmt::format("{} is not a regular file", path));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// Drops any error from close; use close() where that error has to reach the caller.
void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoStatus UniqueFd::close() {
  if (fd_ < 0) return {};
  // Ownership is given up before the call, so a failed close cannot lead to a second close of a
  // number that may have been reused.
  const int f = release();
  // Linux closes the descriptor even when close reports EINTR: never retry.
  if (::close(f) != 0 && errno != EINTR) return last_error();
  return {};
}

namespace {
// Plain globals without a lock, so install or remove the observer only while no other thread does
// I/O through these functions.
IoObserver g_observer = nullptr;
void* g_observer_context = nullptr;

bool observed(const IoEvent& e) { return g_observer == nullptr || g_observer(e, g_observer_context); }

std::unexpected<IoError> stopped() {
  return std::unexpected(core::io_error_from_string(IoErrorKind::Other, "I/O stopped by the test observer"));
}

// Writes every byte, retrying short writes and EINTR; `offset` < 0 writes at
// the file position, otherwise at that offset.
IoStatus write_all_at(int fd, std::int64_t offset, std::span<const std::uint8_t> bytes) {
  // The observer is asked once for the whole span, before the first byte is written, and not again
  // for each partial write.
  if (!observed(IoEvent{.flush = false, .fd = fd, .offset = offset, .bytes = bytes})) return stopped();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A single request is capped at INT_MAX bytes. For 3 GiB, the first asks for 2147483647 bytes
    // and the loop carries on from whatever was accepted. After an error, a prefix may already be
    // in the file.
    const std::size_t n = std::min<std::size_t>(bytes.size() - done, INT_MAX);
    const ssize_t w = offset < 0 ? ::write(fd, bytes.data() + done, n)
                                 : ::pwrite(fd, bytes.data() + done, n, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Treated as an error because a write that makes no progress would otherwise loop forever.
    if (w == 0)
      return std::unexpected(core::io_error_from_string(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(w);
  }
  return {};
}
}  // namespace

IoStatus write_all_fd(int fd, std::span<const std::uint8_t> bytes) { return write_all_at(fd, -1, bytes); }

// `offset` must not exceed INT64_MAX: a larger value turns negative in the cast, and write_all_at
// would then write at the file position.
IoStatus pwrite_all_fd(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return write_all_at(fd, static_cast<std::int64_t>(offset), bytes);
}

// Reads from the file position. On failure, the position may have advanced and `buf` may be partly
// filled.
IoStatus read_exact_fd(int fd, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + done, std::min<std::size_t>(buf.size() - done, INT_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0)
      return std::unexpected(core::io_error_from_string(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// `context` is stored as a bare pointer and must stay valid until the observer is replaced. A null
// observer lets all I/O through.
void set_io_observer(IoObserver observer, void* context) {
  g_observer = observer;
  g_observer_context = context;
}

IoStatus full_flush(int fd) {
  if (!observed(IoEvent{.flush = true, .fd = fd, .offset = -1, .bytes = {}})) return stopped();
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Peeks at the counter without advancing it, so another thread may take the value before the
// caller uses it.
std::uint64_t atomic_write_next_counter() noexcept { return g_temp_counter.load(); }

IoResult<AtomicWriteOutcome> atomic_write_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                               mode_t mode) {
  // 1. A temporary name nobody else holds.
  UniqueFd fd;
  std::string tmp;
  const long pid = static_cast<long>(::getpid());
  for (int attempt = 0;; ++attempt) {
    if (attempt == 1024)
      return std::unexpected(core::io_error_from_string(IoErrorKind::AlreadyExists,
                                                        "could not reserve a unique atomic-write temporary path"));
    tmp = fmt::format("{}.tmp.{}.{}", path, pid, g_temp_counter.fetch_add(1));
    auto opened = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    // Only a name that is already taken is worth another attempt; other errors would repeat.
    if (opened.error().os_errno != EEXIST) return std::unexpected(opened.error());
  }

  const auto steps = [&]() -> IoStatus {
    // 2. The target must be a regular file when it exists.
    struct stat st {};
    bool exists = true;
    // lstat does not follow links, so a symbolic link at the target is refused instead of being
    // replaced by the rename.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return last_error();
      exists = false;
    } else if (!S_ISREG(st.st_mode)) {
      return std::unexpected(not_regular(path));
    }
    // 3-5. Contents, the target's permission bits, flush.
    if (auto r = write_all_fd(fd.get(), bytes); !r) return r;
    // An existing target's permissions win over `mode`, and fchmod is not subject to the umask.
    if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return last_error();
    // The contents must be flushed before the rename; otherwise a crash could leave the final name
    // pointing at incomplete data.
    if (auto r = full_flush(fd.get()); !r) return r;
    if (auto r = fd.close(); !r) return r;
    // 6. Publish.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
    return {};
  };

  if (auto r = steps(); !r) {
    fd.reset();
    // An error return leaves the target as it was, because the rename is the last step that can
    // fail. A temporary file that is already gone counts as cleaned up.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      const IoError cleanup = core::io_error_from_errno(errno);
      return std::unexpected(core::io_error_from_string(
          IoErrorKind::Other, fmt::format("atomic replacement failed ({}); temporary-file cleanup also failed ({})",
                                          r.error().text(), cleanup.text())));
    }
    return std::unexpected(r.error());
  }
  // 7. The new directory entry.
  AtomicWriteOutcome out;
  // The new contents are already visible under `path`, so a failed directory sync is reported
  // inside the outcome and not as a failed write.
  if (auto r = sync_parent_dir(path); !r) out.durability_error = r.error();
  return out;
}

IoStatus write_whole_file_synced(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  // O_TRUNC empties an existing file at once, so a failure or crash before the flush can lose the
  // old contents. `mode` applies only if the file is created.
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = write_all_fd(fd->get(), bytes); !r) return r;
  if (auto r = full_flush(fd->get()); !r) return r;
  if (auto r = fd->close(); !r) return r;
  return sync_parent_dir(path);
}

IoStatus append_file_synced(const std::string& path, std::span<const std::uint8_t> bytes) {
  // There is no O_CREAT, so a missing file is an error. O_APPEND places every write at the current
  // end of the file.
  auto fd = open_fd(path, O_WRONLY | O_APPEND);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = write_all_fd(fd->get(), bytes); !r) return r;
  if (auto r = full_flush(fd->get()); !r) return r;
  return fd->close();
}

IoStatus write_block_at_synced(const std::string& path, std::uint64_t offset,
                               std::span<const std::uint8_t, 512> block) {
  auto fd = open_fd(path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  // The range test comes first, so lseek never sees an offset that wrapped negative. The seek is
  // needed because write_all_fd writes at the file position.
  if (offset > static_cast<std::uint64_t>(LLONG_MAX) ||
      ::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1))
    return offset > static_cast<std::uint64_t>(LLONG_MAX) ? os_error(EINVAL) : last_error();
  if (auto r = write_all_fd(fd->get(), block); !r) return r;
  if (auto r = full_flush(fd->get()); !r) return r;
  return fd->close();
}

IoStatus set_file_len_synced(const std::string& path, std::uint64_t length) {
  auto fd = open_fd(path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  if (length > static_cast<std::uint64_t>(LLONG_MAX)) return os_error(EINVAL);
  // Growth reads back as zero bytes; shrinking discards the tail.
  while (::ftruncate(fd->get(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  if (auto r = full_flush(fd->get()); !r) return r;
  return fd->close();
}

IoStatus create_key_file_exclusive(const std::string& path, std::span<const std::uint8_t, 172> image) {
  // The file is written directly under its final name. O_EXCL makes an existing file an error, and
  // that return comes before the cleanup below, which therefore removes only a file created by
  // this call.
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL, kSecretFileMode);
  if (!fd) return std::unexpected(fd.error());
  auto r = write_all_fd(fd->get(), image);
  if (r) r = full_flush(fd->get());
  if (r) r = fd->close();
  if (r) r = sync_parent_dir(path);
  if (!r) {
    fd->reset();
    ::unlink(path.c_str());
    (void)sync_parent_dir(path);
  }
  return r;
}

// Flushing a file does not make its directory entry durable, so creating, linking or renaming a
// name needs this as well.
IoStatus sync_parent_dir(const std::string& path) {
  auto fd = open_fd(parent_dir(path), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = full_flush(fd->get()); !r) return r;
  return fd->close();
}

IoResult<UniqueFd> open_regular_file(const std::string& path, bool writable) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW rejects a
  // symbolic link as the final component.
  auto fd = open_fd(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  // Checks the descriptor and not the path, so the file tested is the one that is returned.
  if (::fstat(fd->get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  // Back to blocking I/O now that it is known to be a regular file.
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

IoStatus copy_file_synced(const std::string& source, const std::string& destination, mode_t mode) {
  auto src = open_regular_file(source, false);
  if (!src) return std::unexpected(src.error());
  // An existing destination is an error, and this return precedes the cleanup, so such a file is
  // never removed.
  auto dst = open_fd(destination, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!dst) return std::unexpected(dst.error());
  const auto copy = [&]() -> IoStatus {
    std::uint8_t buf[8192];
    for (;;) {
      const ssize_t n = ::read(src->get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      if (auto r = write_all_fd(dst->get(), std::span(buf, static_cast<std::size_t>(n))); !r) return r;
    }
    struct stat st {};
    if (::fstat(src->get(), &st) != 0) return last_error();
    // The source's permission bits replace `mode`, which holds only during the copy: a 0600 source
    // gives a 0600 destination.
    if (::fchmod(dst->get(), st.st_mode & 07777) != 0) return last_error();
    if (auto r = full_flush(dst->get()); !r) return r;
    return dst->close();
  };
  if (auto r = copy(); !r) {
    dst->reset();
    ::unlink(destination.c_str());
    return r;
  }
  // The parent directory has not been synced at this point; a caller that needs the new name to
  // survive a crash calls sync_parent_dir.
  return {};
}

IoResult<bool> path_try_exists(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling symbolic link count as existing. Only ENOENT means absent; a failure
  // such as denied access is returned as an error.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return last_error();
}

}  // namespace quorvel::io
