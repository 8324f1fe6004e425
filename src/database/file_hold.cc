#include "database/file_hold.h"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "core/fork_hold.h"
#include "io/page_io.h"

namespace quorvel::database {

namespace {

using core::DbError;

struct HoldCounts {
  int held = 0;
  int closing = 0;
};

// Never destroyed: a database may close during process exit.
struct HoldTable {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::pair<std::uint64_t, std::uint64_t>, HoldCounts> files;
};

HoldTable* g_holds = nullptr;

// Held across fork. The child of a fork holds no file: the locks it inherits
// are the parent's (one open file description, one lock), so an open there
// is refused as any other process's open would be.
void reset_holds_in_child() {
  g_holds->files.clear();
  new (&g_holds->released) std::condition_variable();  // its waiters are not in the child
}

HoldTable& holds() {
  static HoldTable* table = [] {
    g_holds = new HoldTable;
    core::hold_across_fork(g_holds->mutex, &reset_holds_in_child);
    return g_holds;
  }();
  return *table;
}

bool file_identity(int fd, std::uint64_t& dev, std::uint64_t& ino) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  dev = static_cast<std::uint64_t>(st.st_dev);
  ino = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace

FileHold FileHold::take(int fd) noexcept {
  FileHold h;
  if (!file_identity(fd, h.dev_, h.ino_)) return h;
  HoldTable& t = holds();
  std::lock_guard lock(t.mutex);
  ++t.files[{h.dev_, h.ino_}].held;
  h.held_ = true;
  return h;
}

FileHold::FileHold(FileHold&& other) noexcept
    : dev_(other.dev_), ino_(other.ino_), held_(std::exchange(other.held_, false)),
      closing_(std::exchange(other.closing_, false)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
  if (this != &other) {
    forget();
    dev_ = other.dev_;
    ino_ = other.ino_;
    held_ = std::exchange(other.held_, false);
    closing_ = std::exchange(other.closing_, false);
  }
  return *this;
}

FileHold::~FileHold() { forget(); }

void FileHold::closing() noexcept {
  if (!held_ || closing_) return;
  HoldTable& t = holds();
  std::lock_guard lock(t.mutex);
  ++t.files[{dev_, ino_}].closing;
  closing_ = true;
}

void FileHold::forget() noexcept {
  if (!held_) return;
  HoldTable& t = holds();
  {
    std::lock_guard lock(t.mutex);
    auto it = t.files.find({dev_, ino_});
    if (it != t.files.end()) {
      if (closing_) --it->second.closing;
      if (--it->second.held <= 0) t.files.erase(it);
    }
  }
  held_ = closing_ = false;
  t.released.notify_all();
}

core::DbStatus lock_data_file(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto locked = io::lock_file_exclusive(fd);
    if (locked || !locked.error().is(DbError::Kind::DatabaseLocked)) return locked;
    std::uint64_t dev = 0, ino = 0;
    if (!file_identity(fd, dev, ino)) return locked;
    HoldTable& t = holds();
    std::unique_lock lock(t.mutex);
    auto held_here = [&] { return t.files.find({dev, ino}); };
    // Not held here: another process's, unless a hold of this process let go
    // between the lock and the look; the lock, tried again, tells.
    if (held_here() == t.files.end()) {
      lock.unlock();
      return io::lock_file_exclusive(fd);
    }
    // Only a hold that is closing is waited for; one that stays open keeps
    // the file for as long as it lives.
    t.released.wait_until(lock, until, [&] {
      auto it = held_here();
      return it == t.files.end() || it->second.closing < it->second.held;
    });
    if (held_here() != t.files.end() || std::chrono::steady_clock::now() >= until)
      return core::fail(DbError::io_message(core::IoErrorKind::Other,
                                            "database file is locked by this process: it is open here, possibly "
                                            "under another path"));
  }
}

}  // namespace quorvel::database
