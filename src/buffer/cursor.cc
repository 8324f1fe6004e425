#include "buffer/cursor.h"

#include "page/branch_node.h"

#include <array>
#include <span>

namespace quorvel::buffer {

using core::DbError;
using core::DbResult;
using core::fail;
using page::Page;
using page::PageType;
namespace leaf_node = page::leaf_node;
namespace branch_node = page::branch_node;

namespace {
DbResult<const std::uint8_t*> enter(page::PageSource& source, const CursorPath& path, PageId id) {
  if (path.contains(id)) return fail(DbError::database_corrupted());
  return source.fetch(id);
}
}  // namespace

DbResult<Cursor> Cursor::seek(page::PageSource& source, PageId root, page::Bytes key) {
  Cursor c;
  PageId cur = root;
  for (;;) {
    auto b = enter(source, c.path, cur);
    if (!b) return fail(b.error());
    const std::uint16_t t = Page::page_type(*b);
    if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      const std::size_t slot = branch_node::search_child(*b, key);
      c.enter_branch(source, cur, slot);
      cur = branch_node::child_at(*b, slot);
      continue;
    }
    if (t != static_cast<std::uint16_t>(PageType::Leaf)) return fail(DbError::invalid_page_type(t, cur));
    const std::size_t n = Page::cell_count(*b);
    const auto pos = leaf_node::search(*b, key);
    c.leaf = cur;
    c.leaf_page = source.pin(cur);
    c.index = pos.index;
    c.valid = pos.index < n;
    if (n > 0 && pos.index == n) {
      auto a = c.advance_leaf(source);
      if (!a) return fail(a.error());
    }
    return c;
  }
}

DbResult<Cursor> Cursor::seek_first(page::PageSource& source, PageId root) {
  Cursor c;
  auto r = c.descend_leftmost(source, root);
  if (!r) return fail(r.error());
  return c;
}

DbResult<Cursor> Cursor::seek_first(const PageMap& pages, PageId root) {
  MapPageSource source(pages);
  return seek_first(source, root);
}

DbResult<bool> Cursor::descend_leftmost(page::PageSource& source, PageId start) {
  PageId cur = start;
  for (;;) {
    auto b = enter(source, path, cur);
    if (!b) return fail(b.error());
    const std::uint16_t t = Page::page_type(*b);
    if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      enter_branch(source, cur, 0);
      cur = branch_node::child_at(*b, 0);
      continue;
    }
    if (t != static_cast<std::uint16_t>(PageType::Leaf)) return fail(DbError::invalid_page_type(t, cur));
    leaf = cur;
    leaf_page = source.pin(cur);
    index = 0;
    valid = Page::cell_count(*b) > 0;
    read_ahead(source);
    return valid;
  }
}

void Cursor::read_ahead(page::PageSource& source) const {
  // Siblings of a leaf are leaves: every kReadAhead leaves, the next
  // 2 * kReadAhead of the parent are handed over at once, so the source can
  // load and verify them together, in parallel, before the walk reaches them.
  constexpr std::size_t kReadAhead = 16;
  if (path.empty() || path.back().slot % kReadAhead != 0) return;
  const std::uint8_t* parent = source.lookup(path.back().page);
  if (parent == nullptr) return;
  const std::size_t children = Page::cell_count(parent) + 1;
  std::array<PageId, 2 * kReadAhead> ids;
  std::size_t n = 0;
  for (std::size_t s = path.back().slot + 1; s < children && n < ids.size(); ++s) {
    const PageId c = branch_node::child_at(parent, s);
    if (c != core::kNoPage) ids[n++] = c;
  }
  if (n != 0) source.prefetch(std::span<const PageId>(ids.data(), n));
}

DbResult<bool> Cursor::advance_leaf(page::PageSource& source) {
  while (!path.empty()) {
    const TreePathEntry top = path.back();
    const std::size_t level = path.size() - 1;
    page::PageRef held = level < CursorPath::kInline ? std::move(route_pages[level]) : page::PageRef();
    path.pop_back();
    const std::uint8_t* b = held ? held.body() : nullptr;
    if (b == nullptr) {
      // Not held: the source keeps its pages, or the route is deeper than the
      // held part (a bounded source then fetches and verifies it again).
      auto f = source.fetch(top.page);
      if (!f) return fail(f.error());
      b = *f;
    }
    const std::size_t n = Page::cell_count(b);
    if (top.slot < n) {
      const PageId child = branch_node::child_at(b, top.slot + 1);
      if (level < CursorPath::kInline) route_pages[level] = std::move(held);
      path.push_back({top.page, top.slot + 1});
      return descend_leftmost(source, child);
    }
  }
  valid = false;
  leaf_page.reset();
  return false;
}

DbResult<bool> Cursor::next_entry_slow(page::PageSource& source, const std::uint8_t* b) {
  if (b == nullptr) return fail(DbError::page_out_of_bounds(leaf));
  return advance_leaf(source);
}

DbError Cursor::no_entry_error() const {
  if (!valid) return page::internal_error("cursor has no current entry");
  return DbError::page_out_of_bounds(leaf);
}

}  // namespace quorvel::buffer
