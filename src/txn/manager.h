#pragma once
// The transaction manager: the one owner of an open database file below the
// database handle. It holds the page I/O backend, the page cipher, the page
// pool, the committed state every reader and the writer start from, the
// table of live readers and the gate that admits one writer at a time.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/page_map.h"
#include "buffer/sieve.h"
#include "core/cancel.h"
#include "core/db_error.h"
#include "crypto/page_cipher.h"
#include "page/leaf_node.h"
#include "crypto/secure.h"
#include "io/file_header.h"
#include "io/page_io.h"
#include "page/digest.h"
#include "txn/catalog.h"
#include "txn/derived_cache.h"
#include "txn/digest_map.h"
#include "txn/page_executor.h"
#include "txn/read_txn.h"

namespace quorvel::txn {

class WriteTxn;
class PendingFreeIndex;

enum class SyncMode : std::uint8_t { Full = 0, Normal = 1, Off = 2 };

// Parses the open option "sync_mode" ("full|normal|off").
std::optional<SyncMode> parse_sync_mode(std::string_view text) noexcept;

// Process-wide unique manager ids, from 1.
std::uint64_t next_manager_id();

class TxnManager final : public buffer::CommittedPageFetcher, public std::enable_shared_from_this<TxnManager> {
 public:
  using KeySpan = crypto::KeySpan;

  // Opens an existing file. On failure the backend is released before the error returns.
  static DbResult<std::shared_ptr<TxnManager>> open(std::unique_ptr<io::PageIo> io, KeySpan enc_key, KeySpan mac_key,
                                                    std::uint32_t page_mac_context, std::uint64_t cache_size,
                                                    SyncMode sync_mode, bool keyfile_requires_v1);
  // Turns an empty, locked file into a one-page database.
  static DbResult<std::shared_ptr<TxnManager>> create(std::unique_ptr<io::PageIo> io, KeySpan enc_key,
                                                      KeySpan mac_key, std::uint32_t page_mac_context,
                                                      std::uint64_t file_id, std::span<const std::uint8_t, 32> key_check,
                                                      std::uint64_t cache_size, SyncMode sync_mode);

  ~TxnManager();
  TxnManager(const TxnManager&) = delete;
  TxnManager& operator=(const TxnManager&) = delete;

  // A copy of the committed slot (named tables included).
  io::CommitSlot committed_state() const;
  std::shared_ptr<const io::CommitSlot> committed_slot() const;

  ReadTxn begin_read();
  // Null (and no error) when an expected generation was given and differs.
  DbResult<std::unique_ptr<WriteTxn>> begin_write(std::optional<std::uint64_t> expected_generation = std::nullopt);

  DbResult<bool> set_v1_header_flag();
  DbStatus verify_v1_slots();

  // Pages: pool, else the file (added to the pool).
  DbResult<PageRef> fetch_page(PageId id);
  DbResult<PageRef> load_page(PageId id);
  // load_page for pages first, first + 1, ... (out.size() of them), read in
  // one run of reads under one key schedule; out[i] is empty where page i
  // could not be loaded (its own load_page then names the error).
  void load_page_run(PageId first, std::span<PageRef> out);
  // The page read, authenticated, decrypted and validated from the file.
  // Not added to the pool; the caller verifies it against its parent.
  DbResult<PageRef> read_unpooled_page(PageId id);
  // The same for pages first, first + 1, ... (out.size() of them), read in a
  // few large reads and under one key schedule; stops at the first page that
  // fails with its error, out[i] holding each page before it.
  DbStatus read_unpooled_pages(PageId first, std::span<PageRef> out);
  // A pool hit (marked visited), or an empty reference.
  PageRef pooled_page(PageId id);
  // How many pages in a row from `first` (at most `limit`) the pool does not
  // hold; none is marked visited.
  std::size_t unpooled_run(PageId first, std::size_t limit);
  // Runs `f` on the pool under the pool mutex (short work only, no I/O).
  template <class F>
  void with_pool(F&& f) {
    std::lock_guard lock(pool_mutex_);
    f(pool_);
  }
  // The writer's fetch: bounded by the committed state, never added to the pool.
  DbResult<PageRef> fetch_committed_page(PageId id) override;

  // Named tables.
  DbStatus check_named_table_collision(std::string_view name, const core::CancelToken* cancel);
  DbResult<std::vector<NamedTableInfo>> scan_named_tables();

  // Writes a compacted, verified copy of the committed state into `dest`.
  DbStatus compact_into(io::PageIo& dest);

  // Writes pages of the live write transaction before its commit: each
  // checksummed body encrypted to its id, which no committed state uses, so
  // a crash before the commit's slot leaves them unreferenced.
  DbStatus write_pages_early(std::span<const PageId> ids, std::span<const PageRef> pages);
  // Overwrites with zeros pages an abandoned transaction wrote early (for
  // secure delete; called before its writer flag is released).
  DbStatus scrub_early_pages(std::span<const PageId> ids);
  // The manager's half of a commit (called by WriteTxn::commit).
  DbResult<std::uint64_t> commit(WriteTxn& txn, PageId catalog_root, const std::unordered_set<std::uint32_t>& written);

  // Claim and release of the single-writer flag (writers, compaction,
  // integrity check, backup).
  bool try_claim_writer() noexcept {
    bool expected = false;
    return writer_active_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void release_writer() noexcept { writer_active_.exchange(false, std::memory_order_acq_rel); }
  bool writer_active() const noexcept { return writer_active_.load(std::memory_order_acquire); }

  std::uint64_t manager_id() const noexcept { return manager_id_; }
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  TxnId next_txn_id() const noexcept { return next_txn_id_.load(std::memory_order_acquire); }
  // Takes an id from the shared counter (writers and savepoints).
  DbResult<TxnId> take_txn_id() noexcept;
  bool reopen_required() const noexcept { return reopen_required_.load(std::memory_order_acquire); }
  bool v1_required() const noexcept { return v1_required_.load(std::memory_order_acquire); }
  bool secure_delete() const noexcept { return secure_delete_.load(std::memory_order_acquire); }
  void set_secure_delete(bool on) noexcept { secure_delete_.store(on, std::memory_order_release); }
  SyncMode sync_mode() const noexcept { return sync_mode_; }
  // Digests, checksums and encryption of a commit's pages run through it
  // (unset: on the committing thread). Set before transactions start; the
  // written pages do not depend on it.
  void set_page_executor(PageBatchExecutor executor) { page_executor_ = std::move(executor); }
  const PageBatchExecutor* page_executor() const noexcept { return page_executor_ ? &page_executor_ : nullptr; }
  // Snapshot scans load the leaves ahead of their cursor through it (unset:
  // read-ahead falls back to batches on the executor above). Set it, too,
  // before transactions start.
  void set_page_tasks(PageTaskRunner tasks) { page_tasks_ = std::move(tasks); }
  const PageTaskRunner* page_tasks() const noexcept { return page_tasks_ ? &page_tasks_ : nullptr; }
  std::uint32_t page_mac_context() const noexcept { return page_mac_context_; }
  std::uint64_t active_slot() const;
  std::uint64_t file_len() const;
  // The txn id of the oldest committed state some snapshot still sees;
  // the largest u64 when there is none.
  TxnId oldest_reader() const;
  // Snapshot count registered under one committed txn id.
  std::uint64_t reader_count(TxnId id) const;
  bool collision_index_built() const noexcept { return collision_built_.load(std::memory_order_acquire); }
  std::size_t pool_len() const;
  // The pool's capacity in pages (the `cache_size` it was opened with).
  std::size_t cache_capacity() const noexcept { return pool_.capacity(); }
  bool pool_contains(PageId id) const;
  // Decoded forms of committed pages, kept beside the pool and bounded like
  // it (see DerivedPageCache); a commit empties it.
  DerivedPageCache& derived_pages() noexcept { return derived_pages_; }

  io::PageIo& io() noexcept { return *io_; }
  const crypto::PageCipher& cipher() const noexcept { return cipher_; }
  KeySpan mac_key() const noexcept { return mac_key_.span(); }
  KeySpan enc_key() const noexcept { return enc_key_.span(); }

  // Ends a snapshot (called by ~ReadTxn).
  void unregister_reader(TxnId id) noexcept;
  // Counts one more snapshot of a commit a live snapshot already holds
  // (ReadTxn::sibling); ~ReadTxn ends it as any other.
  void register_reader(TxnId id) noexcept;

  // Holds a page read from the file to the digest its verified parent (or
  // the slot) commits to; a branch with a digest then has its children's
  // digests checked against it and remembered for their own reads, unless
  // `check_children` is false (the caller then checks the branch again
  // before it reads any of them).
  DbStatus verify_loaded(PageId id, const std::uint8_t* body, bool check_children = true);
  // Fails when a digest read for `id` differs from the one remembered.
  DbStatus check_expected_digest(PageId id, const page::MerkleDigest& digest) const;
  // A named table's root as its catalog descriptor names it (scheme 2): the
  // root's digest must begin with the descriptor's prefix, and is then held
  // for the root's later reads. A zero prefix records nothing.
  DbStatus check_table_root(PageId root, const RootDigestPrefix& prefix);
  // Learns the root digests a scheme-2 slot anchors. When they do not hash to
  // its Merkle root, or one cannot be read, every root is marked so that its
  // reads fail (the handle still opens, so the integrity check can run).
  void anchor_roots(const io::CommitSlot& slot);
  // The same check against a digest already in hand (a recomputed one).
  DbStatus check_table_root_digest(PageId root, const RootDigestPrefix& prefix, const page::MerkleDigest& digest) const;
  // A leaf with a digest: its overflow heads' payload digests, proven by
  // recomputing the leaf's, are held for the heads' reads.
  DbStatus learn_overflow_heads(PageId id, const std::uint8_t* body, const page::MerkleDigest& own);
  struct ChildLoad;
  static void load_child(io::PageIo& io, const crypto::PageCipher& cipher, ChildLoad& child);
  // The child's digest from its header alone (pool copy, else the file's
  // first bytes decrypted, its tag not checked); false when it cannot be read.
  static bool read_child_digest(io::PageIo& io, const crypto::PageCipher& cipher, ChildLoad& child);
  // Reads every page of the tree under `root` through the verified fetch.
  DbStatus verify_tree(PageId root);
  // The digest remembered for a page (none when no verified parent named it).
  std::optional<page::MerkleDigest> expected_digest(PageId id) const;

  // The digests remembered for pages take at most this many bytes (about
  // 28 per page reached). Beyond it they are all forgotten, with the pool,
  // at the next moment no snapshot, writer or page check is live, and reads
  // learn them again from the roots down. The default holds those of a
  // database of about 9 GiB.
  static constexpr std::size_t kDefaultDigestBudget = std::size_t{32} << 20;
  void set_digest_budget(std::size_t bytes);
  std::size_t digest_budget() const;
  struct DigestCheckStats {
    std::uint64_t branches_from_known = 0;  // branch checks answered from remembered digests
    std::uint64_t branches_by_reading = 0;  // branch checks that read their children
    std::uint64_t children_read = 0;        // child pages read from the file for those
    std::uint64_t map_resets = 0;           // times the digests were forgotten over the budget
    std::size_t digests_held = 0;
    std::size_t map_bytes = 0;
  };
  DigestCheckStats digest_check_stats() const;

 private:
  friend class ReadTxn;
  struct PrivateTag {};

 public:
  TxnManager(PrivateTag, std::unique_ptr<io::PageIo> io, KeySpan enc_key, KeySpan mac_key,
             std::uint32_t page_mac_context, std::uint64_t cache_size, SyncMode sync_mode);

 private:
  struct ManagerState {
    std::shared_ptr<const io::CommitSlot> committed;
    std::shared_ptr<DescriptorCache> descriptor_cache;
    std::uint64_t active_slot = 0;
    std::uint64_t file_len = 0;
    std::map<TxnId, std::uint64_t> readers;
    buffer::FreeList free_ids;
    std::unique_ptr<PendingFreeIndex> pending_free_cache;
    std::optional<std::pair<TxnId, TxnId>> scrub_carry;
    std::optional<buffer::PageMap> spare_dirty_map;
    std::uint8_t header_flags = 0;
  };

  DbResult<PageRef> check_snapshot_page(PageRef page, PageId id, TxnId txn_id) const;
  DbStatus build_collision_index_locked(const core::CancelToken* cancel, std::vector<NamedTableInfo>* listing);
  // Walks every page of the catalog tree of `committed` (read through a live
  // snapshot of it) and hands each live entry to `fn`.
  DbStatus walk_catalog(const io::CommitSlot& committed, const core::CancelToken* cancel,
                        const std::function<DbStatus(std::string name, const page::LeafEntry& entry)>& fn);
  // The named table an entry describes; DatabaseCorrupted for a bad descriptor.
  static DbResult<NamedTableInfo> catalog_entry_info(std::string name, const page::LeafEntry& entry);
  TxnId oldest_reader_locked() const;
  // After a commit's pages are written: written ids forget what they were,
  // written branches name their children's digests, the roots take the
  // digests the slot vouches for. Called under the pool mutex.
  void record_commit_digests_locked(const buffer::PageMap& pages, std::span<const PageId> written,
                                    std::span<const PageId> overflow_heads,
                                    const std::unordered_map<PageId, page::MerkleDigest>& fetched,
                                    std::span<const std::pair<PageId, page::MerkleDigest>> roots);

  crypto::Key32 enc_key_;
  crypto::Key32 mac_key_;
  crypto::PageCipher cipher_;
  std::mutex commit_buffer_mutex_;
  std::vector<std::uint8_t> commit_buffer_;
  PageBatchExecutor page_executor_;
  PageTaskRunner page_tasks_;
  std::unique_ptr<io::PageIo> io_;
  std::uint64_t manager_id_;
  mutable std::mutex pool_mutex_;
  buffer::SieveCache pool_;
  DerivedPageCache derived_pages_;
  // Non-zero digests the committed trees require of pages not read yet or
  // evicted, keyed by page id (ids are not reused while a snapshot can
  // reach them). Under the pool mutex.
  DigestMap expected_digests_;
  // Branch pages verified from their children's digests: page id -> the
  // verified body's checksum. Under the pool mutex.
  buffer::PageIdMap<std::uint64_t> verified_branches_;
  std::size_t digest_budget_ = kDefaultDigestBudget;
  std::atomic<std::uint64_t> branches_from_known_{0};
  std::atomic<std::uint64_t> branches_by_reading_{0};
  std::atomic<std::uint64_t> children_read_{0};
  std::atomic<std::uint64_t> digest_map_resets_{0};
  // Forgets every remembered digest but the roots' when the map is over its
  // budget and nothing that could hold a page checked against them is live.
  void forget_digests_over_budget();
  std::atomic<bool> digests_over_budget_{false};
  // Remembers a digest, noting when the map has grown over its budget.
  // False when memory ran out (nothing remembered). Under the pool mutex.
  bool remember_digest_locked(PageId id, const page::MerkleDigest& d);
  std::atomic<TxnId> next_txn_id_{1};
  std::atomic<std::uint64_t> generation_{0};

  // name hash -> (first name, second name) of every hash two catalog names share.
  std::mutex collision_index_lock_;
  std::atomic<bool> collision_built_{false};
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> collision_index_;

  mutable std::mutex state_mutex_;
  ManagerState state_;

  std::uint32_t page_mac_context_;
  std::atomic<bool> writer_active_{false};
  std::atomic<bool> reopen_required_{false};
  std::atomic<bool> v1_required_{false};
  std::atomic<bool> secure_delete_{false};
  SyncMode sync_mode_;

};

}  // namespace quorvel::txn
