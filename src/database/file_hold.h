#pragma once
// The data files this process holds locked, by device and inode. The lock
// alone cannot tell this process's hold from another process's: a database
// still closing on another thread, or the same file open under another name
// (a hard link), refuses an open just as another process would. An open the
// lock refuses asks here, waits for a close under way, and names this process
// when it is the holder.
#include <chrono>
#include <cstdint>

#include "core/db_error.h"

namespace quorvel::database {

class FileHold {
 public:
  FileHold() = default;
  // Records the hold of the file `fd` has just locked; an empty hold when the
  // file cannot be examined.
  static FileHold take(int fd) noexcept;
  FileHold(FileHold&& other) noexcept;
  FileHold& operator=(FileHold&& other) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  // Forgets the hold (the lock is gone by then) and wakes whoever waits for it.
  ~FileHold();
  // The holder has begun to close: an open refused meanwhile waits for it.
  void closing() noexcept;

 private:
  void forget() noexcept;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  bool held_ = false;
  bool closing_ = false;
};

// The exclusive lock of a data file about to be opened. While a database of
// this process that holds the file is closing, waits (up to `wait`) for it to
// let go; a file an open database of this process holds is refused as such,
// not as another process's.
core::DbStatus lock_data_file(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace quorvel::database
