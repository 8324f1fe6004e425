// The integrity walk: commit slots, trees, overflow chains, Merkle hashes,
// named tables and the pending-free chain of each slot.
#include "txn/integrity.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "crypto/page_cipher.h"
#include "crypto/xxh64.h"
#include "io/page_io.h"
#include "page/digest.h"
#include "page/page.h"
#include "txn/catalog.h"
#include "txn/merkle.h"

namespace quorvel::txn {

using core::DbError;
using core::fail;
using page::load_u16;
using page::load_u32;
using page::load_u64;

// Compares position by position, so the same entries in another order count as different.
// same_state relies on this when it decides whether the second slot needs its own walk.
bool named_table_entries_equal(std::span<const io::NamedTableEntry> a,
                               std::span<const io::NamedTableEntry> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name_hash != b[i].name_hash || a[i].entry_count != b[i].entry_count ||
        a[i].root_page != b[i].root_page || a[i].depth != b[i].depth)
      return false;
  }
  return true;
}

namespace {

constexpr std::size_t kBodySize = crypto::kPageBodySize;  // 8160
constexpr std::size_t kPageHeader = 64;
// One two-byte pointer per cell: 8096 / 2 = 4048, the count at which the pointer array alone fills
// the body after the header.
constexpr std::size_t kMaxCells = 4048;
constexpr std::size_t kUsable = kBodySize - kPageHeader;  // 8096
constexpr std::uint16_t kBranch = 1, kLeaf = 2, kOverflow = 3, kPendingFree = 4;
// The bytes left in an overflow page after the 64-byte header and a four-byte data length: 8160 -
// 68 = 8092.
constexpr std::uint64_t kOverflowCapacity = 8092;
constexpr std::uint64_t kMaxOverflowLength = 0x40000000;
// Entries take 12 bytes and start at offset 68: (8160 - 68) / 12 = 674, rounded down. A larger
// count would make the entry loop read past the body.
constexpr std::uint32_t kMaxPendingFreeEntries = 674;
// Root page (4 bytes), entry count (8), depth (2) and, from offset 14, the root digest prefix (6).
constexpr std::size_t kDescriptorSize = 20;

using Body = crypto::PageBody;
using BodyPtr = std::unique_ptr<Body>;
using Bytes = std::span<const std::uint8_t>;

// The digest fills bytes 36 to 63, the tail of the 64-byte page header.
Hash28 stored_hash(const std::uint8_t* body) {
  Hash28 h;
  std::memcpy(h.data(), body + 36, 28);
  return h;
}

// The walk treats an all-zero digest field as "no digest stored", not as a value to compare in
// every case; recompute_merkle and verify_overflow_chains decide when that is acceptable.
bool is_zero(const Hash28& h) { return page::is_zero_digest(h.data()); }

// ---------------------------------------------------------------------------
// Page fetch.

struct Fetched {
  enum class Status : std::uint8_t { Ok, ReadFailed, Tampered, Checksum };
  Status status = Status::Ok;
  // Filled for ReadFailed alone; the other statuses speak for themselves.
  std::string error_text;
  // Set only when status is Ok, so a caller has to look at status before touching it.
  BodyPtr body;
  // Merkle hash of a leaf without overflow cells whose cells passed their
  // check, computed beside the decryption on the pool.
  std::optional<Hash28> leaf_hash;
};

struct LeafCell;
std::optional<Hash28> inline_leaf_hash(const std::uint8_t* body);

// Read, authenticate, decrypt and checksum one page. Safe to run on many
// threads at once: it touches only the backend, the cipher and its result.
Fetched raw_fetch(const IntegritySource& src, PageId p, bool hash_leaves) {
  Fetched f;
  crypto::StoredPage stored;
  // Failures are stored in the result instead of being raised here, because this may run on a pool
  // thread while the issue list belongs to the walk.
  if (auto r = src.io->read_page(crypto::page_offset(p), stored); !r) {
    f.status = Fetched::Status::ReadFailed;
    f.error_text = r.error().text();
    return f;
  }
  auto body = std::make_unique<Body>();
  if (auto r = src.cipher->decrypt_page(p, stored, *body); !r) {
    if (r.error().is(DbError::Kind::PageTampered)) {
      f.status = Fetched::Status::Tampered;
    } else if (r.error().is(DbError::Kind::ChecksumMismatch)) {
      f.status = Fetched::Status::Checksum;
    } else {
      f.status = Fetched::Status::ReadFailed;
      f.error_text = r.error().text();
    }
    return f;
  }
  // The first eight bytes hold the checksum itself, so the hash covers the 8152 bytes from offset
  // 8 on.
  if (crypto::xxh64(Bytes(body->data() + 8, kBodySize - 8), 0) != load_u64(body->data())) {
    f.status = Fetched::Status::Checksum;
    return f;
  }
  if (hash_leaves) f.leaf_hash = inline_leaf_hash(body->data());
  f.body = std::move(body);
  return f;
}

// The spans point into the page body, so a LeafCell is valid only while that body is alive.
struct LeafCell {
  Bytes key;
  Bytes value;
  // 0 to 2 pass the cell check. Type 1 marks an eight-byte reference to an overflow chain; the
  // other two hold their value in the cell.
  std::uint8_t value_type;
};
// Like LeafCell, the key is a view into the page body. WalkFrame therefore copies the keys it
// needs for longer.
struct BranchCell {
  Bytes key;
  PageId child;
};

// Half-open byte range of one cell in the page body: end is the first byte after the cell.
struct Extent {
  std::uint32_t start, end;
};

// ---------------------------------------------------------------------------
// Cell structure.

std::expected<std::vector<std::uint16_t>, const char*> read_cell_pointers(const std::uint8_t* b) {
  const std::size_t n = load_u16(b + 24);
  const std::size_t a = load_u16(b + 26);
  // Must come before the pointer loop: with at most 4048 cells the array ends at 64 + 2 * 4048 =
  // 8160, so every pointer read stays inside the body.
  if (n > kMaxCells) return std::unexpected("cell pointer array exceeds the page body");
  // The cell area has to start at or after the end of the pointer array. With 10 cells the array
  // ends at 64 + 20 = 84, so a start of 83 is rejected. An empty page may have its start at 8160.
  if (a > kBodySize || a < kPageHeader + 2 * n)
    return std::unexpected("cell area start overlaps the cell pointer array");
  std::vector<std::uint16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t o = load_u16(b + kPageHeader + 2 * i);
    // Guarantees just one readable byte at the offset; the branch and leaf checks test for room
    // for their own headers.
    if (o < a || o > kBodySize - 1) return std::unexpected("cell offset lies outside the cell area");
    out[i] = o;
  }
  return out;
}

// Takes the extents by value, since it sorts them by position while the caller's cells must stay
// in pointer order, which is the key order. Shared by both cell kinds; leaf only picks the
// message.
std::expected<void, const char*> check_extents(const std::uint8_t* b, std::vector<Extent> ext, bool leaf) {
  const std::size_t n = ext.size();
  std::stable_sort(ext.begin(), ext.end(), [](const Extent& x, const Extent& y) { return x.start < y.start; });
  // Once sorted by start, comparing neighbours is enough: if no cell begins before its predecessor
  // ends, no two cells overlap.
  for (std::size_t i = 1; i < n; ++i)
    if (ext[i].start < ext[i - 1].end) return std::unexpected(leaf ? "leaf cells overlap" : "branch cells overlap");
  std::uint64_t sum = 0;
  for (const auto& e : ext) sum += e.end - e.start;  // at most 4048 extents of under 8160 bytes: no overflow
  // The count test comes first so that kUsable - 2 * n cannot wrap below zero in the second test
  // or in the subtraction that follows.
  if (n > kMaxCells || sum > kUsable - 2 * n) return std::unexpected("live cells exceed usable page space");
  // The free-space field must match exactly. Two cells of 20 and 30 bytes leave 8096 - 4 - 50 =
  // 8042. Gaps between cells count as free space.
  if (kUsable - 2 * n - sum != load_u16(b + 28))
    return std::unexpected("free-space accounting does not match live cells");
  return {};
}

// Decodes cells laid out as child page (4 bytes), key length (2), key. Nothing is returned unless
// the whole page passes, so callers can use the cells without further bounds checks.
std::expected<std::vector<BranchCell>, const char*> check_branch_cells(const std::uint8_t* b) {
  auto ptrs = read_cell_pointers(b);
  if (!ptrs) return std::unexpected(ptrs.error());
  std::vector<BranchCell> cells;
  std::vector<Extent> ext;
  cells.reserve(ptrs->size());
  ext.reserve(ptrs->size());
  for (std::uint16_t o : *ptrs) {
    // Makes the six header bytes readable before the key length is loaded from them.
    if (o > kBodySize - 6) return std::unexpected("branch cell header exceeds the page body");
    const std::size_t klen = load_u16(b + o + 4);
    if (o + 6 + klen > kBodySize) return std::unexpected("branch cell key exceeds the page body");
    cells.push_back({Bytes(b + o + 6, klen), load_u32(b + o)});
    ext.push_back({o, static_cast<std::uint32_t>(o + 6 + klen)});
  }
  if (auto r = check_extents(b, std::move(ext), false); !r) return std::unexpected(r.error());
  return cells;
}

// Decodes cells laid out as key length (2 bytes), value length (4), key, type byte, value. A cell
// at 8000 with a 5-byte key and a 10-byte value has its type at 8011, its value from 8012 and its
// end at 8022.
std::expected<std::vector<LeafCell>, const char*> check_leaf_cells(const std::uint8_t* b) {
  auto ptrs = read_cell_pointers(b);
  if (!ptrs) return std::unexpected(ptrs.error());
  std::vector<LeafCell> cells;
  std::vector<Extent> ext;
  cells.reserve(ptrs->size());
  ext.reserve(ptrs->size());
  for (std::uint16_t o : *ptrs) {
    if (o > kBodySize - 6) return std::unexpected("leaf cell header exceeds the page body");
    const std::size_t klen = load_u16(b + o);
    // Kept in 64 bits so that adding the largest four-byte length to the offset below cannot wrap
    // and slip past the bounds test.
    const std::uint64_t vlen = load_u32(b + o + 2);
    const std::size_t e = o + 6 + klen;
    // Leaves room for the type byte at e, which is read two checks further down.
    if (e > kBodySize - 1) return std::unexpected("leaf cell key exceeds the page body");
    if (e + 1 + vlen > kBodySize) return std::unexpected("leaf cell value exceeds the page body");
    if (b[e] > 2) return std::unexpected("leaf cell value type is invalid");
    cells.push_back({Bytes(b + o + 6, klen), Bytes(b + e + 1, static_cast<std::size_t>(vlen)), b[e]});
    ext.push_back({o, static_cast<std::uint32_t>(e + 1 + vlen)});
  }
  if (auto r = check_extents(b, std::move(ext), true); !r) return std::unexpected(r.error());
  return cells;
}

// ---------------------------------------------------------------------------
// Merkle records.

struct MerkleRecord {
  // Selects the source of the digest: a leaf brings its finished hash, a branch is hashed from its
  // children in recompute_merkle.
  bool leaf = false;
  Hash28 hash{};    // leaf: recomputed
  Hash28 stored{};  // the page's own field
  // In key order with the right child last; the branch digest depends on this order.
  std::vector<PageId> children;
};

// Collected during one tree walk and consumed by recompute_merkle. visit lists a parent before its
// children, because the walk can reach a child only through its parent.
struct MerkleState {
  std::vector<PageId> visit;
  std::unordered_map<PageId, MerkleRecord> records;
  PageId root = 0;
};

// Keeps just the stored digest and the child numbers, so the page body can be released before the
// children are hashed.
void record_branch_merkle(MerkleState& ms, PageId page, const std::uint8_t* body,
                          const std::vector<BranchCell>& cells) {
  MerkleRecord r;
  r.stored = stored_hash(body);
  for (const auto& c : cells) r.children.push_back(c.child);
  const PageId right = load_u32(body + 30);
  // An absent right child is left out here; walk_tree raises the issue for it.
  if (right != core::kNoPage) r.children.push_back(right);
  ms.visit.push_back(page);
  ms.records.emplace(page, std::move(r));
}

// Hashes the cells in order: key length, key, type, a four-byte value length, then the value or,
// for an overflow cell, the payload digest. digests needs one element per overflow cell in cell
// order. Returns nullopt if a digest is unavailable, since a partial hash would only produce a
// misleading mismatch.
std::optional<Hash28> leaf_merkle_hash(const std::vector<LeafCell>& cells,
                                       const std::vector<std::optional<Hash28>>& digests) {
  crypto::Blake3Hasher h;
  std::size_t next = 0;
  for (const auto& c : cells) {
    std::uint8_t hdr[2];
    page::store_u16(hdr, static_cast<std::uint16_t>(c.key.size()));
    h.update(hdr, 2);
    h.update(c.key);
    h.update(&c.value_type, 1);
    if (c.value_type == 1) {
      if (c.value.size() != 8 || next >= digests.size()) return std::nullopt;
      const auto& d = digests[next++];
      if (!d || is_zero(*d)) return std::nullopt;
      // Bytes 4 to 7 of the reference are the declared length. The head page number in bytes 0 to
      // 3 stays out of the hash, so the digest does not depend on where the chain is stored.
      h.update(c.value.data() + 4, 4);
      h.update(d->data(), d->size());
    } else {
      std::uint8_t len[4];
      page::store_u32(len, static_cast<std::uint32_t>(c.value.size()));
      h.update(len, 4);
      h.update(c.value);
    }
  }
  return page::finish_digest(h);
}

// Gives up silently on anything but a well-formed leaf without overflow cells. The walk runs
// check_leaf_cells again and raises the issue itself, so no finding is lost.
std::optional<Hash28> inline_leaf_hash(const std::uint8_t* body) {
  if (load_u16(body + 12) != kLeaf) return std::nullopt;
  auto cells = check_leaf_cells(body);
  if (!cells) return std::nullopt;
  for (const auto& c : *cells)
    if (c.value_type == 1) return std::nullopt;
  return leaf_merkle_hash(*cells, {});
}

// ---------------------------------------------------------------------------
// The slot walk.

struct TreeWalkResult {
  std::uint64_t entries = 0;
  // Stays false when no leaf passed its cell check; depth is then meaningless and the callers skip
  // their depth comparison.
  bool has_depth = false;
  // The first leaf the walk met at the greatest depth, named in a depth mismatch report.
  PageId deepest = 0;
  std::uint32_t depth = 0;
  // Empty when the slot needs no Merkle check or when a digest below the root could not be
  // computed.
  std::optional<Hash28> root_hash;
  std::optional<Hash28> root_stored;  // the root page's own digest field
};

// Catalog makes walk_tree collect descriptors and changes one error text. Default and Named are
// handled alike there.
enum class TreeKind : std::uint8_t { Default, Catalog, Named };

struct NamedTableRecord {
  // Absent for a table known only through a slot entry, which carries just the hash of the name.
  std::optional<std::string> name;
  std::uint64_t entry_count = 0;
  std::uint32_t name_hash = 0;
  PageId root = 0;
  std::uint16_t depth = 0;
  RootDigestPrefix root_digest{};  // from the catalog descriptor; zero when none or overridden
};

// One page still to visit. Keys in it must be >= lower and < upper; an empty bound means
// unlimited. The bounds are copies because the parent's body is gone by the time the frame is
// popped.
struct WalkFrame {
  std::optional<std::vector<std::uint8_t>> lower, upper;
  PageId page;
  std::uint32_t depth;
};

// Walks everything one commit slot refers to. Findings become issues and the walk carries on; an
// error return means cancellation. All trees and chains share visited_, so a page reached twice is
// noticed even across trees. Each slot gets a new object, since two slots may legitimately share
// pages.
class SlotWalk {
 public:
  // Holds references to src, slot, issues and pages_checked, which must outlive the walk. Merkle
  // checks are required only if the scheme has digests and the slot's root is not all zero.
  SlotWalk(const IntegritySource& src, const io::CommitSlot& slot, std::vector<IntegrityIssue>& issues,
           std::uint64_t& pages_checked, const core::CancelToken* cancel, const PageBatchExecutor* exec)
      : src_(src),
        slot_(slot),
        issues_(issues),
        pages_checked_(pages_checked),
        cancel_(cancel),
        exec_(exec),
        commit_txn_(slot.txn_id),
        hwm_(slot.high_water_mark),
        merkle_required_(io::has_digests(slot.merkle_scheme) && !is_zero(slot.merkle_root)),
        no_merkle_scheme_(slot.merkle_scheme == io::MerkleScheme::Scheme0) {}

  core::DbStatus run();

 private:
  bool cancelled() const { return core::cancelled(cancel_); }
  void raise(IntegrityIssue i) { issues_.push_back(std::move(i)); }

  // An empty body means that the issue has already been raised, so the caller just abandons that
  // page.
  struct CheckedPage {
    BodyPtr body;
    std::optional<Hash28> leaf_hash;
    explicit operator bool() const { return body != nullptr; }
  };
  CheckedPage fetch_checked_page(PageId p);
  void prefetch(const std::vector<PageId>& ids);
  DbResult<TreeWalkResult> walk_tree(PageId root, TreeKind kind, bool strict,
                                     std::vector<NamedTableRecord>* catalog_records);
  bool check_keys(const WalkFrame& f, std::span<const Bytes> keys);
  DbResult<std::vector<std::optional<Hash28>>> verify_overflow_chains(PageId leaf, const std::vector<LeafCell>& cells);
  DbResult<std::optional<Hash28>> recompute_merkle(MerkleState& ms, bool strict_flag);
  void read_descriptors(PageId leaf, const std::vector<LeafCell>& cells, std::vector<NamedTableRecord>& out);
  core::DbStatus check_named_tables(std::vector<NamedTableRecord> records);
  core::DbStatus check_pending_free();

  const IntegritySource& src_;
  const io::CommitSlot& slot_;
  std::vector<IntegrityIssue>& issues_;
  std::uint64_t& pages_checked_;
  const core::CancelToken* cancel_;
  const PageBatchExecutor* exec_;
  TxnId commit_txn_;
  std::uint32_t hwm_;
  bool merkle_required_;
  std::unordered_map<PageId, Hash28> root_hashes_;  // stored digests of the named-table roots walked
  bool no_merkle_scheme_;
  // A page goes in before it is read, so an unreadable page also counts as reached. Pages at or
  // above the high-water mark are rejected earlier and stay out.
  std::unordered_set<PageId> visited_;
  // Pages verified ahead of the walk; their findings are raised only when the
  // walk reaches them, so the report is the same with or without a pool.
  std::unordered_map<PageId, Fetched> prefetched_;
};

// Turns the outcome of a fetch, made now or by prefetch, into issues on the walk's own thread. A
// wrong page number or transaction number is reported, yet the page is still returned so that its
// contents and subtree get checked.
SlotWalk::CheckedPage SlotWalk::fetch_checked_page(PageId p) {
  Fetched f;
  if (auto it = prefetched_.find(p); it != prefetched_.end()) {
    f = std::move(it->second);
    // Each prefetched page is used once; erasing the entry keeps the map limited to pages still
    // waiting.
    prefetched_.erase(it);
  } else {
    // No hash is requested here: walk_tree computes it from the cells it decodes anyway.
    f = raw_fetch(src_, p, false);
  }
  switch (f.status) {
    case Fetched::Status::ReadFailed: raise(IntegrityIssue::page_read_failed(p, std::move(f.error_text))); return {};
    case Fetched::Status::Tampered: raise(IntegrityIssue::page_tampered(p)); return {};
    case Fetched::Status::Checksum: raise(IntegrityIssue::checksum_mismatch(p)); return {};
    case Fetched::Status::Ok: break;
  }
  // Counts pages that were read, decrypted and matched their checksum, whether or not later checks
  // find fault with them.
  pages_checked_ += 1;
  const std::uint8_t* b = f.body->data();
  if (load_u32(b + 8) != p) raise(IntegrityIssue::page_id_mismatch(p, load_u32(b + 8)));
  if (load_u64(b + 16) > commit_txn_)
    raise(IntegrityIssue::page_transaction_out_of_bounds(p, load_u64(b + 16), commit_txn_));
  return {std::move(f.body), f.leaf_hash};
}

// Fetches the children of a branch in parallel and raises nothing. Without an executor it does
// nothing and fetch_checked_page reads the pages one at a time.
void SlotWalk::prefetch(const std::vector<PageId>& ids) {
  if (exec_ == nullptr || !*exec_) return;
  std::vector<PageId> todo;
  todo.reserve(ids.size());
  std::unordered_set<PageId> seen;
  for (PageId p : ids) {
    // Pages out of range, already visited or listed twice are skipped without a word; the walk
    // reports them when it pops their frames.
    if (p >= hwm_ || visited_.contains(p) || prefetched_.contains(p) || !seen.insert(p).second) continue;
    todo.push_back(p);
  }
  // A single page gains nothing from the pool and is left to the ordinary read.
  if (todo.size() < 2) return;
  // Sized in advance so that each task writes its own element and the vector does not move while
  // tasks run.
  std::vector<Fetched> out(todo.size());
  const bool hash_leaves = merkle_required_;
  (*exec_)(todo.size(), [&](std::size_t i) { out[i] = raw_fetch(src_, todo[i], hash_leaves); });
  // Relies on the executor having finished all tasks before it returned, as the results are moved
  // out here and the tasks refer to locals.
  for (std::size_t i = 0; i < todo.size(); ++i) prefetched_.emplace(todo[i], std::move(out[i]));
}

// Keys must rise strictly, so equal neighbours are a violation too. The result tells walk_tree
// whether the keys are fit to bound the children.
bool SlotWalk::check_keys(const WalkFrame& f, std::span<const Bytes> keys) {
  bool ok = true;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (page::compare_keys(keys[i - 1], keys[i]) >= 0) {
      raise(IntegrityIssue::key_order_violation(f.page, i));
      ok = false;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool below = f.lower && page::compare_keys(keys[i], *f.lower) < 0;
    const bool above = f.upper && page::compare_keys(keys[i], *f.upper) >= 0;
    if (below || above) {
      raise(IntegrityIssue::key_range_violation(f.page, i));
      ok = false;
    }
  }
  return ok;
}

// Depth-first walk with an explicit stack, so a deep or damaged tree cannot exhaust the call
// stack. A bad page costs its own subtree and no more. catalog_records is used for the catalog
// tree alone; strict is passed on to recompute_merkle.
DbResult<TreeWalkResult> SlotWalk::walk_tree(PageId root, TreeKind kind, bool strict,
                                             std::vector<NamedTableRecord>* catalog_records) {
  TreeWalkResult res;
  const bool tracked = merkle_required_;
  MerkleState ms;
  ms.root = root;
  std::vector<WalkFrame> stack;
  // The root counts as depth 1 and has no key bounds.
  stack.push_back({std::nullopt, std::nullopt, root, 1});
  std::vector<Bytes> keys;
  std::vector<PageId> children;
  while (!stack.empty()) {
    WalkFrame f = std::move(stack.back());
    stack.pop_back();
    if (cancelled()) return fail(DbError::interrupted());
    if (f.page >= hwm_) {
      raise(IntegrityIssue::reachable_page_out_of_bounds(f.page, hwm_));
      continue;
    }
    // Besides reporting shared pages, this is what ends the walk when references form a cycle.
    if (!visited_.insert(f.page).second) {
      raise(IntegrityIssue::duplicate_page_ref(f.page));
      continue;
    }
    CheckedPage fetched = fetch_checked_page(f.page);
    if (!fetched) continue;
    const std::uint8_t* b = fetched.body->data();
    const std::uint16_t type = load_u16(b + 12);
    if (type == kBranch) {
      auto cells = check_branch_cells(b);
      if (!cells) {
        raise(IntegrityIssue::malformed_page(f.page, cells.error()));
        continue;
      }
      // Recorded before any child is visited, which gives visit the parent-first order
      // recompute_merkle needs.
      if (tracked) record_branch_merkle(ms, f.page, b, *cells);
      keys.clear();
      for (const auto& c : *cells) keys.push_back(c.key);
      const bool keys_ok = check_keys(f, keys);
      children.clear();
      for (std::size_t i = 0; i < cells->size(); ++i) {
        const PageId child = (*cells)[i].child;
        if (child == core::kNoPage) {
          raise(IntegrityIssue::malformed_page(f.page, "branch child reference is invalid"));
          continue;
        }
        WalkFrame c{f.lower, f.upper, child, f.depth + 1};
        // With separators 10 and 20, child 0 gets keys below 10, child 1 gets 10 to below 20, and
        // the right child 20 and up. If the separators are out of order, children inherit the
        // parent's bounds, which avoids a flood of follow-up range issues.
        if (keys_ok) {
          if (i > 0) c.lower.emplace(keys[i - 1].begin(), keys[i - 1].end());
          c.upper.emplace(keys[i].begin(), keys[i].end());
        }
        stack.push_back(std::move(c));
        children.push_back(child);
      }
      const PageId right = load_u32(b + 30);
      if (right != core::kNoPage) {
        WalkFrame c{f.lower, f.upper, right, f.depth + 1};
        // A branch without cells has no last separator, so its right child keeps the parent's
        // lower bound.
        if (keys_ok && !keys.empty()) c.lower.emplace(keys.back().begin(), keys.back().end());
        stack.push_back(std::move(c));
        children.push_back(right);
      } else {
        raise(IntegrityIssue::malformed_page(f.page, "branch right-child reference is invalid"));
      }
      // Runs after the frames are pushed, so the pages are ready when the loop pops them. The
      // stack takes the right child first.
      prefetch(children);
    } else if (type == kLeaf) {
      auto cells = check_leaf_cells(b);
      if (!cells) {
        raise(IntegrityIssue::malformed_page(f.page, cells.error()));
        continue;
      }
      // The strict comparison keeps the first leaf found at a given depth.
      if (!res.has_depth || f.depth > res.depth) {
        res.has_depth = true;
        res.deepest = f.page;
        res.depth = f.depth;
      }
      keys.clear();
      for (const auto& c : *cells) keys.push_back(c.key);
      check_keys(f, keys);
      // Needed even without Merkle checks: it verifies the chain pages and marks them visited,
      // which the pending-free check depends on.
      auto digests = verify_overflow_chains(f.page, *cells);
      if (!digests) return fail(digests.error());
      if (tracked) {
        // Prefers the hash computed on the pool. If neither source has one, the leaf gets no
        // record and the digests of its ancestors are skipped.
        if (auto h = fetched.leaf_hash ? fetched.leaf_hash : leaf_merkle_hash(*cells, *digests)) {
          ms.visit.push_back(f.page);
          ms.records.emplace(f.page, MerkleRecord{true, *h, stored_hash(b), {}});
        }
      }
      if (kind == TreeKind::Catalog && catalog_records != nullptr) read_descriptors(f.page, *cells, *catalog_records);
      // Cells of all value types count as entries.
      res.entries += cells->size();
    } else {
      raise(IntegrityIssue::invalid_page_type(
          f.page, kind == TreeKind::Catalog ? "Leaf or Branch (catalog)" : "Leaf or Branch"));
    }
  }
  if (tracked) {
    // Has to be read first, because recompute_merkle removes the records as it works.
    if (auto it = ms.records.find(root); it != ms.records.end()) res.root_stored = it->second.stored;
    auto root_hash = recompute_merkle(ms, strict);
    if (!root_hash) return fail(root_hash.error());
    res.root_hash = *root_hash;
  }
  return res;
}

// Follows the chain of each overflow cell and returns one element per such cell, in order, as
// leaf_merkle_hash expects. A cell whose payload digest cannot be established yields an empty
// element.
DbResult<std::vector<std::optional<Hash28>>> SlotWalk::verify_overflow_chains(PageId leaf,
                                                                              const std::vector<LeafCell>& cells) {
  std::vector<std::optional<Hash28>> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cancelled()) return fail(DbError::interrupted());
    const LeafCell& c = cells[i];
    if (c.value_type != 1) continue;
    if (c.value.size() != 8) {
      raise(IntegrityIssue::malformed_overflow_reference(leaf, i, c.value.size()));
      out.emplace_back();
      continue;
    }
    const PageId head = load_u32(c.value.data());
    const std::uint32_t declared = load_u32(c.value.data() + 4);
    // Reported only; the chain is still followed so that its pages are checked and marked visited.
    if (declared > kMaxOverflowLength)
      raise(IntegrityIssue::overflow_length_out_of_bounds(leaf, i, declared, kMaxOverflowLength));
    // Rounds up: 8092 bytes need 1 page, 8093 need (8093 + 8091) / 8092 = 2. A zero-length value
    // still counts as one page.
    const std::uint64_t expected_pages = declared == 0 ? 1 : (declared + kOverflowCapacity - 1) / kOverflowCapacity;
    crypto::Blake3Hasher hasher = page::overflow_payload_hasher();
    std::uint8_t len_le[4];
    page::store_u32(len_le, declared);
    // The declared length goes into the digest ahead of the payload, so the order of updates
    // matters.
    hasher.update(len_le, 4);

    Hash28 stored{};
    // stopped means the chain could not be followed to its end; sums turns false when a page's
    // data length is unusable, so total and digest no longer mean anything.
    bool stopped = false, sums = true, count_reported = false;
    std::uint64_t total = 0, position = 0;
    PageId p = head;
    while (p != 0) {
      if (cancelled()) return fail(DbError::interrupted());
      position += 1;
      if (p >= hwm_) {
        raise(IntegrityIssue::reachable_page_out_of_bounds(p, hwm_));
        stopped = true;
        break;
      }
      // Also ends a chain that loops back on itself.
      if (!visited_.insert(p).second) {
        raise(IntegrityIssue::duplicate_page_ref(p));
        stopped = true;
        break;
      }
      CheckedPage fetched = fetch_checked_page(p);
      if (!fetched) {
        stopped = true;
        break;
      }
      const std::uint8_t* b = fetched.body->data();
      if (load_u16(b + 12) != kOverflow) {
        raise(IntegrityIssue::invalid_page_type(p, "Overflow"));
        stopped = true;
        break;
      }
      // The digest of the whole payload is taken from the first page of the chain.
      if (position == 1) stored = stored_hash(b);
      // One report per chain is enough; the remaining pages are still walked.
      if (position > expected_pages && !count_reported) {
        raise(IntegrityIssue::overflow_chain_page_count_out_of_bounds(head, position, expected_pages));
        count_reported = true;
      }
      const std::uint32_t dlen = load_u32(b + 64);
      // A length over 8092 would read beyond the body at 68 + dlen. Hashing stops, but the chain
      // is followed further so that its pages are verified and marked.
      if (dlen > kOverflowCapacity) {
        raise(IntegrityIssue::overflow_page_data_length_out_of_bounds(p, dlen, kOverflowCapacity));
        sums = false;
      } else if (sums) {
        total += dlen;
        hasher.update(b + 68, dlen);
      }
      p = load_u32(b + 30);
    }
    // A broken chain has already been reported, and a length or digest mismatch on top would only
    // repeat it.
    if (stopped) {
      out.emplace_back();
      continue;
    }
    if (sums && total != declared) raise(IntegrityIssue::overflow_chain_length_mismatch(head, declared, total));
    if (cancelled()) return fail(DbError::interrupted());
    if (!sums) {
      out.emplace_back();
      continue;
    }
    const Hash28 recomputed = page::finish_digest(hasher);
    // An all-zero digest is accepted as "none stored" under Scheme0 alone. Otherwise it is
    // compared like any other, and the recomputed value, not the stored one, goes into the leaf
    // hash.
    if (!is_zero(stored) || !no_merkle_scheme_) {
      if (stored != recomputed) raise(IntegrityIssue::overflow_digest_mismatch(head, stored, recomputed));
      out.emplace_back(recomputed);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// Recomputes digests from the leaves up and compares them with the stored ones. It empties
// ms.records on the way. Strict means that a page with an all-zero digest is a mismatch; otherwise
// that page is passed over.
DbResult<std::optional<Hash28>> SlotWalk::recompute_merkle(MerkleState& ms, bool strict_flag) {
  bool strict = strict_flag;
  if (!strict) {
    auto it = ms.records.find(ms.root);
    // A digest in the root implies digests throughout the tree, so the rest is then held to the
    // strict rule.
    strict = it != ms.records.end() && !is_zero(it->second.stored);
  }
  // Absent: no result; nullopt: not recomputed.
  std::unordered_map<PageId, std::optional<Hash28>> results;
  // Reverse visit order handles children before parents. Root 2 with child 3 and right child 4 is
  // visited as 2, 4, 3 and processed as 3, 4, 2.
  for (auto vi = ms.visit.rbegin(); vi != ms.visit.rend(); ++vi) {
    if (cancelled()) return fail(DbError::interrupted());
    auto node = ms.records.extract(*vi);
    if (node.empty()) continue;
    MerkleRecord& r = node.mapped();
    if (is_zero(r.stored) && !strict) {
      results[*vi] = std::nullopt;
      continue;
    }
    Hash28 recomputed;
    if (r.leaf) {
      recomputed = r.hash;
    } else {
      crypto::Blake3Hasher h;
      bool complete = true;
      for (PageId child : r.children) {
        if (cancelled()) return fail(DbError::interrupted());
        auto it = results.find(child);
        // A child that failed its checks or was not recomputed leaves the branch undecided. This
        // passes up to the root without raising a mismatch, since the cause has its own issue.
        if (it == results.end() || !it->second) {
          complete = false;
          break;
        }
        // A branch digest covers the children's digests alone, not the separator keys or page
        // numbers.
        h.update(it->second->data(), it->second->size());
      }
      if (!complete) {
        results[*vi] = std::nullopt;
        continue;
      }
      recomputed = page::finish_digest(h);
    }
    if (recomputed != r.stored) raise(IntegrityIssue::page_merkle_mismatch(*vi, r.stored, recomputed));
    // Parents build on the recomputed digest, so a changed leaf also shows up in the ancestors'
    // comparisons.
    results[*vi] = recomputed;
  }
  auto it = results.find(ms.root);
  if (it == results.end()) return std::optional<Hash28>();
  return it->second;
}

// Turns catalog cells into table records, with the cell key as the table name. A rejected
// descriptor yields an issue and no record, so its tree is not walked on the catalog's word.
void SlotWalk::read_descriptors(PageId leaf, const std::vector<LeafCell>& cells, std::vector<NamedTableRecord>& out) {
  for (const auto& c : cells) {
    if (c.value_type == 2) continue;
    std::string name(reinterpret_cast<const char*>(c.key.data()), c.key.size());
    if (c.value_type != 0 || c.value.size() != kDescriptorSize) {
      raise(IntegrityIssue::malformed_table_descriptor(leaf, c.value_type, c.value.size(), std::move(name)));
      continue;
    }
    const PageId root = load_u32(c.value.data());
    const std::uint64_t count = load_u64(c.value.data() + 4);
    const std::uint16_t depth = load_u16(c.value.data() + 12);
    const char* reason = nullptr;
    if (root == core::kNoPage) {
      reason = "root page is invalid";
    } else if (root >= hwm_) {
      reason = "root page lies beyond the commit high-water mark";
    } else if (depth == 0) {
      reason = "tree depth is zero";
    }
    if (reason != nullptr) {
      raise(IntegrityIssue::invalid_table_descriptor(leaf, std::move(name), reason));
      continue;
    }
    const std::uint32_t hash = crypto::table_name_hash(name);
    RootDigestPrefix prefix{};
    // Under other schemes the prefix stays zero, and check_named_tables then skips the prefix
    // comparison.
    if (slot_.merkle_scheme == io::MerkleScheme::Scheme2) std::memcpy(prefix.data(), c.value.data() + 14, prefix.size());
    out.push_back({std::move(name), count, hash, root, depth, prefix});
  }
}

// Merges the catalog's descriptors with the slot's own table entries, then walks each resulting
// tree. A non-empty slot entry takes precedence over the descriptor with the same name hash.
core::DbStatus SlotWalk::check_named_tables(std::vector<NamedTableRecord> records) {
  // Hashes that cannot identify one table, because two names or two slot entries share them. Their
  // records are kept apart instead of merged.
  std::unordered_set<std::uint32_t> ambiguous;
  {
    // Holds pointers to names inside records, so it must be gone before the push_back calls below,
    // which may reallocate the vector.
    std::unordered_map<std::uint32_t, const std::string*> first_name;
    for (const auto& r : records) {
      auto [it, fresh] = first_name.emplace(r.name_hash, &*r.name);
      // The same name listed twice is not a collision.
      if (!fresh && *it->second != *r.name) {
        raise(IntegrityIssue::named_table_hash_collision(*it->second, *r.name, r.name_hash));
        ambiguous.insert(r.name_hash);
      }
    }
  }
  const auto& entries = slot_.named_tables;
  {
    std::unordered_map<std::uint32_t, std::size_t> first_index;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (cancelled()) return fail(DbError::interrupted());
      auto [it, fresh] = first_index.emplace(entries[i].name_hash, i);
      if (!fresh) {
        raise(IntegrityIssue::duplicate_named_table_slot_hash(it->second, i, entries[i].name_hash));
        ambiguous.insert(entries[i].name_hash);
      }
    }
  }
  // Fixed before records grows, so slot entries are matched against catalog records and not
  // against those appended from other entries.
  const std::size_t catalog_count = records.size();
  for (const auto& e : entries) {
    if (cancelled()) return fail(DbError::interrupted());
    const bool empty = e.root_page == 0 && e.depth == 0;
    const std::uint64_t count = e.count();
    if (ambiguous.contains(e.name_hash)) {
      if (!empty) records.push_back({std::nullopt, count, e.name_hash, e.root_page, e.depth});
      continue;
    }
    bool matched = false;
    for (std::size_t k = 0; k < catalog_count; ++k) {
      NamedTableRecord& r = records[k];
      if (r.name_hash != e.name_hash) continue;
      if (!matched) {
        r.entry_count = count;
        if (!empty) {
          // The digest prefix belongs to the root in the descriptor, so it is dropped together
          // with that root.
          r.root = e.root_page;
          r.depth = e.depth;
          r.root_digest = {};
        }
        matched = true;
        if (!empty) break;
      } else {
        r.entry_count = count;  // an empty entry's count goes to every record of its hash
      }
    }
    // A table the catalog does not list is still walked, without a name.
    if (!matched && !empty) records.push_back({std::nullopt, count, e.name_hash, e.root_page, e.depth});
  }

  // For an ambiguous hash, the catalog record and the slot entry may name the same root. Walking
  // it twice would report a duplicate page and count 0 entries, so the first result is reused.
  std::map<std::pair<std::uint32_t, PageId>, TreeWalkResult> memo;
  for (const auto& r : records) {
    if (cancelled()) return fail(DbError::interrupted());
    TreeWalkResult res;
    if (ambiguous.contains(r.name_hash)) {
      const auto key = std::make_pair(r.name_hash, r.root);
      if (auto it = memo.find(key); it != memo.end()) {
        res = it->second;
      } else {
        auto w = walk_tree(r.root, TreeKind::Named, false, nullptr);
        if (!w) return fail(w.error());
        res = *w;
        memo.emplace(key, res);
      }
    } else {
      auto w = walk_tree(r.root, TreeKind::Named, false, nullptr);
      if (!w) return fail(w.error());
      res = *w;
    }
    // Kept for run, which needs the stored root digests for the Scheme 2 anchor.
    if (res.root_stored) root_hashes_.insert_or_assign(r.root, *res.root_stored);
    if (res.root_hash) {
      const bool recorded = std::any_of(r.root_digest.begin(), r.root_digest.end(), [](std::uint8_t b) { return b; });
      // Only the leading bytes are available in the descriptor, so only those are compared.
      if (recorded && r.name && std::memcmp(r.root_digest.data(), res.root_hash->data(), r.root_digest.size()) != 0) {
        // Zero-padded to full size purely for the report.
        Hash28 padded{};
        std::memcpy(padded.data(), r.root_digest.data(), r.root_digest.size());
        raise(IntegrityIssue::table_root_digest_mismatch(*r.name, r.root, padded, *res.root_hash));
      }
    }
    // A recorded depth greater than the one found is accepted; only a tree deeper than recorded is
    // an issue.
    if (res.has_depth && r.depth < res.depth)
      raise(IntegrityIssue::tree_depth_mismatch(r.root, r.depth, res.deepest, res.depth));
    if (res.entries != r.entry_count)
      raise(IntegrityIssue::named_table_entry_count_mismatch(r.name, r.name_hash, r.entry_count, res.entries));
  }
  return {};
}

// Walks the chain of pages waiting to be freed and checks that nothing in it is still in use. It
// must run after all tree walks, because it judges reachability by visited_.
core::DbStatus SlotWalk::check_pending_free() {
  std::unordered_map<PageId, PageId> freed_by_page;
  std::vector<PageId> order;  // first listing order, for a stable report
  PageId p = slot_.pending_free_head;
  while (p != core::kNoPage) {
    if (cancelled()) return fail(DbError::interrupted());
    if (p >= hwm_) {
      raise(IntegrityIssue::pending_free_page_out_of_bounds(p, hwm_));
      break;
    }
    if (!visited_.insert(p).second) {
      raise(IntegrityIssue::duplicate_page_ref(p));
      break;
    }
    CheckedPage fetched = fetch_checked_page(p);
    if (!fetched) return {};  // unreadable chain: reachability is not judged
    const std::uint8_t* b = fetched.body->data();
    if (load_u16(b + 12) != kPendingFree) {
      raise(IntegrityIssue::invalid_page_type(p, "PendingFree"));
      break;
    }
    const std::uint32_t count = load_u32(b + 64);
    if (count > kMaxPendingFreeEntries) {
      raise(IntegrityIssue::pending_free_entry_count_out_of_bounds(p, count, kMaxPendingFreeEntries));
      break;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (cancelled()) return fail(DbError::interrupted());
      // Entries hold a page number (4 bytes) and the freeing transaction (8 bytes). Entry 2 has
      // its page at 68 + 24 = 92 and its transaction at 96.
      const PageId freed = load_u32(b + 68 + 12 * i);
      const TxnId by = load_u64(b + 72 + 12 * i);
      if (freed >= hwm_) raise(IntegrityIssue::pending_free_entry_out_of_bounds(p, i, freed, hwm_));
      if (by == 0 || by > commit_txn_)
        raise(IntegrityIssue::pending_free_transaction_out_of_bounds(p, i, by, commit_txn_));
      // Keeps the chain page that listed the number first, so that a duplicate report can name
      // both places.
      auto [it, fresh] = freed_by_page.emplace(freed, p);
      if (fresh) {
        order.push_back(freed);
      } else {
        raise(IntegrityIssue::duplicate_pending_free_entry(freed, it->second, p));
      }
    }
    p = load_u32(b + 30);
  }
  // Waits until the chain is done, since its own pages are in visited_ as well: a chain page
  // listed as freed is therefore reported too. A chain cut short by a break is still judged on the
  // entries read so far.
  for (PageId freed : order)
    if (visited_.contains(freed)) raise(IntegrityIssue::pending_free_entry_still_reachable(freed));
  if (cancelled()) return fail(DbError::interrupted());
  return {};
}

// The order matters: the trees fill visited_ and root_hashes_, the anchor check reads
// root_hashes_, and the pending-free check reads visited_.
core::DbStatus SlotWalk::run() {
  auto def = walk_tree(slot_.root_page, TreeKind::Default, merkle_required_, nullptr);
  if (!def) return fail(def.error());
  if (cancelled()) return fail(DbError::interrupted());
  if (def->has_depth && slot_.tree_depth < def->depth)
    raise(IntegrityIssue::tree_depth_mismatch(slot_.root_page, slot_.tree_depth, def->deepest, def->depth));
  if (def->entries != slot_.entry_count) raise(IntegrityIssue::entry_count_mismatch(slot_.entry_count, def->entries));
  const bool anchored = slot_.merkle_scheme == io::MerkleScheme::Scheme2;
  // Outside Scheme 2 the slot's Merkle root is simply the root digest of the default tree.
  if (!anchored && def->root_hash && *def->root_hash != slot_.merkle_root)
    raise(IntegrityIssue::slot_merkle_root_mismatch(slot_.merkle_root, *def->root_hash));

  std::vector<NamedTableRecord> records;
  // Starts as a zero digest, which stands for "no catalog" in the anchor. It becomes empty if the
  // catalog root gave no stored digest, and the anchor check is then skipped.
  std::optional<Hash28> catalog_hash = Hash28{};
  if (slot_.catalog_root != core::kNoPage) {
    auto cat = walk_tree(slot_.catalog_root, TreeKind::Catalog, false, &records);
    if (!cat) return fail(cat.error());
    catalog_hash = cat->root_stored;
  }
  if (auto r = check_named_tables(std::move(records)); !r) return r;
  if (anchored && def->root_stored && catalog_hash) {
    // Scheme 2: the slot's root anchors the digests every tree root it names
    // stores (their contents are checked against them page by page).
    std::vector<Hash28> inline_roots;
    bool complete = true;
    // Digests are gathered in slot order, with a zero digest for an empty entry, so that positions
    // in the list stay fixed.
    for (const auto& e : slot_.named_tables) {
      if (e.root_page == 0 && e.depth == 0) {
        inline_roots.push_back(Hash28{});
      } else if (auto it = root_hashes_.find(e.root_page); it != root_hashes_.end()) {
        inline_roots.push_back(it->second);
      } else {
        // Without this root's digest the anchor cannot be judged, so no mismatch is raised.
        complete = false;
      }
    }
    const Hash28 anchor = anchored_root(*def->root_stored, *catalog_hash, inline_roots);
    if (complete && anchor != slot_.merkle_root)
      raise(IntegrityIssue::slot_merkle_root_mismatch(slot_.merkle_root, anchor));
  }
  if (slot_.pending_free_head != core::kNoPage) {
    if (auto r = check_pending_free(); !r) return r;
  }
  return {};
}

// Tells whether both slots describe the same commit, in which case a second walk would only repeat
// the findings of the first.
bool same_state(const io::CommitSlot& a, const io::CommitSlot& b) {
  return a.txn_id == b.txn_id && a.root_page == b.root_page && a.tree_depth == b.tree_depth &&
         a.merkle_scheme == b.merkle_scheme && a.entry_count == b.entry_count && a.catalog_root == b.catalog_root &&
         a.total_pages == b.total_pages && a.high_water_mark == b.high_water_mark &&
         a.pending_free_head == b.pending_free_head && a.page_mac_context == b.page_mac_context &&
         a.key_check == b.key_check && a.checksum == b.checksum && a.tag == b.tag && a.merkle_root == b.merkle_root &&
         a.format == b.format && named_table_entries_equal(a.named_tables, b.named_tables);
}

}  // namespace

// Checks both commit slots while holding the writer claim. Problems in the database go into the
// report; an error is returned for cancellation, a refused claim or a header that cannot be read
// or decoded.
DbResult<IntegrityReport> run_integrity_check(const IntegritySource& src, const core::CancelToken* cancel,
                                              const PageBatchExecutor* executor) {
  if (core::cancelled(cancel)) return fail(DbError::interrupted());
  // A source without a claim callback is treated like a refused claim.
  if (!src.claim_writer || !src.claim_writer()) return fail(DbError::write_transaction_active());
  // Created only once the claim has succeeded, so every later return gives the claim back exactly
  // once.
  struct Release {
    const IntegritySource& s;
    ~Release() {
      if (s.release_writer) s.release_writer();
    }
  } release{src};

  IntegrityReport report;
  io::HeaderImage image;
  if (auto r = src.io->read_at(0, image); !r) return fail(r.error());
  auto header = io::FileHeader::decode(image);
  if (!header) return fail(header.error());

  const std::size_t active = header->active_slot();
  const bool v1_mandatory = header->v1_required() || src.v1_required;
  const io::CommitSlot& active_slot = header->slots[active];
  bool slots_sound = true;
  // The active slot comes first, so the second visit can be compared with it.
  for (std::size_t visit = 0; visit < 2; ++visit) {
    const std::size_t index = visit == 0 ? active : 1 - active;
    const io::CommitSlot& slot = header->slots[index];
    if (core::cancelled(cancel)) return fail(DbError::interrupted());
    const bool format_known = slot.format != io::SlotFormat::Unrecognized;
    const bool scheme_known = slot.merkle_scheme != io::MerkleScheme::Unrecognized;
    const bool checksum_ok = format_known && scheme_known && io::CommitSlot::checksum_ok(slot);
    // Stays true when the tag does not apply, that is for other formats or an unknown scheme;
    // those cases are reported by their own checks.
    const bool tag_ok = !(slot.format == io::SlotFormat::V1 && scheme_known) ||
                        io::CommitSlot::verify_tag(slot, src.slot_mac_key);
    // A legacy slot with a valid checksum is still refused where V1 is required. One with a bad
    // checksum is reported for the checksum alone.
    const bool downgrade = v1_mandatory && slot.format == io::SlotFormat::Legacy && checksum_ok;
    if (!format_known) {
      report.issues.push_back(IntegrityIssue::commit_slot_unknown_format(index));
    } else if (!scheme_known) {
      report.issues.push_back(IntegrityIssue::commit_slot_unknown_merkle_scheme(index));
    } else if (!checksum_ok) {
      report.issues.push_back(IntegrityIssue::commit_slot_checksum_mismatch(index));
    }
    if (!tag_ok) report.issues.push_back(IntegrityIssue::commit_slot_mac_mismatch(index));
    if (downgrade) {
      report.issues.push_back(IntegrityIssue::commit_slot_downgrade(index));
      slots_sound = false;
      continue;
    }
    if (!format_known || !scheme_known || !checksum_ok || !tag_ok) {
      slots_sound = false;
      continue;
    }
    // Comparing transaction numbers makes sense only when both slots passed their checks;
    // slots_sound still carries the result of the first visit.
    if (visit == 1 && slots_sound &&
        io::slot_rolled_back(header->active_slot_byte, active_slot.txn_id, slot.txn_id)) {
      report.issues.push_back(IntegrityIssue::commit_slot_rollback(active, active_slot.txn_id, slot.txn_id));
    }
    // A slot with transaction 0 holds no commit to walk, and its page counts are not compared.
    if (slot.txn_id == 0) continue;
    if (slot.total_pages != slot.high_water_mark)
      report.issues.push_back(IntegrityIssue::page_count_metadata_mismatch(slot.total_pages, slot.high_water_mark));
    if (visit == 1 && same_state(slot, active_slot)) continue;
    // A new walk per slot starts with an empty visited set, so pages shared by both slots are read
    // again and counted twice in pages_checked.
    SlotWalk walk(src, slot, report.issues, report.pages_checked, cancel, executor);
    if (auto r = walk.run(); !r) return fail(r.error());
  }
  if (core::cancelled(cancel)) return fail(DbError::interrupted());
  return report;
}

}  // namespace quorvel::txn
