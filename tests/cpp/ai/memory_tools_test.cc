/*
 * Checks the parts of the memory tools that work without an engine: reading arguments, refusing
 * reserved kinds, grouping provenance edges, rendering a hit and describing the tools. Requests
 * start as JSON text, pass through parse, and end as an argument struct or as an error whose full
 * text is compared. Several requests hold more than one fault, which pins down the one reported
 * first. Output is compared as rendered text, so member order and the spelling of numbers count as
 * behaviour. The tests share no state and can run in any order.
 */
#include "ai/memory_tools.h"

#include <gtest/gtest.h>

#include "ai/json_test_util.h"
#include "mem/erase/verify.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

using sql::JsonValue;

// Success becomes "<ok>", which equals none of the expected messages, so a request that is wrongly
// accepted shows up as a plain text mismatch.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

TEST(MemRecallArgs, DefaultsAndValues) {
  auto d = read_mem_recall_args(parse(R"({"query":"q"})")).value();
  EXPECT_EQ(d.query, "q");
  EXPECT_EQ(d.k, 5u);
  EXPECT_TRUE(d.kinds.empty());
  // An absent payload_filter is unset, which differs from the empty object given below: that one
  // is kept as an object.
  EXPECT_FALSE(d.payload_filter || d.provenance || d.attest);
  EXPECT_EQ(d.graph_depth, 0u);

  auto v = read_mem_recall_args(parse(
                                    R"({"query":"q","k":3,"kinds":["goal"],"payload_filter":{},"graph_depth":1,)"
                                    R"("graph_edge_kinds":["causes","similar_to"],"provenance":true,"attest":true})"))
               .value();
  EXPECT_EQ(v.k, 3u);
  EXPECT_EQ(v.kinds, std::vector<std::string>{"goal"});
  EXPECT_EQ(v.payload_filter, JsonValue::object());
  EXPECT_EQ(v.graph_edge_kinds, (std::vector<std::string>{"causes", "similar_to"}));
  EXPECT_TRUE(v.provenance && v.attest);
  // A depth of 0 never reads the edge kinds.
  EXPECT_TRUE(read_mem_recall_args(parse(R"({"query":"q","graph_depth":0,"graph_edge_kinds":["bogus"]})")));
  // Leaving out the edge kinds at a depth above 0 is no error. The list stays empty, which the
  // tool's schema describes as meaning all kinds.
  EXPECT_TRUE(read_mem_recall_args(parse(R"({"query":"q","graph_depth":1})")).value().graph_edge_kinds.empty());
}

TEST(MemRecallArgs, FirstBadArgumentInReadingOrder) {
  struct Case {
    std::string_view args;
    std::string_view text;
  };
  // Rows with two faults fix the reading order: kinds, then graph_depth, provenance,
  // payload_filter and graph_edge_kinds. With "provenance":1 and "payload_filter":null, for
  // example, only provenance is reported. An explicit null is a wrong type, not an absent
  // argument, and 5.0 is not an integer despite its whole value. In the list "causes", "bogus",
  // "x", the first unknown name is the one quoted.
  const Case cases[] = {
      {"null", "bad arguments for mem_recall: missing string 'query'"},
      {R"({"query":"q","k":null})", "bad arguments for mem_recall: 'k' must be an integer"},
      {R"({"query":"q","k":5.0})", "bad arguments for mem_recall: 'k' must be an integer"},
      {R"({"query":"q","k":-1})", "bad arguments for mem_recall: 'k' must be an integer"},
      {R"({"query":"q","kinds":["a",3],"graph_depth":"x"})", "bad arguments for mem_recall: 'kinds' must be an array of strings"},
      {R"({"query":"q","graph_depth":"x","provenance":1})", "bad arguments for mem_recall: 'graph_depth' must be an integer"},
      {R"({"query":"q","provenance":1,"payload_filter":null})", "bad arguments for mem_recall: 'provenance' must be a boolean"},
      {R"({"query":"q","attest":"yes"})", "bad arguments for mem_recall: 'attest' must be a boolean"},
      {R"({"query":"q","payload_filter":null,"graph_depth":2,"graph_edge_kinds":["x"]})",
       "bad arguments for mem_recall: 'payload_filter' must be an object"},
      {R"({"query":"q","payload_filter":[]})", "bad arguments for mem_recall: 'payload_filter' must be an object"},
      {R"({"query":"q","graph_depth":2,"graph_edge_kinds":["causes","bogus","x"]})",
       "bad arguments for mem_recall: unknown edge kind 'bogus'"},
      {R"({"query":"q","graph_depth":2,"graph_edge_kinds":"causes"})",
       "bad arguments for mem_recall: 'graph_edge_kinds' must be an array of strings"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_mem_recall_args(parse(c.args))), c.text) << c.args;
}

TEST(MemRememberArgs, DefaultsValuesAndErrors) {
  // A kind that is not a string falls back to "fact" without an error, unlike the numeric and
  // boolean arguments, whose wrong types are refused in the table below.
  auto d = read_mem_remember_args(parse(R"({"text":"t","kind":7})")).value();
  EXPECT_EQ(d.kind, "fact");
  EXPECT_TRUE(d.payload.is_null());
  EXPECT_EQ(d.importance, 0.0f);
  EXPECT_EQ(d.confidence, 1.0f);
  EXPECT_FALSE(d.created_at || d.expires_at || d.immutable);

  // The reader checks types, not ranges: an importance of -2.5 and a confidence of 7 come through
  // as given. Refusing such a confidence is left to the engine.
  auto v = read_mem_remember_args(parse(R"({"text":"t","kind":"note","payload":{"a":[1]},"importance":-2.5,)"
                                        R"("confidence":7,"created_at":-5,"expires_at":1,"immutable":true})"))
               .value();
  EXPECT_EQ(v.kind, "note");
  EXPECT_EQ(v.payload, parse(R"({"a":[1]})"));
  EXPECT_EQ(v.importance, -2.5f);
  EXPECT_EQ(v.confidence, 7.0f);
  EXPECT_EQ(v.created_at, -5);
  EXPECT_EQ(v.expires_at, 1);
  EXPECT_TRUE(v.immutable);

  struct Case {
    std::string_view args;
    std::string_view text;
  };
  // The first row has a reserved kind as well as no text, and the missing text is reported, so
  // text is checked before kind.
  const Case cases[] = {
      {R"({"kind":"goal"})", "bad arguments for mem_remember: missing string 'text'"},
      {R"({"text":"t","importance":"1"})", "bad arguments for mem_remember: 'importance' must be a number"},
      {R"({"text":"t","confidence":null})", "bad arguments for mem_remember: 'confidence' must be a number"},
      {R"({"text":"t","created_at":1.0})", "bad arguments for mem_remember: 'created_at' must be an integer"},
      {R"({"text":"t","expires_at":"1"})", "bad arguments for mem_remember: 'expires_at' must be an integer"},
      {R"({"text":"t","immutable":"true"})", "bad arguments for mem_remember: 'immutable' must be a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_mem_remember_args(parse(c.args))), c.text) << c.args;
}

TEST(MemRememberArgs, ReservedKindsAreRefused) {
  // The last two spellings show that the check ignores letter case.
  for (std::string_view kind : {"goal", "task", "goal_status", "candidate", "verified_construction", "verified_lemma",
                                "audit", "self_model", "llm_trace", "prompt", "GOAL", "Llm_Trace"}) {
    // The bad importance is there on purpose: the expected message names the kind, so the kind
    // must be refused before importance is read.
    const std::string args = R"({"text":"t","importance":"bad","kind":")" + std::string(kind) + "\"}";
    EXPECT_EQ(error_of(read_mem_remember_args(parse(args))),
              "bad arguments for mem_remember: kind '" + std::string(kind) + "' is reserved for the agent's own records")
        << kind;
  }
  // Only whole names are reserved. "goals" merely begins with one, and the trailing space in "task
  // " is not trimmed away.
  for (std::string_view kind : {"fact", "evidence", "reflection", "hypothesis", "goals", "task "})
    EXPECT_FALSE(is_reserved_atom_kind(kind)) << kind;
}

TEST(Provenance, GroupsBySourceAndStopsPastTheLimit) {
  const std::vector<AtomId> hits = {7, 3, 9};
  // The result runs parallel to hits, not to the edges. Hit 7 comes first and gets {5}, hit 3 gets
  // {1, 2} in edge order, and hit 9 has no edge but keeps an empty group. The edge from 8 is
  // dropped because 8 is not a hit.
  auto groups = group_provenance(hits, {{3, 1}, {3, 2}, {7, 5}, {8, 4}}).value();
  EXPECT_EQ(groups, (std::vector<std::vector<AtomId>>{{5}, {1, 2}, {}}));
  EXPECT_TRUE(group_provenance({}, {}).value().empty());

  std::vector<std::pair<AtomId, AtomId>> edges;
  // Exactly 10,000 edges, all from hit 7, must still pass, so the limit is inclusive.
  for (AtomId i = 0; i < 10'000; ++i) edges.emplace_back(7, 100 + i);
  auto full = group_provenance(hits, edges);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0].size(), 10'000u);
  // The extra edge belongs to hit 9, which had none. It fails all the same, so the limit applies
  // to the total over all hits and not to each one.
  edges.emplace_back(9, 1);
  EXPECT_EQ(error_of(group_provenance(hits, edges)),
            "tool mem_recall failed: provenance exceeds the 10000-edge response limit");
}

TEST(RecalledAtomJson, MemberOrderAndNumbers) {
  mem::AtomHit hit;
  hit.id = 42;
  hit.kind = "fact";
  hit.text = "t";
  // The float must print as 0.1. Widening it to double first and printing that in full would give
  // 0.10000000149011612.
  hit.importance = 0.1f;
  hit.confidence = 0.3f;  // never shown
  hit.expires_at = 9;     // never shown
  hit.relevance = 0.75f;
  hit.created_at = -5;
  hit.immutable = true;
  // The payload is given with b before a and is expected back with a first, as members are
  // rendered in sorted order at every level.
  hit.payload = parse(R"({"b":1,"a":2})");
  // Null pointers for the sources and the attestation leave those members out, whereas the unset
  // distance and graph_depth are still written, as null.
  EXPECT_EQ(sql::render_json_text(recalled_atom_json(hit, nullptr, nullptr)),
            R"({"created_at":-5,"distance":null,"graph_depth":null,"id":42,"immutable":true,"importance":0.1,)"
            R"("kind":"fact","payload":{"a":2,"b":1},"relevance":0.75,"text":"t"})");
  mem::AtomHit expanded;
  expanded.id = 5;
  expanded.kind = "evidence";
  expanded.text = "e";
  // JSON has no way to write infinity, so the importance is expected as null.
  expanded.importance = std::numeric_limits<float>::infinity();
  expanded.distance = 0.5f;
  expanded.graph_depth = 2;
  const std::vector<AtomId> derived = {1, 2};
  mem::AtomAttestation att;
  att.atom_id = 5;
  att.verdict = mem::AttestationVerdict::KeyErased;
  // Only the slot is set. The generation must render as null by itself, so the two key members do
  // not depend on each other.
  att.key_slot = 3;
  EXPECT_EQ(sql::render_json_text(recalled_atom_json(expanded, &derived, &att)),
            R"({"attestation":{"aad_bound":false,"atom_id":5,"key_gen":null,"key_slot":3,"verdict":"key_erased"},)"
            R"("created_at":0,"derived_from":[1,2],"distance":0.5,"graph_depth":2,"id":5,"immutable":false,)"
            R"("importance":null,"kind":"evidence","payload":null,"relevance":null,"text":"e"})");
}

TEST(MemToolSpecs, NamesAndSchemas) {
  const llm::ToolSpec recall = mem_recall_spec();
  EXPECT_EQ(recall.name, "mem_recall");
  const std::string schema = sql::render_json_text(recall.input_schema);
  EXPECT_TRUE(schema.starts_with(R"({"additionalProperties":false,"properties":{"attest":{"description":"include )"
                                 R"(integrity verdicts from sealed memory","type":"boolean"},)"))
      << schema;
  // The enum is compared as a whole and in order, so adding, renaming or moving an edge kind in
  // the schema means changing this text too.
  EXPECT_NE(schema.find(R"("graph_edge_kinds":{"description":"edge kinds to follow when graph_depth > 0; empty means )"
                        R"(all","items":{"enum":["causes","contradicts","refines","precedes","supersedes",)"
                        R"("derived_from","depends_on","similar_to"],"type":"string"},"type":"array"})"),
            std::string::npos)
      << schema;
  EXPECT_TRUE(schema.ends_with(R"("required":["query"],"type":"object"})")) << schema;
  const llm::ToolSpec remember = mem_remember_spec();
  EXPECT_EQ(remember.description,
            "Store a memory atom for later recall, with optional payload, ranking metadata, TTL, and immutability.");
  // The payload schema has a description but no type, so it admits any JSON value and not just
  // objects.
  EXPECT_NE(sql::render_json_text(remember.input_schema)
                .find(R"("payload":{"description":"arbitrary JSON stored with the atom"})"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::ai
