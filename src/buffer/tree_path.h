#pragma once
// The route of a B+tree descent: one (branch page, child slot) entry per
// branch from the root down; the leaf is kept beside it.
#include <cstdint>
#include <vector>

#include "core/ids.h"

namespace quorvel::buffer {

struct TreePathEntry {
  core::PageId page;
  std::uint64_t slot;
};

using TreePath = std::vector<TreePathEntry>;

inline bool path_contains(const TreePath& path, core::PageId id) noexcept {
  for (const TreePathEntry& e : path) {
    if (e.page == id) return true;
  }
  return false;
}

}  // namespace quorvel::buffer
