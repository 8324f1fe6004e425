#pragma once
// Branch pages: cells of (u32 left child, u16 key length, separator key) in
// strictly ascending order; the header's right_child is child slot n.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "page/page.h"

namespace quorvel::page {

struct BranchCell {
  Bytes key;
  PageId child;
};

namespace branch_node {

inline Bytes key_at(const std::uint8_t* body, std::size_t i) noexcept {
  const std::size_t off = Page::cell_offset(body, i);
  return Bytes(body + off + 6, load_u16(body + off + 4));
}

// First separator greater than the key, or n.
std::size_t search_child(const std::uint8_t* body, Bytes key) noexcept;

inline PageId child_at(const std::uint8_t* body, std::size_t slot) noexcept {
  if (slot < Page::cell_count(body)) return load_u32(body + Page::cell_offset(body, slot));
  return Page::right_child(body);
}
inline void set_child_at(std::uint8_t* body, std::size_t slot, PageId child) noexcept {
  if (slot < Page::cell_count(body)) {
    store_u32(body + Page::cell_offset(body, slot), child);
  } else {
    Page::set_right_child(body, child);
  }
}

DbResult<BranchCell> read_cell(const std::uint8_t* body, std::size_t index);
std::vector<std::uint8_t> encode_cell(PageId child, Bytes key);
// Writes the cell into `dst` (6 + key size bytes).
void write_cell(std::uint8_t* dst, PageId child, Bytes key) noexcept;

// Records a child split: separator `key` at `slot` with `left` as its cell's
// child, `right` in the slot after it. False (page unchanged) when there is no room.
DbResult<bool> insert_separator(std::uint8_t* body, std::size_t slot, PageId left, Bytes key, PageId right);

// Removes cell `index` (its child and the separator after it), leaving a hole.
DbStatus delete_cell_at(std::uint8_t* body, std::size_t index);

// Structural check; `self` is the id the page must not name as a child.
std::expected<void, std::string> check(const std::uint8_t* body, PageId self, std::vector<BranchCell>* out);
std::expected<std::vector<BranchCell>, std::string> decode_checked(const std::uint8_t* body);

}  // namespace branch_node
}  // namespace quorvel::page
