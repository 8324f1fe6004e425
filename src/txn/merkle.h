#pragma once
// Merkle digests of the trees: a leaf hashes its cells (an overflow value
// through its chain's payload digest), a branch hashes its children's
// digests. The default tree's root digest is the slot's Merkle root.
#include <cstdint>
#include <cstring>
#include <functional>

#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffer/page_map.h"
#include "io/file_header.h"
#include "core/db_error.h"
#include "page/digest.h"
#include "page/page.h"
#include "txn/page_executor.h"

namespace quorvel::txn {

using page::MerkleDigest;

class TxnManager;

// Where the digest of a page the transaction did not write comes from.
using StoredDigestSource = std::function<core::DbResult<MerkleDigest>(core::PageId)>;

// Digest of all cells of a leaf body.
core::DbResult<MerkleDigest> leaf_digest(const std::uint8_t* body, const buffer::PageMap& pages,
                                         const StoredDigestSource& stored);

// Digest of the subtree under `id`. Pages in the map with a header txn id at
// or above `base_id` are recomputed and get their digest stored; other mapped
// pages keep theirs; pages not in the map come from `stored`.
core::DbResult<MerkleDigest> node_digest(buffer::PageMap& pages, core::PageId id, core::TxnId base_id,
                                         const StoredDigestSource& stored);

// Digests of those of `leaves` that are leaf pages of the map, computed
// through the executor. A leaf whose digest needs a page outside the map, or
// that fails, is left out (node_digest computes it then).
using LeafDigests = std::unordered_map<core::PageId, MerkleDigest>;
LeafDigests precompute_leaf_digests(const buffer::PageMap& pages, std::span<const core::PageId> leaves,
                                    const PageBatchExecutor* executor);
// The overflow heads the written leaves (with digests) refer to, for the
// digests a commit records.
std::vector<core::PageId> written_overflow_heads(const buffer::PageMap& pages, std::span<const core::PageId> written,
                                                 const PageBatchExecutor* executor);

// node_digest taking the digest of a recomputed leaf from `precomputed` when
// it is there, and noting such leaves in `used` when given.
core::DbResult<MerkleDigest> node_digest(buffer::PageMap& pages, core::PageId id, core::TxnId base_id,
                                         const StoredDigestSource& stored, const LeafDigests* precomputed,
                                         std::vector<core::PageId>* used = nullptr);

// Header bytes 36..63 of a committed page: from the pool, else read and
// verified from the file (not added to the pool), and held to the digest
// its parent records when one is known. With `keep`, a body read from the
// file is handed back there (authenticated and checksummed, not validated).
core::DbResult<MerkleDigest> load_stored_digest(TxnManager& manager, core::PageId id, page::PageRef* keep = nullptr);
// The digest a verified parent of the committed state proved for this page,
// else load_stored_digest's. A page read from the file is held to that same
// digest, so the proven one is what a successful read would give, without
// reading and decrypting the page again.
core::DbResult<MerkleDigest> load_known_digest(TxnManager& manager, core::PageId id);

// Digest of a page of a map of staged bodies (a new file's pages).
core::DbResult<MerkleDigest> merkle_hash_staged(buffer::PageMap& staged, core::PageId id);

inline bool digest_is_zero(const MerkleDigest& d) noexcept { return page::is_zero_digest(d.data()); }

// Header bytes 36..63 of a page body.
inline MerkleDigest page_digest_field(const std::uint8_t* body) noexcept {
  MerkleDigest d;
  std::memcpy(d.data(), body + page::hdr::kDigest, page::hdr::kDigestSize);
  return d;
}

// The Merkle root of a scheme-2 slot: one digest over the default tree's
// root digest, the catalog root's (zero without a catalog) and each inline
// named-table entry's root digest in slot order (zero for an absent root).
// Zero when the default tree has no digest, as under scheme 1.
MerkleDigest anchored_root(const MerkleDigest& default_root, const MerkleDigest& catalog_root,
                           std::span<const MerkleDigest> inline_roots);

// The root pages a slot anchors: default tree, catalog, then the inline
// entries; kNoPage where there is none.
std::vector<core::PageId> anchored_root_ids(const io::CommitSlot& slot);

// Their digests, read through the manager (pool or file); zero where there
// is no root.
struct AnchoredRoots {
  std::vector<std::pair<core::PageId, MerkleDigest>> roots;  // default, catalog, inline entries
  MerkleDigest anchor() const;
};
core::DbResult<AnchoredRoots> read_anchored_roots(TxnManager& manager, const io::CommitSlot& slot);

}  // namespace quorvel::txn
