#pragma once
// Overflow pages (u32 data length at 64, data from 68, next page in
// right_child, 0 ends the chain) and the chain reader over a page source.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "page/digest.h"
#include "page/page.h"
#include "page/page_source.h"

namespace quorvel::page {

namespace overflow {
inline constexpr std::size_t kDataLenOffset = 64;
inline constexpr std::size_t kDataOffset = 68;
inline constexpr std::size_t kCapacity = kPageSize - kDataOffset;  // 8092
inline constexpr std::uint64_t kMaxValueLength = 0x40000000;

inline std::uint32_t data_len(const std::uint8_t* body) noexcept { return load_u32(body + kDataLenOffset); }
DbResult<Bytes> data(const std::uint8_t* body);

// Pages a value of `len` bytes may occupy (1 for an empty value).
inline std::uint64_t page_allowance(std::uint64_t len) noexcept {
  return len == 0 ? 1 : (len + kCapacity - 1) / kCapacity;
}
}  // namespace overflow

// Takes `len` bytes from the budget (when given) or fails with ReadBudgetExceeded.
DbStatus charge_read_budget(core::ReadBudget* budget, std::uint64_t len);

// Reads the value of the chain that starts at `first` and holds `len` bytes.
DbResult<std::vector<std::uint8_t>> read_overflow_chain(PageSource& source, PageId first, std::uint64_t len,
                                                        const core::CancelToken* cancel, core::ReadBudget* budget);

}  // namespace quorvel::page

namespace quorvel::crypto {
class PageCipher;
}
namespace quorvel::io {
class PageIo;
}

namespace quorvel::page {

// What the verifying chain reader needs of a snapshot: the backend, the page
// cipher and the committed slot's transaction id, high-water mark and Merkle scheme.
struct OverflowReaderContext {
  io::PageIo* io = nullptr;
  const crypto::PageCipher* cipher = nullptr;
  TxnId txn_id = 0;
  std::uint32_t high_water_mark = 0;
  std::uint8_t merkle_scheme = 0;
  // The payload digest the head must carry (from its verified leaf), if known.
  std::optional<MerkleDigest> expected_head_digest;
};

// Reads the chain straight from the backend (not through the cache), checking
// every page and the payload digest against the snapshot.
DbResult<std::vector<std::uint8_t>> read_overflow_chain_verified(const OverflowReaderContext& ctx, PageId first,
                                                                 std::uint64_t len, const core::CancelToken* cancel,
                                                                 core::ReadBudget* budget);
// The same into `dest`, which the chain must fill exactly (its size is the
// value's length); on failure `dest` holds whatever was read before it.
DbStatus read_overflow_chain_verified_into(const OverflowReaderContext& ctx, PageId first, std::span<std::uint8_t> dest,
                                           const core::CancelToken* cancel, core::ReadBudget* budget);

}  // namespace quorvel::page
