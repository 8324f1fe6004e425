#pragma once
// Merkle digests of the trees: a leaf hashes its cells (an overflow value
// through its chain's payload digest), a branch hashes its children's
// digests. The default tree's root digest is the slot's Merkle root.
#include <cstdint>
#include <functional>

#include "buffer/page_map.h"
#include "core/db_error.h"
#include "page/digest.h"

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

// Header bytes 36..63 of a committed page: from the pool, else read and
// verified from the file (not added to the pool).
core::DbResult<MerkleDigest> load_stored_digest(TxnManager& manager, core::PageId id);

// Digest of a page of a map of staged bodies (a new file's pages).
core::DbResult<MerkleDigest> merkle_hash_staged(buffer::PageMap& staged, core::PageId id);

inline bool digest_is_zero(const MerkleDigest& d) noexcept { return page::is_zero_digest(d.data()); }

}  // namespace quorvel::txn
