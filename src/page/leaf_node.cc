/*
 * Searches, edits and validates the cells of a leaf page directly in its body. Lookups go through
 * one binary search whose insertion index feeds the edits. Every edit that adds a cell ends in
 * insert_at, which writes the bytes below the existing content, opens a pointer slot and updates
 * the header counters; removals go through Page::delete_cell_at. The edits take cell order on
 * trust from the index they are given, whereas check proves layout and order from raw bytes.
 */
#include "page/leaf_node.h"

#include <fmt/format.h>

namespace quorvel::page::leaf_node {

// Narrows the half-open range [lo, hi) until the key is found or the range is empty; lo is then
// the first cell with a greater key. With keys 10, 20, 30 and key 25, mid goes 1, then 2, and the
// result is not found at index 2.
LeafSearch search_range(const std::uint8_t* body, Bytes key, std::size_t lo, std::size_t hi) noexcept {
  constexpr int kLevels = 4;
  for (int step = 0; lo < hi; ++step) {
    // Runs at steps 0, 4, 8 and so on, each time asking for the cells the next four halvings may
    // touch.
    if (step % kLevels == 0) prefetch_search_cells(body, lo, hi, kLevels);
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compare_keys(key, key_at(body, mid));
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return {true, static_cast<std::uint16_t>(mid)};
    }
  }
  return {false, static_cast<std::uint16_t>(lo)};
}

LeafSearch search(const std::uint8_t* body, Bytes key) noexcept {
  return search_range(body, key, 0, Page::cell_count(body));
}

DbError cell_out_of_bounds(const char* what) { return internal_error(what); }

// The index is compared with kMaxCells rather than with the page's cell count, so the caller must
// pass a slot in use. The returned span points into the body and lasts only as long as the cell
// stays in place.
DbResult<Bytes> copy_cell(const std::uint8_t* body, std::size_t index) {
  if (index >= kMaxCells) return core::fail(internal_error("copy_cell: index out of bounds"));
  const std::size_t off = Page::cell_offset(body, index);
  // The six bytes of length fields must lie inside the body before a cell size is taken from them.
  if (off + 6 > kPageSize) return core::fail(internal_error("copy_cell: cell outside page body"));
  const std::size_t size = leaf_cell_size_at(body, off);
  if (off + size > kPageSize) return core::fail(internal_error("copy_cell: cell outside page body"));
  return Bytes(body + off, size);
}

namespace {
// Needs 7 + key + value bytes at dst. A 2-byte key with a 3-byte value takes 12: lengths at 0 and
// 2, key at 6, type at 8, value at 9.
void write_cell(std::uint8_t* dst, Bytes key, ValueType type, Bytes value) noexcept {
  store_u16(dst, static_cast<std::uint16_t>(key.size()));
  store_u32(dst + 2, static_cast<std::uint32_t>(value.size()));
  if (!key.empty()) std::memcpy(dst + 6, key.data(), key.size());
  dst[6 + key.size()] = static_cast<std::uint8_t>(type);
  if (!value.empty()) std::memcpy(dst + 7 + key.size(), value.data(), value.size());
}
}  // namespace

std::vector<std::uint8_t> encode_cell(Bytes key, ValueType type, Bytes value) {
  std::vector<std::uint8_t> out(7 + key.size() + value.size());
  write_cell(out.data(), key, type, value);
  return out;
}

// Inserts at exactly this index without comparing keys, so the caller must have found the place
// that keeps the order strict and free of duplicates.
DbResult<bool> insert_at(std::uint8_t* body, std::size_t index, Bytes key, ValueType type, Bytes value) {
  const std::size_t n = Page::cell_count(body);
  if (index > n || n >= kMaxCells) return core::fail(internal_error("insert_at: index out of bounds"));
  // A longer key would be cut short by the u16 length field; an oversized value is turned away
  // before any size arithmetic.
  if (key.size() > 0xFFFF || value.size() > kUsableSpace) return false;
  const std::size_t s = 7 + key.size() + value.size();
  if (s > Page::gap(body)) {
    // The total must cover the cell and its 2-byte pointer: a 3-byte key with a 10-byte value
    // makes s 20 and needs 22 free bytes. If the total suffices but the gap does not, the space is
    // in holes and compaction gathers it.
    if (Page::free_bytes(body) < s + 2) return false;
    if (auto r = Page::compact_cells(body, CellKind::Leaf); !r) return core::fail(r.error());
    if (s > Page::gap(body)) return core::fail(internal_error("insert_at: compacted leaf lacks room"));
  }
  // Read only now, because compaction may have moved the start of the content.
  const std::size_t cs = Page::content_start(body) - s;
  write_cell(body + cs, key, type, value);
  std::uint8_t* ptrs = body + kHeaderSize;
  // Opens slot index by moving the later pointers up one place; with n 5 and index 2, six bytes
  // move. The ranges overlap, hence memmove.
  std::memmove(ptrs + 2 * (index + 1), ptrs + 2 * index, 2 * (n - index));
  Page::set_cell_offset(body, index, static_cast<std::uint16_t>(cs));
  Page::set_content_start(body, static_cast<std::uint16_t>(cs));
  Page::set_cell_count(body, static_cast<std::uint16_t>(n + 1));
  Page::set_free_bytes(body, static_cast<std::uint16_t>(Page::free_bytes(body) - s - 2));
  return true;
}

// An existing cell is deleted first so that its space counts towards the new one. If false comes
// back after a match, the old entry is already gone from the page.
DbResult<bool> upsert(std::uint8_t* body, Bytes key, ValueType type, Bytes value) {
  const LeafSearch r = search(body, key);
  if (r.found) {
    if (auto d = Page::delete_cell_at(body, r.index); !d) return core::fail(d.error());
  }
  return insert_at(body, r.index, key, type, value);
}

// Uses the hint only when the neighbours strictly enclose the key, and otherwise falls back to a
// full search. With keys 10, 20, 30 and hint 1, key 15 goes straight in, while 5 and 20 go to
// upsert, which replaces the 20.
DbResult<bool> insert_at_hint(std::uint8_t* body, std::size_t h, Bytes key, ValueType type, Bytes value) {
  const std::size_t n = Page::cell_count(body);
  if (h > n) return upsert(body, key, type, value);
  if (n == 0) return insert_at(body, 0, key, type, value);
  if (h > 0 && compare_keys(key_at(body, h - 1), key) >= 0) return upsert(body, key, type, value);
  if (h == n) return insert_at(body, n, key, type, value);
  if (compare_keys(key, key_at(body, h)) < 0) return insert_at(body, h, key, type, value);
  return upsert(body, key, type, value);
}

// Works only for a value of equal length, so offsets, counters and the key stay as they are. False
// means the length differs and nothing was written.
DbResult<bool> overwrite_value(std::uint8_t* body, std::size_t index, ValueType type, Bytes value) {
  auto e = read_cell(body, index);
  if (!e) return core::fail(e.error());
  if (e->value.size() != value.size()) return false;
  const std::size_t off = Page::cell_offset(body, index);
  const std::size_t k = e->key.size();
  body[off + 6 + k] = static_cast<std::uint8_t>(type);
  if (!value.empty()) std::memmove(body + off + 7 + k, value.data(), value.size());
  return true;
}

// The key must be the one already at this index, or at least sort in the same place: the
// equal-length path leaves the stored key untouched, and the other path reinserts without a
// search.
DbResult<bool> replace_at(std::uint8_t* body, std::size_t index, Bytes key, ValueType type, Bytes value) {
  auto w = overwrite_value(body, index, type, value);
  if (!w) return w;
  if (*w) return true;
  if (auto d = Page::delete_cell_at(body, index); !d) return core::fail(d.error());
  return insert_at(body, index, key, type, value);
}

DbStatus delete_at(std::uint8_t* body, std::size_t index) {
  return Page::delete_cell_at(body, index, "delete_at: index out of bounds");
}

std::expected<void, std::string> check_overflow_reference(std::size_t i, Bytes value) {
  if (value.size() != kOverflowRefSize) {
    return std::unexpected(fmt::format("leaf cell {} overflow reference has {} bytes instead of 8", i, value.size()));
  }
  const PageId first = load_u32(value.data());
  if (first == 0 || first == core::kNoPage) {
    return std::unexpected(
        fmt::format("leaf cell {} overflow reference has invalid first page {}", i, core::page_id_text(first)));
  }
  const std::uint32_t total = load_u32(value.data() + 4);
  // The limit itself is accepted; one byte more is refused.
  if (total > kMaxOverflowLength) {
    return std::unexpected(fmt::format("leaf cell {} overflow length {} exceeds {}", i, total, kMaxOverflowLength));
  }
  return {};
}

// Damaged cell bounds or a bad type end the check at once, while order and reference errors are
// held back until the space check has passed, so a layout error is reported ahead of them. On
// failure, out may already hold some entries.
std::expected<void, std::string> check(const std::uint8_t* body, std::vector<LeafEntry>* out) {
  const std::uint16_t t = Page::page_type(body);
  if (t != static_cast<std::uint16_t>(PageType::Leaf)) {
    return std::unexpected(fmt::format("checked leaf decode received page type {}", t));
  }
  auto order = check_cell_pointers(body);
  if (!order) return std::unexpected(std::move(order.error()));
  const std::size_t n = Page::cell_count(body);
  // Reused by every check on this thread: loads check pages on many threads.
  thread_local std::vector<CellExtent> extents_of_thread;
  // One lookup of the thread's vector, not one per cell.
  std::vector<CellExtent>& extents = extents_of_thread;
  extents.clear();
  extents.reserve(n);
  if (out) out->reserve(n);
  std::size_t order_violation = 0;  // 0 = none; otherwise the index i
  std::string ref_error;
  Bytes prev;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = Page::cell_offset(body, i);
    if (p + 6 > kPageSize) {
      return std::unexpected(
          fmt::format("leaf cell {} header ends at {}, beyond page body {}", i, p + 6, kPageSize));
    }
    const std::size_t k = load_u16(body + p);
    const std::size_t v = load_u32(body + p + 2);
    const std::size_t tpos = p + 6 + k;
    // The type byte needs a place even when the value is empty, so the key may end no later than
    // the last body byte.
    if (tpos > kPageSize - 1) {
      return std::unexpected(fmt::format("leaf cell {} key ends at {}, leaving no value type byte", i, tpos));
    }
    const std::size_t e = tpos + 1 + v;
    if (e > kPageSize) {
      return std::unexpected(fmt::format("leaf cell {} value ends at {}, beyond page body {}", i, e, kPageSize));
    }
    const std::uint8_t vt = body[tpos];
    if (vt > 2) return std::unexpected(fmt::format("leaf cell {} has invalid value type {}", i, vt));
    extents.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(e)});
    const Bytes key(body + p + 6, k);
    // Only the first violation is kept. Cell 0 has no predecessor, which leaves 0 free to mean
    // none; equal keys count as a violation too.
    if (i > 0 && order_violation == 0 && compare_keys(key, prev) <= 0) order_violation = i;
    prev = key;
    const Bytes value(body + tpos + 1, v);
    if (vt == 1 && ref_error.empty()) {
      if (auto r = check_overflow_reference(i, value); !r) ref_error = std::move(r.error());
    }
    if (out) out->push_back(LeafEntry{key, static_cast<ValueType>(vt), value});
  }
  if (auto s = check_cell_space(body, extents, *order); !s) return std::unexpected(std::move(s.error()));
  if (order_violation != 0) {
    return std::unexpected(
        fmt::format("leaf keys {} and {} are not strictly ordered", order_violation - 1, order_violation));
  }
  if (!ref_error.empty()) return std::unexpected(std::move(ref_error));
  return {};
}

// The entries are spans into the body, so the body must outlive them and stay unchanged while they
// are used.
std::expected<std::vector<LeafEntry>, std::string> decode_checked(const std::uint8_t* body) {
  std::vector<LeafEntry> out;
  if (auto r = check(body, &out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorvel::page::leaf_node
