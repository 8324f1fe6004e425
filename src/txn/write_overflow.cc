// Overflow chains inside the write transaction: staging a long value into a
// new chain (with its payload digest), reading a chain back and freeing one.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "page/digest.h"
#include "page/overflow.h"
#include "txn/manager.h"
#include "txn/write_limits.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using core::fail;
using page::Page;
using page::PageRef;
using page::PageType;

// Pages in the transaction's own map take precedence over the committed ones. A fetched page is
// kept alive by `held`, so the returned pointer is good only as long as the caller keeps that
// reference; on a map hit `held` is left alone.
DbResult<const std::uint8_t*> chain_page_body(buffer::PageMap& pages, buffer::CommittedPageFetcher& source, PageId id,
                                              page::PageRef& held) {
  if (const std::uint8_t* body = buffer::page_map_lookup(pages, id)) return body;
  auto r = source.fetch_committed_page(id);
  if (!r) return fail(r.error());
  held = std::move(*r);
  if (held.body() == nullptr) return fail(DbError::page_out_of_bounds(id));
  return held.body();
}

// Walks and checks the entire chain before it adds the first id to `freed`, so a broken chain
// contributes no pages. A link of 0 ends the walk.
DbStatus free_overflow_chain(buffer::PageMap& pages, buffer::CommittedPageFetcher& source,
                             std::vector<PageId>& freed, PageId head, const core::CancelToken* cancel) {
  std::unordered_set<PageId> visited;
  std::vector<PageId> chain;
  for (PageId b = head; b != 0;) {
    if (core::cancelled(cancel)) return fail(DbError::interrupted());
    // A damaged chain could loop forever: for 7, 9, 7 the third step finds 7 already visited and
    // reports it.
    if (!visited.insert(b).second) {
      return fail(DbError::corrupt_overflow_chain(
          fmt::format("cycle or duplicate reference to page {}", core::page_id_text(b))));
    }
    chain.push_back(b);
    page::PageRef held;
    auto read = chain_page_body(pages, source, b, held);
    if (!read) return fail(read.error());
    const std::uint8_t* body = *read;
    const std::uint16_t t = Page::page_type(body);
    if (t != static_cast<std::uint16_t>(PageType::Overflow)) return fail(DbError::invalid_page_type(t, b));
    b = Page::right_child(body);
  }
  if (core::cancelled(cancel)) return fail(DbError::interrupted());
  for (PageId id : chain) {
    if (core::cancelled(cancel)) return fail(DbError::interrupted());
    freed.push_back(id);
  }
  if (core::cancelled(cancel)) return fail(DbError::interrupted());
  return {};
}

DbStatus free_overflow_chain_latching(buffer::PageMap& pages, buffer::CommittedPageFetcher& source,
                                      std::vector<PageId>& freed, PageId head, const core::CancelToken* cancel,
                                      std::uint8_t& status) {
  auto r = free_overflow_chain(pages, source, freed, head, cancel);
  if (!r) {
    latch_status(status, r.error());
    return r;
  }
  return {};
}

// The ids land in the allocator's freed list, and any failure latches the transaction.
DbStatus WriteTxn::free_overflow_chain(PageId head) {
  if (auto r = txn::free_overflow_chain(pages, *source_, allocator.freed, head, cancel.get()); !r) {
    return fail(latch(r.error()));
  }
  return {};
}

DbResult<StagedValue> WriteTxn::stage_overflow_chain(Bytes value) {
  StagedValue out;
  // 1920 bytes still stay inline; 1921 go to a chain.
  if (value.size() <= kInlineThreshold) {
    out.value_type = page::ValueType::Inline;
    out.inline_bytes = value;
    return out;
  }
  auto head = write_overflow_chain(value);
  if (!head) return fail(head.error());
  out.value_type = page::ValueType::Overflow;
  // The leaf stores eight bytes in place of the value: the head page id in the first four, the
  // full length in the next four.
  page::store_u32(out.reference.data(), *head);
  page::store_u32(out.reference.data() + 4, static_cast<std::uint32_t>(value.size()));
  return out;
}

// Takes all page ids, fills the linked pages while hashing the payload, and finally puts the
// digest into the head. Returns the head's id.
DbResult<PageId> WriteTxn::write_overflow_chain(Bytes value) {
  const std::size_t allocated_before = allocator.allocated.size();
  const core::CancelToken* tok = cancel.get();
  // Latches only once this call has taken a page id: before that nothing changed.
  auto failed = [&](DbError e) -> std::unexpected<DbError> {
    if (allocator.allocated.size() > allocated_before) return fail(latch(std::move(e)));
    return fail(std::move(e));
  };
  if (value.size() > page::overflow::kMaxValueLength) {
    return fail(DbError::value_too_large(value.size(), page::overflow::kMaxValueLength));
  }
  const std::uint32_t len = static_cast<std::uint32_t>(value.size());
  auto hasher = page::overflow_payload_hasher();
  std::uint8_t le[4];
  page::store_u32(le, len);
  // The length is hashed before the payload, so the digest depends on both. The payload follows in
  // page order.
  hasher.update(le, 4);

  // All ids first, so every page is written once, complete with its link.
  const std::size_t n = page::overflow::page_allowance(value.size());
  std::vector<PageId> ids;
  ids.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (core::cancelled(tok)) return failed(DbError::interrupted());
    auto id = allocator.allocate_nonzero();
    if (!id) return failed(id.error());
    ids.push_back(*id);
  }
  if (core::cancelled(tok)) return failed(DbError::interrupted());

  // Written early, the pages after the head stay here until they are on file.
  const bool write_early = write_chains_early && manager != nullptr && n > 1;
  std::vector<PageRef> early;
  if (write_early) early.reserve(n - 1);
  PageRef head_ref;
  for (std::size_t j = 0; j < n; ++j) {
    if (core::cancelled(tok)) return failed(DbError::interrupted());
    PageRef r = PageRef::allocate_zeroed();
    if (!r) return failed(page::out_of_memory_error());
    std::uint8_t* b = r.mutable_body();
    Page::new_page(b, ids[j], PageType::Overflow, write_id);
    // With ids 5, 6 and 7 the links are 5 to 6, 6 to 7 and 7 to 0, the end mark that
    // free_overflow_chain looks for.
    Page::set_right_child(b, j + 1 < n ? ids[j + 1] : 0);
    const std::size_t off = j * page::overflow::kCapacity;
    // Every page but the last is filled: if the capacity is C and the value has 2C + 10 bytes, the
    // page at j = 2 starts at 2C and takes 10.
    const std::size_t cnt = std::min(page::overflow::kCapacity, value.size() - off);
    page::store_u32(b + page::overflow::kDataLenOffset, static_cast<std::uint32_t>(cnt));
    if (cnt != 0) std::memcpy(b + page::overflow::kDataOffset, value.data() + off, cnt);
    hasher.update(value.data() + off, cnt);
    // The head gets no checksum yet, since its digest is still to come. The second reference lets
    // the check below confirm that the map still holds this very buffer.
    if (j == 0) {
      head_ref = r;
    } else {
      Page::store_checksum(b);
      if (write_early) {
        early.push_back(std::move(r));
        continue;
      }
    }
    pages.insert_or_assign(ids[j], std::move(r));
  }
  if (core::cancelled(tok)) return failed(DbError::interrupted());
  if (!early.empty()) {
    // The head stays in the map: the leaf's digest reads the chain's payload
    // digest from it, and the commit records it.
    const std::span<const PageId> rest(ids.data() + 1, early.size());
    // Recorded before the write starts, so that the transaction's destructor knows these pages
    // even if the write fails partway.
    early_pages.insert(early_pages.end(), rest.begin(), rest.end());
    if (auto r = manager->write_pages_early(rest, early); !r) return failed(r.error());
    early.clear();
  }

  // The digest goes into the head once every byte has been hashed.
  PageRef* in_map = pages.find(ids[0]);
  if (in_map == nullptr || !in_map->same_buffer(head_ref)) {
    return failed(page::internal_error("new overflow head is staged"));
  }
  // This function's extra reference is released before the body is changed, leaving the one in the
  // map.
  head_ref.reset();
  auto hb = buffer::page_make_mut(*in_map);
  if (!hb) return failed(hb.error());
  const page::MerkleDigest d = page::finish_digest(hasher);
  std::memcpy(*hb + page::hdr::kDigest, d.data(), d.size());
  // Comes last because copying the digest has just changed the head's bytes.
  Page::store_checksum(*hb);
  return ids[0];
}

// Reads through loading_ under the transaction's cancel token and read budget. Errors are returned
// unlatched; insert_or_get latches them itself.
DbResult<std::vector<std::uint8_t>> WriteTxn::read_overflow(PageId head, std::uint32_t length) {
  return page::read_overflow_chain(loading_, head, length, cancel.get(), read_budget.get());
}

}  // namespace quorvel::txn
