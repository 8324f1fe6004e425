/*
 * Checks both directions of the Claude client: how a completion request becomes a JSON body, and
 * how a reply becomes text, tool calls, a finish reason and usage. The body tests call the
 * conversion function directly and need no network. The wire tests queue a reply on a local
 * server, let the client send its request, then inspect the result or the recorded request. The
 * last test repeats the exchange over TLS and pins the client's identity digests.
 */
#include "llm/claude.h"

#include <gtest/gtest.h>

#include "llm/test_server.h"
#include "sql/json/json.h"

namespace quorvel::llm {
namespace {

using testing::TestServer;

using testing::json;

// Renders the body as compact text, so a comparison covers key order and number format as well as
// the values. The expected texts list the keys in sorted order.
std::string body_text(const CompletionRequest& r, std::string_view model = "claude-sonnet-4-5") {
  return sql::render_json_text(claude_request_body(r, model));
}

// System messages leave the message list and are joined by a newline, even when other messages
// stand between them. Tool results are sent in the user role, one message per result, with no
// merging of neighbours.
TEST(ClaudeRequestBody, FullRequest) {
  CompletionRequest r;
  // The final assistant message has neither text nor calls and must still appear, with an empty
  // content array.
  r.messages = {ChatMessage::system("A"), ChatMessage::user("hi"), ChatMessage::system("B"),
                ChatMessage::assistant("let me look", {ToolCall{"t1", "lookup", json(R"({"q":1})")}}),
                ChatMessage::tool("t1", "found", false), ChatMessage::tool("t2", "failed", true),
                ChatMessage::assistant("")};
  // The second tool has no description and an empty schema. Both members are sent anyway, as ""
  // and {}.
  r.tools = {ToolSpec{"lookup", "find things", json(R"({"type":"object"})")}, ToolSpec{"aa", "", JsonValue::object()}};
  r.tool_choice = ToolChoice::tool("lookup");
  // A float widened to double would print as 0.699999988 and so on; the expected body holds the
  // short form 0.7.
  r.temperature = 0.7f;
  // The seed is set but has no counterpart in the expected body: this conversion leaves it out
  // without an error.
  r.seed = 7;
  r.stop = {"X", "Y"};
  EXPECT_EQ(body_text(r),
            R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"},)"
            R"({"content":[{"text":"let me look","type":"text"},)"
            R"({"id":"t1","input":{"q":1},"name":"lookup","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"found","is_error":false,"tool_use_id":"t1","type":"tool_result"}],)"
            R"("role":"user"},)"
            R"({"content":[{"content":"failed","is_error":true,"tool_use_id":"t2","type":"tool_result"}],)"
            R"("role":"user"},)"
            R"({"content":[],"role":"assistant"}],"model":"claude-sonnet-4-5","stop_sequences":["X","Y"],)"
            R"("system":"A\nB",)"
            R"("temperature":0.7,"tool_choice":{"name":"lookup","type":"tool"},)"
            R"("tools":[{"description":"find things","input_schema":{"type":"object"},"name":"lookup"},)"
            R"({"description":"","input_schema":{},"name":"aa"}]})");
}

TEST(ClaudeRequestBody, OptionalMembers) {
  CompletionRequest r;
  // A tool choice without tools is dropped, which the exact comparison below proves. The same
  // choice appears once a tool is added.
  r.tool_choice = ToolChoice::any();
  EXPECT_EQ(body_text(r), R"({"max_tokens":4096,"messages":[],"model":"claude-sonnet-4-5"})");
  // Zero is a set value and goes out as 0. The default of 4096 stands in only when the field is
  // unset.
  r.max_tokens = 0;
  r.tools = {ToolSpec{"t", "d", JsonValue::object()}};
  EXPECT_NE(body_text(r).find(R"("max_tokens":0,)"), std::string::npos);
  EXPECT_NE(body_text(r).find(R"("tool_choice":{"type":"any"})"), std::string::npos);
  // The automatic choice is expressed by leaving the member out, even though tools are present.
  r.tool_choice = ToolChoice::automatic();
  EXPECT_EQ(body_text(r).find("tool_choice"), std::string::npos);

  CompletionRequest e;
  e.effort = Effort::Max;
  EXPECT_NE(body_text(e).find(R"("output_config":{"effort":"max"})"), std::string::npos);
  // Effort and output schema share the output_config object, so effort is cleared first to let the
  // exact text of the format part match.
  e.effort.reset();
  e.output_schema = json(R"({"type":"object"})");
  EXPECT_NE(body_text(e).find(R"("output_config":{"format":{"schema":{"type":"object"},"type":"json_schema"}})"),
            std::string::npos);
  // JSON has no notation for NaN, so the value is rendered as null.
  e.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(body_text(e).find(R"("temperature":null)"), std::string::npos);
}

TEST(ClaudeRequestBody, SystemTextJoining) {
  struct Case {
    std::vector<std::string> systems;
    std::optional<std::string> text;
  };
  // The newline is added only when text has already been gathered. An empty first part thus leaves
  // no mark, giving "B", while an empty second part leaves "A\n". If nothing is gathered, the
  // member is absent and not an empty string.
  const Case cases[] = {{{"A", "B"}, "A\nB"}, {{"", "B"}, "B"}, {{"A", ""}, "A\n"}, {{"", ""}, std::nullopt}};
  for (const Case& c : cases) {
    CompletionRequest r;
    for (const std::string& s : c.systems) r.messages.push_back(ChatMessage::system(s));
    JsonValue body = claude_request_body(r, "m");
    const JsonValue* system = body.as_object().find("system");
    if (c.text) {
      ASSERT_NE(system, nullptr);
      EXPECT_EQ(system->as_string(), *c.text);
    } else {
      EXPECT_EQ(system, nullptr);
    }
  }
}

TEST(ClaudeRequestBody, TemperatureByModel) {
  struct Case {
    const char* model;
    bool sent;
  };
  // For the opus-4 names the number after the last prefix dash decides: up to 6 the temperature is
  // sent, from 7 on it is withheld. A plus sign is accepted, and text after a further dash is
  // ignored. A date such as 20250514 reads as a large number and withholds it, while 99999999999
  // behaves like the non-number "x" and sends it.
  const Case cases[] = {{"claude-opus-4-1", true},        {"claude-opus-4-5-preview", true},
                        {"claude-sonnet-4-5", true},      {"claude-opus-4-6", true},
                        {"claude-opus-4-", true},         {"claude-opus-4-x", true},
                        {"claude-opus-4-+6", true},       {"claude-opus-4-7", false},
                        {"claude-opus-4-10", false},      {"claude-opus-4-+7-beta", false},
                        {"claude-opus-4-20250514", false}, {"claude-opus-4-99999999999", true},
                        {"claude-fable-5", false},        {"claude-fable-", false}};
  CompletionRequest r;
  r.temperature = 0.7f;
  for (const Case& c : cases) {
    EXPECT_EQ(claude_model_admits_temperature(c.model), c.sent) << c.model;
    // The predicate and the body builder are checked together, so they cannot drift apart for a
    // listed model.
    EXPECT_EQ(claude_request_body(r, c.model).as_object().find("temperature") != nullptr, c.sent) << c.model;
  }
}

class ClaudeWireTest : public ::testing::Test {
 protected:
  // The server must stay declared before the client: members are built in declaration order, and
  // the client's initialiser asks the server for its address.
  TestServer server{false};
  ClaudeClient client{"claude-sonnet-4-5", "sk-test", build_http_agent(30), server.base_url() + "/v1/messages"};

  // Queues the reply before sending, because complete() waits for an answer on the same thread.
  LlmResult<CompletionResponse> answer(std::string_view body, const CompletionRequest& r = {}) {
    server.push(testing::json_reply(body));
    return client.complete(r);
  }
};

TEST_F(ClaudeWireTest, RequestHeadersAndBody) {
  CompletionRequest r;
  r.messages = {ChatMessage::user("hello")};
  r.max_tokens = 10;
  ASSERT_TRUE(answer(R"({"content":[],"stop_reason":"end_turn"})", r));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.target, "/v1/messages");
  EXPECT_EQ(q.header("x-api-key"), "sk-test");
  EXPECT_EQ(q.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(q.header("content-type"), "application/json");
  // Checks the relative order of the headers, not just their presence.
  EXPECT_LT(q.header_index("x-api-key"), q.header_index("anthropic-version"));
  EXPECT_LT(q.header_index("anthropic-version"), q.header_index("content-type"));
  // Both sides are compared as parsed JSON, so the wire text may differ in spacing without failing
  // the test.
  EXPECT_EQ(json(q.body), claude_request_body(r, "claude-sonnet-4-5"));
}

TEST_F(ClaudeWireTest, TextToolUseThinkingAndCachedUsage) {
  // Text blocks are joined in order, so "Hel" and "lo" give "Hello"; the thinking block and the
  // non-string text 7 add nothing. Malformed tool calls are kept: an id or name that is absent or
  // not a string becomes empty, a missing input becomes null, and a string input is passed on as
  // it is.
  auto r = answer(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",
    "content":[{"type":"text","text":"Hel"},{"type":"thinking","thinking":"hmm","signature":"s"},
               {"type":"text","text":"lo"},{"type":"text","text":7},
               {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"x"}},
               {"type":"tool_use","id":"toolu_2","name":"noinput"},
               {"type":"tool_use","id":3,"input":"raw"}],
    "stop_reason":"tool_use",
    "usage":{"input_tokens":100,"cache_read_input_tokens":900,"output_tokens":50}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "Hello");
  ASSERT_EQ(r->tool_calls.size(), 3u);
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"toolu_1", "lookup", json(R"({"q":"x"})")}));
  EXPECT_EQ(r->tool_calls[1], (ToolCall{"toolu_2", "noinput", JsonValue::null()}));
  EXPECT_EQ(r->tool_calls[2], (ToolCall{"", "", JsonValue::string("raw")}));
  EXPECT_EQ(r->finish_reason, FinishReason::ToolUse);
  ASSERT_TRUE(r->usage);
  // Cache reads count as input: 100 + 900 = 1000. The cost is 1000 / 1e6 * 3 + 50 / 1e6 * 15 =
  // 0.003 + 0.00075.
  EXPECT_EQ(r->usage->input_tokens, 1000u);
  EXPECT_EQ(r->usage->output_tokens, 50u);
  EXPECT_EQ(r->usage->cost_usd, 0.00375);
}

TEST_F(ClaudeWireTest, StopReasons) {
  // The reasons are raw JSON fragments with their own quotes, so null and the number 1 can be
  // inserted too. An unrecognised reason gives Error as the finish reason while the call itself
  // succeeds.
  const std::pair<const char*, FinishReason> cases[] = {
      {R"("end_turn")", FinishReason::Stop},       {R"("stop_sequence")", FinishReason::Stop},
      {R"("max_tokens")", FinishReason::Length},   {R"("model_context_window_exceeded")", FinishReason::Length},
      {R"("tool_use")", FinishReason::ToolUse},    {R"("refusal")", FinishReason::Refusal},
      {R"("pause_turn")", FinishReason::Error},    {"null", FinishReason::Error},
      {"1", FinishReason::Error}};
  for (const auto& [reason, finish] : cases) {
    // The text block is needed: with no text or tool call, the two length reasons would fail the
    // whole call.
    auto r = answer(std::string(R"({"content":[{"type":"text","text":"t"}],"stop_reason":)") + reason + "}");
    ASSERT_TRUE(r) << reason;
    EXPECT_EQ(r->finish_reason, finish) << reason;
  }
  auto none = answer(R"({"content":[{"type":"text","text":"t"}]})");
  EXPECT_EQ(none->finish_reason, FinishReason::Error);
}

TEST_F(ClaudeWireTest, UnusableAnswers) {
  EXPECT_EQ(answer("[]").error().text(), "llm backend error: anthropic: missing content array");
  EXPECT_EQ(answer(R"({"content":"text"})").error().text(), "llm backend error: anthropic: missing content array");
  // Skipped blocks are listed in reply order. A block whose type is missing or not a string is
  // named "untyped", hence two of them here.
  EXPECT_EQ(answer(R"({"content":[{"type":"thinking","thinking":"x"},{},{"type":1}],"stop_reason":"max_tokens"})")
                .error()
                .text(),
            "llm backend error: anthropic: hit an output limit with no text or tool_use (skipped blocks: [thinking, "
            "untyped, untyped]); raise max_tokens or cap reasoning via output_config effort");
  // Uses message(), which lacks the "llm backend error: " prefix that text() puts in front.
  EXPECT_EQ(answer(R"({"content":[],"stop_reason":"model_context_window_exceeded"})").error().message(),
            "anthropic: hit an output limit with no text or tool_use (skipped blocks: []); raise max_tokens or cap "
            "reasoning via output_config effort");
  // An empty text block is still text: the limit with an empty answer fails the same way.
  EXPECT_FALSE(answer(R"({"content":[{"type":"text","text":""}],"stop_reason":"max_tokens"})"));
  // A status error passes through unchanged.
  server.push(testing::http_reply(529, "overloaded", {{"retry-after", "3"}}));
  auto e = client.complete({});
  // The retry-after header arrives as text and is expected back as the number 3.
  EXPECT_EQ(e.error(), LlmClientError::http(529, "overloaded", 3));
}

TEST_F(ClaudeWireTest, UsageRules) {
  struct Case {
    const char* usage;
    std::optional<Usage> expected;
  };
  // A missing cache count is treated as zero, but one that is present must be valid, so null
  // discards the usage. Counts must be non-negative integers within 32 bits, and so must the sum:
  // 4294967295 + 1 is refused. The costs are spelled as count / 1e6 * price because another order
  // of operations could round differently.
  const Case cases[] = {
      {R"({"input_tokens":10,"output_tokens":5})", Usage{10, 5, 10 / 1e6 * 3.0 + 5 / 1e6 * 15.0}},
      {R"({"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":4})",
       Usage{14, 5, 14 / 1e6 * 3.0 + 5 / 1e6 * 15.0}},
      {R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":null})", std::nullopt},
      {R"({"input_tokens":4294967295,"output_tokens":0,"cache_read_input_tokens":1})", std::nullopt},
      {R"({"input_tokens":4294967296,"output_tokens":0})", std::nullopt},
      {R"({"input_tokens":1.0,"output_tokens":0})", std::nullopt},
      {R"({"input_tokens":-1,"output_tokens":0})", std::nullopt},
      {R"({"input_tokens":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = answer(std::string(R"({"content":[{"type":"text","text":"t"}],"stop_reason":"end_turn","usage":)") +
                    c.usage + "}");
    // Unusable usage drops just the usage; the reply still succeeds.
    ASSERT_TRUE(r) << c.usage;
    EXPECT_EQ(r->usage, c.expected) << c.usage;
  }
  // A model without a known price still reports its token counts, with the cost left empty.
  ClaudeClient unpriced{"claude-3-7-sonnet", "k", build_http_agent(30), server.base_url() + "/v1/messages"};
  server.push(
      testing::json_reply(R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}})"));
  EXPECT_EQ(unpriced.complete({})->usage, (Usage{1, 2, std::nullopt}));
}

TEST(ClaudeClient, OverTlsAndIdentity) {
  TestServer server(true);
  // The agent is given the test server's CA file so that certificate verification can succeed.
  ClaudeClient client{"claude-opus-4-1", "sk", build_http_agent(30, TestServer::ca_file()),
                      server.base_url() + "/v1/messages"};
  server.push(testing::json_reply(R"({"content":[{"type":"text","text":"secure"}],"stop_reason":"end_turn"})"));
  auto r = client.complete({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "secure");
  EXPECT_EQ(r->usage, std::nullopt);

  // With no endpoint argument the client takes its default one. Nothing is sent, since only the
  // identity and other local properties are read.
  ClaudeClient public_endpoint{"claude-opus-4-1", "sk", build_http_agent(30)};
  LlmClientIdentity id = public_endpoint.identity();
  EXPECT_EQ(id.provider, "claude");
  // These two digests equal the ones client_test.cc computes from the endpoint and the wire pairs,
  // so a change to either input must be made in both tests. The model name is not part of them.
  EXPECT_EQ(id.endpoint_sha256, "9f56e69ec3989232f0fe6ece07ae1766904343c8d6cf99f6a63b443dbf9b5a78");
  EXPECT_EQ(id.wire_defaults_sha256, "1735a45e0686ab96c1c8629bea8e03c946622eb0393cf26b5ea8c471cd0bb266");
  EXPECT_TRUE(public_endpoint.capability_flag());
  EXPECT_EQ(public_endpoint.model_id(), "claude-opus-4-1");
}

}  // namespace
}  // namespace quorvel::llm
