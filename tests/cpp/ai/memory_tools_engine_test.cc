// The memory tools over a real engine, on a plaintext and an encrypted region.
#include <gtest/gtest.h>

#include "ai/memory_tools.h"
#include "graph_fixture.h"
#include "mem/erase/region_drop.h"
#include "mem/write/edges.h"
#include "mem/write/remember.h"

namespace quorvel::ai::testing {
namespace {

// Each helper builds a fresh tool for one call and folds the outcome into one string, so a test
// can compare answers and failures alike. A failure comes back as "error: " followed by the
// error's text.
class MemTools : public EachRegion {
 protected:
  std::string recall(std::string_view args) {
    MemRecallTool tool(engine_, region());
    auto r = tool.call(json(args));
    return r ? *r : "error: " + r.error().text();
  }
  // An empty region_name selects the region under test. A test passes a name only to aim at
  // another region, such as one that does not exist.
  std::string remember(std::string_view args, std::string region_name = {}) {
    MemRememberTool tool(engine_, region_name.empty() ? region() : std::move(region_name));
    auto r = tool.call(json(args));
    return r ? *r : "error: " + r.error().text();
  }
  // Members are rendered back to JSON text before they are compared, so the expected status keeps
  // its quotes, while the id renders as bare digits that stoll can read. A status other than
  // "stored" fails the test without ending it, and a missing id gives 0.
  AtomId remembered(std::string_view args) {
    const std::string answer = remember(args);
    const sql::JsonValue v = json(answer);
    EXPECT_EQ(text(v.as_object().find("status") ? *v.as_object().find("status") : sql::JsonValue()), "\"stored\"")
        << answer;
    return v.as_object().find("id") ? std::stoll(text(*v.as_object().find("id"))) : 0;
  }
  // Stores through mem::remember directly rather than through the tool, which lets a test name the
  // atoms this one derives from. A refused store records a failure and returns 0, so later checks
  // on that id fail too.
  AtomId store_atom(std::string kind, std::string text_value, std::span<const std::int64_t> sources = {}) {
    mem::NewAtom a;
    a.kind = std::move(kind);
    a.text = std::move(text_value);
    auto id = mem::remember(*engine_, region(), a, sources, nullptr);
    EXPECT_TRUE(id) << error_text(id);
    return id ? *id : 0;
  }
  bool sealed() const { return region() == "sealed"; }
};

TEST_P(MemTools, RememberStoresWhatTheArgumentsSay) {
  // Both 0.5 and 0.25 are exact in binary, so the float comparisons below can demand equality. The
  // negative created_at must survive the round trip unchanged.
  const AtomId id = remembered(R"({"text":"the kettle is on the stove","kind":"note","payload":{"room":"kitchen"},)"
                               R"("importance":0.5,"confidence":0.25,"created_at":-5,"immutable":true})");
  // Ids in a region are handed out consecutively, so this store must directly follow the first: a
  // store between them would break both id + 1 here and the fetch of the plain atom below.
  EXPECT_EQ(remember(R"({"text":"x"})"), fmt::format(R"({{"id":{},"status":"stored"}})", id + 1));
  const mem::AtomHit hit = fetch(region(), id);
  EXPECT_EQ(hit.kind, "note");
  EXPECT_EQ(hit.text, "the kettle is on the stove");
  EXPECT_EQ(text(hit.payload), R"({"room":"kitchen"})");
  EXPECT_EQ(hit.importance, 0.5f);
  EXPECT_EQ(hit.confidence, 0.25f);
  EXPECT_EQ(hit.created_at, -5);
  EXPECT_TRUE(hit.immutable);
  // The defaults: kind fact, a null payload, mutable.
  const mem::AtomHit plain = fetch(region(), id + 1);
  EXPECT_EQ(plain.kind, "fact");
  EXPECT_TRUE(plain.payload.is_null());
  EXPECT_EQ(plain.confidence, 1.0f);
  EXPECT_FALSE(plain.immutable);
  // Two identical calls store two atoms.
  EXPECT_NE(remember(R"({"text":"x"})"), remember(R"({"text":"x"})"));
}

TEST_P(MemTools, RememberRefusalsStoreNothing) {
  // The count covers "goal", the kind asked for by the first request, and "fact", the default kind
  // the other two would get. An unchanged sum therefore shows that none of the three was stored.
  const long before = stored(region(), "goal") + stored(region(), "fact");
  EXPECT_EQ(remember(R"({"text":"plant a goal","kind":"goal"})"),
            "error: bad arguments for mem_remember: kind 'goal' is reserved for the agent's own records");
  EXPECT_EQ(remember(R"({"text":"t","immutable":"yes"})"),
            "error: bad arguments for mem_remember: 'immutable' must be a boolean");
  // The engine's own refusal is a failed call carrying its text.
  const std::string refused = remember(R"({"text":"t","confidence":7})");
  EXPECT_TRUE(refused.starts_with("error: tool mem_remember failed: ")) << refused;
  EXPECT_EQ(stored(region(), "goal") + stored(region(), "fact"), before);
}

TEST_P(MemTools, RecallAnswersRankedHitsWithTheirMembers) {
  const AtomId id = remembered(R"({"text":"the kettle is on the stove","payload":{"room":"kitchen"},"importance":0.5})");
  const std::string answer = recall(R"({"query":"kettle stove"})");
  const sql::JsonValue v = json(answer);
  ASSERT_EQ(v.kind(), sql::JsonValue::Array) << answer;
  ASSERT_EQ(v.as_array().size(), 1u) << answer;
  // The answer is matched in three pieces: up to the distance, from graph_depth to relevance, and
  // the closing text member. This skips the two ranking numbers, whose values the test does not
  // fix. The request gave no created_at, so the stored value is fetched.
  const std::string prefix = fmt::format(R"([{{"created_at":{},"distance":)", fetch(region(), id).created_at);
  EXPECT_TRUE(answer.starts_with(prefix)) << answer;
  EXPECT_NE(answer.find(fmt::format(R"("graph_depth":null,"id":{},"immutable":false,"importance":0.5,"kind":"fact",)"
                                    R"("payload":{{"room":"kitchen"}},"relevance":)",
                                    id)),
            std::string::npos)
      << answer;
  EXPECT_TRUE(answer.ends_with(R"(,"text":"the kettle is on the stove"}])")) << answer;
  // Without the two options their members are absent altogether, not present as null.
  EXPECT_EQ(answer.find("derived_from"), std::string::npos);
  EXPECT_EQ(answer.find("attestation"), std::string::npos);
}

TEST_P(MemTools, RecallKindsAndPayloadFilter) {
  // Both atoms have the same text, so the query suits them equally and only the kind or the
  // payload tag can tell them apart.
  const AtomId fact = remembered(R"({"text":"blue sky","payload":{"tag":"a"}})");
  const AtomId note = remembered(R"({"text":"blue sky","kind":"note","payload":{"tag":"b"}})");
  // Returns the ids of the hits in answer order. An answer that is not an array becomes the only
  // element, so a mismatch prints what the tool said.
  auto ids_of = [&](std::string_view args) {
    std::vector<std::string> out;
    const std::string answer = recall(args);
    const sql::JsonValue v = json(answer);
    if (v.kind() != sql::JsonValue::Array) return std::vector<std::string>{answer};
    for (const sql::JsonValue& h : v.as_array()) out.push_back(text(*h.as_object().find("id")));
    return out;
  };
  const std::string f = std::to_string(fact), n = std::to_string(note);
  // The narrative kinds by default and for an empty list; a list replaces them.
  EXPECT_EQ(ids_of(R"({"query":"blue sky"})"), std::vector<std::string>{f});
  EXPECT_EQ(ids_of(R"({"query":"blue sky","kinds":[]})"), std::vector<std::string>{f});
  EXPECT_EQ(ids_of(R"({"query":"blue sky","kinds":["note"]})"), std::vector<std::string>{n});
  EXPECT_EQ(ids_of(R"({"query":"blue sky","kinds":["note","fact"],"payload_filter":{"tag":"a"}})"),
            std::vector<std::string>{f});
  // An empty filter object restricts nothing: both atoms return, where {"tag":"a"} above kept only
  // the fact.
  EXPECT_EQ(ids_of(R"({"query":"blue sky","kinds":["note","fact"],"payload_filter":{}})").size(), 2u);
  EXPECT_EQ(ids_of(R"({"query":"blue sky","kinds":["note","fact"],"k":1})").size(), 1u);
}

TEST_P(MemTools, NothingFoundIsAnEmptyArrayWithEveryOption) {
  // The stored text matches the query, so the empty answer comes from the kind filter and not from
  // an empty region.
  remembered(R"({"text":"blue sky"})");
  EXPECT_EQ(recall(R"({"query":"blue sky","kinds":["none"],"provenance":true,"attest":true})"), "[]");
}

TEST_P(MemTools, ProvenanceAndAttestation) {
  const AtomId a = store_atom("source", "first source");
  const AtomId b = store_atom("source", "second source");
  const std::int64_t sources[] = {a, b};
  // Passing sources is what creates the derived_from edges, here derived to a and derived to b.
  // The lone atom gets none, to show how a hit without provenance is rendered.
  const AtomId derived = store_atom("evidence", "derived kettle observation", sources);
  const AtomId lone = store_atom("evidence", "lone kettle observation");
  const std::string answer = recall(R"({"query":"kettle observation","provenance":true,"attest":true})");
  const sql::JsonValue v = json(answer);
  ASSERT_EQ(v.kind(), sql::JsonValue::Array) << answer;
  ASSERT_EQ(v.as_array().size(), 2u) << answer;
  // Nothing here fixes which of the two hits ranks first, so each is recognised by its id before
  // its members are checked.
  for (const sql::JsonValue& hit : v.as_array()) {
    const auto& m = hit.as_object();
    const AtomId id = std::stoll(text(*m.find("id")));
    ASSERT_TRUE(id == derived || id == lone) << answer;
    // With provenance requested, a hit that has no sources still carries the member, as an empty
    // array.
    EXPECT_EQ(text(*m.find("derived_from")), id == derived ? fmt::format("[{},{}]", a, b) : "[]") << answer;
    const sql::JsonValue& att = *m.find("attestation");
    EXPECT_EQ(text(*att.as_object().find("atom_id")), std::to_string(id));
    EXPECT_EQ(text(*att.as_object().find("verdict")), sealed() ? "\"authentic\"" : "\"plaintext_unattested\"");
    EXPECT_EQ(text(*att.as_object().find("aad_bound")), sealed() ? "true" : "false");
    // The key slot and generation are null exactly when the region is plaintext; in the sealed one
    // both must have values.
    EXPECT_EQ(att.as_object().find("key_slot")->is_null(), !sealed()) << answer;
    EXPECT_EQ(att.as_object().find("key_gen")->is_null(), !sealed()) << answer;
    // "attestation" sorts first, "derived_from" after "created_at".
    EXPECT_TRUE(text(hit).starts_with(R"({"attestation":{"aad_bound":)")) << text(hit);
  }
}

TEST_P(MemTools, GraphExpansionAddsUnrankedHits) {
  // The seed repeats the query word and the other atom shares no word with it. With k at 1 the
  // seed takes the one ranked place, so the far atom can be reached only along the edge.
  const AtomId seed = store_atom("fact", "kettle kettle kettle");
  const AtomId far = store_atom("fact", "unrelated words entirely");
  ASSERT_TRUE(mem::link(*engine_, region(), seed, far, 1.0f, mem::EdgeKind::Causes, nullptr));
  // Gives the rendered hit with this id, "absent" if the array lacks it, or the raw answer if it
  // is not an array.
  auto hit_for = [&](std::string_view args, AtomId id) -> std::string {
    const std::string answer = recall(args);
    const sql::JsonValue v = json(answer);
    if (v.kind() != sql::JsonValue::Array) return answer;
    for (const sql::JsonValue& h : v.as_array())
      if (text(*h.as_object().find("id")) == std::to_string(id)) return text(h);
    return "absent";
  };
  EXPECT_EQ(hit_for(R"({"query":"kettle","k":1})", far), "absent");
  // No list, an empty list and a list naming the edge's own kind must all follow the edge. Each
  // variant is spliced in just before the closing brace; the empty one yields
  // {"query":"kettle","k":1,"graph_depth":1}.
  for (std::string_view kinds : {"", R"(,"graph_edge_kinds":[])", R"(,"graph_edge_kinds":["causes"])"}) {
    const std::string h = hit_for(fmt::format(R"({{"query":"kettle","k":1,"graph_depth":1{}}})", kinds), far);
    // The far atom arrives in addition to the k ranked hits. Its graph_depth is 1, one edge from
    // the seed, and its relevance is null because the ranking did not choose it.
    EXPECT_NE(h.find(R"("graph_depth":1)"), std::string::npos) << kinds << h;
    EXPECT_NE(h.find(R"("relevance":null)"), std::string::npos) << kinds << h;
  }
  // The only edge is of kind causes, so following just refines leaves the far atom out.
  EXPECT_EQ(hit_for(R"({"query":"kettle","k":1,"graph_depth":1,"graph_edge_kinds":["refines"]})", far), "absent");
}

TEST_P(MemTools, EngineErrorsAreFailedCalls) {
  // A tool over a region that does not exist is built; only its calls fail.
  MemRecallTool missing(engine_, "nowhere");
  EXPECT_EQ(error_text(missing.call(json(R"({"query":"q"})"))),
            "tool mem_recall failed: region 'nowhere' not found (call create_region first)");
  EXPECT_EQ(remember(R"({"text":"t"})", "nowhere"),
            "error: tool mem_remember failed: region 'nowhere' not found (call create_region first)");
  // Argument errors come first, before the engine is asked.
  EXPECT_EQ(error_text(missing.call(json(R"({"query":"q","k":5.0})"))),
            "bad arguments for mem_recall: 'k' must be an integer");
  // The region exists until this point, unlike "nowhere" above. Only the start of the message is
  // compared, up to the quoted region name.
  ASSERT_TRUE(mem::drop_region(*engine_, region()));
  const std::string gone = recall(R"({"query":"q"})");
  EXPECT_TRUE(gone.starts_with("error: tool mem_recall failed: region '" + region() + "'")) << gone;
}

TEST_P(MemTools, RegistryDispatchesToTheTools) {
  AgentToolRegistry registry;
  registry.register_tool(std::make_unique<MemRecallTool>(engine_, region()));
  // The two tools are separate objects that share nothing but the engine and the region name, so
  // the recall below finds the atom only if the remember call really stored it.
  registry.register_tool(std::make_unique<MemRememberTool>(engine_, region()));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"mem_recall", "mem_remember"}));
  EXPECT_EQ(registry.permissions("mem_recall"), no_tool_permissions());
  EXPECT_EQ(registry.permissions("mem_remember"), no_tool_permissions());
  auto stored_answer = registry.call("mem_remember", json(R"({"text":"registry kettle"})"));
  ASSERT_TRUE(stored_answer) << error_text(stored_answer);
  auto found = registry.call("mem_recall", json(R"({"query":"registry kettle"})"));
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_NE(found->find("registry kettle"), std::string::npos) << *found;
}

// Runs every MemTools test once per region. sealed() compares against this exact spelling, so
// renaming the second value alone would switch the tests to the plaintext expectations.
INSTANTIATE_TEST_SUITE_P(Regions, MemTools, ::testing::Values("plain", "sealed"));

// The provenance limit over a real region: 10,000 derived_from edges are
// answered, one more fails the call.
class MemToolsProvenanceLimit : public GraphDb {};

TEST_F(MemToolsProvenanceLimit, TenThousandEdgesPassOneMoreFails) {
  // One source more than the limit: the first 10,000 become edges when the hit is stored, and the
  // last is kept for the link that crosses the limit.
  std::vector<mem::NewAtom> sources(10'001);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i].kind = "source";
    sources[i].text = fmt::format("source {}", i);
  }
  auto ids = mem::remember_batch(*engine_, "plain", sources);
  ASSERT_TRUE(ids) << error_text(ids);
  mem::NewAtom hit;
  hit.kind = "fact";
  hit.text = "the derived kettle";
  // This is a view into ids, not a copy, so ids has to stay alive and unchanged while it is used.
  const auto first = std::span<const std::int64_t>(*ids).first(10'000);
  auto derived = mem::remember(*engine_, "plain", hit, first, nullptr);
  ASSERT_TRUE(derived) << error_text(derived);

  MemRecallTool tool(engine_, "plain");
  // The same arguments serve both calls, which leaves the added edge as the only difference
  // between the answer and the failure.
  const sql::JsonValue args = json(R"({"query":"derived kettle","provenance":true,"attest":true})");
  auto full = tool.call(args);
  ASSERT_TRUE(full) << error_text(full);
  const sql::JsonValue v = json(*full);
  ASSERT_EQ(v.as_array().size(), 1u);
  EXPECT_EQ(v.as_array()[0].as_object().find("derived_from")->as_array().size(), 10'000u);

  // An edge linked afterwards counts like those made by remember, bringing the total to 10,001.
  // The whole call then fails; the list is not cut down to 10,000.
  ASSERT_TRUE(mem::link(*engine_, "plain", *derived, ids->back(), 1.0f, mem::EdgeKind::DerivedFrom, nullptr));
  EXPECT_EQ(error_text(tool.call(args)), "tool mem_recall failed: provenance exceeds the 10000-edge response limit");
}

}  // namespace
}  // namespace quorvel::ai::testing
