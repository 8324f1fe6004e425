/*
 * Looks up one key of a named table as the open transaction sees it, stores the node-id entry in
 * the default tree, and forces a commit for given named tables. A lookup goes from the table's
 * root to a leaf, copies the cell out and hands it to read_leaf_value, which turns it into bytes
 * by value type. The two writing methods raise mutation_count and end in finish_change, so a
 * cancellation that arrives during the write is latched.
 */
#include "txn/write_reads.h"

#include "buffer/btree.h"
#include "page/overflow.h"
#include "page/overflow_ref.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using core::fail;

DbResult<std::optional<std::vector<std::uint8_t>>> read_leaf_value(WriteTxn& txn, std::optional<FoundValue> found) {
  if (!found) return std::nullopt;
  switch (found->value_type) {
    case page::ValueType::Inline:
      // The charge comes before the bytes are handed out, so a failed charge gives an error and no
      // value.
      if (auto r = page::charge_read_budget(txn.read_budget.get(), found->value.size()); !r) return fail(r.error());
      return std::move(found->value);
    case page::ValueType::Overflow: {
      auto ref = page::leaf_node::overflow_reference(found->value);
      if (!ref) return fail(ref.error());
      auto v = txn.read_overflow(ref->first, ref->len);
      if (!v) return fail(v.error());
      return std::move(*v);
    }
    default: return std::nullopt;
  }
}

DbResult<std::optional<std::vector<std::uint8_t>>> WriteTxn::get(std::string_view table, Bytes key) {
  if (auto e = entry_check(); !e) return fail(e.error());
  if (auto e = ensure_table(table); !e) return fail(e.error());
  const TableState* st = this->table(table);
  if (st == nullptr) return fail(page::internal_error("no entry found for key"));
  auto leaf = find_leaf(st->root, key);
  if (!leaf) return fail(leaf.error());
  auto hit = buffer::leaf_lookup_in_page(pages, *leaf, key, std::nullopt);
  if (!hit) return fail(hit.error());
  std::optional<FoundValue> found;
  if (*hit) found = FoundValue{(*hit)->value_type, {(*hit)->value.begin(), (*hit)->value.end()}};
  auto v = read_leaf_value(*this, std::move(found));
  if (!v) return v;
  // Checked again after the read, so a cancellation that came meanwhile wins over the value.
  if (auto e = entry_check(); !e) return fail(e.error());
  return v;
}

DbResult<bool> WriteTxn::store_node_id(std::span<const std::uint8_t, 8> node_id) {
  if (auto e = entry_check(); !e) return fail(e.error());
  const Bytes key = page::as_bytes(kNodeIdKey);
  const Bytes value(node_id.data(), node_id.size());
  bool is_new = false;
  auto a = buffer::BTree::try_append(default_tree, pages, allocator, write_id, key, page::ValueType::Inline, value);
  if (!a) return fail(latch(a.error()));
  // A false result means the key was not appended, and the full descent below has to place or
  // replace it.
  if (*a) {
    is_new = true;
  } else {
    if (!manager) return fail(page::internal_error("node id written outside a managed transaction"));
    buffer::TreePath path;
    auto leaf = buffer::BTree::locate_leaf_for_write(pages, *manager, default_tree.root, key, path);
    if (!leaf) return fail(leaf.error());
    auto out = buffer::BTree::insert_descend(default_tree, pages, allocator, write_id, key, page::ValueType::Inline,
                                             value, path, *leaf, std::nullopt);
    if (!out) return fail(latch(out.error()));
    is_new = out->inserted_new;
    // Once the cell is replaced it no longer points to the old overflow chain, so the chain is
    // freed here.
    if (out->replaced_overflow_head) {
      if (auto f = free_overflow_chain(*out->replaced_overflow_head); !f) return fail(latch(f.error()));
    }
  }
  ++mutation_count;
  if (auto c = finish_change(); !c) return fail(c.error());
  return is_new;
}

DbStatus WriteTxn::refresh_named_table(std::span<const std::string> names) {
  if (auto e = entry_check(); !e) return e;
  // All names are loaded before any loaded root is forgotten, so an unknown table fails first.
  // ensure_table also writes loaded_roots, so the erase has to follow it.
  for (const auto& n : names) {
    if (auto e = ensure_table(n); !e) return e;
  }
  for (const auto& n : names) {
    loaded_roots.erase(n);
    catalog_dirty = true;
    ++mutation_count;
    if (auto c = finish_change(); !c) return c;
  }
  force_commit = true;
  ++mutation_count;
  return finish_change();
}

}  // namespace quorvel::txn
