// Processes killed (SIGKILL) in the middle of memory writes: a sealed remember
// after its atom key is written but before its commit, a keyed remember, a
// forget between key destruction and row deletion and inside the retirement
// of the region's persisted segment, a re-embedding inside a batch, and a
// remember whose COMMIT became durable but reported failure. Each child runs
// one operation on a copy of the same database and is killed at the next
// point; reopening then leaves the memory tables and key stores consistent,
// and a second open changes nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "io/file_util.h"
#include "mem/recall/fetch.h"
#include "mem/erase/forget.h"
#include "mem/write/keyed.h"
#include "mem/migrate/reembed.h"
#include "mem/sealed/sealed_segment.h"
#include "database/kill_child.h"
#include "repair_fixture.h"

namespace quorvel::mem::testing {
namespace {

enum Op { kRemember = 0, kKeyed = 1, kForget = 2, kReembed = 3, kCommitFailsAfterDurable = 4 };

constexpr int kReembedAtoms = 300;
constexpr int kNotReached = 3;

// The re-embedding target: another model of dimension 16; in a child it
// kills the process at its `kill_at`-th call (from 0), inside that batch.
class NextModel final : public Embedder {
 public:
  explicit NextModel(int kill_at = -1) : kill_at_(kill_at) {}
  std::uint64_t dim() const override { return 16; }
  RegionMetric metric() const override { return RegionMetric::Cosine; }
  std::string model_id() const override { return "next-model"; }
  EmbedResult<std::vector<Embedding>> embed_with_cancel(std::span<const std::string_view> texts,
                                                        const core::CancelToken* cancel) const override {
    if (calls_++ == kill_at_) ::raise(SIGKILL);
    return inner_.embed_with_cancel(texts, cancel);
  }

 private:
  MockEmbedder inner_{16, RegionMetric::Cosine};
  int kill_at_;
  mutable int calls_ = 0;
};

int g_io_events = 0;
int g_kill_at = -1;

bool kill_at_io_event(const io::IoEvent&, void*) {
  if (g_io_events++ == g_kill_at) ::raise(SIGKILL);
  return true;
}

NewAtom note(std::string text) { return atom(std::move(text), "note"); }

// What a killed child leaves in its directory before dying: "1" when the
// operation reported success (operations that fail on purpose only).
void write_result(const std::string& dir, bool ok) { std::ofstream(dir + "/result") << (ok ? "1" : "0"); }

// The child: one operation on the database in QUORVEL_KILL_DIR, killed at
// point QUORVEL_KILL_POINT. Exits with kNotReached when the operation ended
// before that point.
void run_child() {
  const std::string dir = std::getenv("QUORVEL_KILL_DIR");
  const int op = std::atoi(std::getenv("QUORVEL_KILL_OP"));
  const int point = std::atoi(std::getenv("QUORVEL_KILL_POINT"));
  sql::register_sql_engine();
  auto core = database::testing::open_db(dir + "/mem.qv", "correct horse", true);
  ASSERT_NE(core, nullptr);
  auto engine = MemoryEngine::open(core);
  ASSERT_TRUE(engine) << engine.error().text();
  MemoryEngine& e = **engine;
  ASSERT_TRUE(e.create_encrypted_region("sealed", mock()));
  bool ok = false;
  switch (op) {
    case kRemember:
    case kKeyed:
    case kForget: {
      g_kill_at = point;
      io::set_io_observer(&kill_at_io_event, nullptr);
      if (op == kRemember) ok = remember(e, "sealed", note("crash"), {}, nullptr).has_value();
      if (op == kKeyed) ok = remember_if_absent_keyed(e, "sealed", note("keyed crash"), {}, nullptr, "k").has_value();
      if (op == kForget) {
        const std::int64_t ids[] = {2, 3};
        ok = forget(e, "sealed", ids, false).has_value();
      }
      io::set_io_observer(nullptr, nullptr);
      break;
    }
    case kReembed:
      ok = reembed_region(e, "sealed", std::make_shared<NextModel>(point)).has_value();
      break;
    case kCommitFailsAfterDurable: {
      fail_memory_statement_at(point, true);
      ok = remember(e, "sealed", note("crash"), {}, nullptr).has_value();
      const bool reached = memory_statements_seen() > point;
      fail_memory_statement_at(-1);
      if (!reached) std::_Exit(kNotReached);
      write_result(dir, ok);
      ::raise(SIGKILL);
    }
  }
  (void)ok;
  std::_Exit(kNotReached);
}

TEST(MemKillChild, Run) {
  if (std::getenv("QUORVEL_KILL_DIR") == nullptr) GTEST_SKIP() << "runs only as a child of the kill tests";
  run_child();
}

class KillReopen : public RepairDb {
 protected:
  // The region re-embedded by a child may record either model.
  void attach_regions() override {
    ASSERT_TRUE(engine_->create_region("plain", mock()));
    if (!engine_->create_encrypted_region("sealed", mock())) (void)engine_->create_encrypted_region("sealed", std::make_shared<NextModel>());
  }

  // Closes the database and keeps its files as the state every child starts from.
  void freeze() {
    close_all();
    std::filesystem::create_directories(snapshot_.path() + "/db");
    for (const auto& f : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::copy(f.path(), snapshot_.path() + "/db/" + f.path().filename().string(),
                            std::filesystem::copy_options::recursive);
  }
  void thaw() {
    for (const auto& f : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(f.path());
    for (const auto& f : std::filesystem::directory_iterator(snapshot_.path() + "/db"))
      std::filesystem::copy(f.path(), dir_.path() + "/" + f.path().filename().string(),
                            std::filesystem::copy_options::recursive);
  }

  // Runs one child; true when it was killed at the point (not when it ended first).
  bool run_killed_child(Op op, int point) {
    return database::testing::run_killed_child(
        "MemKillChild.Run",
        {fmt::format("QUORVEL_KILL_DIR={}", dir_.path()), fmt::format("QUORVEL_KILL_OP={}", static_cast<int>(op)),
         fmt::format("QUORVEL_KILL_POINT={}", point)},
        "QUORVEL_KILL", kNotReached);
  }

  // Opens the files the child left; `before` sees them before any repair.
  template <class F>
  void reopen_after(F&& before) {
    core_ = database::testing::open_db(dir_.file("mem.qv"), "correct horse", true);
    ASSERT_NE(core_, nullptr);
    before();
    conn_.reset();
    engine_ = open_engine();
    ASSERT_NE(engine_, nullptr);
    attach_regions();
    expect_consistent();
  }
  // Sealed rows whose key slot no longer holds their key.
  int rows_without_live_key() {
    int n = 0;
    const auto slots = store_slots();
    for (const std::string& t : atom_tables(true)) {
      auto r = conn().query(fmt::format("SELECT id, key_slot, key_gen FROM {}", t));
      if (!r) return -1;
      for (const auto row : r->rows) {
        const auto s = static_cast<std::size_t>(row[1].as_integer());
        n += s >= slots.size() || slots[s].state != database::SlotState::Live ||
             slots[s].atom_id != static_cast<std::uint64_t>(row[0].as_integer()) ||
             slots[s].generation != static_cast<std::uint64_t>(row[2].as_integer());
      }
    }
    return n;
  }
  std::vector<std::string> sealed_texts() {
    FetchQuery q;
    q.limit = 1000;
    auto hits = fetch(*engine_, "sealed", q);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().text());
    std::vector<std::string> out;
    if (hits)
      for (const AtomHit& h : *hits) out.push_back(h.text);
    return out;
  }

  database::testing::TempDir snapshot_;
};

TEST_F(KillReopen, KilledWritesAndForgetsReopenConsistent) {
  for (int i = 0; i < 3; ++i) remember_ok("sealed", note(fmt::format("atom {}", i)));  // ids 1..3
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
  freeze();
  for (Op op : {kRemember, kKeyed, kForget}) {
    int kills = 0, keys_before_commit = 0, keys_destroyed_before_rows = 0;
    for (int point = 0;; ++point) {
      SCOPED_TRACE(fmt::format("op {} point {}", static_cast<int>(op), point));
      thaw();
      if (!run_killed_child(op, point)) break;
      ++kills;
      reopen_after([&] {
        keys_before_commit += orphan_keys() > 0;
        keys_destroyed_before_rows += rows_without_live_key() > 0;
      });
      const std::vector<std::string> texts = sealed_texts();
      EXPECT_EQ(texts.front(), "atom 0");
      if (op != kForget) {
        EXPECT_GE(texts.size(), 3u);
      }
      expect_second_open_changes_nothing();
      close_all();
    }
    EXPECT_GT(kills, 1);
    if (op != kForget) {
      EXPECT_GT(keys_before_commit, 0) << "no kill fell between the key write and the commit";
    } else {
      EXPECT_GT(keys_destroyed_before_rows, 0) << "no kill fell between key and row deletion";
    }
  }
}

TEST_F(KillReopen, KilledReembeddingResumes) {
  std::vector<NewAtom> atoms;
  for (int i = 0; i < kReembedAtoms; ++i) atoms.push_back(note(fmt::format("fact {}", i)));
  ASSERT_TRUE(remember_batch(*engine_, "sealed", atoms));
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
  freeze();
  int marked = 0;
  // Calls 0 and 1 embed the two pages; 2 and later are past them.
  for (int point = 0;; ++point) {
    SCOPED_TRACE(fmt::format("point {}", point));
    thaw();
    if (!run_killed_child(kReembed, point)) break;
    reopen_after([&] { marked += rows("SELECT metadata FROM memory_regions WHERE name = 'sealed'") != "Null\n"; });
    expect_second_open_changes_nothing();
    auto report = reembed_region(*engine_, "sealed", std::make_shared<NextModel>());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->model_id, "next-model");
    const std::vector<std::string> texts = sealed_texts();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kReembedAtoms));
    EXPECT_EQ(texts[kReembedAtoms - 1], fmt::format("fact {}", kReembedAtoms - 1));
    expect_consistent();
    close_all();
  }
  EXPECT_GT(marked, 0) << "no kill fell inside the migration";
}

TEST_F(KillReopen, ACommitReportedFailedAfterItBecameDurableNeverReadsBack) {
  remember_ok("sealed", note("atom 0"));
  freeze();
  int durable_failures = 0;
  for (int point = 0;; ++point) {
    SCOPED_TRACE(fmt::format("statement {}", point));
    thaw();
    std::filesystem::remove(dir_.file("result"));
    if (!run_killed_child(kCommitFailsAfterDurable, point)) break;
    std::string ok;
    std::ifstream(dir_.file("result")) >> ok;
    ASSERT_EQ(ok, "0") << "the remember did not report the injected failure";
    int rows_left = 0;
    reopen_after([&] { rows_left = rows_without_live_key(); });
    durable_failures += rows_left > 0;
    EXPECT_EQ(sealed_texts(), std::vector<std::string>{"atom 0"});
    expect_second_open_changes_nothing();
    close_all();
  }
  EXPECT_GT(durable_failures, 0) << "no failure came after a durable commit";
}

}  // namespace
}  // namespace quorvel::mem::testing
