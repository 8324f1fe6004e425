#pragma once
// File access of the key-store side files: whole-file reads, positioned
// block reads, block writes with one flush, growth, truncation and the
// crash-safe creation of a new store. Every write and flush passes one seam
// where tests inject faults (a crash at that point).
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "io/file_util.h"

namespace quorvel::database::store_io {

using io::IoResult;
using io::IoStatus;
using io::UniqueFd;

inline constexpr std::size_t kBlockSize = 512;
using Block = std::array<std::uint8_t, kBlockSize>;

struct BlockWrite {
  std::uint64_t offset;
  Block block;
};

enum class StoreOp : std::uint8_t { Write, Flush };
// What an injected fault does to the operation it hits: nothing, fail before
// anything happens, write half of the bytes and fail, or complete and fail.
enum class Fault : std::uint8_t { None, FailBefore, Torn, FailAfter };
using FaultHook = std::function<Fault(StoreOp)>;
// Tests only: installed while no store operation runs; empty to remove.
void set_fault_hook(FaultHook hook);

IoResult<std::vector<std::uint8_t>> read_whole_file(const std::string& path);
IoResult<UniqueFd> open_read_only(const std::string& path);
IoResult<std::uint64_t> file_size(int fd);
IoStatus read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buf);

// Creates `path` with `bytes` (mode 0600) through a temporary file that is
// linked into place only when complete: a crash never leaves a partial store,
// and an existing file is never replaced (AlreadyExists).
IoStatus create_new_file(const std::string& path, std::span<const std::uint8_t> bytes);
// All blocks at their offsets, then one flush.
IoStatus write_blocks(const std::string& path, std::span<const BlockWrite> blocks);
IoStatus write_block(const std::string& path, std::uint64_t offset, const Block& block);
// A store file opened for reading and writing, refused unless regular.
IoResult<UniqueFd> open_read_write(const std::string& path);
// All blocks at their offsets through a descriptor the caller holds open for
// writing (so that one open serves a slot's reads, its write and its
// read-back), then one flush when `flush`; unflushed, they wait for the
// file's next flush, which covers every dirty block.
IoStatus write_blocks_to(int fd, std::span<const BlockWrite> blocks, bool flush);
// `bytes` at `offset` (extending the file), then one flush.
IoStatus write_range_synced(const std::string& path, std::uint64_t offset, std::span<const std::uint8_t> bytes);
IoStatus set_len_synced(const std::string& path, std::uint64_t length);

// A store file's descriptor kept open between calls. Every use first checks
// that the path still names the file it holds (same device and inode, still
// a regular file, the final component not a symbolic link) and otherwise
// opens the path afresh, so a store that was deleted, replaced or renamed
// away is found just as an open by path would find it: one stat per use
// instead of an open and a close.
class HeldFile {
 public:
  explicit HeldFile(bool writable) noexcept : writable_(writable) {}
  HeldFile(HeldFile&&) noexcept = default;
  HeldFile& operator=(HeldFile&&) noexcept = default;

  // The descriptor for `path`, reopened when the path names another file;
  // the open's error when it cannot be opened (nothing is then held).
  IoResult<int> fd(const std::string& path);
  void close() noexcept { fd_.reset(); }

 private:
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool writable_;
};

}  // namespace quorvel::database::store_io
