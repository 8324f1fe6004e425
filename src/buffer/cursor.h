#pragma once
// A walk over one B+tree in key order through a page source. The route from
// the root is kept as a stack, so moving to the next leaf never re-descends
// from the root and needs no sibling pointers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer/page_map.h"
#include "buffer/tree_path.h"
#include "core/db_error.h"
#include "page/leaf_node.h"
#include "page/page_source.h"

namespace quorvel::buffer {

// The route of a cursor. Trees of real data stay well within the inline
// entries, so a seek allocates nothing; deeper routes move to the heap.
class CursorPath {
 public:
  static constexpr std::size_t kInline = 16;

  CursorPath() = default;
  CursorPath& operator=(const TreePath& route) {
    clear();
    for (const TreePathEntry& e : route) push_back(e);
    return *this;
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept {
    size_ = 0;
    heap_.clear();
  }
  const TreePathEntry* begin() const noexcept { return size_ > kInline ? heap_.data() : inline_.data(); }
  const TreePathEntry* end() const noexcept { return begin() + size_; }
  const TreePathEntry& operator[](std::size_t i) const noexcept { return begin()[i]; }
  const TreePathEntry& back() const noexcept { return begin()[size_ - 1]; }

  void push_back(TreePathEntry e) {
    if (size_ < kInline) {
      inline_[size_++] = e;
      return;
    }
    // The heap copy holds the whole route while the route is longer than the inline part.
    if (size_ == kInline) heap_.assign(inline_.begin(), inline_.end());
    heap_.push_back(e);
    ++size_;
  }
  void pop_back() noexcept {
    --size_;
    if (size_ >= kInline) heap_.pop_back();
    if (size_ == kInline) heap_.clear();
  }
  bool contains(PageId id) const noexcept {
    for (const TreePathEntry& e : *this) {
      if (e.page == id) return true;
    }
    return false;
  }

 private:
  std::array<TreePathEntry, kInline> inline_{};
  std::vector<TreePathEntry> heap_;
  std::size_t size_ = 0;
};

class Cursor {
 public:
  CursorPath path;               // (branch, slot) from the root to the leaf's parent
  PageId leaf = core::kNoPage;   // current leaf
  std::uint16_t index = 0;       // cell of the current entry
  bool valid = false;            // stands on an entry
  // The current leaf and the branches of the route, held while the cursor
  // uses them when the source may drop pages (a read snapshot): entries stay
  // readable and the next leaf is found whatever else the source loads
  // meanwhile. Empty over sources that keep every page; routes deeper than
  // the inline part fetch their lower branches again instead.
  page::PageRef leaf_page;
  std::array<page::PageRef, CursorPath::kInline> route_pages;
  // Where the walk will stop, when the walker knows it: leaves that start
  // past this key are not named for loading ahead. Empty: no bound. The
  // bytes belong to the walker and must outlive the walk.
  page::Bytes read_ahead_end;

  // First entry whose key is not smaller than `key` (the first entry for an empty key).
  static core::DbResult<Cursor> seek(page::PageSource& source, PageId root, page::Bytes key);
  static core::DbResult<Cursor> seek_first(page::PageSource& source, PageId root);
  // Through a preloaded page map.
  static core::DbResult<Cursor> seek_first(const PageMap& pages, PageId root);

  // Steps within the leaf inline; moving to the next leaf goes out of line.
  core::DbResult<bool> next_entry(page::PageSource& source) {
    if (!valid) return false;
    const std::uint8_t* b = leaf_body(source);
    if (b != nullptr && static_cast<std::size_t>(index) + 1 < page::Page::cell_count(b)) [[likely]] {
      ++index;
      return true;
    }
    return next_entry_slow(source, b);
  }
  core::DbResult<bool> advance_leaf(page::PageSource& source);

  // The current entry; its spans live as long as the source holds the leaf.
  // Inline (scans call it per entry); the cell reader keeps its bounds checks.
  core::DbResult<page::LeafEntry> entry(const page::PageSource& source) const {
    const std::uint8_t* b = valid ? leaf_body(source) : nullptr;
    if (b == nullptr) [[unlikely]] return core::fail(no_entry_error());
    auto e = page::leaf_node::read_cell(b, index);
    // A cell outside the body cannot come from a checked or self-written page;
    // should one appear anyway it is reported as corruption.
    if (!e) [[unlikely]] return core::fail(core::DbError::database_corrupted());
    return e;
  }

 private:
  core::DbStatus seek_from(page::PageSource& source, PageId root, page::Bytes key);
  core::DbResult<bool> next_entry_slow(page::PageSource& source, const std::uint8_t* leaf_body);
  [[gnu::cold]] core::DbError no_entry_error() const;
  core::DbResult<bool> descend_leftmost(page::PageSource& source, PageId start);
  // Pushes a branch on the route, holding it when the source gave a reference.
  void enter_branch(page::PageRef held, PageId id, std::size_t slot) {
    if (path.size() < CursorPath::kInline) route_pages[path.size()] = std::move(held);
    path.push_back({id, slot});
  }
  const std::uint8_t* leaf_body(const page::PageSource& source) const {
    return leaf_page ? leaf_page.body() : source.lookup(leaf);
  }
  void read_ahead(page::PageSource& source) const;
  // The branch at `level` of the route: held, else from the source (or null).
  const std::uint8_t* route_body(const page::PageSource& source, std::size_t level) const;
};

}  // namespace quorvel::buffer
