#pragma once
// One B+tree's state inside the write transaction (the B+tree operations
// work on it; the transaction keeps one per tree): root, depth, entry count,
// the lookup hint and the two cached routes.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "buffer/tree_path.h"
#include "core/ids.h"

namespace quorvel::buffer {

using core::PageId;

struct LookupHint {
  PageId leaf;
  std::uint16_t index;
};

struct TableState {
  // Route to the rightmost leaf and that leaf.
  std::optional<TreePath> append_path;
  PageId append_leaf = core::kNoPage;
  // Route to the leaf of the last delete and that leaf.
  std::optional<TreePath> lookup_path;
  PageId lookup_leaf = core::kNoPage;
  std::uint64_t entry_count = 0;
  std::optional<LookupHint> lookup_hint;
  PageId root = core::kNoPage;
  std::uint16_t depth = 1;

  static TableState for_tree(PageId root, std::uint16_t depth, std::uint64_t entry_count) {
    TableState s;
    s.root = root;
    s.depth = depth;
    s.entry_count = entry_count;
    return s;
  }

  void clear_paths() noexcept {
    append_path.reset();
    lookup_path.reset();
    append_leaf = core::kNoPage;
    lookup_leaf = core::kNoPage;
  }

  // Replaces branch ids of both cached routes by the first matching pair.
  // Cached leaf ids follow as well, so a leaf copied under a new id is never
  // named by its stale id.
  void remap(std::span<const std::pair<PageId, PageId>> pairs) noexcept {
    auto map_id = [&](PageId& id) {
      for (const auto& [from, to] : pairs) {
        if (from == id) {
          id = to;
          return;
        }
      }
    };
    if (append_path) {
      for (auto& e : *append_path) map_id(e.page);
      map_id(append_leaf);
    }
    if (lookup_path) {
      for (auto& e : *lookup_path) map_id(e.page);
      map_id(lookup_leaf);
    }
  }
};

}  // namespace quorvel::buffer
