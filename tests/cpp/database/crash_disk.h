#pragma once
// Crash images of real files: every write and flush made through io's
// helpers is observed, and a crash at the N-th of them stops all later I/O
// and records the directory as a reboot would find it. Each observed file
// then holds only its flushed bytes (DropUnsynced), or those plus its later
// writes with the last one torn in half (TearLast); files never observed keep
// their bytes. restore() puts that image back in place of the directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "database/temp_dir.h"
#include "io/file_util.h"

namespace quorvel::database::testing {

enum class CrashImage { DropUnsynced, TearLast };

class CrashDisk {
 public:
  // `point`: the number (from 0) of the write or flush where the crash
  // happens, before that operation; -1 for none. With `fail_only`, that one
  // operation fails and nothing else happens (no crash, no capture).
  CrashDisk(std::string dir, int point, CrashImage how, bool fail_only = false)
      : dir_(std::move(dir)), point_(point), how_(how), fail_only_(fail_only) {
    io::set_io_observer(&CrashDisk::observe, this);
  }
  ~CrashDisk() { io::set_io_observer(nullptr, nullptr); }
  CrashDisk(const CrashDisk&) = delete;
  CrashDisk& operator=(const CrashDisk&) = delete;

  bool hit() const { return hit_; }
  // A crash now, when none happened yet: a reported success must survive it.
  void crash_now() {
    if (!hit_) capture();
    hit_ = true;
  }
  // Replaces the directory's contents with the captured image.
  void restore() {
    ASSERT_TRUE(captured_) << "no crash was captured";
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(e.path());
    for (const auto& [path, file] : entries_) {
      if (!file) {
        std::filesystem::create_directories(path);
        continue;
      }
      write_bytes(path, file->first);
      ::chmod(path.c_str(), file->second);
    }
  }

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct Tracked {
    std::vector<std::uint8_t> durable;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> unsynced;
  };

  static std::vector<std::uint8_t> contents(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

  Tracked& track(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    auto [it, fresh] = files_.try_emplace(Key{st.st_dev, st.st_ino});
    if (fresh) it->second.durable = contents(fd);  // what existed before is on disk
    return it->second;
  }

  std::vector<std::uint8_t> image_of(const Tracked& t) const {
    std::vector<std::uint8_t> img = t.durable;
    if (how_ == CrashImage::DropUnsynced) return img;
    for (std::size_t i = 0; i < t.unsynced.size(); ++i) {
      const auto& [off, data] = t.unsynced[i];
      const std::size_t n = i + 1 == t.unsynced.size() ? data.size() / 2 : data.size();
      if (img.size() < off + n) img.resize(off + n);
      std::memcpy(img.data() + off, data.data(), n);
    }
    return img;
  }

  // The directory as it would be found after a crash now.
  void capture() {
    captured_ = true;
    entries_.clear();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      const std::string p = e.path().string();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        entries_[p] = std::nullopt;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      auto it = files_.find(Key{st.st_dev, st.st_ino});
      entries_[p] = std::make_pair(it != files_.end() ? image_of(it->second) : read_bytes(p), st.st_mode & 07777);
    }
  }

  void record_write(const io::IoEvent& e) {
    const std::uint64_t off =
        e.offset >= 0 ? static_cast<std::uint64_t>(e.offset) : static_cast<std::uint64_t>(::lseek(e.fd, 0, SEEK_CUR));
    track(e.fd).unsynced.emplace_back(off, std::vector<std::uint8_t>(e.bytes.begin(), e.bytes.end()));
  }

  static bool observe(const io::IoEvent& e, void* context) {
    auto& self = *static_cast<CrashDisk*>(context);
    if (self.hit_ && !self.fail_only_) return false;  // the process is gone
    const int n = self.ops_++;
    if (n == self.point_) {
      self.hit_ = true;
      if (self.fail_only_) return false;
      // A write cut by the crash reaches the disk in part.
      if (!e.flush) self.record_write(e);
      self.capture();
      return false;
    }
    if (e.flush) {
      Tracked& t = self.track(e.fd);
      t.durable = contents(e.fd);
      t.unsynced.clear();
    } else {
      self.record_write(e);
    }
    return true;
  }

  std::string dir_;
  int point_;
  CrashImage how_;
  bool fail_only_;
  int ops_ = 0;
  bool hit_ = false;
  bool captured_ = false;
  std::map<Key, Tracked> files_;
  std::map<std::string, std::optional<std::pair<std::vector<std::uint8_t>, mode_t>>> entries_;
};

inline constexpr CrashImage kCrashImages[] = {CrashImage::DropUnsynced, CrashImage::TearLast};

// Runs `op` with a crash at every write and flush in turn and once more
// after it completes, for both images: `setup` builds the state before each
// run (without observation), `check` sees the restored directory and whether
// `op` reported success before its crash.
inline void for_each_crash(const std::string& dir, const std::function<void()>& setup,
                           const std::function<bool()>& op, const std::function<void(bool ok)>& check) {
  for (CrashImage how : kCrashImages) {
    for (int point = 0;; ++point) {
      ASSERT_LT(point, 200);
      for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
      setup();
      bool ok = false;
      bool crashed_inside = false;
      {
        CrashDisk disk(dir, point, how);
        ok = op();
        crashed_inside = disk.hit();
        disk.crash_now();
        disk.restore();
      }
      SCOPED_TRACE(::testing::Message() << "crash point " << point << (how == CrashImage::TearLast ? " torn" : ""));
      check(ok);
      if (::testing::Test::HasFatalFailure() || !crashed_inside) break;
    }
  }
}

}  // namespace quorvel::database::testing
