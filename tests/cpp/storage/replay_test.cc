// Authentic older images put back into a file: every read, compaction and
// commit on top of them either fails or sees exactly the current state.
#include <gtest/gtest.h>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "txn/integrity.h"
#include "txn_support.h"

namespace quorvel::storage_test {
namespace {

using txn::SyncMode;

std::string value_for(int round, int i) { return fmt::format("v{}-{}-{}", round, i, std::string(60, 'x')); }

// The default tree and eight named tables (more than the slot holds inline,
// so some are found through the catalog only), rewritten over several commits.
struct Fixture {
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::map<std::string, Rows> expect;  // "" is the default tree
  std::vector<std::vector<std::uint8_t>> images;
  std::uint32_t hwm = 0;

  static std::string table(int t) { return fmt::format("t{}", t); }

  void build() {
    auto m = create_db(disk, SyncMode::Full);
    for (int round = 0; round < 5; ++round) {
      auto w = begin(*m);
      for (int i = 0; i < 300; ++i) {
        const std::string k = fmt::format("key{:05d}", (i * 7919 + round * 31) % 3000);
        put(*w, k, value_for(round, i));
        expect[""][k] = value_for(round, i);
      }
      for (int t = 0; t < 8; ++t) {
        if (round == 0) {
          ASSERT_TRUE(w->create_table(table(t)).has_value());
        } else if (t % 2 == round % 2) {
          continue;  // half the tables keep their root in each commit
        }
        ASSERT_TRUE(w->ensure_table(table(t)).has_value());
        for (int i = 0; i < 5 + 20 * t; ++i) {
          const std::string k = fmt::format("r{:04d}", (i * 13 + round) % 200);
          put(*w, *w->table(table(t)), k, value_for(round, i));
          expect[table(t)][k] = value_for(round, i);
        }
      }
      commit(std::move(w));
      images.push_back(disk->current);
    }
    hwm = m->committed_state().high_water_mark;
  }

  // Everything the snapshot reads back equals the expected rows, or a read fails.
  bool reads_current(txn::TxnManager& m, const std::map<std::string, Rows>& want) {
    auto r = m.begin_read();
    for (const auto& [name, rows] : want) {
      auto got = name.empty() ? read_default(r) : read_table(r, name);
      if (!got) return false;
      EXPECT_TRUE(*got == rows) << "stale rows served as current in " << (name.empty() ? "the default tree" : name);
    }
    return true;
  }
};

// Every entry of the tree under `root`, read top-down straight from the
// file (the walk replication's diff makes).
core::DbResult<Rows> read_committed_tree(txn::ReadTxn& r, PageId root) {
  Rows out;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    auto body = r.read_committed_page(id);
    if (!body) return core::fail(body.error());
    const std::uint8_t* b = body->data();
    const std::size_t n = page::Page::cell_count(b);
    if (page::Page::is_type(b, page::PageType::Branch)) {
      for (std::size_t i = n + 1; i-- > 0;) {
        const PageId child = page::branch_node::child_at(b, i);
        if (child != core::kNoPage) stack.push_back(child);
      }
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto cell = page::leaf_node::read_cell(b, i);
      if (!cell) return core::fail(cell.error());
      if (cell->value_type != page::ValueType::Tombstone) out.emplace(string_of(cell->key), string_of(cell->value));
    }
  }
  return out;
}

// Reads of committed pages check a branch's children against its digest
// only when one of them is read, so a walk that stops at a branch reads
// that page alone; older images put back below it are still refused.
TEST(PageReplay, CommittedWalksCheckChildrenWhenTheyDescend) {
  Fixture f;
  f.build();
  const std::vector<std::uint8_t> current = f.disk->current;
  {
    std::shared_ptr<Disk> d;
    auto o = open_image(current, SyncMode::Full, 8, &d);
    ASSERT_TRUE(o.has_value());
    auto r = (*o)->begin_read();
    const std::uint64_t before = d->page_reads.n.load();
    auto body = r.read_committed_page(r.committed().root_page);
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(page::Page::is_type(body->data(), page::PageType::Branch));
    EXPECT_EQ(d->page_reads.n.load() - before, 1u);
    // The first child read reads the root again and checks every child
    // against its digest from the children's headers; each child is then
    // read whole on its own.
    const std::uint64_t mid = d->page_reads.n.load();
    ASSERT_TRUE(r.read_committed_page(page::branch_node::child_at(body->data(), 0)).has_value());
    EXPECT_EQ(d->page_reads.n.load() - mid, 2u);
    const std::uint64_t after = d->page_reads.n.load();
    ASSERT_TRUE(r.read_committed_page(page::branch_node::child_at(body->data(), 1)).has_value());
    EXPECT_EQ(d->page_reads.n.load() - after, 1u);
  }
  int trials = 0, refused = 0;
  for (std::size_t at = 0; at + 1 < f.images.size(); ++at) {
    for (PageId p = 0; p < f.hwm; ++p) {
      const std::uint64_t off = page::page_file_offset(p);
      const auto& old = f.images[at];
      if (old.size() < off + crypto::kStoredPageSize ||
          std::equal(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, current.begin() + off)) {
        continue;
      }
      SCOPED_TRACE(fmt::format("page {} from commit {}", p, at + 2));
      auto img = current;
      std::copy(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, img.begin() + off);
      ++trials;
      auto o = open_image(img, SyncMode::Full, 8);
      ASSERT_TRUE(o.has_value()) << o.error().text();
      auto r = (*o)->begin_read();
      bool failed = false;
      for (const auto& [name, rows] : f.expect) {
        PageId root = r.committed().root_page;
        if (!name.empty()) {
          auto desc = r.open_table(name);
          if (!desc) {
            failed = true;
            continue;
          }
          root = desc->root;
        }
        auto got = read_committed_tree(r, root);
        if (!got) {
          failed = true;
          continue;
        }
        EXPECT_TRUE(*got == rows) << "stale rows read from the file in " << (name.empty() ? "the default tree" : name);
      }
      refused += failed ? 1 : 0;
    }
  }
  EXPECT_GT(trials, 0);
  EXPECT_GT(refused, 0);
}

TEST(PageReplay, OlderPageImagesAreErrorsNotData) {
  Fixture f;
  f.build();
  const std::vector<std::uint8_t> current = f.disk->current;

  int trials = 0, refused = 0;
  for (std::size_t at = 0; at + 1 < f.images.size(); ++at) {
    for (PageId p = 0; p < f.hwm; ++p) {
      const std::uint64_t off = page::page_file_offset(p);
      const auto& old = f.images[at];
      if (old.size() < off + crypto::kStoredPageSize ||
          std::equal(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, current.begin() + off)) {
        continue;
      }
      SCOPED_TRACE(fmt::format("page {} from commit {}", p, at + 2));
      auto img = current;
      std::copy(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, img.begin() + off);
      ++trials;
      bool failed = false;
      {  // cold reads of every tree; what they refuse, the integrity check reports
        auto o = open_image(img, SyncMode::Full, 8);
        ASSERT_TRUE(o.has_value()) << o.error().text();
        failed = !f.reads_current(**o, f.expect);
        auto report = txn::integrity_check(**o, nullptr);
        ASSERT_TRUE(report.has_value()) << report.error().text();
        if (failed) {
          EXPECT_FALSE(report->is_ok()) << "clean check of a refused file";
        }
      }
      {  // compaction: refused, or a copy that reads back the current rows
        auto o = open_image(img, SyncMode::Full, 8);
        ASSERT_TRUE(o.has_value());
        auto dest = std::make_shared<Disk>();
        SimIo io(dest);
        if ((*o)->compact_into(io)) {
          auto copy = open_image(dest->durable, SyncMode::Full, 8);
          ASSERT_TRUE(copy.has_value()) << copy.error().text();
          failed = !f.reads_current(**copy, f.expect) || failed;
        } else {
          failed = true;
        }
      }
      {  // a write on top: refused, or what it commits reads back right
        std::shared_ptr<Disk> d;
        auto o = open_image(img, SyncMode::Full, 8, &d);
        ASSERT_TRUE(o.has_value());
        auto w = (*o)->begin_write();
        ASSERT_TRUE(w.has_value());
        const std::string k = fmt::format("key{:05d}", (p * 37) % 3000);
        if (try_put(**w, (*w)->default_tree, k, "new") && txn::WriteTxn::commit(std::move(*w))) {
          auto again = open_image(d->current, SyncMode::Full, 8);
          ASSERT_TRUE(again.has_value());
          auto want = f.expect;
          want[""][k] = "new";
          failed = !f.reads_current(**again, want) || failed;
        } else {
          failed = true;
        }
      }
      refused += failed ? 1 : 0;
    }
  }
  EXPECT_GT(trials, 50);
  EXPECT_GT(refused, 0);
}

// A branch read again after leaving the pool is proven by the child digests
// its first check learned, not by reading the children: an older image put
// back under a warm manager is still refused when the child itself is read.
TEST(PageReplay, OlderImagesAreRefusedAfterTheirParentsWereProven) {
  Fixture f;
  f.build();
  const std::vector<std::uint8_t> current = f.disk->current;
  const auto& old = f.images[f.images.size() - 2];
  int trials = 0, refused = 0;
  for (PageId p = 0; p < f.hwm; ++p) {
    const std::uint64_t off = page::page_file_offset(p);
    if (old.size() < off + crypto::kStoredPageSize ||
        std::equal(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, current.begin() + off)) {
      continue;
    }
    SCOPED_TRACE(fmt::format("page {}", p));
    std::shared_ptr<Disk> d;
    auto o = open_image(current, SyncMode::Full, 8, &d);
    ASSERT_TRUE(o.has_value()) << o.error().text();
    ASSERT_TRUE(f.reads_current(**o, f.expect));
    std::copy(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, d->current.begin() + off);
    ++trials;
    refused += f.reads_current(**o, f.expect) ? 0 : 1;
  }
  EXPECT_GT(trials, 10);
  EXPECT_GT(refused, 0);
}

// Every table root, whether the slot names it inline or only the catalog
// does, refuses an older image of itself.
TEST(PageReplay, OlderTableRootsAreRefused) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  std::map<std::string, Rows> expect;
  std::vector<std::vector<std::uint8_t>> images;
  for (int round = 0; round < 8; ++round) {
    auto w = begin(*m);
    for (int t = 0; t < 8; ++t) {
      const std::string name = Fixture::table(t);
      ASSERT_TRUE(round == 0 ? w->create_table(name).has_value() : w->ensure_table(name).has_value());
      const std::string k = fmt::format("r{}", round);
      put(*w, *w->table(name), k, value_for(round, t));
      expect[name][k] = value_for(round, t);
    }
    commit(std::move(w));
    images.push_back(disk->current);
  }
  const io::CommitSlot slot = m->committed_state();
  auto r = m->begin_read();
  int inline_cases = 0, catalog_cases = 0;
  for (const auto& [name, rows] : expect) {
    auto d = r.open_table(name);
    ASSERT_TRUE(d.has_value());
    const std::uint64_t off = page::page_file_offset(d->root);
    const bool in_slot = io::CommitSlot::find_named_table(slot.named_tables, name).has_value();
    for (const auto& old : images) {
      if (std::equal(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, disk->current.begin() + off))
        continue;
      auto img = disk->current;
      std::copy(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, img.begin() + off);
      auto o = open_image(img, SyncMode::Full, 8);
      ASSERT_TRUE(o.has_value());
      auto snap = (*o)->begin_read();
      auto got = read_table(snap, name);
      EXPECT_FALSE(got.has_value()) << name << (in_slot ? " (inline)" : " (catalog only)") << " served an older root";
      ++(in_slot ? inline_cases : catalog_cases);
    }
  }
  EXPECT_GT(inline_cases, 0);
  EXPECT_GT(catalog_cases, 0);
}

// Overflow chains: a head put back from an older chain is refused by the
// leaf that records its payload digest, and a later page by the head.
TEST(PageReplay, OlderOverflowPagesAreRefused) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  std::vector<std::vector<std::uint8_t>> images;
  Rows expect;
  for (int round = 0; round < 6; ++round) {
    auto w = begin(*m);
    ASSERT_TRUE(round == 0 ? w->create_table("docs").has_value() : w->ensure_table("docs").has_value());
    for (int i = 0; i < 3; ++i) {
      // One overflow page each, all of one length: an older head passes the
      // reference's length check and only its digest tells it apart.
      const std::string k = fmt::format("doc{}", i);
      const std::string v(4000, static_cast<char>('a' + 3 * round + i));
      ASSERT_TRUE(w->insert("docs", bytes_of(k), bytes_of(v), true).has_value());
      expect[k] = v;
    }
    commit(std::move(w));
    images.push_back(disk->current);
  }
  const std::uint32_t hwm = m->committed_state().high_water_mark;
  int cases = 0;
  for (PageId p = 0; p < hwm; ++p) {
    const std::uint64_t off = page::page_file_offset(p);
    for (const auto& old : images) {
      if (old.size() < off + crypto::kStoredPageSize ||
          std::equal(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, disk->current.begin() + off))
        continue;
      auto img = disk->current;
      std::copy(old.begin() + off, old.begin() + off + crypto::kStoredPageSize, img.begin() + off);
      auto o = open_image(img, SyncMode::Full, 8);
      ASSERT_TRUE(o.has_value());
      auto r = (*o)->begin_read();
      auto got = read_table(r, "docs");
      if (got) {
        EXPECT_TRUE(*got == expect) << "stale value served from page " << p;
      }
      cases += got ? 0 : 1;
    }
  }
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace quorvel::storage_test
