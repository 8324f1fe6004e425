/*
 * Opens or creates a database file and hands out read and write transactions over its last
 * committed state. Opening picks one of two commit slots, finishes an interrupted commit and
 * publishes the slot as shared state; creating writes an empty tree and its first commit. Readers
 * are counted by transaction id under the state mutex, while a single writer claim guards
 * begin_write. Page reads go through the pool, which has its own mutex, and are verified before
 * they are pooled. The catalog walk serves both the table listing and the index of name-hash
 * collisions.
 */
#include "txn/manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "buffer/btree.h"
#include "buffer/pool.h"
#include "crypto/xxh64.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "txn/merkle.h"
#include "txn/pending_free.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using core::fail;
using io::CommitSlot;
using io::FileHeader;
using io::MerkleScheme;
using io::SlotFormat;
using page::Page;
using page::PageType;
namespace leaf_node = page::leaf_node;
namespace branch_node = page::branch_node;

namespace {

std::atomic<std::uint64_t> g_manager_ids{1};

// Stands for "no reader": it is the largest id, so a minimum taken with it leaves the other value
// unchanged.
constexpr TxnId kNoReader = std::numeric_limits<TxnId>::max();

// A slot counts only if its format and scheme are known, it is V1 where that is required, and both
// its checksum and its keyed tag hold. The checksum comes before the tag, so a torn slot is
// refused without the keyed check.
bool slot_usable(const CommitSlot& s, bool v1_required, crypto::KeySpan mac_key) {
  if (s.format == SlotFormat::Unrecognized || s.merkle_scheme == MerkleScheme::Unrecognized) return false;
  if (v1_required && s.format != SlotFormat::V1) return false;
  if (!CommitSlot::checksum_ok(s)) return false;
  return CommitSlot::verify_tag(s, mac_key);
}

// The decoded-page cache holds at most a quarter of the pool's page bytes,
// and never less than 4 MiB: decoded postings are denser than their pages,
// so that keeps the leaves of a few frequent words at the default pool.
std::size_t derived_pages_budget(std::uint64_t cache_pages) {
  constexpr std::size_t kFloor = std::size_t{4} << 20;
  // Dividing first rounds down to whole pages: a cache of 3 pages gives a quarter of 0, so the
  // floor of 4194304 bytes applies.
  const std::uint64_t quarter = cache_pages / 4 * page::kPageSize;
  return quarter > kFloor ? static_cast<std::size_t>(quarter) : kFloor;
}

}  // namespace

// The match is exact and case-sensitive: "full" is accepted, while "Full" or an empty text gives
// nullopt, which the caller must handle.
std::optional<SyncMode> parse_sync_mode(std::string_view text) noexcept {
  if (text == "full") return SyncMode::Full;
  if (text == "normal") return SyncMode::Normal;
  if (text == "off") return SyncMode::Off;
  return std::nullopt;
}

// Ids start at 1 and are unique within the process. Relaxed order is enough because only the
// uniqueness of the number matters, and no other data is published through it.
std::uint64_t next_manager_id() {
  std::uint64_t cur = g_manager_ids.load(std::memory_order_relaxed);
  for (;;) {
    if (cur == std::numeric_limits<std::uint64_t>::max()) {
      // Unreachable in practice (2^64 managers); there is no sound way on.
      std::fputs("transaction-manager id space exhausted\n", stderr);
      std::abort();
    }
    // A failed exchange reloads cur, so the exhaustion test above runs again on the fresh value
    // before the next try.
    if (g_manager_ids.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return cur;
  }
}

// A cache size of 0 still gives the pool one page, while the decoded-page budget sees the 0 and
// falls back to its floor.
TxnManager::TxnManager(PrivateTag, std::unique_ptr<io::PageIo> io, KeySpan enc_key, KeySpan mac_key,
                       std::uint32_t page_mac_context, std::uint64_t cache_size, SyncMode sync_mode)
    : enc_key_(enc_key),
      mac_key_(mac_key),
      cipher_(enc_key, mac_key, page_mac_context),
      io_(std::move(io)),
      manager_id_(next_manager_id()),
      pool_(static_cast<std::size_t>(cache_size == 0 ? 1 : cache_size)),
      derived_pages_(derived_pages_budget(cache_size)),
      page_mac_context_(page_mac_context),
      sync_mode_(sync_mode) {}

TxnManager::~TxnManager() = default;  // the key buffers wipe themselves

// Nothing is written until a slot has been chosen and its bounds checked, so a file refused on
// those grounds stays as it was. The manager object is built last, from the chosen slot.
DbResult<std::shared_ptr<TxnManager>> TxnManager::open(std::unique_ptr<io::PageIo> io, KeySpan enc_key,
                                                       KeySpan mac_key, std::uint32_t page_mac_context,
                                                       std::uint64_t cache_size, SyncMode sync_mode,
                                                       bool keyfile_requires_v1) {
  // On every failure `io` goes out of scope here, which closes the backend.
  io::HeaderImage img;
  if (auto r = io->read_at(0, img); !r) return fail(r.error());
  auto header = FileHeader::decode(img);
  if (!header) return fail(header.error());
  const std::uint8_t byte20 = img[io::kActiveSlotByteOffset];
  const std::uint8_t byte21 = img[io::kHeaderFlagsOffset];
  const std::size_t p = byte20 & io::kActiveSlotBit;
  const std::size_t s = 1 - p;
  const CommitSlot& P = header->slots[p];
  const CommitSlot& S = header->slots[s];

  // Either the header flag or the key file can demand V1 slots, so clearing the flag in the file
  // alone does not lift a demand made by the key file.
  const bool v1_needed = (byte21 & io::kHeaderFlagV1Required) != 0 || keyfile_requires_v1;
  if (v1_needed) {
    // One intact legacy slot fails the whole open, even when the other slot is a valid V1 slot.
    // Without this loop, slot_usable would just skip the legacy slot and the downgrade would go
    // unreported.
    for (const CommitSlot* c : {&P, &S}) {
      if (c->format == SlotFormat::Legacy && c->merkle_scheme != MerkleScheme::Unrecognized &&
          CommitSlot::checksum_ok(*c)) {
        return fail(DbError::slot_downgrade_detected());
      }
    }
  }
  const bool p_ok = slot_usable(P, v1_needed, mac_key);
  const bool s_ok = slot_usable(S, v1_needed, mac_key);
  // Slot ids are compared only when both slots are usable, since the id in an unusable slot means
  // nothing.
  const bool s_newer = p_ok && s_ok && S.txn_id > P.txn_id;
  if (s_newer && io::slot_rolled_back(byte20, P.txn_id, S.txn_id)) {
    return fail(DbError::io_message(core::IoErrorKind::InvalidData, io::slot_rollback_text(p, P.txn_id, S.txn_id)));
  }
  std::size_t chosen;
  // The slot named by the active byte wins even over a newer one: with P at 7 and S at 8, P is
  // chosen unless the rollback test above has already refused the file. The other slot is only a
  // fallback.
  if (p_ok) {
    chosen = p;
  } else if (s_ok) {
    chosen = s;
  } else {
    return fail(DbError::database_corrupted());
  }
  const CommitSlot& C = header->slots[chosen];
  // Ids must stay below 2^63, because take_txn_id treats the top bit as exhaustion. A slot at 2^63
  // - 1 still opens for reading, but the next write id would be 2^63 and is refused.
  if (C.txn_id >= (1ull << 63)) return fail(DbError::database_corrupted());
  // Creation writes both slots empty (transaction 0) before the first
  // commit: a file still in that state was cut short while being created,
  // and using it would hand out page 0, which the empty tree already names.
  if (C.txn_id == 0)
    return fail(DbError::io_message(core::IoErrorKind::InvalidData,
                                    "the database file was not fully created (it holds no committed state); "
                                    "delete it and create the database again"));
  // Page ids run from 0 to the mark minus 1: with a mark of 10, root page 9 passes and 10 fails.
  // kNoPage as the list head means there is no pending list, so it is exempt.
  if (C.high_water_mark != 0) {
    if (C.root_page >= C.high_water_mark) return fail(DbError::page_out_of_bounds(C.root_page));
    if (C.pending_free_head != core::kNoPage && C.pending_free_head >= C.high_water_mark) {
      return fail(DbError::page_out_of_bounds(C.pending_free_head));
    }
  }

  if ((byte20 & io::kCommitPendingBit) != 0) {
    // A commit may have been cut short: its newer slot must never win later.
    if (s_newer && chosen == p) {
      // Overwriting the newer slot with a copy of P leaves both slots at the same transaction.
      // Otherwise its higher id would remain on disk and could be picked up by a later open.
      const io::SlotImage image = CommitSlot::encode(P);
      if (auto r = io->write_at(io::kSlotOffsets[s], image); !r) return fail(r.error());
    }
    // Only the slot number is written back, which also clears the pending bit. If slot 1 was
    // chosen, the byte becomes 1.
    const std::uint8_t b = static_cast<std::uint8_t>(chosen);
    if (auto r = io->write_at(io::kActiveSlotByteOffset, std::span(&b, 1)); !r) return fail(r.error());
    if (auto r = io->sync(); !r) return fail(r.error());
  }

  // The header is read again after any repair above, so the V1 requirement kept in memory reflects
  // what is now in the file.
  auto promoted = io::read_file_header(*io, mac_key);
  if (!promoted) return fail(promoted.error());
  auto len = io->len();
  if (!len) return fail(len.error());

  auto m = std::make_shared<TxnManager>(PrivateTag{}, std::move(io), enc_key, mac_key, page_mac_context, cache_size,
                                        sync_mode);
  m->v1_required_.store(keyfile_requires_v1 || *promoted);
  // The next writer continues after the chosen slot: if that slot holds transaction 41, the next
  // id is 42.
  m->next_txn_id_.store(C.txn_id + 1);
  m->state_.committed = std::make_shared<const CommitSlot>(C);
  m->state_.descriptor_cache = std::make_shared<DescriptorCache>();
  m->state_.active_slot = chosen;
  m->state_.header_flags = static_cast<std::uint8_t>(chosen);
  m->state_.file_len = *len;
  // Under Scheme1 the slot's root is the root page's own digest and can be expected of that page
  // directly. Scheme2 combines several roots into one value, as create does with anchored_root, so
  // anchor_roots has to handle it. A zero root sets no expectation.
  if (C.merkle_scheme == MerkleScheme::Scheme1 && !digest_is_zero(C.merkle_root)) {
    m->expected_digests_.insert_or_assign(C.root_page, C.merkle_root);
  } else if (C.merkle_scheme == MerkleScheme::Scheme2 && !digest_is_zero(C.merkle_root)) {
    m->anchor_roots(C);
  }
  return m;
}

// The order on the way to the file is header with two empty slots, then page 0, then slot 0 with
// transaction 1. The manager is returned only after the sync has succeeded.
DbResult<std::shared_ptr<TxnManager>> TxnManager::create(std::unique_ptr<io::PageIo> io, KeySpan enc_key,
                                                         KeySpan mac_key, std::uint32_t page_mac_context,
                                                         std::uint64_t file_id,
                                                         std::span<const std::uint8_t, 32> key_check,
                                                         std::uint64_t cache_size, SyncMode sync_mode) {
  // Both slots first hold the empty slot (txn id 0), so a file cut short
  // before the first commit's slot lands is still a consistent header.
  CommitSlot empty;
  empty.txn_id = 0;
  empty.root_page = 0;
  empty.tree_depth = 0;
  empty.merkle_scheme = MerkleScheme::Scheme2;
  empty.entry_count = 0;
  empty.catalog_root = core::kNoPage;
  empty.total_pages = 0;
  empty.high_water_mark = 0;
  empty.pending_free_head = core::kNoPage;
  empty.page_mac_context = 1;
  std::memcpy(empty.key_check.data(), key_check.data(), 32);
  // Sealing comes after the last field is set, because slot_usable later checks the checksum and
  // tag against the slot's contents. The same holds for the first commit below.
  CommitSlot::seal(empty, mac_key);

  FileHeader header;
  header.active_slot_byte = 0;
  header.flags = io::kHeaderFlagV1Required;
  header.file_id = file_id;
  header.slots[0] = empty;
  header.slots[1] = empty;
  const io::HeaderImage himg = FileHeader::encode(header);
  if (auto r = io->write_at(0, himg); !r) return fail(r.error());

  buffer::PageMap staged;
  page::PageRef p0 = page::PageRef::allocate_zeroed();
  if (!p0) return fail(page::out_of_memory_error());
  Page::new_page(p0.mutable_body(), 0, PageType::Leaf, 1);
  staged.insert_or_assign(0, std::move(p0));
  auto digest = merkle_hash_staged(staged, 0);
  if (!digest) return fail(digest.error());
  page::PageRef* page0 = staged.find(0);
  Page::store_checksum(page0->mutable_body());

  auto len = io->len();
  if (!len) return fail(len.error());
  // The file must have room for page 0 behind the first 512 bytes. If it is shorter it grows by
  // 1048576 bytes from its present length, so an empty file becomes exactly 1 MiB long.
  if (*len <= 512 + crypto::kStoredPageSize - 1) {
    if (auto r = io->set_len(*len + 1048576); !r) return fail(r.error());
  }
  crypto::StoredPage stored;
  crypto::encrypt_page_with_raw_keys(enc_key, mac_key, 0, page_mac_context,
                                     crypto::PageBodySpan(page0->body(), crypto::kPageBodySize), stored);
  if (auto r = io->write_page(page::page_file_offset(0), stored); !r) return fail(r.error());

  // Copying the empty slot carries over the scheme, the key check and the kNoPage values. Slot 1
  // stays at transaction 0, so slot 0 is the newer one.
  CommitSlot first = empty;
  first.txn_id = 1;
  first.root_page = 0;
  first.tree_depth = 1;
  first.total_pages = 1;
  first.high_water_mark = 1;
  first.page_mac_context = page_mac_context;
  // The slot stores the anchored value, but the manager below expects the plain digest for page 0,
  // since that is what a loaded page is compared with.
  first.merkle_root = anchored_root(*digest, page::MerkleDigest{}, {});
  first.named_tables.clear();
  CommitSlot::seal(first, mac_key);
  const io::SlotImage simg = CommitSlot::encode(first);
  if (auto r = io->write_at(io::kSlotOffsets[0], simg); !r) return fail(r.error());
  if (auto r = io->sync(); !r) return fail(r.error());
  auto len2 = io->len();
  if (!len2) return fail(len2.error());

  auto m = std::make_shared<TxnManager>(PrivateTag{}, std::move(io), enc_key, mac_key, page_mac_context, cache_size,
                                        sync_mode);
  m->v1_required_.store(true);
  m->next_txn_id_.store(2);
  // The committed state is decoded from the bytes just written, so memory holds the same slot that
  // a later open would read.
  m->state_.committed = std::make_shared<const CommitSlot>(CommitSlot::decode(simg));
  m->state_.descriptor_cache = std::make_shared<DescriptorCache>();
  m->state_.active_slot = 0;
  m->state_.header_flags = 0;
  m->state_.file_len = *len2;
  m->expected_digests_.insert_or_assign(0, *digest);
  return m;
}

CommitSlot TxnManager::committed_state() const {
  std::lock_guard lock(state_mutex_);
  return *state_.committed;
}

std::shared_ptr<const CommitSlot> TxnManager::committed_slot() const {
  std::lock_guard lock(state_mutex_);
  return state_.committed;
}

std::uint64_t TxnManager::active_slot() const {
  std::lock_guard lock(state_mutex_);
  return state_.active_slot;
}

std::uint64_t TxnManager::file_len() const {
  std::lock_guard lock(state_mutex_);
  return state_.file_len;
}

// The caller must hold state_mutex_. This relies on the readers being ordered by id: with readers
// at 5 and 9 it returns 5, and with none it returns kNoReader.
TxnId TxnManager::oldest_reader_locked() const {
  return state_.readers.empty() ? kNoReader : state_.readers.begin()->first;
}

TxnId TxnManager::oldest_reader() const {
  std::lock_guard lock(state_mutex_);
  return oldest_reader_locked();
}

std::uint64_t TxnManager::reader_count(TxnId id) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.readers.find(id);
  return it == state_.readers.end() ? 0 : it->second;
}

std::size_t TxnManager::pool_len() const {
  std::lock_guard lock(pool_mutex_);
  return pool_.len();
}

bool TxnManager::pool_contains(PageId id) const {
  std::lock_guard lock(pool_mutex_);
  return pool_.contains(id);
}

// Taking the slot and counting the reader happen under one lock. If they were separate, a commit
// could slip between them and a writer could reuse pages of a snapshot that is not counted yet.
ReadTxn TxnManager::begin_read() {
  std::shared_ptr<const CommitSlot> committed;
  std::shared_ptr<DescriptorCache> cache;
  std::uint64_t gen;
  {
    std::lock_guard lock(state_mutex_);
    committed = state_.committed;
    cache = state_.descriptor_cache;
    gen = generation_.load(std::memory_order_acquire);
    ++state_.readers[committed->txn_id];
  }
  std::vector<AccessCounterWeak> weak;
  // The snapshot gets weak references only, so it does not keep an access counter alive after its
  // owner drops it.
  for (auto& c : active_access_counters(manager_id_)) weak.emplace_back(c);
  return ReadTxn(shared_from_this(), std::move(committed), std::move(cache), gen, std::move(weak));
}

void TxnManager::register_reader(TxnId id) noexcept {
  std::lock_guard lock(state_mutex_);
  ++state_.readers[id];
}

// An unknown id is ignored, so the count cannot wrap below zero.
void TxnManager::unregister_reader(TxnId id) noexcept {
  std::lock_guard lock(state_mutex_);
  auto it = state_.readers.find(id);
  if (it == state_.readers.end()) return;
  // Entries at zero must be erased, because oldest_reader_locked takes the first key without
  // looking at its count. A leftover entry would hold the oldest id back.
  if (--it->second == 0) state_.readers.erase(it);
}

// Each id is given out once. An id whose transaction then fails to start is not returned, so gaps
// in the sequence are normal.
DbResult<TxnId> TxnManager::take_txn_id() noexcept {
  TxnId n = next_txn_id_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<std::int64_t>(n) < 0) return fail(DbError::txn_id_exhausted());
    if (next_txn_id_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return n;
  }
}

// The writer claim comes first, and the early returns after it give it back. On success the claim
// is still held when the transaction is returned. The caller must also expect a null pointer.
DbResult<std::unique_ptr<WriteTxn>> TxnManager::begin_write(std::optional<std::uint64_t> expected_generation) {
  if (!try_claim_writer()) return fail(DbError::write_transaction_active());
  if (reopen_required()) {
    release_writer();
    return fail(DbError::reopen_required());
  }
  // A generation mismatch is not an error: it returns success with a null transaction, which tells
  // the caller that the state it planned against has moved on. It is tested under the claim, and
  // before an id is used up.
  if (expected_generation && generation() != *expected_generation) {
    release_writer();
    return std::unique_ptr<WriteTxn>();
  }
  // Trimming waits for this point because the claim is held, so no other write transaction is
  // running.
  if (digests_over_budget_.load(std::memory_order_acquire)) forget_digests_over_budget();
  auto id = take_txn_id();
  if (!id) {
    release_writer();
    return fail(id.error());
  }
  std::shared_ptr<const CommitSlot> committed;
  buffer::FreeList free_ids;
  std::optional<buffer::PageMap> spare;
  {
    // The free list is copied because the committed state still owns its own. The spare page map
    // is moved out instead, so only one transaction can use it.
    std::lock_guard lock(state_mutex_);
    committed = state_.committed;
    free_ids = state_.free_ids;
    spare = std::move(state_.spare_dirty_map);
    state_.spare_dirty_map.reset();
  }
  std::unique_ptr<WriteTxn> txn;
  try {
    txn = std::make_unique<WriteTxn>(*this, buffer::PageAllocator(std::move(free_ids), committed->high_water_mark),
                                     TableState::for_tree(committed->root_page, committed->tree_depth,
                                                          committed->entry_count),
                                     *id);
    // Clearing the spare map lets its storage be used again for this transaction's pages. Only
    // when there is no spare is room for 28 pages reserved.
    if (spare) {
      spare->clear();
      txn->pages = std::move(*spare);
    } else {
      txn->pages.reserve(28);
    }
  } catch (const std::bad_alloc&) {
    release_writer();
    return fail(page::out_of_memory_error());
  }
  txn->manager = shared_from_this();
  txn->committed = std::move(committed);
  return txn;
}

// The requirement is only ever raised here: a header without the flag leaves an earlier true value
// in place.
DbResult<bool> TxnManager::set_v1_header_flag() {
  auto r = io::read_file_header(*io_, mac_key_.span());
  if (!r) return r;
  if (*r) v1_required_.store(true);
  return r;
}

// This is stricter than open, which accepts one usable slot: here both must be V1 with a valid
// checksum and tag. The requirement is switched on only after both have passed, so a failure
// changes nothing.
DbStatus TxnManager::verify_v1_slots() {
  io::SlotImage img[2];
  for (int i = 0; i < 2; ++i) {
    if (auto r = io_->read_at(io::kSlotOffsets[i], img[i]); !r) return r;
  }
  for (int i = 0; i < 2; ++i) {
    const CommitSlot s = CommitSlot::decode(img[i]);
    if (s.format != SlotFormat::V1 || !slot_usable(s, true, mac_key_.span())) {
      return fail(DbError::database_corrupted());
    }
  }
  v1_required_.store(true);
  return {};
}

PageRef TxnManager::pooled_page(PageId id) {
  std::lock_guard lock(pool_mutex_);
  return pool_.get(id);
}

// The pool lock is released before the read, so slow I/O does not block other lookups. Two threads
// that miss the same page may therefore both load it.
DbResult<PageRef> TxnManager::fetch_page(PageId id) {
  {
    std::lock_guard lock(pool_mutex_);
    PageRef hit = pool_.get(id);
    if (hit) return hit;
  }
  return load_page(id);
}

// The page is decrypted but not compared with its expected digest; callers in this class run
// verify_loaded on the result.
DbResult<PageRef> TxnManager::read_unpooled_page(PageId id) { return buffer::fetch_page(*io_, id, cipher_); }

DbStatus TxnManager::read_unpooled_pages(PageId first, std::span<PageRef> out) {
  return buffer::fetch_page_run(*io_, first, out, cipher_);
}

// Counts the pages from `first` that are missing from the pool, up to `limit`. If 10 and 11 are
// missing and 12 is pooled, the answer for 10 is 2. It is only a hint, since the pool can change
// once the lock is released.
std::size_t TxnManager::unpooled_run(PageId first, std::size_t limit) {
  std::lock_guard lock(pool_mutex_);
  std::size_t n = 0;
  while (n < limit && first + n < core::kNoPage && !pool_.contains(static_cast<PageId>(first + n))) ++n;
  return n;
}

DbResult<PageRef> TxnManager::load_page(PageId id) {
  auto loaded = read_unpooled_page(id);
  if (!loaded) return loaded;
  // Verification must come before the insert, because fetch_page returns a pooled page without
  // checking it again.
  if (auto r = verify_loaded(id, loaded->body()); !r) return fail(r.error());
  std::lock_guard lock(pool_mutex_);
  // The caller is the page's one use so far: a leaf read once (a point read,
  // a scan) is the first to go unless it is read again before the hand comes
  // round, so leaves read once do not push out the branches every descent
  // needs. Branch pages start as used whatever this says.
  if (auto r = pool_.insert(id, *loaded, /*visited=*/false); !r) return fail(r.error());
  return loaded;
}

// There is no status to return: a page that could not be read, verified or pooled is left as an
// empty reference in `out`, and the caller must test each one.
void TxnManager::load_page_run(PageId first, std::span<PageRef> out) {
  if (!read_unpooled_pages(first, out)) {
    // Rare: each page again on its own, so a failure stays with its page.
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].reset();
      auto pg = load_page(first + static_cast<PageId>(i));
      if (pg) out[i] = std::move(*pg);
    }
    return;
  }
  // The whole run is verified before the pool lock is taken, which keeps hashing outside it and
  // needs only one lock for all inserts.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!verify_loaded(first + static_cast<PageId>(i), out[i].body())) out[i].reset();
  }
  std::lock_guard lock(pool_mutex_);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // As load_page: read once so far, so not marked used.
    if (out[i] && !pool_.insert(first + static_cast<PageId>(i), out[i], /*visited=*/false)) out[i].reset();
  }
}

// A page must carry its own id and must not be newer than the snapshot. For a snapshot at 7, a
// page written by 7 or earlier passes, while one stamped 8 was rewritten later and is reported as
// corruption.
DbResult<PageRef> TxnManager::check_snapshot_page(PageRef page, PageId id, TxnId txn_id) const {
  if (Page::page_id(page.body()) != id || Page::txn_id(page.body()) > txn_id) {
    return fail(DbError::database_corrupted());
  }
  return page;
}

// Unlike fetch_page, a miss is not added to the pool, so this call does not push out pages that
// others use. The bound and the transaction id are read under one lock so that they belong to the
// same commit.
DbResult<PageRef> TxnManager::fetch_committed_page(PageId id) {
  std::uint32_t hwm;
  TxnId txn_id;
  {
    std::lock_guard lock(state_mutex_);
    hwm = state_.committed->high_water_mark;
    txn_id = state_.committed->txn_id;
  }
  if (id >= hwm) return fail(DbError::page_out_of_bounds(id));
  PageRef hit = pooled_page(id);
  if (hit) return check_snapshot_page(std::move(hit), id, txn_id);
  auto loaded = read_unpooled_page(id);
  if (!loaded) return loaded;
  if (auto r = verify_loaded(id, loaded->body()); !r) return fail(r.error());
  return check_snapshot_page(std::move(*loaded), id, txn_id);
}

// Walks the tree depth first with an explicit stack, so a deep or damaged tree cannot exhaust the
// call stack. Entries do not arrive in key order: children A, B and right child R are visited as
// R, B, A. An error from `fn` ends the walk and is returned.
DbStatus TxnManager::walk_catalog(const CommitSlot& committed, const core::CancelToken* cancel,
                                  const std::function<DbStatus(std::string, const page::LeafEntry&)>& fn) {
  if (committed.catalog_root == core::kNoPage) return {};
  std::vector<PageId> stack{committed.catalog_root};
  PageBitmap visited;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    // In a sound tree each page has one parent. Meeting a page twice means a cycle or a shared
    // child, and without this test a cycle would loop forever.
    if (!visited.insert(id)) return fail(DbError::database_corrupted());
    if (id >= committed.high_water_mark) return fail(DbError::page_out_of_bounds(id));
    auto pg = fetch_page(id);
    if (!pg) return fail(pg.error());
    auto checked = check_snapshot_page(std::move(*pg), id, committed.txn_id);
    if (!checked) return fail(checked.error());
    const std::uint8_t* b = checked->body();
    const std::uint16_t t = Page::page_type(b);
    const std::size_t n = Page::cell_count(b);
    if (t == static_cast<std::uint16_t>(PageType::Branch)) {
      for (std::size_t i = 0; i < n; ++i) stack.push_back(branch_node::child_at(b, i));
      if (Page::right_child(b) != core::kNoPage) stack.push_back(Page::right_child(b));
    } else if (t == static_cast<std::uint16_t>(PageType::Leaf)) {
      for (std::size_t i = 0; i < n; ++i) {
        // Cancellation is tested for each leaf cell, so it also takes effect within a page.
        if (core::cancelled(cancel)) return fail(DbError::interrupted());
        auto e = leaf_node::read_cell(b, i);
        if (!e) return fail(DbError::database_corrupted());
        // A tombstone marks a deleted name, so it must neither be listed nor count as a collision.
        if (e->value_type == page::ValueType::Tombstone) continue;
        std::string name(reinterpret_cast<const char*>(e->key.data()), e->key.size());
        if (auto r = fn(std::move(name), *e); !r) return r;
      }
    } else {
      return fail(DbError::invalid_page_type(t, id));
    }
  }
  return {};
}

// A descriptor must be stored inline and must decode; any other live entry is treated as
// corruption and not skipped.
DbResult<NamedTableInfo> TxnManager::catalog_entry_info(std::string name, const page::LeafEntry& entry) {
  auto d = entry.value_type == page::ValueType::Inline ? decode_descriptor(entry.value) : std::nullopt;
  if (!d) return fail(DbError::database_corrupted());
  return NamedTableInfo{std::move(name), d->entry_count, d->root, d->depth};
}

// Walks the whole committed catalog and records every hash two names share.
// `listing`, when given, also receives every live entry (walk order).
DbStatus TxnManager::build_collision_index_locked(const core::CancelToken* cancel,
                                                  std::vector<NamedTableInfo>* listing) {
  // A registered snapshot keeps the catalog pages from being reused while
  // they are read, even when a writer commits meanwhile.
  ReadTxn snap = begin_read();
  // `first` remembers the first name seen for each hash, and `pairs` gets an entry only when a
  // second, different name has the same hash. A third such name adds nothing, as one pair is
  // enough to refuse the hash.
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> pairs;
  std::unordered_map<std::uint32_t, std::string> first;
  auto r = walk_catalog(snap.committed(), cancel, [&](std::string name, const page::LeafEntry& e) -> DbStatus {
    if (listing != nullptr) {
      auto info = catalog_entry_info(name, e);
      if (!info) return fail(info.error());
      listing->push_back(std::move(*info));
    }
    const std::uint32_t h = crypto::table_name_hash(name);
    auto [it, fresh] = first.emplace(h, name);
    if (!fresh && it->second != name && !pairs.contains(h)) pairs.emplace(h, std::pair(it->second, std::move(name)));
    return {};
  });
  if (!r) return r;
  // The index is replaced only after a complete walk, and the flag is set last. A cancelled or
  // failed walk leaves the flag false, so the next call builds again, and a thread that sees true
  // also sees the finished map.
  collision_index_ = std::move(pairs);
  collision_built_.store(true, std::memory_order_release);
  return {};
}

DbStatus TxnManager::check_named_table_collision(std::string_view name, const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return fail(DbError::interrupted());
  if (!collision_built_.load(std::memory_order_acquire)) {
    std::lock_guard lock(collision_index_lock_);
    // The second test is needed because another thread may have built the index while this one
    // waited for the lock.
    if (!collision_built_.load(std::memory_order_acquire)) {
      if (auto r = build_collision_index_locked(cancel, nullptr); !r) return r;
    }
  }
  if (collision_index_.empty()) return {};
  const std::uint32_t h = crypto::table_name_hash(name);
  auto it = collision_index_.find(h);
  if (it == collision_index_.end()) return {};
  // Reports the name that is not the one asked for. With the pair (a, b), asking for a names b,
  // and asking for a third name c with the same hash names a.
  const std::string& other = it->second.first == name ? it->second.second : it->second.first;
  return fail(DbError::named_table_hash_collision(h, lossy_name(name), lossy_name(other)));
}

// If the collision index is missing, one walk fills both the index and the listing. A later call,
// or one that lost the race to build it, walks the catalog for the listing alone.
DbResult<std::vector<NamedTableInfo>> TxnManager::scan_named_tables() {
  std::vector<NamedTableInfo> out;
  if (!collision_built_.load(std::memory_order_acquire)) {
    std::lock_guard lock(collision_index_lock_);
    if (!collision_built_.load(std::memory_order_acquire)) {
      if (auto r = build_collision_index_locked(nullptr, &out); !r) return fail(r.error());
      return out;
    }
  }
  // The index exists: a plain walk of the catalog of a snapshot.
  ReadTxn snap = begin_read();
  auto r = walk_catalog(snap.committed(), nullptr, [&](std::string name, const page::LeafEntry& e) -> DbStatus {
    auto info = catalog_entry_info(std::move(name), e);
    if (!info) return fail(info.error());
    out.push_back(std::move(*info));
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

// Turns arbitrary bytes into valid UTF-8 for messages. Valid sequences are copied unchanged, and
// each byte that does not start one becomes U+FFFD, so the result can be longer than the input.
std::string lossy_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xE2 shifted right by 4 is 14, so 3 bytes. A
    // continuation byte or any other invalid start gives 0.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the payload bits of the first byte: 0x1F for 2 bytes, 0x0F for 3 and 0x07
      // for 4. Each continuation byte then adds 6 bits.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
      // Refuses overlong forms, surrogates and values above 0x10FFFF. The bytes C0 80 decode to 0,
      // which is below 0x80, so they are not accepted as a 2-byte character.
      const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a valid character right after a bad byte is kept. A cut-off
      // E2 82 at the end gives two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace quorvel::txn
