/*
 * Searches, edits and validates branch pages in place. A cell is a 4-byte child page id, a 2-byte
 * key length and the key; the 2-byte cell offsets after the page header give the key order, while
 * new cell bodies are placed downwards from the content start. A cell's child lies left of its
 * key, and the page's right child follows the last key, so n cells lead to n + 1 children. Edits
 * keep the cell count, offsets and free byte total in step, and check verifies a whole page before
 * decode_checked hands out its cells.
 */
#include "page/branch_node.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::page::branch_node {

// Returns how many separators are less than or equal to `key`, so an equal key goes to the right
// of its separator. With separators 10, 20, 30, key 20 probes 20 (lo = 2), then 30 (hi = 2) and
// gives 2; key 35 gives 3, the cell count, which stands for the right child.
std::size_t search_child(const std::uint8_t* body, Bytes key) noexcept {
  constexpr int kLevels = 4;
  std::size_t lo = 0;
  std::size_t hi = Page::cell_count(body);
  for (int step = 0; lo < hi; ++step) {
    if (step % kLevels == 0) prefetch_search_cells(body, lo, hi, kLevels);
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_keys(key, key_at(body, mid)) < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The index is tested against kMaxCells only, so the caller keeps it below the page's cell count.
// The returned key is a view into `body` and holds only while the page bytes stay unchanged.
DbResult<BranchCell> read_cell(const std::uint8_t* body, std::size_t index) {
  if (index >= kMaxCells) return core::fail(internal_error("branch read_cell: index out of bounds"));
  const std::size_t off = Page::cell_offset(body, index);
  if (off + 6 > kPageSize) return core::fail(internal_error("branch read_cell: cell outside page body"));
  const std::size_t k = load_u16(body + off + 4);
  if (off + 6 + k > kPageSize) return core::fail(internal_error("branch read_cell: cell outside page body"));
  return BranchCell{Bytes(body + off + 6, k), load_u32(body + off)};
}

// `dst` must have room for 6 + key.size() bytes, and the key length must fit in 16 bits.
void write_cell(std::uint8_t* dst, PageId child, Bytes key) noexcept {
  store_u32(dst, child);
  store_u16(dst + 4, static_cast<std::uint16_t>(key.size()));
  if (!key.empty()) std::memcpy(dst + 6, key.data(), key.size());
}

std::vector<std::uint8_t> encode_cell(PageId child, Bytes key) {
  std::vector<std::uint8_t> out(6 + key.size());
  write_cell(out.data(), child, key);
  return out;
}

// Records the split of the child at `slot` into `left` and `right` around `key`. With cells (5,
// a), (7, c) and right child 9, splitting 7 at slot 1 into 7 and 12 by key b gives (5, a), (7, b),
// (12, c) and right child 9. False means too little free space, with the page untouched.
DbResult<bool> insert_separator(std::uint8_t* body, std::size_t slot, PageId left, Bytes key, PageId right) {
  const std::size_t n = Page::cell_count(body);
  const std::size_t k = key.size();
  const std::size_t s = 6 + k;
  if (n >= kMaxCells || k > 0xFFFF) return core::fail(internal_error("insert_separator: checked cell and slot space"));
  // A cell costs 6 header bytes, its key and a 2-byte offset: a 10-byte key needs 18.
  if (Page::free_bytes(body) < k + 8) return false;
  // The free total also counts holes left by deleted cells; compaction gathers them. The content
  // start is read only afterwards, since compaction may move it.
  if (Page::gap(body) < s) {
    if (auto r = Page::compact_cells(body, CellKind::Branch); !r) return core::fail(r.error());
    if (Page::gap(body) < s) return core::fail(internal_error("insert_separator: checked cell and slot space"));
  }
  const std::size_t cs = Page::content_start(body) - s;
  write_cell(body + cs, left, key);
  Page::set_content_start(body, static_cast<std::uint16_t>(cs));
  const std::size_t m = std::min(slot, n);
  std::uint8_t* ptrs = body + kHeaderSize;
  std::memmove(ptrs + 2 * (m + 1), ptrs + 2 * m, 2 * (n - m));
  Page::set_cell_offset(body, m, static_cast<std::uint16_t>(cs));
  Page::set_cell_count(body, static_cast<std::uint16_t>(n + 1));
  Page::set_free_bytes(body, static_cast<std::uint16_t>(Page::free_bytes(body) - k - 8));
  // The old entry now sits at m + 1 and still names the child that was split, so it is redirected
  // to `right`. When appending, that child was the page's right child.
  if (slot < n) {
    store_u32(body + Page::cell_offset(body, m + 1), right);
  } else {
    Page::set_right_child(body, right);
  }
  return true;
}

// Drops the key together with its child pointer. The cell's bytes stay behind as a hole, counted
// as free, and the content start does not move.
DbStatus delete_cell_at(std::uint8_t* body, std::size_t index) {
  const std::size_t n = Page::cell_count(body);
  if (index >= n || n > kMaxCells) return core::fail(internal_error("branch delete_cell_at: index out of bounds"));
  const std::size_t off = Page::cell_offset(body, index);
  if (off + 6 > kPageSize) return core::fail(internal_error("branch delete_cell_at: index out of bounds"));
  // Offset and size are taken before the shift below overwrites this cell's slot.
  const std::size_t size = branch_cell_size_at(body, off);
  std::uint8_t* ptrs = body + kHeaderSize;
  std::memmove(ptrs + 2 * index, ptrs + 2 * (index + 1), 2 * (n - index - 1));
  Page::set_cell_count(body, static_cast<std::uint16_t>(n - 1));
  Page::set_free_bytes(body, static_cast<std::uint16_t>(Page::free_bytes(body) + size + 2));
  return {};
}

namespace {
void sort_ids(std::vector<PageId>& v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const PageId x = v[i];
      std::size_t j = i;
      while (j > 0 && x < v[j - 1]) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  } else {
    std::stable_sort(v.begin(), v.end());
  }
}
}  // namespace

// On failure `out` may already hold some cells, so callers must discard it.
std::expected<void, std::string> check(const std::uint8_t* body, PageId self, std::vector<BranchCell>* out) {
  const std::uint16_t t = Page::page_type(body);
  if (t != static_cast<std::uint16_t>(PageType::Branch)) {
    return std::unexpected(fmt::format("checked branch decode received page type {}", t));
  }
  auto order = check_cell_pointers(body);
  if (!order) return std::unexpected(std::move(order.error()));
  const std::size_t n = Page::cell_count(body);
  std::vector<CellExtent> extents;
  extents.reserve(n);
  std::vector<PageId> children;
  children.reserve(n + 1);
  if (out) out->reserve(n);
  // Zero means no violation, since cell 0 has no predecessor. The report waits until cell space
  // has been checked, so layout errors come first. Keys a, c, b record 2 and name keys 1 and 2.
  std::size_t order_violation = 0;
  Bytes prev;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = Page::cell_offset(body, i);
    if (p + 6 > kPageSize) {
      return std::unexpected(
          fmt::format("branch cell {} header ends at {}, beyond page body {}", i, p + 6, kPageSize));
    }
    const std::size_t k = load_u16(body + p + 4);
    const std::size_t e = p + 6 + k;
    if (e > kPageSize) {
      return std::unexpected(fmt::format("branch cell {} key ends at {}, beyond page body {}", i, e, kPageSize));
    }
    extents.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(e)});
    const Bytes key(body + p + 6, k);
    if (i > 0 && order_violation == 0 && compare_keys(key, prev) <= 0) order_violation = i;
    prev = key;
    const PageId child = load_u32(body + p);
    children.push_back(child);
    if (out) out->push_back(BranchCell{key, child});
  }
  if (auto s = check_cell_space(body, extents, *order); !s) return std::unexpected(std::move(s.error()));
  if (order_violation != 0) {
    return std::unexpected(
        fmt::format("branch separator keys {} and {} are not strictly ordered", order_violation - 1, order_violation));
  }
  // Added last, so a page without cells still has its one child checked.
  children.push_back(Page::right_child(body));
  for (std::size_t j = 0; j < children.size(); ++j) {
    if (children[j] == core::kNoPage) return std::unexpected(fmt::format("branch child {} is invalid", j));
    if (children[j] == self) {
      return std::unexpected(fmt::format("branch child {} points back to page {}", j, core::page_id_text(self)));
    }
  }
  // Sorting puts duplicates side by side. It comes after the loop above, whose messages give
  // positions in page order.
  sort_ids(children);
  for (std::size_t j = 1; j < children.size(); ++j) {
    if (children[j] == children[j - 1]) {
      return std::unexpected(fmt::format("branch child duplicates page {}", core::page_id_text(children[j])));
    }
  }
  return {};
}

// Compares children with the id stored in the page itself. The returned keys point into `body`,
// which must outlive them.
std::expected<std::vector<BranchCell>, std::string> decode_checked(const std::uint8_t* body) {
  std::vector<BranchCell> out;
  if (auto r = check(body, Page::page_id(body), &out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorvel::page::branch_node
