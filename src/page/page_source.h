#pragma once
// Where tree walks and chain readers get their pages: `ensure` makes a page
// available (it may fetch and verify it), `lookup` returns its body or null.
// The write transaction, its overlay view and the read snapshots implement it.
#include <cstdint>
#include <span>

#include "page/page.h"
#include "page/page_ref.h"

namespace quorvel::page {

class PageSource {
 public:
  virtual DbStatus ensure(PageId id) = 0;
  virtual const std::uint8_t* lookup(PageId id) const = 0;
  // `ensure` then `lookup` in one call; a source that can do both with one
  // search of its pages overrides it.
  virtual DbResult<const std::uint8_t*> fetch(PageId id) {
    if (auto e = ensure(id); !e) return core::fail(e.error());
    const std::uint8_t* b = lookup(id);
    if (b == nullptr) return core::fail(DbError::page_out_of_bounds(id));
    return b;
  }
  // A hint that these pages are wanted soon (a walk in key order); a source
  // may load them ahead, checked as `ensure` would. Failures surface then.
  virtual void prefetch(std::span<const PageId> ids) { (void)ids; }
  // A counted reference to a page the source holds, for a walker that keeps
  // using the page while the source may drop it (a bounded snapshot map).
  // Empty when the source keeps its pages for its whole life.
  virtual PageRef pin(PageId id) const {
    (void)id;
    return PageRef();
  }
  // `fetch` for a walker that holds the page itself (its current leaf):
  // `holder` gets the counted reference when the source gives them (see
  // pin), and a bounded source need not keep the page among its own.
  virtual DbResult<const std::uint8_t*> fetch_held(PageId id, PageRef& holder) {
    auto b = fetch(id);
    if (b) holder = pin(id);
    return b;
  }

 protected:
  ~PageSource() = default;
};

}  // namespace quorvel::page
