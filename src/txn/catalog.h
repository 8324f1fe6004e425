#pragma once
// Named tables as the catalog tree records them: the 20-byte descriptor, the
// shared descriptor cache of one catalog root and the listing rows.
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ids.h"

namespace quorvel::txn {

using core::PageId;

inline constexpr std::size_t kRootDigestPrefixSize = 6;
using RootDigestPrefix = std::array<std::uint8_t, kRootDigestPrefixSize>;

struct TableDescriptor {
  std::uint64_t entry_count = 0;
  PageId root = core::kNoPage;
  std::uint16_t depth = 0;
  // First bytes of the root page's Merkle digest (files with anchored roots;
  // zero: none recorded).
  RootDigestPrefix root_digest{};
  bool operator==(const TableDescriptor&) const = default;
};

inline constexpr std::size_t kDescriptorSize = 20;
using DescriptorBytes = std::array<std::uint8_t, kDescriptorSize>;

// root u32 at 0, entry count u64 at 4, depth u16 at 12, root digest prefix at 14.
inline DescriptorBytes encode_descriptor(const TableDescriptor& d) noexcept {
  DescriptorBytes b{};
  std::memcpy(b.data(), &d.root, 4);
  std::memcpy(b.data() + 4, &d.entry_count, 8);
  std::memcpy(b.data() + 12, &d.depth, 2);
  std::memcpy(b.data() + 14, d.root_digest.data(), kRootDigestPrefixSize);
  return b;
}

// None unless the value is exactly 20 bytes.
inline std::optional<TableDescriptor> decode_descriptor(std::span<const std::uint8_t> v) noexcept {
  if (v.size() != kDescriptorSize) return std::nullopt;
  TableDescriptor d;
  std::memcpy(&d.root, v.data(), 4);
  std::memcpy(&d.entry_count, v.data() + 4, 8);
  std::memcpy(&d.depth, v.data() + 12, 2);
  std::memcpy(d.root_digest.data(), v.data() + 14, kRootDigestPrefixSize);
  return d;
}

// Descriptors read from one catalog root, shared by the snapshots of that
// root. Capped: once full it stops taking names (no eviction).
class DescriptorCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  std::optional<TableDescriptor> find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::string(name));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void insert(std::string_view name, const TableDescriptor& d) {
    std::lock_guard lock(mutex_);
    if (map_.size() < kCapacity) map_.emplace(std::string(name), d);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TableDescriptor> map_;
};

// One live entry of the committed catalog tree, as stored.
struct NamedTableInfo {
  std::string name;
  std::uint64_t entry_count = 0;
  PageId root_page = core::kNoPage;
  std::uint16_t depth = 0;
};

// Table names in error texts: UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_name(std::string_view name);

}  // namespace quorvel::txn
