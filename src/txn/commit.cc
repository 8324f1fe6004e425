// Commit: the write transaction's own pages become the new committed state.
// Every changed page goes to an id no committed state uses, then the new slot
// goes into the inactive position and the active-slot byte flips; a crash
// anywhere before the flip leaves the previous commit intact.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_set>

#include "buffer/btree.h"
#include "crypto/xxh64.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "txn/manager.h"
#include "txn/merkle.h"
#include "txn/pending_free.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using buffer::BTree;
using core::fail;
using io::CommitSlot;
using page::Page;
using page::PageType;
namespace branch_node = page::branch_node;

namespace {

constexpr std::size_t kBatchPages = 256;

bool table_changed(const WriteTxn& txn, const std::string& name, const TableState& st) {
  auto it = txn.loaded_roots.find(name);
  return it == txn.loaded_roots.end() || it->second.first != st.root || it->second.second != st.depth;
}

DbStatus store_descriptor(WriteTxn& txn, const std::string& name, const TableState& st) {
  TableState& cat = *txn.catalog;
  TableDescriptor d{st.entry_count, st.root, st.depth, {}};
  if (txn.committed->merkle_scheme == io::MerkleScheme::Scheme2) {
    if (auto it = txn.table_digests.find(name); it != txn.table_digests.end()) {
      std::memcpy(d.root_digest.data(), it->second.data(), kRootDigestPrefixSize);
    }
  }
  const DescriptorBytes value = encode_descriptor(d);
  const Bytes key = page::as_bytes(name);
  auto a = BTree::try_append(cat, txn.pages, txn.allocator, txn.write_id, key, page::ValueType::Inline, value);
  if (!a) return fail(a.error());
  if (*a) return {};
  buffer::TreePath path;
  auto leaf = BTree::locate_leaf_for_write(txn.pages, *txn.manager, cat.root, key, path);
  if (!leaf) return fail(leaf.error());
  auto r = BTree::insert_descend(cat, txn.pages, txn.allocator, txn.write_id, key, page::ValueType::Inline, value,
                                 path, *leaf, std::nullopt);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

DbResult<std::uint64_t> WriteTxn::commit(std::unique_ptr<WriteTxn> txn) {
  if (!txn) return fail(page::internal_error("commit of a missing transaction"));
  if (!txn->manager || !txn->committed) return fail(page::internal_error("commit of a detached transaction"));
  // The transaction ends when `txn` goes out of scope, whatever happens.
  if (auto e = txn->entry_check(); !e) return fail(e.error());
  TxnManager& m = *txn->manager;
  const CommitSlot& committed = *txn->committed;

  PageId catalog_root = committed.catalog_root;
  std::unordered_set<std::uint32_t> written;
  bool update_catalog = txn->catalog_dirty || !txn->tables.empty();
  if (update_catalog && m.sync_mode() == SyncMode::Off && !txn->catalog_dirty) {
    // Without durability the slot's inline entries may carry the tables
    // alone, as long as they fit.
    bool same_depths = true;
    for (const auto& [name, st] : txn->tables) {
      if (core::cancelled(txn->cancel.get())) return fail(DbError::interrupted());
      auto it = txn->loaded_roots.find(name);
      if (it == txn->loaded_roots.end() || it->second.second != st.depth) {
        same_depths = false;
        break;
      }
    }
    if (same_depths) {
      std::unordered_set<std::uint32_t> known;
      for (const auto& [name, st] : txn->tables) known.insert(crypto::table_name_hash(name));
      for (const auto& [name, rd] : txn->loaded_roots) known.insert(crypto::table_name_hash(name));
      std::size_t t = txn->tables.size();
      for (const auto& e : committed.named_tables) {
        if (!known.contains(e.name_hash) && (e.pinned() || committed.format == io::SlotFormat::Legacy)) ++t;
      }
      if (t <= io::kV1MaxNamedTables) update_catalog = false;
    }
  }
  if (m.sync_mode() != SyncMode::Off && io::has_digests(committed.merkle_scheme)) {
    // The digests of the tables whose descriptors are rewritten come first:
    // scheme 2 records them there. The manager's pass does the others.
    StoredDigestSource stored = [&](PageId id) -> DbResult<page::MerkleDigest> {
      auto d = load_known_digest(m, id);
      if (d) txn->merkle_fetched.insert_or_assign(id, *d);
      return d;
    };
    // Their leaves' digests are independent of each other: computed first, in parallel.
    std::vector<PageId> own;
    txn->pages.for_each([&](PageId id, const PageRef& r) {
      if (Page::txn_id(r.body()) >= txn->base_id) own.push_back(id);
    });
    const LeafDigests leaves = precompute_leaf_digests(txn->pages, own, m.page_executor());
    txn->digested_leaves.clear();
    for (const auto& [name, st] : txn->tables) {
      if (st.root == core::kNoPage || !table_changed(*txn, name, st)) continue;
      auto d = node_digest(txn->pages, st.root, txn->base_id, stored, &leaves, &txn->digested_leaves);
      if (!d) return fail(d.error());
      txn->table_digests.insert_or_assign(name, *d);
    }
    std::sort(txn->digested_leaves.begin(), txn->digested_leaves.end());
  }
  if (update_catalog) {
    if (auto r = txn->load_catalog(); !r) return fail(r.error());
    std::vector<std::string> changed;
    for (const auto& [name, st] : txn->tables) {
      if (table_changed(*txn, name, st)) changed.push_back(name);
    }
    std::sort(changed.begin(), changed.end());  // ascending names take the append path
    for (const auto& name : changed) {
      if (auto e = txn->entry_check(); !e) return fail(e.error());
      const TableState st = txn->tables.at(name);
      if (auto r = store_descriptor(*txn, name, st); !r) return fail(r.error());
      written.insert(crypto::table_name_hash(name));
    }
    catalog_root = txn->catalog->root;
  }
  auto gen = m.commit(*txn, catalog_root, written);
  // Success or failure, the writer is free once commit returns.
  if (!gen) {
    m.release_writer();
  }
  txn->released = true;
  return gen;
}

DbStatus TxnManager::write_pages_early(std::span<const PageId> ids, std::span<const PageRef> pages) {
  if (ids.size() != pages.size()) return fail(page::internal_error("early page write with unmatched pages"));
  if (ids.empty()) return {};
  const PageId last = *std::max_element(ids.begin(), ids.end());
  if (auto r = io::ensure_file_len(*io_, page::page_file_offset(last)); !r) return r;
  // The commit's buffer serves: no commit runs while the writer is live.
  std::lock_guard lock(commit_buffer_mutex_);
  const std::size_t batch = std::min(ids.size(), kBatchPages);
  if (commit_buffer_.size() < batch * crypto::kStoredPageSize) commit_buffer_.resize(batch * crypto::kStoredPageSize);
  std::vector<io::PageRefWrite> writes;
  writes.reserve(batch);
  for (std::size_t at = 0; at < ids.size(); at += kBatchPages) {
    const std::size_t n = std::min(kBatchPages, ids.size() - at);
    run_page_batch(page_executor(), n, [&](std::size_t i) {
      std::uint8_t* dst = commit_buffer_.data() + i * crypto::kStoredPageSize;
      cipher_.encrypt_page(ids[at + i], crypto::PageBodySpan(pages[at + i].body(), crypto::kPageBodySize),
                           std::span<std::uint8_t, crypto::kStoredPageSize>(dst, crypto::kStoredPageSize));
    });
    writes.clear();
    for (std::size_t i = 0; i < n; ++i) {
      writes.push_back({page::page_file_offset(ids[at + i]),
                        io::StoredPageRef(commit_buffer_.data() + i * crypto::kStoredPageSize, crypto::kStoredPageSize)});
    }
    if (auto r = io_->write_page_refs(writes); !r) return r;
  }
  // What the pool or the digests knew of these ids is of an older page: a
  // read of one before the commit then fails on the page's newer
  // transaction id instead of being answered by the old page.
  std::lock_guard pool_lock(pool_mutex_);
  for (PageId id : ids) {
    pool_.remove(id);
    expected_digests_.erase(id);
    verified_branches_.erase(id);
  }
  return {};
}

DbStatus TxnManager::scrub_early_pages(std::span<const PageId> ids) {
  static const crypto::StoredPage zeros{};
  for (PageId id : ids) {
    if (auto r = io_->write_page(page::page_file_offset(id), zeros); !r) return r;
  }
  return {};
}

DbResult<std::uint64_t> TxnManager::commit(WriteTxn& txn, PageId catalog_root,
                                           const std::unordered_set<std::uint32_t>& written_hashes) {
  txn.return_reusable_ids();
  const CommitSlot& C = *txn.committed;
  const TxnId base = txn.base_id;
  const TxnId W = txn.write_id;
  buffer::PageAllocator& alloc = txn.allocator;

  // 1. Nothing changed: nothing is written.
  bool own_pages = false;
  txn.pages.for_each([&](PageId, const PageRef& r) { own_pages = own_pages || Page::txn_id(r.body()) >= base; });
  if (!txn.force_commit && !own_pages && alloc.freed.empty() && txn.default_tree.root == C.root_page &&
      txn.default_tree.depth == C.tree_depth && txn.default_tree.entry_count == C.entry_count &&
      catalog_root == C.catalog_root) {
    release_writer();
    return generation();
  }

  // 2. What the commit needs of the shared state.
  std::uint64_t active;
  std::uint8_t header_flags;
  std::uint64_t file_len;
  TxnId oldest;
  std::unique_ptr<PendingFreeIndex> index;
  std::optional<std::pair<TxnId, TxnId>> carry;
  {
    std::lock_guard lock(state_mutex_);
    active = state_.active_slot;
    header_flags = state_.header_flags;
    file_len = state_.file_len;
    oldest = oldest_reader_locked();
    index = std::move(state_.pending_free_cache);
    carry = state_.scrub_carry;
  }
  auto hand_back = [&] {
    std::lock_guard lock(state_mutex_);
    state_.pending_free_cache = std::move(index);
  };

  // 3. Pending-free chain.
  if (!index || !index->valid_for(C)) {
    auto built = PendingFreeIndex::build(*this, txn.pages, C);
    if (!built) {
      index.reset();
      hand_back();
      return fail(built.error());
    }
    index = std::move(*built);
  }
  auto pf = update_pending_free(*index, C, oldest, txn, carry);
  if (!pf) {
    hand_back();
    return fail(pf.error());
  }

  auto failed = [&](DbError e) -> DbResult<std::uint64_t> {
    hand_back();
    return fail(std::move(e));
  };

  // 4. Mark the commit as started.
  const std::uint8_t fallback = static_cast<std::uint8_t>(header_flags | io::kCommitPendingBit);
  if (sync_mode_ != SyncMode::Off) {
    if (auto r = io_->write_at(io::kActiveSlotByteOffset, std::span(&fallback, 1)); !r) return failed(r.error());
  } else if ((header_flags & io::kUnorderedCommitBit) == 0) {
    // Said before the slot is written, so no crash can leave a newer
    // inactive slot behind a byte that claims ordered commits.
    const std::uint8_t unordered = static_cast<std::uint8_t>(header_flags | io::kUnorderedCommitBit);
    if (auto r = io_->write_at(io::kActiveSlotByteOffset, std::span(&unordered, 1)); !r) return failed(r.error());
  }

  // 5. The write list, in page order.
  std::vector<PageId> write_list;
  txn.pages.for_each([&](PageId id, const PageRef& r) {
    if (Page::txn_id(r.body()) >= base) write_list.push_back(id);
  });
  std::sort(write_list.begin(), write_list.end());

  // 6. Merkle digests.
  page::MerkleDigest merkle_root{};
  page::MerkleDigest catalog_digest{};
  std::unordered_map<PageId, page::MerkleDigest>& fetched = txn.merkle_fetched;  // stored digests the pass read
  StoredDigestSource stored = [this, &fetched](PageId id) -> DbResult<page::MerkleDigest> {
    auto d = load_known_digest(*this, id);
    if (d) fetched.insert_or_assign(id, *d);
    return d;
  };
  const bool merkle_pass = sync_mode_ != SyncMode::Off && io::has_digests(C.merkle_scheme);
  if (merkle_pass) {
    // Leaf digests are independent of each other: computed first, in parallel,
    // but for the leaves of the tables whose digests are known already (this
    // pass does not reach them again).
    std::vector<PageId> undigested;
    const std::vector<PageId>& done = txn.digested_leaves;
    undigested.reserve(write_list.size() - std::min(write_list.size(), done.size()));
    std::set_difference(write_list.begin(), write_list.end(), done.begin(), done.end(), std::back_inserter(undigested));
    const LeafDigests leaves = precompute_leaf_digests(txn.pages, undigested, page_executor());
    auto d = node_digest(txn.pages, txn.default_tree.root, base, stored, &leaves);
    if (!d) return failed(d.error());
    merkle_root = *d;
    for (const auto& [name, st] : txn.tables) {
      if (st.root == core::kNoPage || txn.table_digests.contains(name)) continue;
      if (auto r = node_digest(txn.pages, st.root, base, stored, &leaves); !r) return failed(r.error());
    }
    if (catalog_root != core::kNoPage &&
        (catalog_root != C.catalog_root || C.merkle_scheme == io::MerkleScheme::Scheme2)) {
      // An unchanged catalog root gives its stored digest.
      auto c = node_digest(txn.pages, catalog_root, base, stored, &leaves);
      if (!c) return failed(c.error());
      catalog_digest = *c;
    }
  } else {
    for (PageId id : write_list) {
      PageRef* r = txn.pages.find(id);
      const std::uint16_t t = Page::page_type(r->body());
      if (t != static_cast<std::uint16_t>(PageType::Branch) && t != static_cast<std::uint16_t>(PageType::Leaf)) continue;
      auto mut = buffer::page_make_mut(*r);
      if (!mut) return failed(mut.error());
      std::memset(*mut + page::hdr::kDigest, 0, page::hdr::kDigestSize);
    }
  }

  // 7. Checksums, each page on its own (the map is not reshaped meanwhile).
  {
    std::vector<std::optional<DbError>> errors(write_list.size());
    run_page_batch(page_executor(), write_list.size(), [&](std::size_t i) {
      auto mut = buffer::page_make_mut(*txn.pages.find(write_list[i]));
      if (!mut) {
        errors[i] = mut.error();
        return;
      }
      Page::store_checksum(*mut);
    });
    for (auto& e : errors) {
      if (e) return failed(std::move(*e));
    }
  }

  // 8. Grow the file once, in large steps, before any page lands.
  std::uint64_t new_file_len = file_len;
  if (!write_list.empty()) {
    const std::uint64_t last = page::page_file_offset(write_list.back());
    if (last + crypto::kStoredPageSize > file_len) {
      if (auto r = io::ensure_file_len(*io_, last); !r) return failed(r.error());
      auto len = io_->len();
      if (!len) return failed(len.error());
      new_file_len = *len;
    }
  }

  // 9. Encrypt and write in batches, two buffers in turn: while the pool
  // encrypts one batch, one of its tasks writes the batch before it. The
  // writes still go out one at a time and in page order.
  {
    std::lock_guard lock(commit_buffer_mutex_);
    const std::size_t half = kBatchPages * crypto::kStoredPageSize;
    const std::size_t batches = (write_list.size() + kBatchPages - 1) / kBatchPages;
    const std::size_t want = std::min<std::size_t>(batches, 2) * half;
    if (commit_buffer_.size() < want) commit_buffer_.resize(want);
    std::vector<io::PageRefWrite> pending;  // the encrypted batch not written yet
    pending.reserve(kBatchPages);
    std::optional<DbError> write_error;
    auto write_pending = [&] {
      if (pending.empty()) return;
      auto r = pending.size() == 1 ? io_->write_page(pending[0].offset, pending[0].page) : io_->write_page_refs(pending);
      if (!r) write_error = r.error();
    };
    for (std::size_t b = 0; b < batches; ++b) {
      const std::size_t at = b * kBatchPages;
      const std::size_t n = std::min(kBatchPages, write_list.size() - at);
      std::uint8_t* buffer = commit_buffer_.data() + (b % 2) * half;
      const bool has_pending = !pending.empty();
      run_page_batch(page_executor(), n + (has_pending ? 1 : 0), [&](std::size_t i) {
        if (i == n) {
          write_pending();
          return;
        }
        const PageId id = write_list[at + i];
        std::uint8_t* dst = buffer + i * crypto::kStoredPageSize;
        cipher_.encrypt_page(id, crypto::PageBodySpan(txn.pages.find(id)->body(), crypto::kPageBodySize),
                             std::span<std::uint8_t, crypto::kStoredPageSize>(dst, crypto::kStoredPageSize));
      });
      if (write_error) return failed(std::move(*write_error));
      pending.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* dst = buffer + i * crypto::kStoredPageSize;
        pending.push_back({page::page_file_offset(write_list[at + i]), io::StoredPageRef(dst, crypto::kStoredPageSize)});
      }
    }
    write_pending();
    if (write_error) return failed(std::move(*write_error));
  }

  // 10. Secure delete of free pages no snapshot can reach.
  if (secure_delete()) {
    static const crypto::StoredPage zeros{};
    for (PageId id : pf->scrub) {
      if (auto r = io_->write_page(page::page_file_offset(id), zeros); !r) return failed(r.error());
    }
  }

  // 11. Inline named-table entries: pinned ones (the slot is their only
  // record) first, then as many unpinned as fit.
  std::vector<io::NamedTableEntry> pinned_list, unpinned;
  std::unordered_set<std::uint32_t> known;
  for (const auto& [name, st] : txn.tables) {
    const std::uint32_t h = crypto::table_name_hash(name);
    known.insert(h);
    const io::NamedTableEntry e{h, st.entry_count & ~io::kPinnedBit, st.root, st.depth};
    if (written_hashes.contains(h)) {
      unpinned.push_back(e);
    } else if (table_changed(txn, name, st)) {
      pinned_list.push_back(e);
    } else {
      const io::NamedTableEntry* old = nullptr;
      for (const auto& c : C.named_tables) {
        if (c.name_hash == h) {
          old = &c;
          break;
        }
      }
      if (old && (old->pinned() || C.format == io::SlotFormat::Legacy)) {
        pinned_list.push_back(e);
      } else {
        unpinned.push_back(e);
      }
    }
  }
  for (const auto& [name, rd] : txn.loaded_roots) known.insert(crypto::table_name_hash(name));
  for (const auto& c : C.named_tables) {
    if (known.contains(c.name_hash)) continue;
    io::NamedTableEntry e = c;
    e.entry_count &= ~io::kPinnedBit;
    if (c.pinned() || C.format == io::SlotFormat::Legacy) {
      pinned_list.push_back(e);
    } else {
      unpinned.push_back(e);
    }
  }

  // 12-13. The new slot.
  CommitSlot slot;
  slot.txn_id = W;
  slot.root_page = txn.default_tree.root;
  slot.tree_depth = txn.default_tree.depth;
  slot.entry_count = txn.default_tree.entry_count;
  slot.merkle_scheme = C.merkle_scheme;
  slot.catalog_root = catalog_root;
  slot.total_pages = alloc.high_water_mark;
  slot.high_water_mark = alloc.high_water_mark;
  slot.pending_free_head = pf->new_head;
  slot.page_mac_context = page_mac_context_;
  slot.key_check = C.key_check;
  slot.merkle_root = merkle_root;
  for (auto& e : pinned_list) {
    e.entry_count |= io::kPinnedBit;
    slot.named_tables.push_back(e);
  }
  for (std::size_t i = 0; i < unpinned.size() && slot.named_tables.size() < io::kV1MaxNamedTables; ++i) {
    slot.named_tables.push_back(unpinned[i]);
  }
  // The roots the slot vouches for: the default tree's always, and under
  // scheme 2 the catalog's and each stored inline entry's as well.
  std::vector<std::pair<PageId, page::MerkleDigest>> anchored{{slot.root_page, merkle_root}};
  if (merkle_pass && C.merkle_scheme == io::MerkleScheme::Scheme2) {
    anchored.emplace_back(catalog_root, catalog_digest);
    const std::size_t stored_entries = slot.named_tables.size() <= io::kV1MaxNamedTables
                                           ? slot.named_tables.size()
                                           : std::min(slot.named_tables.size(), io::kLegacyMaxNamedTables);
    std::vector<page::MerkleDigest> inline_roots;
    for (std::size_t i = 0; i < stored_entries; ++i) {
      const io::NamedTableEntry& e = slot.named_tables[i];
      page::MerkleDigest d{};
      if (e.root_page == 0 && e.depth == 0) {
        // absent table
      } else if (const std::uint8_t* b = buffer::page_map_lookup(txn.pages, e.root_page)) {
        d = page_digest_field(b);  // the pass has stored it
      } else {
        auto got = stored(e.root_page);
        if (!got) return failed(got.error());
        d = *got;
      }
      inline_roots.push_back(d);
      anchored.emplace_back(e.root_page, d);
    }
    slot.merkle_root = anchored_root(merkle_root, catalog_digest, inline_roots);
  }
  CommitSlot::seal(slot, mac_key_.span());
  if (slot.format == io::SlotFormat::Legacy && v1_required()) {
    return failed(DbError::legacy_slot_write_on_v1_file());
  }
  const io::SlotImage image = CommitSlot::encode(slot);
  slot.checksum = crypto::xxh64(std::span<const std::uint8_t>(image.data(), 76));

  // 14. Slot, then the active byte, flushed by sync mode. A failed flush
  // leaves the outcome unknown: no later write on this handle may pretend
  // otherwise, so the handle refuses writers from then on.
  const std::uint64_t k2 = 1 - active;
  // Without ordered flushes a crash may keep the slot and lose the byte; the
  // byte says so, which tells that state apart from a rolled-back header.
  const std::uint8_t flip =
      static_cast<std::uint8_t>(k2 | (sync_mode_ == SyncMode::Off ? io::kUnorderedCommitBit : 0));
  if (sync_mode_ == SyncMode::Off) {
    if (auto r = io_->write_at_then_byte(io::kActiveSlotByteOffset, flip, io::kSlotOffsets[k2], image); !r) {
      return failed(r.error());
    }
  } else {
    if (auto r = io_->write_at(io::kSlotOffsets[k2], image); !r) return failed(r.error());
    if (auto r = io_->sync(); !r) {
      reopen_required_.store(true);
      return failed(r.error());
    }
    if (auto r = io_->write_at(io::kActiveSlotByteOffset, std::span(&flip, 1)); !r) return failed(r.error());
    if (sync_mode_ == SyncMode::Full) {
      if (auto r = io_->sync(); !r) {
        reopen_required_.store(true);
        (void)io_->write_at(io::kActiveSlotByteOffset, std::span(&fallback, 1));
        (void)io_->sync();
        return failed(r.error());
      }
    }
  }

  // 15. The pool takes the written pages; freed ones leave it when no
  // snapshot can still want them.
  {
    const std::vector<PageId> heads = written_overflow_heads(txn.pages, write_list, page_executor());
    std::lock_guard lock(pool_mutex_);
    if (!alloc.freed.empty() && oldest == std::numeric_limits<TxnId>::max()) {
      for (PageId id : alloc.freed) pool_.remove(id);
    }
    // Pages written early are written pages the map no longer holds: no
    // snapshot could reach them since they were written, so the pool and
    // the digests can only have learnt of them before.
    for (PageId id : txn.early_pages) {
      pool_.remove(id);
      expected_digests_.erase(id);
      verified_branches_.erase(id);
    }
    record_commit_digests_locked(txn.pages, write_list, heads, fetched, anchored);
    for (PageId id : write_list) {
      PageRef* r = txn.pages.find(id);
      pool_.remove(id);
      (void)pool_.insert(id, std::move(*r));
    }
  }

  // 16-17. Publish.
  txn.pages.clear();
  const bool new_catalog = catalog_root != C.catalog_root;
  auto published = std::make_shared<const CommitSlot>(std::move(slot));
  std::uint64_t gen;
  {
    std::lock_guard lock(state_mutex_);
    state_.active_slot = k2;
    if (new_catalog || state_.committed->catalog_root != catalog_root) {
      state_.descriptor_cache = std::make_shared<DescriptorCache>();
    }
    state_.committed = std::move(published);
    state_.header_flags = flip;
    state_.file_len = new_file_len;
    state_.free_ids = std::move(pf->free_ids);
    state_.pending_free_cache = std::move(pf->next_index);
    if (secure_delete()) state_.scrub_carry = pf->scrub_carry;
    state_.spare_dirty_map = std::move(txn.pages);
    gen = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  derived_pages_.clear();
  txn.pages = buffer::PageMap();
  // 18.
  release_writer();
  return gen;
}

}  // namespace quorvel::txn
