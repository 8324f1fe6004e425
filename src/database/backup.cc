/*
 * Builds a backup by walking the committed state, gathering page numbers in one shared PageSet,
 * then copying the stored bytes of the pages in that set. write_backup_file() drives the walks:
 * the main tree, the catalog and the tables it describes, the named tables, then the pending-free
 * chain. walk_tree() reads nodes through read_verified() and hands overflow values to
 * check_overflow(). The destination is not touched until these walks have succeeded. The writer
 * claim spans the walks and the copy, because the page set describes just one committed state.
 */
#include "database/backup.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "crypto/xxh64.h"
#include "io/file_header.h"
#include "page/branch_node.h"
#include "page/digest.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/page.h"
#include "txn/catalog.h"

namespace quorvel::database {
namespace {

using core::DbError;
using core::DbResult;
using core::DbStatus;
using core::PageId;
using page::Page;
using page::PageType;

template <class... A>
std::unexpected<DbError> chain_error(fmt::format_string<A...> f, A&&... a) {
  return core::fail(DbError::corrupt_overflow_chain(fmt::format(f, std::forward<A>(a)...)));
}

// Reads, authenticates and decrypts one page; checks its checksum and number.
DbResult<crypto::PageBody> read_verified(txn::TxnManager& m, PageId id, std::uint32_t hwm) {
  // Refuses a bad reference before it becomes a file offset: with a mark of 10, id 9 is read and
  // id 10 fails.
  if (id >= hwm) return core::fail(DbError::page_out_of_bounds(id));
  crypto::StoredPage stored{};
  if (auto r = m.io().read_page(page::page_file_offset(id), stored); !r) return core::fail(r.error());
  crypto::PageBody body{};
  if (auto r = m.cipher().decrypt_page(id, stored, body); !r) return core::fail(r.error());
  const std::uint64_t sum = crypto::xxh64(std::span(body.data() + 8, body.size() - 8), 0);
  if (sum != Page::checksum(body.data())) return core::fail(DbError::checksum_mismatch(id));
  // An intact page can still be the wrong one, so the number inside must match the one asked for.
  // A page copied to another position would fail here.
  if (Page::page_id(body.data()) != id) return core::fail(DbError::database_corrupted());
  return body;
}

// Overflow chain of one leaf cell, pages added to the walk and the set.
DbStatus check_overflow(txn::TxnManager& m, std::uint32_t hwm, PageId leaf, page::Bytes value, PageSet& walk,
                        PageSet& pages) {
  // Must come before the loads below, which read bytes 0 to 3 and 4 to 7.
  if (value.size() != page::kOverflowRefSize)
    return chain_error("overflow reference on page {} has {} bytes instead of 8", leaf, value.size());
  const PageId first = page::load_u32(value.data());
  const std::uint32_t len = page::load_u32(value.data() + 4);
  if (first == 0 || len > page::kMaxOverflowLength)
    return chain_error("overflow reference has an invalid first page or length");
  // Rounds up: one byte more than kCapacity gives 2 pages. A length of 0 would give 0, so the
  // maximum keeps the single head page.
  const std::uint64_t expected_pages =
      std::max<std::uint64_t>(1, (len + page::overflow::kCapacity - 1) / page::overflow::kCapacity);
  crypto::Blake3Hasher hasher = page::overflow_payload_hasher();
  std::uint8_t len_le[4];
  page::store_u32(len_le, len);
  // The digest covers the 4-byte length first, then the payloads in chain order; changing that
  // order would break the comparison at the end.
  hasher.update(len_le, 4);
  PageSet chain;
  std::uint64_t stored_total = 0, count = 0;
  page::MerkleDigest head_digest{};
  for (PageId id = first; id != 0;) {
    // Tested before `walk`, which would also catch a loop but report it as a page referenced
    // twice.
    if (!chain.insert(id).second) return chain_error("overflow chain beginning at {} contains a cycle", first);
    auto body = read_verified(m, id, hwm);
    if (!body) return core::fail(body.error());
    const std::uint8_t* b = body->data();
    if (!Page::is_type(b, PageType::Overflow)) return core::fail(DbError::invalid_page_type(Page::page_type(b), id));
    const std::uint32_t n = page::overflow::data_len(b);
    if (n > page::overflow::kCapacity) return chain_error("overflow page {} declares {} bytes", id, n);
    if (++count > expected_pages) return chain_error("overflow chain beginning at {} has too many pages", first);
    // `walk` is shared with the tree's nodes, so this refuses a page claimed by two cells or
    // already visited as a node.
    if (!walk.insert(id).second) return chain_error("overflow page {} is referenced more than once", id);
    pages.insert(id);
    // Kept aside because `body` is gone after this iteration, while the digest can be compared
    // only after the last page.
    if (id == first) std::copy_n(b + page::hdr::kDigest, page::kMerkleDigestSize, head_digest.begin());
    hasher.update(b + page::overflow::kDataOffset, n);
    stored_total += n;
    id = Page::right_child(b);
  }
  // Also catches a chain that ends early, since fewer than the expected pages cannot hold `len`
  // bytes.
  if (stored_total != len)
    return chain_error("overflow chain beginning at {} stores {} bytes, expected {}", first, stored_total, len);
  if (!page::is_zero_digest(head_digest.data()) && page::finish_digest(hasher) != head_digest)
    return chain_error("overflow head {} payload digest does not match its contents", first);
  return {};
}

// Depth-first walk of one tree. With `catalog`, also collects the table
// roots of its leaf descriptors, and a page already in the set is an error.
DbStatus walk_tree(txn::TxnManager& m, std::uint32_t hwm, PageId root, PageSet& pages,
                   std::vector<PageId>* catalog_roots) {
  // `walk` covers this tree alone and `pages` the whole backup: a repeat within one tree is
  // corruption, while a page known from an earlier tree may be shared.
  PageSet walk;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (!walk.insert(id).second) return core::fail(DbError::database_corrupted());
    if (pages.contains(id)) {
      if (catalog_roots) return core::fail(DbError::database_corrupted());
      continue;
    }
    auto body = read_verified(m, id, hwm);
    if (!body) return core::fail(body.error());
    pages.insert(id);
    const std::uint8_t* b = body->data();
    const std::uint16_t cells = Page::cell_count(b);
    if (Page::is_type(b, PageType::Branch)) {
      std::vector<PageId> children;
      for (std::uint16_t i = 0; i < cells; ++i) {
        auto cell = page::branch_node::read_cell(b, i);
        if (!cell) return core::fail(cell.error());
        children.push_back(cell->child);
      }
      // A branch with n cells has n + 1 children; the last one sits in the page header and is
      // required.
      if (Page::right_child(b) == core::kNoPage) return core::fail(DbError::database_corrupted());
      children.push_back(Page::right_child(b));
      // Pushed in reverse so children are visited in order.
      stack.insert(stack.end(), children.rbegin(), children.rend());
    } else if (Page::is_type(b, PageType::Leaf)) {
      for (std::uint16_t i = 0; i < cells; ++i) {
        auto cell = page::leaf_node::read_cell(b, i);
        if (!cell) return core::fail(cell.error());
        if (cell->value_type == page::ValueType::Overflow) {
          if (auto r = check_overflow(m, hwm, id, cell->value, walk, pages); !r) return r;
        } else if (catalog_roots && cell->value_type == page::ValueType::Inline) {
          // Roots are just gathered here; the caller walks them later, each with a fresh `walk`
          // set.
          if (auto d = txn::decode_descriptor(cell->value)) catalog_roots->push_back(d->root);
        }
      }
    } else {
      return core::fail(DbError::invalid_page_type(Page::page_type(b), id));
    }
  }
  return {};
}

// Follows the chain through the right-child field. A page already reached by a tree is refused,
// since it cannot be both in use and waiting to be freed, and the `chain` set stops loops.
DbStatus collect_pending_free(txn::TxnManager& m, std::uint32_t hwm, PageId head, PageSet& pages) {
  PageSet chain;
  for (PageId id = head; id != core::kNoPage;) {
    if (!chain.insert(id).second || pages.contains(id)) return core::fail(DbError::database_corrupted());
    auto body = read_verified(m, id, hwm);
    if (!body) return core::fail(body.error());
    const std::uint8_t* b = body->data();
    if (!Page::is_type(b, PageType::PendingFree)) return core::fail(DbError::invalid_page_type(Page::page_type(b), id));
    if (page::load_u32(b + 64) > 674) return core::fail(DbError::database_corrupted());
    pages.insert(id);
    id = Page::right_child(b);
  }
  return {};
}

}  // namespace

DbStatus collect_tree_pages(txn::TxnManager& manager, std::uint32_t high_water_mark, PageId root, PageSet& pages) {
  return walk_tree(manager, high_water_mark, root, pages, nullptr);
}

DbStatus write_backup_file(txn::TxnManager& manager, io::PageIo& dest) {
  if (!manager.try_claim_writer()) return core::fail(DbError::write_transaction_active());
  // Gives the claim back on every return path below. It is declared after the claim succeeded, so
  // a refused call does not release another holder's claim.
  struct Release {
    txn::TxnManager& m;
    ~Release() { m.release_writer(); }
  } release{manager};

  io::CommitSlot slot = manager.committed_state();
  const std::uint32_t hwm = slot.high_water_mark;
  PageSet pages;
  if (auto r = walk_tree(manager, hwm, slot.root_page, pages, nullptr); !r) return r;
  if (slot.catalog_root != core::kNoPage) {
    std::vector<PageId> roots;
    if (auto r = walk_tree(manager, hwm, slot.catalog_root, pages, &roots); !r) return r;
    // Two descriptors with the same root are accepted: the second walk finds it in `pages` and
    // skips it.
    for (PageId root : roots)
      if (auto r = walk_tree(manager, hwm, root, pages, nullptr); !r) return r;
  }
  for (const io::NamedTableEntry& e : slot.named_tables) {
    // An entry with neither root nor depth has no tree to walk.
    if (e.root_page == 0 && e.depth == 0) continue;
    if (auto r = walk_tree(manager, hwm, e.root_page, pages, nullptr); !r) return r;
  }
  if (slot.pending_free_head != core::kNoPage) {
    if (auto r = collect_pending_free(manager, hwm, slot.pending_free_head, pages); !r) return r;
  }

  io::HeaderImage image{};
  // The source header supplies the fields other than the slots and the active-slot byte, which are
  // replaced below.
  if (auto r = manager.io().read_at(0, image); !r) return r;
  auto header = io::FileHeader::decode(image);
  if (!header) return core::fail(header.error());
  // Sealed before the assignments, so both slots receive the same sealed content.
  io::CommitSlot::seal(slot, manager.mac_key());
  header->slots[0] = slot;
  header->slots[1] = slot;
  header->active_slot_byte = 0;

  PageId max_page = 0;
  for (PageId p : pages) max_page = std::max(max_page, p);
  // The file ends right after the highest page: if that is 7, the length is the offset of page 8.
  // Lower numbers missing from the set remain as unwritten gaps.
  const std::uint64_t len = page::page_file_offset(pages.empty() ? 1 : max_page + 1);
  if (auto r = dest.set_len(len); !r) return r;
  const io::HeaderImage out = io::FileHeader::encode(*header);
  if (auto r = dest.write_at(0, out); !r) return r;
  crypto::StoredPage stored{};
  for (PageId p : pages) {
    // Reads the stored form again, because the walks kept page numbers and not page contents. The
    // set is unordered, so pages are written in no particular order.
    if (auto r = manager.io().read_page(page::page_file_offset(p), stored); !r) return r;
    if (auto r = dest.write_page(page::page_file_offset(p), stored); !r) return r;
  }
  return dest.sync();
}

}  // namespace quorvel::database
