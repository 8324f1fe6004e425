// Scans whose leaves are loaded ahead on pool tasks: the rows, their order
// and the snapshot's page bound do not depend on when (or whether) the tasks
// run, adjacent leaves are loaded as runs, a tampered page (also one inside a
// run) still fails the scan, and tasks that run after their snapshot and
// manager are gone touch nothing of theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "txn/read_ahead.h"
#include "txn_support.h"

namespace quorvel::storage_test {
namespace {

using txn::SyncMode;

// Tasks kept until the test runs them (or never).
struct HeldTasks {
  std::vector<std::function<void()>> tasks;
  void run_all() {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& t : now) t();
  }
};

// A few threads taking tasks in order.
class ThreadPool {
 public:
  explicit ThreadPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ThreadPool() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard l(m_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

enum class Runner { Inline, Held, Threads };

struct ReadAheadCase {
  Runner runner;
  std::uint64_t cache;  // 8: children of a checked branch are kept aside; 4096: they join the pool
};

class ReadAheadScan : public ::testing::TestWithParam<ReadAheadCase> {
 protected:
  static void SetUpTestSuite() {
    disk_ = new std::shared_ptr<Disk>(std::make_shared<Disk>());
    rows_ = new Rows;
    auto m = create_db(*disk_, SyncMode::Full);
    auto w = begin(*m);
    for (int i = 0; i < 6000; ++i) {
      const std::string k = fmt::format("key{:06d}", i), v = fmt::format("{}{}", i, std::string(150, 'v'));
      put(*w, k, v);
      (*rows_)[k] = v;
    }
    commit(std::move(w));
  }
  static void TearDownTestSuite() {
    delete disk_;
    delete rows_;
  }

  // A manager on a copy of the image whose read-ahead goes through the case's runner.
  std::shared_ptr<txn::TxnManager> open(std::shared_ptr<Disk>* disk = nullptr) {
    auto m = open_image((*disk_)->current, SyncMode::Full, GetParam().cache, disk);
    EXPECT_TRUE(m.has_value());
    switch (GetParam().runner) {
      case Runner::Inline:
        (*m)->set_page_tasks([this](std::function<void()> t) {
          ++posted_;
          t();
        });
        break;
      case Runner::Held:
        (*m)->set_page_tasks([this](std::function<void()> t) {
          ++posted_;
          held_.tasks.push_back(std::move(t));
        });
        break;
      case Runner::Threads:
        (*m)->set_page_tasks([this](std::function<void()> t) {
          ++posted_;
          pool_.post(std::move(t));
        });
        break;
    }
    return *m;
  }

  static std::shared_ptr<Disk>* disk_;
  static Rows* rows_;
  HeldTasks held_;
  ThreadPool pool_{3};
  std::atomic<int> posted_{0};
};

std::shared_ptr<Disk>* ReadAheadScan::disk_ = nullptr;
Rows* ReadAheadScan::rows_ = nullptr;

TEST_P(ReadAheadScan, ScansSeeEveryRowInOrderWithinTheBound) {
  auto m = open();
  for (int pass = 0; pass < 2; ++pass) {
    auto r = m->begin_read();
    std::vector<std::string> keys;
    std::vector<PageId> leaves;
    const int posted_before = posted_.load();
    auto c = buffer::Cursor::seek_first(r, r.committed().root_page);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    while (c->valid) {
      ASSERT_LE(r.cached_pages(), r.pages.capacity());
      if (leaves.empty() || leaves.back() != c->leaf) leaves.push_back(c->leaf);
      auto e = c->entry(r);
      ASSERT_TRUE(e.has_value()) << e.error().text();
      keys.push_back(string_of(e->key));
      ASSERT_EQ(string_of(e->value), (*rows_)[keys.back()]);
      ASSERT_TRUE(c->next_entry(r).has_value());
    }
    ASSERT_EQ(keys.size(), rows_->size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // With a small cache the leaves are loaded ahead; with a large one the
    // check of their parent already put them in the pool.
    if (GetParam().cache == 8) { EXPECT_GT(posted_.load(), 0); }
    // Written in key order, the leaves lie side by side: one task loads a
    // run of them, so tasks are far fewer than the leaves loaded ahead.
    std::size_t adjacent = 0;
    for (std::size_t i = 1; i < leaves.size(); ++i) adjacent += leaves[i] == leaves[i - 1] + 1 ? 1 : 0;
    ASSERT_GT(adjacent * 2, leaves.size()) << "the fixture's leaves are not side by side";
    if (GetParam().cache == 8 && GetParam().runner == Runner::Held) {
      EXPECT_LE(static_cast<std::size_t>(posted_.load() - posted_before) * 4, leaves.size());
    }
    // A scan that stops early leaves loads behind; its snapshot ends cleanly.
    auto early = m->begin_read();
    auto e = buffer::Cursor::seek(early, early.committed().root_page, bytes_of("key003000"));
    ASSERT_TRUE(e.has_value() && e->valid);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(e->next_entry(early).has_value());
    EXPECT_EQ(string_of(e->entry(early)->key), "key003200");
  }
  // Held tasks run now, after their snapshots ended, then after the manager
  // is gone too: they find their loads cancelled.
  held_.run_all();
  auto r = m->begin_read();
  auto c = buffer::Cursor::seek(r, r.committed().root_page, bytes_of("key001000"));
  ASSERT_TRUE(c.has_value() && c->valid);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(c->next_entry(r).has_value());
  m.reset();
  {
    txn::ReadTxn gone = std::move(r);  // the snapshot keeps its manager; drop both
  }
  held_.run_all();
}

TEST_P(ReadAheadScan, TamperedLeafAheadOfTheCursorFailsTheScan) {
  std::shared_ptr<Disk> disk;
  auto m = open(&disk);
  auto r0 = m->begin_read();
  ASSERT_TRUE(read_default(r0).has_value());
  // A leaf in the middle of the key range: loaded ahead, not sought.
  auto mid = buffer::Cursor::seek(r0, r0.committed().root_page, bytes_of("key004000"));
  ASSERT_TRUE(mid.has_value() && mid->valid);
  const PageId leaf = mid->leaf;
  disk->current[page::page_file_offset(leaf) + 200] ^= 1;
  // A fresh manager reads it from the file; so does the old one once its
  // pool dropped it (small cache), else it serves the copy it checked.
  for (bool fresh : {true, false}) {
    std::shared_ptr<txn::TxnManager> use = m;
    if (fresh) {
      auto o = open_image(disk->current, SyncMode::Full, GetParam().cache);
      ASSERT_TRUE(o.has_value());
      use = *o;
      use->set_page_tasks([this](std::function<void()> t) { pool_.post(std::move(t)); });
    }
    auto r = use->begin_read();
    auto got = read_default(r);
    if (!fresh && GetParam().cache > 8) continue;
    ASSERT_FALSE(got.has_value()) << "fresh=" << fresh;
    EXPECT_TRUE(got.error().is(DbError::Kind::PageTampered) || got.error().text().find("Merkle") != std::string::npos)
        << got.error().text();
  }
}

TEST_P(ReadAheadScan, APageNamedFarAheadDoesNotStallTheRing) {
  if (GetParam().runner != Runner::Held || GetParam().cache != 8) GTEST_SKIP() << "one runner suffices";
  auto m = open();
  auto r = m->begin_read();
  constexpr PageId kSlots = txn::ReadAhead::kSlots;
  const PageId hwm = r.committed().high_water_mark;
  ASSERT_GT(hwm, 2 * kSlots + 2);
  auto ra = std::make_shared<txn::ReadAhead>(*m, hwm);
  const txn::PageTaskRunner tasks = [this](std::function<void()> t) { held_.tasks.push_back(std::move(t)); };
  // A branch named well ahead stays queued while the walk goes on; the
  // walk's own pages, named and taken one by one, keep coming through the
  // ring after the hand has gone round past the queued slot.
  const PageId far = 1;
  ra->request(std::span<const PageId>(&far, 1), tasks);
  for (PageId id = 2; id < 2 + 2 * kSlots; ++id) {
    ra->request(std::span<const PageId>(&id, 1), tasks);
    ASSERT_TRUE(ra->holds(id)) << "page " << id << " was not named";
    (void)ra->take(id);
  }
  EXPECT_TRUE(ra->holds(far));
  ra->close();
}

TEST_P(ReadAheadScan, ScatteredPagesGoToThePoolInGroups) {
  if (GetParam().runner != Runner::Held || GetParam().cache != 8) GTEST_SKIP() << "one runner suffices";
  auto m = open();
  auto r = m->begin_read();
  const PageId hwm = r.committed().high_water_mark;
  constexpr PageId kRun = txn::ReadAhead::kRunPages;
  ASSERT_GT(hwm, 2 * (2 * kRun + 1) + 2);
  const txn::PageTaskRunner tasks = [this](std::function<void()> t) { held_.tasks.push_back(std::move(t)); };
  // Every other page: no two named pages are adjacent. Two full groups and
  // one page left over, which is the walk's own.
  std::vector<PageId> ids;
  for (PageId i = 0; i < 2 * kRun + 1; ++i) ids.push_back(2 + 2 * i);
  for (bool walk_first : {false, true}) {
    SCOPED_TRACE(walk_first ? "the walk takes pages before the tasks run" : "the tasks run first");
    auto ra = std::make_shared<txn::ReadAhead>(*m, hwm);
    ra->request(ids, tasks);
    ASSERT_EQ(held_.tasks.size(), 2u);
    // The walk claims some pages while their group is still queued; the
    // group's task then loads only the rest.
    std::vector<page::PageRef> taken;
    if (walk_first)
      for (std::size_t i = 0; i < ids.size(); i += 3) taken.push_back(ra->take(ids[i]));
    held_.run_all();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (walk_first && i % 3 == 0) continue;
      ASSERT_TRUE(ra->holds(ids[i]));
      taken.push_back(ra->take(ids[i]));
    }
    for (const page::PageRef& p : taken) ASSERT_TRUE(static_cast<bool>(p));
    for (PageId id : ids) EXPECT_FALSE(ra->holds(id)) << "page " << id;
    ra->close();
  }
  // A group whose snapshot ended before it ran loads nothing.
  auto ra = std::make_shared<txn::ReadAhead>(*m, hwm);
  ra->request(ids, tasks);
  ra->close();
  held_.run_all();
  for (PageId id : ids) EXPECT_FALSE(ra->holds(id));
}

INSTANTIATE_TEST_SUITE_P(Runners, ReadAheadScan,
                         ::testing::Values(ReadAheadCase{Runner::Inline, 8}, ReadAheadCase{Runner::Held, 8},
                                           ReadAheadCase{Runner::Threads, 8}, ReadAheadCase{Runner::Inline, 4096},
                                           ReadAheadCase{Runner::Held, 4096}, ReadAheadCase{Runner::Threads, 4096}));

}  // namespace
}  // namespace quorvel::storage_test
