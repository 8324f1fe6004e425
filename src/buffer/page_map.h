#pragma once
// The write transaction's page map and the seam through which it loads pages
// of the committed file.
#include <cstdint>

#include "buffer/page_id_map.h"
#include "core/db_error.h"
#include "page/page_ref.h"
#include "page/page_source.h"

namespace quorvel::buffer {

using page::PageRef;

// PageId -> shared page buffer: clean pages fetched for the transaction and
// the pages it has written.
using PageMap = PageIdMap<PageRef>;

inline const std::uint8_t* page_map_lookup(const PageMap& pages, PageId id) noexcept {
  const PageRef* r = pages.find(id);
  return r ? r->body() : nullptr;
}

// Supplies verified pages of the committed state to the writer (the
// transaction manager implements it: pool, then file, checked against the
// committed high-water mark and transaction id).
class CommittedPageFetcher {
 public:
  virtual core::DbResult<PageRef> fetch_committed_page(PageId id) = 0;

 protected:
  ~CommittedPageFetcher() = default;
};

// Makes `id` present in the map, fetching it when absent.
inline core::DbStatus ensure_in_map(PageMap& pages, CommittedPageFetcher& fetcher, PageId id) {
  if (pages.contains(id)) return {};
  auto r = fetcher.fetch_committed_page(id);
  if (!r) return core::fail(r.error());
  pages.insert_or_assign(id, std::move(*r));
  return {};
}

// Page source over a page map that is already loaded (ensure does nothing).
class MapPageSource final : public page::PageSource {
 public:
  explicit MapPageSource(const PageMap& pages) noexcept : pages_(pages) {}
  core::DbStatus ensure(PageId) override { return {}; }
  const std::uint8_t* lookup(PageId id) const override { return page_map_lookup(pages_, id); }

 private:
  const PageMap& pages_;
};

// Page source that loads missing pages into the map through the fetcher.
class LoadingPageSource final : public page::PageSource {
 public:
  LoadingPageSource(PageMap& pages, CommittedPageFetcher& fetcher) noexcept : pages_(pages), fetcher_(fetcher) {}
  core::DbStatus ensure(PageId id) override { return ensure_in_map(pages_, fetcher_, id); }
  const std::uint8_t* lookup(PageId id) const override { return page_map_lookup(pages_, id); }

 private:
  PageMap& pages_;
  CommittedPageFetcher& fetcher_;
};

}  // namespace quorvel::buffer
