#include "buffer/cursor.h"

#include "page/branch_node.h"

#include <array>
#include <span>
#include <utility>

namespace quorvel::buffer {

using core::DbError;
using core::DbResult;
using core::DbStatus;
using core::fail;
using page::Page;
using page::PageType;
namespace leaf_node = page::leaf_node;
namespace branch_node = page::branch_node;

namespace {
// The page the walk steps on, held in `held` when the source gives references.
DbResult<const std::uint8_t*> enter(page::PageSource& source, const CursorPath& path, PageId id,
                                    page::PageRef& held) {
  if (path.contains(id)) return fail(DbError::database_corrupted());
  return source.fetch_held(id, held);
}
}  // namespace

DbResult<Cursor> Cursor::seek(page::PageSource& source, PageId root, page::Bytes key) {
  // Built in place and returned by name: a cursor is a few hundred bytes with
  // its held pages, and a point lookup would otherwise move and destroy one.
  DbResult<Cursor> out(std::in_place);
  if (auto r = out->seek_from(source, root, key); !r) out = fail(r.error());
  return out;
}

DbStatus Cursor::seek_from(page::PageSource& source, PageId root, page::Bytes key) {
  PageId cur = root;
  for (;;) {
    page::PageRef held;
    auto b = enter(source, path, cur, held);
    if (!b) return fail(b.error());
    const std::uint16_t t = Page::page_type(*b);
    if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      const std::size_t slot = branch_node::search_child(*b, key);
      enter_branch(std::move(held), cur, slot);
      cur = branch_node::child_at(*b, slot);
      continue;
    }
    if (t != static_cast<std::uint16_t>(PageType::Leaf)) return fail(DbError::invalid_page_type(t, cur));
    const std::size_t n = Page::cell_count(*b);
    const auto pos = leaf_node::search(*b, key);
    leaf = cur;
    leaf_page = std::move(held);
    index = pos.index;
    valid = pos.index < n;
    if (n > 0 && pos.index == n) {
      auto a = advance_leaf(source);
      if (!a) return fail(a.error());
    }
    return {};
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
    page::PageRef held;
    auto b = enter(source, path, cur, held);
    if (!b) return fail(b.error());
    const std::uint16_t t = Page::page_type(*b);
    if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      enter_branch(std::move(held), cur, 0);
      cur = branch_node::child_at(*b, 0);
      continue;
    }
    if (t != static_cast<std::uint16_t>(PageType::Leaf)) return fail(DbError::invalid_page_type(t, cur));
    leaf = cur;
    leaf_page = std::move(held);
    index = 0;
    valid = Page::cell_count(*b) > 0;
    read_ahead(source);
    return valid;
  }
}

void Cursor::read_ahead(page::PageSource& source) const {
  // Siblings of a leaf are leaves: every kStep leaves the next kWindow of the
  // parent are named, so the source can load and verify them (in parallel,
  // while this walk goes on) before the walk reaches them. The parent's next
  // kParentsAhead siblings go first: loading such a branch checks and
  // decrypts all its children, the bulk of the work, well before the walk
  // arrives there.
  constexpr std::size_t kStep = 8;
  constexpr std::size_t kWindow = 48;
  constexpr std::size_t kParentsAhead = 3;
  if (path.empty() || path.back().slot % kStep != 0) return;
  std::array<PageId, kParentsAhead + kWindow> ids;
  std::size_t n = 0;
  auto name_children = [&](std::size_t level, std::size_t count) {
    const std::uint8_t* b = route_body(source, level);
    if (b == nullptr) return;
    const std::size_t children = Page::cell_count(b) + 1;
    for (std::size_t s = path[level].slot + 1, end = n + count; s < children && n < end; ++s) {
      // Child s holds the keys from separator s - 1 on.
      if (!read_ahead_end.empty() && page::compare_keys(branch_node::key_at(b, s - 1), read_ahead_end) > 0) return;
      const PageId c = branch_node::child_at(b, s);
      if (c != core::kNoPage) ids[n++] = c;
    }
  };
  if (path.size() >= 2) name_children(path.size() - 2, kParentsAhead);
  name_children(path.size() - 1, kWindow);
  if (n != 0) source.prefetch(std::span<const PageId>(ids.data(), n));
}

const std::uint8_t* Cursor::route_body(const page::PageSource& source, std::size_t level) const {
  if (level < CursorPath::kInline && route_pages[level]) return route_pages[level].body();
  return source.lookup(path[level].page);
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
