// Idempotency digests and keyed remembering: replays, conflicts, stale
// bindings, batches, and replacing writes with the atoms they retire.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "database/store_io.h"
#include "mem/write/edge_list.h"
#include "mem/write/idempotency.h"
#include "mem/write/keyed.h"
#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::CountingEmbedder;
using testing::error_text;
using testing::json;
using testing::WriteDb;

// Makes both digests the way a keyed write needs them: the key digest comes first because the
// request digest takes it in. The key text is fixed at "k", so two results differ only through the
// atom, sources, evidence or secret. Sources are sorted and made unique here, before digesting:
// {3, 7, 3} and {7, 3} both go in as {3, 7}.
std::string request_mac(const NewAtom& a, std::vector<std::int64_t> sources = {},
                        const sql::JsonValue* evidence = nullptr, const crypto::Key32* key = nullptr) {
  const std::string key_mac = idempotency_key_mac(key, a.kind, "k");
  const auto sorted = sorted_unique_ids(sources);
  return idempotency_request_mac(key, key_mac, a, compact_json(a.payload), sorted, evidence);
}

// Accepts exactly 64 lower-case hex digits, that is 32 bytes. The length test is needed beside the
// character test, since an empty string holds no wrong character and would pass the latter alone.
bool is_digest_text(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(IdempotencyDigest, RequestsDifferExactlyWhereTheCallerCanTellThemApart) {
  NewAtom base = atom("text");
  base.payload = json(R"({"a": 1, "b": [1, 2]})");
  const std::string mac = request_mac(base);
  EXPECT_TRUE(is_digest_text(mac)) << mac;
  // An empty key still gets a digest at this level. Refusing it is left to check_batch_keys and
  // the keyed calls, tested below.
  EXPECT_TRUE(is_digest_text(idempotency_key_mac(nullptr, "k", "")));

  struct Case {
    const char* what;
    std::function<void(NewAtom&)> change;
    bool same;
  };
  // Each row changes one thing in the base request. The rows that give 0 or an empty vector pin
  // down that a value given but empty is not the same request as a value left out, and the payload
  // rows that 1 and 1.0 are different requests although member order does not count.
  const std::vector<Case> cases = {
      {"members reordered", [](NewAtom& a) { a.payload = json(R"({"b": [1, 2], "a": 1})"); }, true},
      {"number text", [](NewAtom& a) { a.payload = json(R"({"a": 1.0, "b": [1, 2]})"); }, false},
      {"text", [](NewAtom& a) { a.text = "other"; }, false},
      {"kind", [](NewAtom& a) { a.kind = "other"; }, false},
      {"negative zero score", [](NewAtom& a) { a.score = -0.0f; }, false},
      {"confidence", [](NewAtom& a) { a.confidence = 0.5f; }, false},
      {"created_at given", [](NewAtom& a) { a.created_at = 0; }, false},
      {"expires_at given", [](NewAtom& a) { a.expires_at = 0; }, false},
      {"immutable", [](NewAtom& a) { a.immutable = true; }, false},
      {"empty embedding given", [](NewAtom& a) { a.embedding = std::vector<float>{}; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so changes do not add up and a failure points at the one field
    // named in `what`.
    NewAtom a = base;
    c.change(a);
    EXPECT_EQ(request_mac(a) == mac, c.same) << c.what;
  }
  // Sources are a set; evidence counts even when empty-looking.
  EXPECT_EQ(request_mac(base, {3, 7, 3}), request_mac(base, {7, 3}));
  EXPECT_NE(request_mac(base, {3}), mac);
  // An empty object is still evidence: the digest must tell a pointer to {} from a null pointer.
  const sql::JsonValue evidence = json("{}");
  EXPECT_NE(request_mac(base, {3}, &evidence), request_mac(base, {3}));

  // Keyed digests differ from plain ones and between keys; the same key under
  // another kind is another binding.
  crypto::Key32 k1, k2;
  k1.bytes.fill(1);
  k2.bytes.fill(2);
  EXPECT_NE(idempotency_key_mac(&k1, "note", "k"), idempotency_key_mac(nullptr, "note", "k"));
  EXPECT_NE(idempotency_key_mac(&k1, "note", "k"), idempotency_key_mac(&k2, "note", "k"));
  EXPECT_NE(idempotency_key_mac(nullptr, "note", "k"), idempotency_key_mac(nullptr, "fact", "k"));
  // Lengths are framed: moving a byte between kind and key changes the digest.
  EXPECT_NE(idempotency_key_mac(nullptr, "ab", "c"), idempotency_key_mac(nullptr, "a", "bc"));
}

// The first offending entry in batch order decides the error: for "a", "", "a" the empty key at
// index 1 is reported before the repeat at index 2. A single blank is a valid key, and a key
// quoted in the message has its quotes and newlines escaped.
TEST(IdempotencyDigest, BatchKeysAreCheckedInOrder) {
  struct Case {
    std::vector<std::string> keys;
    std::string error;
  };
  for (const Case& c : {Case{{"a", "b", "a"}, "idempotency key \"a\" appears twice in one batch"},
                        Case{{"say \"hi\"\n", "say \"hi\"\n"},
                             R"(idempotency key "say \"hi\"\n" appears twice in one batch)"},
                        Case{{"a", "", "a"}, "empty idempotency key"},
                        Case{{" ", "b"}, "ok"}})
    EXPECT_EQ(error_text(check_batch_keys(c.keys)), c.error);
}

class KeyedDb : public WriteDb {
 protected:
  std::string binding_rows() { return rows("SELECT kind, atom_id FROM memory_idempotency ORDER BY atom_id"); }
  // Leans on text_of answering "<missing>" for an atom it cannot read, so no test atom may have
  // that as its text.
  bool fetchable(std::string_view region, std::int64_t id) { return text_of(region, id) != "<missing>"; }
};

TEST_F(KeyedDb, IfAbsentReplaysTheSameRequestAndRefusesAChangedOne) {
  NewAtom a = atom("first text");
  const std::int64_t src = remember_ok("plain", atom("source"));
  auto first = remember_if_absent_keyed(*engine_, "plain", a, {}, nullptr, "k1");
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_TRUE(first->inserted);
  // The region is spelled "Plain" here and "plain" above: the replay must be found whatever the
  // letter case of the region name.
  auto again = remember_if_absent_keyed(*engine_, "Plain", a, {}, nullptr, "k1");
  EXPECT_EQ(again.value(), (RememberOutcome{first->id, false}));

  // The expected text is built from first->id, so comparing it also checks that the error names
  // the atom the key is bound to.
  const std::string conflict = MemError::idempotency_conflict(first->id).text();
  struct Case {
    const char* what;
    std::function<void(NewAtom&)> change;
    std::vector<std::int64_t> sources;
  };
  // The last row leaves the atom alone and passes a source instead, so the source list is shown to
  // be part of the request by itself. All rows reuse "k1", which works only because a refused call
  // leaves the binding as it was.
  const std::vector<Case> cases = {
      {"text", [](NewAtom& x) { x.text = "changed"; }, {}},
      {"payload", [](NewAtom& x) { x.payload = json("[1]"); }, {}},
      {"score", [](NewAtom& x) { x.score = 1; }, {}},
      {"expiry", [](NewAtom& x) { x.expires_at = 99; }, {}},
      {"sources", [](NewAtom&) {}, {src}},
  };
  for (const Case& c : cases) {
    NewAtom changed = a;
    c.change(changed);
    EXPECT_EQ(error_text(remember_if_absent_keyed(*engine_, "plain", changed, c.sources, nullptr, "k1")), conflict)
        << c.what;
  }
  EXPECT_EQ(text_of("plain", first->id), "first text");
  // The same key under another kind is another binding.
  EXPECT_TRUE(remember_if_absent_keyed(*engine_, "plain", atom("first text", "fact"), {}, nullptr, "k1")->inserted);
  // The region does not exist, yet the error is about the key: the empty key is refused before the
  // region is looked up.
  EXPECT_EQ(error_text(remember_if_absent_keyed(*engine_, "no such region", a, {}, nullptr, "")),
            "empty idempotency key");
  // Only digests are stored.
  for (const char* col : {"key_mac", "request_mac"}) {
    auto r = conn().query(fmt::format("SELECT {} FROM memory_idempotency", col));
    for (const auto row : r->rows) EXPECT_TRUE(is_digest_text(std::string(row[0].as_text())));
  }
}

TEST_F(KeyedDb, AnExpiredOrErasedBindingIsStale) {
  for (const char* region : {"plain", "sealed"}) {
    NewAtom a = atom("short-lived");
    // Long enough for the first call on a busy machine; the second comes
    // once it has passed.
    a.expires_at = now_micros() + 2'000'000;
    auto first = remember_if_absent_keyed(*engine_, region, a, {}, nullptr, "k");
    ASSERT_TRUE(first) << error_text(first);
    while (now_micros() <= *a.expires_at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Request and key are the same as before, so only the passed expiry keeps this from being a
    // replay. The atom inserted now carries that same past expires_at.
    auto second = remember_if_absent_keyed(*engine_, region, a, {}, nullptr, "k");
    ASSERT_TRUE(second) << error_text(second);
    EXPECT_TRUE(second->inserted);
    EXPECT_NE(second->id, first->id);
    // Asks for the bindings of both atoms and expects one row, the second's: the key was moved to
    // the new atom, not bound twice.
    EXPECT_EQ(rows(fmt::format("SELECT atom_id FROM memory_idempotency WHERE atom_id IN ({}, {})", first->id,
                               second->id)),
              fmt::format("Integer({})\n", second->id));
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM {} WHERE id = {}", handle(region).atom_table, first->id)),
              "Integer(1)\n");  // the expired row itself stays
  }
  // A sealed atom whose key is erased no longer holds its key either.
  auto bound = remember_if_absent_keyed(*engine_, "sealed", atom("kept"), {}, nullptr, "e");
  ASSERT_TRUE(bound);
  // The key reference needs the slot and generation stored in the atom's row. The table is named
  // literally here, so this query depends on where the fixture's sealed region keeps its atoms.
  auto r = conn().query(fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", bound->id));
  const database::AtomKeyRef ref{bound->id, static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer()),
                                 static_cast<std::uint64_t>(r->rows.row(0)[1].as_integer())};
  std::vector<database::DeferredDrop> deferred;
  // Erases the key directly in the store, not through an engine call, so the next keyed call has
  // to notice by itself that the bound atom has lost its key.
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
  auto rebound = remember_if_absent_keyed(*engine_, "sealed", atom("kept"), {}, nullptr, "e");
  ASSERT_TRUE(rebound);
  EXPECT_TRUE(rebound->inserted);
}

TEST_F(KeyedDb, IfAbsentBatchIsAllOrNothing) {
  auto counting = std::make_shared<CountingEmbedder>(CountingEmbedder::kAsMany);
  ASSERT_TRUE(engine_->create_region("counted", counting));
  std::vector<KeyedAtom> entries = {{atom("a"), "a"}, {atom("b"), "b"}};
  auto first = remember_if_absent_keyed_batch(*engine_, "counted", entries);
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ((*first)[1].id, (*first)[0].id + 1);
  EXPECT_EQ(counting->calls, 1);
  // Every entry a replay: no embedding, no write.
  EXPECT_EQ(remember_if_absent_keyed_batch(*engine_, "counted", entries).value(),
            (std::vector<RememberOutcome>{{(*first)[0].id, false}, {(*first)[1].id, false}}));
  EXPECT_EQ(counting->calls, 1);

  // A new entry first, a conflict second: nothing is written, the new key stays unbound.
  std::vector<KeyedAtom> mixed = {{atom("c"), "c"}, {atom("b changed"), "b"}, {atom("d"), "d"}};
  // The conflict stands between two new entries, so this covers work prepared before it as well as
  // entries after it. The error names the atom bound to "b".
  EXPECT_EQ(error_text(remember_if_absent_keyed_batch(*engine_, "counted", mixed)),
            MemError::idempotency_conflict((*first)[1].id).text());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_idempotency"), "Integer(2)\n");
  // One new entry among replays: every passage is embedded once, outcomes in input order.
  std::vector<KeyedAtom> one_new = {{atom("b"), "b"}, {atom("c"), "c"}, {atom("a"), "a"}};
  auto out = remember_if_absent_keyed_batch(*engine_, "counted", one_new);
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_EQ((*out)[0], (RememberOutcome{(*first)[1].id, false}));
  EXPECT_TRUE((*out)[1].inserted);
  EXPECT_EQ((*out)[2], (RememberOutcome{(*first)[0].id, false}));
  // Two passages from the first batch and three from this one make 5. The conflicting batch added
  // none, so a conflict is found before anything is embedded.
  EXPECT_EQ(counting->asked.size(), 5u);

  // "a" is already bound to another text, so either entry alone would be a conflict. The repeated
  // key is reported instead, which means the batch's keys are checked before the stored bindings.
  EXPECT_EQ(error_text(remember_if_absent_keyed_batch(*engine_, "counted",
                                                      std::vector<KeyedAtom>{{atom("x"), "a"}, {atom("y"), "a"}})),
            "idempotency key \"a\" appears twice in one batch");
  // An empty batch succeeds with no outcomes even for an unknown region, in both batch calls.
  EXPECT_TRUE(remember_if_absent_keyed_batch(*engine_, "nowhere", {}).value().empty());
  EXPECT_TRUE(remember_replacing_keyed_batch(*engine_, "nowhere", {}).value().empty());
}

TEST_F(KeyedDb, ReplacingRetiresTheOldAtomWithItsEdges) {
  for (const char* region : {"plain", "sealed"}) {
    NewAtom a = atom("v1");
    a.immutable = true;  // deleted all the same when replaced
    auto first = remember_replacing_keyed(*engine_, region, a, "doc");
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ(remember_replacing_keyed(*engine_, region, a, "doc").value(), (RememberOutcome{first->id, false}));
    const std::int64_t other = remember_ok(region, atom("neighbour"));
    // The edge points at the atom about to be replaced, hence the later count by dst_id. The
    // neighbour itself is not replaced, so the edge has to go on account of its other end.
    ASSERT_TRUE(link(*engine_, region, other, first->id, 1.0f, EdgeKind::Causes, nullptr));

    auto second = remember_replacing_keyed(*engine_, region, atom("v2"), "doc");
    ASSERT_TRUE(second) << error_text(second);
    EXPECT_TRUE(second->inserted);
    EXPECT_FALSE(fetchable(region, first->id));
    EXPECT_EQ(text_of(region, second->id), "v2");
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM memory_edges WHERE dst_id = {}", first->id)), "Integer(0)\n");
    EXPECT_EQ(rows(fmt::format("SELECT atom_id FROM memory_idempotency WHERE atom_id IN ({}, {})", first->id,
                               second->id)),
              fmt::format("Integer({})\n", second->id));
  }
  EXPECT_EQ(orphan_live_slots(), 0);  // the retired sealed atom's key is gone too
}

TEST_F(KeyedDb, ReplacingBatchInsertsConsecutiveIdsInInputOrder) {
  // Binds "b" beforehand so that the batch mixes a first use of a key with a replacement. Both
  // must count as inserted and take neighbouring ids.
  auto b_old = remember_replacing_keyed(*engine_, "plain", atom("b old"), "b").value();
  std::vector<KeyedAtom> entries = {{atom("a"), "a"}, {atom("b new"), "b"}};
  auto out = remember_replacing_keyed_batch(*engine_, "plain", entries);
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_TRUE((*out)[0].inserted && (*out)[1].inserted);
  EXPECT_EQ((*out)[1].id, (*out)[0].id + 1);
  EXPECT_FALSE(fetchable("plain", b_old.id));
  // Here the unknown region wins over the empty key, the opposite of remember_if_absent_keyed,
  // which complains about the key first.
  EXPECT_EQ(error_text(remember_replacing_keyed(*engine_, "nowhere", atom("x"), "")),
            MemError::region_not_found("nowhere").text());
}

TEST_F(KeyedDb, ReplacingRefusesAnAtomHeldByACallback) {
  auto held = remember_replacing_keyed(*engine_, "sealed", atom("held"), "k").value();
  // The pin has to live to the end of the test, because the final replay is meant to run while the
  // atom is still held.
  auto pin = core_->pin_atoms({held.id});
  // Read before the refused write and compared after it, to show that the refusal used up no atom
  // id.
  const std::int64_t next = meta("next_atom_id");
  EXPECT_EQ(error_text(remember_replacing_keyed(*engine_, "sealed", atom("new"), "k")),
            fmt::format("memory atom {} is in use by an external callback", held.id));
  EXPECT_EQ(meta("next_atom_id"), next);
  EXPECT_EQ(text_of("sealed", held.id), "held");
  // An identical replay is fine while it is held.
  EXPECT_EQ(remember_replacing_keyed(*engine_, "sealed", atom("held"), "k").value(), (RememberOutcome{held.id, false}));
}

TEST_F(KeyedDb, FailedKeyErasureAfterCommitIsReportedAndTheRetryReplays) {
  // How many store operations one sealed insertion takes: the erasure comes after them.
  int ops = 0;
  database::store_io::set_fault_hook([&](database::store_io::StoreOp) {
    ++ops;
    return database::store_io::Fault::None;
  });
  remember_ok("sealed", atom("measure"));
  const int allocation_ops = ops;
  // Removed before "v1" is written, so `ops` covers the one measured insertion alone.
  database::store_io::set_fault_hook({});

  auto old = remember_replacing_keyed(*engine_, "sealed", atom("v1"), "k").value();
  int seen = 0;
  database::store_io::set_fault_hook([&](database::store_io::StoreOp) {
    // Lets the first allocation_ops operations through and fails every later one before it is
    // carried out. If an insertion took 4, calls 0 to 3 would pass and call 4, the first of the
    // erasure, would fail. This holds only while inserting "v2" takes as many operations as the
    // measured atom did.
    return seen++ >= allocation_ops ? database::store_io::Fault::FailBefore : database::store_io::Fault::None;
  });
  auto failed = remember_replacing_keyed(*engine_, "sealed", atom("v2"), "k");
  // Cleared before the assertions: a failing ASSERT leaves the function at once, and the hook
  // refers to the local `seen`.
  database::store_io::set_fault_hook({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), MemError::Kind::Database);
  EXPECT_FALSE(fetchable("sealed", old.id));  // committed: the old row is gone
  // The failed call had already committed the new atom and its binding, so the same request now
  // finds itself bound and returns that atom instead of writing another.
  auto retry = remember_replacing_keyed(*engine_, "sealed", atom("v2"), "k");
  ASSERT_TRUE(retry) << error_text(retry);
  EXPECT_FALSE(retry->inserted);
  EXPECT_EQ(text_of("sealed", retry->id), "v2");
}

TEST_F(KeyedDb, ConcurrentWritersOfOneKeyLeaveOneOccupant) {
  constexpr int kThreads = 8;
  // Both rounds use the same two keys, and the sealed round must still count its own single
  // insertion: a key is bound per region.
  for (const char* region : {"plain", "sealed"}) {
    // Prefilled with an error so that a slot no thread filled fails the check below. Each thread
    // writes only to its own index, so the vectors need no lock, and they are read after the join.
    std::vector<MemResult<RememberOutcome>> same(kThreads, mem_fail(MemError::invalid("not run")));
    std::vector<MemResult<RememberOutcome>> replacing(kThreads, mem_fail(MemError::invalid("not run")));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        same[t] = remember_if_absent_keyed(*engine_, region, atom("one request"), {}, nullptr, "same");
        replacing[t] = remember_replacing_keyed(*engine_, region, atom(fmt::format("writer {}", t)), "replaced");
      });
    for (auto& th : threads) th.join();
    int inserted = 0;
    for (const auto& r : same) {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(r->id, same[0]->id);
      inserted += r->inserted;
    }
    EXPECT_EQ(inserted, 1) << region;
    // Every replacing writer inserted; only the last one's atom is left.
    int live = 0;
    // The texts differ per thread, so no replacing call can be a replay and all 8 must insert.
    // Each later one retires the atom before it, which leaves 7 unreadable and 1 live.
    for (const auto& r : replacing) {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_TRUE(r->inserted);
      live += fetchable(region, r->id);
    }
    EXPECT_EQ(live, 1) << region;
  }
  EXPECT_EQ(orphan_live_slots(), 0);
}

}  // namespace
}  // namespace quorvel::mem
