#pragma once
// The Merkle digests the committed trees require of their pages, by page id.
// Page ids are dense (0 up to the high-water mark), so the map is an array
// of 28-byte slots in blocks of kBlockPages ids, a block allocated when its
// first digest arrives: about 28 bytes per page the reads have reached,
// 0.35% of the file's size when they have reached all of it. A slot of 28
// zero bytes holds nothing (no digest is zero).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/db_error.h"
#include "page/digest.h"

namespace quorvel::txn {

class DigestMap {
 public:
  static constexpr std::size_t kBlockPages = 1024;
  static constexpr std::size_t kBlockBytes = kBlockPages * page::kMerkleDigestSize;

  // The digest held for `id`; null when none is.
  const page::MerkleDigest* find(core::PageId id) const noexcept;
  // Holds `d` for `id` (a zero digest drops the one held). False when a new
  // block was needed and could not be allocated: nothing is held then.
  bool insert_or_assign(core::PageId id, const page::MerkleDigest& d);
  void erase(core::PageId id) noexcept;
  void clear() noexcept;
  // Memory held by the blocks and their index.
  std::size_t memory_bytes() const noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  struct Block {
    page::MerkleDigest slots[kBlockPages];
  };
  page::MerkleDigest* slot(core::PageId id) const noexcept;

  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t block_count_ = 0;
  std::size_t count_ = 0;
};

}  // namespace quorvel::txn
