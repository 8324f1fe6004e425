// Recall on encrypted regions through the sealed index cache, its persisted
// segments, graph expansion and MMR.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mem/core/read_limits.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/erase/forget.h"
#include "mem/recall/expand.h"
#include "mem/recall/mmr.h"
#include "mem/recall/recall.h"
#include "mem/sealed/sealed_ann.h"
#include "mem/sealed/sealed_segment.h"
#include "mem/write/edges.h"
#include "mem/write/payload_update.h"
#include "mem/write/remember.h"
#include "sql/json/json.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

class SealedRecallDb : public WriteDb {
 protected:
  RecallQuery text_query(std::string text, std::uint64_t k = 10) {
    RecallQuery q;
    q.text = std::move(text);
    q.k = k;
    return q;
  }
  std::vector<std::int64_t> ids(MemoryEngine& e, std::string_view region, RecallQuery q) {
    auto hits = recall(e, region, std::move(q));
    EXPECT_TRUE(hits) << error_text(hits);
    std::vector<std::int64_t> out;
    if (hits)
      for (const AtomHit& h : *hits) out.push_back(h.id);
    return out;
  }
  std::vector<std::int64_t> ids(std::string_view region, RecallQuery q) { return ids(*engine_, region, std::move(q)); }
  // "none", "built", "built: <refusal>" or "loaded".
  std::string status(MemoryEngine& e, std::string_view region) {
    auto s = ann_cache_status(e, region);
    if (!s) return "error: " + s.error().text();
    if (!*s) return "none";
    if ((*s)->loaded) return "loaded";
    return (*s)->refusal ? "built: " + *(*s)->refusal : "built";
  }
  SealedAnnIndexEntry* entry(std::string_view region) { return sealed_entry_of(*handle(region).key_guard); }
  // The entry `e` holds for `region` (kept alive by the result), once the
  // background fill of its hits, if any, has ended.
  std::shared_ptr<SealedAnnIndexEntry> settled_entry(MemoryEngine& e, std::string_view region) {
    std::shared_ptr<SealedAnnEntry> held;
    {
      const RegionHandle h = e.attached_region(region).value();
      auto lock = h.key_guard->lock_shared();
      held = h.key_guard->cache();
    }
    auto out = std::dynamic_pointer_cast<SealedAnnIndexEntry>(held);
    if (out) out->background_fill.wait();
    return out;
  }
  void link_ok(std::string_view region, std::int64_t src, std::int64_t dst, EdgeKind kind = EdgeKind::Causes) {
    auto r = link(*engine_, region, src, dst, 1.0f, kind, nullptr);
    ASSERT_TRUE(r) << error_text(r);
  }
  // The persisted segment of "sealed" loaded and stored in `e`, its hits'
  // fill started as a recall starts it, while `act` runs on another thread:
  // the guard is held until `act` has moved the content epoch (or a while
  // has passed), so the fill meets the change before it takes in a chunk.
  std::shared_ptr<SealedAnnIndexEntry> fill_racing(MemoryEngine& e, const std::function<void()>& act) {
    const RegionHandle h = e.attached_region("sealed").value();
    auto c = open_connection(e);
    EXPECT_TRUE(c) << error_text(c);
    const auto identity = require_atom_table(*core_, h.atom_table).value();
    const std::uint64_t epoch = core_->content_epoch().load();
    auto loaded = load_sealed_ann_segment(**c, e, h, identity, epoch, nullptr);
    c->reset();
    EXPECT_TRUE(loaded && loaded->entry);
    if (!loaded || !loaded->entry) return nullptr;
    std::shared_ptr<SealedAnnIndexEntry> held = loaded->entry;
    std::thread acting;
    {
      auto lock = h.key_guard->lock_exclusive();
      start_background_hit_fill(held, e.db(), h);
      h.key_guard->cache() = held;
      acting = std::thread(act);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (core_->content_epoch().load() == epoch && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    acting.join();
    held->background_fill.wait();
    return held;
  }
  // `n` memos of "sealed" with its index persisted, a recall of "memo 7"
  // (k 5, no recency: its ranking cannot turn on the moment it runs) and
  // what it answers.
  struct PersistedMemos {
    RecallQuery query;
    std::vector<std::int64_t> want;
  };
  PersistedMemos persist_memos(int n) {
    for (int i = 0; i < n; ++i) remember_ok("sealed", atom(fmt::format("memo {}", i), i % 3 ? "note" : "fact"));
    EXPECT_TRUE(persist_ann_index(*engine_, "sealed"));
    PersistedMemos out{text_query("memo 7", 5), {}};
    out.query.weights.recency = 0.0f;
    out.want = ids(*engine_, "sealed", out.query);
    return out;
  }
  // Erases the key of the region's atom at `offset` in id order; its id.
  std::int64_t erase_key_at(const RegionHandle& h, int offset) {
    auto row = conn().query(fmt::format(
        "SELECT id, key_slot, key_gen FROM {} WHERE region_id = {} ORDER BY id LIMIT 1 OFFSET {}", h.atom_table,
        h.region_id, offset));
    EXPECT_TRUE(row && row->rows.size() == 1);
    const AtomKeyRef ref{row->rows.row(0)[0].as_integer(),
                         static_cast<std::uint32_t>(row->rows.row(0)[1].as_integer()),
                         static_cast<std::uint64_t>(row->rows.row(0)[2].as_integer())};
    std::vector<database::DeferredDrop> deferred;
    EXPECT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
    return ref.atom_id;
  }
  MemoryEnginePtr fresh_engine(std::string_view region) {
    auto e = open_engine();
    EXPECT_TRUE(e->create_encrypted_region(region, mock()));
    return e;
  }
};

TEST_F(SealedRecallDb, EncryptedAndPlaintextRegionsRankAlike) {
  ASSERT_TRUE(engine_->create_region("p16", mock(16)));
  ASSERT_TRUE(engine_->create_encrypted_region("s16", mock(16)));
  std::vector<NewAtom> atoms;
  for (int i = 0; i < 2000; ++i)
    atoms.push_back(atom(fmt::format("w{} t{} u{} item{}", i % 53, i % 31, i % 7, i), i % 3 == 0 ? "fact" : "note"));
  for (std::size_t at = 0; at < atoms.size(); at += 500) {
    const std::span<const NewAtom> part(atoms.data() + at, 500);
    ASSERT_TRUE(remember_batch(*engine_, "p16", part));
    ASSERT_TRUE(remember_batch(*engine_, "s16", part));
  }
  // Atom ids differ between the regions; their texts are unique.
  auto texts = [&](std::string_view region, const RecallQuery& q) {
    auto hits = recall(*engine_, region, q);
    EXPECT_TRUE(hits) << error_text(hits);
    std::vector<std::string> out;
    if (hits)
      for (const AtomHit& h : *hits) out.push_back(h.text);
    return out;
  };
  for (int q = 0; q < 100; ++q) {
    RecallQuery query = text_query(fmt::format("w{} t{} u{}", (q * 7) % 53, (q * 11) % 31, q % 7));
    query.weights = {1.0f, 0.3f, 0.0f, 0.0f};  // creation times differ between the regions
    const auto plain = texts("p16", query);
    ASSERT_EQ(plain.size(), 10u);
    EXPECT_EQ(texts("s16", query), plain) << "query " << q;
  }
  EXPECT_EQ(status(*engine_, "s16"), "built");
}

TEST_F(SealedRecallDb, ExpansionFollowsEdgesByHopThenIdInBothKinds) {
  for (std::string_view region : {"plain", "sealed"}) {
    const auto a = remember_ok(region, atom("alpha"));
    const auto c = remember_ok(region, atom("gamma"));
    const auto b = remember_ok(region, atom("beta", "other"));
    const auto d = remember_ok(region, atom("delta"));
    const auto e = remember_ok(region, atom("epsilon"));
    link_ok(region, a, c);
    link_ok(region, a, b, EdgeKind::Refines);
    link_ok(region, b, a);  // back to the seed: adds nothing
    link_ok(region, c, d);
    link_ok(region, b, d);
    link_ok(region, d, e);
    RecallQuery q = text_query("alpha", 1);
    q.graph_expand = GraphExpand{3, {}, 100};
    auto hits = recall(*engine_, region, q);
    ASSERT_TRUE(hits) << error_text(hits);
    std::vector<std::pair<std::int64_t, std::uint64_t>> got;
    for (const AtomHit& h : *hits) got.emplace_back(h.id, h.graph_depth.value_or(0));
    const std::vector<std::pair<std::int64_t, std::uint64_t>> want{{a, 0}, {c, 1}, {b, 1}, {d, 2}, {e, 3}};
    EXPECT_EQ(got, want) << region;  // c was remembered before b: ids order each hop

    q.kinds = {"note"};  // b is passed through but not returned
    q.graph_expand->edge_kinds = {"causes"};
    EXPECT_EQ(ids(region, q), (std::vector<std::int64_t>{a, c, d, e})) << region;

    q.graph_expand->max_nodes = 2;
    EXPECT_EQ(error_text(recall(*engine_, region, q)), "graph expansion exceeds the work limit of 2");
    q.graph_expand->max_nodes = 3;
    EXPECT_EQ(ids(region, q).size(), 4u);
    q.graph_expand->max_nodes = 100'001;
    EXPECT_EQ(error_text(recall(*engine_, region, q)), "graph expansion exceeds the work limit of 100000");
  }
}

TEST_F(SealedRecallDb, ExpansionRefusesASourceBeyondTheEdgeBudget) {
  const auto a = remember_ok("plain", atom("alpha"));
  ASSERT_TRUE(conn().execute("BEGIN"));
  for (int chunk = 0; chunk < 101; ++chunk) {
    std::string values;
    for (int i = 0; i < 1000 && chunk * 1000 + i < 100'001; ++i)
      values += fmt::format("{}({}, {}, 'causes', 1.0)", values.empty() ? "" : ",", a, 1'000'000 + chunk * 1000 + i);
    if (values.empty()) break;
    ASSERT_TRUE(conn().execute("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES " + values));
  }
  ASSERT_TRUE(conn().execute("COMMIT"));
  RecallQuery q = text_query("alpha", 1);
  q.graph_expand = GraphExpand{1, {}, 10};
  EXPECT_EQ(error_text(recall(*engine_, "plain", q)), "graph edge inspection exceeds the work limit of 100000");
}

TEST_F(SealedRecallDb, MmrLimitsAndSelection) {
  ASSERT_TRUE(engine_->create_region("d1024", mock(1024)));
  ASSERT_TRUE(engine_->create_region("d1025", mock(1025)));
  ASSERT_TRUE(engine_->create_region("l2", mock(8, RegionMetric::L2)));
  EXPECT_TRUE(preflight_mmr(*engine_, "d1024", 4, 4096, 0.5f));
  EXPECT_EQ(error_text(preflight_mmr(*engine_, "d1025", 4, 4096, 0.5f)),
            "MMR candidate-vector bytes exceeds the work limit of 16777216");
  EXPECT_EQ(error_text(preflight_mmr(*engine_, "plain", 4, 4097, 0.5f)),
            "MMR candidate count exceeds the work limit of 4096");
  EXPECT_EQ(error_text(preflight_mmr(*engine_, "l2", 4, 20, 0.5f)), "MMR recall currently requires a cosine region");
  EXPECT_EQ(error_text(preflight_mmr(*engine_, "plain", 4, 20, std::nanf(""))),
            "MMR lambda must be finite and between 0 and 1");
  EXPECT_TRUE(preflight_mmr(*engine_, "l2", 0, 20, 0.5f));  // k 0 touches nothing

  for (std::string_view region : {"plain", "sealed"}) {
    // Two near-copies of the query and one different atom.
    const std::vector<float> q{1, 0, 0, 0, 0, 0, 0, 0};
    auto with = [](std::vector<float> v, std::string text) {
      NewAtom a = atom(std::move(text));
      a.embedding = std::move(v);
      return a;
    };
    const auto first = remember_ok(region, with({1, 0, 0, 0, 0, 0, 0, 0}, "first"));
    const auto twin = remember_ok(region, with({1, 0.05f, 0, 0, 0, 0, 0, 0}, "twin"));
    const auto other = remember_ok(region, with({0.6f, 0.8f, 0, 0, 0, 0, 0, 0}, "other"));
    RecallQuery query;
    query.embedding = q;
    auto picked = [&](float lambda) {
      auto hits = recall_mmr(*engine_, region, query, 20, MmrParams{2, lambda});
      EXPECT_TRUE(hits) << error_text(hits);
      std::vector<std::int64_t> out;
      if (hits)
        for (const AtomHit& h : *hits) out.push_back(h.id);
      return out;
    };
    EXPECT_EQ(picked(1.0f), (std::vector<std::int64_t>{first, twin})) << region;
    EXPECT_EQ(picked(0.0f), (std::vector<std::int64_t>{first, other})) << region;
    RecallQuery expanding = query;
    expanding.graph_expand = GraphExpand{1, {}, 10};
    EXPECT_EQ(error_text(recall_mmr(*engine_, region, expanding, 20, MmrParams{2, 0.5f})),
              "MMR recall does not support graph expansion");
  }
}

TEST_F(SealedRecallDb, CacheFreshnessFollowsNewerIdsAndErasures) {
  for (int i = 0; i < 8; ++i) remember_ok("sealed", atom(fmt::format("seed {}", i)));
  EXPECT_EQ(status(*engine_, "sealed"), "none");
  EXPECT_EQ(ids("sealed", text_query("seed 3", 1)).size(), 1u);
  EXPECT_EQ(status(*engine_, "sealed"), "built");
  SealedAnnIndexEntry* built = entry("sealed");
  ASSERT_NE(built, nullptr);
  auto fresh = [&] {
    const RegionHandle h = handle("sealed");
    const auto identity = require_atom_table(*core_, h.atom_table).value();
    return sealed_entry_fresh(*built, core_->content_epoch().load(), identity, h.high_water->load());
  };
  EXPECT_TRUE(fresh());
  const auto newer = remember_ok("sealed", atom("newcomer"));
  EXPECT_TRUE(fresh());
  EXPECT_EQ(entry("sealed"), built);
  EXPECT_EQ(ids("sealed", text_query("newcomer", 1)), std::vector<std::int64_t>{newer});  // scored exactly
  EXPECT_EQ(entry("sealed"), built);
  remember_ok("sealed", atom("second"));
  EXPECT_TRUE(fresh());
  remember_ok("sealed", atom("third"));
  EXPECT_FALSE(fresh());  // 3 newer ids > 8 / 4

  ids("sealed", text_query("third", 1));  // rebuilt
  ASSERT_NE(entry("sealed"), nullptr);
  EXPECT_EQ(status(*engine_, "sealed"), "built");
  // Erasing a key anywhere moves the epoch: the entry stays but reports none.
  ASSERT_TRUE(engine_->create_encrypted_region("elsewhere", mock()));
  const auto doomed = remember_ok("elsewhere", atom("doomed"));
  EXPECT_EQ(status(*engine_, "sealed"), "none");  // a remember elsewhere moves the epoch too
  ids("sealed", text_query("third", 1));
  EXPECT_EQ(status(*engine_, "sealed"), "built");
  auto row = conn().query(fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = {}", handle("elsewhere").atom_table, doomed));
  ASSERT_TRUE(row && row->rows.size() == 1);
  const AtomKeyRef ref{doomed, static_cast<std::uint32_t>(row->rows.row(0)[0].as_integer()),
                       static_cast<std::uint64_t>(row->rows.row(0)[1].as_integer())};
  std::vector<database::DeferredDrop> deferred;
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
  EXPECT_NE(entry("sealed"), nullptr);
  EXPECT_EQ(status(*engine_, "sealed"), "none");
}

// Among remembers, a recall keeps the region's index (and scores the newer
// atoms exactly) until the region's newest atom id lies more than
// kNewerIdsAllowance ids above the largest id the index holds. Atom ids are
// numbered across the database, so ids that went to other regions' atoms in
// between count; a write into another encrypted region moves the content
// epoch, and the next recall rebuilds whatever the count.
TEST_F(SealedRecallDb, RecallRebuildsTheIndexOnlyPastTheNewerIdAllowance) {
  constexpr int kAllowance = static_cast<int>(kNewerIdsAllowance);
  ASSERT_TRUE(engine_->create_encrypted_region("other", mock(4)));
  auto add = [&](std::string_view region, int n) {
    std::vector<NewAtom> batch;
    for (int i = 0; i < n; ++i) batch.push_back(atom(fmt::format("{} {}", region, i)));
    auto r = remember_batch(*engine_, region, batch);
    EXPECT_TRUE(r) << error_text(r);
  };
  // Large enough that a quarter of the index never binds before the allowance.
  add("sealed", 4 * kAllowance + 8);
  EXPECT_EQ(ids("sealed", text_query("sealed 1", 1)).size(), 1u);
  std::shared_ptr<SealedAnnIndexEntry> held = settled_entry(*engine_, "sealed");
  ASSERT_NE(held, nullptr);

  struct Step {
    const char* what;
    const char* region;
    int atoms;
    bool rebuilds;
  };
  const Step steps[] = {
      {"1,000 newer ids", "sealed", 1000, false},
      {"2,048 newer ids", "sealed", kAllowance - 1000, false},
      {"2,049 newer ids", "sealed", 1, true},
      {"2,048 ids to a plaintext region's atoms", "plain", kAllowance, false},
      {"then one atom of the region: 2,049 newer ids", "sealed", 1, true},
      {"one atom of another encrypted region", "other", 1, true},
      {"one more atom of the region", "sealed", 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    add(s.region, s.atoms);
    EXPECT_EQ(ids("sealed", text_query("sealed 1", 1)).size(), 1u);
    std::shared_ptr<SealedAnnIndexEntry> now = settled_entry(*engine_, "sealed");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now != held, s.rebuilds);
    held = std::move(now);
  }
}

// An index that followed writes (newer atoms taken in, payload changes,
// rebuilds) ranks and holds exactly what a scan build does.
TEST_F(SealedRecallDb, FollowedIndexMatchesAFreshBuild) {
  std::vector<std::int64_t> ids_written;
  for (int i = 0; i < 12; ++i)
    ids_written.push_back(remember_ok("sealed", atom(fmt::format("seed {} w{}", i, i % 5), i % 3 ? "note" : "fact")));
  ids("sealed", text_query("seed 1", 3));
  const SealedAnnIndexEntry* first = entry("sealed");
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 40; ++i) {
    ids_written.push_back(
        remember_ok("sealed", atom(fmt::format("later {} w{}", i, i % 7), i % 4 == 0 ? "event" : "note")));
    if (i % 3 == 0) {
      const std::int64_t target = ids_written[static_cast<std::size_t>(i * 7) % ids_written.size()];
      auto u = update_atom_payload(*engine_, "sealed", target, json(fmt::format(R"({{"step":{},"tag":"t{}"}})", i, i)));
      ASSERT_TRUE(u) << error_text(u);
    }
    ids("sealed", text_query(fmt::format("later {}", i), 5));
  }
  // The entry was never thrown away and rebuilt from a scan in between.
  ASSERT_NE(entry("sealed"), nullptr);
  EXPECT_EQ(status(*engine_, "sealed"), "built");

  // Recall through the followed entry answers as a fresh engine does.
  auto other = fresh_engine("sealed");
  for (int q = 0; q < 10; ++q) {
    RecallQuery query = text_query(fmt::format("later {} w{}", q * 3, q % 7), 5);
    query.weights = {1.0f, 0.3f, 0.0f, 0.0f};
    EXPECT_EQ(ids("sealed", query), ids(*other, "sealed", query)) << "query " << q;
  }
  // It holds what a scan build holds for every atom it holds.
  const RegionHandle h = handle("sealed");
  const auto identity = require_atom_table(*core_, h.atom_table).value();
  const std::uint64_t epoch = core_->content_epoch().load();
  SealedAnnIndexEntry* followed = entry("sealed");
  ASSERT_TRUE(sealed_entry_current(*followed, epoch, identity));
  auto fresh = build_sealed_ann_entry(conn(), *core_, engine_->db(), h, epoch, identity, std::nullopt, nullptr);
  ASSERT_TRUE(fresh && *fresh) << error_text(fresh);
  const SealedAnnIndexEntry& b = **fresh;
  EXPECT_EQ(followed->hits.size(), b.hits.size());
  for (const std::int64_t id : ids_written) {
    auto x = followed->hits.find(id);
    auto y = b.hits.find(id);
    ASSERT_TRUE(x && y) << id;
    EXPECT_EQ(x->kind, y->kind);
    EXPECT_EQ(x->text, y->text);
    EXPECT_EQ(x->payload, y->payload) << id;
    EXPECT_EQ(x->fields->created_at, y->fields->created_at);
    EXPECT_EQ(x->bytes, y->bytes);
  }
}

// A payload change alone, and with a new atom in the same transaction: the
// index follows both and answers as a fresh engine does.
TEST_F(SealedRecallDb, PayloadUpdateKeepsTheIndexAndServesTheNewPayload) {
  for (const std::string word : {"memo", "note"}) {
    SCOPED_TRACE(word);
    const bool with_atom = word == "note";
    std::int64_t target = 0;
    for (int i = 0; i < 8; ++i) target = remember_ok("sealed", atom(fmt::format("{} {}", word, i)));
    ids("sealed", text_query(word + " 7", 1));
    const SealedAnnIndexEntry* built = entry("sealed");
    ASSERT_NE(built, nullptr);
    const sql::JsonValue done = json(R"({"state":"done"})");
    if (with_atom) {
      const std::vector<NewAtomWithEdges> group = {{atom(word + " 8"), {{target, EdgeKind::DerivedFrom, 1.0f, {}}}}};
      PayloadChange change{target, [&](const sql::JsonValue&) { return std::optional(done); }};
      auto written = remember_all_with_edges(*engine_, "sealed", group, change);
      ASSERT_TRUE(written) << error_text(written);
      EXPECT_TRUE(change.applied);
    } else {
      ASSERT_TRUE(update_atom_payload(*engine_, "sealed", target, done));
    }
    EXPECT_EQ(entry("sealed"), built);
    EXPECT_EQ(status(*engine_, "sealed"), "built");
    auto hits = recall(*engine_, "sealed", text_query(word + " 7", 1));
    ASSERT_TRUE(hits && hits->size() == 1) << error_text(hits);
    EXPECT_EQ((*hits)[0].id, target);
    EXPECT_TRUE((*hits)[0].payload == done);
    auto fresh = fresh_engine("sealed");
    for (const std::string& q : {word + " 7", word + " 8"})
      EXPECT_EQ(ids("sealed", text_query(q, 3)), ids(*fresh, "sealed", text_query(q, 3))) << q;
  }
}

TEST_F(SealedRecallDb, PersistedSegmentLoadsInAFreshEngine) {
  for (int i = 0; i < 20; ++i) remember_ok("sealed", atom(fmt::format("memo {}", i), i % 2 ? "fact" : "note"));
  auto manifest = persist_ann_index(*engine_, "sealed");
  ASSERT_TRUE(manifest) << error_text(manifest);
  EXPECT_EQ(manifest->n, 20u);
  EXPECT_EQ(manifest->chunk_count, 1u);
  EXPECT_EQ(manifest->metric_tag, 2u);
  auto other = fresh_engine("sealed");
  // The two recalls run at different moments: without recency their ranking
  // cannot turn on the microseconds between the atoms' creation times.
  RecallQuery q = text_query("memo 7", 5);
  q.weights.recency = 0.0f;
  const auto want = ids(*engine_, "sealed", q);
  EXPECT_EQ(ids(*other, "sealed", q), want);
  EXPECT_EQ(status(*other, "sealed"), "loaded");
  RecallQuery facts = text_query("memo 7", 5);
  facts.kinds = {"fact"};
  EXPECT_EQ(ids(*other, "sealed", facts).size(), 5u);
}

// The hits of a loaded entry are filled beside recall a chunk of rows at a
// time, each chunk's atoms opened while the next is read: every chunk's
// atoms reach the hits, each with its own kind and text.
TEST_F(SealedRecallDb, BackgroundFillTakesInTheHitsOfEveryChunk) {
  const int n = static_cast<int>(2 * kRowChunk + 3);
  std::vector<NewAtom> atoms;
  for (int i = 0; i < n; ++i) atoms.push_back(atom(fmt::format("memo {}", i), i % 3 ? "note" : "fact"));
  const auto stored = remember_batch(*engine_, "sealed", atoms).value();
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));

  auto other = fresh_engine("sealed");
  EXPECT_FALSE(ids(*other, "sealed", text_query("memo 5", 3)).empty());
  EXPECT_EQ(status(*other, "sealed"), "loaded");
  const auto e = settled_entry(*other, "sealed");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->hits_filled);
  EXPECT_EQ(e->hits.size(), static_cast<std::size_t>(n));
  for (const int i : {0, static_cast<int>(kRowChunk) - 1, static_cast<int>(kRowChunk), n - 1}) {
    const auto hit = e->hits.find(stored[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(hit) << i;
    EXPECT_EQ(hit->text, fmt::format("memo {}", i));
    EXPECT_EQ(hit->kind, i % 3 ? "note" : "fact");
  }
}

// The segment carries its vectors: its load opens no atom. The entry's
// hits are filled beside the recall that loaded it, and the recalls after
// the fill open none.
TEST_F(SealedRecallDb, LoadingASegmentOpensNoAtom) {
  constexpr int kAtoms = 40;
  const auto [q, want] = persist_memos(kAtoms);

  auto other = fresh_engine("sealed");
  const RegionHandle h = other->attached_region("sealed").value();
  auto c = open_connection(*other);
  ASSERT_TRUE(c) << error_text(c);
  const auto identity = require_atom_table(*core_, h.atom_table).value();
  const std::uint64_t before = sealed_atoms_opened();
  auto loaded = load_sealed_ann_segment(**c, *other, h, identity, core_->content_epoch().load(), nullptr);
  ASSERT_TRUE(loaded) << error_text(loaded);
  ASSERT_TRUE(loaded->entry) << loaded->refusal.value_or("");
  EXPECT_EQ(sealed_atoms_opened(), before);
  EXPECT_EQ(loaded->entry->index.len(), static_cast<std::uint64_t>(kAtoms));
  EXPECT_TRUE(loaded->entry->hits.empty());
  EXPECT_FALSE(loaded->entry->hits_filled);
  c->reset();

  auto fourth = fresh_engine("sealed");
  EXPECT_EQ(ids(*fourth, "sealed", q), want);
  EXPECT_EQ(status(*fourth, "sealed"), "loaded");
  const auto e = settled_entry(*fourth, "sealed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hits.size(), static_cast<std::size_t>(kAtoms));
  const std::uint64_t filled = sealed_atoms_opened();
  EXPECT_EQ(ids(*fourth, "sealed", q), want);
  EXPECT_EQ(sealed_atoms_opened(), filled);
  // An erasure of an atom it has not opened still drops a loaded entry,
  // which holds every indexed atom's vector.
  auto third = fresh_engine("sealed");
  const RegionHandle h3 = third->attached_region("sealed").value();
  auto c3 = open_connection(*third);
  ASSERT_TRUE(c3) << error_text(c3);
  auto held = load_sealed_ann_segment(**c3, *third, h3, identity, core_->content_epoch().load(), nullptr);
  ASSERT_TRUE(held && held->entry);
  c3->reset();
  {
    auto lock = h3.key_guard->lock_exclusive();
    h3.key_guard->cache() = std::move(held->entry);
  }
  erase_key_at(h3, 0);
  EXPECT_EQ(sealed_entry_of(*h3.key_guard), nullptr);
}

// The bulk fill of a loaded entry, across chunk boundaries, holds what a scan
// build holds for every live atom and leaves out an atom whose key is gone.
TEST_F(SealedRecallDb, BulkFilledHitsMatchABuild) {
  constexpr int kAtoms = 30;
  for (int i = 0; i < kAtoms; ++i)
    remember_ok("sealed", atom(fmt::format("memo {} w{}", i, i % 4), i % 3 ? "note" : "fact"));
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
  const RegionHandle h = handle("sealed");
  const auto identity = require_atom_table(*core_, h.atom_table).value();
  auto loaded = load_sealed_ann_segment(conn(), *engine_, h, identity, core_->content_epoch().load(), nullptr);
  ASSERT_TRUE(loaded && loaded->entry);
  SealedAnnIndexEntry& filled = *loaded->entry;
  // The load filled the hits itself: emptied, for the bulk fill to fill.
  filled.hits = SealedHitStore{};
  filled.hits_filled = false;
  const std::int64_t erased = erase_key_at(h, 9);

  // Seven rows a chunk: the last chunk is short, one holds the erased atom.
  fill_sealed_entry_hits(filled, conn(), *core_, h, nullptr, 7);
  EXPECT_TRUE(filled.hits_filled);
  const std::uint64_t epoch = core_->content_epoch().load();
  const auto now_identity = require_atom_table(*core_, h.atom_table).value();
  auto fresh = build_sealed_ann_entry(conn(), *core_, engine_->db(), h, epoch, now_identity, std::nullopt, nullptr);
  ASSERT_TRUE(fresh && *fresh) << error_text(fresh);
  const SealedAnnIndexEntry& b = **fresh;
  ASSERT_EQ(b.hits.size(), static_cast<std::size_t>(kAtoms - 1));
  EXPECT_EQ(filled.hits.size(), b.hits.size());
  EXPECT_FALSE(filled.hits.contains(erased));
  for (const std::int64_t id : b.indexed_ids) {
    auto x = filled.hits.find(id);
    auto y = b.hits.find(id);
    ASSERT_TRUE(x && y) << id;
    EXPECT_EQ(x->kind, y->kind);
    EXPECT_EQ(x->text, y->text);
    EXPECT_EQ(x->payload, y->payload);
    EXPECT_EQ(x->fields->score, y->fields->score);
    EXPECT_EQ(x->fields->created_at, y->fields->created_at);
    EXPECT_EQ(x->bytes, y->bytes);
  }
}

// Recall fills a loaded entry once, answering as before; under a read budget
// it does not (the whole region is not the request's to read). An atom
// forgotten after the fill is not recalled again.
TEST_F(SealedRecallDb, RecallFillsALoadedEntryOnceAndForgetsStillHold) {
  constexpr int kAtoms = 40;
  const auto [q, want] = persist_memos(kAtoms);
  ASSERT_FALSE(want.empty());

  {
    auto budgeted = fresh_engine("sealed");
    const std::uint64_t before = sealed_atoms_opened();
    ReadBudgetStackScope scan(ReadStack::Scan, std::make_shared<core::ReadBudget>(1 << 20, 1 << 20));
    EXPECT_EQ(ids(*budgeted, "sealed", q), want);
    const auto* e = sealed_entry_of(*budgeted->attached_region("sealed").value().key_guard);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->hits_filled);
    EXPECT_EQ(sealed_atoms_opened() - before, e->hits.size());
  }

  auto other = fresh_engine("sealed");
  EXPECT_EQ(ids(*other, "sealed", q), want);
  EXPECT_EQ(status(*other, "sealed"), "loaded");
  const auto e = settled_entry(*other, "sealed");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->hits_filled);
  EXPECT_EQ(e->hits.size(), static_cast<std::size_t>(kAtoms));

  ASSERT_TRUE(forget(*other, "sealed", std::vector<std::int64_t>{want.front()}, false));
  const auto after = ids(*other, "sealed", q);
  EXPECT_EQ(std::find(after.begin(), after.end(), want.front()), after.end());
  EXPECT_EQ(after, ids(*engine_, "sealed", q));
}

// An atom forgotten while a loaded entry's hits are being filled: the
// erasure takes the entry out (it indexes the atom) and the fill, which
// meets either the moved epoch or another entry, takes nothing in; recall
// then answers without the atom, as the engine that never loaded does.
TEST_F(SealedRecallDb, ForgetDuringTheBackgroundFillLeavesTheAtomOut) {
  const auto [q, want] = persist_memos(40);
  ASSERT_FALSE(want.empty());
  auto other = fresh_engine("sealed");
  const auto held = fill_racing(*other, [&] {
    EXPECT_TRUE(forget(*other, "sealed", std::vector<std::int64_t>{want.front()}, false));
  });
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->hits.empty());
  EXPECT_EQ(sealed_entry_of(*other->attached_region("sealed").value().key_guard), nullptr);
  const auto after = ids(*other, "sealed", q);
  EXPECT_EQ(std::find(after.begin(), after.end(), want.front()), after.end());
  EXPECT_EQ(after, ids(*engine_, "sealed", q));
}

// A remember while the hits are being filled: the entry follows it, the
// fill gives up on it, and the next recall fills what is left itself.
TEST_F(SealedRecallDb, ARememberDuringTheBackgroundFillLeavesTheFillToRecall) {
  constexpr int kAtoms = 40;
  const auto [q, want] = persist_memos(kAtoms);
  auto other = fresh_engine("sealed");
  const auto held = fill_racing(*other, [&] { EXPECT_TRUE(remember(*other, "sealed", atom("late memo"), {}, nullptr)); });
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(sealed_entry_of(*other->attached_region("sealed").value().key_guard), held.get());
  EXPECT_FALSE(held->hits_filled);
  EXPECT_TRUE(held->hits.empty());
  const auto got = ids(*other, "sealed", q);
  EXPECT_EQ(sealed_entry_of(*other->attached_region("sealed").value().key_guard), held.get());
  EXPECT_TRUE(held->hits_filled);
  EXPECT_EQ(held->hits.size(), static_cast<std::size_t>(kAtoms) + 1);  // the newer atom too
  EXPECT_EQ(got, ids(*engine_, "sealed", q));
}

// Letting go of the last engine reference stops and joins the fill of a
// loaded index's hits before it returns, so no thread still holds the
// database afterwards: here the fill is held up on the region's guard (it
// holds the guard itself meanwhile) while the engine goes.
TEST_F(SealedRecallDb, ReleasingTheEngineJoinsTheBackgroundFill) {
  persist_memos(40);
  MemoryEnginePtr other = fresh_engine("sealed");
  std::weak_ptr<SealedAnnIndexEntry> entry;
  std::unique_lock<std::shared_timed_mutex> blocked;
  {
    const RegionHandle h = other->attached_region("sealed").value();
    auto c = open_connection(*other);
    ASSERT_TRUE(c) << error_text(c);
    const auto identity = require_atom_table(*core_, h.atom_table).value();
    auto loaded = load_sealed_ann_segment(**c, *other, h, identity, core_->content_epoch().load(), nullptr);
    c->reset();
    ASSERT_TRUE(loaded && loaded->entry);
    entry = loaded->entry;
    blocked = h.key_guard->lock_exclusive();
    start_background_hit_fill(loaded->entry, other->db(), h);
    h.key_guard->cache() = std::move(loaded->entry);
  }
  // Time for the fill to read its chunk and wait on the guard, holding it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread releasing([&] { other.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  blocked.unlock();
  releasing.join();
  // The entry goes with the engine, its fill (and the fill's references to
  // the guard and the database) before it.
  EXPECT_TRUE(entry.expired());
}

TEST_F(SealedRecallDb, DamagedSegmentIsRefusedRetiredAndRebuilt) {
  for (int i = 0; i < 10; ++i) remember_ok("sealed", atom(fmt::format("memo {}", i)));
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
  const RegionHandle h = handle("sealed");
  const std::string table = fmt::format("__annseg_r{}__{}", h.region_id, h.atom_table);
  {
    const std::uint8_t one[4] = {0, 0, 0, 1};
    txn::ReadTxn snap = core_->begin_read();
    auto chunk = snap.get(table, one);
    ASSERT_TRUE(chunk && *chunk);
    std::vector<std::uint8_t> bytes = **chunk;
    bytes[bytes.size() / 2] ^= 0x01;
    auto w = core_->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->insert(table, one, bytes, false));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  auto other = fresh_engine("sealed");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ids(*other, "sealed", text_query("memo 3", 3)).size(), 3u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("quorvel-mem: sealed ANN segment for region {} failed authenticated decryption (corrupt); "
                        "rebuilding from scan\n",
                        h.region_id));
  EXPECT_EQ(status(*other, "sealed"), "built: authenticated decryption failed");
  EXPECT_EQ(rows(fmt::format("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%:{}'", h.region_id)), "");
  // The retirement took the memory write lock for its own step and gave it back.
  std::unique_lock write(core_->memory_write_mutex(), std::try_to_lock);
  EXPECT_TRUE(write.owns_lock());
}

// A segment of several chunks loads whether its chunks are cut as the writer
// cuts them (read side by side) or otherwise (read one after another), and a
// missing chunk is refused and retired either way.
TEST_F(SealedRecallDb, SegmentChunksLoadHoweverCutAndAMissingOneIsRefused) {
  ASSERT_TRUE(engine_->create_encrypted_region("wide", mock(512)));
  std::vector<NewAtom> atoms;
  for (int i = 0; i < 700; ++i) atoms.push_back(atom(fmt::format("wide memo {}", i)));
  ASSERT_TRUE(remember_batch(*engine_, "wide", atoms));
  const RegionHandle h = handle("wide");
  const std::string table = fmt::format("__annseg_r{}__{}", h.region_id, h.atom_table);
  auto chunk_of = [&](txn::ReadTxn& snap, std::uint32_t n) {
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    auto v = snap.get(table, key);
    return v && *v ? std::optional(**v) : std::nullopt;
  };
  // The stored segment, as the writer cut it.
  auto stored = [&] {
    txn::ReadTxn snap = core_->begin_read();
    const auto head = chunk_of(snap, 0);
    EXPECT_TRUE(head && head->size() == 4);
    const std::uint32_t count = (*head)[0] | (*head)[1] << 8 | (*head)[2] << 16 | (*head)[3] << 24;
    EXPECT_GE(count, 2u);
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::uint32_t n = 1; n <= count; ++n) chunks.push_back(chunk_of(snap, n).value());
    return chunks;
  };
  // Rewrites the table with these chunks; a null chunk is left out of it.
  auto rewrite = [&](const std::vector<std::optional<std::vector<std::uint8_t>>>& chunks) {
    auto w = core_->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->drop_table(table));
    ASSERT_TRUE((*w)->create_table(table));
    const auto count = static_cast<std::uint32_t>(chunks.size());
    const std::uint8_t zero[4] = {0, 0, 0, 0}, head[4] = {static_cast<std::uint8_t>(count), 0, 0, 0};
    ASSERT_TRUE((*w)->insert(table, zero, head, false));
    for (std::uint32_t n = 1; n <= count; ++n) {
      if (!chunks[n - 1]) continue;
      const std::uint8_t key[4] = {0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      ASSERT_TRUE((*w)->insert(table, key, *chunks[n - 1], false));
    }
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  };
  struct Case {
    const char* name;
    bool uneven;    // three pieces, none of the writer's size
    bool drop_one;  // the second chunk left out
    const char* status;
  };
  const Case cases[] = {
      {"as written", false, false, "loaded"},
      {"uneven", true, false, "loaded"},
      {"missing, as written", false, true, "built: chunk missing"},
      {"missing, uneven", true, true, "built: chunk missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist_ann_index(*engine_, "wide"));
    std::vector<std::optional<std::vector<std::uint8_t>>> chunks;
    if (c.uneven) {
      std::vector<std::uint8_t> whole;
      for (const auto& chunk : stored()) whole.insert(whole.end(), chunk.begin(), chunk.end());
      ASSERT_GT(whole.size(), 1'000'000u);
      const std::size_t cuts[] = {0, 500'000, 1'000'000, whole.size()};  // each under 1 MiB
      for (int i = 0; i < 3; ++i) chunks.emplace_back(std::vector(whole.begin() + cuts[i], whole.begin() + cuts[i + 1]));
    } else {
      for (auto& chunk : stored()) chunks.emplace_back(std::move(chunk));
    }
    if (c.drop_one) chunks[1].reset();
    // Rewritten once the engine is open: its open would retire a segment
    // with a chunk missing before any load.
    auto other = open_engine();
    ASSERT_TRUE(other->create_encrypted_region("wide", mock(512)));
    rewrite(chunks);
    EXPECT_EQ(ids(*other, "wide", text_query("wide memo 42", 1)).size(), 1u);
    EXPECT_EQ(status(*other, "wide"), c.status);
  }
}

// A payload change, alone or with a new atom, retires the persisted segment
// that holds the old payload: a fresh engine serves the new one.
TEST_F(SealedRecallDb, APayloadChangeRetiresThePersistedSegment) {
  const RegionHandle h = handle("sealed");
  const std::string segment_meta = fmt::format("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%:{}'", h.region_id);
  for (const std::string word : {"memo", "note"}) {
    SCOPED_TRACE(word);
    std::int64_t target = 0;
    for (int i = 0; i < 10; ++i) target = remember_ok("sealed", atom(fmt::format("{} {}", word, i)));
    ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
    ASSERT_NE(rows(segment_meta), "");
    const sql::JsonValue done = json(R"({"state":"done"})");
    if (word == "note") {
      const std::vector<NewAtomWithEdges> group = {{atom("note 10"), {{target, EdgeKind::DerivedFrom, 1.0f, {}}}}};
      PayloadChange change{target, [&](const sql::JsonValue&) { return std::optional(done); }};
      auto written = remember_all_with_edges(*engine_, "sealed", group, change);
      ASSERT_TRUE(written) << error_text(written);
    } else {
      ASSERT_TRUE(update_atom_payload(*engine_, "sealed", target, done));
    }
    EXPECT_EQ(rows(segment_meta), "");
    auto other = fresh_engine("sealed");
    auto hits = recall(*other, "sealed", text_query(word + " 9", 1));
    ASSERT_TRUE(hits && hits->size() == 1) << error_text(hits);
    EXPECT_EQ((*hits)[0].id, target);
    EXPECT_TRUE((*hits)[0].payload == done);
  }
}

TEST_F(SealedRecallDb, RememberAfterPersistMakesTheSegmentStale) {
  for (int i = 0; i < 10; ++i) remember_ok("sealed", atom(fmt::format("memo {}", i)));
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
  remember_ok("sealed", atom("late"));
  auto other = fresh_engine("sealed");
  EXPECT_EQ(ids(*other, "sealed", text_query("late", 1)).size(), 1u);
  const std::string s = status(*other, "sealed");
  EXPECT_EQ(s.rfind("built: stale: unknown=true", 0), 0u) << s;
  // The segment is retired: a third engine builds without a refusal.
  auto third = fresh_engine("sealed");
  EXPECT_EQ(ids(*third, "sealed", text_query("late", 1)).size(), 1u);
  EXPECT_EQ(status(*third, "sealed"), "built");
}

// The atoms are compared with the segment while the segment is opened
// elsewhere: the refusal still counts the live atoms in id order up to the
// first one the segment lacks, and reports the fingerprint as it stands.
TEST_F(SealedRecallDb, StaleSegmentRefusalsNameWhatChanged) {
  struct Case {
    const char* name;
    bool drop_first;  // delete the first atom's row behind the engine's back
    bool remember;     // remember one more atom without retiring the segment
    const char* refusal;
  };
  const Case cases[] = {
      {"new atom", false, true, "built: stale: unknown=true fp_match=false filled=10/10"},
      {"dropped row", true, false, "built: stale: unknown=false fp_match=false filled=9/10"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string region = fmt::format("stale{}", round++);
    ASSERT_TRUE(engine_->create_encrypted_region(region, mock()));
    for (int i = 0; i < 10; ++i) remember_ok(region, atom(fmt::format("memo {}", i)));
    ASSERT_TRUE(persist_ann_index(*engine_, region));
    const RegionHandle h = handle(region);
    if (c.drop_first) {
      ASSERT_TRUE(conn().execute(fmt::format("DELETE FROM {} WHERE id = (SELECT MIN(id) FROM {} WHERE region_id = {})",
                                             h.atom_table, h.atom_table, h.region_id)));
    }
    if (c.remember) remember_ok(region, atom("late"));
    auto other = fresh_engine(region);
    EXPECT_FALSE(ids(*other, region, text_query("memo 3", 3)).empty());
    EXPECT_EQ(status(*other, region), c.refusal);
  }
}

// A region read in several chunks of rows (the load's fingerprint, the
// build's scan): a fresh engine loads the persisted segment and holds every
// atom, and a row changed behind the engine's back in the last chunk still
// makes the segment stale.
TEST_F(SealedRecallDb, RegionsOfSeveralRowChunksLoadAndGoStale) {
  constexpr int kAtoms = 2 * 4096 + 3;
  std::vector<NewAtom> batch;
  for (int i = 0; i < kAtoms; ++i) batch.push_back(atom(fmt::format("memo {}", i), i % 3 ? "note" : "fact"));
  auto stored = remember_batch(*engine_, "sealed", batch);
  ASSERT_TRUE(stored) << error_text(stored);
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
  RecallQuery q = text_query("memo 8190", 5);
  q.weights.recency = 0.0f;
  const auto want = ids(*engine_, "sealed", q);
  ASSERT_FALSE(want.empty());

  auto other = fresh_engine("sealed");
  EXPECT_EQ(ids(*other, "sealed", q), want);
  EXPECT_EQ(status(*other, "sealed"), "loaded");
  const auto e = settled_entry(*other, "sealed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hits.size(), static_cast<std::size_t>(kAtoms));
  other.reset();

  const RegionHandle h = handle("sealed");
  ASSERT_TRUE(conn().execute(fmt::format("UPDATE {} SET score = 0.5 WHERE id = {}", h.atom_table, stored->back())));
  auto third = fresh_engine("sealed");
  EXPECT_EQ(ids(*third, "sealed", q).size(), want.size());
  EXPECT_EQ(status(*third, "sealed"), fmt::format("built: stale: unknown=false fp_match=false filled={}/{}", kAtoms, kAtoms));
}

// The open's key reconciliation reads every sealed row; on the way it takes,
// for each region with a persisted segment, the content fingerprint and live
// ids a segment load would walk the region for. Regions interleaved in one
// table over several chunks of rows: each gets its own, taken once, and a
// region without a segment none.
TEST_F(SealedRecallDb, TheOpenLeavesPersistedRegionsTheFingerprintOfTheirRows) {
  ASSERT_TRUE(engine_->create_encrypted_region("other", mock()));
  ASSERT_TRUE(engine_->create_encrypted_region("bare", mock()));
  for (int round = 0; round < 3; ++round)
    for (const char* region : {"sealed", "other", "bare"}) {
      std::vector<NewAtom> batch;
      for (int i = 0; i < 700; ++i)
        batch.push_back(atom(fmt::format("{} {} {}", region, round, i), i % 3 ? "note" : "fact"));
      auto stored = remember_batch(*engine_, region, batch);
      ASSERT_TRUE(stored) << error_text(stored);
    }
  ASSERT_EQ(handle("sealed").atom_table, handle("bare").atom_table);
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
  ASSERT_TRUE(persist_ann_index(*engine_, "other"));

  auto reopened = open_engine();
  for (const char* region : {"sealed", "other"}) {
    SCOPED_TRACE(region);
    const RegionHandle h = handle(region);
    auto seed = reopened->take_sealed_content(h.atom_table, h.region_id);
    ASSERT_TRUE(seed);
    std::vector<std::int64_t> live;
    const SealedRowVisitor collect = [&](const SealedVisitRow& row) -> MemResult<bool> {
      live.push_back(row.id);
      return true;
    };
    auto walked = sealed_ann_content_fingerprint(conn(), *core_, h, nullptr, &collect);
    ASSERT_TRUE(walked) << error_text(walked);
    EXPECT_EQ(seed->digest, walked->digest);
    EXPECT_EQ(seed->live_ids, live);
    EXPECT_EQ(live.size(), 2100u);
    EXPECT_EQ(seed->identity, require_atom_table(*core_, h.atom_table).value());
    EXPECT_EQ(seed->content_epoch, core_->content_epoch().load());
    EXPECT_FALSE(reopened->take_sealed_content(h.atom_table, h.region_id));
  }
  const RegionHandle bare = handle("bare");
  EXPECT_FALSE(reopened->take_sealed_content(bare.atom_table, bare.region_id));
}

// A write between the open and the first recall leaves the open's
// fingerprint unused: the load walks the region again and finds the segment
// stale (or no segment, once the write retired it), and the recall answers
// as an engine that saw the write does.
TEST_F(SealedRecallDb, AWriteAfterTheOpenMakesTheLoadWalkTheRegionAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, const RegionHandle&, const std::vector<std::int64_t>&)> write;
    const char* status;  // its start
  };
  const Case cases[] = {
      {"no write", [](const std::string&, const RegionHandle&, const std::vector<std::int64_t>&) {}, "loaded"},
      {"remember", [&](const std::string& region, const RegionHandle&, const std::vector<std::int64_t>&) {
         remember_ok(region, atom("memo 7 late"));
       }, "built: stale: unknown=true"},
      {"erased key", [&](const std::string&, const RegionHandle& h, const std::vector<std::int64_t>&) { erase_key_at(h, 3); },
       "built: stale: unknown=false fp_match=false"},
      {"re-scored row", [&](const std::string&, const RegionHandle& h, const std::vector<std::int64_t>& stored) {
         ASSERT_TRUE(conn().execute(fmt::format("UPDATE {} SET score = 0.25 WHERE id = {}", h.atom_table, stored[7])));
       }, "built: stale: unknown=false fp_match=false"},
      {"forget", [&](const std::string& region, const RegionHandle&, const std::vector<std::int64_t>& stored) {
         const std::int64_t gone[] = {stored[7]};
         auto r = forget(*engine_, region, gone, true);
         ASSERT_TRUE(r) << error_text(r);
       }, "built"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string region = fmt::format("written{}", round++);
    ASSERT_TRUE(engine_->create_encrypted_region(region, mock()));
    std::vector<std::int64_t> stored;
    for (int i = 0; i < 20; ++i) stored.push_back(remember_ok(region, atom(fmt::format("memo {}", i))));
    ASSERT_TRUE(persist_ann_index(*engine_, region));
    auto reopened = fresh_engine(region);
    c.write(region, handle(region), stored);
    RecallQuery q = text_query("memo 7 late", 5);
    q.weights.recency = 0.0f;
    const auto got = ids(*reopened, region, q);
    const std::string s = status(*reopened, region);
    EXPECT_EQ(s.rfind(c.status, 0), 0u) << s;
    EXPECT_EQ(got, ids(*engine_, region, q));
  }
}

// Absorbing a store keeps every hit already held and takes in the others
// whole; the store absorbed is left empty.
TEST(SealedHits, AbsorbKeepsHeldHitsAndTakesTheRest) {
  const auto payload = [](const char* text) { return sql::parse_json_text(text).value(); };
  SealedHitStore held;
  held.put(1, "note", "kept text", payload(R"({"a":1})"), StoredAtomFields{0.5f, 0.25f, 10, std::nullopt, false});
  SealedHitStore incoming;
  incoming.put(1, "note", "newer text", payload("{}"), StoredAtomFields{});
  incoming.put(2, "fact", "second", payload(R"([1,2])"), StoredAtomFields{0.75f, 1.0f, 20, 99, true});
  held.absorb(incoming);
  EXPECT_TRUE(incoming.empty());
  ASSERT_EQ(held.size(), 2u);
  const auto one = held.find(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "kept text");
  EXPECT_EQ(one->payload, R"({"a":1})");
  const auto two = held.find(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->kind, "fact");
  EXPECT_EQ(two->text, "second");
  EXPECT_EQ(two->payload, "[1,2]");
  EXPECT_EQ(two->fields->expires_at, std::optional<std::int64_t>(99));
  EXPECT_TRUE(two->fields->immutable);
  EXPECT_EQ(two->bytes, sealed_hit_bytes(4, 6, payload("[1,2]")));
}

TEST(SealedSegment, ChunkCounts) {
  EXPECT_EQ(sealed_segment_chunk_count(2'500'000), 3u);
  EXPECT_EQ(sealed_segment_chunk_count(1'048'576), 1u);
  EXPECT_EQ(sealed_segment_chunk_count(1'048'577), 2u);
}

TEST_F(SealedRecallDb, SupersededAtomsDropOutOfSealedWindows) {
  const auto old_fact = remember_ok("sealed", atom("the sky is green"));
  const auto new_fact = remember_ok("sealed", atom("the sky is blue"));
  link_ok("sealed", new_fact, old_fact, EdgeKind::Supersedes);
  EXPECT_EQ(ids("sealed", text_query("the sky is green", 5)), std::vector<std::int64_t>{new_fact});
  RecallQuery all = text_query("the sky is green", 5);
  all.include_superseded = true;
  auto both = ids("sealed", all);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::int64_t>{old_fact, new_fact}));
  // An expired superseder hides nothing.
  ASSERT_TRUE(conn().execute(fmt::format("UPDATE {} SET expires_at = CAST('2001-01-01 00:00:00' AS TIMESTAMP) WHERE id = {}",
                                         handle("sealed").atom_table, new_fact)));
  EXPECT_EQ(ids("sealed", text_query("the sky is green", 5)), std::vector<std::int64_t>{old_fact});
}

}  // namespace
}  // namespace quorvel::mem::testing
