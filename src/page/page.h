#pragma once
// The 8160-byte plaintext page body: its 64-byte header, the slotted cell
// layout shared by leaf and branch pages, the checksum and the structural
// checks a page must pass when it is read from the file.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db_error.h"
#include "core/ids.h"

namespace quorvel::page {

using core::DbError;
using core::DbResult;
using core::DbStatus;
using core::PageId;
using core::TxnId;

static_assert(std::endian::native == std::endian::little, "page bodies are read with native little-endian loads");

inline constexpr std::size_t kPageSize = 8160;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kUsableSpace = kPageSize - kHeaderSize;  // 8096
inline constexpr std::size_t kMaxCells = kUsableSpace / 2;            // 4048
inline constexpr std::size_t kStoredPageSize = 8208;
inline constexpr std::uint64_t kFileHeaderSize = 512;

inline constexpr std::uint64_t page_file_offset(PageId id) noexcept {
  return kFileHeaderSize + static_cast<std::uint64_t>(id) * kStoredPageSize;
}

enum class PageType : std::uint16_t { Branch = 1, Leaf = 2, Overflow = 3, PendingFree = 4 };

// Header field offsets.
namespace hdr {
inline constexpr std::size_t kChecksum = 0;
inline constexpr std::size_t kPageId = 8;
inline constexpr std::size_t kPageType = 12;
inline constexpr std::size_t kTxnId = 16;
inline constexpr std::size_t kCellCount = 24;
inline constexpr std::size_t kContentStart = 26;
inline constexpr std::size_t kFreeBytes = 28;
inline constexpr std::size_t kRightChild = 30;
inline constexpr std::size_t kDigest = 36;
inline constexpr std::size_t kDigestSize = 28;
}  // namespace hdr

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) noexcept {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Bytewise key order: unsigned bytes over the common length, then shorter first.
inline int compare_keys(Bytes a, Bytes b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // Eight bytes at a time, read big-endian so the integer order is the byte
  // order: short keys (the common case) need no call.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y ? -1 : 1;
    }
  }
  // Fewer than eight bytes are left: compared in place, cheaper than a call.
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Asks the memory system for the cells the next `levels` steps of a binary
// search over cells [lo, hi) may read, all at once: a search of a page that
// is not in the cache then waits for one round of misses per `levels` steps
// instead of one per step.
inline void prefetch_search_cells(const std::uint8_t* body, std::size_t lo, std::size_t hi, int levels) noexcept {
  if (levels == 0 || lo >= hi) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  __builtin_prefetch(body + load_u16(body + kHeaderSize + 2 * mid));
  prefetch_search_cells(body, lo, mid, levels - 1);
  prefetch_search_cells(body, mid + 1, hi, levels - 1);
}

// A broken invariant of the calling code: reported as a value with a fixed
// text instead of stopping the process.
DbError internal_error(std::string_view text);

// Which cell format sizes the cells of a page (compaction, space checks).
enum class CellKind : std::uint8_t { Leaf, Branch };

// Result of the pointer check: 0 strictly increasing, 1 strictly decreasing, 2 neither.
using PointerOrder = int;

struct CellExtent {
  std::uint32_t start;
  std::uint32_t end;
};

// Operations on a page body. Bodies are passed as pointers to kPageSize bytes.
struct Page {
  // Header fields.
  static std::uint64_t checksum(const std::uint8_t* b) noexcept { return load_u64(b + hdr::kChecksum); }
  static PageId page_id(const std::uint8_t* b) noexcept { return load_u32(b + hdr::kPageId); }
  static std::uint16_t page_type(const std::uint8_t* b) noexcept { return load_u16(b + hdr::kPageType); }
  static TxnId txn_id(const std::uint8_t* b) noexcept { return load_u64(b + hdr::kTxnId); }
  static std::uint16_t cell_count(const std::uint8_t* b) noexcept { return load_u16(b + hdr::kCellCount); }
  static std::uint16_t content_start(const std::uint8_t* b) noexcept { return load_u16(b + hdr::kContentStart); }
  static std::uint16_t free_bytes(const std::uint8_t* b) noexcept { return load_u16(b + hdr::kFreeBytes); }
  static PageId right_child(const std::uint8_t* b) noexcept { return load_u32(b + hdr::kRightChild); }
  static bool is_type(const std::uint8_t* b, PageType t) noexcept {
    return page_type(b) == static_cast<std::uint16_t>(t);
  }

  static void set_page_id(std::uint8_t* b, PageId v) noexcept { store_u32(b + hdr::kPageId, v); }
  static void set_page_type(std::uint8_t* b, PageType t) noexcept {
    store_u16(b + hdr::kPageType, static_cast<std::uint16_t>(t));
  }
  static void set_txn_id(std::uint8_t* b, TxnId v) noexcept { store_u64(b + hdr::kTxnId, v); }
  static void set_cell_count(std::uint8_t* b, std::uint16_t v) noexcept { store_u16(b + hdr::kCellCount, v); }
  static void set_content_start(std::uint8_t* b, std::uint16_t v) noexcept { store_u16(b + hdr::kContentStart, v); }
  static void set_free_bytes(std::uint8_t* b, std::uint16_t v) noexcept { store_u16(b + hdr::kFreeBytes, v); }
  static void set_right_child(std::uint8_t* b, PageId v) noexcept { store_u32(b + hdr::kRightChild, v); }

  // `Page::new`: zeroes the body and lays out an empty page of the given type,
  // checksum included.
  static void new_page(std::uint8_t* body, PageId id, PageType type, TxnId txn) noexcept;

  // XXH64 (seed 0) of bytes 8..8160; the digest field is covered.
  static std::uint64_t compute_checksum(const std::uint8_t* body) noexcept;
  static void store_checksum(std::uint8_t* body) noexcept { store_u64(body + hdr::kChecksum, compute_checksum(body)); }

  // Pointer i. Callers keep i below kMaxCells (the page passed validation or
  // was built by the transaction).
  static std::uint16_t cell_offset(const std::uint8_t* body, std::size_t i) noexcept {
    return load_u16(body + kHeaderSize + 2 * i);
  }
  static void set_cell_offset(std::uint8_t* body, std::size_t i, std::uint16_t off) noexcept {
    store_u16(body + kHeaderSize + 2 * i, off);
  }

  // Contiguous room for one more cell together with its new pointer.
  static std::size_t gap(const std::uint8_t* body) noexcept {
    const std::size_t end = kHeaderSize + 2 + 2 * static_cast<std::size_t>(cell_count(body));
    const std::size_t cs = content_start(body);
    return cs > end ? cs - end : 0;
  }

  // Appends a ready-made cell as the new last cell using only the gap.
  static bool append_cell(std::uint8_t* body, Bytes cell) noexcept;

  // Resets the cell layout and appends the cells in order.
  static DbStatus rebuild_cells(std::uint8_t* body, std::span<const Bytes> cells);

  // Moves the live cells together at the end of the body.
  static DbStatus compact_cells(std::uint8_t* body, CellKind kind);

  // Removes leaf cell `index`, leaving a hole.
  static DbStatus delete_cell_at(std::uint8_t* body, std::size_t index,
                                 std::string_view guard = "delete_cell_at: index out of bounds");

  // Structural check of a freshly fetched, decrypted page.
  static DbStatus validate(const std::uint8_t* body, PageId expected);
};

// Shared structural checks of the slotted layout; problems are English messages.
std::expected<PointerOrder, std::string> check_cell_pointers(const std::uint8_t* body);
std::expected<void, std::string> check_cell_space(const std::uint8_t* body, std::span<const CellExtent> extents,
                                                  PointerOrder order);

// Size of the cell at body offset `off`; the caller has checked that its header lies inside the body.
inline std::size_t leaf_cell_size_at(const std::uint8_t* body, std::size_t off) noexcept {
  return 7 + static_cast<std::size_t>(load_u16(body + off)) + load_u32(body + off + 2);
}
inline std::size_t branch_cell_size_at(const std::uint8_t* body, std::size_t off) noexcept {
  return 6 + static_cast<std::size_t>(load_u16(body + off + 4));
}

}  // namespace quorvel::page
