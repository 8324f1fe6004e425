#pragma once
// Whole-tree invariant check for tests: every page well formed, separators
// bounding their subtrees, no empty leaf except an empty root, routes no
// longer than the depth, and the entry count matching.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "tree_fixture.h"

namespace quorvel::storage_test {

struct TreeStats {
  std::uint64_t entries = 0;
  std::size_t max_route = 0;
  std::size_t leaves = 0;
};

// `F` answers body(page id) for the pages of the tree.
template <class F>
void check_subtree(F& f, PageId id, const std::optional<std::string>& lo,
                          const std::optional<std::string>& hi, std::size_t level, bool is_root, TreeStats& st) {
  const std::uint8_t* b = f.body(id);
  ASSERT_NE(b, nullptr) << id;
  ASSERT_TRUE(page::Page::validate(b, id).has_value()) << "page " << id;
  if (page::Page::is_type(b, page::PageType::Leaf)) {
    ++st.leaves;
    st.max_route = std::max(st.max_route, level);
    const std::size_t n = page::Page::cell_count(b);
    if (!is_root) {
      EXPECT_GT(n, 0u) << "empty non-root leaf " << id;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::string k = S(page::leaf_node::key_at(b, i));
      if (lo) {
        EXPECT_GE(k, *lo);
      }
      if (hi) {
        EXPECT_LT(k, *hi);
      }
    }
    st.entries += n;
    return;
  }
  ASSERT_TRUE(page::Page::is_type(b, page::PageType::Branch));
  const std::size_t n = page::Page::cell_count(b);
  EXPECT_GE(n, 1u) << "branch without cells " << id;
  std::optional<std::string> prev = lo;
  for (std::size_t i = 0; i <= n; ++i) {
    std::optional<std::string> next = i < n ? std::optional<std::string>(S(page::branch_node::key_at(b, i))) : hi;
    check_subtree(f, page::branch_node::child_at(b, i), prev, next, level + 1, false, st);
    prev = next;
  }
}

template <class F>
TreeStats check_tree(F& f, const txn::TableState& tree) {
  TreeStats st;
  check_subtree(f, tree.root, std::nullopt, std::nullopt, 1, true, st);
  EXPECT_LE(st.max_route, tree.depth);
  EXPECT_EQ(st.entries, tree.entry_count);
  return st;
}

inline TreeStats check_tree(TreeFixture& f) { return check_tree(f, f.tree()); }

}  // namespace quorvel::storage_test
