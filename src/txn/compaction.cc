// Compaction: the committed state copied into a fresh file. Only pages the
// committed trees reach are copied, numbered densely from 0, verified as they
// are read, with every digest recomputed; the source file is only read.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/page_cipher.h"
#include "crypto/xxh64.h"
#include "page/digest.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "txn/manager.h"
#include "txn/merkle.h"

namespace quorvel::txn {

using core::fail;
using io::CommitSlot;
using page::Page;
using page::PageType;

namespace {

// Page types as the raw 16-bit values Page::page_type() returns, so a type read from a page can be
// compared without casting it to the enum first.
constexpr std::uint16_t kBranchPage = static_cast<std::uint16_t>(PageType::Branch);
constexpr std::uint16_t kLeafPage = static_cast<std::uint16_t>(PageType::Leaf);
constexpr std::uint16_t kOverflowPage = static_cast<std::uint16_t>(PageType::Overflow);

struct Body {
  alignas(16) crypto::PageBody b;
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
};

// One leaf cell as a position in a page body: key length (2 bytes), value length (4), key, type
// byte, value. With klen 5 and vlen 8 at offset 100, the key starts at 106, the type is at 111 and
// the value fills 112 to 119. The struct holds no bytes, so key() and value() need the same body
// the cell was parsed from.
struct LeafCell {
  std::size_t off;
  std::uint16_t klen;
  std::uint32_t vlen;
  std::uint8_t type;
  Bytes key(const std::uint8_t* body) const { return Bytes(body + off + 6, klen); }
  std::size_t value_off() const { return off + 7 + klen; }
  Bytes value(const std::uint8_t* body) const { return Bytes(body + value_off(), vlen); }
};

// The offset is kept beside the child id because rewrite() stores the new id back at that place.
struct BranchCell {
  std::size_t off;
  PageId child;
};

// The cell layout checks of a page read for the copy.
DbStatus check_layout(const std::uint8_t* b, std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  const std::size_t n = Page::cell_count(b);
  if (n > page::kMaxCells) return fail(DbError::database_corrupted());
  const std::size_t cs = Page::content_start(b);
  if (cs < page::kHeaderSize + 2 * n || cs > page::kPageSize) return fail(DbError::database_corrupted());
  spans.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t off = Page::cell_offset(b, i);
    if (off < cs || off > page::kPageSize - 1) return fail(DbError::database_corrupted());
    spans.emplace_back(off, 0);
  }
  return {};
}

// Takes the spans by value, so sorting leaves the caller's list alone. Once sorted, comparing
// neighbours is enough: cells at [100, 120) and [120, 130) pass, while a second start of 119
// fails.
DbStatus check_overlap(std::vector<std::pair<std::size_t, std::size_t>> spans) {
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return fail(DbError::database_corrupted());
  }
  return {};
}

DbResult<std::vector<LeafCell>> leaf_cells(const std::uint8_t* b) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (auto r = check_layout(b, spans); !r) return fail(r.error());
  std::vector<LeafCell> cells;
  cells.reserve(spans.size());
  for (auto& s : spans) {
    const std::size_t off = s.first;
    // The seven fixed bytes must fit in the page before the two lengths can be read.
    if (off + 7 > page::kPageSize) return fail(DbError::database_corrupted());
    LeafCell c{off, page::load_u16(b + off), page::load_u32(b + off + 2), 0};
    // Summed in 64 bits because vlen can be close to 2^32, which could wrap a 32-bit sum and slip
    // past the check below.
    const std::uint64_t end = static_cast<std::uint64_t>(off) + 7 + c.klen + c.vlen;
    if (end > page::kPageSize) return fail(DbError::database_corrupted());
    // The place of the type byte depends on klen, so it is read only after the cell's end is known
    // to lie in the page.
    c.type = b[off + 6 + c.klen];
    if (c.type > 2) return fail(DbError::database_corrupted());
    s.second = static_cast<std::size_t>(end);
    cells.push_back(c);
  }
  if (auto r = check_overlap(spans); !r) return fail(r.error());
  return cells;
}

// A branch cell is a 4-byte child id, a 2-byte length and that many further bytes, so a length of
// 10 takes 16 bytes. The right child is not a cell; callers fetch it from the page themselves.
DbResult<std::vector<BranchCell>> branch_cells(const std::uint8_t* b) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (auto r = check_layout(b, spans); !r) return fail(r.error());
  std::vector<BranchCell> cells;
  cells.reserve(spans.size());
  for (auto& s : spans) {
    const std::size_t off = s.first;
    if (off + 6 > page::kPageSize) return fail(DbError::database_corrupted());
    const std::size_t end = off + 6 + page::load_u16(b + off + 4);
    if (end > page::kPageSize) return fail(DbError::database_corrupted());
    s.second = end;
    cells.push_back({off, page::load_u32(b + off)});
  }
  if (auto r = check_overlap(spans); !r) return fail(r.error());
  return cells;
}

// What the committed slot records for a named table. Where a table has such an entry, it overrides
// the root, count and depth in the catalog's descriptor.
struct SlotTable {
  std::uint64_t entry_count;
  PageId root;
  std::uint16_t depth;
};

// Copies in three passes over the source: walk() assigns the new ids, digest() hashes the trees
// from the leaves up, and copy_page() rewrites and writes the numbered pages. The order matters,
// since rewriting needs the complete numbering and copying needs the digests. The maps are not
// reset by run(), so an object serves for a single run.
class Compactor {
 public:
  Compactor(TxnManager& m, io::PageIo& dest) : m_(m), dest_(dest) {}

  // Nothing is written to dest_ until the walks, the digests and the root checks have all
  // succeeded, so corruption found there leaves the destination untouched.
  DbStatus run() {
    committed_ = m_.committed_state();
    for (const auto& e : committed_.named_tables) {
      // Root 0 with depth 0 means the slot entry has no tree of its own; write_header() uses the
      // same form for tables described in the catalog.
      if (e.root_page == 0 && e.depth == 0) continue;
      // The name hash is the key of a slot entry, so a repeated one is refused instead of letting
      // one table hide another.
      if (!slot_tables_.emplace(e.name_hash, SlotTable{e.count(), e.root_page, e.depth}).second) {
        return fail(DbError::database_corrupted());
      }
    }
    // The main tree goes first so that its root becomes page 0 of the copy. No overflow page can
    // then get id 0, which would read as the end of a chain.
    if (auto r = walk(committed_.root_page); !r) return r;
    std::vector<PageId> catalog_only;
    if (committed_.catalog_root != core::kNoPage) {
      // The catalog's leaves are rewritten below, so its digests are checked
      // here, through the handle's verified reads, before they are trusted.
      if (auto r = m_.verify_tree(committed_.catalog_root); !r) return r;
      if (auto r = scan_catalog(); !r) return r;
      for (const auto& [h, root] : catalog_pairs_) {
        catalog_hashes_.insert(h);
        // A table that the slot lists too is walked from the slot's root further down, so the
        // descriptor's root is not added here.
        if (!slot_tables_.contains(h)) catalog_only.push_back(root);
      }
      if (auto r = walk(committed_.catalog_root); !r) return r;
      // The leaves must be known before digest() runs, as it hashes them in their rewritten form.
      if (auto r = collect_catalog_leaves(); !r) return r;
      for (PageId root : catalog_only) {
        if (auto r = walk(root); !r) return r;
      }
    }
    // The map is ordered, so these trees are numbered by name hash and the same input gives the
    // same ids.
    for (const auto& [h, t] : slot_tables_) {
      if (auto r = walk(t.root); !r) return r;
    }

    std::vector<PageId> roots{committed_.root_page};
    if (committed_.catalog_root != core::kNoPage) roots.push_back(committed_.catalog_root);
    roots.insert(roots.end(), catalog_only.begin(), catalog_only.end());
    for (const auto& [h, t] : slot_tables_) roots.push_back(t.root);
    // Digests wait until all trees are numbered: a catalog leaf is rewritten before it is hashed,
    // and its descriptors need the new ids of the table roots.
    for (PageId r : roots) {
      if (auto d = digest(r); !d) return fail(d.error());
    }
    auto root_digest = node_digests_.find(committed_.root_page);
    if (root_digest == node_digests_.end()) return fail(DbError::database_corrupted());
    // A tree with a page put back from an older state hashes to another root
    // digest than the one the slot or the catalog vouches for: never copied
    // as sound.
    for (PageId r : roots) {
      // The catalog's digest is taken over refreshed descriptors and need not match the source's,
      // whose own form verify_tree() has checked above.
      if (r == committed_.catalog_root) continue;
      if (auto want = m_.expected_digest(r); want && *want != node_digests_[r]) {
        return fail(m_.check_expected_digest(r, node_digests_[r]).error());
      }
      // Prefixes are collected under Scheme2 only, so with another scheme this lookup finds
      // nothing.
      if (auto p = catalog_prefixes_.find(r); p != catalog_prefixes_.end()) {
        if (auto c = m_.check_table_root_digest(r, p->second, node_digests_[r]); !c) return c;
      }
    }

    const std::uint64_t n = next_id_;
    // The page count is final here: 3 numbered pages give a file of the header plus 3 stored
    // pages.
    if (auto r = dest_.set_len(crypto::kFileHeaderSize + n * crypto::kStoredPageSize); !r) return r;
    // The map's order is arbitrary, which does no harm because a page is written at the offset of
    // its own new id.
    for (const auto& [src, dst] : numbers_) {
      if (auto r = copy_page(src, dst); !r) return r;
    }
    // The header is written after the pages it refers to, and sync() follows both.
    if (auto r = write_header(root_digest->second); !r) return r;
    return dest_.sync();
  }

 private:
  // Supplies the page bodies for all three passes, so a page is checked again whenever it is read.
  // The id goes into decryption and must also equal the one inside the body, which catches a page
  // sitting at another page's offset. With a high-water mark of 10, page 10 is already out of
  // bounds.
  DbStatus read_verified(PageId p, Body& out) {
    if (p >= committed_.high_water_mark) return fail(DbError::page_out_of_bounds(p));
    std::array<std::uint8_t, crypto::kStoredPageSize> stored;
    if (auto r = m_.io().read_page(page::page_file_offset(p), stored); !r) return r;
    if (auto r = m_.cipher().decrypt_page(p, stored, out.b); !r) return r;
    if (Page::compute_checksum(out.data()) != Page::checksum(out.data())) return fail(DbError::checksum_mismatch(p));
    if (Page::page_id(out.data()) != p) return fail(DbError::database_corrupted());
    return {};
  }

  // Gives a page the next dense id, or does nothing if it has one. The counter is 64 bits wide so
  // that it can reach the kNoPage limit without wrapping, and kNoPage itself is not handed out.
  DbStatus number(PageId p) {
    if (numbers_.contains(p)) return {};
    if (next_id_ >= core::kNoPage) return fail(DbError::database_corrupted());
    numbers_.emplace(p, static_cast<PageId>(next_id_++));
    return {};
  }

  // Walks one chain: checks it, optionally numbers its pages, returns the
  // recomputed payload digest.
  DbResult<page::MerkleDigest> chain(PageId leaf, Bytes ref, std::unordered_set<PageId>* tree_visited, bool numbering) {
    auto err = [](std::string m) { return fail(DbError::corrupt_overflow_chain(std::move(m))); };
    if (ref.size() != page::kOverflowRefSize) {
      return err(fmt::format("overflow reference on page {} has {} bytes instead of 8", core::page_id_text(leaf),
                             ref.size()));
    }
    const PageId head = page::load_u32(ref.data());
    const std::uint32_t total = page::load_u32(ref.data() + 4);
    // A link of 0 ends a chain, so page 0 cannot be its head.
    if (head == 0 || total > page::overflow::kMaxValueLength) {
      return err("overflow reference has an invalid first page or length");
    }
    // The allowance for the declared length bounds the loop, whatever the links say.
    const std::uint64_t expected = page::overflow::page_allowance(total);
    auto hasher = page::overflow_payload_hasher();
    // The length is hashed ahead of the payload, so the digest covers it too.
    hasher.update(&total, 4);
    std::unordered_set<PageId> seen;
    std::uint64_t count = 0;
    std::uint64_t running = 0;
    Body b;
    page::MerkleDigest stored_digest{};
    for (PageId p = head; p != 0;) {
      if (!seen.insert(p).second) {
        return err(fmt::format("overflow chain beginning at {} contains a cycle", core::page_id_text(head)));
      }
      if (auto r = read_verified(p, b); !r) return fail(r.error());
      const std::uint16_t t = Page::page_type(b.data());
      if (t != kOverflowPage) return fail(DbError::invalid_page_type(t, p));
      const std::uint32_t len = page::overflow::data_len(b.data());
      if (len > page::overflow::kCapacity) {
        return err(fmt::format("overflow page {} declares {} bytes", core::page_id_text(p), len));
      }
      // Tested before this page is counted: with an allowance of 3, three pages pass and a fourth
      // is refused.
      if (count == expected) {
        return err(fmt::format("overflow chain beginning at {} has too many pages", core::page_id_text(head)));
      }
      running += len;
      hasher.update(b.data() + page::overflow::kDataOffset, len);
      if (p == head) std::memcpy(stored_digest.data(), b.data() + page::hdr::kDigest, 28);
      // The set comes from walk(), so a chain page shared by two cells, or already met as a node
      // of the same tree, is refused. digest() passes null because it re-reads chains that walk()
      // has been through.
      if (tree_visited != nullptr) {
        if (!tree_visited->insert(p).second) {
          return err(fmt::format("overflow page {} is referenced more than once", core::page_id_text(p)));
        }
      }
      ++count;
      if (numbering) {
        if (auto r = number(p); !r) return fail(r.error());
      }
      // Overflow pages keep the id of the next page in the right-child field.
      p = Page::right_child(b.data());
    }
    if (running != total) {
      return err(fmt::format("overflow chain beginning at {} stores {} bytes, expected {}", core::page_id_text(head),
                             running, total));
    }
    const page::MerkleDigest d = page::finish_digest(hasher);
    // An all-zero digest in the head counts as none recorded, so there is nothing to compare;
    // copy_page() stores the recomputed one in the copy.
    if (!digest_is_zero(stored_digest) && stored_digest != d) {
      return err(fmt::format("overflow head {} payload digest does not match its contents", core::page_id_text(head)));
    }
    payload_digests_[head] = d;
    return d;
  }

  // Numbers a tree depth-first with an explicit stack, so a deep tree does not deepen the call
  // stack. A page gets its id before its children or chains do. A root numbered by an earlier walk
  // returns at once, as its tree is done.
  DbStatus walk(PageId root) {
    if (numbers_.contains(root)) return {};
    std::vector<PageId> stack{root};
    std::unordered_set<PageId> visited;
    Body b;
    while (!stack.empty()) {
      const PageId p = stack.back();
      stack.pop_back();
      // This test has to come before the next one: a page met twice in this walk is already
      // numbered, and would be skipped there instead of being reported.
      if (!visited.insert(p).second) return fail(DbError::database_corrupted());
      if (numbers_.contains(p)) continue;
      if (auto r = read_verified(p, b); !r) return r;
      if (auto r = number(p); !r) return r;
      const std::uint16_t t = Page::page_type(b.data());
      if (t == kBranchPage) {
        auto cells = branch_cells(b.data());
        if (!cells) return fail(cells.error());
        for (const auto& c : *cells) stack.push_back(c.child);
        // A missing right child is passed over here, but digest() refuses such a branch before
        // anything is written.
        if (Page::right_child(b.data()) != core::kNoPage) stack.push_back(Page::right_child(b.data()));
      } else if (t == kLeafPage) {
        auto cells = leaf_cells(b.data());
        if (!cells) return fail(cells.error());
        for (const auto& c : *cells) {
          // Among leaf cells only type 1 points at other pages; its value is a chain reference.
          if (c.type != 1) continue;
          if (auto d = chain(p, c.value(b.data()), &visited, true); !d) return fail(d.error());
        }
      } else {
        return fail(DbError::invalid_page_type(t, p));
      }
    }
    return {};
  }

  // Visits the catalog tree; `leaf` is called for every leaf body.
  template <class F>
  DbStatus catalog_walk(F&& leaf) {
    // Assigns no ids, so it can run both before and after the catalog is numbered. The body buffer
    // is reused for the next page, so the callback must copy what it wants to keep.
    std::vector<PageId> stack{committed_.catalog_root};
    std::unordered_set<PageId> visited;
    Body b;
    while (!stack.empty()) {
      const PageId p = stack.back();
      stack.pop_back();
      if (!visited.insert(p).second) return fail(DbError::database_corrupted());
      if (auto r = read_verified(p, b); !r) return r;
      const std::uint16_t t = Page::page_type(b.data());
      if (t == kBranchPage) {
        auto cells = branch_cells(b.data());
        if (!cells) return fail(cells.error());
        if (Page::right_child(b.data()) == core::kNoPage) return fail(DbError::database_corrupted());
        for (const auto& c : *cells) stack.push_back(c.child);
        stack.push_back(Page::right_child(b.data()));
      } else if (t == kLeafPage) {
        auto cells = leaf_cells(b.data());
        if (!cells) return fail(cells.error());
        if (auto r = leaf(p, b.data(), *cells); !r) return r;
      } else {
        return fail(DbError::invalid_page_type(t, p));
      }
    }
    return {};
  }

  // Records the name hash and root of the descriptors, from which run() works out which tables
  // need a walk of their own. Cells of type 2 are passed over.
  DbStatus scan_catalog() {
    std::unordered_map<std::uint32_t, std::string> names;
    return catalog_walk([&](PageId, const std::uint8_t* b, const std::vector<LeafCell>& cells) -> DbStatus {
      for (const auto& c : cells) {
        if (c.type == 2) continue;
        if (c.type != 0 || c.vlen != kDescriptorSize) return fail(DbError::database_corrupted());
        const PageId root = page::load_u32(b + c.value_off());
        if (root == core::kNoPage) return fail(DbError::database_corrupted());
        const std::string name(reinterpret_cast<const char*>(b + c.off + 6), c.klen);
        const std::uint32_t h = crypto::table_name_hash(name);
        // Slot entries are matched to names by hash alone, so two different names with one hash
        // could not be told apart and the copy stops.
        auto [it, fresh] = names.emplace(h, name);
        if (!fresh && it->second != name) {
          return fail(DbError::named_table_hash_collision(h, lossy_name(name), lossy_name(it->second)));
        }
        catalog_pairs_.emplace_back(h, root);
        if (committed_.merkle_scheme == io::MerkleScheme::Scheme2) {
          RootDigestPrefix prefix;
          // The prefix begins at byte 14 of the descriptor, after the root (4 bytes), the entry
          // count (8) and the depth (2).
          std::memcpy(prefix.data(), b + c.value_off() + 14, prefix.size());
          catalog_prefixes_.emplace(root, prefix);
        }
      }
      return {};
    });
  }

  DbStatus collect_catalog_leaves() {
    return catalog_walk([&](PageId p, const std::uint8_t*, const std::vector<LeafCell>&) -> DbStatus {
      catalog_leaves_.insert(p);
      return {};
    });
  }

  // Fails for a page that no walk reached, so a source id cannot slip into the copy unchanged.
  DbResult<PageId> renumbered(PageId p) const {
    auto it = numbers_.find(p);
    if (it == numbers_.end()) return fail(DbError::page_out_of_bounds(p));
    return it->second;
  }

  // The body as the copy holds it (ids renumbered, catalog descriptors refreshed).
  DbStatus rewrite(PageId src, std::uint8_t* b) {
    // Works in place and expects source ids throughout, so it must run just once on a freshly read
    // body.
    auto self = renumbered(src);
    if (!self) return fail(self.error());
    Page::set_page_id(b, *self);
    const std::uint16_t t = Page::page_type(b);
    if (t == kBranchPage) {
      auto cells = branch_cells(b);
      if (!cells) return fail(cells.error());
      if (Page::right_child(b) == core::kNoPage) return fail(DbError::database_corrupted());
      for (const auto& c : *cells) {
        auto n = renumbered(c.child);
        if (!n) return fail(n.error());
        page::store_u32(b + c.off, *n);
      }
      auto rc = renumbered(Page::right_child(b));
      if (!rc) return fail(rc.error());
      Page::set_right_child(b, *rc);
    } else if (t == kLeafPage) {
      auto cells = leaf_cells(b);
      if (!cells) return fail(cells.error());
      const bool catalog_leaf = catalog_leaves_.contains(src);
      for (const auto& c : *cells) {
        std::uint8_t* v = b + c.value_off();
        if (c.type == 1) {
          if (c.vlen != page::kOverflowRefSize) {
            return fail(DbError::corrupt_overflow_chain(fmt::format(
                "overflow reference on page {} has {} bytes instead of 8", core::page_id_text(src), c.vlen)));
          }
          auto n = renumbered(page::load_u32(v));
          if (!n) return fail(n.error());
          page::store_u32(v, *n);
        }
        // The rest is for descriptors; other leaves need only the reference update above.
        if (!catalog_leaf || c.type == 2) continue;
        if (c.type != 0 || c.vlen != kDescriptorSize) return fail(DbError::database_corrupted());
        const std::string name(reinterpret_cast<const char*>(b + c.off + 6), c.klen);
        auto st = slot_tables_.find(crypto::table_name_hash(name));
        // The slot's root takes precedence, matching the choice run() made about which trees to
        // walk.
        const PageId root = st != slot_tables_.end() ? st->second.root : page::load_u32(v);
        if (root == core::kNoPage) return fail(DbError::database_corrupted());
        auto n = renumbered(root);
        if (!n) return fail(n.error());
        page::store_u32(v, *n);
        if (st != slot_tables_.end()) {
          // Count and depth must come along with the slot's root, because write_header() puts root
          // 0 and depth 0 in the slot for tables in the catalog.
          page::store_u64(v + 4, st->second.entry_count);
          page::store_u16(v + 12, st->second.depth);
        }
      }
    } else if (t == kOverflowPage) {
      // A link of 0 ends the chain and stays as it is.
      if (Page::right_child(b) != 0) {
        auto n = renumbered(Page::right_child(b));
        if (!n) return fail(n.error());
        Page::set_right_child(b, *n);
      }
    } else {
      return fail(DbError::invalid_page_type(t, src));
    }
    return {};
  }

  // Hashes a subtree by recursion and remembers the result under the source id, so asking again
  // costs no reads. on_path_ holds the pages whose digest is still being computed; meeting one of
  // them again means a cycle, which would otherwise recurse without end.
  DbResult<page::MerkleDigest> digest(PageId p) {
    if (auto it = node_digests_.find(p); it != node_digests_.end()) return it->second;
    if (!on_path_.insert(p).second) return fail(DbError::database_corrupted());
    Body b;
    if (auto r = read_verified(p, b); !r) return fail(r.error());
    page::MerkleDigest d{};
    const std::uint16_t t = Page::page_type(b.data());
    if (t == kBranchPage) {
      auto cells = branch_cells(b.data());
      if (!cells) return fail(cells.error());
      if (Page::right_child(b.data()) == core::kNoPage) return fail(DbError::database_corrupted());
      std::vector<PageId> children;
      for (const auto& c : *cells) children.push_back(c.child);
      children.push_back(Page::right_child(b.data()));
      // The child digests are hashed in cell order with the right child last. Page ids do not
      // enter the hash, so renumbering the children does not change it.
      crypto::Blake3Hasher h;
      for (PageId c : children) {
        auto cd = digest(c);
        if (!cd) return cd;
        h.update(cd->data(), cd->size());
      }
      d = page::finish_digest(h);
    } else if (t == kLeafPage) {
      if (catalog_leaves_.contains(p)) {
        // Catalog leaves are hashed as the copy will hold them, since copy_page() stores this
        // digest beside the rewritten descriptors.
        if (auto r = rewrite(p, b.data()); !r) return fail(r.error());
      }
      auto cells = leaf_cells(b.data());
      if (!cells) return fail(cells.error());
      const buffer::PageMap none;
      const PageId self = p;
      // The callback is given only the head of a chain, while chain() also needs the declared
      // length, hence the search for the whole reference.
      StoredDigestSource payload = [&](PageId head) -> DbResult<page::MerkleDigest> {
        // Find the reference of this head in the leaf and re-read its chain.
        for (const auto& c : *cells) {
          if (c.type != 1 || c.vlen != 8) continue;
          const Bytes ref = c.value(b.data());
          if (page::load_u32(ref.data()) != head) continue;
          if (catalog_leaves_.contains(self)) break;  // rewritten ids: not a chain of this file
          return chain(self, ref, nullptr, false);
        }
        return fail(DbError::database_corrupted());
      };
      auto ld = leaf_digest(b.data(), none, payload);
      if (!ld) return ld;
      d = *ld;
    } else {
      return fail(DbError::invalid_page_type(t, p));
    }
    on_path_.erase(p);
    node_digests_[p] = d;
    return d;
  }

  // The order of steps is fixed: ids and descriptors first, then the digest field, then the
  // checksum over the finished body, and encryption last. A change made after store_checksum()
  // would make the page fail verification when read.
  DbStatus copy_page(PageId src, PageId dst) {
    Body b;
    if (auto r = read_verified(src, b); !r) return r;
    if (auto r = rewrite(src, b.data()); !r) return r;
    // Tree pages take their node digest and chain heads their payload digest. Other overflow pages
    // have neither and keep the field as it was read.
    if (auto it = node_digests_.find(src); it != node_digests_.end()) {
      std::memcpy(b.data() + page::hdr::kDigest, it->second.data(), 28);
    } else if (auto pt = payload_digests_.find(src); pt != payload_digests_.end()) {
      std::memcpy(b.data() + page::hdr::kDigest, pt->second.data(), 28);
    }
    Page::store_checksum(b.data());
    crypto::StoredPage out;
    // Encrypted under the new id, since decryption is given the id of the page being read.
    crypto::encrypt_page_with_raw_keys(m_.enc_key(), m_.mac_key(), dst, m_.page_mac_context(),
                                       crypto::PageBodySpan(b.data(), crypto::kPageBodySize), out);
    return dest_.write_at(page::page_file_offset(dst), out);
  }

  // Starts from the source's decoded header so that fields outside the slots carry over, then
  // fills a fresh slot from the committed state.
  DbStatus write_header(const page::MerkleDigest& root_digest) {
    io::HeaderImage img;
    if (auto r = m_.io().read_at(0, img); !r) return r;
    auto header = io::FileHeader::decode(img);
    if (!header) return fail(header.error());
    CommitSlot s;
    s.txn_id = committed_.txn_id;
    s.tree_depth = committed_.tree_depth;
    s.entry_count = committed_.entry_count;
    s.page_mac_context = committed_.page_mac_context;
    s.key_check = committed_.key_check;
    auto root = renumbered(committed_.root_page);
    if (!root) return fail(root.error());
    s.root_page = *root;
    s.catalog_root = core::kNoPage;
    if (committed_.catalog_root != core::kNoPage) {
      auto c = renumbered(committed_.catalog_root);
      if (!c) return fail(c.error());
      s.catalog_root = *c;
    }
    // Only reachable pages were numbered, so the page count equals the high-water mark and the
    // list of free pages starts out empty.
    s.total_pages = s.high_water_mark = static_cast<std::uint32_t>(next_id_);
    s.pending_free_head = core::kNoPage;
    s.merkle_scheme = io::MerkleScheme::Scheme1;
    s.merkle_root = root_digest;
    for (const auto& e : committed_.named_tables) {
      // Tables described in the catalog, and those without a tree, keep just their count here: 12
      // entries give {hash, 12, 0, 0}. The others keep root and depth, with kPinnedBit set in the
      // count word.
      if (catalog_hashes_.contains(e.name_hash) || (e.root_page == 0 && e.depth == 0)) {
        s.named_tables.push_back({e.name_hash, e.count(), 0, 0});
      } else {
        auto r = renumbered(e.root_page);
        if (!r) return fail(r.error());
        s.named_tables.push_back({e.name_hash, e.count() | io::kPinnedBit, *r, e.depth});
      }
    }
    // Sealed after the last field is set and before it is duplicated, so both slots are identical.
    CommitSlot::seal(s, m_.mac_key());
    header->active_slot_byte = 0;
    header->slots[0] = s;
    header->slots[1] = s;
    const io::HeaderImage out = io::FileHeader::encode(*header);
    return dest_.write_at(0, out);
  }

  TxnManager& m_;
  io::PageIo& dest_;
  // Taken once at the start of run(); the later steps all work from this one state.
  CommitSlot committed_;
  std::map<std::uint32_t, SlotTable> slot_tables_;
  // Source page id to id in the copy. A page absent from here is not copied.
  std::unordered_map<PageId, PageId> numbers_;
  // The next id to hand out, and so also the number of pages numbered.
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint32_t, PageId>> catalog_pairs_;
  std::unordered_map<PageId, RootDigestPrefix> catalog_prefixes_;  // scheme 2: root digest prefixes by root
  std::unordered_set<std::uint32_t> catalog_hashes_;
  // Source ids of the catalog's leaves, whose descriptors rewrite() refreshes.
  std::unordered_set<PageId> catalog_leaves_;
  // Keyed by source id. For catalog pages the digest describes the copy's contents, not the
  // source's.
  std::unordered_map<PageId, page::MerkleDigest> node_digests_;
  // Keyed by the source id of a chain's head page.
  std::unordered_map<PageId, page::MerkleDigest> payload_digests_;
  std::unordered_set<PageId> on_path_;
};

}  // namespace

DbStatus TxnManager::compact_into(io::PageIo& dest) {
  // A failed claim returns before Release exists, so a claim held elsewhere is not given up. After
  // that the destructor releases it on every way out, exceptions included.
  if (!try_claim_writer()) return fail(DbError::write_transaction_active());
  struct Release {
    TxnManager& m;
    ~Release() { m.release_writer(); }
  } release{*this};
  Compactor c(*this, dest);
  return c.run();
}

}  // namespace quorvel::txn
