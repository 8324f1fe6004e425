/*
 * Reads an overflow chain directly from the backend and checks it against a snapshot. One walk
 * serves both public readers: it reads, decrypts and validates each page, hashes its data and
 * hands it to a callback that appends to a vector or copies into the caller's buffer. Data is
 * handed over before the payload digest is compared, since that needs the last page, so the output
 * counts only if the walk succeeds.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/page_cipher.h"
#include "io/page_io.h"
#include "page/digest.h"
#include "page/overflow.h"

namespace quorvel::page {

namespace {

// The chain walk behind both readers: `put(data, n)` takes each page's bytes
// in order, never more than `len` in all.
template <class Put>
DbStatus walk_chain_verified(const OverflowReaderContext& ctx, PageId first, std::uint64_t len,
                             const core::CancelToken* cancel, core::ReadBudget* budget, Put&& put) {
  auto chain_error = [](std::string m) { return core::fail(DbError::corrupt_overflow_chain(std::move(m))); };
  if (core::cancelled(cancel)) return core::fail(DbError::interrupted());
  if (len > overflow::kMaxValueLength) {
    return chain_error(fmt::format("declared length {} exceeds maximum {}", len, overflow::kMaxValueLength));
  }
  // Charged before the first page is read, so a refused value costs no I/O.
  if (auto c = charge_read_budget(budget, len); !c) return core::fail(c.error());
  if (ctx.merkle_scheme > 2) return core::fail(DbError::database_corrupted());
  if (first == 0) return chain_error("overflow reference has an invalid first page or length");
  if (ctx.io == nullptr || ctx.cipher == nullptr) {
    return core::fail(internal_error("overflow reader context lacks its backend or cipher"));
  }

  // Bounds the walk and sizes the read hint, which is cut at the high-water mark: with first 90, a
  // mark of 100 and an allowance of 20, the hint covers 10 pages.
  const std::uint64_t allowance = overflow::page_allowance(len);
  // A chain is written onto adjacent pages as a rule: the file starts
  // reading all of them at once (a hint; a chain laid out otherwise only
  // reads some pages early).
  ctx.io->will_need(page_file_offset(first),
                    std::min<std::uint64_t>(allowance, ctx.high_water_mark > first ? ctx.high_water_mark - first : 0) *
                        kStoredPageSize);
  std::unordered_set<PageId> visited;
  // Fed in the same order as overflow_payload_digest, length first and then the data, so both give
  // the same digest for the same value.
  auto hasher = overflow_payload_hasher();
  std::uint8_t le[4];
  store_u32(le, static_cast<std::uint32_t>(len));
  hasher.update(le, 4);
  std::uint64_t stored_len = 0;
  std::array<std::uint8_t, kStoredPageSize> stored;
  std::array<std::uint8_t, kPageSize> body;
  MerkleDigest stored_digest{};
  const std::string head = core::page_id_text(first);
  std::uint64_t pages = 0;

  for (PageId p = first; p != 0;) {
    if (core::cancelled(cancel)) return core::fail(DbError::interrupted());
    if (!visited.insert(p).second) return chain_error(fmt::format("overflow chain beginning at {} contains a cycle", head));
    // Pages at or above the mark do not belong to the snapshot, so the link is refused before it
    // becomes a file offset.
    if (p >= ctx.high_water_mark) return core::fail(DbError::page_out_of_bounds(p));
    if (auto r = ctx.io->read_page(page_file_offset(p), stored); !r) return core::fail(r.error());
    if (auto r = ctx.cipher->decrypt_page(p, stored, body); !r) return core::fail(r.error());
    // The checksum is computed over the decrypted body, so decryption has to come first.
    if (Page::compute_checksum(body.data()) != Page::checksum(body.data())) {
      return core::fail(DbError::checksum_mismatch(p));
    }
    // The stored id shows that the page belongs at this position. A transaction id above the
    // snapshot's means the page was written later than the state being read.
    if (Page::page_id(body.data()) != p || Page::txn_id(body.data()) > ctx.txn_id) {
      return core::fail(DbError::database_corrupted());
    }
    const std::uint16_t t = Page::page_type(body.data());
    if (t != static_cast<std::uint16_t>(PageType::Overflow)) return core::fail(DbError::invalid_page_type(t, p));
    const std::uint32_t n = overflow::data_len(body.data());
    if (n > overflow::kCapacity) {
      return chain_error(fmt::format("overflow page {} declares {} bytes", core::page_id_text(p), n));
    }
    if (pages == allowance) return chain_error(fmt::format("overflow chain beginning at {} has too many pages", head));
    if (pages == 0) {
      std::memcpy(stored_digest.data(), body.data() + hdr::kDigest, kMerkleDigestSize);
      // Compared on the head page, before any of its data reaches put, so a chain that does not
      // belong to the leaf fails early.
      if (ctx.expected_head_digest && *ctx.expected_head_digest != stored_digest) {
        return chain_error(fmt::format("overflow head {} does not match the payload digest its leaf records: an older "
                                       "image of the chain was put back or the file was altered",
                                       head));
      }
    }
    const std::uint8_t* data = body.data() + overflow::kDataOffset;
    hasher.update(data, n);
    // Data that would pass len is not handed on but still counted, so the length check after the
    // loop fails. With len 10000 and a first page of 8092 bytes, a second page declaring 2000
    // makes the total 10092 and is not copied.
    if (stored_len + n <= len) put(data, n);
    stored_len += n;
    ++pages;
    p = Page::right_child(body.data());
  }
  if (core::cancelled(cancel)) return core::fail(DbError::interrupted());
  if (stored_len != len) {
    return chain_error(
        fmt::format("overflow chain beginning at {} stores {} bytes, expected {}", head, stored_len, len));
  }
  const MerkleDigest computed = finish_digest(hasher);
  const bool zero = is_zero_digest(stored_digest.data());
  if (ctx.merkle_scheme != 0 && zero) {  // schemes 1 and 2 keep payload digests
    return chain_error(fmt::format("overflow head {} is missing its logical payload digest", head));
  }
  // Under scheme 0 a head without a digest is accepted, but a digest that is present must match
  // under every scheme.
  if (!zero && stored_digest != computed) {
    return chain_error(fmt::format("overflow head {} payload digest does not match its contents", head));
  }
  return {};
}

}  // namespace

DbResult<std::vector<std::uint8_t>> read_overflow_chain_verified(const OverflowReaderContext& ctx, PageId first,
                                                                 std::uint64_t len, const core::CancelToken* cancel,
                                                                 core::ReadBudget* budget) {
  std::vector<std::uint8_t> out;
  auto st = walk_chain_verified(ctx, first, len, cancel, budget, [&](const std::uint8_t* data, std::size_t n) {
    if (out.capacity() == 0) out.reserve(len);  // once the length has passed the checks
    out.insert(out.end(), data, data + n);
  });
  if (!st) return core::fail(st.error());
  return out;
}

// The copy needs no bounds check of its own, because the walk never hands over more than
// dest.size() bytes in all.
DbStatus read_overflow_chain_verified_into(const OverflowReaderContext& ctx, PageId first, std::span<std::uint8_t> dest,
                                           const core::CancelToken* cancel, core::ReadBudget* budget) {
  std::uint8_t* to = dest.data();
  return walk_chain_verified(ctx, first, dest.size(), cancel, budget, [&](const std::uint8_t* data, std::size_t n) {
    std::memcpy(to, data, n);
    to += n;
  });
}

}  // namespace quorvel::page
