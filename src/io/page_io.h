#pragma once
// Page I/O backends: a byte space (a memory-mapped file or a growable buffer)
// addressed by byte offsets. Stored pages are 8208 bytes; page n lives at
// 512 + n * 8208. Errors are DbError values (Io for backend failures).
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/db_error.h"
#include "core/opening_process.h"
#include "core/rw_lock.h"
#include "crypto/page_cipher.h"

namespace quorvel::io {

using crypto::kStoredPageSize;
using crypto::StoredPage;
using StoredPageRef = std::span<const std::uint8_t, kStoredPageSize>;

// Every range must end at or below this offset.
inline constexpr std::uint64_t kMaxIoEnd = 0x7FFFFFFFFFFFFFFFull;

struct PageWrite {
  std::uint64_t offset;
  StoredPage page;
};
struct PageRefWrite {
  std::uint64_t offset;
  StoredPageRef page;
};

class PageIo {
 public:
  virtual ~PageIo() = default;

  core::DbStatus read_page(std::uint64_t offset, std::span<std::uint8_t, kStoredPageSize> buf) {
    return read_at(offset, buf);
  }
  core::DbStatus write_page(std::uint64_t offset, StoredPageRef page) { return write_at(offset, page); }

  // Copies bytes offset .. offset + buf.size(); fails past the logical length.
  virtual core::DbStatus read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  // Says these bytes are about to be read: a file asks the kernel to start
  // reading what its page cache lacks now, in the background, so that many
  // scattered pages arrive in one round trip instead of one read each. Only
  // a hint; nothing by default.
  virtual void will_need(std::uint64_t offset, std::uint64_t len) noexcept {
    (void)offset;
    (void)len;
  }
  // Copies the bytes in, growing the space first when they reach past its end.
  virtual core::DbStatus write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual core::DbStatus sync() = 0;
  // The current length (for a file: its size as the file system reports it).
  virtual core::DbResult<std::uint64_t> len() = 0;
  // Exactly `length` bytes: extends with zeros or truncates.
  virtual core::DbStatus set_len(std::uint64_t length) = 0;
  // All pages under one exclusive hold, after growing to the largest end.
  virtual core::DbStatus write_pages(std::span<const PageWrite> pages) = 0;
  virtual core::DbStatus write_page_refs(std::span<const PageRefWrite> pages) = 0;
  virtual core::DbStatus write_pages_and_sync(std::span<const PageWrite> pages) {
    if (auto r = write_pages(pages); !r) return r;
    return sync();
  }
  // Writes `bytes` at `offset`, then the single byte at `byte_offset`, under
  // one exclusive hold (a commit slot, then the active-slot byte).
  virtual core::DbStatus write_at_then_byte(std::uint64_t byte_offset, std::uint8_t value, std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) = 0;
};

// A file served through a shared read-write memory map. The mapping is at
// least 1 MiB; before it grows the file's space is reserved so that a full
// disk is an Io error rather than a fault on a mapped write. Writes go
// through the mapping; reads copy from the file (pread), which the kernel
// serves from the same page cache, so what a scan reads does not stay
// mapped into the process's resident memory. Only the process that opened
// the file writes to it or changes its length (a forked child's write would
// land in its parent's file); reads and flushes work in any process.
class MmapIo final : public PageIo {
 public:
  // Takes ownership of `fd` (closed on failure too). A file shorter than
  // 1 MiB is first extended to 1 MiB.
  static core::DbResult<std::unique_ptr<MmapIo>> open(int fd);
  ~MmapIo() override;
  MmapIo(const MmapIo&) = delete;
  MmapIo& operator=(const MmapIo&) = delete;

  core::DbStatus read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  void will_need(std::uint64_t offset, std::uint64_t len) noexcept override;
  core::DbStatus write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  core::DbStatus sync() override;
  core::DbResult<std::uint64_t> len() override;
  core::DbStatus set_len(std::uint64_t length) override;
  core::DbStatus write_pages(std::span<const PageWrite> pages) override;
  core::DbStatus write_page_refs(std::span<const PageRefWrite> pages) override;
  core::DbStatus write_at_then_byte(std::uint64_t byte_offset, std::uint8_t value, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) override;

  int fd() const noexcept { return fd_; }
  std::uint64_t logical_len() const;
  // Keeps `fd` (owned; the descriptor that holds the file lock) open until
  // the mapping is gone, then closes it.
  void hold_lock_fd(int fd) noexcept { lock_fd_ = fd; }

 private:
  explicit MmapIo(int fd) noexcept : fd_(fd) {}
  // Runs `write` under the exclusive lock once the mapping reaches `end`.
  template <class F>
  core::DbStatus write_locked(std::uint64_t end, F&& write);
  core::DbStatus grow_to(std::uint64_t end);
  core::DbStatus remap_locked(std::uint64_t length);  // resize mutex and exclusive lock held

  int fd_;
  int lock_fd_ = -1;
  core::OpeningProcess opened_by_;
  std::uint8_t* base_ = nullptr;
  std::uint64_t mapped_len_ = 0;
  std::uint64_t logical_len_ = 0;
  // Writers take it exclusively; with many readers reading back to back, a
  // writer (growing the mapping, say) still gets in next.
  mutable core::RwLock map_lock_;
  std::mutex resize_mutex_;
};

// The whole database in one growable buffer (databases without a path).
class MemoryIo final : public PageIo {
 public:
  MemoryIo() = default;

  core::DbStatus read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  core::DbStatus write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  core::DbStatus sync() override;
  core::DbResult<std::uint64_t> len() override;
  core::DbStatus set_len(std::uint64_t length) override;
  core::DbStatus write_pages(std::span<const PageWrite> pages) override;
  core::DbStatus write_page_refs(std::span<const PageRefWrite> pages) override;
  core::DbStatus write_pages_and_sync(std::span<const PageWrite> pages) override { return write_pages(pages); }
  core::DbStatus write_at_then_byte(std::uint64_t byte_offset, std::uint8_t value, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) override;

 private:
  core::DbStatus grow_locked(std::uint64_t end);

  std::mutex mutex_;
  std::vector<std::uint8_t> data_;
};

// Non-blocking exclusive advisory lock on the whole file, held while the
// descriptor stays open. DatabaseLocked when another holder has it.
core::DbStatus lock_file_exclusive(int fd);

// Grows the space before the page at `page_offset` is written: by 1 MiB below
// 4 MiB, 4 MiB below 64 MiB, 16 MiB below 1 GiB, then max(16 MiB, 1 %).
core::DbStatus ensure_file_len(PageIo& io, std::uint64_t page_offset);

}  // namespace quorvel::io
