/*
 * Hashes overflow values and reads them back through a PageSource. The reader checks the declared
 * length, charges the budget, then follows right_child from page to page, appending data until the
 * link is 0. Only after the total length matches is the digest taken from the head page compared
 * with one computed over the collected bytes.
 */
#include "page/overflow.h"

#include <fmt/format.h>

#include "page/digest.h"

namespace quorvel::page {

// The length is hashed ahead of the bytes, as four bytes. Any code that hashes a value piece by
// piece must feed the same prefix to get an equal digest.
MerkleDigest overflow_payload_digest(const std::uint8_t* data, std::size_t len) noexcept {
  auto h = overflow_payload_hasher();
  std::uint8_t le[4];
  store_u32(le, static_cast<std::uint32_t>(len));
  h.update(le, 4);
  h.update(data, len);
  return finish_digest(h);
}

namespace overflow {
DbResult<Bytes> data(const std::uint8_t* body) {
  const std::uint32_t n = data_len(body);
  if (n > kCapacity) return core::fail(internal_error("overflow data length exceeds page capacity"));
  return Bytes(body + kDataOffset, n);
}
}  // namespace overflow

// A null budget means no limit. On refusal the error carries the requested length, the budget's
// maximum and the amount reported in seen.
DbStatus charge_read_budget(core::ReadBudget* budget, std::uint64_t len) {
  if (budget == nullptr) return {};
  std::uint64_t seen = 0;
  if (!budget->try_charge(len, &seen)) {
    return core::fail(DbError::read_budget_exceeded(len, budget->max_value(), seen));
  }
  return {};
}

namespace {
DbError chain_error(std::string msg) { return DbError::corrupt_overflow_chain(std::move(msg)); }
}  // namespace

DbResult<std::vector<std::uint8_t>> read_overflow_chain(PageSource& source, PageId first, std::uint64_t len,
                                                        const core::CancelToken* cancel, core::ReadBudget* budget) {
  // Must precede the reserve below, since the length comes from the caller and would otherwise
  // decide the allocation unchecked.
  if (len > overflow::kMaxValueLength) {
    return core::fail(chain_error(fmt::format("declared length {} exceeds maximum {}", len, overflow::kMaxValueLength)));
  }
  if (core::cancelled(cancel)) return core::fail(DbError::interrupted());
  if (auto c = charge_read_budget(budget, len); !c) return core::fail(c.error());
  const std::uint64_t allowance = overflow::page_allowance(len);
  std::vector<std::uint8_t> out;
  out.reserve(len);
  PageId p = first;
  std::uint64_t pages = 0;
  MerkleDigest head_digest{};  // the head's payload digest binds the later pages
  while (p != 0) {
    if (core::cancelled(cancel)) return core::fail(DbError::interrupted());
    // Also what ends a looping chain, even one whose pages hold no data. A length of 8092 allows
    // one page, 8093 allows two.
    if (pages == allowance) {
      return core::fail(chain_error(fmt::format("chain has more than {} pages for {} bytes", allowance, len)));
    }
    // The page has to be made available before lookup can return its body; the pointer is used
    // only within this round.
    if (auto e = source.ensure(p); !e) return core::fail(e.error());
    const std::uint8_t* body = source.lookup(p);
    if (body == nullptr) return core::fail(DbError::page_out_of_bounds(p));
    const std::uint16_t t = Page::page_type(body);
    if (t != static_cast<std::uint16_t>(PageType::Overflow)) return core::fail(DbError::invalid_page_type(t, p));
    const std::uint32_t n = overflow::data_len(body);
    if (n > overflow::kCapacity) {
      return core::fail(chain_error(
          fmt::format("page {} declares {} data bytes (capacity {})", core::page_id_text(p), n, overflow::kCapacity)));
    }
    // Since out never grows past len, the subtraction cannot wrap.
    if (n > len - out.size()) {
      return core::fail(
          chain_error(fmt::format("page {} exceeds declared total length {}", core::page_id_text(p), len)));
    }
    if (pages == 0) std::memcpy(head_digest.data(), body + hdr::kDigest, kMerkleDigestSize);
    out.insert(out.end(), body + overflow::kDataOffset, body + overflow::kDataOffset + n);
    ++pages;
    p = Page::right_child(body);
  }
  if (core::cancelled(cancel)) return core::fail(DbError::interrupted());
  // Catches a chain that ends early, including a first page of 0 with a nonzero length.
  if (out.size() != len) {
    return core::fail(chain_error(fmt::format("chain length mismatch (expected {} bytes, got {})", len, out.size())));
  }
  // An all-zero digest means the head records none, so the contents are then accepted on length
  // and page checks alone.
  if (!is_zero_digest(head_digest.data()) && overflow_payload_digest(out.data(), out.size()) != head_digest) {
    return core::fail(chain_error(
        fmt::format("overflow head {} payload digest does not match its contents", core::page_id_text(first))));
  }
  return out;
}

}  // namespace quorvel::page
