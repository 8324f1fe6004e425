/*
 * Computes the Merkle digests of the page trees from the bottom up, and reads back digests already
 * stored in page headers. The tree pass starts at a root in a map of pages: it takes its
 * children's digests first, derives its own, and writes that into the page header before the
 * parent uses it. Pages outside the map are answered by a callback, and leaf digests may be
 * computed in a batch beforehand and handed to the pass. A zero digest stands for "none" and
 * carries upward from child to branch to anchor. The last functions bind the digests of a slot's
 * roots into a single value.
 */
#include "txn/merkle.h"

#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "buffer/btree.h"
#include "crypto/blake3.h"
#include "crypto/page_cipher.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "txn/manager.h"

namespace quorvel::txn {

using core::DbError;
using core::DbResult;
using core::fail;
using page::Page;
using page::PageType;
namespace leaf_node = page::leaf_node;
namespace branch_node = page::branch_node;

namespace {

// Deeper than any tree the writer can build; a cycle among the transaction's
// own pages would otherwise recurse without end.
constexpr int kMaxDepth = 4096;

// A page missing from the map goes to `stored`; a mapped page older than `base_id` answers from
// its header, and its subtree is not visited. The rest are recomputed. An error can leave new
// digests already stored in some descendants while their ancestors keep the old ones.
DbResult<MerkleDigest> node_digest_at(buffer::PageMap& pages, core::PageId id, core::TxnId base_id,
                                      const StoredDigestSource& stored, const LeafDigests* precomputed,
                                      std::vector<core::PageId>* used, int depth) {
  if (depth > kMaxDepth) return fail(DbError::database_corrupted());
  page::PageRef* entry = pages.find(id);
  if (entry == nullptr) return stored(id);
  const std::uint8_t* body = entry->body();
  // A txn id equal to `base_id` is recomputed, so a base of 0 recomputes every mapped page the
  // pass reaches.
  if (Page::txn_id(body) < base_id) return page_digest_field(body);

  // Stays zero, and is stored as zero, for a page that is neither leaf nor branch and for a branch
  // with a zero child.
  MerkleDigest digest{};
  const std::uint16_t t = Page::page_type(body);
  if (t == static_cast<std::uint16_t>(PageType::Leaf)) {
    // A default-constructed iterator may not be compared with cend(), so the test below checks the
    // pointer first.
    const auto known = precomputed != nullptr ? precomputed->find(id) : LeafDigests::const_iterator{};
    if (precomputed != nullptr && known != precomputed->cend()) {
      digest = known->second;
      if (used != nullptr) used->push_back(id);
    } else {
      auto d = leaf_digest(body, pages, stored);
      if (!d) return d;
      digest = *d;
    }
  } else if (t == static_cast<std::uint16_t>(PageType::Branch)) {
    // Children first; the body may move while they are stored, so the child
    // list is copied out before recursing.
    const std::size_t n = Page::cell_count(body);
    std::vector<core::PageId> children;
    children.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) children.push_back(branch_node::child_at(body, i));
    // The right child goes last, and this order is part of the digest: 3 cells and a right child
    // hash four digests of 28 bytes, 112 in all.
    if (Page::right_child(body) != core::kNoPage) children.push_back(Page::right_child(body));
    crypto::Blake3Hasher h;
    bool any_zero = false;
    for (core::PageId c : children) {
      auto d = node_digest_at(pages, c, base_id, stored, precomputed, used, depth + 1);
      if (!d) return d;
      // The loop goes on after a zero child, so the remaining children still get their own digests
      // stored.
      if (digest_is_zero(*d)) {
        any_zero = true;
      } else {
        h.update(d->data(), d->size());
      }
    }
    if (!any_zero) digest = page::finish_digest(h);
    entry = pages.find(id);
    if (entry == nullptr) return fail(page::internal_error("merkle pass lost a page of the map"));
  }
  // Only the digest field changes here; the page's checksum is not recomputed.
  auto mut = buffer::page_make_mut(*entry);
  if (!mut) return fail(mut.error());
  std::memcpy(*mut + page::hdr::kDigest, digest.data(), digest.size());
  return digest;
}

}  // namespace

// Each cell feeds key length (2 bytes), key, value type (1), then value length (4) and value. A
// 3-byte key with a 10-byte inline value feeds 20 bytes. The lengths keep key "a" with value "bc"
// distinct from "ab" with "c".
DbResult<MerkleDigest> leaf_digest(const std::uint8_t* body, const buffer::PageMap& pages,
                                   const StoredDigestSource& stored) {
  // The cells' digest stream is gathered into one buffer and hashed in large
  // pieces, so whole 1 KiB chunks reach the vector kernel; the digest is the
  // same as feeding each field on its own.
  crypto::Blake3Hasher h;
  alignas(64) std::array<std::uint8_t, 8192> buf;
  std::size_t used = 0;
  // Flushing before a field that does not fit keeps the byte order, even when an oversized field
  // bypasses the buffer. With 8190 bytes held, a 4-byte field flushes those and starts the buffer
  // anew.
  auto put = [&](const void* p, std::size_t len) {
    if (used + len > buf.size()) {
      h.update(buf.data(), used);
      used = 0;
      if (len > buf.size()) {
        h.update(p, len);
        return;
      }
    }
    std::memcpy(buf.data() + used, p, len);
    used += len;
  };
  const std::size_t n = Page::cell_count(body);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = leaf_node::read_cell(body, i);
    if (!e) return fail(e.error());
    const std::uint16_t klen = static_cast<std::uint16_t>(e->key.size());
    put(&klen, 2);
    put(e->key.data(), e->key.size());
    const std::uint8_t vt = static_cast<std::uint8_t>(e->value_type);
    put(&vt, 1);
    if (e->value_type == page::ValueType::Overflow) {
      if (e->value.size() != page::kOverflowRefSize) {
        return fail(DbError::corrupt_overflow_chain(
            fmt::format("overflow reference has {} bytes instead of 8", e->value.size())));
      }
      // The head's page id serves only to find the payload digest and is not hashed; the
      // reference's other four bytes are.
      const core::PageId head = page::load_u32(e->value.data());
      put(e->value.data() + 4, 4);
      MerkleDigest payload;
      // The digest is taken from the header as it stands, so a chain in the map needs its payload
      // digest stored before its leaf is hashed.
      if (const std::uint8_t* hb = buffer::page_map_lookup(pages, head)) {
        payload = page_digest_field(hb);
      } else {
        auto s = stored(head);
        if (!s) return s;
        payload = *s;
      }
      // Unlike a zero child of a branch, a missing payload digest is an error.
      if (digest_is_zero(payload)) {
        return fail(DbError::corrupt_overflow_chain(
            fmt::format("overflow head {} has no payload digest", core::page_id_text(head))));
      }
      put(payload.data(), payload.size());
    } else {
      const std::uint32_t vlen = static_cast<std::uint32_t>(e->value.size());
      put(&vlen, 4);
      put(e->value.data(), e->value.size());
    }
  }
  if (used != 0) h.update(buf.data(), used);
  return page::finish_digest(h);
}

DbResult<MerkleDigest> node_digest(buffer::PageMap& pages, core::PageId id, core::TxnId base_id,
                                   const StoredDigestSource& stored) {
  return node_digest_at(pages, id, base_id, stored, nullptr, nullptr, 0);
}

// Precomputed digests are taken without a check against the body, so a leaf must not change
// between the two steps. Ids are appended to `used`, which is not cleared.
DbResult<MerkleDigest> node_digest(buffer::PageMap& pages, core::PageId id, core::TxnId base_id,
                                   const StoredDigestSource& stored, const LeafDigests* precomputed,
                                   std::vector<core::PageId>* used) {
  return node_digest_at(pages, id, base_id, stored, precomputed, used, 0);
}

LeafDigests precompute_leaf_digests(const buffer::PageMap& pages, std::span<const core::PageId> leaves,
                                    const PageBatchExecutor* executor) {
  std::vector<std::optional<MerkleDigest>> out(leaves.size());
  // Only pages of the map are read, so the calls share nothing mutable.
  const StoredDigestSource outside = [](core::PageId id) -> DbResult<MerkleDigest> {
    return fail(DbError::page_out_of_bounds(id));
  };
  run_page_batch(executor, leaves.size(), [&](std::size_t i) {
    const std::uint8_t* body = buffer::page_map_lookup(pages, leaves[i]);
    if (body == nullptr || Page::page_type(body) != static_cast<std::uint16_t>(PageType::Leaf)) return;
    // Each call writes only its own slot, so no lock is needed, and the map is filled after the
    // batch. Errors are dropped here because the later pass computes that leaf again and reports
    // them.
    if (auto d = leaf_digest(body, pages, outside)) out[i] = *d;
  });
  LeafDigests known;
  known.reserve(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (out[i]) known.emplace(leaves[i], *out[i]);
  }
  return known;
}

// On a pool hit `keep` is left untouched, so a caller must test whether it was filled.
DbResult<MerkleDigest> load_stored_digest(TxnManager& manager, core::PageId id, page::PageRef* keep) {
  if (auto hit = manager.pooled_page(id)) return page_digest_field(hit.body());
  std::array<std::uint8_t, crypto::kStoredPageSize> stored{};
  if (auto r = manager.io().read_page(page::page_file_offset(id), stored); !r) return fail(r.error());
  alignas(16) crypto::PageBody local;
  page::PageRef kept;
  std::uint8_t* body = local.data();
  // With `keep`, the page is decrypted straight into the body to be handed back, which saves a
  // copy.
  if (keep != nullptr) {
    kept = page::PageRef::allocate_zeroed();
    if (!kept) return fail(page::out_of_memory_error());
    body = kept.mutable_body();
  }
  if (auto r = manager.cipher().decrypt_page(id, crypto::StoredPageSpan(stored.data(), crypto::kStoredPageSize),
                                             std::span<std::uint8_t, crypto::kPageBodySize>(body, crypto::kPageBodySize));
      !r) {
    return fail(r.error());
  }
  if (Page::compute_checksum(body) != Page::checksum(body)) return fail(DbError::checksum_mismatch(id));
  const MerkleDigest d = page_digest_field(body);
  if (auto r = manager.check_expected_digest(id, d); !r) return fail(r.error());
  // Handed over only after decryption, checksum and digest check have passed; a failure leaves the
  // caller's reference as it was.
  if (keep != nullptr) *keep = std::move(kept);
  return d;
}

DbResult<MerkleDigest> merkle_hash_staged(buffer::PageMap& staged, core::PageId id) {
  StoredDigestSource missing = [](core::PageId) -> DbResult<MerkleDigest> {
    return fail(page::internal_error("no clean pages for new database"));
  };
  return node_digest(staged, id, 0, missing);
}

namespace {
// Hashed first, so an anchor differs from a branch digest over the same run of child digests.
constexpr std::string_view kAnchorLabel = "qv anchored roots v2";
}  // namespace

// A zero catalog or table digest is still hashed, which keeps every later digest in its position.
// Two inline tables give the 20-byte label plus four 28-byte digests, 132 bytes.
MerkleDigest anchored_root(const MerkleDigest& default_root, const MerkleDigest& catalog_root,
                           std::span<const MerkleDigest> inline_roots) {
  if (digest_is_zero(default_root)) return MerkleDigest{};
  crypto::Blake3Hasher h;
  h.update(kAnchorLabel.data(), kAnchorLabel.size());
  h.update(default_root.data(), default_root.size());
  h.update(catalog_root.data(), catalog_root.size());
  for (const auto& d : inline_roots) h.update(d.data(), d.size());
  return page::finish_digest(h);
}

// Needs at least the default and catalog entries, which read_anchored_roots supplies whenever it
// succeeds, absent roots included.
MerkleDigest AnchoredRoots::anchor() const {
  std::vector<MerkleDigest> inline_roots;
  for (std::size_t i = 2; i < roots.size(); ++i) inline_roots.push_back(roots[i].second);
  return anchored_root(roots[0].second, roots[1].second, inline_roots);
}

std::vector<core::PageId> anchored_root_ids(const io::CommitSlot& slot) {
  std::vector<core::PageId> ids{slot.root_page, slot.catalog_root};
  // Root 0 with depth 0 marks a table without a tree. It keeps its place as kNoPage, so entry i of
  // the slot is always at index i + 2.
  for (const auto& e : slot.named_tables) ids.push_back(e.root_page == 0 && e.depth == 0 ? core::kNoPage : e.root_page);
  return ids;
}

DbResult<AnchoredRoots> read_anchored_roots(TxnManager& manager, const io::CommitSlot& slot) {
  AnchoredRoots out;
  for (PageId root : anchored_root_ids(slot)) {
    MerkleDigest d{};
    if (root != core::kNoPage) {
      // Checked before any read: with a high water mark of 10, page 9 is accepted and page 10
      // refused.
      if (root >= slot.high_water_mark) return fail(DbError::page_out_of_bounds(root));
      auto got = load_stored_digest(manager, root);
      if (!got) return fail(got.error());
      d = *got;
    }
    out.roots.emplace_back(root, d);
  }
  return out;
}

}  // namespace quorvel::txn
