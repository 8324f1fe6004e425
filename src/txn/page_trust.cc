// Reads hold every page taken from the file to its place in the Merkle tree:
// a page must carry the digest its parent's digest was computed from, so an
// older authentic image put back at a page's position is an error, not data.
// A branch's digest covers its children's digests only, so checking it reads
// each child's digest once; they are remembered until the id is rewritten.
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "txn/manager.h"
#include "txn/merkle.h"

namespace quorvel::txn {

using core::DbError;
using core::fail;
using page::Page;
using page::PageType;

namespace {

// Marks a root that could not be checked against its slot; no page has it.
constexpr MerkleDigest kUnanchored = [] {
  MerkleDigest d{};
  for (auto& b : d) b = 0xFF;
  return d;
}();

enum class Distrust : std::uint8_t { StalePage, StaleChildren };

DbError untrusted(std::string text) { return DbError::io_message(core::IoErrorKind::InvalidData, std::move(text)); }

DbError distrusted(Distrust why, PageId id) {
  const std::string p = core::page_id_text(id);
  if (why == Distrust::StalePage) {
    return untrusted(fmt::format("{} does not match the Merkle digest its parent records: an older image of the page "
                                 "was put back or the file was altered",
                                 p));
  }
  return untrusted(fmt::format(
      "the children of {} do not match its Merkle digest: one of them is an older image or the file was altered", p));
}

// The slot's Merkle root covers all the roots' digests in one hash, so a
// mismatch cannot tell which root disagrees: the error names none, as the
// root being read when it surfaces is as likely an intact one.
DbError unanchored_roots() {
  return untrusted(
      "the tree roots cannot be trusted: they do not match the Merkle root the commit slot records (an older image "
      "of a root page was put back, or a root page is damaged)");
}

DbError digest_mismatch(PageId id, const MerkleDigest& expected) {
  return expected == kUnanchored ? unanchored_roots() : distrusted(Distrust::StalePage, id);
}

}  // namespace

// One child of a branch being checked: its stored digest, from the pool's
// copy or from the file (its header alone, or, to name a failure, the whole
// page read, authenticated, decrypted, checksummed and held to the digest
// already required of it, if any).
struct TxnManager::ChildLoad {
  PageId id = core::kNoPage;
  PageRef pooled;
  std::optional<MerkleDigest> expected;
  MerkleDigest digest{};
  std::optional<DbError> error;
};

void TxnManager::load_child(io::PageIo& io, const crypto::PageCipher& cipher, ChildLoad& c) {
  if (c.pooled) {
    c.digest = page_digest_field(c.pooled.body());
    c.pooled.reset();
    return;
  }
  std::array<std::uint8_t, crypto::kStoredPageSize> stored;
  if (auto r = io.read_page(page::page_file_offset(c.id), stored); !r) {
    c.error = r.error();
    return;
  }
  PageRef body = PageRef::allocate_uninitialized();
  if (!body) {
    c.error = page::out_of_memory_error();
    return;
  }
  std::uint8_t* b = body.mutable_body();
  if (auto r = cipher.decrypt_page(c.id, crypto::StoredPageSpan(stored.data(), crypto::kStoredPageSize),
                                   std::span<std::uint8_t, crypto::kPageBodySize>(b, crypto::kPageBodySize));
      !r) {
    c.error = r.error();
    return;
  }
  if (Page::compute_checksum(b) != Page::checksum(b)) {
    c.error = DbError::checksum_mismatch(c.id);
    return;
  }
  c.digest = page_digest_field(b);
  if (c.expected && *c.expected != c.digest) {
    c.error = digest_mismatch(c.id, *c.expected);
    return;
  }
}

bool TxnManager::read_child_digest(io::PageIo& io, const crypto::PageCipher& cipher, ChildLoad& c) {
  if (c.pooled) {
    c.digest = page_digest_field(c.pooled.body());
    return true;
  }
  std::array<std::uint8_t, crypto::kPageIvSize + page::kHeaderSize> head;
  if (!io.read_at(page::page_file_offset(c.id), head)) return false;
  std::array<std::uint8_t, page::kHeaderSize> header;
  cipher.decrypt_body_prefix_unchecked(head, header);
  c.digest = page_digest_field(header.data());
  return true;
}

DbStatus TxnManager::check_expected_digest(PageId id, const MerkleDigest& digest) const {
  std::lock_guard lock(pool_mutex_);
  const MerkleDigest* want = expected_digests_.find(id);
  if (want == nullptr || *want == digest) return {};
  return fail(digest_mismatch(id, *want));
}

void TxnManager::anchor_roots(const io::CommitSlot& slot) {
  auto roots = read_anchored_roots(*this, slot);
  const bool sound = roots && roots->anchor() == slot.merkle_root;
  std::lock_guard lock(pool_mutex_);
  if (sound) {
    for (const auto& [root, d] : roots->roots) {
      if (root != core::kNoPage && !digest_is_zero(d)) remember_digest_locked(root, d);
    }
    return;
  }
  for (PageId root : anchored_root_ids(slot)) {
    if (root != core::kNoPage) remember_digest_locked(root, kUnanchored);
  }
}

std::optional<MerkleDigest> TxnManager::expected_digest(PageId id) const {
  std::lock_guard lock(pool_mutex_);
  const MerkleDigest* d = expected_digests_.find(id);
  if (d == nullptr) return std::nullopt;
  return *d;
}

DbStatus TxnManager::verify_loaded(PageId id, const std::uint8_t* body, bool check_children) {
  const MerkleDigest own = page_digest_field(body);
  if (auto r = check_expected_digest(id, own); !r) return r;
  if (digest_is_zero(own)) return {};
  if (Page::is_type(body, PageType::Leaf)) return learn_overflow_heads(id, body, own);
  if (!Page::is_type(body, PageType::Branch) || !check_children) return {};

  // A body already verified at this id, known by its checksum (checked at
  // load), needs no new check while the children's digests it was verified
  // from are remembered: both are forgotten together, and when the id is
  // written again.
  const std::uint64_t sum = Page::checksum(body);
  {
    std::lock_guard lock(pool_mutex_);
    if (const std::uint64_t* v = verified_branches_.find(id); v != nullptr && *v == sum) {
      branches_from_known_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  }
  const std::size_t n = Page::cell_count(body);
  std::vector<ChildLoad> children;
  children.reserve(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    const PageId c = page::branch_node::child_at(body, i);
    if (i == n && c == core::kNoPage) break;
    children.emplace_back().id = c;
  }
  // A child's remembered digest was proven by a verified parent of this
  // committed state (or read from a verified child), and a page id is not
  // reused while a snapshot can reach it: when every child has one, they
  // verify this page without reading any child. A replayed older child is
  // still refused when it is read, against the same remembered digest.
  {
    std::lock_guard lock(pool_mutex_);
    crypto::Blake3Hasher h;
    bool all_known = true;
    for (const ChildLoad& c : children) {
      const MerkleDigest* d = expected_digests_.find(c.id);
      if (d == nullptr || *d == kUnanchored) {
        all_known = false;
        break;
      }
      h.update(d->data(), d->size());
    }
    if (all_known && page::finish_digest(h) == own) {
      branches_from_known_.fetch_add(1, std::memory_order_relaxed);
      verified_branches_.insert_or_assign(id, sum);
      return {};
    }
  }
  // Otherwise each child's digest is read: what the pool already holds and
  // the digests already required come in one lock hold, so the parallel
  // reads below take no lock.
  branches_by_reading_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(pool_mutex_);
    for (ChildLoad& c : children) {
      c.pooled = pool_.get(c.id);
      if (c.pooled) continue;
      if (const MerkleDigest* d = expected_digests_.find(c.id)) c.expected = *d;
      children_read_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Once the children's digests are proven by this page.
  auto remember_children = [&]() -> DbStatus {
    std::lock_guard lock(pool_mutex_);
    verified_branches_.insert_or_assign(id, sum);
    for (const ChildLoad& c : children) {
      if (!remember_digest_locked(c.id, c.digest)) return fail(page::out_of_memory_error());
    }
    return {};
  };
  // First each child's header alone, its tag not checked: the digests it
  // gives are proven by this page's own, authenticated digest, which they
  // must hash to, and a child is authenticated in full when it is read for
  // its contents (against the digest remembered here), so a child altered or
  // put back from an older image is still refused then. The check so reads
  // and holds no child bodies, and a scan decrypts each page once.
  {
    // The file is told which children's pages are about to be read, in
    // runs of nearby ids (a branch's children mostly lie side by side):
    // pages the page cache lacks then come in a few large reads started at
    // once, not one small read per child in turn.
    constexpr PageId kGap = 8;  // pages between two children read through
    std::vector<PageId> wanted;
    wanted.reserve(children.size());
    for (const ChildLoad& c : children)
      if (!c.pooled) wanted.push_back(c.id);
    std::sort(wanted.begin(), wanted.end());
    for (std::size_t i = 0; i < wanted.size();) {
      std::size_t j = i + 1;
      while (j < wanted.size() && wanted[j] - wanted[j - 1] <= kGap) ++j;
      io_->will_need(page::page_file_offset(wanted[i]),
                     static_cast<std::uint64_t>(wanted[j - 1] - wanted[i] + 1) * page::kStoredPageSize);
      i = j;
    }
    std::vector<std::uint8_t> read(children.size(), 0);
    run_page_batch(page_executor(), children.size(),
                   [&](std::size_t i) { read[i] = read_child_digest(*io_, cipher_, children[i]) ? 1 : 0; });
    crypto::Blake3Hasher fast;
    bool sound = true;
    for (std::size_t i = 0; i < children.size() && sound; ++i) {
      const ChildLoad& c = children[i];
      sound = read[i] != 0 && !digest_is_zero(c.digest) && (!c.expected || *c.expected == c.digest);
      fast.update(c.digest.data(), c.digest.size());
    }
    if (sound && page::finish_digest(fast) == own) return remember_children();
  }
  // Something does not match: each child is read and authenticated in full,
  // so the failure is named exactly (the page that fails to authenticate or
  // to match its remembered digest, else the children as a whole). The reads
  // run in parallel; the first failure in child order is the one reported.
  run_page_batch(page_executor(), children.size(), [&](std::size_t i) { load_child(*io_, cipher_, children[i]); });
  crypto::Blake3Hasher h;
  for (ChildLoad& c : children) {
    if (c.error) return fail(std::move(*c.error));
    if (digest_is_zero(c.digest)) return fail(distrusted(Distrust::StaleChildren, id));
    h.update(c.digest.data(), c.digest.size());
  }
  if (page::finish_digest(h) != own) return fail(distrusted(Distrust::StaleChildren, id));
  return remember_children();
}

DbStatus TxnManager::check_table_root(PageId root, const RootDigestPrefix& prefix) {
  if (std::all_of(prefix.begin(), prefix.end(), [](std::uint8_t b) { return b == 0; })) return {};
  std::optional<MerkleDigest> d = expected_digest(root);
  if (d == kUnanchored) return fail(unanchored_roots());
  if (!d) {
    auto got = load_stored_digest(*this, root);
    if (!got) return fail(got.error());
    d = *got;
  }
  if (auto r = check_table_root_digest(root, prefix, *d); !r) return r;
  std::lock_guard lock(pool_mutex_);
  if (!remember_digest_locked(root, *d)) return fail(page::out_of_memory_error());
  return {};
}

DbStatus TxnManager::check_table_root_digest(PageId root, const RootDigestPrefix& prefix,
                                             const MerkleDigest& digest) const {
  if (std::all_of(prefix.begin(), prefix.end(), [](std::uint8_t b) { return b == 0; })) return {};
  if (std::memcmp(digest.data(), prefix.data(), prefix.size()) != 0) {
    return fail(distrusted(Distrust::StalePage, root));
  }
  return {};
}

DbStatus TxnManager::verify_tree(PageId root) {
  std::vector<PageId> stack{root};
  std::unordered_set<PageId> seen;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) return fail(DbError::database_corrupted());
    auto pg = fetch_page(id);
    if (!pg) return fail(pg.error());
    const std::uint8_t* b = pg->body();
    if (!Page::is_type(b, PageType::Branch)) continue;
    for (std::size_t i = 0; i <= Page::cell_count(b); ++i) {
      const PageId c = page::branch_node::child_at(b, i);
      if (c != core::kNoPage) stack.push_back(c);
    }
  }
  return {};
}

DbStatus TxnManager::learn_overflow_heads(PageId id, const std::uint8_t* body, const MerkleDigest& own) {
  // A leaf's digest covers the payload digests its overflow heads store:
  // recomputing it with them proves them, and each head is then held to its.
  std::vector<std::pair<PageId, MerkleDigest>> heads;
  for (std::size_t i = 0; i < Page::cell_count(body); ++i) {
    auto e = page::leaf_node::read_cell(body, i);
    if (!e) return fail(e.error());
    if (e->value_type == page::ValueType::Overflow && e->value.size() == page::kOverflowRefSize) {
      heads.emplace_back(page::load_u32(e->value.data()), MerkleDigest{});
    }
  }
  if (heads.empty()) return {};
  static const buffer::PageMap kNoPages;
  // The digest pass asks for the heads in cell order, the order gathered.
  std::size_t next = 0;
  StoredDigestSource source = [&](PageId head) -> DbResult<MerkleDigest> {
    // A leaf read again (its pages left the pool) finds its heads' digests
    // proven by its earlier load or by the commit that wrote it.
    auto d = load_known_digest(*this, head);
    if (!d) return d;
    if (next < heads.size() && heads[next].first == head) {
      heads[next++].second = *d;
    } else {
      for (auto& [h, hd] : heads)
        if (h == head) hd = *d;
    }
    return d;
  };
  auto recomputed = leaf_digest(body, kNoPages, source);
  if (!recomputed) return fail(recomputed.error());
  if (*recomputed != own) return fail(distrusted(Distrust::StaleChildren, id));
  std::lock_guard lock(pool_mutex_);
  for (const auto& [h, d] : heads) {
    if (!remember_digest_locked(h, d)) return fail(page::out_of_memory_error());
  }
  return {};
}

DbResult<MerkleDigest> load_known_digest(TxnManager& manager, PageId id) {
  if (std::optional<MerkleDigest> d = manager.expected_digest(id); d && *d != kUnanchored) return *d;
  return load_stored_digest(manager, id);
}

bool TxnManager::remember_digest_locked(PageId id, const MerkleDigest& d) {
  if (!expected_digests_.insert_or_assign(id, d)) return false;
  if (expected_digests_.memory_bytes() > digest_budget_) digests_over_budget_.store(true, std::memory_order_release);
  return true;
}

void TxnManager::set_digest_budget(std::size_t bytes) {
  std::lock_guard lock(pool_mutex_);
  digest_budget_ = bytes;
  digests_over_budget_.store(expected_digests_.memory_bytes() > bytes, std::memory_order_release);
}

std::size_t TxnManager::digest_budget() const {
  std::lock_guard lock(pool_mutex_);
  return digest_budget_;
}

TxnManager::DigestCheckStats TxnManager::digest_check_stats() const {
  DigestCheckStats s;
  s.branches_from_known = branches_from_known_.load(std::memory_order_relaxed);
  s.branches_by_reading = branches_by_reading_.load(std::memory_order_relaxed);
  s.children_read = children_read_.load(std::memory_order_relaxed);
  s.map_resets = digest_map_resets_.load(std::memory_order_relaxed);
  std::lock_guard lock(pool_mutex_);
  s.digests_held = expected_digests_.size();
  s.map_bytes = expected_digests_.memory_bytes();
  return s;
}

void TxnManager::forget_digests_over_budget() {
  // Called by the writer, so no commit, compaction, check or backup holds
  // pages; no snapshot may either, as each page it holds or reaches later
  // was or will be checked against these digests. The state mutex keeps
  // new snapshots out until the pool, which holds pages checked the same
  // way, is emptied too: this is the one place both mutexes are held
  // (state first).
  std::lock_guard state(state_mutex_);
  if (!state_.readers.empty()) return;
  std::vector<std::pair<PageId, MerkleDigest>> roots;
  std::lock_guard lock(pool_mutex_);
  std::vector<PageId> ids = anchored_root_ids(*state_.committed);
  ids.push_back(state_.committed->root_page);
  for (PageId root : ids) {
    if (const MerkleDigest* d = expected_digests_.find(root)) roots.emplace_back(root, *d);
  }
  expected_digests_.clear();
  verified_branches_.clear();
  for (const auto& [root, d] : roots) expected_digests_.insert_or_assign(root, d);
  pool_.clear();
  digests_over_budget_.store(expected_digests_.memory_bytes() > digest_budget_, std::memory_order_release);
  digest_map_resets_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<PageId> written_overflow_heads(const buffer::PageMap& pages, std::span<const PageId> written,
                                           const PageBatchExecutor* executor) {
  // Every cell of every written leaf is read: on many threads, and outside
  // the pool lock the results are recorded under.
  std::vector<std::vector<PageId>> per_page(written.size());
  run_page_batch(executor, written.size(), [&](std::size_t i) {
    const std::uint8_t* b = buffer::page_map_lookup(pages, written[i]);
    if (b == nullptr || page::is_zero_digest(b + page::hdr::kDigest) || !Page::is_type(b, PageType::Leaf)) return;
    for (std::size_t c = 0; c < Page::cell_count(b); ++c) {
      auto e = page::leaf_node::read_cell(b, c);
      if (!e || e->value_type != page::ValueType::Overflow || e->value.size() != page::kOverflowRefSize) continue;
      per_page[i].push_back(page::load_u32(e->value.data()));
    }
  });
  std::vector<PageId> heads;
  for (const auto& p : per_page) heads.insert(heads.end(), p.begin(), p.end());
  return heads;
}

void TxnManager::record_commit_digests_locked(const buffer::PageMap& pages, std::span<const PageId> written,
                                              std::span<const PageId> overflow_heads,
                                              const std::unordered_map<PageId, MerkleDigest>& fetched,
                                              std::span<const std::pair<PageId, MerkleDigest>> roots) {
  for (PageId id : written) {
    expected_digests_.erase(id);
    verified_branches_.erase(id);
  }
  auto digest_of = [&](PageId c) {
    MerkleDigest d{};
    if (const std::uint8_t* cb = buffer::page_map_lookup(pages, c)) {
      d = page_digest_field(cb);
    } else if (auto it = fetched.find(c); it != fetched.end()) {
      d = it->second;
    }
    return d;
  };
  // The pass hashed each head's payload digest into its leaf's.
  for (PageId head : overflow_heads) {
    if (const MerkleDigest d = digest_of(head); !digest_is_zero(d)) remember_digest_locked(head, d);
  }
  for (PageId id : written) {
    const std::uint8_t* b = buffer::page_map_lookup(pages, id);
    if (b == nullptr || page::is_zero_digest(b + page::hdr::kDigest)) continue;
    if (!Page::is_type(b, PageType::Branch)) continue;
    const std::size_t n = Page::cell_count(b);
    for (std::size_t i = 0; i <= n; ++i) {
      const PageId c = page::branch_node::child_at(b, i);
      if (i == n && c == core::kNoPage) break;
      if (const MerkleDigest d = digest_of(c); !digest_is_zero(d)) remember_digest_locked(c, d);
    }
  }
  for (const auto& [root, d] : roots) {
    if (root != core::kNoPage && !digest_is_zero(d)) remember_digest_locked(root, d);
  }
}

}  // namespace quorvel::txn
