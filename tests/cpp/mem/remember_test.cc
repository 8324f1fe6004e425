// Remembering single atoms: validation, embedding, provenance edges, sealed
// rows with their key slots, failures after a slot was written, and many
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "database/store_io.h"
#include "sql/json/json.h"
#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::CountingEmbedder;
using testing::error_text;
using testing::json;
using testing::WriteDb;

// Each case breaks an otherwise valid atom and compares the full error text, so the order of the
// checks is pinned as well as their result.
TEST_F(WriteDb, InvalidAtomsAreRefusedBeforeAnyTransaction) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One refusal: a label for the failure message, the atom, and the exact error expected.
  struct Case {
    const char* what;
    NewAtom a;
    std::string text;
  };
  // Starts from a valid atom and lets the case spoil it, so nothing but the named fault can cause
  // the error.
  auto with = [](auto f) {
    NewAtom a = atom("t");
    f(a);
    return a;
  };
  // The first case also has a confidence of 2, so it passes only if the score is checked before
  // the confidence. Infinity must be reported as not finite rather than as out of range, and
  // 1.0000001f is the next float above 1, the smallest excess there is.
  const std::vector<Case> cases = {
      {"nan score", with([&](NewAtom& a) { a.score = nan; a.confidence = 2; }), "atom importance must be finite"},
      {"inf confidence", with([](NewAtom& a) { a.confidence = INFINITY; }), "atom confidence must be finite"},
      {"confidence above 1", with([](NewAtom& a) { a.confidence = 1.0000001f; }),
       "atom confidence must be between 0 and 1"},
      {"negative confidence", with([](NewAtom& a) { a.confidence = -0.1f; }),
       "atom confidence must be between 0 and 1"},
      {"short vector", with([](NewAtom& a) { a.embedding = std::vector<float>(7, 0.5f); }),
       MemError::dimension_mismatch("plain", 8, 7, true).text()},
      {"nan component", with([&](NewAtom& a) {
         // The length is right, so the check reaches the components. Of the two bad ones, at 3 and
         // 5, the message must name the lower index.
         a.embedding = std::vector<float>(8, 0.5f);
         (*a.embedding)[3] = nan;
         (*a.embedding)[5] = nan;
       }),
       "passage embedding for region 'plain' has a non-finite component at index 3"},
  };
  const long before_ids = meta("next_atom_id");
  for (const Case& c : cases) {
    mem::testing::fail_memory_statement_at(-1);
    // The name is given in capitals while the expected messages say "plain": errors carry the
    // region's own name, not the caller's spelling.
    auto r = remember(*engine_, "PLAIN", c.a, {}, nullptr);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  // Checked once after the loop, since a single id consumed by any case would show here.
  EXPECT_EQ(meta("next_atom_id"), before_ids);
  // The edges of the confidence range are accepted.
  for (float conf : {0.0f, 1.0f}) {
    NewAtom a = atom("edge");
    a.confidence = conf;
    EXPECT_TRUE(remember(*engine_, "plain", a, {}, nullptr));
  }
}

// Covers an embedder that answers with too many vectors, one that answers with none, and one that
// need not be asked.
TEST_F(WriteDb, EmbedderAnswersAreCheckedAndTheFirstVectorKept) {
  auto two = std::make_shared<CountingEmbedder>(2);
  auto none = std::make_shared<CountingEmbedder>(0);
  ASSERT_TRUE(engine_->create_region("two", two));
  ASSERT_TRUE(engine_->create_region("none", none));
  // One text brings back two vectors. A single remember keeps the first, the ones, and drops the
  // second, whereas a batch refuses a count that does not match its texts.
  const std::int64_t id = remember_ok("two", atom("x"));
  EXPECT_EQ(rows(fmt::format("SELECT embedding FROM memory_atoms_d8_cosine WHERE id = {}", id)),
            "Vector([1, 1, 1, 1, 1, 1, 1, 1])\n");
  EXPECT_EQ(error_text(remember(*engine_, "none", atom("x"), {}, nullptr)), "embedder returned no vector");
  // A supplied vector skips the embedder.
  NewAtom given = atom("y");
  given.embedding = std::vector<float>(8, 0.25f);
  remember_ok("two", given);
  // Still the one call made for "x": the supplied vector for "y" caused no second.
  EXPECT_EQ(two->calls, 1);
}

TEST_F(WriteDb, PlaintextRowHoldsTheAtomAsGiven) {
  NewAtom a = atom("the passage", "fact");
  // The keys are given as b, a and with spaces. The stored text expected below has a first and no
  // spaces, so it is the JSON value that is kept, not its spelling.
  a.payload = json(R"({"b": 1, "a": [true, null]})");
  // 2.5 and 0.5 are exact in binary, so the float fields can be compared as printed text without
  // rounding.
  a.score = 2.5f;
  a.confidence = 0.5f;
  a.created_at = 1000;
  a.expires_at = 4102444800000000;
  a.immutable = true;
  const std::int64_t id = remember_ok("plain", a);
  // access_count is not set by the caller and starts at 0. The flag immutable is stored as the
  // integer 1.
  EXPECT_EQ(rows(fmt::format("SELECT region_id, kind, CAST(payload AS TEXT), text_content, score, confidence, "
                             "access_count, immutable, created_at, expires_at FROM memory_atoms_d8_cosine WHERE id = {}",
                             id)),
            "Integer(1) Text(\"fact\") Text(\"{\\\"a\\\":[true,null],\\\"b\\\":1}\") Text(\"the passage\") Real(2.5) "
            "Real(0.5) Integer(0) Integer(1) Timestamp(1000) Timestamp(4102444800000000)\n");
  EXPECT_GE(handle("plain").high_water->load(), id);
}

TEST_F(WriteDb, SourcesBecomeDerivedFromEdgesWithTheEvidence) {
  const std::int64_t s3 = remember_ok("plain", atom("three"));
  const std::int64_t s7 = remember_ok("plain", atom("seven"));
  const sql::JsonValue evidence = json(R"({"why": "quoted"})");
  // s7 is listed twice but only one edge to it is expected, so repeated sources are merged: three
  // entries make two edges.
  const std::int64_t sources[] = {s7, s3, s7};
  // The one evidence value is passed by pointer and written to each edge made from the sources.
  auto id = remember(*engine_, "plain", atom("derived"), sources, &evidence);
  ASSERT_TRUE(id) << error_text(id);
  EXPECT_EQ(edges(), fmt::format("Integer({0}) Integer({1}) Text(\"derived_from\") Real(1) Text(\"{{\\\"why\\\":\\\"quoted\\\"}}\")\n"
                                 "Integer({0}) Integer({2}) Text(\"derived_from\") Real(1) Text(\"{{\\\"why\\\":\\\"quoted\\\"}}\")\n",
                                 *id, s3, s7));
  // Evidence without sources is dropped.
  remember_ok("plain", atom("alone"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_edges"), "Integer(2)\n");
}

// Tries three sources that can't be used: an expired atom, a live atom of another region, and an
// id that was not handed out. All three get the same error, so a caller can't tell them apart.
TEST_F(WriteDb, DeadOrForeignSourceFailsAndConsumesNoId) {
  NewAtom expired = atom("old");
  expired.expires_at = 1;  // stored, but never live
  const std::int64_t old_id = remember_ok("plain", expired);
  const std::int64_t foreign = remember_ok("sealed", atom("elsewhere"));
  for (std::int64_t source : {old_id, foreign, std::int64_t{999}}) {
    // Read anew for each source, so a consumed id is blamed on the source that caused it.
    const std::int64_t next = meta("next_atom_id");
    auto r = remember(*engine_, "plain", atom("child"), std::span(&source, 1), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), MemError::atom_not_live(source, "plain").text());
    EXPECT_EQ(meta("next_atom_id"), next);
  }
}

TEST_F(WriteDb, SealedAtomReadsBackUnderItsOwnKey) {
  NewAtom a = atom("secret passage");
  a.payload = json(R"({"k": "v"})");
  // Written as "Sealed" and read back as "sealed", so the lookup ignores case for sealed regions
  // too.
  const std::int64_t id = remember_ok("Sealed", a);
  EXPECT_EQ(text_of("sealed", id), "secret passage");
  // No plaintext column holds the text; the slot named by the row is Live for it.
  EXPECT_EQ(rows(fmt::format("SELECT kind, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", id)),
            "Text(\"note\") Integer(1)\n");
  // Also holds after a success: a live slot must belong to a row that exists.
  EXPECT_EQ(orphan_live_slots(), 0);
}

TEST_F(WriteDb, FailureAfterTheSlotWasWrittenTombstonesIt) {
  // From the second write on, the region check is answered from its memo.
  remember_ok("sealed", atom("first"));
  mem::testing::fail_memory_statement_at(-1);
  remember_ok("sealed", atom("second"));
  // The failure points below are counted back from this total, so the measured write and the
  // failing ones must take the same road. That is why the write before it was needed.
  const long statements = mem::testing::memory_statements_seen();
  // A slot written and then tombstoned advances its generation twice.
  auto generations = [&] {
    std::uint64_t n = 0;
    for (const auto& slot : store_slots()) n += slot.generation;
    return n;
  };
  // The INSERT (second to last) and the COMMIT (last) of the same road.
  for (long at : {statements - 2, statements - 1}) {
    const std::int64_t next = meta("next_atom_id");
    const std::uint64_t before = generations();
    mem::testing::fail_memory_statement_at(at);
    auto r = remember(*engine_, "sealed", atom("lost"), {}, nullptr);
    // Switched off before the checks, whose own queries must not run into the injected failure.
    mem::testing::fail_memory_statement_at(-1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().ends_with("injected memory statement failure")) << r.error().text();
    EXPECT_EQ(meta("next_atom_id"), next);
    EXPECT_EQ(rows(fmt::format("SELECT id FROM memory_atoms_d8_cosine_enc WHERE id = {}", next)), "");
    // One step for writing the slot and one for the tombstone. A slot left live would give only
    // one.
    EXPECT_EQ(generations(), before + 2);
    EXPECT_EQ(orphan_live_slots(), 0);
  }
  // The next write goes through.
  EXPECT_EQ(text_of("sealed", remember_ok("sealed", atom("after"))), "after");
}

TEST_F(WriteDb, AFailedTombstoneIsReportedWithTheWriteError) {
  // How many statements and store operations one sealed remember takes.
  int ops = 0;
  // This hook only counts and lets each store operation go ahead.
  database::store_io::set_fault_hook([&](database::store_io::StoreOp) {
    ++ops;
    return database::store_io::Fault::None;
  });
  mem::testing::fail_memory_statement_at(-1);
  remember_ok("sealed", atom("measure"));
  const long statements = mem::testing::memory_statements_seen();
  // The measured write succeeded and so made no tombstone. Its operations are therefore those of
  // the allocation alone.
  const int allocation_ops = ops;
  // The INSERT fails, and so does every store write after the allocation.
  int seen = 0;
  database::store_io::set_fault_hook([&](database::store_io::StoreOp) {
    // With an allocation of, say, 4 operations, the calls numbered 0 to 3 pass and the one
    // numbered 4, the first of the tombstone, fails.
    return seen++ >= allocation_ops ? database::store_io::Fault::FailBefore : database::store_io::Fault::None;
  });
  mem::testing::fail_memory_statement_at(statements - 2);
  auto r = remember(*engine_, "sealed", atom("lost"), {}, nullptr);
  mem::testing::fail_memory_statement_at(-1);
  // Both faults are removed before the first ASSERT. That may return early, and the hook refers to
  // local variables that would then be gone.
  database::store_io::set_fault_hook({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MemError::Kind::Invalid);
  const std::string text = r.error().text();
  // The write error must come first and the tombstone error after it, so neither hides the other.
  // The text is searched and not compared whole because the store's own message follows.
  EXPECT_NE(text.find("injected memory statement failure; additionally failed to tombstone pending atom keys: "),
            std::string::npos)
      << text;
}

TEST_F(WriteDb, ExpiredAtomIsStoredAndItsIdReturned) {
  NewAtom a = atom("gone");
  // An expiry in the past is not an input error: the atom is written with the time as given and
  // its id is returned.
  a.expires_at = 5;
  const std::int64_t id = remember_ok("plain", a);
  EXPECT_EQ(rows(fmt::format("SELECT expires_at FROM memory_atoms_d8_cosine WHERE id = {}", id)), "Timestamp(5)\n");
}

TEST_F(WriteDb, CancelledBeforeTheWriteOpensNoTransaction) {
  const std::int64_t next = meta("next_atom_id");
  auto token = std::make_shared<core::CancelToken>();
  // Tripped before the call, so the first check of the token already has to stop the write.
  token->cancel();
  core_->set_cancel(token);
  auto r = remember(*engine_, "plain", atom("x"), {}, nullptr);
  // The token is taken off before the counter is read, so the check itself does not run under a
  // tripped token.
  core_->set_cancel(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  EXPECT_EQ(meta("next_atom_id"), next);
}

// A write waits for the memory write lock another holds: without a token
// until the lock is free, and with one until the token trips, which gives up
// the wait with the cancellation error and writes nothing.
TEST_F(WriteDb, WriterWaitsForTheWriteLockAndGivesUpWhenCancelled) {
  using namespace std::chrono_literals;
  for (const char* region : {"plain", "sealed"}) {
    SCOPED_TRACE(region);
    const std::int64_t next = meta("next_atom_id");
    // The test thread holds the lock through the first half, so the writer thread can't get past
    // it.
    std::unique_lock held(core_->memory_write_mutex());
    auto token = std::make_shared<core::CancelToken>();
    core_->set_cancel(token);
    // Atomic because this thread polls it while the writer runs. r is a plain variable and may be
    // read only after the join.
    std::atomic<bool> done{false};
    MemResult<std::int64_t> r = std::int64_t{-1};
    std::thread cancelled([&] {
      r = remember(*engine_, region, atom("cancelled"), {}, nullptr);
      done = true;
    });
    // Gives the writer time to reach the lock. If it starts late, done is still false, so a slow
    // machine can't make this check fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    // The lock is still held here, so the token is the only thing that can end the wait.
    token->cancel();
    cancelled.join();
    core_->set_cancel(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted()) << r.error().text();
    EXPECT_EQ(meta("next_atom_id"), next);

    done = false;
    // Same wait with no token set: nothing but the unlock below can let this writer go on.
    std::thread waiting([&] {
      r = remember(*engine_, region, atom("waited"), {}, nullptr);
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    // Must come before the join, or both threads would wait for each other forever.
    held.unlock();
    waiting.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(text_of(region, *r), "waited");
  }
  EXPECT_EQ(orphan_live_slots(), 0);
}

TEST_F(WriteDb, ManyThreadsRememberIntoBothKindsOfRegion) {
  constexpr int kThreads = 8, kEach = 12;
  // One list for each thread, all created up front. A thread appends only to its own, so no lock
  // is needed.
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads start with plain and odd ones with sealed, and each alternates, so writes
        // to both kinds overlap.
        const std::string region = (i + t) % 2 ? "sealed" : "plain";
        auto id = remember(*engine_, region, atom(fmt::format("t{} i{}", t, i)), {}, nullptr);
        // A failed write is left out here and found later by the size check, since its thread's
        // list is then shorter than kEach.
        if (id) got[t].emplace_back(region, *id);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::int64_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      const auto& [region, id] = got[t][i];
      // Ids are unique across regions, not just within one: 8 threads with 12 atoms each must give
      // 96 different ids.
      EXPECT_TRUE(ids.insert(id).second) << id;
      // Reading each text back shows that no thread's id was paired with another's row or key.
      EXPECT_EQ(text_of(region, id), fmt::format("t{} i{}", t, i));
    }
  }
  EXPECT_EQ(orphan_live_slots(), 0);
}

// Trips the database's token while it embeds.
class CancellingEmbedder final : public Embedder {
 public:
  // Shares the token with the test, which sets the same one on the database.
  explicit CancellingEmbedder(std::shared_ptr<core::CancelToken> token) : token_(std::move(token)) {}
  std::uint64_t dim() const override { return 8; }
  RegionMetric metric() const override { return RegionMetric::Cosine; }
  std::string model_id() const override { return "cancelling"; }
  EmbedResult<std::vector<Embedding>> embed_with_cancel(std::span<const std::string_view> texts,
                                                        const core::CancelToken*) const override {
    // Trips the token but still returns good vectors. The embedder reports no error, so the
    // interruption must come from remember looking at the token again after embedding.
    token_->cancel();
    return std::vector<Embedding>(texts.size(), Embedding(8, 1.0f));
  }

 private:
  std::shared_ptr<core::CancelToken> token_;
};

TEST_F(WriteDb, CancelledWhileEmbeddingOpensNoTransaction) {
  auto token = std::make_shared<core::CancelToken>();
  ASSERT_TRUE(engine_->create_region("cancelling", std::make_shared<CancellingEmbedder>(token)));
  const std::int64_t next = meta("next_atom_id");
  // Set only after the region exists. The token is not yet tripped, so the call gets as far as the
  // embedder.
  core_->set_cancel(token);
  auto r = remember(*engine_, "cancelling", atom("x"), {}, nullptr);
  core_->set_cancel(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  // The vectors were ready, yet no id was taken: the cancellation was noticed before the write.
  EXPECT_EQ(meta("next_atom_id"), next);
}

}  // namespace
}  // namespace quorvel::mem
