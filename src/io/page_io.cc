/*
 * Implements two byte stores behind one interface: a file with a shared memory mapping, and a
 * growable vector. Every request is first checked against the addressable range, then runs under
 * the store's lock. In the file store a write that passes the mapped length drops the lock, has
 * the file extended and remapped, and checks again before it copies. Two locks guard that mapping,
 * the resize mutex being taken before the mapping lock wherever both are held. The free functions
 * at the end take a file lock and enlarge a store in steps that grow with its size.
 */
#include "io/page_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <type_traits>

#include <fmt/format.h>

namespace quorvel::io {
namespace {

using core::DbError;
using core::DbStatus;
using core::IoErrorKind;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinMapLen = kMiB;

std::unexpected<DbError> os_fail(int err) { return core::fail(DbError::io_errno(err)); }

std::unexpected<DbError> range_error() {
  return core::fail(DbError::io_message(IoErrorKind::InvalidInput, "I/O range exceeds the addressable byte range"));
}

// offset + len, or none when it overflows or passes the addressable range.
bool range_end(std::uint64_t offset, std::uint64_t len, std::uint64_t* end) {
  // The builtin returns true on overflow, so the bound is tested only on a valid sum. The bound is
  // the largest signed 64-bit value, which lets accepted offsets be cast to a 64-bit off_t without
  // turning negative.
  return !__builtin_add_overflow(offset, len, end) && *end <= kMaxIoEnd;
}

core::DbResult<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Sets the file length; growth reserves the blocks first so that a full disk
// fails here instead of as a fault on a later write through the mapping.
DbStatus set_file_length(int fd, std::uint64_t length) {
  auto cur = file_size(fd);
  if (!cur) return core::fail(cur.error());
  // Only the added range is reserved. Going from 1 MiB to 3 MiB asks for 2 MiB starting at offset
  // 1 MiB; shrinking skips this step.
  if (length > *cur) {
    int rc;
    do {
      // posix_fallocate returns its error number instead of setting errno, hence the separate rc.
      rc = ::posix_fallocate(fd, static_cast<off_t>(*cur), static_cast<off_t>(length - *cur));
    } while (rc == EINTR);
    // Some file systems cannot reserve; the size is still set below.
    if (rc != 0 && rc != EOPNOTSUPP) return os_fail(rc);
  }
  // Makes the length exact in every case: it cuts the file when shrinking, extends it where
  // reservation is unsupported, and changes nothing when the reservation already reached the
  // length.
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return os_fail(errno);
  }
  return {};
}

// One anonymous read-only page that stands in for the file mapping. While it is in place
// mapped_len_ is 0, and it is unmapped with length 1, which the kernel rounds up to the page.
void* placeholder_map() { return ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

}  // namespace

// ---------------------------------------------------------------------------
// MmapIo

core::DbResult<std::unique_ptr<MmapIo>> MmapIo::open(int fd) {
  // From here the object owns fd, so each later failure return closes it through the destructor.
  // Only a failed allocation, which leaves no object, has to close it by hand.
  std::unique_ptr<MmapIo> io(new (std::nothrow) MmapIo(fd));
  if (!io) {
    ::close(fd);
    return core::fail(DbError::io(core::io_error_out_of_memory("memory allocation of MmapIo failed")));
  }
  void* ph = placeholder_map();
  if (ph == MAP_FAILED) return os_fail(errno);  // io's destructor closes fd
  io->base_ = static_cast<std::uint8_t*>(ph);
  io->mapped_len_ = 0;
  auto size = file_size(fd);
  if (!size) return core::fail(size.error());
  std::uint64_t len = *size;
  // The file must be extended before it is mapped, because touching mapped pages beyond the end of
  // the file raises SIGBUS.
  if (len < kMinMapLen) {
    if (auto r = set_file_length(fd, kMinMapLen); !r) return core::fail(r.error());
    len = kMinMapLen;
  }
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return os_fail(errno);
  ::munmap(ph, 1);
  io->base_ = static_cast<std::uint8_t*>(m);
  io->mapped_len_ = len;
  io->logical_len_ = len;
  return io;
}

MmapIo::~MmapIo() {
  // A mapped length of 0 with a non-null base means the placeholder page, which is one byte long
  // as far as munmap is concerned.
  if (base_ != nullptr) ::munmap(base_, mapped_len_ == 0 ? 1 : mapped_len_);
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::uint64_t MmapIo::logical_len() const {
  std::shared_lock lk(map_lock_);
  return logical_len_;
}

// Replaces the mapping with one of exactly `length` bytes, resizing the file in between. The old
// mapping goes first, so no mapped page is left beyond the new end when the file shrinks. Between
// the two mappings both lengths are 0, so an early exit leaves a consistent empty state.
DbStatus MmapIo::remap_locked(std::uint64_t length) {
  // Length 0 never takes this shortcut: a logical length of 0 can also follow a failed remap, when
  // the file itself still holds bytes to cut.
  if (length > 0 && length == logical_len_) return {};
  // Drop the old mapping, keeping a placeholder so the base never dangles.
  void* ph = placeholder_map();
  if (ph == MAP_FAILED) return os_fail(errno);
  if (mapped_len_ > 0) {
    ::msync(base_, mapped_len_, MS_ASYNC);
    ::munmap(base_, mapped_len_);
  } else {
    ::munmap(base_, 1);
  }
  base_ = static_cast<std::uint8_t*>(ph);
  mapped_len_ = 0;
  logical_len_ = 0;

  // Returns the original error whether or not the mapping can be restored. If it cannot, the
  // logical length stays 0 and a later write that needs space tries again through grow_to.
  const auto recover = [&](const DbError& e) -> DbStatus {
    // Map whatever the file now holds so that its bytes stay reachable.
    auto size = file_size(fd_);
    if (size && *size > 0) {
      void* m = ::mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (m != MAP_FAILED) {
        ::munmap(base_, 1);
        base_ = static_cast<std::uint8_t*>(m);
        mapped_len_ = logical_len_ = *size;
      }
    }
    return core::fail(e);
  };

  if (auto r = set_file_length(fd_, length); !r) return recover(r.error());
  if (length == 0) return {};
  void* m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return recover(DbError::io_errno(errno));
  ::munmap(base_, 1);
  base_ = static_cast<std::uint8_t*>(m);
  mapped_len_ = logical_len_ = length;
  return {};
}

// Tests under the shared lock first, so the common case avoids the resize mutex. The test is
// repeated under both locks because another thread may have grown the mapping in the meantime.
DbStatus MmapIo::grow_to(std::uint64_t end) {
  {
    std::shared_lock lk(map_lock_);
    if (logical_len_ >= end) return {};
  }
  std::lock_guard resize(resize_mutex_);
  std::unique_lock lk(map_lock_);
  if (logical_len_ >= end) return {};
  auto size = file_size(fd_);
  if (!size) return core::fail(size.error());
  // Taking the larger of the two keeps growth from truncating. After a failed remap the logical
  // length can be 0 while the file holds 8 MiB; a write ending at 1 MiB must then map all 8 MiB.
  return remap_locked(std::max(end, *size));
}

// The callback receives the base pointer only while the exclusive lock is held, and must not keep
// it, since a remap changes the address. The process check comes first, so a refused write does
// not change the file's length either.
template <class F>
DbStatus MmapIo::write_locked(std::uint64_t end, F&& write) {
  if (auto r = opened_by_.check_write(); !r) return r;
  // grow_to releases its locks before returning, so set_len in another thread may shrink the
  // mapping before the lock is taken again. The loop repeats until the length is seen to suffice
  // under the same hold that writes.
  for (;;) {
    {
      std::unique_lock lk(map_lock_);
      if (end <= logical_len_) {
        // Callbacks that copy memory return nothing and count as success; those that call the
        // kernel return a status, which is passed on.
        if constexpr (std::is_void_v<decltype(write(base_))>) {
          write(base_);
          return {};
        } else {
          return write(base_);
        }
      }
    }
    if (auto r = grow_to(end); !r) return r;
  }
}

namespace {

// Writes whole stored pages through the descriptor, runs of adjacent pages in
// one call. A store through the mapping would first fault each fresh 4 KiB
// page in, zero-filled, only to overwrite it; the page cache is the same one
// the mapping reads and msync flushes.
template <class Pages>
DbStatus pwrite_pages(int fd, const Pages& pages) {
  constexpr std::size_t kMaxRun = 64;
  std::array<iovec, kMaxRun> iov;
  std::size_t i = 0;
  while (i < pages.size()) {
    const std::uint64_t start = pages[i].offset;
    std::size_t run = 0;
    // The first page always matches its own start, so a run has at least one page and the outer
    // loop advances. Offsets 512, 8720 and 25136 give a run of two, since 512 + 8208 is 8720 but
    // the next adjacent offset would be 16928. Pages are joined only in the order given; they are
    // not sorted.
    while (i + run < pages.size() && run < kMaxRun && pages[i + run].offset == start + run * kStoredPageSize) {
      // iovec has no const form; pwritev only reads from the buffer.
      iov[run] = {const_cast<std::uint8_t*>(pages[i + run].page.data()), kStoredPageSize};
      ++run;
    }
    std::size_t done = 0;
    const std::size_t total = run * kStoredPageSize;
    while (done < total) {
      // Skip the iovecs already written and trim the first partly written one.
      const std::size_t first = done / kStoredPageSize;
      const std::size_t skip = done % kStoredPageSize;
      iovec head = iov[first];
      iov[first] = {static_cast<std::uint8_t*>(head.iov_base) + skip, kStoredPageSize - skip};
      const ssize_t n = ::pwritev(fd, iov.data() + first, static_cast<int>(run - first), static_cast<off_t>(start + done));
      // The entry is restored to the full page because skip is computed from the page's start each
      // time; trimming an already trimmed entry would skip bytes twice.
      iov[first] = head;
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno);
      }
      // A write that makes no progress becomes an error, as retrying it could loop forever.
      if (n == 0) return os_fail(EIO);
      done += static_cast<std::size_t>(n);
    }
    i += run;
  }
  return {};
}

}  // namespace

void MmapIo::will_need(std::uint64_t offset, std::uint64_t len) noexcept {
  // A length of 0 must return here, since posix_fadvise takes it to mean everything up to the end
  // of the file.
  if (len == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) || len > static_cast<std::uint64_t>(INT64_MAX)) return;
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

DbStatus MmapIo::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::uint64_t end;
  if (!range_end(offset, buf.size(), &end)) return range_error();
  // The shared lock is held across the whole copy, so the file cannot be truncated by set_len, nor
  // a group of pages be half written through this object, while a read is under way.
  std::shared_lock lk(map_lock_);
  if (end > logical_len_)
    return core::fail(DbError::io_message(IoErrorKind::UnexpectedEof, "read past end of mapping"));
  // Reads copy from the file, not through the mapping: the kernel's page
  // cache serves both (writes through the shared mapping are seen at once),
  // and pages read this way do not stay mapped into this process, so a scan
  // of a large file does not grow its resident memory by the bytes it read.
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from what has arrived.
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return core::fail(DbError::io_message(IoErrorKind::UnexpectedEof, "read past end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

DbStatus MmapIo::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t end;
  if (!range_end(offset, bytes.size(), &end)) return range_error();
  if (bytes.empty()) return {};
  return write_locked(end, [&](std::uint8_t* base) { std::memcpy(base + offset, bytes.data(), bytes.size()); });
}

DbStatus MmapIo::sync() {
  {
    // A shared hold is enough to keep the mapping in place during the flush; readers continue
    // while writers wait.
    std::shared_lock lk(map_lock_);
    if (logical_len_ != 0) {
      // On Linux MS_SYNC runs the file system's data sync over the range,
      // which also flushes the drive cache.
      if (::msync(base_, logical_len_, MS_SYNC) != 0) return os_fail(errno);
      return {};
    }
  }
  // Nothing mapped: flush the descriptor. The resize mutex comes before the
  // mapping lock, so the shared hold is released first.
  std::lock_guard resize(resize_mutex_);
  std::shared_lock lk(map_lock_);
  // Checked again because a writer may have mapped the file between the two holds. The resize
  // mutex now keeps it from changing.
  if (logical_len_ != 0) {
    if (::msync(base_, logical_len_, MS_SYNC) != 0) return os_fail(errno);
    return {};
  }
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return os_fail(errno);
  }
  return {};
}

core::DbResult<std::uint64_t> MmapIo::len() {
  // Waits for a resize in progress, so the size is not sampled halfway through one.
  std::lock_guard resize(resize_mutex_);
  return file_size(fd_);
}

DbStatus MmapIo::set_len(std::uint64_t length) {
  if (length > kMaxIoEnd) return range_error();
  if (auto r = opened_by_.check_write(); !r) return r;
  std::lock_guard resize(resize_mutex_);
  std::unique_lock lk(map_lock_);
  // Length 0 is allowed and leaves only the placeholder mapped; the next write maps the file
  // again.
  return remap_locked(length);
}

DbStatus MmapIo::write_pages(std::span<const PageWrite> pages) {
  if (pages.empty()) return {};
  std::uint64_t end = 0;
  for (const auto& p : pages) {
    // Subtracting from the limit avoids a sum that could wrap. All offsets are checked before the
    // first write, so a bad one leaves the file untouched.
    if (p.offset > kMaxIoEnd - kStoredPageSize) return range_error();
    end = std::max(end, p.offset + kStoredPageSize);
  }
  // The base pointer is unused because the pages go through the descriptor, but the exclusive lock
  // and the growth to the largest end still apply.
  return write_locked(end, [&](std::uint8_t*) { return pwrite_pages(fd_, pages); });
}

DbStatus MmapIo::write_page_refs(std::span<const PageRefWrite> pages) {
  if (pages.empty()) return {};
  std::uint64_t end = 0;
  for (const auto& p : pages) {
    if (p.offset > kMaxIoEnd - kStoredPageSize) return range_error();
    end = std::max(end, p.offset + kStoredPageSize);
  }
  return write_locked(end, [&](std::uint8_t*) { return pwrite_pages(fd_, pages); });
}

DbStatus MmapIo::write_at_then_byte(std::uint64_t byte_offset, std::uint8_t value, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) {
  std::uint64_t end, byte_end;
  if (!range_end(offset, bytes.size(), &end) || !range_end(byte_offset, 1, &byte_end)) return range_error();
  // Growth covers both targets before either is written. The single byte is stored last, so its
  // value wins if it lies inside the range of `bytes`.
  return write_locked(std::max(end, byte_end), [&](std::uint8_t* base) {
    if (!bytes.empty()) std::memcpy(base + offset, bytes.data(), bytes.size());
    base[byte_offset] = value;
  });
}

// ---------------------------------------------------------------------------
// MemoryIo

DbStatus MemoryIo::grow_locked(std::uint64_t end) {
  if (end <= data_.size()) return {};
  try {
    if (end > data_.capacity()) {
      // Doubling keeps repeated small appends from copying the buffer each time. With a capacity
      // of 16, an end of 20 reserves 32, while an end of 100 reserves 100.
      const std::uint64_t want = std::max<std::uint64_t>({end, 2 * static_cast<std::uint64_t>(data_.capacity()), 8});
      data_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, data_.max_size())));
    }
    data_.resize(static_cast<std::size_t>(end), 0);
  } catch (const std::exception&) {
    return core::fail(
        DbError::io(core::io_error_out_of_memory(fmt::format("memory allocation of {} bytes failed", end))));
  }
  return {};
}

DbStatus MemoryIo::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::uint64_t end;
  if (!range_end(offset, buf.size(), &end)) return range_error();
  std::lock_guard lk(mutex_);
  // The end is compared under the mutex, since another thread may resize the vector and move its
  // storage.
  if (end > data_.size())
    return core::fail(DbError::io_message(IoErrorKind::UnexpectedEof, "read past end of memory"));
  if (!buf.empty()) std::memcpy(buf.data(), data_.data() + offset, buf.size());
  return {};
}

DbStatus MemoryIo::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t end;
  if (!range_end(offset, bytes.size(), &end)) return range_error();
  std::lock_guard lk(mutex_);
  if (auto r = grow_locked(end); !r) return r;
  if (!bytes.empty()) std::memcpy(data_.data() + offset, bytes.data(), bytes.size());
  return {};
}

DbStatus MemoryIo::sync() { return {}; }

core::DbResult<std::uint64_t> MemoryIo::len() {
  std::lock_guard lk(mutex_);
  return static_cast<std::uint64_t>(data_.size());
}

DbStatus MemoryIo::set_len(std::uint64_t length) {
  if (length > kMaxIoEnd) return range_error();
  std::lock_guard lk(mutex_);
  if (length <= data_.size()) {
    // Shrinking a vector keeps its capacity, so growing back needs no new allocation; the bytes
    // regained read as zeros, not as their old contents.
    data_.resize(static_cast<std::size_t>(length));
    return {};
  }
  return grow_locked(length);
}

DbStatus MemoryIo::write_pages(std::span<const PageWrite> pages) {
  std::uint64_t end = 0;
  for (const auto& p : pages) {
    if (p.offset > kMaxIoEnd - kStoredPageSize) return range_error();
    end = std::max(end, p.offset + kStoredPageSize);
  }
  std::lock_guard lk(mutex_);
  // Growing once to the largest end means the vector is not moved during the copies, and a failed
  // allocation leaves no page written. With no pages the end is 0 and nothing happens.
  if (auto r = grow_locked(end); !r) return r;
  for (const auto& p : pages) std::memcpy(data_.data() + p.offset, p.page.data(), kStoredPageSize);
  return {};
}

DbStatus MemoryIo::write_page_refs(std::span<const PageRefWrite> pages) {
  std::uint64_t end = 0;
  for (const auto& p : pages) {
    if (p.offset > kMaxIoEnd - kStoredPageSize) return range_error();
    end = std::max(end, p.offset + kStoredPageSize);
  }
  std::lock_guard lk(mutex_);
  if (auto r = grow_locked(end); !r) return r;
  for (const auto& p : pages) std::memcpy(data_.data() + p.offset, p.page.data(), kStoredPageSize);
  return {};
}

DbStatus MemoryIo::write_at_then_byte(std::uint64_t byte_offset, std::uint8_t value, std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes) {
  std::uint64_t end, byte_end;
  if (!range_end(offset, bytes.size(), &end) || !range_end(byte_offset, 1, &byte_end)) return range_error();
  std::lock_guard lk(mutex_);
  // With 4 bytes at offset 0 and the single byte at offset 100, the ends are 4 and 101, so the
  // buffer grows to at least 101 bytes.
  if (auto r = grow_locked(std::max(end, byte_end)); !r) return r;
  if (!bytes.empty()) std::memcpy(data_.data() + offset, bytes.data(), bytes.size());
  data_[byte_offset] = value;
  return {};
}

// ---------------------------------------------------------------------------

DbStatus lock_file_exclusive(int fd) {
  for (;;) {
    // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting, which is reported as a locked
    // database rather than an I/O error.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return core::fail(DbError::database_locked());
    return os_fail(errno);
  }
}

// Does nothing when the page already fits. At 1 MiB, the page at 1042928 ends at 1051136, past
// 1048576, so the length becomes 2 MiB.
DbStatus ensure_file_len(PageIo& io, std::uint64_t page_offset) {
  std::uint64_t end;
  if (!range_end(page_offset, kStoredPageSize, &end)) return range_error();
  auto cur = io.len();
  if (!cur) return core::fail(cur.error());
  const std::uint64_t current = *cur;
  if (current >= end) return {};
  std::uint64_t step;
  if (current < 4 * kMiB)
    step = kMiB;
  else if (current < 64 * kMiB)
    step = 4 * kMiB;
  else if (current < 1024 * kMiB)
    step = 16 * kMiB;
  else
    step = std::max<std::uint64_t>(16 * kMiB, current / 100);
  // The page's end wins when it lies beyond one step, so a single call is enough even for a
  // distant page.
  return io.set_len(std::max(current + step, end));
}

}  // namespace quorvel::io
