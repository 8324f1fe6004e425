#pragma once
// Leaf pages: cells of (u16 key length, u32 value length, key, u8 value type,
// value) in strictly ascending key order behind the slotted pointer array.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "page/page.h"

namespace quorvel::page {

enum class ValueType : std::uint8_t { Inline = 0, Overflow = 1, Tombstone = 2 };

inline constexpr std::size_t kOverflowRefSize = 8;
inline constexpr std::uint64_t kMaxOverflowLength = 0x40000000;  // 1 GiB

// A decoded entry; the spans point into the page body.
struct LeafEntry {
  Bytes key;
  ValueType value_type;
  Bytes value;
};

struct LeafSearch {
  bool found;          // Found(index) or NotFound(insertion index)
  std::uint16_t index;
};

namespace leaf_node {

// Key of cell i without bounds checks (pages passed validation or were built here).
inline Bytes key_at(const std::uint8_t* body, std::size_t i) noexcept {
  const std::size_t off = Page::cell_offset(body, i);
  return Bytes(body + off + 6, load_u16(body + off));
}

LeafSearch search(const std::uint8_t* body, Bytes key) noexcept;
// Binary search restricted to cells [lo, hi).
LeafSearch search_range(const std::uint8_t* body, Bytes key, std::size_t lo, std::size_t hi) noexcept;

// The error of a cell that does not fit its page; out of line and cold so
// the inline reader below stays a handful of instructions.
[[gnu::cold, gnu::noinline]] DbError cell_out_of_bounds(const char* what);

// Cell `index`, bounds-checked against the page body: a damaged pointer or
// length gives an error, never a read outside the body. Inline because scans
// call it once per cell.
inline DbResult<LeafEntry> read_cell(const std::uint8_t* body, std::size_t index) {
  if (index >= kMaxCells) [[unlikely]] {
    return core::fail(cell_out_of_bounds("read_cell: index out of bounds"));
  }
  const std::size_t off = Page::cell_offset(body, index);
  if (off + 6 > kPageSize) [[unlikely]] {
    return core::fail(cell_out_of_bounds("read_cell: cell header outside page body"));
  }
  const std::size_t k = load_u16(body + off);
  const std::size_t v = load_u32(body + off + 2);
  if (off + 7 + k + v > kPageSize) [[unlikely]] {
    return core::fail(cell_out_of_bounds("read_cell: cell outside page body"));
  }
  const std::uint8_t t = body[off + 6 + k];
  return LeafEntry{Bytes(body + off + 6, k), t <= 2 ? static_cast<ValueType>(t) : ValueType::Inline,
                   Bytes(body + off + 7 + k, v)};
}
DbResult<Bytes> copy_cell(const std::uint8_t* body, std::size_t index);  // raw cell bytes inside the body
std::vector<std::uint8_t> encode_cell(Bytes key, ValueType type, Bytes value);
inline std::size_t cell_size(Bytes key, Bytes value) noexcept { return 7 + key.size() + value.size(); }

// Changes; false when the page lacks room. Internal errors only for misuse.
DbResult<bool> insert_at(std::uint8_t* body, std::size_t index, Bytes key, ValueType type, Bytes value);
DbResult<bool> insert_at_hint(std::uint8_t* body, std::size_t hint, Bytes key, ValueType type, Bytes value);
DbResult<bool> upsert(std::uint8_t* body, Bytes key, ValueType type, Bytes value);
DbResult<bool> replace_at(std::uint8_t* body, std::size_t index, Bytes key, ValueType type, Bytes value);
DbResult<bool> overwrite_value(std::uint8_t* body, std::size_t index, ValueType type, Bytes value);
DbStatus delete_at(std::uint8_t* body, std::size_t index);

// Structural check of a whole leaf; the entries are collected when `out` is given.
std::expected<void, std::string> check(const std::uint8_t* body, std::vector<LeafEntry>* out);
std::expected<std::vector<LeafEntry>, std::string> decode_checked(const std::uint8_t* body);
std::expected<void, std::string> check_overflow_reference(std::size_t cell_index, Bytes value);

}  // namespace leaf_node
}  // namespace quorvel::page
