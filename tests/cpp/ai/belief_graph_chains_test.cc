/*
 * Exercises the two histories a belief graph keeps in a region: self-model versions joined by
 * Supersedes edges, and audit records joined by hashes. Tests write through one or more graph
 * objects, or put rows in the store directly, and then compare what the graph reports with the
 * atoms and edges really stored. A graph object remembers the self-model head it resolved, so the
 * order in which objects read and write decides who is refused, while verification goes back to
 * the stored chain. The audit fixture first stores a goal, a self-model and a task, because a
 * check is accepted only when its anchors exist and are immutable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "graph_fixture.h"
#include "mem/core/read_limits.h"
#include "mem/write/remember.h"

namespace quorvel::ai::testing {
namespace {

using Chains = EachRegion;

// Breach lists pair an unsigned id with a reason, so atom ids are converted before they are
// compared.
std::uint64_t u(AtomId id) { return static_cast<std::uint64_t>(id); }

TEST_P(Chains, SelfModelVersionsFormOneChain) {
  // Declared outside the block so that the ids outlive the first graph and can be compared with
  // what a fresh one finds.
  std::optional<AtomId> v1, v3;
  {
    // Superseding needs an existing model, and the refused call leaves nothing behind: both reads
    // that follow still succeed with an empty optional rather than an error.
    const BeliefGraph g = graph(region());
    EXPECT_EQ(error_text(g.supersede_self_model(SelfModel{"x", std::nullopt})),
              "no self-model exists to supersede; call set_self_model first");
    EXPECT_EQ(g.current_self_model_id().value(), std::nullopt);
    EXPECT_EQ(g.current_self_model().value(), std::nullopt);
    v1 = g.set_self_model(SelfModel{"v1", 5}).value();
    EXPECT_EQ(g.current_self_model_id().value(), v1);
    const AtomId v2 = g.supersede_self_model(SelfModel{"v2", std::nullopt}).value();
    v3 = g.supersede_self_model(SelfModel{"v3", 7}).value();
    EXPECT_LT(*v1, v2);
    EXPECT_EQ(g.current_self_model_id().value(), v3);
    EXPECT_EQ(g.verify_self_model_chain().value(), v3);
    EXPECT_EQ(g.current_self_model().value(), (SelfModel{"v3", 7}));
    // Write-once holds for the whole chain, not just its first version: with three versions
    // stored, a second set is still refused.
    EXPECT_EQ(error_text(g.set_self_model(SelfModel{"again", std::nullopt})),
              "a self-model already exists; it is write-once (use supersede_self_model)");
    EXPECT_TRUE(fetch(region(), *v3).immutable);
    auto edges = g.collect_edges(std::nullopt, std::nullopt, mem::EdgeKind::Supersedes).value();
    // Three versions give two edges, each from the newer version to the one it replaces: v2 to v1,
    // then v3 to v2. The size is asserted because the lines below index into the result.
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].src, v2);
    EXPECT_EQ(edges[0].dst, *v1);
    EXPECT_EQ(edges[1].src, *v3);
    EXPECT_EQ(edges[1].dst, v2);
  }
  // Every graph over the region is gone: a new one finds the head by a walk.
  const BeliefGraph fresh = graph(region());
  EXPECT_EQ(fresh.current_self_model_id().value(), v3);
}

// Each object supersedes only the head it knows: a version written through
// another object since is never built on unseen, and the chain never forks.
TEST_P(Chains, AGraphObjectThatMissedASupersedeIsRefused) {
  const BeliefGraph a = graph(region());
  const BeliefGraph b = graph(region());
  const AtomId v1 = a.set_self_model(SelfModel{"v1", std::nullopt}).value();
  // This object has written nothing itself, yet it is refused because of the model stored through
  // the other one. The next line shows it resolving v1 as its head.
  EXPECT_EQ(error_text(b.set_self_model(SelfModel{"v1'", std::nullopt})),
            "a self-model already exists; it is write-once (use supersede_self_model)");
  EXPECT_EQ(b.current_self_model_id().value(), v1);
  const AtomId v2 = a.supersede_self_model(SelfModel{"v2", std::nullopt}).value();
  // b keeps the head it resolved, and its supersede is refused with it.
  EXPECT_EQ(b.current_self_model_id().value(), v1);
  auto refused = b.supersede_self_model(SelfModel{"v2'", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BeliefGraphError::Kind::SelfModelSuperseded);
  EXPECT_EQ(refused.error().text(), fmt::format("self-model {} is already superseded; cannot branch", v1));
  EXPECT_EQ(b.current_self_model_id().value(), v1);
  // Only v1 and v2 are stored; the two refused attempts left no atom behind.
  EXPECT_EQ(stored(region(), "self_model"), 2);

  // An object that resolves afterwards builds on v2; then a is the one behind.
  // The region name is folded as the engine folds it.
  const BeliefGraph c = graph(region() == "plain" ? "PLAIN" : "Sealed");
  EXPECT_EQ(c.current_self_model_id().value(), v2);
  const AtomId v3 = c.supersede_self_model(SelfModel{"v3", std::nullopt}).value();
  EXPECT_EQ(error_text(a.supersede_self_model(SelfModel{"v3'", std::nullopt})),
            fmt::format("self-model {} is already superseded; cannot branch", v2));
  // The message names the head this object holds, not the newest one: it still reports v1 although
  // v2 and v3 both exist by now.
  EXPECT_EQ(error_text(b.supersede_self_model(SelfModel{"v3''", std::nullopt})),
            fmt::format("self-model {} is already superseded; cannot branch", v1));
  // A copy shares its object's head.
  const BeliefGraph c2 = c;
  const AtomId v4 = c2.supersede_self_model(SelfModel{"v4", std::nullopt}).value();
  EXPECT_EQ(c.current_self_model_id().value(), v4);
  // Verification walks the stored chain, so it returns v4 even though this object's own remembered
  // head is v2 and its supersede was just refused.
  EXPECT_EQ(a.verify_self_model_chain().value(), v4);
  EXPECT_EQ(graph(region()).current_self_model().value(), (SelfModel{"v4", std::nullopt}));
  // Four atoms for the four accepted versions; none of the four refused writes added one.
  EXPECT_EQ(stored(region(), "self_model"), 4);
  EXPECT_LT(v2, v3);
}

// Three threads make four attempts each, so between 3 and 12 supersedes succeed depending on
// scheduling. The final checks are therefore written in terms of the counted successes instead of
// a fixed total.
TEST_P(Chains, ConcurrentSupersedersNeverBranch) {
  const AtomId v1 = graph(region()).set_self_model(SelfModel{"v1", std::nullopt}).value();
  std::atomic<int> written = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own graph object and so its own idea of the head. Sharing one object
      // would not exercise the refusal of a stale head.
      const BeliefGraph g = graph(region());
      for (int j = 0; j < 4; ++j) {
        // The first walks to the newest head under the writers' lock; a later
        // one is refused once another thread has moved past this one's head.
        auto id = g.supersede_self_model(SelfModel{fmt::format("t{}-{}", i, j), std::nullopt});
        // A loss is acceptable only as SelfModelSuperseded; any other error kind fails the test.
        if (id)
          ++written;
        else
          EXPECT_EQ(id.error().kind(), BeliefGraphError::Kind::SelfModelSuperseded) << id.error().text();
        if (j == 0) { EXPECT_TRUE(id) << error_text(id); }
      }
    });
  for (std::thread& t : threads) t.join();
  const BeliefGraph g = graph(region());
  auto head = g.verify_self_model_chain();
  // Asserted before the dereferences below. The result wraps an optional, hence the double
  // dereference at the end.
  ASSERT_TRUE(head) << error_text(head);
  EXPECT_EQ(*head, g.current_self_model_id().value());
  // Every thread's first attempt must succeed, which puts the minimum at one write per thread.
  EXPECT_GE(written.load(), 3);
  // Each accepted supersede adds one atom and one edge, and v1 adds an atom without an edge. With
  // 5 successes there are 5 edges and 6 self-model atoms; a mismatch would mean a half-written
  // version.
  EXPECT_EQ(g.collect_edges(std::nullopt, std::nullopt, mem::EdgeKind::Supersedes).value().size(),
            static_cast<std::size_t>(written.load()));
  EXPECT_EQ(stored(region(), "self_model"), written.load() + 1);
  EXPECT_GT(**head, v1);
}

TEST_P(Chains, BrokenSelfModelChains) {
  mem::NewAtom stray;
  stray.kind = "self_model";
  stray.text = "stray";
  stray.immutable = true;
  stray.payload = json(R"({"identity":"stray","goal_ref":"7"})");
  {
    const BeliefGraph g = graph(region());
    ASSERT_TRUE(g.set_self_model(SelfModel{"v1", std::nullopt}));
    // Written through the engine, so the graph's write-once refusal does not apply. The atom gets
    // no Supersedes edge, which makes it a second head beside v1.
    ASSERT_TRUE(mem::remember(*engine_, region(), stray, {}, nullptr));
    // The cache keeps this graph's head; the stored chain has two.
    EXPECT_TRUE(g.current_self_model_id());
    EXPECT_EQ(error_text(g.verify_self_model_chain()), "self-model version chain is not single-headed (corruption)");
  }
  // With no remembered head this object has to look at the stored chain, and it reports an
  // integrity error instead of picking one of the two heads.
  const BeliefGraph fresh = graph(region());
  auto head = fresh.current_self_model_id();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), BeliefGraphError::Kind::SelfModelChainCorrupt);
  EXPECT_EQ(head.error().error_class(), ErrorClass::Integrity);
}

TEST_F(GraphDb, ASelfModelChainBeyondTheReadLimitIsTooLarge) {
  // One atom more than the limit named in the message, so 4097 in all. They have no edges between
  // them and would also fail as a chain with many heads; the expected text shows that the size is
  // reported first.
  std::vector<mem::NewAtom> atoms(kSelfModelReadLimit + 1);
  for (mem::NewAtom& a : atoms) {
    a.kind = "self_model";
    a.text = "v";
    a.immutable = true;
    a.payload = json(R"({"identity":"v","goal_ref":null})");
  }
  ASSERT_TRUE(mem::remember_batch(*engine_, "plain", atoms));
  EXPECT_EQ(error_text(graph("plain").verify_self_model_chain()), "belief graph exceeds 4096 self_model atoms");
}

// ---------------------------------------------------------------------------
// Audit chain

class Audit : public EachRegion {
 protected:
  // The base fixture is set up first, since the graph needs its region. The goal comes next
  // because both the self-model and the task refer to its id. The graph is local, so it is gone
  // before a test body starts.
  void SetUp() override {
    EachRegion::SetUp();
    const BeliefGraph g = graph(region());
    goal_ = g.add_goal(make_goal("g")).value();
    sm_ = g.set_self_model(SelfModel{"me", goal_}).value();
    action_ = g.add_task(make_task("act"), {}, goal_).value();
  }
  // Builds a passing check whose two anchors are valid. Tests change single fields of it, so a
  // refusal or breach can be put down to that change. The hashes and timestamp are left for
  // recording or stamping to fill in.
  CoInstantiationCheck check(std::string action_id) const {
    CoInstantiationCheck c;
    c.action_id = std::move(action_id);
    c.goal_ref = static_cast<std::uint64_t>(goal_);
    c.self_model_ref = static_cast<std::uint64_t>(sm_);
    c.has_provenance = c.constraints_satisfied = true;
    c.verdict = CheckVerdict::Pass;
    c.drift_bound = 3;
    return c;
  }
  std::uint64_t action() const { return static_cast<std::uint64_t>(action_); }

  // The goal and self-model are immutable and can serve as anchors. The task is live but mutable,
  // so tests also use it as an anchor that must be refused.
  AtomId goal_ = 0, sm_ = 0, action_ = 0;
};

TEST_P(Audit, RecordedChecksChainAndVerify) {
  const BeliefGraph g = graph(region());
  // An empty chain counts as valid, with zero checks and no breaches.
  EXPECT_EQ(g.load_and_verify_chain().value(), (ChainReport{true, 0, {}}));
  CoInstantiationCheck first = check("step-1");
  const AtomId a1 = g.record_check(first, action()).value();
  EXPECT_EQ(first.this_hash, "");  // the caller's copy is not stamped
  CoInstantiationCheck drift = check("step-2");
  drift.verdict = CheckVerdict::Drift;
  const AtomId a2 = g.record_check(drift, action()).value();

  const mem::AtomHit h1 = fetch(region(), a1), h2 = fetch(region(), a2);
  EXPECT_EQ(h1.kind, "audit");
  EXPECT_EQ(h1.text, "step-1");
  EXPECT_TRUE(h1.immutable);
  // Confidence follows the verdict: 1 for the pass and 0 for the drift.
  EXPECT_EQ(h1.confidence, 1.0f);
  EXPECT_EQ(h2.confidence, 0.0f);
  const auto trail = g.export_audit_trail().value();
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0].prev_hash, "");
  EXPECT_EQ(trail[0].version, 1u);
  // Recomputes the digest from the record as read back, which shows that storing and decoding lost
  // nothing the hash covers.
  EXPECT_EQ(trail[0].this_hash, check_record_digest(trail[0]));
  EXPECT_EQ(trail[1].prev_hash, trail[0].this_hash);
  EXPECT_GT(trail[1].timestamp_micros, 0u);
  // A record carries two kinds of edge: DerivedFrom to the action it judged and Refines to its
  // goal anchor.
  auto derived = g.collect_edges(a1, std::nullopt, mem::EdgeKind::DerivedFrom).value();
  ASSERT_EQ(derived.size(), 1u);
  EXPECT_EQ(derived[0].dst, action_);
  EXPECT_EQ(g.collect_edges(a1, goal_, mem::EdgeKind::Refines).value().size(), 1u);
  EXPECT_EQ(g.load_and_verify_chain().value(), (ChainReport{true, 2, {}}));
}

TEST_P(Audit, AnchorsAreCheckedBeforeAnythingIsWritten) {
  const BeliefGraph g = graph(region());
  const AtomId mutable_atom = action_;
  struct Case {
    std::uint64_t goal, self_model;
    std::string text;
  };
  const std::uint64_t goal = static_cast<std::uint64_t>(goal_), sm = static_cast<std::uint64_t>(sm_),
                      mut = static_cast<std::uint64_t>(mutable_atom);
  // Covers ids that are absent, zero and the largest unsigned value, then a live but mutable atom
  // in each role. The largest id must be printed as 18446744073709551615, not as a negative
  // number. Each row breaks one anchor and keeps the other good, so the message shows which check
  // fired.
  const Case cases[] = {
      {999999, sm, "goal 999999 not found"},
      {0, sm, "goal 0 not found"},
      {~std::uint64_t{0}, sm, fmt::format("goal {} not found", ~std::uint64_t{0})},
      {mut, sm, fmt::format("goal {} is mutable; co-instantiation anchors must be immutable", mut)},
      {goal, 999999, "self-model 999999 not found"},
      {goal, mut, fmt::format("self-model {} is mutable; co-instantiation anchors must be immutable", mut)},
  };
  for (const Case& c : cases) {
    CoInstantiationCheck k = check("x");
    k.goal_ref = c.goal;
    k.self_model_ref = c.self_model;
    EXPECT_EQ(error_text(g.record_check(k, action())), c.text);
  }
  // An action that is not live: the atom and its edges are one write.
  const long edges = edge_rows();
  EXPECT_EQ(error_text(g.record_check(check("x"), 999999)),
            fmt::format("atom 999999 is not live in region '{}'", region()));
  // Zero also covers the loop above: none of its six refused checks left an audit atom.
  EXPECT_EQ(stored(region(), "audit"), 0);
  EXPECT_EQ(edge_rows(), edges);
  // The refusals must not disturb the chain either: the next good check is its only record, and it
  // verifies.
  ASSERT_TRUE(g.record_check(check("after"), action()));
  EXPECT_EQ(g.load_and_verify_chain().value(), (ChainReport{true, 1, {}}));
}

TEST_P(Audit, TwoGraphObjectsAppendingFromTwoThreadsLeaveOneChain) {
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      const BeliefGraph g = graph(region());
      // Unlike a stale self-model supersede, an append is never refused here for being behind:
      // every call must succeed and chain onto whatever record is newest by then. Two threads of
      // 25 leave 50 records, and two records sharing a predecessor would show up as a breach.
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(g.record_check(check(fmt::format("t{}-{}", t, i)), action()));
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(graph(region()).load_and_verify_chain().value(), (ChainReport{true, 2 * kPerThread, {}}));
}

TEST_P(Audit, AFreshGraphChainsOntoTheNewestStoredRecord) {
  ASSERT_TRUE(graph(region()).record_check(check("one"), action()));
  // No graph is left over the region, so the next one reads the head back.
  ASSERT_TRUE(graph(region()).record_check(check("two"), action()));
  EXPECT_EQ(graph(region()).load_and_verify_chain().value(), (ChainReport{true, 2, {}}));
}

TEST_P(Audit, AFailureAtAnyStatementLeavesTheChainWhole) {
  const BeliefGraph g = graph(region());
  ASSERT_TRUE(g.record_check(check("warm"), action()));
  // Passing -1 turns the injected failure off. The probe then runs undisturbed, and the number of
  // statements seen sets how many failure points the loop tries. An earlier append has already
  // run, so the probe is not this object's first.
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(g.record_check(check("probe"), action()));
  const long statements = mem::testing::memory_statements_seen();
  long failures = 0;
  // Each round lets one append fail at statement n, then turns injection off so that nothing else
  // is affected. A call may still succeed, so failures are counted rather than assumed.
  for (long n = 0; n < statements; ++n) {
    mem::testing::fail_memory_statement_at(n);
    if (!g.record_check(check(fmt::format("n{}", n)), action())) ++failures;
    mem::testing::fail_memory_statement_at(-1);
  }
  EXPECT_GT(failures, 0);
  ASSERT_TRUE(g.record_check(check("last"), action()));
  const auto report = g.load_and_verify_chain().value();
  EXPECT_TRUE(report.valid) << (report.breaches.empty() ? "" : report.breaches[0].second);
  // The 3 stands for the warm, probe and last records; the rest are loop calls that reported
  // success. With 6 statements and 5 failures the total is 3 + 6 - 5 = 4. A failed call that left
  // a record, or a successful one that lost it, breaks the sum.
  EXPECT_EQ(report.total_checks, static_cast<std::uint64_t>(3 + statements - failures));
}

TEST_P(Audit, EvidenceAndItsCheckAreOneWriteChainedAsOneByOne) {
  const BeliefGraph g = graph(region());
  const AtomId before = g.record_check(check("before"), action()).value();
  const GoalAnchor goal = g.get_goal_anchor(goal_).value().value();
  EXPECT_TRUE(goal.immutable);
  EXPECT_EQ(goal.goal, make_goal("g"));
  EXPECT_TRUE(g.has_provenance(action_, goal).value());
  const Evidence evidence[] = {{"lookup", "42"}, {"answer", "done"}};
  // Two layers are unwrapped: the outer one holds an error, the inner optional is empty when the
  // joint write was declined.
  const AtomId audit = g.add_evidence_with_check(evidence, action_, goal, check("round")).value().value();
  // The next record, written alone, chains onto the joint one.
  const AtomId after = g.record_check(check("after"), action()).value();
  EXPECT_LT(before, audit);
  EXPECT_LT(audit, after);

  EXPECT_EQ(fetch(region(), audit).text, "round");
  const auto trail = g.export_audit_trail().value();
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[1].action_id, "round");
  EXPECT_EQ(trail[1].prev_hash, trail[0].this_hash);
  EXPECT_EQ(g.load_and_verify_chain().value(), (ChainReport{true, 3, {}}));
  // The evidence atoms come first, each derived from the action.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(g.evidence_for_goal(goal_).value(), (Pairs{{"lookup", "42"}, {"answer", "done"}}));
  auto derived = g.collect_edges(std::nullopt, action_, mem::EdgeKind::DerivedFrom).value();
  std::vector<AtomId> sources;
  for (const mem::MemoryEdge& e : derived) sources.push_back(e.src);
  // Sorted so that the comparison does not depend on the order in which edges are returned.
  std::sort(sources.begin(), sources.end());
  // All three audit records derive from the action as well as the two evidence atoms, which makes
  // five sources. The joint write hands out consecutive ids, evidence first, so the evidence sits
  // at audit - 2 and audit - 1.
  EXPECT_EQ(sources, (std::vector<AtomId>{before, audit - 2, audit - 1, audit, after}));
  EXPECT_EQ(fetch(region(), audit - 2).kind, "evidence");
  EXPECT_EQ(g.collect_edges(audit, goal_, mem::EdgeKind::Refines).value().size(), 1u);
}

TEST_P(Audit, EvidenceWithACheckThatWouldFailWritesNothing) {
  const BeliefGraph g = graph(region());
  const GoalAnchor goal = g.get_goal_anchor(goal_).value().value();
  const Evidence evidence[] = {{"lookup", "42"}};
  const long edges = edge_rows();
  // Anchors record_check would refuse: the caller writes one by one instead
  // and meets the refusal there.
  GoalAnchor mutable_goal = goal;
  // Only the passed copy is changed; the stored goal stays immutable. The call goes by the anchor
  // it is given.
  mutable_goal.immutable = false;
  EXPECT_EQ(g.add_evidence_with_check(evidence, action_, mutable_goal, check("x")).value(), std::nullopt);
  EXPECT_FALSE(g.has_provenance(action_, mutable_goal).value());
  // One self-model id that does not exist and one that is live but mutable. Both come back as an
  // empty optional, not as an error.
  for (const std::uint64_t self_model : {std::uint64_t{999999}, static_cast<std::uint64_t>(action_)}) {
    CoInstantiationCheck k = check("x");
    k.self_model_ref = self_model;
    EXPECT_EQ(g.add_evidence_with_check(evidence, action_, goal, k).value(), std::nullopt);
  }
  // A refused write: an evidence edge to an atom that is not live.
  EXPECT_EQ(error_text(g.add_evidence_with_check(evidence, 999999, goal, check("x"))),
            fmt::format("atom 999999 is not live in region '{}'", region()));
  // Neither the declined calls nor the failed write left evidence, audit atoms or edges, so the
  // accepted call below starts the chain.
  EXPECT_EQ(stored(region(), "evidence"), 0);
  EXPECT_EQ(stored(region(), "audit"), 0);
  EXPECT_EQ(edge_rows(), edges);
  ASSERT_TRUE(g.add_evidence_with_check(evidence, action_, goal, check("ok")).value());
  EXPECT_EQ(g.load_and_verify_chain().value(), (ChainReport{true, 1, {}}));
}

TEST_P(Audit, MissingAnchorsAreBreaches) {
  const BeliefGraph g = graph(region());
  const AtomId a1 = g.record_check(check("one"), action()).value();
  const AtomId a2 = g.record_check(check("two"), action()).value();
  // The anchors expire only after both checks are recorded, since recording refuses a missing
  // anchor.
  expire(region(), goal_);
  expire(region(), sm_);
  const ChainReport r = g.load_and_verify_chain().value();
  const std::string goal_missing = fmt::format("goal anchor {} is missing", goal_);
  const std::string sm_missing = fmt::format("self-model anchor {} is missing", sm_);
  using B = std::vector<std::pair<std::uint64_t, std::string>>;
  // Breaches are listed record by record, goal before self-model. No hash breach appears, because
  // losing an anchor does not alter the records themselves.
  EXPECT_EQ(r.breaches, (B{{u(a1), goal_missing}, {u(a1), sm_missing}, {u(a2), goal_missing}, {u(a2), sm_missing}}));
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.total_checks, 2u);
}

// Audit atoms written straight through the engine, as another writer could:
// every breach reason in either kind of region.
TEST_P(Audit, EveryBreachReasonOfStoredRecords) {
  const BeliefGraph g = graph(region());
  const AtomId mutable_goal = action_;  // a task: live but mutable
  // Stores a record exactly as given, bypassing the anchor checks and stamping of record_check,
  // and lets the caller choose whether the atom is immutable.
  auto store = [&](const CoInstantiationCheck& c, bool immutable) {
    mem::NewAtom a;
    a.kind = "audit";
    a.text = c.action_id;
    a.immutable = immutable;
    a.payload = encode_audit_payload(c);
    return mem::remember(*engine_, region(), a, {}, nullptr).value();
  };
  CoInstantiationCheck c0 = check("s0");
  stamp_check(c0, "", 10);
  const AtomId a0 = store(c0, false);
  CoInstantiationCheck c1 = check("s1");
  c1.goal_ref = static_cast<std::uint64_t>(mutable_goal);
  // Stamped after the goal is swapped, so the digest covers the mutable goal and the anchor is the
  // only breach. Stamping first would add a hash mismatch.
  stamp_check(c1, c0.this_hash, 11);
  const AtomId a1 = store(c1, true);
  CoInstantiationCheck c2 = check("s2");
  stamp_check(c2, c1.this_hash, 12);
  c2.timestamp_micros = 13;  // no longer what the hash covers
  const AtomId a2 = store(c2, true);
  CoInstantiationCheck c3 = check("s3");
  // The digest is computed over the wrong link itself, so the record agrees with its own hash and
  // only the link to its predecessor fails.
  stamp_check(c3, "not the previous hash", 14);
  const AtomId a3 = store(c3, true);
  // The graph chains its own record onto the newest stored one.
  const AtomId a4 = g.record_check(check("s4"), action()).value();

  using B = std::vector<std::pair<std::uint64_t, std::string>>;
  const ChainReport r = g.load_and_verify_chain().value();
  // Each of the four stored records yields exactly one breach. The fifth yields none: it links
  // correctly to the newest record, although that one is itself in breach.
  EXPECT_EQ(r.breaches, (B{{u(a0), "audit atom is not immutable"},
                           {u(a1), fmt::format("goal anchor {} is mutable", mutable_goal)},
                           {u(a2), "this_hash does not match recomputed hash"},
                           {u(a3), "prev_hash does not link to predecessor"}}));
  EXPECT_EQ(r.total_checks, 5u);
  const auto trail = g.export_audit_trail().value();
  ASSERT_EQ(trail.size(), 5u);
  EXPECT_EQ(trail[4].prev_hash, c3.this_hash);
  (void)a4;
}

// Audit records read from their stored payloads come out as decoding each
// payload whole does, with or without a read budget, in every shape a
// payload may take: counts out of range or not plain, flags and hashes of
// other types, members beside the record's.
TEST_P(Audit, StoredPayloadShapesReadAsTheDecodedPayload) {
  const BeliefGraph g = graph(region());
  ASSERT_TRUE(g.record_check(check("through the graph"), action()));
  const std::string refs = fmt::format(R"("goal_ref":{},"self_model_ref":{})", goal_, sm_);
  // Both sides of the 32-bit limit appear: 4294967295 is the largest value that fits and
  // 4294967296 is one more. Negative, fractional, string and null numbers follow, and
  // 18446744073709551615 is the largest 64-bit value.
  const std::string payloads[] = {
      fmt::format(R"({{"action_id":"bare",{},"verdict":"pass"}})", refs),
      fmt::format(R"({{"action_id":"v2","version":2,"drift_count":4294967295,"drift_bound":4294967296,{},"verdict":"drift"}})", refs),
      fmt::format(R"({{"action_id":"neg","version":-1,"drift_count":-3,"timestamp_micros":-1,{},"verdict":"violation"}})", refs),
      fmt::format(R"({{"action_id":"real","version":1.5,"drift_count":2.0,"timestamp_micros":2.5,{},"verdict":"pass"}})", refs),
      fmt::format(R"({{"action_id":"text","version":"3","drift_bound":null,"timestamp_micros":"7",{},"verdict":"pass"}})", refs),
      fmt::format(R"({{"action_id":"flags","has_provenance":1,"constraints_satisfied":"true",{},"verdict":"pass"}})", refs),
      fmt::format(R"({{"action_id":"ünï","has_provenance":true,"prev_hash":5,"this_hash":"é",{},"verdict":"pass"}})", refs),
      fmt::format(R"({{"a":[1,{{"b":2}}],"action_id":"nested",{},"verdict":"pass","z":false}})", refs),
      fmt::format(R"({{"action_id":"wide",{},"timestamp_micros":18446744073709551615,"verdict":"pass"}})", refs),
  };
  for (const std::string& p : payloads) {
    mem::NewAtom a;
    a.kind = "audit";
    a.text = "audit";
    // The payload with negative numbers is stored as a mutable atom, so the report compared below
    // also has that breach in it.
    a.immutable = p.find("neg") == std::string::npos;
    a.payload = json(p);
    ASSERT_TRUE(mem::remember(*engine_, region(), a, {}, nullptr));
  }
  std::vector<CoInstantiationCheck> want;
  const auto hits = mem::fetch_kind(*engine_, region(), "audit", std::nullopt, 1000);
  ASSERT_TRUE(hits);
  // The expected records come from decoding each whole payload in fetch order, so the trail has to
  // agree in both content and order.
  for (const mem::AtomHit& h : *hits) want.push_back(decode_audit_payload(h.payload).value());
  // Nine handwritten payloads plus the one recorded through the graph.
  ASSERT_EQ(want.size(), std::size(payloads) + 1);
  auto trail = g.export_audit_trail();
  ASSERT_TRUE(trail) << error_text(trail);
  EXPECT_EQ(*trail, want);
  const ChainReport report = g.load_and_verify_chain().value();
  EXPECT_EQ(report.total_checks, want.size());
  // Stays in force until the test ends, so the two reads below run under a budget. Its limits are
  // 1073741824, far more than ten small records need, and the results must equal those read
  // without one.
  mem::ReadBudgetStackScope budget(mem::ReadStack::Scan, std::make_shared<core::ReadBudget>(1u << 30, 1u << 30));
  EXPECT_EQ(g.export_audit_trail().value(), want);
  EXPECT_EQ(g.load_and_verify_chain().value(), report);
}

// Runs each Chains test once per region. A test that compares region() with "plain" treats the
// other value as the sealed region, so a third name here would need changes there.
INSTANTIATE_TEST_SUITE_P(Regions, Chains, ::testing::Values("plain", "sealed"));
INSTANTIATE_TEST_SUITE_P(Regions, Audit, ::testing::Values("plain", "sealed"));

// Stored rows edited behind the engine's back: the plaintext region's columns
// can be rewritten in place.
class TamperedAudit : public Audit {};

TEST_P(TamperedAudit, EveryBreachReason) {
  const BeliefGraph g = graph(region());
  std::vector<AtomId> a;
  for (int i = 0; i < 4; ++i) a.push_back(g.record_check(check(fmt::format("s{}", i)), action()).value());
  const std::string table = atom_table(region());
  const auto trail = g.export_audit_trail().value();
  // Replaces only the payload column, leaving the atom's id, immutability and edges as they were.
  auto rewrite = [&](AtomId id, CoInstantiationCheck c) {
    ok(fmt::format("UPDATE {} SET payload = '{}' WHERE id = {}", table, text(encode_audit_payload(c)), id));
  };
  // a[1]: its timestamp changed, so its digest no longer matches. a[2]: its
  // timestamp and its hash changed together, so its digest matches but a[3]
  // no longer links to it.
  CoInstantiationCheck c1 = trail[1];
  // The old hash is kept, so this record no longer matches its digest, but a[2] still links to it.
  c1.timestamp_micros += 1;
  rewrite(a[1], c1);
  CoInstantiationCheck c2 = trail[2];
  c2.timestamp_micros += 1;
  c2.this_hash = check_record_digest(c2);
  rewrite(a[2], c2);
  ok(fmt::format("UPDATE {} SET immutable = 0 WHERE id = {}", table, a[0]));
  ok(fmt::format("UPDATE {} SET immutable = 0 WHERE id = {}", table, goal_));
  using B = std::vector<std::pair<std::uint64_t, std::string>>;
  const std::string goal_mutable = fmt::format("goal anchor {} is mutable", goal_);
  const ChainReport r = g.load_and_verify_chain().value();
  // The order shows two passes: first immutability and anchors for every record, then digests and
  // links. That is why the goal breach of a[3] comes before the hash breach of a[1]. All four
  // records share the goal, so each reports it as mutable.
  EXPECT_EQ(r.breaches, (B{{u(a[0]), "audit atom is not immutable"},
                           {u(a[0]), goal_mutable},
                           {u(a[1]), goal_mutable},
                           {u(a[2]), goal_mutable},
                           {u(a[3]), goal_mutable},
                           {u(a[1]), "this_hash does not match recomputed hash"},
                           {u(a[3]), "prev_hash does not link to predecessor"}}));
  EXPECT_EQ(r.total_checks, 4u);

  // A stored verdict outside the three fails the whole verification.
  ok(fmt::format("UPDATE {} SET payload = '{}' WHERE id = {}", table,
                 R"({"action_id":"s","goal_ref":1,"self_model_ref":2,"verdict":"maybe"})", a[3]));
  // A payload that cannot be decoded is an error for the whole call, not one more entry in the
  // breach list.
  EXPECT_EQ(error_text(g.load_and_verify_chain()), "malformed audit payload: unknown verdict 'maybe'");
  ok(fmt::format("UPDATE {} SET payload = '{}' WHERE id = {}", table, R"({"action_id":"s"})", a[3]));
  // Exporting the trail fails in the same way, naming the first required field it misses.
  EXPECT_EQ(error_text(g.export_audit_trail()), "malformed audit payload: missing integer 'goal_ref'");
}

// A derived parameterised suite needs its own instantiation, and the tests of its base class are
// not run again through it.
INSTANTIATE_TEST_SUITE_P(Plain, TamperedAudit, ::testing::Values("plain"));

}  // namespace
}  // namespace quorvel::ai::testing
