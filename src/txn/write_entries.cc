// Single-entry writes of the write transaction: insert-or-replace,
// insert-if-absent, and the prepared-location protocol that finds a key's
// leaf once for a look and a write.
#include <limits>

#include "page/leaf_node.h"
#include "page/overflow.h"
#include "page/overflow_ref.h"
#include "txn/write_limits.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using buffer::BTree;
using core::fail;
using page::Page;
using page::PageType;
using page::ValueType;

namespace {

// The size checks shared by every single-entry write; none of them latches.
DbStatus check_entry_sizes(Bytes key, Bytes value) {
  // A key of exactly 2048 bytes passes and one of 2049 fails. The callers run this before they
  // touch the tree or drop cached entries, so a refused entry changes nothing.
  if (key.size() > kMaxKeyLength) return fail(DbError::key_too_large(key.size(), kMaxKeyLength));
  if (value.size() > page::overflow::kMaxValueLength) {
    return fail(DbError::value_too_large(value.size(), page::overflow::kMaxValueLength));
  }
  return {};
}

}  // namespace

// Looks in the loaded tables first and has ensure_table load the state only on a miss. If the
// state still cannot be found after a successful load, that is an internal error. On a hit the
// pointer leads into `tables` itself, so it is good only while that entry stays there.
DbResult<TableState*> WriteTxn::open_table_state(std::string_view name) {
  if (auto it = tables.find(name); it != tables.end()) return &it->second;
  if (auto e = ensure_table(name); !e) return fail(e.error());
  TableState* st = table(name);
  if (st == nullptr) return fail(no_entry());
  return st;
}

// Finds the leaf for the key and records the route to it. The path buffer is lent from
// scratch_path_ and travels inside the location, so the code that uses up the location has to move
// it back, as the failure branch does here.
DbResult<LeafLocation> WriteTxn::prepare_leaf_write(PageId root, Bytes key) {
  LeafLocation loc;
  loc.path = std::move(scratch_path_);
  auto leaf = BTree::locate_leaf_for_write(pages, *source_, root, key, loc.path);
  if (!leaf) {
    scratch_path_ = std::move(loc.path);
    return fail(leaf.error());
  }
  loc.leaf = *leaf;
  return loc;
}

// An empty optional is a success: the key can be appended and no descent was made.
// lookup_loaded_leaf then reports nothing found, and insert_staged takes the append route. A value
// above the inline threshold gets a location even when its key would go at the end.
DbResult<std::optional<LeafLocation>> WriteTxn::prepare_entry_write(TableState& state, Bytes key,
                                                                    std::size_t value_len) {
  if (value_len <= kInlineThreshold && BTree::can_append(state, pages, key)) return std::optional<LeafLocation>();
  auto loc = prepare_leaf_write(state.root, key);
  if (!loc) return fail(loc.error());
  return std::optional<LeafLocation>(std::move(*loc));
}

// Looks for the key in the leaf that was already located, without a second descent. A hit stores
// its leaf and index both in the table state and in the location, from where insert_staged passes
// the hint on to the insert. A miss clears the state's hint so that it does not point at some
// other key.
DbResult<LoadedLookup> WriteTxn::lookup_loaded_leaf(TableState& state, std::optional<LeafLocation>& location,
                                                    Bytes key) {
  if (!location) return LoadedLookup{};
  auto found = buffer::leaf_lookup_in_page(pages, location->leaf, key, location->hint);
  if (!found) return fail(found.error());
  if (!*found) {
    state.lookup_hint.reset();
    return LoadedLookup{};
  }
  const LookupHint hint{(*found)->leaf, (*found)->index};
  state.lookup_hint = hint;
  location->hint = hint;
  return LoadedLookup{static_cast<std::uint8_t>((*found)->value_type), (*found)->value};
}

// Second half of the prepared write. Without a location it relies on the append check made by
// prepare_entry_write, so the table must not change between the two calls.
DbResult<buffer::InsertOutcome> WriteTxn::insert_staged(TableState& state, Bytes key, const StagedValue& staged,
                                                        std::optional<LeafLocation> location) {
  if (!location) {
    auto a = BTree::try_append(state, pages, allocator, write_id, key, staged.value_type, staged.value());
    if (!a) return fail(latch(a.error()));
    // The append route was promised earlier, so a refusal here means the state no longer matches
    // and the transaction is latched.
    if (!*a) return fail(latch(page::internal_error("staging an inline value preserves the loaded append path")));
    return buffer::InsertOutcome{true, std::nullopt};
  }
  auto out = BTree::insert_descend(state, pages, allocator, write_id, key, staged.value_type, staged.value(),
                                   location->path, location->leaf, location->hint);
  // Handed back before the outcome is tested, so a failed insert returns the buffer too.
  scratch_path_ = std::move(location->path);
  if (!out) return fail(latch(out.error()));
  return *out;
}

// False is not an error: the value is too long to be inline or the append route does not apply,
// and the caller has to descend to a leaf. Failures latch through the given status.
DbResult<bool> WriteTxn::try_append_inline(TableState& state, Bytes key, Bytes value, std::uint8_t& status_ref) {
  if (value.size() > kInlineThreshold) return false;
  auto a = BTree::try_append(state, pages, allocator, write_id, key, ValueType::Inline, value);
  if (!a) {
    latch_status(status_ref, a.error());
    return fail(a.error());
  }
  return *a;
}

// Expects the table state to be loaded already and does not load it. Unlike insert, it neither
// raises mutation_count nor calls finish_change.
DbResult<bool> WriteTxn::insert_at_location(std::string_view name, Bytes key, Bytes value,
                                            std::optional<LeafLocation> location) {
  TableState* st = table(name);
  if (st == nullptr) return fail(no_entry());
  parent_keys.forget(name);
  return insert_at_location_in(*st, key, value, std::move(location));
}

DbResult<bool> WriteTxn::insert_at_location_in(TableState& st, Bytes key, Bytes value,
                                               std::optional<LeafLocation> location) {
  // A long value gets its new chain before the tree is changed, so a failure here leaves the old
  // entry as it was.
  auto staged = stage_overflow_chain(value);
  if (!staged) {
    if (location) scratch_path_ = std::move(location->path);
    return fail(staged.error());
  }
  auto out = insert_staged(st, key, *staged, std::move(location));
  if (!out) return fail(out.error());
  // The old chain goes only after the new value is in place.
  if (out->replaced_overflow_head) {
    if (auto f = free_overflow_chain(*out->replaced_overflow_head); !f) return fail(f.error());
  }
  return out->inserted_new;
}

// Answers true for a new key and false when an existing value was replaced. The remembered parent
// keys of the table are dropped before the write, so they are gone even if it fails later.
DbResult<bool> WriteTxn::insert(std::string_view name, Bytes key, Bytes value, bool invalidate_side_entry) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (auto e = check_entry_sizes(key, value); !e) return fail(e.error());
  if (invalidate_side_entry && !side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  TableState* st = *opened;

  return insert_in_tree(*st, key, value);
}

// Tries the cheap append first and descends only when that declines. An append puts the key past
// the last one, so it cannot replace anything and `inserted` may start as true.
DbResult<bool> WriteTxn::insert_in_tree(TableState& st, Bytes key, Bytes value) {
  bool inserted = true;
  auto appended = try_append_inline(st, key, value, status);
  if (!appended) return fail(appended.error());
  if (!*appended) {
    auto loc = prepare_leaf_write(st.root, key);
    if (!loc) return fail(loc.error());
    auto r = insert_at_location_in(st, key, value, std::move(*loc));
    if (!r) return fail(r.error());
    inserted = *r;
  }
  // Replacements count as well, unlike in insert_if_absent, where only a new key does.
  ++mutation_count;
  if (auto c = finish_change(); !c) return fail(c.error());
  return inserted;
}

// Pulls entries from `next` until it returns false and answers how many keys were new. Ascending
// order makes it fast but is not required: keys 1, 2, 2 give 2, because the second 2 goes through
// insert_in_tree and replaces. Entries stored before a failure are not undone here.
DbResult<std::uint64_t> WriteTxn::insert_ascending(std::string_view name, FunctionRef<bool(Bytes&, Bytes&)> next) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (!side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  TableState& st = **opened;

  // While `leaf` is set it is the body of the tree's rightmost leaf, already
  // written by this transaction and so changed in place: an entry past its
  // last key that fits is what try_append would do without the route
  // bookkeeping. Anything else goes through insert_in_tree, after which the
  // append route is taken up again.
  std::uint8_t* leaf = nullptr;
  // Has to run again after each insert_in_tree, which may split the leaf or move the append
  // position and so leave the old pointer stale. Leaving `leaf` null is a normal result that sends
  // the next entry down the slow path.
  auto take_up_leaf = [&]() -> DbStatus {
    leaf = nullptr;
    if (!st.append_path) return {};
    buffer::PageRef* ref = pages.find(st.append_leaf);
    // The transaction id test keeps the direct route to pages this transaction has written itself.
    // An empty leaf is refused because the loop reads the key at n - 1.
    if (ref == nullptr || !Page::is_type(ref->body(), PageType::Leaf) || Page::txn_id(ref->body()) != write_id ||
        Page::cell_count(ref->body()) == 0) {
      return {};
    }
    auto body = buffer::page_make_mut(*ref);
    if (!body) return fail(latch(body.error()));
    leaf = *body;
    st.lookup_path.reset();
    st.lookup_leaf = core::kNoPage;
    return {};
  };
  if (auto t = take_up_leaf(); !t) return fail(t.error());

  std::uint64_t added = 0;
  std::uint32_t since_poll = 0;
  Bytes key, value;
  while (next(key, value)) {
    if (auto e = check_entry_sizes(key, value); !e) return fail(e.error());
    if (leaf != nullptr && value.size() <= kInlineThreshold) {
      const std::size_t n = Page::cell_count(leaf);
      // Strictly greater: an equal key must replace the stored value, which only the slow path can
      // do.
      if (page::compare_keys(key, page::leaf_node::key_at(leaf, n - 1)) > 0) {
        auto fitted = page::leaf_node::insert_at(leaf, n, key, ValueType::Inline, value);
        if (!fitted) return fail(latch(fitted.error()));
        // False means the leaf has no room, and the entry falls through to insert_in_tree.
        if (*fitted) {
          // insert_at changes only the page, so the table's entry count has to be raised
          // separately.
          if (auto g = buffer::grow_entry_count(st); !g) return fail(latch(g.error()));
          ++added;
          ++mutation_count;
          // Direct inserts share one finish_change per 256 entries. A run of 600 of them calls it
          // at 256 and 512, and the call after the loop covers the remaining 88.
          if (++since_poll == 256) {
            since_poll = 0;
            if (auto c = finish_change(); !c) return fail(c.error());
          }
          continue;
        }
      }
    }
    auto r = insert_in_tree(st, key, value);
    if (!r) return fail(r.error());
    if (*r) ++added;
    if (auto t = take_up_leaf(); !t) return fail(t.error());
  }
  if (auto c = finish_change(); !c) return fail(c.error());
  return added;
}

// Stores the value only if the key has none. An empty answer means it was stored; otherwise the
// answer holds the existing value, which stays in place.
DbResult<std::optional<std::vector<std::uint8_t>>> WriteTxn::insert_or_get(std::string_view name, Bytes key,
                                                                           Bytes value) {
  using Answer = std::optional<std::vector<std::uint8_t>>;
  if (auto e = entry_check(); !e) return fail(e.error());
  if (auto e = check_entry_sizes(key, value); !e) return fail(e.error());
  if (!side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  TableState* st = *opened;

  bool inserted = false;
  std::optional<buffer::StoredValue> found;
  auto appended = try_append_inline(*st, key, value, status);
  if (!appended) return fail(appended.error());
  if (*appended) {
    inserted = true;
  } else {
    auto loc = prepare_leaf_write(st->root, key);
    if (!loc) return fail(loc.error());
    // The chain is built before the tree is asked about the key, so a long value that loses costs
    // a chain written and freed.
    auto staged = stage_overflow_chain(value);
    if (!staged) {
      scratch_path_ = std::move(loc->path);
      return fail(staged.error());
    }
    auto r = BTree::insert_or_get(*st, pages, allocator, write_id, key, staged->value_type, staged->value(),
                                  loc->path, loc->leaf);
    scratch_path_ = std::move(loc->path);
    if (!r) return fail(latch(r.error()));
    found = std::move(*r);
    inserted = !found;
    // The offered value lost: its fresh chain is freed again.
    if (found && staged->value_type == ValueType::Overflow) {
      if (auto f = free_overflow_chain(staged->overflow_head()); !f) return fail(f.error());
    }
  }

  Answer answer;
  if (found) {
    // An existing long value is read back through its chain, an inline one is charged to the read
    // budget here. A failure in either latches the transaction.
    if (found->value_type == ValueType::Overflow) {
      auto ref = page::leaf_node::overflow_reference(found->value);
      if (!ref) return fail(latch(ref.error()));
      auto v = read_overflow(ref->first, ref->len);
      if (!v) return fail(latch(v.error()));
      answer = std::move(*v);
    } else {
      if (auto c = page::charge_read_budget(read_budget.get(), found->value.size()); !c) {
        return fail(latch(c.error()));
      }
      answer = std::move(found->value);
    }
  }
  if (inserted) ++mutation_count;
  if (auto c = finish_change(); !c) return fail(c.error());
  return answer;
}

// Works like insert_or_get but answers only whether the value was stored, without reading the
// existing one. copy_table_entries depends on false to stop at a duplicate key.
DbResult<bool> WriteTxn::insert_if_absent(std::string_view name, Bytes key, Bytes value) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (auto e = check_entry_sizes(key, value); !e) return fail(e.error());
  if (!side_map.empty()) side_map.erase(std::string(name));
  parent_keys.forget(name);
  auto opened = open_table_state(name);
  if (!opened) return fail(opened.error());
  TableState* st = *opened;

  bool inserted = true;
  auto appended = try_append_inline(*st, key, value, status);
  if (!appended) return fail(appended.error());
  if (!*appended) {
    auto loc = prepare_leaf_write(st->root, key);
    if (!loc) return fail(loc.error());
    auto staged = stage_overflow_chain(value);
    if (!staged) {
      scratch_path_ = std::move(loc->path);
      return fail(staged.error());
    }
    auto r = BTree::insert_if_absent(*st, pages, allocator, write_id, key, staged->value_type, staged->value(),
                                     loc->path, loc->leaf);
    scratch_path_ = std::move(loc->path);
    if (!r) return fail(latch(r.error()));
    inserted = *r;
    // The key was taken, so no entry refers to the chain just staged and its pages are given back.
    if (!inserted && staged->value_type == ValueType::Overflow) {
      if (auto f = free_overflow_chain(staged->overflow_head()); !f) return fail(f.error());
    }
  }
  // A key that was already present is not a mutation, yet finish_change still runs.
  if (inserted) ++mutation_count;
  if (auto c = finish_change(); !c) return fail(c.error());
  return inserted;
}

}  // namespace quorvel::txn
