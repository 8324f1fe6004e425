/*
 * Reads, block writes, resizing and exclusive creation for files that are updated in place. Reads
 * loop until the buffer is full, while writes and flushes go through guarded_write and
 * guarded_flush, which consult one process-wide fault hook before touching the file. The
 * path-based writers open, write, flush and close in that order and stop at the first error, so a
 * failure can leave earlier bytes in place. write_blocks_to and HeldFile serve callers that keep a
 * descriptor open across operations.
 */
#include "database/store_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

namespace quorvel::database::store_io {
namespace {

using core::IoError;
using core::IoErrorKind;

FaultHook g_hook;

// Reads errno, so it must run directly after the failing call, before a close or unlink can
// overwrite it.
std::unexpected<IoError> last_error() { return std::unexpected(core::io_error_from_errno(errno)); }
std::unexpected<IoError> injected() {
  return std::unexpected(core::io_error_from_string(IoErrorKind::Other, "injected key-store fault"));
}

Fault fault_at(StoreOp op) { return g_hook ? g_hook(op) : Fault::None; }

IoResult<UniqueFd> open_fd(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

// One write through the fault seam; `offset` < 0 writes at the file position.
IoStatus guarded_write(int fd, std::int64_t offset, std::span<const std::uint8_t> bytes) {
  // A torn 512-byte block stops after min(512 / 2 + 7, 511) = 263 bytes. The size - 1 cap keeps
  // short writes incomplete too: 10 bytes stop at 9.
  const Fault f = fault_at(StoreOp::Write);
  if (f == Fault::FailBefore) return injected();
  // A torn write stops at an odd place, never on a record boundary.
  const auto part =
      f == Fault::Torn && !bytes.empty() ? bytes.first(std::min(bytes.size() / 2 + 7, bytes.size() - 1)) : bytes;
  IoStatus r =
      offset < 0 ? io::write_all_fd(fd, part) : io::pwrite_all_fd(fd, static_cast<std::uint64_t>(offset), part);
  // A real I/O error takes precedence over the injected one.
  if (!r) return r;
  if (f != Fault::None) return injected();
  return {};
}

IoStatus guarded_flush(int fd) {
  // Any fault kind skips the flush here.
  if (fault_at(StoreOp::Flush) != Fault::None) return injected();
  return io::full_flush(fd);
}

std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

void set_fault_hook(FaultHook hook) { g_hook = std::move(hook); }

// Store files are opened without blocking and must be regular files: a FIFO
// or device put at a store's path is refused instead of hanging the open.
IoResult<UniqueFd> open_read_only(const std::string& path) { return io::open_regular_file(path, false); }

IoResult<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

IoStatus read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buf) {
  // pread may return fewer bytes than asked, so progress is kept in `done`. End of file before the
  // buffer is full is an error; an empty buffer succeeds without a read.
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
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

IoResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd) return std::unexpected(fd.error());
  auto size = file_size(fd->get());
  if (!size) return std::unexpected(size.error());
  // The size is sampled once: a file that shrinks before the read ends gives UnexpectedEof, and
  // bytes appended later are not returned.
  std::vector<std::uint8_t> data(*size);
  if (auto r = read_at(fd->get(), 0, data); !r) return std::unexpected(r.error());
  return data;
}

IoStatus create_new_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string tmp = fmt::format("{}.tmp.{}.{}", path, static_cast<long>(::getpid()), g_temp_counter.fetch_add(1));
  auto fd = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL, io::kSecretFileMode);
  if (!fd) return std::unexpected(fd.error());
  // Each step runs only if the one before succeeded, so the final name appears only after the
  // contents are flushed and closed.
  IoStatus r = guarded_write(fd->get(), -1, bytes);
  if (r) r = guarded_flush(fd->get());
  if (r) r = fd->close();
  // link() refuses an existing target, so a store that appeared meanwhile is kept.
  if (r && ::link(tmp.c_str(), path.c_str()) != 0) r = last_error();
  // The temporary name is removed on success too; the data then stays reachable through `path`,
  // the second link to the same inode.
  fd->reset();
  ::unlink(tmp.c_str());
  // Makes the new name durable. If this fails, the error is returned although `path` already
  // exists.
  if (r) r = io::sync_parent_dir(path);
  return r;
}

IoResult<UniqueFd> open_read_write(const std::string& path) { return io::open_regular_file(path, true); }

IoStatus write_blocks_to(int fd, std::span<const BlockWrite> blocks, bool flush) {
  for (const BlockWrite& b : blocks) {
    // guarded_write takes a negative offset to mean the file position, so an offset that would
    // turn negative in the cast is refused. Earlier blocks of the list have been written by then.
    if (b.offset > static_cast<std::uint64_t>(LLONG_MAX))
      return std::unexpected(core::io_error_from_errno(EINVAL));
    if (auto r = guarded_write(fd, static_cast<std::int64_t>(b.offset), b.block); !r) return r;
  }
  if (flush) return guarded_flush(fd);
  return {};
}

IoStatus write_blocks(const std::string& path, std::span<const BlockWrite> blocks) {
  auto fd = open_read_write(path);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = write_blocks_to(fd->get(), blocks, true); !r) return r;
  return fd->close();
}

IoStatus write_block(const std::string& path, std::uint64_t offset, const Block& block) {
  const BlockWrite one{offset, block};
  return write_blocks(path, std::span(&one, 1));
}

IoStatus write_range_synced(const std::string& path, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto fd = io::open_regular_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(core::io_error_from_errno(EINVAL));
  if (auto r = guarded_write(fd->get(), static_cast<std::int64_t>(offset), bytes); !r) return r;
  if (auto r = guarded_flush(fd->get()); !r) return r;
  return fd->close();
}

IoStatus set_len_synced(const std::string& path, std::uint64_t length) {
  // The hook is asked before the open, so any injected fault leaves the length unchanged.
  if (fault_at(StoreOp::Write) != Fault::None) return injected();
  auto fd = io::open_regular_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  if (length > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(core::io_error_from_errno(EINVAL));
  // Growth reads back as zero bytes; shrinking discards the tail.
  while (::ftruncate(fd->get(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  if (auto r = guarded_flush(fd->get()); !r) return r;
  return fd->close();
}

IoResult<int> HeldFile::fd(const std::string& path) {
  if (fd_) {
    struct stat st {};
    // The held descriptor keeps its inode alive, so the inode number cannot be reused for a new
    // file meanwhile, and equal device and inode numbers mean the same file.
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == dev_ && st.st_ino == ino_)
      return fd_.get();
    fd_.reset();
  }
  auto opened = io::open_regular_file(path, writable_);
  if (!opened) return std::unexpected(opened.error());
  struct stat st {};
  // The identity is taken from the opened descriptor, not from the path, which could name another
  // file by now.
  if (::fstat(opened->get(), &st) != 0) return last_error();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  fd_ = std::move(*opened);
  return fd_.get();
}

}  // namespace quorvel::database::store_io
