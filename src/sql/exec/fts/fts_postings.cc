/*
 * Reads one lexeme's postings out of an index tree, either whole into vectors or through a forward
 * cursor that can skip. The collect functions share one prefix scan and differ in what they keep
 * of each entry. The cursor lists the candidate leaves from the branch pages first and decodes a
 * leaf only on entering it; for snapshots without an overlay both results go through the manager's
 * derived page cache. Opening, stepping and seeking all finish by settling, which crosses leaves,
 * counts the posting and charges its value to the read budget. The intersection drives several
 * cursors by seeks alone, apart from one step after each match.
 */
#include "sql/exec/fts/fts_postings.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/overflow_ref.h"
#include "sql/fts/index_entries.h"
#include "sql/values/key_encoding.h"
#include "txn/access_counter.h"
#include "txn/manager.h"
#include "txn/read_txn.h"

namespace quorvel::sql {

namespace {

// Walks the entries from the prefix on; `step` sees the key without the
// prefix and the value, and the walk ends at the first key outside it.
template <class Step>
SqlStatus walk_postings(txn::ReadTxn& snapshot, std::string_view tree, std::span<const std::uint8_t> prefix,
                        Step step) {
  // The scan callback can only return a database error, so an error of `step` is kept here while
  // the scan is told to stop.
  std::optional<SqlError> failed;
  auto visit = [&](txn::Bytes key, txn::Bytes value) -> core::DbResult<txn::ScanControl> {
    // The length test comes first: std::equal would read past the end of a key shorter than the
    // prefix.
    if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
      return txn::ScanControl::Stop;
    }
    if (auto s = step(key.subspan(prefix.size()), value); !s) {
      failed.emplace(std::move(s.error()));
      return txn::ScanControl::Stop;
    }
    return txn::ScanControl::Continue;
  };
  auto r = txn::scan_table_rows_with_callback(snapshot, tree, txn::Bytes(prefix.data(), prefix.size()), visit);
  // Looked at before the scan's own result, because a scan stopped by a failed step ends the same
  // way as one that ran past the prefix.
  if (failed) return sql_fail(std::move(*failed));
  if (!r) return sql_fail(SqlError(std::move(r.error())));
  return {};
}

}  // namespace

SqlStatus append_posting_positions(std::span<const std::uint8_t> value, const core::CancelToken* cancel,
                                   std::vector<std::uint16_t>& out) {
  // Written as i + 1 < size so that an empty value does not wrap around. The bytes 05 01 give 5 |
  // 1 << 8 = 261.
  for (std::size_t i = 0, n = 0; i + 1 < value.size(); i += 2, ++n) {
    // Words appended before an interruption stay in `out`, so a caller that gets the error has to
    // discard them.
    if (n != 0 && (n & 0xFF) == 0 && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
    out.push_back(static_cast<std::uint16_t>(value[i] | (value[i + 1] << 8)));
  }
  return {};
}

SqlResult<std::int64_t> decode_integer_key(std::span<const std::uint8_t> key) {
  // The empty test guards the read of key[0].
  if (key.empty() || key[0] != static_cast<std::uint8_t>(KeyTag::Integer)) return fail_invalid("not an integer key");
  auto v = decode_key_integer(key.subspan(1));
  if (!v) return sql_fail(std::move(v.error()));
  return v->value;
}

SqlResult<std::vector<std::int64_t>> collect_int_postings(txn::ReadTxn& snapshot, std::string_view tree,
                                                          std::span<const std::uint8_t> prefix, bool text_rows) {
  std::vector<std::int64_t> keys;
  keys.reserve(1024);
  auto s = walk_postings(snapshot, tree, prefix, [&](txn::Bytes key, txn::Bytes value) -> SqlStatus {
    // Dropped rows are passed over before their key is decoded, so a key that is not an integer
    // fails the call only if its row counts.
    if (text_rows && !fts::text_entry_in_tsvector(value)) return {};
    auto k = decode_integer_key(key);
    if (!k) return sql_fail(std::move(k.error()));
    keys.push_back(*k);
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return keys;
}

SqlResult<IntPostings> collect_int_postings_with_positions(txn::ReadTxn& snapshot, std::string_view tree,
                                                           std::span<const std::uint8_t> prefix) {
  IntPostings out;
  out.keys.reserve(1024);
  // One more than the keys, since the offsets begin with a 0. Rows 7 and 9 with two and three
  // positions give keys {7, 9} and offsets {0, 2, 5}.
  out.offsets.reserve(1025);
  out.positions.reserve(2048);
  const core::CancelToken* cancel = snapshot.cancel.get();
  auto s = walk_postings(snapshot, tree, prefix, [&](txn::Bytes key, txn::Bytes value) -> SqlStatus {
    auto k = decode_integer_key(key);
    if (!k) return sql_fail(std::move(k.error()));
    out.keys.push_back(*k);
    // A failure here leaves a key without its offset, which nobody sees because `out` is given up
    // with the error.
    if (auto p = append_posting_positions(value, cancel, out.positions); !p) return p;
    out.offsets.push_back(static_cast<std::uint32_t>(out.positions.size()));
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return out;
}

SqlResult<std::vector<std::vector<std::uint8_t>>> collect_key_postings(txn::ReadTxn& snapshot, std::string_view tree,
                                                                       std::span<const std::uint8_t> prefix,
                                                                       bool text_rows) {
  std::vector<std::vector<std::uint8_t>> keys;
  auto s = walk_postings(snapshot, tree, prefix, [&](txn::Bytes key, txn::Bytes value) -> SqlStatus {
    if (text_rows && !fts::text_entry_in_tsvector(value)) return {};
    // The row key is copied as raw bytes and not decoded, so this also serves tables whose key is
    // not a single integer.
    keys.emplace_back(key.begin(), key.end());
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return keys;
}

SqlResult<KeyPostings> collect_key_postings_with_positions(txn::ReadTxn& snapshot, std::string_view tree,
                                                           std::span<const std::uint8_t> prefix) {
  KeyPostings out;
  const core::CancelToken* cancel = snapshot.cancel.get();
  auto s = walk_postings(snapshot, tree, prefix, [&](txn::Bytes key, txn::Bytes value) -> SqlStatus {
    std::vector<std::uint16_t> positions;
    if (auto p = append_posting_positions(value, cancel, positions); !p) return p;
    out.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), std::move(positions));
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return out;
}

// The leaves that can hold one lexeme's postings, in key order, each with
// the separator its parent starts it at (none for the first): every key of
// leaf i is at or above its separator, so a key lies in the last leaf whose
// separator is not above it.
struct PostingLeafList final : txn::DerivedValue {
  // The root and prefix are stored so that a cache hit can be compared with what was asked for;
  // the cache key is only a hash of them.
  core::PageId root = core::kNoPage;
  std::vector<std::uint8_t> prefix;
  std::vector<core::PageId> pages;
  std::vector<std::uint8_t> bounds;      // the separators, one after another
  std::vector<std::uint32_t> bound_ends{0};  // separator of leaf i: [bound_ends[i], bound_ends[i + 1])

  // Counts capacity rather than size, so spare room in the vectors is included.
  std::size_t bytes() const noexcept override {
    return sizeof(*this) + prefix.capacity() + pages.capacity() * sizeof(core::PageId) + bounds.capacity() +
           bound_ends.capacity() * sizeof(std::uint32_t);
  }
  // Needs i < pages.size(); the leading 0 in bound_ends makes i + 1 valid for the last leaf too.
  // The result points into `bounds` and lives only as long as the list.
  page::Bytes bound(std::size_t i) const noexcept {
    return page::Bytes(bounds.data() + bound_ends[i], bound_ends[i + 1] - bound_ends[i]);
  }
  // The last leaf after `after` whose separator is not above `key`, at least after + 1.
  std::size_t leaf_of(page::Bytes key, std::size_t after) const noexcept {
    // Finds the first leaf after `after` whose separator is above the key; the answer is the one
    // before it. With separators 10, 20, 30 for leaves 1 to 3, after = 0 and key 25, lo goes 1, 3
    // and stops there, giving leaf 2.
    std::size_t lo = after + 1, hi = pages.size();  // answer in [after + 1, hi]
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (page::compare_keys(bound(mid), key) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // A key below even the next separator still moves on by one leaf. If `after` is the last leaf
    // this returns pages.size(), which seek() takes as the end.
    return lo > after + 1 ? lo - 1 : after + 1;
  }
};

// One leaf's postings of one lexeme, tombstones (and, for TEXT rows, the
// entries to_tsvector drops) left out: row keys ascending and their values.
struct DecodedPostingLeaf final : txn::DerivedValue {
  // Page, prefix and text_rows identify the decoded content; enter_leaf() compares all three
  // before it uses a cached leaf.
  core::PageId page = core::kNoPage;
  std::vector<std::uint8_t> prefix;
  bool text_rows = false;
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> value_ends{0};  // value of posting i: [value_ends[i], value_ends[i + 1])
  // The bytes are copies, so a cursor's value span needs only this object to stay alive, not the
  // page it came from.
  std::vector<std::uint8_t> values;

  std::size_t bytes() const noexcept override {
    return sizeof(*this) + prefix.capacity() + keys.capacity() * sizeof(std::int64_t) +
           value_ends.capacity() * sizeof(std::uint32_t) + values.capacity();
  }
  std::span<const std::uint8_t> value(std::size_t i) const noexcept {
    return std::span<const std::uint8_t>(values).subspan(value_ends[i], value_ends[i + 1] - value_ends[i]);
  }
};

namespace {

bool key_in_lexeme(page::Bytes key, std::span<const std::uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The cache key of a value derived from `page` for `prefix`; `kind` keeps a
// leaf list apart from a decoded leaf of the same page.
std::uint64_t derived_key(core::PageId page, std::span<const std::uint8_t> prefix, std::uint64_t kind) {
  // Different inputs can hash to the same number, so whoever finds a value under this key must
  // check its stored identity.
  std::uint64_t h = 0xcbf29ce484222325ull ^ (kind * 0x9e3779b97f4a7c15ull);
  for (std::uint8_t b : prefix) h = (h ^ b) * 0x100000001b3ull;
  h ^= static_cast<std::uint64_t>(page) * 0xff51afd7ed558ccdull;
  // Multiplication carries bits only upward, so the high half is folded back into the low bits.
  return h ^ (h >> 29);
}

// The two leaf kinds differ because the same page decodes to fewer postings for TEXT rows. The
// leaf list does not depend on that, so one kind serves both.
constexpr std::uint64_t kLeafListKind = 1;
constexpr std::uint64_t kPlainLeafKind = 2;
constexpr std::uint64_t kTextLeafKind = 3;

// Appends the leaves under `page` whose keys can fall in [prefix, end), with
// `lower` as the separator of the subtree's first leaf.
SqlStatus list_leaves(txn::ReadTxn& snap, core::PageId page, page::Bytes lower, page::Bytes prefix, page::Bytes end,
                      PostingLeafList& out, std::unordered_set<core::PageId>& seen) {
  if (core::cancelled(snap.cancel.get())) return sql_fail(SqlError::interrupted());
  // In a sound tree each page has one parent. Without this check a cycle among the branches would
  // recurse without end.
  if (!seen.insert(page).second) return sql_fail(SqlError(core::DbError::database_corrupted()));
  // Separators read from this page are passed down as views, so the page has to stay held until
  // the calls for its children return.
  page::PageRef held;
  auto b = snap.fetch_held(page, held);
  if (!b) return sql_fail(SqlError(std::move(b.error())));
  const std::uint16_t type = page::Page::page_type(*b);
  if (type == static_cast<std::uint16_t>(page::PageType::Leaf)) {
    out.pages.push_back(page);
    // An empty separator still gets its end pushed below, which keeps separator i lined up with
    // page i.
    out.bounds.insert(out.bounds.end(), lower.begin(), lower.end());
    out.bound_ends.push_back(static_cast<std::uint32_t>(out.bounds.size()));
    return {};
  }
  if (type != static_cast<std::uint16_t>(page::PageType::Branch)) {
    return sql_fail(SqlError(core::DbError::invalid_page_type(type, page)));
  }
  // A branch with n separators has n + 1 children, hence the loop up to and including n.
  const std::size_t n = page::Page::cell_count(*b);
  // Child s holds the keys from separator s - 1 up to separator s.
  for (std::size_t s = page::branch_node::search_child(*b, prefix); s <= n; ++s) {
    // The first child has no separator of its own here and takes over the bound its parent was
    // given.
    const page::Bytes from = s == 0 ? lower : page::branch_node::key_at(*b, s - 1);
    // `end` is exclusive, so a child starting exactly at it is left out; an empty `end` means
    // there is no upper limit.
    if (s != 0 && !end.empty() && page::compare_keys(from, end) >= 0) break;
    const core::PageId child = page::branch_node::child_at(*b, s);
    if (child == core::kNoPage) continue;
    if (auto r = list_leaves(snap, child, from, prefix, end, out, seen); !r) return r;
  }
  return {};
}

SqlResult<std::shared_ptr<const PostingLeafList>> read_leaf_list(txn::ReadTxn& snap, core::PageId root,
                                                                 std::span<const std::uint8_t> prefix) {
  auto list = std::make_shared<PostingLeafList>();
  list->root = root;
  list->prefix.assign(prefix.begin(), prefix.end());
  // Keys of the lexeme sort below the prefix with its last byte raised
  // (trailing 0xFF bytes dropped first; none left: no bound).
  std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  // The prefix 61 1F gives the end 61 20, and 61 FF gives 62. A prefix of nothing but FF bytes
  // leaves `end` empty, and the walk then runs to the last child.
  if (!end.empty()) ++end.back();
  std::unordered_set<core::PageId> seen;
  const page::Bytes p(prefix.data(), prefix.size());
  if (auto r = list_leaves(snap, root, page::Bytes(), p, page::Bytes(end.data(), end.size()), *list, seen); !r) {
    return sql_fail(std::move(r.error()));
  }
  return std::shared_ptr<const PostingLeafList>(std::move(list));
}

SqlResult<std::shared_ptr<const DecodedPostingLeaf>> read_posting_leaf(txn::ReadTxn& snap, core::PageId id,
                                                                       std::span<const std::uint8_t> prefix,
                                                                       bool text_rows) {
  page::PageRef held;
  auto b = snap.fetch_held(id, held);
  if (!b) return sql_fail(SqlError(std::move(b.error())));
  const std::uint16_t type = page::Page::page_type(*b);
  if (type != static_cast<std::uint16_t>(page::PageType::Leaf)) {
    return sql_fail(SqlError(core::DbError::invalid_page_type(type, id)));
  }
  auto leaf = std::make_shared<DecodedPostingLeaf>();
  leaf->page = id;
  leaf->prefix.assign(prefix.begin(), prefix.end());
  leaf->text_rows = text_rows;
  const std::size_t n = page::Page::cell_count(*b);
  const page::Bytes p(prefix.data(), prefix.size());
  std::vector<std::uint8_t> overflow;
  // The search lands on the first cell not below the prefix. Cells are in key order, so the first
  // key outside the lexeme ends the loop.
  for (std::size_t i = page::leaf_node::search(*b, p).index; i < n; ++i) {
    // One unreadable cell fails the whole leaf, so a partly decoded leaf never reaches the cache.
    auto e = page::leaf_node::read_cell(*b, i);
    if (!e) return sql_fail(SqlError(core::DbError::database_corrupted()));
    if (!key_in_lexeme(e->key, prefix)) break;
    std::span<const std::uint8_t> value = e->value;
    if (e->value_type == page::ValueType::Overflow) {
      auto ref = page::leaf_node::overflow_reference(e->value);
      if (!ref) return sql_fail(SqlError(std::move(ref.error())));
      auto v = page::read_overflow_chain(snap, ref->first, ref->len, snap.cancel.get(), nullptr);
      if (!v) return sql_fail(SqlError(std::move(v.error())));
      // The buffer is declared outside the loop because `value` points into it until the bytes are
      // copied below.
      overflow = std::move(*v);
      value = overflow;
    } else if (e->value_type != page::ValueType::Inline) {
      continue;
    }
    // Tested only after an overflow chain has been read, since the check needs the real value and
    // not the reference in the cell.
    if (text_rows && !fts::text_entry_in_tsvector(value)) continue;
    auto k = decode_integer_key(e->key.subspan(prefix.size()));
    if (!k) return sql_fail(std::move(k.error()));
    leaf->keys.push_back(*k);
    leaf->values.insert(leaf->values.end(), value.begin(), value.end());
    leaf->value_ends.push_back(static_cast<std::uint32_t>(leaf->values.size()));
  }
  // The leaf may stay in the cache, and bytes() reports capacity, so the spare room from growing
  // is given back first.
  leaf->keys.shrink_to_fit();
  leaf->value_ends.shrink_to_fit();
  leaf->values.shrink_to_fit();
  return std::shared_ptr<const DecodedPostingLeaf>(std::move(leaf));
}

}  // namespace

// Keeps a pointer to the snapshot, which must therefore outlive the cursor. A snapshot with an
// overlay neither reads nor fills the shared cache, because its view is not the plain committed
// state.
IntPostingCursor::IntPostingCursor(txn::ReadTxn& snapshot, std::span<const std::uint8_t> prefix, bool text_rows)
    : snapshot_(&snapshot),
      prefix_(prefix.begin(), prefix.end()),
      counted_(std::make_unique<txn::CounterBatch>(txn::merge_access_counters(snapshot))),
      shared_(!snapshot.overlay.has_value()),
      text_rows_(text_rows) {
  // Sets room aside for the key that seek() appends, so the buffer can be refilled without growing
  // each time.
  target_.reserve(prefix_.size() + 10);
}

// Defined here because the header only declares CounterBatch, and destroying a unique_ptr needs
// the full type. value_ stays valid across a move since the decoded leaf itself does not move. A
// moved-from cursor has lost its leaf but keeps its end flag, so it may only be assigned to or
// destroyed.
IntPostingCursor::IntPostingCursor(IntPostingCursor&&) noexcept = default;
IntPostingCursor& IntPostingCursor::operator=(IntPostingCursor&&) noexcept = default;
IntPostingCursor::~IntPostingCursor() = default;

SqlResult<IntPostingCursor> IntPostingCursor::open(txn::ReadTxn& snapshot, std::string_view tree,
                                                   std::span<const std::uint8_t> prefix, bool text_rows) {
  if (core::cancelled(snapshot.cancel.get())) return sql_fail(SqlError::interrupted());
  auto d = snapshot.open_table(tree);
  if (!d) return sql_fail(SqlError(std::move(d.error())));
  IntPostingCursor c(snapshot, prefix, text_rows);
  txn::DerivedPageCache& cache = snapshot.manager().derived_pages();
  const std::uint64_t key = derived_key(d->root, prefix, kLeafListKind);
  if (c.shared_) {
    // The cast gives null both for a miss and for a cached value of another type; either way the
    // list is read from the tree.
    auto found = std::dynamic_pointer_cast<const PostingLeafList>(cache.find(snapshot.generation(), key));
    if (found && found->root == d->root && found->prefix == c.prefix_) c.leaves_ = std::move(found);
  }
  if (!c.leaves_) {
    auto list = read_leaf_list(snapshot, d->root, prefix);
    if (!list) return sql_fail(std::move(list.error()));
    c.leaves_ = std::move(*list);
    if (c.shared_) cache.insert(snapshot.generation(), key, c.leaves_);
  }
  // end_ starts out true, so a cursor without leaves is already at its end, and next() and seek()
  // return before touching the null leaf_.
  if (c.leaves_->pages.empty()) return c;
  // A leaf has to be entered before settle(), which reads leaf_ without a check.
  if (auto s = c.enter_leaf(0); !s) return sql_fail(std::move(s.error()));
  if (auto s = c.settle(); !s) return sql_fail(std::move(s.error()));
  return c;
}

// The index must be below the number of listed leaves. The members change only after the leaf has
// been obtained, so a failure leaves the cursor on its old leaf.
SqlStatus IntPostingCursor::enter_leaf(std::size_t index) {
  txn::ReadTxn& snap = *snapshot_;
  if (core::cancelled(snap.cancel.get())) return sql_fail(SqlError::interrupted());
  const core::PageId id = leaves_->pages[index];
  txn::DerivedPageCache& cache = snap.manager().derived_pages();
  const std::uint64_t key = derived_key(id, prefix_, text_rows_ ? kTextLeafKind : kPlainLeafKind);
  std::shared_ptr<const DecodedPostingLeaf> leaf;
  if (shared_) {
    leaf = std::dynamic_pointer_cast<const DecodedPostingLeaf>(cache.find(snap.generation(), key));
    // A value that merely shares the hash is treated as a miss.
    if (leaf && (leaf->page != id || leaf->text_rows != text_rows_ || leaf->prefix != prefix_)) leaf.reset();
  }
  if (!leaf) {
    auto read = read_posting_leaf(snap, id, prefix_, text_rows_);
    if (!read) return sql_fail(std::move(read.error()));
    leaf = std::move(*read);
    if (shared_) cache.insert(snap.generation(), key, leaf);
  }
  // This may free the leaf value_ points into, so settle() has to run before the value is used
  // again.
  leaf_ = std::move(leaf);
  leaf_index_ = index;
  entry_ = 0;
  return {};
}

SqlStatus IntPostingCursor::settle() {
  // Loops because a leaf can decode to no postings: the lexeme may not occur in it, or its entries
  // may all have been left out. On success the cursor is either at the end or on a valid entry of
  // a non-empty leaf, which seek() relies on.
  for (;;) {
    if (entry_ < leaf_->keys.size()) {
      // Counting and charging happen per posting stood on, not per page read, so a leaf from the
      // cache costs a query the same as a fresh one. Postings that a seek jumps over are not
      // counted.
      counted_->count();
      value_ = leaf_->value(entry_);
      if (auto r = page::charge_read_budget(snapshot_->read_budget.get(), value_.size()); !r) {
        return sql_fail(SqlError(std::move(r.error())));
      }
      key_ = leaf_->keys[entry_];
      end_ = false;
      return {};
    }
    if (leaf_index_ + 1 >= leaves_->pages.size()) {
      // key_ keeps its last value here, so at_end() has to be asked before key().
      end_ = true;
      value_ = {};
      return {};
    }
    if (auto s = enter_leaf(leaf_index_ + 1); !s) return s;
  }
}

SqlStatus IntPostingCursor::next() {
  if (end_) return {};
  ++entry_;
  return settle();
}

SqlStatus IntPostingCursor::seek(std::int64_t target) {
  // The cursor never goes back: a target at or below the current key changes nothing and is not
  // counted again.
  if (end_ || key_ >= target) return {};
  const std::vector<std::int64_t>& keys = leaf_->keys;
  // back() is valid because a cursor that is not at its end stands in a non-empty leaf.
  if (keys.back() < target) {
    // Past this leaf: the leaf whose separator range holds the target.
    target_.assign(prefix_.begin(), prefix_.end());
    // Separators are compared as bytes, so the target has to take the form of an index key:
    // prefix, tag, encoded integer.
    encode_key_integer(static_cast<std::uint8_t>(KeyTag::Integer), target, target_);
    const std::size_t next = leaves_->leaf_of(page::Bytes(target_.data(), target_.size()), leaf_index_);
    // The current leaf was the last one and all its keys are below the target.
    if (next >= leaves_->pages.size()) {
      end_ = true;
      value_ = {};
      return {};
    }
    // Entering resets entry_ to 0, so the search below starts at the front of the new leaf.
    if (auto s = enter_leaf(next); !s) return s;
  }
  const std::vector<std::int64_t>& in = leaf_->keys;
  // Targets of a walk are mostly near: the postings after the current one
  // are tried at growing distances, then the last gap is searched.
  std::size_t lo = entry_, hi = entry_;
  // With keys 10, 20, ... 100, entry 0 and target 75, hi goes 0, 1, 3, 7 and stops at key 80 with
  // lo = 3. The search over entries 3 to 6 finds none large enough and returns 7, which is key 80.
  for (std::size_t step = 1; hi < in.size() && in[hi] < target; step <<= 1) {
    lo = hi;
    hi = std::min(in.size(), hi + step);
  }
  // Leaving hi out of the range loses nothing: it is either the first probe not below the target
  // or the end of the leaf. In the latter case settle() goes on to the next leaf, whose keys lie
  // above the target.
  entry_ = static_cast<std::size_t>(std::lower_bound(in.begin() + lo, in.begin() + hi, target) - in.begin());
  return settle();
}

SqlStatus intersect_int_postings(std::span<IntPostingCursor> cursors, const core::CancelToken* cancel,
                                 const std::function<SqlResult<bool>(std::int64_t key)>& visit) {
  if (cursors.empty()) return {};
  std::size_t steps = 0;
  // If the first cursor is already at its end this key means nothing, but the check in the loop
  // returns before it is used.
  std::int64_t target = cursors[0].key();
  for (;;) {
    // Every cursor to the target; one that passes it raises the target.
    bool agreed = true;
    for (IntPostingCursor& c : cursors) {
      // The count runs over single cursor moves and not rounds, so the polling distance does not
      // grow with the number of cursors. The very first move polls as well.
      if ((steps++ & 0xFF) == 0 && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
      if (c.at_end()) return {};
      if (auto s = c.seek(target); !s) return s;
      if (c.at_end()) return {};
      // After a seek the key is at least the target, so a larger one is the only way to disagree.
      // For {1, 5, 9} and {2, 5, 9} the target goes 1, 2, 5; both stand on 5, which is visited,
      // and then 9 follows. The target only rises, so the walk ends.
      if (c.key() > target) {
        target = c.key();
        agreed = false;
        break;
      }
    }
    if (!agreed) continue;
    auto go_on = visit(target);
    if (!go_on) return sql_fail(std::move(go_on.error()));
    // An answer of false ends the walk early as a success, not as an error.
    if (!*go_on) return {};
    // Moving one cursor is enough, since its new key becomes the target and the others catch up by
    // seeking. With a single cursor this visits each of its keys.
    if (auto s = cursors[0].next(); !s) return s;
    if (cursors[0].at_end()) return {};
    target = cursors[0].key();
  }
}

}  // namespace quorvel::sql
