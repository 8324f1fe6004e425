// The non-semantic reads on plaintext and encrypted regions: scans with
// their filters and paging, reads by id, single atoms and summaries.
#include <gtest/gtest.h>

#include "mem/core/read_limits.h"
#include "mem/recall/fetch.h"
#include "mem/recall/summarize.h"
#include "mem/write/payload_update.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

FetchQuery limited(std::uint64_t limit) {
  FetchQuery q;
  q.limit = limit;
  return q;
}
// Leaving after_kind unset asks for the first page; otherwise it is the kind the previous page
// ended on, and the page starts after it.
SummaryRequest page_of(std::uint64_t limit, std::optional<std::string> after_kind = std::nullopt) {
  SummaryRequest r;
  r.limit = limit;
  r.after_kind = std::move(after_kind);
  return r;
}

class FetchDb : public WriteDb {
 protected:
  // Ten atoms in the region; their ids in order.
  std::vector<std::int64_t> ten(std::string_view region) {
    // Ids come back in creation order, so ids[i - 1] belongs to "atom i". Three properties follow
    // from i: atom 7 is "odd", tagged "high" and created at 7'000'000 microseconds, while atom 4
    // is "even", "low" and at 4'000'000. The filter expectations in the tests are worked out from
    // this pattern, so changing it here changes them all.
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 10; ++i) {
      NewAtom a = atom(fmt::format("atom {}", i), i % 2 ? "odd" : "even");
      a.payload = json(fmt::format(R"({{"n":{},"tag":"{}"}})", i, i <= 5 ? "low" : "high"));
      a.created_at = 1'000'000 * i;
      ids.push_back(remember_ok(region, a));
    }
    return ids;
  }
  std::vector<std::int64_t> scan(std::string_view region, const FetchQuery& q) {
    auto hits = fetch(*engine_, region, q);
    // A failed fetch also returns an empty list, so this check is what separates an error from a
    // scan that matched nothing.
    EXPECT_TRUE(hits) << error_text(hits);
    std::vector<std::int64_t> out;
    if (hits)
      for (const AtomHit& h : *hits) out.push_back(h.id);
    return out;
  }
  void erase_key(std::string_view region, std::int64_t id) {
    // Only the key is destroyed; the row stays in the table. The slot and generation are read from
    // the row itself, so the reference names the key the atom holds now.
    auto r = conn().query(fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = {}", handle(region).atom_table, id));
    ASSERT_TRUE(r && r->rows.size() == 1);
    const AtomKeyRef ref{id, static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer()),
                         static_cast<std::uint64_t>(r->rows.row(0)[1].as_integer())};
    std::vector<database::DeferredDrop> deferred;
    ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
  }
};

// A plaintext payload reads back as the stored JSONB renders as text (its
// number forms, escapes, nesting and member order), by id and by scan.
TEST_F(FetchDb, PlaintextPayloadsReadBackAsTheStoredDocument) {
  NewAtom a = atom("p");
  a.payload = json(R"({"a":[1.50,-0,1E+2,12345678901234567890],"b":{"z":null,"y":true},"c":"tab\tq\"\u00e9\u0001"})");
  const std::int64_t id = remember_ok("plain", a);
  auto stored = conn().query(fmt::format("SELECT CAST(payload AS TEXT) FROM memory_atoms_d8_cosine WHERE id = {}", id));
  ASSERT_TRUE(stored && stored->rows.size() == 1);
  // The expected text comes from the database's own rendering rather than a literal, and both
  // sides pass through compact_json, so differences in whitespace cannot decide the result.
  const std::string expected = compact_json(json(stored->rows.row(0)[0].as_text()));
  auto one = fetch_one(*engine_, "plain", id);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(compact_json((*one)->payload), expected);
  auto all = fetch(*engine_, "plain", limited(10));
  ASSERT_TRUE(all && all->size() == 1);
  EXPECT_EQ(compact_json(all->front().payload), expected);
}

TEST_F(FetchDb, ScanPagingAndFiltersOnBothKindsOfRegion) {
  for (const char* region : {"plain", "sealed"}) {
    SCOPED_TRACE(region);
    const auto id = ten(region);
    // Turns one-based atom numbers into ids, so pick({8, 9, 10}) means id[7], id[8] and id[9].
    auto pick = [&](std::initializer_list<int> nth) {
      std::vector<std::int64_t> out;
      for (int n : nth) out.push_back(id[n - 1]);
      return out;
    };
    FetchQuery q;
    q.limit = 3;
    EXPECT_EQ(scan(region, q), pick({1, 2, 3}));
    q.newest = true;
    // With newest set the limit takes the last three matches, yet they are still returned in
    // ascending id order.
    EXPECT_EQ(scan(region, q), pick({8, 9, 10}));
    q.after_id = id[7];
    // after_id is exclusive: id[7] is atom 8, so just 9 and 10 qualify. That is fewer than the
    // limit of 3, which is why clearing newest below gives the same answer.
    EXPECT_EQ(scan(region, q), pick({9, 10}));
    q.newest = false;
    EXPECT_EQ(scan(region, q), pick({9, 10}));

    FetchQuery kind;
    kind.kind = "odd";
    kind.payload_filter = json(R"({"tag":"high"})");
    // Both filters must hold: the odd atoms are 1, 3, 5, 7 and 9, the "high" ones are 6 to 10, and
    // 7 and 9 are in both.
    EXPECT_EQ(scan(region, kind), pick({7, 9}));
    kind.kind = "Odd";
    // Kinds match by exact case, unlike region names, which the "PLAIN" scan below finds
    // regardless of case.
    EXPECT_TRUE(scan(region, kind).empty());

    FetchQuery window;
    window.created_from = 3'000'000;   // inclusive
    window.created_before = 5'000'000;  // exclusive
    EXPECT_EQ(scan(region, window), pick({3, 4}));

    FetchQuery newest_match;
    newest_match.newest = true;
    newest_match.limit = 1;
    newest_match.payload_filter = json(R"({"tag":"low"})");
    // The limit counts matches, not rows looked at. Atoms 10 to 6 are "high" and must be passed
    // over to reach 5; applying the limit of 1 before the filter would return nothing.
    EXPECT_EQ(scan(region, newest_match), pick({5}));

    auto hits = fetch(*engine_, region, limited(1));
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->front().text, "atom 1");
    EXPECT_EQ(hits->front().kind, "odd");
    EXPECT_EQ(hits->front().created_at, 1'000'000);
    // A scan ranks nothing, so the fields that belong to ranked or graph reads must stay unset.
    EXPECT_FALSE(hits->front().relevance || hits->front().distance || hits->front().graph_depth);
  }
  EXPECT_TRUE(scan("PLAIN", limited(0)).empty());
  // A limit of 0 does not skip the region lookup: an unknown name is still an error, where a known
  // one gives an empty list.
  EXPECT_EQ(error_text(fetch(*engine_, "nowhere", limited(0))),
            "region 'nowhere' not found (call create_region first)");
}

TEST_F(FetchDb, ExpiredAtomsAndErasedKeysAreLeftOut) {
  const auto id = ten("sealed");
  erase_key("sealed", id[1]);
  erase_key("sealed", id[2]);
  // Rows with erased keys do not use up the limit. Atoms 2 and 3 are unreadable, so a limit of 2
  // is filled by 1 and 4.
  EXPECT_EQ(scan("sealed", limited(2)), (std::vector<std::int64_t>{id[0], id[3]}));
  // A kind's first page holding a dead key: the next page starts after it.
  FetchQuery odd = limited(2);
  odd.kind = "odd";
  // Of the odd atoms 1, 3, 5, 7 and 9, number 3 has lost its key, so the page has to go on to 5 to
  // be full.
  EXPECT_EQ(scan("sealed", odd), (std::vector<std::int64_t>{id[0], id[4]}));
  odd.newest = true;
  EXPECT_EQ(scan("sealed", odd), (std::vector<std::int64_t>{id[6], id[8]}));
  // The expiry is the present moment, so later reads find atom 1 expired. With 2 and 3 already
  // keyless, the scan now starts at 4.
  const sql::Value expiry[2] = {sql::Value::timestamp(now_micros()), sql::Value::integer(id[0])};
  ASSERT_TRUE(conn().execute("UPDATE memory_atoms_d8_cosine_enc SET expires_at = $1 WHERE id = $2", expiry));
  EXPECT_EQ(scan("sealed", limited(2)), (std::vector<std::int64_t>{id[3], id[4]}));

  // fetch_last passes over the newest atoms whose keys are gone.
  erase_key("sealed", id[9]);
  erase_key("sealed", id[7]);  // the newest "even" atoms are 10 and 8
  auto last = fetch_last(*engine_, "sealed", "even");
  ASSERT_TRUE(last) << error_text(last);
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->id, id[5]);
  EXPECT_EQ((*last)->text, "atom 6");
  auto none = fetch_last(*engine_, "sealed", "nothing");
  // No match is a success holding an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto one = fetch_one(*engine_, "sealed", id[4]);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->text, "atom 5");
  // One id is expired and the other has no key; a read by id reports both as absent rather than
  // failing.
  for (std::int64_t gone : {id[0], id[1]}) {
    auto r = fetch_one(*engine_, "sealed", gone);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_FALSE(*r);
  }
  // The atom is live, but in another region, so reading it through "sealed" must find nothing.
  const auto plain = remember_ok("plain", atom("elsewhere"));
  auto other = fetch_one(*engine_, "sealed", plain);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(FetchDb, SealedFilterMatchingNoneReadsInBatches) {
  // No atom matches the filter, so the scan cannot stop early and has to open all 10,000 rows.
  std::vector<NewAtom> atoms(10'000, atom("x"));
  auto ids = remember_batch(*engine_, "sealed", atoms);
  ASSERT_TRUE(ids) << error_text(ids);
  FetchQuery q;
  q.payload_filter = json(R"({"never":true})");
  // With -1 no statement is made to fail; the call is here so that the count checked below covers
  // just the scan.
  mem::testing::fail_memory_statement_at(-1);
  EXPECT_TRUE(scan("sealed", q).empty());
  // Batches of 4096, 4096 and 1808 rows; the region check the batch write
  // passed is remembered, so it reads no row.
  EXPECT_EQ(mem::testing::memory_statements_seen(), 3);
}

TEST_F(FetchDb, FetchByIds) {
  const auto a = remember_ok("plain", atom("five"));
  const auto b = remember_ok("plain", atom("nine"));
  auto hits = fetch_by_ids(*engine_, "Plain", std::vector<std::int64_t>{a, 999, b, -4});
  ASSERT_TRUE(hits) << error_text(hits);
  // The answer has one entry for each requested id, in request order, and an unknown or negative
  // id leaves its entry empty.
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ((*hits)[0]->text, "five");
  EXPECT_FALSE((*hits)[1]);
  EXPECT_EQ((*hits)[2]->text, "nine");
  EXPECT_FALSE((*hits)[3]);
  // The region does not exist either, so this also fixes the order of the checks: duplicates are
  // reported before the region is looked up.
  EXPECT_EQ(error_text(fetch_by_ids(*engine_, "nowhere", std::vector<std::int64_t>{7, 7})),
            "atom ids must be unique; duplicate id 7");
  // An empty list is answered without resolving the region, so even an unknown name succeeds.
  auto empty = fetch_by_ids(*engine_, "nowhere", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // 5000 ids: two statements, answers in input order.
  std::vector<std::int64_t> many;
  // The ids run downwards, so id v sits at index 5000 - v. An answer in table order would put a
  // and b at other indexes.
  for (std::int64_t i = 5000; i >= 1; --i) many.push_back(i);
  mem::testing::fail_memory_statement_at(-1);
  hits = fetch_by_ids(*engine_, "plain", many);
  ASSERT_TRUE(hits);
  EXPECT_EQ(mem::testing::memory_statements_seen(), 2);  // two chunks (the region check is remembered)
  EXPECT_EQ((*hits)[5000 - a]->id, a);
  EXPECT_EQ((*hits)[5000 - b]->id, b);

  // A result budget smaller than the first atom refuses the whole answer.
  ReadBudgetStackScope scope(ReadStack::Result, std::make_shared<core::ReadBudget>(10, 10));
  // The scope lasts to the end of the test, so further reads added after it would run under the
  // same budget of 10.
  EXPECT_TRUE(fetch_by_ids(*engine_, "plain", std::vector<std::int64_t>{a}).error().is(
      MemError::Kind::ReadLimitExceeded));
}

TEST_F(FetchDb, SummaryPages) {
  for (const char* region : {"plain", "sealed"}) {
    SCOPED_TRACE(region);
    // The scores of "fact" average (0.5 + 1.0 + 0.0) / 3 = 0.5. The kinds are not inserted in name
    // order, so the pages below also show that summarize sorts them.
    const std::pair<const char*, float> atoms[] = {{"fact", 0.5f},     {"fact", 1.0f},       {"fact", 0.0f},
                                                   {"evidence", 0.2f}, {"reflection", 0.1f}, {"reflection", 0.3f}};
    for (const auto& [kind, score] : atoms) {
      NewAtom a = atom("t", kind);
      a.score = score;
      remember_ok(region, a);
    }
    auto page = summarize(*engine_, region, page_of(2));
    ASSERT_TRUE(page) << error_text(page);
    ASSERT_EQ(page->kinds.size(), 2u);
    EXPECT_EQ(page->kinds[0].kind, "evidence");
    EXPECT_EQ(page->kinds[1].kind, "fact");
    EXPECT_EQ(page->kinds[1].count, 3u);
    EXPECT_FLOAT_EQ(page->kinds[1].avg_importance, 0.5f);
    EXPECT_EQ(page->next_after_kind, "fact");
    // The total covers the whole region, not the page: the two kinds shown hold 4 of the 6 atoms.
    EXPECT_EQ(page->total, 6u);
    auto next = summarize(*engine_, region, page_of(2, "fact"));
    ASSERT_TRUE(next);
    ASSERT_EQ(next->kinds.size(), 1u);
    EXPECT_EQ(next->kinds[0].kind, "reflection");
    EXPECT_FALSE(next->next_after_kind);
    EXPECT_EQ(next->total, 6u);
    auto all = summarize(*engine_, region, page_of(3));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->kinds.size(), 3u);
    // A full page does not by itself mean that more follows: three kinds fit a limit of 3 exactly,
    // so no continuation is offered.
    EXPECT_FALSE(all->next_after_kind);
  }
  EXPECT_EQ(error_text(summarize(*engine_, "plain", page_of(0))),
            "summary limit must be in 1..=4096, got 0");
  EXPECT_EQ(error_text(summarize(*engine_, "plain", page_of(4097))),
            "summary limit must be in 1..=4096, got 4097");
}

// A read against a memo opens only the rows new or changed since the memo's
// last read, charges the budgets as a plain read does, and drops rows whose
// key is erased or that are gone; a plaintext region always opens every row.
TEST_F(FetchDb, KindChangesOpenOnlyWhatChanged) {
  const std::vector<std::int64_t> ids = ten("sealed");
  const std::vector<std::int64_t> odd = {ids[0], ids[2], ids[4], ids[6], ids[8]};
  auto opened_ids = [](const KindChanges& c) {
    std::vector<std::int64_t> out;
    for (const AtomHit& h : c.opened) out.push_back(h.id);
    return out;
  };
  // What a read takes from a result and a scan budget.
  auto charged = [](auto&& read) {
    // The budgets are far larger than the reads need, so what is missing from each afterwards is
    // the charge. The pair is result first, then scan.
    auto result = std::make_shared<core::ReadBudget>(1'000'000, 1'000'000);
    auto scan = std::make_shared<core::ReadBudget>(1'000'000, 1'000'000);
    ReadBudgetStackScope r(ReadStack::Result, result);
    ReadBudgetStackScope s(ReadStack::Scan, scan);
    read();
    return std::pair(1'000'000 - result->remaining(), 1'000'000 - scan->remaining());
  };
  SealedScanMemo memo;
  std::optional<MemResult<KindChanges>> first, second;
  const auto plain_cost = charged([&] { ASSERT_TRUE(fetch_kind(*engine_, "sealed", "odd", std::nullopt, 100)); });
  EXPECT_EQ(charged([&] { first = fetch_kind_changes(*engine_, "sealed", "odd", 100, memo); }), plain_cost);
  // This read opens nothing and must still cost the same as the first, so a memo gives no way
  // around the budgets.
  EXPECT_EQ(charged([&] { second = fetch_kind_changes(*engine_, "sealed", "odd", 100, memo); }), plain_cost);
  ASSERT_TRUE(*first && *second);
  EXPECT_EQ(opened_ids(**first), odd);
  EXPECT_TRUE((*first)->unchanged.empty());
  EXPECT_TRUE((*second)->opened.empty());
  EXPECT_EQ((*second)->unchanged, odd);

  // From here atom 3 is changed and atom 5 is unreadable. Of the odd atoms, 3 is opened again, 1,
  // 7 and 9 stay unchanged, and 5 appears in neither list.
  ASSERT_TRUE(update_atom_payload(*engine_, "sealed", ids[2], json(R"({"n":3,"tag":"changed"})")));
  erase_key("sealed", ids[4]);
  auto third = fetch_kind_changes(*engine_, "sealed", "odd", 100, memo);
  ASSERT_TRUE(third) << error_text(third);
  EXPECT_EQ(opened_ids(*third), (std::vector<std::int64_t>{ids[2]}));
  EXPECT_EQ(third->opened.at(0).payload, json(R"({"n":3,"tag":"changed"})"));
  EXPECT_EQ(third->unchanged, (std::vector<std::int64_t>{ids[0], ids[6], ids[8]}));
  EXPECT_FALSE(memo.rows.contains(ids[4]));
  // The limit counts both lists.
  auto two = fetch_kind_changes(*engine_, "sealed", "odd", 2, memo);
  ASSERT_TRUE(two) << error_text(two);
  // Atom 3 is in the unchanged list again because the third read recorded its new payload in the
  // memo.
  EXPECT_EQ(two->unchanged, (std::vector<std::int64_t>{ids[0], ids[2]}));

  const std::vector<std::int64_t> plain = ten("plain");
  SealedScanMemo plain_memo;
  // The second pass is the one that matters: a sealed region would now list these atoms as
  // unchanged.
  for (int i = 0; i < 2; ++i) {
    auto read = fetch_kind_changes(*engine_, "plain", "even", 100, plain_memo);
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(opened_ids(*read), (std::vector<std::int64_t>{plain[1], plain[3], plain[5], plain[7], plain[9]}));
    EXPECT_TRUE(read->unchanged.empty());
  }
}

}  // namespace
}  // namespace quorvel::mem::testing
