// Linking and unlinking typed edges: upserts, self-links, cycles of the
// acyclic kinds, similarity ownership, and ends that are not live.
#include <gtest/gtest.h>

#include <cmath>

#include "sql/json/json.h"
#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::error_text;
using testing::json;
using testing::WriteDb;

TEST(EdgeKind, ParsesExactlyTheStoredTexts) {
  // Covers the enum values 0 to 7. The bound is written by hand, so a kind added after them is not
  // tested until it is raised.
  for (int k = 0; k < 8; ++k) {
    const auto kind = static_cast<EdgeKind>(k);
    EXPECT_EQ(parse_edge_kind(edge_kind_str(kind)).value(), kind);
  }
  EXPECT_EQ(edge_kind_str(EdgeKind::DerivedFrom), "derived_from");
  // Matching is case-sensitive, and the error repeats the text as given, so an empty name leaves
  // nothing after the colon.
  EXPECT_EQ(error_text(parse_edge_kind("Causes")), "unknown edge kind: Causes");
  EXPECT_EQ(error_text(parse_edge_kind("")), "unknown edge kind: ");
}

// Four live atoms in "plain", written one at a time, so their ids ascend in the order of ids_.
class EdgeDb : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    for (int i = 0; i < 4; ++i) ids_.push_back(remember_ok("plain", atom(fmt::format("a{}", i))));
  }
  // Moves region and evidence to the end so that they can have defaults. A null evidence pointer
  // means no evidence, and on a relink that replaces what was stored.
  MemStatus link_(std::int64_t s, std::int64_t d, EdgeKind k, float w = 1.0f, const sql::JsonValue* ev = nullptr,
                  std::string_view region = "plain") {
    return link(*engine_, region, s, d, w, k, ev);
  }
  std::vector<std::int64_t> ids_;
};

TEST_F(EdgeDb, RelinkingReplacesWeightAndEvidence) {
  const auto a = ids_[0], b = ids_[1];
  const sql::JsonValue ev = json(R"({"src": "doc"})");
  ASSERT_TRUE(link_(a, b, EdgeKind::Causes, 0.5f, &ev));
  // The kind is part of an edge's identity: this makes a second row beside the causes edge instead
  // of replacing it. Negative and zero weights are accepted; only finiteness is required.
  ASSERT_TRUE(link_(a, b, EdgeKind::Refines, -3.5f));
  ASSERT_TRUE(link_(a, b, EdgeKind::Causes, 0.0f));  // no evidence clears the stored one
  EXPECT_EQ(edges(), fmt::format("Integer({0}) Integer({1}) Text(\"causes\") Real(0) Null\n"
                                 "Integer({0}) Integer({1}) Text(\"refines\") Real(-3.5) Null\n",
                                 a, b));
  for (float bad : {NAN, INFINITY})
    EXPECT_EQ(error_text(link_(a, b, EdgeKind::Causes, bad)), "edge weight must be finite");
}

TEST_F(EdgeDb, CyclesAreRefusedOnlyForTheAcyclicKinds) {
  const auto a = ids_[0], b = ids_[1], c = ids_[2];
  struct Case {
    EdgeKind kind;
    bool refused;
  };
  // The kinds share the same atoms, and the first three leave b>a and c>a stored. Supersedes can
  // still link a>b after that, which holds only if the cycle check follows edges of the kind being
  // linked.
  for (const Case& k : {Case{EdgeKind::Causes, false}, Case{EdgeKind::DerivedFrom, false},
                        Case{EdgeKind::SimilarTo, false}, Case{EdgeKind::Supersedes, true},
                        Case{EdgeKind::DependsOn, true}}) {
    const std::string what(edge_kind_str(k.kind));
    ASSERT_TRUE(link_(a, b, k.kind)) << what;
    ASSERT_TRUE(link_(b, c, k.kind)) << what;
    // Back across one edge, and around through the third atom.
    for (auto [s, d] : {std::pair{b, a}, std::pair{c, a}}) {
      auto r = link_(s, d, k.kind);
      if (k.refused) {
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().text(), fmt::format("link {}->{} would create a cycle", s, d)) << what;
      } else {
        EXPECT_TRUE(r) << what << ": " << error_text(r);
      }
    }
  }
  // Another acyclic kind's path is no cycle for this one.
  const auto d = ids_[3];
  // Together with the next link this makes a loop d>c>d, but of two kinds.
  ASSERT_TRUE(link_(d, c, EdgeKind::DependsOn));
  EXPECT_TRUE(link_(c, d, EdgeKind::Supersedes));
}

TEST_F(EdgeDb, SelfLinksAreRefusedForEveryKindAfterTheLivenessCheck) {
  const auto a = ids_[0];
  // The rule for self-links is wider than the one for cycles: causes may close a longer loop, as
  // tested above, yet a>a is refused for it too.
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(error_text(link_(a, a, static_cast<EdgeKind>(k))), fmt::format("link {0}->{0} would create a cycle", a));
  // No atom has this id, so both errors would apply. Getting the liveness error shows that this
  // check runs before the self-link check.
  EXPECT_EQ(error_text(link_(777, 777, EdgeKind::Causes)), MemError::atom_not_live(777, "plain").text());
}

TEST_F(EdgeDb, AnExpiredAtomBreaksAPathAndCannotBeLinked) {
  NewAtom gone = atom("expired");
  gone.expires_at = 1;
  const auto a = ids_[0], b = ids_[1];
  const std::int64_t x = remember_ok("plain", gone);
  // a -> x -> b written directly: x is expired, so b -> a closes no cycle.
  ok(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({0}, {1}, 'supersedes'), ({1}, {2}, "
                 "'supersedes')",
                 a, x, b));
  // Were x live, a>x>b followed by b>a would be a supersedes cycle. The search must not walk
  // through an atom that is not live.
  EXPECT_TRUE(link_(b, a, EdgeKind::Supersedes));
  EXPECT_EQ(error_text(link_(a, x, EdgeKind::Causes)), MemError::atom_not_live(x, "plain").text());
  // The a>x row does exist, written above, but unlink checks its ends first and reports the dead
  // one instead of removing the edge.
  EXPECT_EQ(error_text(unlink(*engine_, "plain", a, x, EdgeKind::Supersedes)),
            MemError::atom_not_live(x, "plain").text());
  // Atoms of another region are not live here.
  const std::int64_t s = remember_ok("sealed", atom("there"));
  EXPECT_EQ(error_text(link_(a, s, EdgeKind::Causes)), MemError::atom_not_live(s, "plain").text());
}

TEST_F(EdgeDb, UnlinkRemovesOneExactEdge) {
  const auto a = ids_[0], b = ids_[1];
  ASSERT_TRUE(link_(a, b, EdgeKind::Causes));
  // The region name resolves although its case differs, since value() needs a successful result.
  // False means that no such edge was stored, which is not an error.
  EXPECT_EQ(unlink(*engine_, "Plain", a, b, EdgeKind::Refines).value(), false);
  // Direction counts: b>a does not match the stored a>b.
  EXPECT_EQ(unlink(*engine_, "plain", b, a, EdgeKind::Causes).value(), false);
  EXPECT_EQ(unlink(*engine_, "plain", a, b, EdgeKind::Causes).value(), true);
  EXPECT_EQ(edges(), "");
}

TEST_F(EdgeDb, LinkAndUnlinkOfSimilarToTakeOverPolicyOwnedPairs) {
  const auto a = ids_[0], b = ids_[1], c = ids_[2];
  ok(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({0}, {1}, 'similar_to', 0.9), "
                 "({0}, {2}, 'similar_to', 0.8)",
                 a, b, c));
  // Marks both pairs as owned by a similarity policy. The edge and its ownership record are
  // separate rows, so an explicit link or unlink has to keep the two tables in step.
  ok(fmt::format("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ({0}, {1}), ({0}, {2})", a, b, c));
  // An explicit link keeps the edge with the new weight and drops the ownership record for a>b;
  // the record for a>c is left alone.
  ASSERT_TRUE(link_(a, b, EdgeKind::SimilarTo, 0.3f));
  EXPECT_EQ(rows("SELECT src_id, dst_id FROM memory_similarity_edges"), fmt::format("Integer({}) Integer({})\n", a, c));
  EXPECT_EQ(unlink(*engine_, "plain", c, a, EdgeKind::SimilarTo).value(), false);  // no row: the record stays
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_similarity_edges"), "Integer(1)\n");
  EXPECT_EQ(unlink(*engine_, "plain", a, c, EdgeKind::SimilarTo).value(), true);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_similarity_edges"), "Integer(0)\n");
  // Only the a>b edge is left. The digits are what the float 0.3f becomes when widened to a
  // double.
  EXPECT_EQ(rows("SELECT weight FROM memory_edges"), "Real(0.30000001192092896)\n");
}

TEST_F(EdgeDb, SealedEdgesNeedLiveKeys) {
  const std::int64_t a = remember_ok("sealed", atom("a"));
  const std::int64_t b = remember_ok("sealed", atom("b"));
  ASSERT_TRUE(link_(a, b, EdgeKind::DependsOn, 1.0f, nullptr, "sealed"));
  // While both keys are live, a sealed region follows the same cycle rule as a plain one.
  EXPECT_EQ(error_text(link_(b, a, EdgeKind::DependsOn, 1.0f, nullptr, "sealed")),
            fmt::format("link {}->{} would create a cycle", b, a));
  // Erase a's key: it is no longer live, though its row stays.
  auto r = conn().query(fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", a));
  const database::AtomKeyRef ref{a, static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer()),
                                 static_cast<std::uint64_t>(r->rows.row(0)[1].as_integer())};
  std::vector<database::DeferredDrop> deferred;
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
  // Causes has no cycle rule, so the refusal can only come from a having lost its key.
  EXPECT_EQ(error_text(link_(b, a, EdgeKind::Causes, 1.0f, nullptr, "sealed")),
            MemError::atom_not_live(a, "sealed").text());
}

TEST_F(EdgeDb, AnAtomWithItsEdgesIsWrittenWholeOrNotAtAll) {
  const auto a = ids_[0], b = ids_[1];
  const sql::JsonValue ev = json(R"({"step": 1})");
  // An entry names the destination, kind, weight and optional evidence. The source is left out
  // because it is the new atom, whose id is not known until the write.
  const std::vector<EdgeFromNewAtom> edges = {{a, EdgeKind::DependsOn, 0.5f, ev}, {b, EdgeKind::Causes, 1.0f, {}}};
  auto id = remember_with_edges(*engine_, "plain", atom("belief"), edges);
  ASSERT_TRUE(id) << error_text(id);
  EXPECT_EQ(rows(fmt::format("SELECT dst_id, kind FROM memory_edges WHERE src_id = {} ORDER BY dst_id", *id)),
            fmt::format("Integer({}) Text(\"depends_on\")\nInteger({}) Text(\"causes\")\n", a, b));

  // An edge to a dead atom leaves no atom behind and consumes no id.
  NewAtom gone = atom("expired");
  gone.expires_at = 1;
  const std::int64_t expired = remember_ok("plain", gone);
  // Two kinds of bad destination: an atom that exists but has expired, and an id that belongs to
  // no atom.
  for (const EdgeFromNewAtom& bad : {EdgeFromNewAtom{expired, EdgeKind::DependsOn, 1.0f, {}},
                                     EdgeFromNewAtom{424242, EdgeKind::Causes, 1.0f, {}}}) {
    const std::int64_t next = meta("next_atom_id");
    // The valid edge comes first, so the failure concerns a later entry and must still undo the
    // atom, the edge and the id counter together.
    const std::vector<EdgeFromNewAtom> with_bad = {{a, EdgeKind::Causes, 1.0f, {}}, bad};
    EXPECT_FALSE(remember_with_edges(*engine_, "plain", atom("orphan?"), with_bad));
    EXPECT_EQ(meta("next_atom_id"), next);
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_atoms_d8_cosine WHERE text_content = 'orphan?'"), "Integer(0)\n");
}

}  // namespace
}  // namespace quorvel::mem
