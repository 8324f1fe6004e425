/*
 * Lays out and checks the slotted body of a page: two-byte cell pointers grow up from the header
 * while cell bytes grow down from the end, and free_bytes counts the gap plus the holes left by
 * deletes. Appending uses only the gap, deleting leaves a hole, and compaction turns holes back
 * into gap. These edits leave the stored checksum as it was, so store_checksum must follow the
 * last change. For a page being read, check_cell_pointers yields the pointer order that
 * check_cell_space uses to choose its overlap test.
 */
#include "page/page.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <xxhash.h>

#include "page/branch_node.h"
#include "page/leaf_node.h"

namespace quorvel::page {

DbError internal_error(std::string_view text) {
  // The storage error has no variant of its own for broken invariants; the
  // fixed text travels as a message-only I/O error of kind Other.
  return DbError::io_message(core::IoErrorKind::Other, std::string(text));
}

void Page::new_page(std::uint8_t* body, PageId id, PageType type, TxnId txn) noexcept {
  std::memset(body, 0, kPageSize);
  set_page_id(body, id);
  set_page_type(body, type);
  set_txn_id(body, txn);
  set_content_start(body, static_cast<std::uint16_t>(kPageSize));
  set_free_bytes(body, static_cast<std::uint16_t>(kUsableSpace));
  // Must come last: the hash covers every header field set above.
  store_checksum(body);
}

std::uint64_t Page::compute_checksum(const std::uint8_t* body) noexcept {
  // The first 8 bytes hold the checksum itself; hashing them would change the result as soon as it
  // was stored.
  return XXH64(body + 8, kPageSize - 8, 0);
}

bool Page::append_cell(std::uint8_t* body, Bytes cell) noexcept {
  // gap() has already set aside the new pointer's two bytes, so only the cell is compared. On an
  // empty page the gap is 8160 - 66 = 8094; a 100-byte cell then lands at 8060 and free_bytes
  // drops from 8096 to 7994.
  if (cell.size() > gap(body)) return false;
  const std::uint16_t n = cell_count(body);
  const std::size_t cs = content_start(body) - cell.size();
  std::memcpy(body + cs, cell.data(), cell.size());
  set_cell_offset(body, n, static_cast<std::uint16_t>(cs));
  set_content_start(body, static_cast<std::uint16_t>(cs));
  set_cell_count(body, static_cast<std::uint16_t>(n + 1));
  set_free_bytes(body, static_cast<std::uint16_t>(free_bytes(body) - cell.size() - 2));
  return true;
}

namespace {
// Touches header fields only; old pointers and cell bytes stay in place until overwritten.
void reset_layout(std::uint8_t* body) noexcept {
  Page::set_cell_count(body, 0);
  Page::set_content_start(body, static_cast<std::uint16_t>(kPageSize));
  Page::set_free_bytes(body, static_cast<std::uint16_t>(kUsableSpace));
}
}  // namespace

// The cells must not point into this body, since appending writes over its old cell area. On
// failure the cells already appended remain.
DbStatus Page::rebuild_cells(std::uint8_t* body, std::span<const Bytes> cells) {
  reset_layout(body);
  for (const Bytes c : cells) {
    if (!append_cell(body, c)) return core::fail(internal_error("rebuild_cells: cell data should fit"));
  }
  return {};
}

DbStatus Page::compact_cells(std::uint8_t* body, CellKind kind) {
  std::array<std::uint8_t, kPageSize> copy;
  // Cells move in pointer order, which may differ from address order, so a destination can cover a
  // cell not yet moved. Reading from a copy avoids that.
  std::memcpy(copy.data(), body, kPageSize);
  const std::size_t n = cell_count(body);
  if (n > kMaxCells) return core::fail(internal_error("compact_cells: existing cells should fit"));
  reset_layout(body);
  std::size_t cs = kPageSize;
  std::size_t free = kUsableSpace;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t off = cell_offset(copy.data(), i);
    // Six bytes cover the length fields of both cell formats, so the size can be read before it is
    // checked.
    if (off + 6 > kPageSize) return core::fail(internal_error("compact_cells: existing cells should fit"));
    const std::size_t size =
        kind == CellKind::Leaf ? leaf_cell_size_at(copy.data(), off) : branch_cell_size_at(copy.data(), off);
    // The cell must lie inside the old body and fit the remaining budget with its pointer. Testing
    // cs < size first keeps the next subtraction from wrapping, and the last test keeps cells
    // clear of pointers 0 to i.
    if (off + size > kPageSize || size + 2 > free || cs < size ||
        cs - size < kHeaderSize + 2 * (i + 1)) {
      return core::fail(internal_error("compact_cells: existing cells should fit"));
    }
    cs -= size;
    std::memcpy(body + cs, copy.data() + off, size);
    // The pointer index is unchanged, so the cells keep their logical order. Three 100-byte cells
    // end up at 8060, 7960 and 7860, with 7790 bytes free.
    set_cell_offset(body, i, static_cast<std::uint16_t>(cs));
    free -= size + 2;
  }
  set_cell_count(body, static_cast<std::uint16_t>(n));
  set_content_start(body, static_cast<std::uint16_t>(cs));
  set_free_bytes(body, static_cast<std::uint16_t>(free));
  return {};
}

// For leaf pages only, as the size is read in the leaf format. content_start stays put, so the
// freed bytes raise free_bytes but not necessarily the gap until compact_cells runs.
DbStatus Page::delete_cell_at(std::uint8_t* body, std::size_t index, std::string_view guard) {
  const std::size_t n = cell_count(body);
  if (index >= n || n > kMaxCells) return core::fail(internal_error(guard));
  const std::size_t off = cell_offset(body, index);
  if (off + 6 > kPageSize) return core::fail(internal_error(guard));
  const std::size_t size = leaf_cell_size_at(body, off);
  std::uint8_t* ptrs = body + kHeaderSize;
  // Source and destination overlap, hence memmove. Deleting index 1 of 5 shifts three pointers, 6
  // bytes; deleting the last shifts none.
  std::memmove(ptrs + 2 * index, ptrs + 2 * (index + 1), 2 * (n - index - 1));
  set_cell_count(body, static_cast<std::uint16_t>(n - 1));
  set_free_bytes(body, static_cast<std::uint16_t>(free_bytes(body) + size + 2));
  return {};
}

std::expected<PointerOrder, std::string> check_cell_pointers(const std::uint8_t* body) {
  const std::size_t n = Page::cell_count(body);
  if (n > kMaxCells) {
    return std::unexpected(
        fmt::format("cell pointer array ends at {}, beyond page body {}", kHeaderSize + 2 * n, kPageSize));
  }
  const std::size_t c = Page::content_start(body);
  // Equality at the upper end is the empty page, whose content start is the page size.
  if (c < kHeaderSize + 2 * n || c > kPageSize) {
    return std::unexpected(
        fmt::format("cell area starts at {}, outside {}..={}", c, kHeaderSize + 2 * n, kPageSize));
  }
  bool inc = true;
  bool dec = true;
  std::size_t prev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = Page::cell_offset(body, i);
    if (p < c || p > kPageSize - 1) {
      return std::unexpected(fmt::format("cell {} offset {} lies outside cell area {}..{}", i, p, c, kPageSize));
    }
    if (i > 0) {
      // Equal neighbours clear both flags, so duplicate pointers give 2. Pages with no cell or one
      // cell give 0.
      if (p <= prev) inc = false;
      if (p >= prev) dec = false;
    }
    prev = p;
  }
  if (inc) return 0;
  if (dec) return 1;
  return 2;
}

namespace {
// Carries the cell's pointer index through the sort, so the message can name the original cells.
struct IndexedExtent {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t index;
};

void sort_extents(std::vector<IndexedExtent>& v) {
  auto less = [](const IndexedExtent& a, const IndexedExtent& b) { return a.start < b.start; };
  // Both branches are stable: extents with equal starts stay in index order, whichever one runs.
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      IndexedExtent x = v[i];
      std::size_t j = i;
      while (j > 0 && less(x, v[j - 1])) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  } else {
    std::stable_sort(v.begin(), v.end(), less);
  }
}
// Whether any two extents share a byte: each marks its bytes in a bitmap of
// the page body, word by word.
bool extents_overlap(std::span<const CellExtent> extents) noexcept {
  constexpr std::size_t kWords = (kPageSize + 63) / 64;
  std::uint64_t used[kWords] = {};
  for (const CellExtent& e : extents) {
    // Not from a checked cell: the exact path below decides.
    if (e.end <= e.start || e.end > kPageSize) return true;
    std::size_t at = e.start;
    while (at < e.end) {
      const std::size_t w = at / 64, bit = at % 64;
      const std::size_t take = std::min<std::size_t>(64 - bit, e.end - at);
      // Shifting a 64-bit value by 64 is undefined, so a full word gets its own mask. Extent
      // 100..230 takes 28 bits of word 1, 64 of word 2 and 38 of word 3.
      const std::uint64_t mask = (take == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << take) - 1)) << bit;
      if (used[w] & mask) return true;
      used[w] |= mask;
      at += take;
    }
  }
  return false;
}

}  // namespace

// Expects one extent per cell, in pointer order, and the order check_cell_pointers returned for
// the same body.
std::expected<void, std::string> check_cell_space(const std::uint8_t* body, std::span<const CellExtent> extents,
                                                  PointerOrder order) {
  const std::size_t n = extents.size();
  if (n >= 2) {
    // Neighbours in address order; report the lowest overlapping pair.
    auto overlap_msg = [](std::uint32_t lo_i, std::uint32_t hi_i, std::uint32_t hi_start) {
      return fmt::format("cells {} and {} overlap at byte {}", lo_i, hi_i, hi_start);
    };
    if (order == 0) {
      // With starts sorted, any overlap shows up between some pair of neighbours, so one pass is
      // enough.
      for (std::size_t i = 1; i < n; ++i) {
        if (extents[i].start < extents[i - 1].end) {
          return std::unexpected(overlap_msg(i - 1, i, extents[i].start));
        }
      }
    } else if (order == 1) {
      for (std::size_t i = n - 1; i > 0; --i) {
        // Address order runs from the last pointer to the first.
        if (extents[i - 1].start < extents[i].end) {
          return std::unexpected(overlap_msg(i, i - 1, extents[i - 1].start));
        }
      }
    } else if (!extents_overlap(extents)) {
      // Cells in no address order (random inserts): the usual case, no overlap, needs no sort.
    } else {
      // Reached only once the bitmap has reported a clash; the sort finds which pair to name.
      std::vector<IndexedExtent> sorted;
      sorted.reserve(n);
      for (std::size_t i = 0; i < n; ++i) sorted.push_back({extents[i].start, extents[i].end, std::uint32_t(i)});
      sort_extents(sorted);
      for (std::size_t i = 1; i < n; ++i) {
        if (sorted[i].start < sorted[i - 1].end) {
          return std::unexpected(overlap_msg(sorted[i - 1].index, sorted[i].index, sorted[i].start));
        }
      }
    }
  }
  // Signed, so extents adding up to more than the usable space go negative and mismatch instead of
  // wrapping. Two 100-byte cells expect 8096 - 4 - 200 = 7892, wherever they lie, because holes
  // count as free.
  std::int64_t expected = static_cast<std::int64_t>(kUsableSpace) - 2 * static_cast<std::int64_t>(n);
  for (const auto& e : extents) expected -= static_cast<std::int64_t>(e.end - e.start);
  const std::uint16_t fb = Page::free_bytes(body);
  if (static_cast<std::int64_t>(fb) != expected) {
    return std::unexpected(fmt::format("free-space accounting records {} bytes, expected {}", fb, expected));
  }
  return {};
}

// The id test catches a valid page found in another page's place. Overflow and PendingFree pages
// pass on id and type alone, and the checksum is not compared here.
DbStatus Page::validate(const std::uint8_t* body, PageId expected) {
  if (page_id(body) != expected) return core::fail(DbError::database_corrupted());
  const std::uint16_t t = page_type(body);
  if (t == 0 || t > 4) return core::fail(DbError::invalid_page_type(t, expected));
  if (t == static_cast<std::uint16_t>(PageType::Branch)) {
    if (!branch_node::check(body, expected, nullptr)) return core::fail(DbError::database_corrupted());
  } else if (t == static_cast<std::uint16_t>(PageType::Leaf)) {
    if (!leaf_node::check(body, nullptr)) return core::fail(DbError::database_corrupted());
  }
  return {};
}

}  // namespace quorvel::page
