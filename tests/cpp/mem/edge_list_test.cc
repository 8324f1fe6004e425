// Listing edges: live region-local edges only, keyset pages, provenance, and
// the read budgets that bound evidence.
#include <gtest/gtest.h>

#include "mem/erase/forget.h"
#include "mem/erase/region_drop.h"
#include "mem/write/edge_list.h"
#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::error_text;
using testing::json;
using testing::WriteDb;

// Renders each edge as "src>dst:kind " with a trailing space, so one string comparison checks
// which edges came back, their number and their order. Weight and evidence do not appear in it and
// need checks of their own.
std::string show(const std::vector<MemoryEdge>& edges) {
  std::string s;
  for (const MemoryEdge& e : edges) s += fmt::format("{}>{}:{} ", e.src, e.dst, edge_kind_str(e.kind));
  return s;
}

// Five live atoms in "plain", with ids_ in batch order. Expected listings rely on ids_[0] <
// ids_[1] < ... , since edges come back sorted by source id, then destination id, then kind text.
class ListDb : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    std::vector<NewAtom> atoms(5, atom("x"));
    ids_ = remember_batch(*engine_, "plain", atoms).value();
  }
  // Inserts the row by plain SQL and so goes round link() and its checks. That is how the tests
  // store edges to expired, foreign or missing atoms. The evidence is spliced in as SQL text:
  // callers bring their own quotes, and the default is the keyword NULL.
  void edge(std::int64_t s, std::int64_t d, std::string_view kind, std::string_view evidence = "NULL") {
    ok(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, evidence_ref) VALUES ({}, {}, '{}', {})", s, d,
                   kind, evidence));
  }
  std::vector<std::int64_t> ids_;
};

TEST_F(ListDb, ListsLiveRegionLocalEdgesInKeyOrder) {
  const auto a = ids_[0], b = ids_[1], c = ids_[2];
  NewAtom old = atom("old");
  old.expires_at = 1;
  const std::int64_t expired = remember_ok("plain", old);
  const std::int64_t foreign = remember_ok("sealed", atom("other region"));
  // The three a>b edges go in as supersedes, derived_from, depends_on, the reverse of the expected
  // output, so insertion order cannot pass for key order.
  edge(a, b, "supersedes");
  edge(a, b, "derived_from", "'{\"q\": 1}'");
  edge(a, b, "depends_on");
  edge(b, c, "causes");
  // Three edges with one end that is not live in "plain": an expired destination, a destination in
  // another region, and an expired source. The listing below must drop them.
  edge(a, expired, "causes");
  edge(a, foreign, "causes");
  edge(expired, c, "causes");

  auto all = list_edges(*engine_, "plain", EdgeQuery{});
  ASSERT_TRUE(all) << error_text(all);
  EXPECT_EQ(show(*all), fmt::format("{0}>{1}:depends_on {0}>{1}:derived_from {0}>{1}:supersedes {1}>{2}:causes ", a,
                                    b, c));
  // Index 1 is the derived_from edge. Its evidence is returned as parsed JSON, so the space stored
  // after the colon is gone once it is printed compactly.
  EXPECT_EQ(compact_json(*(*all)[1].evidence), R"({"q":1})");
  EXPECT_FALSE((*all)[0].evidence);

  EdgeQuery q;
  // The ids are given out of order on purpose. The a>b edges pass this filter but have other
  // kinds, and the causes edge from a to the expired atom fails it, which leaves b>c.
  q.dst = AtomIdFilter::any_of({c, b});
  q.kind = EdgeKind::Causes;
  EXPECT_EQ(show(list_edges(*engine_, "plain", q).value()), fmt::format("{}>{}:causes ", b, c));
  q = {};
  q.src = AtomIdFilter::one(a);
  // The cursor is exclusive and compares the whole key: depends_on and derived_from are not after
  // (a, b, derived_from), supersedes is. b>c also lies after it, but the source filter keeps it
  // out.
  q.after = EdgeCursor{a, b, EdgeKind::DerivedFrom};
  EXPECT_EQ(show(list_edges(*engine_, "plain", q).value()), fmt::format("{}>{}:supersedes ", a, b));

  // Nothing to match: no query at all.
  for (EdgeQuery none : {EdgeQuery{.limit = 0}, EdgeQuery{.src = AtomIdFilter::any_of({})}}) {
    mem::testing::fail_memory_statement_at(-1);
    auto r = list_edges(*engine_, "plain", none);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  EXPECT_TRUE(provenance_edges(*engine_, "plain", {}).value().empty());
  const std::int64_t from[] = {a, b};
  // Four live edges leave a and b, yet one pair is expected: only the derived_from edge counts as
  // provenance here, not supersedes, depends_on or causes.
  EXPECT_EQ(provenance_edges(*engine_, "plain", from).value(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{a, b}}));
}

// A file made before the destination index gets it at the next open, filled
// from the edges already there; erasure then removes the entries it covers.
TEST_F(ListDb, AnOpenAddsTheDestinationIndexToAnOlderFileAndErasureKeepsItExact) {
  const auto a = ids_[0], b = ids_[1], c = ids_[2];
  const std::int64_t s1 = remember_ok("sealed", atom("s1")), s2 = remember_ok("sealed", atom("s2"));
  edge(a, c, "refines");
  edge(b, c, "refines");
  edge(a, b, "causes");
  // Both regions keep their edges in the same table, so the rebuilt index has to cover this sealed
  // pair as well as the plain ones.
  edge(s1, s2, "refines");
  // Dropping the index gives the file the shape it had before the index existed, with edges
  // already in the table.
  ok("DROP INDEX memory_edges_dst");
  ASSERT_EQ(conn().table_schema("memory_edges")->find_index("memory_edges_dst"), nullptr);

  ASSERT_TRUE(open_engine());
  conn_.reset();
  ASSERT_NE(conn().table_schema("memory_edges")->find_index("memory_edges_dst"), nullptr);
  // Reads through the index, as the EXPLAIN check below confirms. An entry left behind by an
  // erasure, or one not filled in at open, would therefore show up in this result.
  auto by_dst = [&](std::int64_t dst) {
    return rows(fmt::format("SELECT src_id FROM memory_edges WHERE dst_id = {} AND kind = 'refines'", dst));
  };
  // Without this check the query could fall back to a table scan, and the by_dst comparisons would
  // say nothing about what the index holds.
  EXPECT_NE(rows(fmt::format("EXPLAIN SELECT src_id FROM memory_edges WHERE dst_id = {} AND kind = 'refines'", c))
                .find("USING INDEX memory_edges_dst"),
            std::string::npos);
  EXPECT_EQ(by_dst(c), fmt::format("Integer({})\nInteger({})\n", a, b));
  EdgeQuery q;
  q.dst = AtomIdFilter::one(c);
  EXPECT_EQ(show(list_edges(*engine_, "plain", q).value()), fmt::format("{0}>{2}:refines {1}>{2}:refines ", a, b, c));

  const std::int64_t gone[] = {a};
  // Forgetting a takes a>c and a>b with it. Destination c keeps its entry from b, and the sealed
  // pair is untouched until its region is dropped.
  ASSERT_TRUE(forget(*engine_, "plain", gone, true));
  EXPECT_EQ(by_dst(c), fmt::format("Integer({})\n", b));
  EXPECT_EQ(by_dst(s2), fmt::format("Integer({})\n", s1));
  ASSERT_TRUE(drop_region(*engine_, "sealed"));
  EXPECT_EQ(by_dst(s2), "");
}

TEST_F(ListDb, PagesCarryACursorUntilTheLast) {
  const auto a = ids_[0];
  for (int i = 1; i <= 4; ++i) edge(a, ids_[i], "causes");
  auto first = edge_page(*engine_, "plain", a, std::nullopt, std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(first) << error_text(first);
  // Four edges leave a and the limit is 2, so this page is full and more follow.
  EXPECT_EQ(first->edges.size(), 2u);
  ASSERT_TRUE(first->next);
  // The cursor is the key of the last edge on the page, not of the first edge of the next one,
  // which fits the exclusive comparison.
  EXPECT_EQ(*first->next, (EdgeCursor{a, ids_[2], EdgeKind::Causes}));
  auto second = edge_page(*engine_, "plain", a, std::nullopt, std::nullopt, first->next, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(show(second->edges), fmt::format("{0}>{1}:causes {0}>{2}:causes ", a, ids_[3], ids_[4]));
  // This page is full too, with exactly the two remaining edges, but has no cursor. A full page
  // alone is not a reason to hand one out; another edge must follow.
  EXPECT_FALSE(second->next);
  EXPECT_TRUE(edge_page(*engine_, "plain", a, std::nullopt, std::nullopt, std::nullopt, 0).value().edges.empty());

  // A fifth edge: the second page now has a cursor, the third holds it alone;
  // a cursor at a deleted edge still resumes after it.
  edge(ids_[1], a, "causes");
  // The source filter is now open, so the new edge from ids_[1] is seen; it sorts after the edges
  // from a because its source id is higher.
  second = edge_page(*engine_, "plain", std::nullopt, std::nullopt, std::nullopt, first->next, 2);
  ASSERT_TRUE(second && second->next);
  // The second page held the edges to ids_[3] and ids_[4], so its cursor names the very row
  // deleted here.
  ok(fmt::format("DELETE FROM memory_edges WHERE src_id = {} AND dst_id = {}", a, ids_[4]));
  auto third = edge_page(*engine_, "plain", std::nullopt, std::nullopt, std::nullopt, second->next, 2);
  EXPECT_EQ(show(third->edges), fmt::format("{}>{}:causes ", ids_[1], a));
}

TEST_F(ListDb, SealedListingSkipsEdgesOfErasedKeysWithoutCountingThem) {
  std::vector<NewAtom> atoms(76, atom("s"));
  const auto sealed = remember_batch(*engine_, "sealed", atoms).value();
  const std::int64_t erased = sealed[0];
  // These 70 edges have the lowest source id and sort ahead of the five live ones. If they counted
  // toward the limit of 5, the listing would come back empty.
  for (int i = 1; i <= 70; ++i) edge(erased, sealed[i], "causes");
  for (int i = 71; i <= 75; ++i) edge(sealed[1], sealed[i], "refines");
  auto r = conn().query(fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", erased));
  const database::AtomKeyRef ref{erased, static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer()),
                                 static_cast<std::uint64_t>(r->rows.row(0)[1].as_integer())};
  std::vector<database::DeferredDrop> deferred;
  // Erases the atom's key while its row stays, so the edges can't be ruled out by a missing atom
  // row; the state of the key has to be looked at.
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));

  auto listed = list_edges(*engine_, "sealed", EdgeQuery{.limit = 5});
  ASSERT_TRUE(listed) << error_text(listed);
  ASSERT_EQ(listed->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*listed)[i].src, sealed[1]);
    EXPECT_EQ((*listed)[i].dst, sealed[71 + i]);
  }
}

// Read from named atoms, an edge is kept only while both its ends are live
// atoms of the region, whichever end the filter names; the dead ones do not
// count toward the limit.
TEST_F(ListDb, IdFiltersKeepEdgesWithTwoLiveEnds) {
  const auto a = ids_[0], b = ids_[1], c = ids_[2];
  NewAtom old = atom("old");
  old.expires_at = 1;
  const std::int64_t expired = remember_ok("plain", old);
  const std::int64_t foreign = remember_ok("sealed", atom("other region"));
  // Lies far above the last id handed out, so no atom has it.
  const std::int64_t missing = foreign + 1000;
  // Each dead id gets an edge in from a and an edge out to c, so both sides of the liveness rule
  // are met.
  for (std::int64_t dead : {expired, foreign, missing}) {
    edge(a, dead, "causes");
    edge(dead, c, "causes");
  }
  edge(a, b, "causes");
  edge(b, c, "causes");
  struct Case {
    EdgeQuery query;
    std::string want;
  };
  // For destination c, for example, four edges are stored, one from b and three from dead ids, and
  // only b>c may be listed. Naming a dead id in a filter is no error; it just matches nothing.
  const Case cases[] = {
      {{.src = AtomIdFilter::any_of({a, expired, foreign, missing})}, fmt::format("{}>{}:causes ", a, b)},
      {{.src = AtomIdFilter::one(a), .limit = 1}, fmt::format("{}>{}:causes ", a, b)},
      {{.dst = AtomIdFilter::one(c)}, fmt::format("{}>{}:causes ", b, c)},
      {{.dst = AtomIdFilter::any_of({expired, foreign, missing})}, ""},
      {{.src = AtomIdFilter::one(a), .dst = AtomIdFilter::one(missing)}, ""},
  };
  for (const Case& k : cases) {
    auto r = list_edges(*engine_, "plain", k.query);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(show(*r), k.want);
  }

  // Sealed: an end whose key is erased is dead too, past a whole batch of them.
  std::vector<NewAtom> atoms(70, atom("s"));
  const auto sealed = remember_batch(*engine_, "sealed", atoms).value();
  const std::int64_t erased = sealed[0];
  // The 66 sources are live and sort before sealed[67]; only the shared destination is dead. With
  // a limit of 1 the listing must get past them all to reach the first good edge.
  for (int i = 1; i <= 66; ++i) edge(sealed[i], erased, "refines");
  edge(sealed[67], sealed[68], "refines");
  edge(sealed[68], sealed[69], "refines");
  auto r = conn().query(fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", erased));
  const database::AtomKeyRef ref{erased, static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer()),
                                 static_cast<std::uint64_t>(r->rows.row(0)[1].as_integer())};
  std::vector<database::DeferredDrop> deferred;
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
  const EdgeQuery from_all{.src = AtomIdFilter::any_of(std::vector<std::int64_t>(sealed.begin(), sealed.end())),
                           .limit = 1};
  EXPECT_EQ(show(list_edges(*engine_, "sealed", from_all).value()),
            fmt::format("{}>{}:refines ", sealed[67], sealed[68]));
  EXPECT_EQ(show(list_edges(*engine_, "sealed", EdgeQuery{.dst = AtomIdFilter::one(erased)}).value()), "");
  EXPECT_EQ(show(list_edges(*engine_, "sealed", EdgeQuery{.dst = AtomIdFilter::one(sealed[69])}).value()),
            fmt::format("{}>{}:refines ", sealed[68], sealed[69]));
}

TEST_F(ListDb, EvidenceIsChargedToTheReadBudgets) {
  const auto a = ids_[0], b = ids_[1];
  // The evidence is longer than 10 bytes but well under 1000, so the smaller figure of the budgets
  // below is the one that refuses it.
  edge(a, b, "causes", "'{\"evidence\": \"a fairly long text\"}'");
  edge(a, ids_[2], "causes");
  {
    ReadBudgetStackScope tight(ReadStack::Result, std::make_shared<core::ReadBudget>(10, 1000));
    auto r = list_edges(*engine_, "plain", EdgeQuery{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MemError::Kind::ReadLimitExceeded);
  }
  {
    // Listing passes; the page's own charge on the scan stack fails.
    ReadBudgetStackScope tight(ReadStack::Scan, std::make_shared<core::ReadBudget>(10, 1000));
    ASSERT_TRUE(list_edges(*engine_, "plain", EdgeQuery{}));
    auto page = edge_page(*engine_, "plain", a, std::nullopt, std::nullopt, std::nullopt, 5);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), MemError::Kind::ReadLimitExceeded);
  }
  // An edge without evidence passes even with nothing left.
  ReadBudgetStackScope empty(ReadStack::Result, std::make_shared<core::ReadBudget>(0, 0));
  EdgeQuery q;
  // The filter picks the edge without evidence. The a>b edge, whose evidence would exceed a budget
  // of zero, must not be charged when it is not listed.
  q.dst = AtomIdFilter::one(ids_[2]);
  EXPECT_EQ(list_edges(*engine_, "plain", q).value().size(), 1u);
}

}  // namespace
}  // namespace quorvel::mem
