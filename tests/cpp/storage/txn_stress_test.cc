// Randomized workload against a model: readers holding snapshots across
// commits, several named tables, values from empty to several overflow pages,
// savepoints rolled back, tables dropped and recreated. Every commit must
// succeed, every held snapshot must keep reading what it saw, and the file
// must check clean and reopen with exactly the model's rows.
#include <map>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/integrity_fixture.h"
#include "txn/read_txn.h"

namespace quorvel::storage_test {
namespace {

// Values are shared between the model's copies (one per commit, one per held
// snapshot): a copy costs the maps, not the bytes of every value.
using Value = std::shared_ptr<const std::string>;
using Model = std::map<std::string, std::map<std::string, Value>>;

Value value_of(std::mt19937& rng) {
  static constexpr std::size_t kSizes[] = {0, 10, 300, 3000, 9000, 40000, 70000};
  const std::size_t n = kSizes[rng() % std::size(kSizes)] + rng() % 50;
  return std::make_shared<const std::string>(iblob(n, static_cast<std::uint32_t>(rng())));
}

// Reads every listed table of the snapshot through point lookups.
void expect_snapshot(txn::ReadTxn& r, const Model& seen) {
  for (const auto& [table, rows] : seen) {
    for (const auto& [k, value] : rows) {
      const std::string& v = *value;
      auto got = r.get(table, bytes_of(k));
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_TRUE(got->has_value()) << table << "/" << k;
      ASSERT_EQ(got->value().size(), v.size()) << table << "/" << k;
      ASSERT_TRUE(std::equal(v.begin(), v.end(), reinterpret_cast<const char*>(got->value().data())));
    }
  }
}

void run_workload(std::uint32_t seed, int commits) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, txn::SyncMode::Normal, 64);
  ASSERT_TRUE(m);
  std::mt19937 rng(seed);
  Model model;
  struct Held {
    std::unique_ptr<txn::ReadTxn> txn;
    Model seen;
  };
  std::vector<Held> readers(4);

  for (int c = 0; c < commits; ++c) {
    SCOPED_TRACE(fmt::format("seed {} commit {}", seed, c));
    // Readers come and go; each keeps its snapshot over several commits.
    Held& h = readers[rng() % readers.size()];
    if (h.txn && rng() % 3 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_snapshot(*h.txn, h.seen));
    }
    if (rng() % 4 == 0) {
      h.txn = std::make_unique<txn::ReadTxn>(m->begin_read());
      h.seen = model;
    } else if (rng() % 5 == 0) {
      h.txn.reset();
    }

    auto w = begin(*m);
    ASSERT_TRUE(w);
    Model next = model;
    auto apply = [&](Model& into, int ops) {
      for (int i = 0; i < ops; ++i) {
        const std::string table = fmt::format("t{}", rng() % 8);
        if (!into.contains(table)) {
          ASSERT_TRUE(w->create_table(table).has_value());
          into[table];
          continue;
        }
        const int op = static_cast<int>(rng() % 100);
        auto& rows = into[table];
        if (op < 2) {
          ASSERT_TRUE(w->drop_table(table).has_value());
          into.erase(table);
        } else if (op < 30 && !rows.empty()) {
          auto it = rows.begin();
          std::advance(it, rng() % rows.size());
          auto d = w->delete_key(table, bytes_of(it->first));
          ASSERT_TRUE(d.has_value()) << d.error().text();
          ASSERT_TRUE(*d);
          rows.erase(it);
        } else {
          const std::string k = fmt::format("k{:04}", rng() % 300);
          Value v = value_of(rng);
          auto r = w->insert(table, bytes_of(k), bytes_of(*v), true);
          ASSERT_TRUE(r.has_value()) << r.error().text();
          rows[k] = std::move(v);
        }
      }
    };
    ASSERT_NO_FATAL_FAILURE(apply(next, 1 + static_cast<int>(rng() % 12)));
    if (rng() % 3 == 0) {
      // A savepoint whose changes are rolled back, then more work on top.
      auto sp = w->savepoint();
      ASSERT_TRUE(sp.has_value()) << sp.error().text();
      Model scratch = next;
      ASSERT_NO_FATAL_FAILURE(apply(scratch, 1 + static_cast<int>(rng() % 10)));
      ASSERT_TRUE(w->rollback_to(*sp).has_value());
      ASSERT_NO_FATAL_FAILURE(apply(next, static_cast<int>(rng() % 4)));
    }
    auto g = txn::WriteTxn::commit(std::move(w));
    ASSERT_TRUE(g.has_value()) << g.error().text();
    model = std::move(next);
  }
  for (auto& h : readers) {
    if (h.txn) {
      ASSERT_NO_FATAL_FAILURE(expect_snapshot(*h.txn, h.seen));
    }
    h.txn.reset();
  }

  auto report = txn::integrity_check(*m, nullptr);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_TRUE(report->issues.empty()) << describe(*report);

  m.reset();
  auto reopened = open_image(disk->current, txn::SyncMode::Normal);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  auto r = (*reopened)->begin_read();
  ASSERT_NO_FATAL_FAILURE(expect_snapshot(r, model));
  for (int t = 0; t < 8; ++t) {
    const std::string table = fmt::format("t{}", t);
    if (model.contains(table)) continue;
    auto got = r.get(table, bytes_of("k0000"));
    EXPECT_TRUE(!got.has_value() || !got->has_value()) << table << " should be gone";
  }
}

TEST(TxnStress, RandomWorkloadMatchesModel) {
  // Seed 5 reaches a full rebuild of the pending-free chain that hands
  // surplus free pages back (around commit 744).
  struct Run {
    std::uint32_t seed;
    int commits;
  };
  for (const Run& run : {Run{5, 760}, Run{1, 200}}) ASSERT_NO_FATAL_FAILURE(run_workload(run.seed, run.commits));
}

}  // namespace
}  // namespace quorvel::storage_test
