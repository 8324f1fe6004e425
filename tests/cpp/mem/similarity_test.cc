// Evolve and its similarity policy: owned and manual similar_to edges, the
// distance ceiling, importance, and the policy row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mem/recall/recall.h"
#include "mem/similarity/similarity.h"
#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::error_text;
using testing::mock;
using testing::WriteDb;

// The pinned values fit 1 + ln(1 + accesses), halved for every 30 days of age. Nine accesses at
// age 0 give 1 + ln 10, about 3.30, and no accesses at 30 days give 0.5.
TEST(EvolveImportance, HalvesEveryThirtyDaysAndGrowsWithAccesses) {
  // Timestamps are in microseconds.
  constexpr std::int64_t kDay = 86400LL * 1000000;
  const std::int64_t now = 1'700'000'000'000'000;
  EXPECT_FLOAT_EQ(evolve_importance(0, now, now), 1.0f);
  EXPECT_NEAR(evolve_importance(0, now - 30 * kDay, now), 0.5f, 1e-6);
  EXPECT_NEAR(evolve_importance(9, now, now), 1.0f + std::log(10.0f), 1e-5);
  EXPECT_FLOAT_EQ(evolve_importance(0, now + kDay, now), 1.0f);  // from the future: age 0
  // The distance from the smallest int64 to now does not fit in an int64, so this guards the age
  // computation against overflow. A NaN would fail the comparison too.
  EXPECT_GE(evolve_importance(0, std::numeric_limits<std::int64_t>::min(), now), 0.0f);
}

TEST(SimilarityTargets, KeepTheNearestWithinTheCeilingButNeverTheSource) {
  const std::vector<NeighbourHit> hits = {{1, 0.0f}, {2, -0.5f}, {3, std::nullopt}, {4, 0.5f},
                                          {5, NAN},  {6, 0.9f},  {7, 0.2f}};
  // Arguments after the hits are the source id, the most targets to keep and the ceiling. Atom 1
  // is the source, 3 has no distance, 5 has NaN and 6 lies beyond 0.5. Atom 4, at exactly 0.5,
  // stays and weighs 1 / (1 + 0.5). The rest keep the order of the input, 7 after 4 although it is
  // nearer, so the search has to deliver its hits nearest first.
  const auto t = similarity_targets(hits, 1, 3, 0.5f);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].dst, 2);
  EXPECT_FLOAT_EQ(t[0].weight, 1.0f);  // a negative distance weighs 1
  EXPECT_EQ(t[1].dst, 4);
  EXPECT_FLOAT_EQ(t[1].weight, 1.0f / 1.5f);
  EXPECT_EQ(t[2].dst, 7);
  EXPECT_TRUE(similarity_targets(hits, 1, 0, 1.0f).empty());
}

// Tests evolve_with_search with a search supplied by the fixture, so edges and policy are checked
// apart from the recall engine. Distances along the line are whole numbers, which makes the
// expected weights easy to work out.
class EvolveDb : public WriteDb {
 protected:
  // Atoms on a line: the source at 0, others at 1, 2 and 3.
  void SetUp() override {
    // The base set-up has to run first, because remember_ok below stores through the database it
    // prepares.
    WriteDb::SetUp();
    for (float x : {0.0f, 1.0f, 2.0f, 3.0f}) {
      NewAtom a = atom(fmt::format("at {}", x));
      a.embedding = std::vector<float>(8, 0.0f);
      (*a.embedding)[0] = x;
      ids_.push_back(remember_ok("plain", a));
    }
  }
  // Exact L2 search over the region's live rows.
  NeighbourSearch search() {
    // The function captures the fixture and must not outlive it. It does not filter out the
    // source, which comes back as the first hit at distance 0. A policy of one neighbour still
    // yields a link below, so the caller must ask for more hits than it wants links.
    return [this](std::string_view, const RegionHandle& h, std::span<const float> q, std::uint64_t k,
                  const core::CancelToken*) -> MemResult<std::vector<NeighbourHit>> {
      auto r = conn().query(fmt::format("SELECT id, embedding FROM {} WHERE region_id = {} AND (expires_at IS NULL OR "
                                        "expires_at > CURRENT_TIMESTAMP)",
                                        h.atom_table, h.region_id));
      std::vector<NeighbourHit> hits;
      for (const auto row : r->rows) {
        const auto v = row[1].as_vector();
        float d = 0;
        for (std::size_t i = 0; i < v.size(); ++i) d += (v[i] - q[i]) * (v[i] - q[i]);
        hits.push_back({row[0].as_integer(), std::sqrt(d)});
      }
      // Sorting must come before the cut to k, or near atoms could be lost, and later steps take
      // the hits in this order. Each distance was set just above, so it can be dereferenced.
      std::sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return *a.distance < *b.distance; });
      if (hits.size() > k) hits.resize(k);
      return hits;
    };
  }
  // The source is always the atom at 0 in region "plain"; only the policy varies.
  MemResult<EvolveOutcome> evolve(std::uint64_t neighbors, float max_distance) {
    return evolve_with_search(*engine_, "plain", ids_[0], neighbors, max_distance, search());
  }
  // One line per similar_to edge of the source: destination, weight, owner mark. The join finds no
  // row in memory_similarity_edges for an edge made by hand, so its third column reads Null; for
  // an owned edge it repeats the destination id. Lines are ordered by id, not by weight.
  std::string similar() {
    return rows(fmt::format("SELECT e.dst_id, e.weight, o.dst_id FROM memory_edges e LEFT JOIN memory_similarity_edges "
                            "o ON o.src_id = e.src_id AND o.dst_id = e.dst_id WHERE e.src_id = {} AND e.kind = "
                            "'similar_to' ORDER BY e.dst_id",
                            ids_[0]));
  }
  // ids_[n] lies at distance n from the source, ids_[0].
  std::vector<std::int64_t> ids_;
};

TEST_F(EvolveDb, LinksNeighboursUpToTheCeilingInclusiveAndRecordsThePolicy) {
  auto out = evolve(5, 2.0f);
  ASSERT_TRUE(out) << error_text(out);
  // Five neighbours are allowed, but only the atoms at 1 and 2 lie within the ceiling; the one at
  // 3 is left out.
  EXPECT_EQ(out->links_added, 2u);
  EXPECT_FLOAT_EQ(out->importance, 1.0f);
  // Weights are 1 / (1 + distance): 0.5 at distance 1 and a third at distance 2. The long decimal
  // is the float nearest to a third, widened to double.
  EXPECT_EQ(similar(), fmt::format("Integer({0}) Real(0.5) Integer({0})\nInteger({1}) Real(0.3333333432674408) "
                                   "Integer({1})\n",
                                   ids_[1], ids_[2]));
  // The policy row keeps what was asked for, 5 neighbours and a ceiling of 2, not the two links
  // that were found.
  EXPECT_EQ(rows("SELECT region_id, src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM "
                 "memory_similarity_policies"),
            fmt::format("Integer(1) Integer({}) Integer(5) Real(2) Text(\"[]\")\n", ids_[0]));
  // A vector's cosine with itself is 1 up to the last bit, which depends on the machine's vector unit.
  EXPECT_EQ(rows(fmt::format("SELECT abs(score - 1) < 1e-6 FROM memory_atoms_d8_cosine WHERE id = {}", ids_[0])),
            "Boolean(true)\n");

  // The same neighbourhood again: the same count, the same edges.
  EXPECT_EQ(evolve(5, 2.0f).value().links_added, 2u);
  // A narrower policy drops the owned edge beyond it; no neighbours drops all.
  EXPECT_EQ(evolve(1, 2.0f).value().links_added, 1u);
  EXPECT_EQ(similar(), fmt::format("Integer({0}) Real(0.5) Integer({0})\n", ids_[1]));
  EXPECT_EQ(evolve(0, 2.0f).value().links_added, 0u);
  EXPECT_EQ(similar(), "");
  // A policy of no neighbours is still recorded. The repeated runs have replaced the one row and
  // not added to it.
  EXPECT_EQ(rows("SELECT neighbors FROM memory_similarity_policies"), "Integer(0)\n");
}

TEST_F(EvolveDb, ManualEdgesAreLeftAlone) {
  // Made before the first evolve, this edge has no ownership row, which is what marks it as
  // manual.
  ASSERT_TRUE(link(*engine_, "plain", ids_[0], ids_[1], 7.0f, EdgeKind::SimilarTo, nullptr));
  auto out = evolve(5, 2.0f);
  ASSERT_TRUE(out) << error_text(out);
  // The atoms at 1 and 2 are both within the ceiling, but the manual edge already covers the
  // first. That edge is not counted and keeps weight 7 where an owned one would get 0.5.
  EXPECT_EQ(out->links_added, 1u);
  EXPECT_EQ(similar(), fmt::format("Integer({0}) Real(7) Null\nInteger({1}) Real(0.3333333432674408) Integer({1})\n",
                                   ids_[1], ids_[2]));
  // No longer a neighbour: the manual edge still stays.
  ASSERT_TRUE(evolve(5, 0.5f));
  // With a ceiling of 0.5 nothing qualifies, so the owned edge to the atom at 2 is removed.
  EXPECT_EQ(similar(), fmt::format("Integer({}) Real(7) Null\n", ids_[1]));
}

TEST_F(EvolveDb, RefusalsBeforeAnyWrite) {
  // The last value is the negative float closest to zero, so even the slightest negative ceiling
  // is refused.
  for (float bad : {NAN, INFINITY, -std::numeric_limits<float>::denorm_min()})
    EXPECT_EQ(error_text(evolve(1, bad)), "similarity distance ceiling must be finite and non-negative");
  // Negative zero compares equal to zero and is accepted, so the check has to go by value and not
  // by the sign bit.
  EXPECT_TRUE(evolve(1, -0.0f));
  NewAtom old = atom("old");
  // A time far in the past: the atom is stored but already expired.
  old.expires_at = 1;
  old.embedding = std::vector<float>(8, 0.0f);
  const std::int64_t expired = remember_ok("plain", old);
  EXPECT_EQ(error_text(evolve_with_search(*engine_, "plain", expired, 1, 1.0f, search())),
            MemError::atom_not_live(expired, "plain").text());
  // This atom is live, but in another region. It gets the same error as an expired one, naming the
  // region that was asked for.
  const std::int64_t foreign = remember_ok("sealed", atom("there"));
  EXPECT_EQ(error_text(evolve_with_search(*engine_, "plain", foreign, 1, 1.0f, search())),
            MemError::atom_not_live(foreign, "plain").text());
}

TEST_F(EvolveDb, SealedSourceIsReadThroughItsKey) {
  NewAtom a = atom("sealed source");
  a.embedding = std::vector<float>(8, 0.25f);
  const std::int64_t id = remember_ok("sealed", a);
  auto conn2 = open_connection(core_).value();
  // The source sits in an encrypted region, and its vector must come back exactly as stored. 0.25
  // has an exact float form, so plain equality will do.
  auto read = read_atom_vector_and_usage(*engine_, *conn2, "sealed", handle("sealed"), id);
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(read->vector, std::vector<float>(8, 0.25f));
  EXPECT_EQ(read->access_count, 0);
}

TEST_F(EvolveDb, CancelledAfterTheSearchKeepsThePreviousPolicy) {
  ASSERT_TRUE(evolve(5, 2.0f));
  // Edges and policy are captured together, so a change to either one shows up in the comparison
  // at the end.
  const std::string before = similar() + rows("SELECT neighbors FROM memory_similarity_policies");
  auto token = std::make_shared<core::CancelToken>();
  core_->set_cancel(token);
  const NeighbourSearch inner = search();
  // The new policy allows one neighbour where the old one allowed five. Had any of it been
  // written, an edge would be gone or the policy row would differ.
  auto r = evolve_with_search(*engine_, "plain", ids_[0], 1, 2.0f,
                              [&](std::string_view r, const RegionHandle& h, std::span<const float> q,
                                  std::uint64_t k, const core::CancelToken* c) {
                                auto hits = inner(r, h, q, k, c);
                                // The token trips after the hits are in hand, and the search still
                                // returns them as a success. Evolve itself has to notice the
                                // cancellation before its changes take hold.
                                token->cancel();
                                return hits;
                              });
  // Detaches the tripped token so that the queries below run without it.
  core_->set_cancel(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted()) << r.error().debug();
  EXPECT_EQ(similar() + rows("SELECT neighbors FROM memory_similarity_policies"), before);
}

// Evolve through the engine's own search (the recall core) in an L2 region:
// the source at 0, a twin of it, and atoms at 1, 2 and 3 on one axis.
class EvolveRecallDb : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    // The L2 metric makes the distance between two atoms the difference of their positions on the
    // axis.
    ASSERT_TRUE(engine_->create_region("line", mock(8, RegionMetric::L2)));
    for (float x : {0.0f, 0.0f, 1.0f, 2.0f, 3.0f}) ids_.push_back(remember_ok("line", at(x)));
  }
  // Only the first of the eight components varies, which puts the atom at x on the line.
  static NewAtom at(float x) {
    NewAtom a = atom(fmt::format("at {}", x));
    a.embedding = std::vector<float>(8, 0.0f);
    (*a.embedding)[0] = x;
    return a;
  }
  std::int64_t src() const { return ids_[0]; }
  // dst, weight and ownership of the source's similar_to edges.
  std::string similar() {
    return rows(fmt::format("SELECT e.dst_id, e.weight, o.dst_id FROM memory_edges e LEFT JOIN memory_similarity_edges "
                            "o ON o.src_id = e.src_id AND o.dst_id = e.dst_id WHERE e.src_id = {} AND e.kind = "
                            "'similar_to' ORDER BY e.dst_id",
                            src()));
  }
  // The line similar() gives for an edge that evolve owns. Several are joined in ascending id
  // order, as similar() sorts by id; the weight is passed as the text it prints as.
  static std::string owned(std::int64_t id, std::string_view weight) {
    return fmt::format("Integer({0}) Real({1}) Integer({0})\n", id, weight);
  }
  std::vector<std::int64_t> ids_;  // source, twin, 1, 2, 3
};

TEST_F(EvolveRecallDb, LinksTheNearestUpToExactlyTheCeilingButNeverTheSource) {
  // The region was created as "line", so its name is matched without regard to case.
  auto out = evolve(*engine_, "LINE", src(), 5, 2.0f);
  ASSERT_TRUE(out) << error_text(out);
  // The twin has the same vector as the source and is linked with weight 1. The source is
  // therefore left out by its id and not because its distance is 0.
  EXPECT_EQ(out->links_added, 3u);
  EXPECT_EQ(similar(), owned(ids_[1], "1") + owned(ids_[2], "0.5") + owned(ids_[3], "0.3333333432674408"));
  // Just below the ceiling the atom at 2 drops out, though fewer than five remain.
  out = evolve(*engine_, "line", src(), 5, std::nextafter(2.0f, 0.0f));
  ASSERT_TRUE(out) << error_text(out);
  // The ceiling is now the largest float below 2, so a single step is enough to exclude the atom:
  // the comparison has no tolerance.
  EXPECT_EQ(out->links_added, 2u);
  EXPECT_EQ(similar(), owned(ids_[1], "1") + owned(ids_[2], "0.5"));
  // The neighbour count caps the links, nearest first.
  EXPECT_EQ(evolve(*engine_, "line", src(), 1, 3.0f).value().links_added, 1u);
  EXPECT_EQ(similar(), owned(ids_[1], "1"));
}

TEST_F(EvolveRecallDb, ManualEdgesStayAndAreNotCounted) {
  ASSERT_TRUE(link(*engine_, "line", src(), ids_[2], 7.0f, EdgeKind::SimilarTo, nullptr));
  auto out = evolve(*engine_, "line", src(), 5, 2.0f);
  ASSERT_TRUE(out) << error_text(out);
  // Three atoms are within the ceiling, and the one at 1 is already linked by hand, which leaves
  // two to count.
  EXPECT_EQ(out->links_added, 2u);
  EXPECT_EQ(similar(), owned(ids_[1], "1") + fmt::format("Integer({}) Real(7) Null\n", ids_[2]) +
                           owned(ids_[3], "0.3333333432674408"));
  // No longer among the neighbours: the owned edges go, the manual one stays.
  ASSERT_TRUE(evolve(*engine_, "line", src(), 0, 2.0f));
  EXPECT_EQ(similar(), fmt::format("Integer({}) Real(7) Null\n", ids_[2]));
}

TEST_F(EvolveRecallDb, SearchSkipsSupersededAndExpiredAtomsAndRecordsNoAccess) {
  // At 0.5 this atom would be nearer than those at 1 and 2, so it would take a place if expired
  // atoms were searched.
  NewAtom gone = at(0.5f);
  gone.expires_at = 1;
  remember_ok("line", gone);
  // The atom at 3 supersedes the twin, which would otherwise be the nearest hit.
  ASSERT_TRUE(link(*engine_, "line", ids_[4], ids_[1], 1.0f, EdgeKind::Supersedes, nullptr));
  auto out = evolve(*engine_, "line", src(), 2, 2.0f);
  ASSERT_TRUE(out) << error_text(out);
  // Both places go to the next live atoms. The filtering must therefore happen before the
  // neighbour count is applied, or fewer than two links would remain.
  EXPECT_EQ(similar(), owned(ids_[2], "0.5") + owned(ids_[3], "0.3333333432674408"));
  // The tallies are shared state of the engine and are read under their mutex. They must be empty:
  // importance grows with accesses, so a search counted as an access would feed back into the
  // scores.
  std::lock_guard lock(engine_->access_tallies_mutex());
  EXPECT_TRUE(engine_->access_tallies().empty());
}

TEST_F(EvolveRecallDb, EncryptedRegionSearchesThroughSealedRecall) {
  NewAtom a = atom("sealed source");
  a.embedding = std::vector<float>(8, 0.25f);
  const std::int64_t id = remember_ok("sealed", a);
  // The two vectors differ in one component only, 0.25 against 0.5, well within the ceiling of 10
  // used below.
  NewAtom b = atom("sealed neighbour");
  b.embedding = std::vector<float>(8, 0.25f);
  (*b.embedding)[0] = 0.5f;
  const std::int64_t other = remember_ok("sealed", b);
  auto out = evolve(*engine_, "sealed", id, 3, 10.0f);
  ASSERT_TRUE(out) << error_text(out);
  // Three neighbours were allowed, but the region holds only one atom besides the source, and the
  // source is not linked to itself.
  EXPECT_EQ(out->links_added, 1u);
  EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_policies"), "Integer(" + std::to_string(id) + ")\n");
  EXPECT_EQ(rows("SELECT dst_id FROM memory_similarity_edges"), "Integer(" + std::to_string(other) + ")\n");
}

TEST_F(EvolveRecallDb, NeighbourCountBeyondTheSignedRangeIsRefused) {
  // The largest unsigned 64-bit count does not fit in a signed integer, so it is refused and not
  // wrapped to a negative number.
  EXPECT_EQ(error_text(evolve(*engine_, "line", src(), std::numeric_limits<std::uint64_t>::max(), 1.0f)),
            MemError::invalid("similarity neighbor count is out of range").text());
  // The refusal leaves no policy row behind.
  EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_policies"), "");
}

}  // namespace
}  // namespace quorvel::mem
