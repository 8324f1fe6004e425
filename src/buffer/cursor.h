#pragma once
// A walk over one B+tree in key order through a page source. The route from
// the root is kept as a stack, so moving to the next leaf never re-descends
// from the root and needs no sibling pointers.
#include <cstdint>

#include "buffer/page_map.h"
#include "buffer/tree_path.h"
#include "core/db_error.h"
#include "page/leaf_node.h"
#include "page/page_source.h"

namespace quorvel::buffer {

class Cursor {
 public:
  TreePath path;                 // (branch, slot) from the root to the leaf's parent
  PageId leaf = core::kNoPage;   // current leaf
  std::uint16_t index = 0;       // cell of the current entry
  bool valid = false;            // stands on an entry

  // First entry whose key is not smaller than `key` (the first entry for an empty key).
  static core::DbResult<Cursor> seek(page::PageSource& source, PageId root, page::Bytes key);
  static core::DbResult<Cursor> seek_first(page::PageSource& source, PageId root);
  // Through a preloaded page map.
  static core::DbResult<Cursor> seek_first(const PageMap& pages, PageId root);

  core::DbResult<bool> next_entry(page::PageSource& source);
  core::DbResult<bool> advance_leaf(page::PageSource& source);

  // The current entry; its spans live as long as the source holds the leaf.
  core::DbResult<page::LeafEntry> entry(const page::PageSource& source) const;

 private:
  core::DbResult<bool> descend_leftmost(page::PageSource& source, PageId start);
  void read_ahead(page::PageSource& source) const;
};

}  // namespace quorvel::buffer
