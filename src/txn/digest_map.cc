/*
 * Stores digests in lazily allocated blocks, with an all-zero slot standing for an empty one.
 * Reads and writes both locate their place through slot(), which returns null until
 * insert_or_assign() has allocated the block. The digest count follows changes between empty and
 * filled slots.
 */
#include "txn/digest_map.h"

#include <new>

#include "txn/merkle.h"

namespace quorvel::txn {

page::MerkleDigest* DigestMap::slot(core::PageId id) const noexcept {
  // Id 2050 falls in block 2, slot 2.
  const std::size_t b = id / kBlockPages;
  if (b >= blocks_.size() || !blocks_[b]) return nullptr;
  return &blocks_[b]->slots[id % kBlockPages];
}

const page::MerkleDigest* DigestMap::find(core::PageId id) const noexcept {
  const page::MerkleDigest* s = slot(id);
  return s != nullptr && !digest_is_zero(*s) ? s : nullptr;
}

bool DigestMap::insert_or_assign(core::PageId id, const page::MerkleDigest& d) {
  if (digest_is_zero(d)) {
    erase(id);
    return true;
  }
  page::MerkleDigest* s = slot(id);
  if (s == nullptr) {
    const std::size_t b = id / kBlockPages;
    try {
      // Growing the index may leave null blocks in between, which slot() treats as empty.
      if (b >= blocks_.size()) blocks_.resize(b + 1);
      blocks_[b].reset(new Block{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    ++block_count_;
    s = &blocks_[b]->slots[id % kBlockPages];
  }
  // Replacing a digest leaves the count alone.
  if (digest_is_zero(*s)) ++count_;
  *s = d;
  return true;
}

void DigestMap::erase(core::PageId id) noexcept {
  page::MerkleDigest* s = slot(id);
  if (s == nullptr || digest_is_zero(*s)) return;
  *s = page::MerkleDigest{};
  --count_;
}

void DigestMap::clear() noexcept {
  blocks_.clear();
  blocks_.shrink_to_fit();
  block_count_ = 0;
  count_ = 0;
}

std::size_t DigestMap::memory_bytes() const noexcept {
  return block_count_ * sizeof(Block) + blocks_.capacity() * sizeof(std::unique_ptr<Block>);
}

}  // namespace quorvel::txn
