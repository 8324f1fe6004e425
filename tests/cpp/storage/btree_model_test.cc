// Randomized model test: inserts, replaces and deletes against std::map, with
// periodic commits (so changes copy committed pages) and cursor walks from the
// start and from random keys.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tree_check.h"

namespace quorvel::storage_test {
namespace {

using buffer::Cursor;

// Runs a long random mix of operations on a tree and on a std::map side by side, and expects both
// to agree. Keys and values come from a generator with a fixed seed, drawn by two helpers that
// favour shared prefixes and mixed sizes. At intervals the tree's structure is checked, and its
// contents are compared by a full scan and by cursors started at random keys. At the end the tree
// is emptied key by key.
std::string random_key(std::mt19937& rng) {
  // Narrow alphabet and varied lengths: many shared prefixes and prefix keys.
  std::uniform_int_distribution<int> long_len(100, 600);
  std::uniform_int_distribution<int> short_len(1, 12);
  std::uniform_int_distribution<int> ch('a', 'd');
  std::string k(static_cast<std::size_t>(rng() % 2 ? long_len(rng) : short_len(rng)), 'a');
  for (char& c : k) c = static_cast<char>(ch(rng));
  return k;
}

// About one value in ten is large, 41 to 1920 bytes; the rest have 0 to 40, so empty values occur
// too. The fill digit is a separate draw and says nothing about the size.
std::string random_value(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> small(0, 40);
  std::uniform_int_distribution<int> big(41, 1920);
  return std::string(static_cast<std::size_t>(kind(rng) == 0 ? big(rng) : small(rng)),
                     static_cast<char>('0' + kind(rng)));
}

void check_walks(TreeFixture& f, const std::map<std::string, std::string>& model, std::mt19937& rng) {
  auto all = f.scan();
  ASSERT_EQ(all.size(), model.size());
  auto it = model.begin();
  for (const auto& kv : all) {
    ASSERT_EQ(kv.first, it->first);
    ASSERT_EQ(kv.second, it->second);
    ++it;
  }
  auto& src = f.txn->loading_source();
  for (int probe = 0; probe < 20; ++probe) {
    const std::string from = random_key(rng);
    auto c = Cursor::seek(src, f.tree().root, B(from));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto m = model.lower_bound(from);
    for (int steps = 0; steps < 50; ++steps) {
      // The cursor must run out exactly when the model does; lower_bound gives the same starting
      // point as a seek, the first key not less than the probe.
      ASSERT_EQ(c->valid, m != model.end());
      if (!c->valid) break;
      ASSERT_EQ(S(c->entry(src)->key), m->first);
      ++m;
      ASSERT_TRUE(c->next_entry(src).has_value());
    }
  }
}

TEST(BTreeModel, RandomOperationsMatchStdMap) {
  std::mt19937 rng(20261213);
  TreeFixture f;
  std::map<std::string, std::string> model;
  std::vector<std::string> known;
  std::uniform_int_distribution<int> op(0, 99);
  std::uint16_t max_depth = 1;
  for (int n = 1; n <= 20000; ++n) {
    const int o = op(rng);
    // Of 100 draws, 0-54 insert, 55-69 write to a known key, 70-94 delete a known key and 95-99
    // delete a random one. The empty test also keeps size() - 1 below from wrapping around.
    if (o < 55 || known.empty()) {
      std::string k = random_key(rng);
      std::string v = random_value(rng);
      const bool fresh = !model.contains(k);
      EXPECT_EQ(f.put(k, v).inserted_new, fresh);
      if (fresh) known.push_back(k);
      model[k] = std::move(v);
    } else if (o < 70) {
      // Deleted keys stay in this list, so the write may insert again instead of replacing; that
      // is why its result is not compared here.
      const std::string& k = known[std::uniform_int_distribution<std::size_t>(0, known.size() - 1)(rng)];
      std::string v = random_value(rng);
      f.put(k, v);
      model[k] = std::move(v);
    } else {
      const std::string k = o < 95 ? known[std::uniform_int_distribution<std::size_t>(0, known.size() - 1)(rng)]
                                   : random_key(rng);
      EXPECT_EQ(f.del(k), model.erase(k) == 1);
    }
    // Ascending runs exercise the append path between random work.
    if (n % 1000 == 0) {
      for (int i = 0; i < 200; ++i) {
        // Sorts after the random keys, which use a to d. Adding 1000 keeps the counter at four
        // digits, so text order matches number order within a run.
        std::string k = "zz" + std::to_string(n) + "_" + std::to_string(1000 + i);
        if (!model.contains(k)) known.push_back(k);
        f.put(k, "asc");
        model[k] = "asc";
      }
    }
    max_depth = std::max(max_depth, f.tree().depth);
    if (n % 1500 == 0) f.commit();
    if (n % 2000 == 0) {
      check_tree(f);
      check_walks(f, model, rng);
      // A fatal assertion inside the helpers returns just from the helper, so the loop has to stop
      // here itself.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Guards the workload itself: with a shallower tree, branches below the root would not have been
  // exercised.
  EXPECT_GE(max_depth, 3);
  check_tree(f);
  check_walks(f, model, rng);
  // Drain everything; the tree ends as an empty root leaf.
  for (const auto& [k, v] : std::map<std::string, std::string>(model)) EXPECT_TRUE(f.del(k));
  EXPECT_EQ(f.tree().entry_count, 0u);
  EXPECT_TRUE(f.scan().empty());
}

}  // namespace
}  // namespace quorvel::storage_test
