/*
 * Pins how an audit check is encoded, hashed, stored as JSON and verified as part of a chain. A
 * check is stamped with the previous record's hash and its own digest, turned into a payload,
 * decoded again and finally verified together with the state of the goal and self-model atoms it
 * refers to. The tests start from one example check, whose bytes, digest and JSON text are written
 * out as literals. A change to the encoding therefore fails here, and it would also stop records
 * hashed earlier from verifying.
 */
#include "ai/audit_record.h"

#include <gtest/gtest.h>

#include "ai/json_test_util.h"
#include "llm/completion.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

// The literal bytes and digest below are worked out from these values, so a change here means new
// literals there. Both hashes are left empty, as for the first check of a chain.
CoInstantiationCheck example_check() {
  CoInstantiationCheck c;
  c.version = 1;
  c.action_id = "abc";
  c.goal_ref = 7;
  c.self_model_ref = 9;
  c.has_provenance = true;
  c.constraints_satisfied = true;
  c.verdict = CheckVerdict::Pass;
  c.drift_count = 0;
  c.drift_bound = 3;
  c.timestamp_micros = 1000;
  return c;
}

TEST(CheckRecord, EncodingExampleAndDigest) {
  std::vector<std::uint8_t> bytes = encode_check_record(example_check());
  // 55 bytes are always there and the three of "abc" are added: 4 for the version, 8 + 3 for the
  // action id, 16 for the two references, 3 for the flags and verdict, 8 for the drift numbers, 8
  // for the timestamp and 8 for the length of the previous hash.
  ASSERT_EQ(bytes.size(), 58u);
  // Integers are stored with the low byte first: the timestamp 1000 is 0x3e8 and appears as e803.
  // The last eight zero bytes are the length of the empty previous hash.
  EXPECT_EQ(llm::lower_hex(bytes.data(), bytes.size()),
            "01000000"
            "0300000000000000"
            "616263"
            "0700000000000000"
            "0900000000000000"
            "01"
            "01"
            "00"
            "00000000"
            "03000000"
            "e803000000000000"
            "0000000000000000");
  // From an independent BLAKE3 implementation over the 58 bytes.
  EXPECT_EQ(check_record_digest(example_check()), "b15516fda486de89a8c6a4a5a713125328dc6c0b4c5cd35db4da6e3c37444983");
}

TEST(CheckRecord, EveryFieldButThisHashIsEncoded) {
  CoInstantiationCheck base = example_check();
  // A filled previous hash gives the edits below something to change and to shorten.
  base.prev_hash = std::string(64, 'a');
  EXPECT_EQ(encode_check_record(base).size(), 55u + 3 + 64);
  // Each edit must change the digest by itself. A field left out of the encoding could be altered
  // later without the chain noticing.
  std::vector<void (*)(CoInstantiationCheck&)> edits = {
      [](CoInstantiationCheck& c) { c.version = 2; },
      [](CoInstantiationCheck& c) { c.action_id = "abd"; },
      [](CoInstantiationCheck& c) { c.goal_ref = 8; },
      [](CoInstantiationCheck& c) { c.self_model_ref = 8; },
      [](CoInstantiationCheck& c) { c.has_provenance = false; },
      [](CoInstantiationCheck& c) { c.constraints_satisfied = false; },
      [](CoInstantiationCheck& c) { c.verdict = CheckVerdict::Drift; },
      [](CoInstantiationCheck& c) { c.drift_count = 1; },
      [](CoInstantiationCheck& c) { c.drift_bound = 4; },
      [](CoInstantiationCheck& c) { c.timestamp_micros = 1001; },
      [](CoInstantiationCheck& c) { c.prev_hash.back() = 'b'; },
      // Length prefixes keep a byte moved between the two texts apart.
      [](CoInstantiationCheck& c) {
        // The total stays at 122 bytes, but the length prefixes change from 3 and 64 to 4 and 63.
        c.action_id = "abca";
        c.prev_hash.pop_back();
      },
  };
  std::string digest = check_record_digest(base);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    CoInstantiationCheck c = base;
    edits[i](c);
    EXPECT_NE(check_record_digest(c), digest) << "edit " << i;
  }
  CoInstantiationCheck c = base;
  // A digest can't be part of its own input, so this field has to stay out of the encoding.
  c.this_hash = "anything";
  EXPECT_EQ(check_record_digest(c), digest);
}

TEST(CheckRecord, DerivedVerdicts) {
  struct Case {
    bool provenance, constraints;
    std::uint32_t drift, bound;
    CheckVerdict verdict;
  };
  // Drift equal to the bound still passes, 3 of 3, and only 4 of 3 is too much. Missing provenance
  // or a broken constraint outranks drift, as the last case shows with 9 of 3.
  const Case cases[] = {
      {true, true, 3, 3, CheckVerdict::Pass},       {true, true, 4, 3, CheckVerdict::Drift},
      {false, true, 0, 3, CheckVerdict::Violation}, {true, false, 0, 3, CheckVerdict::Violation},
      {false, false, 9, 3, CheckVerdict::Violation},
  };
  for (const Case& c : cases)
    EXPECT_EQ(derive_check_verdict(c.provenance, c.constraints, c.drift, c.bound), c.verdict);
  EXPECT_EQ(audit_atom_confidence(CheckVerdict::Pass), 1.0f);
  EXPECT_EQ(audit_atom_confidence(CheckVerdict::Drift), 0.0f);
  EXPECT_EQ(audit_atom_confidence(CheckVerdict::Violation), 0.0f);
}

TEST(CheckRecord, StampChainsAndPayloadRoundTrips) {
  CoInstantiationCheck c = example_check();
  // A wrong version set on purpose: stamping has to replace it with 1.
  c.version = 9;
  // With an empty previous hash and the example's own timestamp, stamping must arrive at the
  // digest pinned above.
  stamp_check(c, "", 1000);
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.this_hash, "b15516fda486de89a8c6a4a5a713125328dc6c0b4c5cd35db4da6e3c37444983");

  sql::JsonValue payload = encode_audit_payload(c);
  // The members come out in alphabetical order, which makes the text comparable as a whole.
  EXPECT_EQ(sql::render_json_text(payload),
            R"({"action_id":"abc","constraints_satisfied":true,"drift_bound":3,"drift_count":0,"goal_ref":7,)"
            R"("has_provenance":true,"prev_hash":"","self_model_ref":9,"this_hash":")" +
                c.this_hash + R"(","timestamp_micros":1000,"verdict":"pass","version":1})");
  GraphResult<CoInstantiationCheck> back = decode_audit_payload(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(AuditPayload, DecodeFallbacksAndErrors) {
  struct Case {
    std::string_view payload;
    std::string_view error;  // empty: decodes
  };
  // The action id, both references and the verdict are required, and the first case has nothing
  // else. A value of the wrong type is reported like a missing one, and verdict names are
  // case-sensitive.
  const Case cases[] = {
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"drift"})", ""},
      {R"({"goal_ref":1,"self_model_ref":2,"verdict":"pass"})", "malformed audit payload: missing string 'action_id'"},
      {R"({"action_id":5,"goal_ref":1,"self_model_ref":2,"verdict":"pass"})",
       "malformed audit payload: missing string 'action_id'"},
      {R"({"action_id":"a","self_model_ref":2,"verdict":"pass"})",
       "malformed audit payload: missing integer 'goal_ref'"},
      {R"({"action_id":"a","goal_ref":-1,"self_model_ref":2,"verdict":"pass"})",
       "malformed audit payload: missing integer 'goal_ref'"},
      {R"({"action_id":"a","goal_ref":1.5,"self_model_ref":2,"verdict":"pass"})",
       "malformed audit payload: missing integer 'goal_ref'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":"2","verdict":"pass"})",
       "malformed audit payload: missing integer 'self_model_ref'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2})", "malformed audit payload: missing string 'verdict'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"maybe"})",
       "malformed audit payload: unknown verdict 'maybe'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"Pass"})",
       "malformed audit payload: unknown verdict 'Pass'"},
      {R"([1,2])", "malformed audit payload: missing string 'action_id'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    GraphResult<CoInstantiationCheck> r = decode_audit_payload(parse(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), BeliefGraphError::Kind::MalformedPayload);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }

  // Lenient members fall back: version 0, false flags, zero counts, empty hashes.
  GraphResult<CoInstantiationCheck> r = decode_audit_payload(
      parse(R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"violation","version":"1",)"
            R"("has_provenance":1,"constraints_satisfied":null,"drift_count":-3,"drift_bound":4294967296,)"
            R"("timestamp_micros":1e3,"prev_hash":7,"this_hash":null})"));
  // Optional members of the wrong type or range don't fail the decoding. The number 1 is not taken
  // as true and 1e3 is not taken as an integer, so a damaged flag can only turn out as false.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 0u);
  EXPECT_FALSE(r->has_provenance);
  EXPECT_FALSE(r->constraints_satisfied);
  EXPECT_EQ(r->verdict, CheckVerdict::Violation);
  EXPECT_EQ(r->drift_count, 0u);
  EXPECT_EQ(r->drift_bound, 0u);
  EXPECT_EQ(r->timestamp_micros, 0u);
  EXPECT_EQ(r->prev_hash, "");
  EXPECT_EQ(r->this_hash, "");
  EXPECT_EQ(r->goal_ref, 1u);
  EXPECT_EQ(r->self_model_ref, 2u);
}

// A valid chain of `n` records over goal 1 and self-model 2, atom ids 100, 101, ...
std::vector<AuditRecord> chain(int n) {
  std::vector<AuditRecord> records;
  std::string prev;
  for (int i = 0; i < n; ++i) {
    CoInstantiationCheck c = example_check();
    c.action_id = "step" + std::to_string(i);
    c.goal_ref = 1;
    c.self_model_ref = 2;
    // Stamping comes after the other fields are set, because the digest covers them. The previous
    // hash is then moved on for the next round.
    stamp_check(c, prev, 5000 + i);
    prev = c.this_hash;
    records.push_back(AuditRecord{static_cast<std::uint64_t>(100 + i), true, c});
  }
  return records;
}

// The states for the goal and self-model that chain() refers to. An id without an entry is
// reported as missing.
const AnchorStates kGoodAnchors = {{1, AnchorState::Immutable}, {2, AnchorState::Immutable}};

TEST(AuditChain, ValidAndEmptyChains) {
  // An empty trail has nothing to contradict it and is valid.
  ChainReport empty = verify_audit_records({}, {});
  EXPECT_TRUE(empty.valid);
  EXPECT_EQ(empty.total_checks, 0u);

  std::vector<AuditRecord> records = chain(3);
  EXPECT_EQ(records[0].check.prev_hash, "");
  EXPECT_EQ(records[1].check.prev_hash, records[0].check.this_hash);
  ChainReport r = verify_audit_records(records, kGoodAnchors);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.total_checks, 3u);
  EXPECT_TRUE(r.breaches.empty());
  // The three records share the same two atoms, and each id is listed once.
  EXPECT_EQ(audit_anchor_ids(records), (std::vector<std::uint64_t>{1, 2}));
}

// Damages a valid chain of three in one way per case and compares the full list of breaches,
// including their order.
TEST(AuditChain, EveryBreachReasonInItsPlace) {
  using Breaches = std::vector<std::pair<std::uint64_t, std::string>>;
  struct Case {
    const char* name;
    void (*edit)(std::vector<AuditRecord>&, AnchorStates&);
    Breaches expected;
  };
  const Case cases[] = {
      {"altered timestamp", [](std::vector<AuditRecord>& r, AnchorStates&) { r[1].check.timestamp_micros += 1; },
       {{101, "this_hash does not match recomputed hash"}}},
      {"altered record restamped breaks the next link",
       [](std::vector<AuditRecord>& r, AnchorStates&) {
         // The restamped record agrees with itself again, but record 102 still holds the old hash,
         // so the break shows up one record later.
         r[1].check.timestamp_micros += 1;
         r[1].check.this_hash = check_record_digest(r[1].check);
       },
       {{102, "prev_hash does not link to predecessor"}}},
      {"removed record", [](std::vector<AuditRecord>& r, AnchorStates&) { r.erase(r.begin() + 1); },
       {{102, "prev_hash does not link to predecessor"}}},
      {"first record with a previous hash",
       [](std::vector<AuditRecord>& r, AnchorStates&) {
         // All three records are restamped in order, which keeps the later links intact. What
         // remains is that a first record must have an empty previous hash.
         r[0].check.prev_hash = "x";
         r[0].check.this_hash = check_record_digest(r[0].check);
         r[1].check.prev_hash = r[0].check.this_hash;
         r[1].check.this_hash = check_record_digest(r[1].check);
         r[2].check.prev_hash = r[1].check.this_hash;
         r[2].check.this_hash = check_record_digest(r[2].check);
       },
       {{100, "prev_hash does not link to predecessor"}}},
      {"mutable audit atom", [](std::vector<AuditRecord>& r, AnchorStates&) { r[2].immutable = false; },
       {{102, "audit atom is not immutable"}}},
      {"goal forgotten", [](std::vector<AuditRecord>&, AnchorStates& a) { a.erase(1); },
       {{100, "goal anchor 1 is missing"}, {101, "goal anchor 1 is missing"}, {102, "goal anchor 1 is missing"}}},
      {"self-model mutable", [](std::vector<AuditRecord>&, AnchorStates& a) { a[2] = AnchorState::Mutable; },
       {{100, "self-model anchor 2 is mutable"},
        {101, "self-model anchor 2 is mutable"},
        {102, "self-model anchor 2 is mutable"}}},
      {"anchor and immutability breaches come before chain breaches",
       [](std::vector<AuditRecord>& r, AnchorStates& a) {
         // The altered timestamp belongs to the first record, yet its breach is listed last: all
         // records are checked for immutability and anchors before the hashes are compared.
         r[0].check.timestamp_micros = 1;
         r[2].immutable = false;
         a[1] = AnchorState::Mutable;
         a[2] = AnchorState::Missing;
       },
       {{100, "goal anchor 1 is mutable"},
        {100, "self-model anchor 2 is missing"},
        {101, "goal anchor 1 is mutable"},
        {101, "self-model anchor 2 is missing"},
        {102, "audit atom is not immutable"},
        {102, "goal anchor 1 is mutable"},
        {102, "self-model anchor 2 is missing"},
        {100, "this_hash does not match recomputed hash"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own fresh copy, so the edits can't add up.
    std::vector<AuditRecord> records = chain(3);
    AnchorStates anchors = kGoodAnchors;
    c.edit(records, anchors);
    ChainReport r = verify_audit_records(records, anchors);
    EXPECT_FALSE(r.valid);
    // The count follows the records passed in, so the case with a removed record expects 2 and not
    // 3.
    EXPECT_EQ(r.total_checks, records.size());
    EXPECT_EQ(r.breaches, c.expected);
  }
}

TEST(AuditChain, AnchorIdsInRecordOrderGoalFirst) {
  std::vector<AuditRecord> records = chain(3);
  records[0].check.goal_ref = 5;
  records[0].check.self_model_ref = 3;
  records[1].check.goal_ref = 3;
  records[1].check.self_model_ref = 8;
  records[2].check.goal_ref = 5;
  records[2].check.self_model_ref = 5;
  // The first record gives 5 and 3. The second repeats 3 and adds 8, and the third brings nothing
  // new, so the order is that of first appearance and not of size.
  EXPECT_EQ(audit_anchor_ids(records), (std::vector<std::uint64_t>{5, 3, 8}));
}

}  // namespace
}  // namespace quorvel::ai
