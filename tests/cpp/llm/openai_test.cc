/*
 * Checks the client for chat-completions style services from request to response. A profile
 * (openai, gemini or ollama) decides which fields are sent, which options are refused, and what
 * enters the client's identity. The body tests call build_chat_request directly and need no
 * server, while the wire tests queue a reply and run complete(), which builds the body, posts it
 * and reads message, tool calls, finish reason and usage. Requests that a profile can't express
 * are refused before any network use. When a model writes a tool call as plain text,
 * extract_text_tool_call can recover it.
 */
#include "llm/openai.h"

#include <gtest/gtest.h>

#include "llm/test_server.h"
#include "sql/json/json.h"

namespace quorvel::llm {
namespace {

using testing::TestServer;

using testing::json;

// The default base address is a placeholder: tests that use this helper look only at bodies, URLs
// and identities, and never call complete().
OpenAiCompatibleClient make(std::string model, OpenAiProfile profile, std::string base = "https://api.test/v1") {
  return OpenAiCompatibleClient(std::move(model), std::move(base), "sk-o", std::move(profile), build_http_agent(30));
}

TEST(OpenAiRequestBody, FullRequest) {
  auto client = make("gpt-5", openai_profile("gpt-5"));
  CompletionRequest r;
  // The failed flag on the tool message does not appear in the expected body, which carries only
  // its content, role and tool_call_id.
  r.messages = {ChatMessage::system("S"), ChatMessage::user("U"),
                ChatMessage::assistant("", {ToolCall{"c1", "lookup", json(R"({ "q" : [1, 2] })")}}),
                ChatMessage::tool("c1", "out", true), ChatMessage::assistant("done")};
  r.tools = {ToolSpec{"lookup", "find", json(R"({"type":"object"})")}};
  r.tool_choice = ToolChoice::any();
  r.max_tokens = 100;
  r.temperature = 0.7f;
  // The largest 64-bit value must come out digit for digit. Passing through a double would round
  // it.
  r.seed = 18446744073709551615ull;
  r.stop = {"END"};
  r.effort = Effort::Low;
  r.output_schema = json(R"({"type":"object"})");
  auto body = client.build_chat_request(r);
  ASSERT_TRUE(body) << body.error().text();
  // Tool arguments travel as a string holding compact JSON, so the spaces in the input are gone.
  // Empty assistant text beside tool calls becomes null, ToolChoice::any() becomes "required", and
  // the token limit uses the field name max_completion_tokens.
  EXPECT_EQ(sql::render_json_text(*body),
            R"({"max_completion_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"},)"
            R"({"content":null,"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"q\":[1,2]}","name":"lookup"},)"
            R"("id":"c1","type":"function"}]},{"content":"out","role":"tool","tool_call_id":"c1"},)"
            R"({"content":"done","role":"assistant"}],"model":"gpt-5","reasoning_effort":"low",)"
            R"("response_format":{"json_schema":{"name":"quorvel_structured_output","schema":{"type":"object"},)"
            R"("strict":true},"type":"json_schema"},"seed":18446744073709551615,"stop":["END"],"temperature":0.7,)"
            R"("tool_choice":"required","tools":[{"function":{"description":"find","name":"lookup",)"
            R"("parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(OpenAiRequestBody, ToolChoiceAndMaxTokensField) {
  auto gemini = make("gemini-x", gemini_profile(std::nullopt));
  CompletionRequest r;
  r.tool_choice = ToolChoice::tool("t");
  // Zero is a set value and is sent, unlike an unset limit.
  r.max_tokens = 0;
  // With no tools in the request, tool_choice is left out even though one was named.
  EXPECT_EQ(sql::render_json_text(*gemini.build_chat_request(r)),
            R"({"max_tokens":0,"messages":[],"model":"gemini-x"})");
  r.tools = {ToolSpec{"t", "", JsonValue::object()}};
  EXPECT_NE(sql::render_json_text(*gemini.build_chat_request(r))
                .find(R"("tool_choice":{"function":{"name":"t"},"type":"function"})"),
            std::string::npos);
  // The automatic choice is expressed by leaving the field out, also when tools are present.
  r.tool_choice = ToolChoice::automatic();
  EXPECT_EQ(sql::render_json_text(*gemini.build_chat_request(r)).find("tool_choice"), std::string::npos);
  // An infinite temperature keeps its field, with null as the value.
  r.temperature = std::numeric_limits<float>::infinity();
  EXPECT_NE(sql::render_json_text(*gemini.build_chat_request(r)).find(R"("temperature":null)"), std::string::npos);
}

TEST(OpenAiRequestBody, EffortAndSchemaRules) {
  struct Case {
    OpenAiProfile profile;
    std::string model;
    std::optional<Effort> effort;
    bool schema;
    std::string outcome;  // the refusal text, or the reasoning_effort sent ("" for none)
  };
  // The rows also fix which refusal wins. With both an effort and a schema that gemini can't take,
  // the effort is reported. With a fixed reasoning_effort, Medium is refused as an override, but
  // Max is refused as unsupported. The model name matters as well: gpt-5 takes Low, while gpt-4o
  // refuses it under the same provider.
  const Case cases[] = {
      {openai_profile("gpt-5"), "gpt-5", Effort::Low, false, "low"},
      {openai_profile("gpt-5-mini"), "gpt-5-mini", Effort::High, true, "high"},
      {openai_profile("gpt-5"), "gpt-5", Effort::Max, false,
       "llm request unsupported: openai: request effort=max is not supported by model gpt-5 under profile "
       "reasoning-effort-low-medium-high-v1"},
      {openai_profile("gpt-4o"), "gpt-4o", Effort::Low, false,
       "llm request unsupported: openai: request effort=low is not supported by model gpt-4o under profile "
       "unsupported"},
      {openai_profile("gpt-4o"), "gpt-4o", std::nullopt, true, ""},
      {gemini_profile("minimal"), "g", std::nullopt, false, "minimal"},
      {gemini_profile("minimal"), "g", Effort::Medium, false,
       "llm request unsupported: gemini: request effort cannot override the client's fixed reasoning_effort"},
      {gemini_profile("minimal"), "g", Effort::Max, false,
       "llm request unsupported: gemini: request effort=max is not supported by model g under profile unsupported"},
      {gemini_profile(std::nullopt), "g", Effort::Low, true,
       "llm request unsupported: gemini: request effort=low is not supported by model g under profile unsupported"},
      {gemini_profile(std::nullopt), "g", std::nullopt, true,
       "llm request unsupported: gemini: strict output_schema is not supported by this client"},
      {ollama_profile(), "llama3", std::nullopt, true,
       "llm request unsupported: ollama: strict output_schema is not supported by this client"},
      {ollama_profile(), "llama3", std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    auto client = make(c.model, c.profile);
    CompletionRequest r;
    r.effort = c.effort;
    if (c.schema) r.output_schema = JsonValue::object();
    auto body = client.build_chat_request(r);
    // Every refusal text starts with "llm " and no effort value does, so the prefix tells which
    // kind of outcome the row expects.
    if (c.outcome.starts_with("llm ")) {
      ASSERT_FALSE(body) << c.outcome;
      EXPECT_EQ(body.error().text(), c.outcome);
      continue;
    }
    ASSERT_TRUE(body) << body.error().text();
    // find returns null for a missing member, which is turned into the empty string that the table
    // uses for "not sent".
    const JsonValue* effort = body->as_object().find("reasoning_effort");
    EXPECT_EQ(effort ? effort->as_string() : std::string(), c.outcome);
    EXPECT_EQ(body->as_object().find("response_format") != nullptr, c.schema);
  }
}

TEST(OpenAiClient, IdentityAndEndpoint) {
  auto a = make("gpt-5", openai_profile("gpt-5"), "https://api.test/v1");
  // Trailing slashes are removed before the endpoint and the identity are formed, so two spellings
  // of one address count as the same client.
  auto b = make("gpt-5", openai_profile("gpt-5"), "https://api.test/v1//");
  EXPECT_EQ(a.endpoint_url(), "https://api.test/v1/chat/completions");
  EXPECT_EQ(b.endpoint_url(), a.endpoint_url());
  EXPECT_EQ(a.identity(), b.identity());
  EXPECT_EQ(a.identity().provider, "openai");

  const WirePair gpt5[] = {{"wire", "openai-chat-completions-v3"},
                           {"max_tokens_field", "max_completion_tokens"},
                           {"reasoning_effort", "<none>"},
                           {"request_effort", "reasoning-effort-low-medium-high-v1"},
                           {"structured_outputs", "strict-json-schema-v1"}};
  EXPECT_EQ(a.identity(), LlmClientIdentity::create("openai", "https://api.test/v1", gpt5));
  // The gemini identity names another wire version and has no request_effort pair. Its fixed
  // effort "low" is part of the identity.
  const WirePair gemini[] = {{"wire", "openai-chat-completions-v2"},
                             {"max_tokens_field", "max_tokens"},
                             {"reasoning_effort", "low"},
                             {"structured_outputs", "unsupported"}};
  auto g = make("g", gemini_profile("low"), "https://api.test/v1");
  EXPECT_EQ(g.identity(), LlmClientIdentity::create("gemini", "https://api.test/v1", gemini));
  EXPECT_FALSE(g.capability_flag());
  EXPECT_TRUE(a.capability_flag());
}

TEST(ExtractTextToolCall, Cases) {
  // The number of offered tools matters: with a single tool, an object without a name can be taken
  // as that tool's arguments, while with two it would be ambiguous and gives nothing.
  const std::vector<ToolSpec> one = {ToolSpec{"lookup", "", JsonValue::object()}};
  const std::vector<ToolSpec> two = {ToolSpec{"lookup", "", JsonValue::object()}, ToolSpec{"save", "", {}}};
  struct Case {
    std::string content;
    const std::vector<ToolSpec>* tools;
    std::optional<ToolCall> call;
  };
  const std::vector<ToolSpec> none;
  // A text call needs a known name. Its arguments come from "parameters" first, then "arguments",
  // else an empty object, and a string value is kept as a string, not parsed. With one tool,
  // {"name":3,"q":1} is treated as plain arguments because the name is not a string, but an object
  // holding "tool_calls" is not. The brace search ignores braces inside strings and honours
  // escaped quotes, so "}{" does not end the object early. Unclosed or invalid JSON yields
  // nothing.
  const Case cases[] = {
      {R"(Sure. {"q": "cats"})", &one, ToolCall{"recovered_lookup", "lookup", json(R"({"q":"cats"})")}},
      {R"(x {"name":"save","parameters":{"a":1},"arguments":{"b":2}} y)", &two,
       ToolCall{"recovered_save", "save", json(R"({"a":1})")}},
      {R"({"name":"lookup","arguments":"{\"q\":1}"})", &two,
       ToolCall{"recovered_lookup", "lookup", JsonValue::string(R"({"q":1})")}},
      {R"({"name":"lookup"})", &two, ToolCall{"recovered_lookup", "lookup", JsonValue::object()}},
      {R"({"name":"other","arguments":{}})", &two, std::nullopt},
      {R"({"name":"lookup"})", &none, std::nullopt},
      {R"({"q":1})", &two, std::nullopt},
      {R"({"tool_calls":[]})", &one, std::nullopt},
      {R"({"name":3,"q":1})", &one, ToolCall{"recovered_lookup", "lookup", json(R"({"name":3,"q":1})")}},
      {R"(text {"s":"}{","n":{"m":[{}]}} tail})", &one,
       ToolCall{"recovered_lookup", "lookup", json(R"({"s":"}{","n":{"m":[{}]}})")}},
      {R"({"s":"\"}"} rest)", &one, ToolCall{"recovered_lookup", "lookup", json(R"({"s":"\"}"})")}},
      {R"({"open": 1)", &one, std::nullopt},
      {R"({"bad": } })", &one, std::nullopt},
      {"no braces", &one, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_text_tool_call(c.content, *c.tools), c.call) << c.content;
}

class OpenAiWireTest : public ::testing::Test {
 protected:
  TestServer server{false};

  // Each call builds a new client on the shared server. The base address ends in a slash, so the
  // request tests also pass through the trimming.
  OpenAiCompatibleClient client(OpenAiProfile profile = openai_profile("gpt-4o"), std::string model = "gpt-4o") {
    return OpenAiCompatibleClient(std::move(model), server.base_url() + "/v1/", "sk-o", std::move(profile),
                                  build_http_agent(30));
  }
  // Queues exactly one reply and consumes it with one call, so the answers of successive cases
  // can't mix.
  LlmResult<CompletionResponse> answer(std::string_view body, const CompletionRequest& r = {}) {
    server.push(testing::json_reply(body));
    return client().complete(r);
  }
  // Both arguments are pasted in as raw JSON. A finish reason therefore has to bring its own
  // quotes, which also allows passing null.
  static std::string choice(std::string_view message, std::string_view finish) {
    return std::string(R"({"choices":[{"index":0,"message":)") + std::string(message) +
           R"(,"finish_reason":)" + std::string(finish) + "}]}";
  }
};

TEST_F(OpenAiWireTest, RequestHeadersAndUrl) {
  CompletionRequest r;
  r.messages = {ChatMessage::user("hi")};
  ASSERT_TRUE(answer(choice(R"({"role":"assistant","content":"yo"})", R"("stop")"), r));
  auto q = server.requests().at(0);
  EXPECT_EQ(q.target, "/v1/chat/completions");
  EXPECT_EQ(q.header("authorization"), "Bearer sk-o");
  // The client sets its own content type, without the charset that the transport layer adds when
  // none is given.
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_LT(q.header_index("authorization"), q.header_index("content-type"));
  // Compared as parsed values, since post_json sends the body indented.
  EXPECT_EQ(json(q.body), *client().build_chat_request(r));
}

TEST_F(OpenAiWireTest, RefusedRequestsSendNothing) {
  CompletionRequest effort;
  effort.effort = Effort::Low;
  // The default gpt-4o profile takes no effort, and the ollama profile below takes no schema.
  EXPECT_EQ(client().complete(effort).error().kind(), LlmClientError::Kind::UnsupportedRequest);
  CompletionRequest schema;
  schema.output_schema = JsonValue::object();
  EXPECT_EQ(client(ollama_profile(), "llama3").complete(schema).error().kind(),
            LlmClientError::Kind::UnsupportedRequest);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAiWireTest, Outcomes) {
  CompletionRequest forced;
  forced.tools = {ToolSpec{"lookup", "", JsonValue::object()}};
  forced.tool_choice = ToolChoice::any();
  // The two requests differ only in tool_choice. Recovery of a call from plain text is tried for
  // the forced one, not for the automatic one.
  CompletionRequest automatic = forced;
  automatic.tool_choice = ToolChoice::automatic();

  // The first arguments string ends in a space and a newline, which must not stop it from being
  // parsed.
  const std::string calls =
      R"([{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"x\"} \n"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"lookup","arguments":"{}"}}])";
  struct Case {
    std::string body;
    const CompletionRequest* request;
    std::string content;
    std::size_t calls;
    FinishReason finish;
  };
  // Readable tool calls turn a "stop" into ToolUse. If one call has unreadable arguments, such as
  // "{oops" or an object in place of a string, all calls are dropped, yet the finish reason is
  // still ToolUse. A refusal text replaces the content and discards the calls, and content_filter
  // discards them too but keeps its own reason. An unknown or null reason becomes Error.
  const Case cases[] = {
      {choice(R"({"content":null,"tool_calls":)" + calls + "}", R"("tool_calls")"), &automatic, "", 2,
       FinishReason::ToolUse},
      {choice(R"({"content":"t","tool_calls":)" + calls + "}", R"("stop")"), &automatic, "t", 2,
       FinishReason::ToolUse},
      {choice(R"({"content":"t","tool_calls":[{"function":{"name":"a","arguments":"{}"}},)"
              R"({"function":{"name":"b","arguments":"{oops"}}]})",
              R"("stop")"),
       &forced, "t", 0, FinishReason::ToolUse},
      {choice(R"({"content":"t","tool_calls":[{"function":{"name":"a","arguments":{}}}]})", R"("stop")"), &forced,
       "t", 0, FinishReason::ToolUse},
      {choice(R"({"content":"ok","refusal":null})", R"("stop")"), &automatic, "ok", 0, FinishReason::Stop},
      {choice(R"({"content":"ok","refusal":"I can't","tool_calls":)" + calls + "}", R"("stop")"), &automatic,
       "I can't", 0, FinishReason::Refusal},
      {choice(R"({"content":"","refusal":"no"})", R"("content_filter")"), &automatic, "no", 0,
       FinishReason::ContentFilter},
      {choice(R"({"content":"partial","tool_calls":)" + calls + "}", R"("content_filter")"), &automatic, "partial",
       0, FinishReason::ContentFilter},
      {choice(R"({"content":"Here: {\"q\": \"cats\"}"})", R"("stop")"), &forced, "Here: {\"q\": \"cats\"}", 1,
       FinishReason::ToolUse},
      {choice(R"({"content":"Here: {\"q\": \"cats\"}"})", R"("stop")"), &automatic, "Here: {\"q\": \"cats\"}", 0,
       FinishReason::Stop},
      {choice(R"({"content":"x","tool_calls":[]})", R"("length")"), &forced, "x", 0, FinishReason::Length},
      {choice(R"({"content":"x"})", R"("function_call")"), &automatic, "x", 0, FinishReason::ToolUse},
      {choice(R"({"content":"x"})", R"("weird")"), &automatic, "x", 0, FinishReason::Error},
      {choice(R"({"content":"x"})", "null"), &automatic, "x", 0, FinishReason::Error},
      {choice(R"("not an object")", R"("stop")"), &automatic, "", 0, FinishReason::Stop},
  };
  for (const Case& c : cases) {
    auto r = answer(c.body, *c.request);
    ASSERT_TRUE(r) << c.body << " " << r.error().text();
    EXPECT_EQ(r->content, c.content) << c.body;
    EXPECT_EQ(r->tool_calls.size(), c.calls) << c.body;
    EXPECT_EQ(r->finish_reason, c.finish) << c.body;
  }
  // The rows are picked by position, 0 here and 8 below, so inserting a row earlier in the table
  // changes what these checks test.
  auto structured = answer(cases[0].body, automatic);
  EXPECT_EQ(structured->tool_calls[0], (ToolCall{"call_1", "lookup", json(R"({"q":"x"})")}));
  // A recovered call has no id from the service, so one is made from the tool name:
  // "recovered_lookup".
  auto recovered = answer(cases[8].body, forced);
  EXPECT_EQ(recovered->tool_calls[0], (ToolCall{"recovered_lookup", "lookup", json(R"({"q":"cats"})")}));
}

TEST_F(OpenAiWireTest, UnusableAnswers) {
  // Missing, empty and wrongly typed choices give the same error.
  for (const char* body : {"{}", "[]", R"({"choices":[]})", R"({"choices":{}})"})
    EXPECT_EQ(answer(body).error().text(), "llm backend error: openai: missing choices") << body;
  // A choice without a message is an error, whereas a message of the wrong type, as in the last
  // row of Outcomes, is read as an empty answer.
  for (const char* body : {R"({"choices":[{}]})", R"({"choices":[1]})", R"({"choices":[{"index":0}]})"})
    EXPECT_EQ(answer(body).error().text(), "llm backend error: openai: missing message") << body;
}

TEST_F(OpenAiWireTest, UsageRules) {
  struct Case {
    const char* usage;
    std::optional<Usage> expected;
  };
  // Prices are per million tokens: 1000 at 2.5 give 0.0025 and 500 at 10.0 give 0.005, together
  // 0.0075. The total may be absent, but if present it must be the sum, so 1 + 2 against 4 drops
  // the usage, as does null. 4294967296 is one more than 32 bits hold. 1.0 and 1e2 are whole
  // numbers but not written as integers, so they are refused.
  const Case cases[] = {
      {R"({"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500})",
       Usage{1000, 500, 1000 / 1e6 * 2.5 + 500 / 1e6 * 10.0}},
      {R"({"prompt_tokens":1,"completion_tokens":2})", Usage{1, 2, 1 / 1e6 * 2.5 + 2 / 1e6 * 10.0}},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":4})", std::nullopt},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":null})", std::nullopt},
      {R"({"prompt_tokens":4294967296,"completion_tokens":2})", std::nullopt},
      {R"({"prompt_tokens":1.0,"completion_tokens":2})", std::nullopt},
      {R"({"prompt_tokens":1e2,"completion_tokens":2})", std::nullopt},
      {R"({"prompt_tokens":1})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = answer(std::string(R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],"usage":)") +
                    c.usage + "}");
    // Bad usage data costs only the usage; the answer itself still succeeds.
    ASSERT_TRUE(r) << c.usage;
    EXPECT_EQ(r->usage, c.expected) << c.usage;
  }
  const std::string priced =
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  server.push(testing::json_reply(priced));
  // The token counts stay but there is no cost, although the model name is one that has a price
  // under the openai profile. The next check shows the same for an unknown model under openai.
  EXPECT_EQ(client(ollama_profile(), "gpt-4o").complete({})->usage, (Usage{1, 2, std::nullopt}));
  server.push(testing::json_reply(priced));
  EXPECT_EQ(client(openai_profile("my-model"), "my-model").complete({})->usage, (Usage{1, 2, std::nullopt}));
}

TEST(OpenAiClientTls, PostsOverHttps) {
  TestServer server(true);
  OpenAiCompatibleClient c("gpt-5", server.base_url() + "/v1", "sk", openai_profile("gpt-5"),
                           build_http_agent(30, TestServer::ca_file()));
  server.push(testing::json_reply(R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})"));
  auto r = c.complete({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "hi");
  // with_timeout keeps the trust store and changes only the limits.
  c.with_timeout(7);
  EXPECT_EQ(c.agent().timeout_secs(), 7u);
  server.push(testing::json_reply(R"({"choices":[{"message":{"content":"again"},"finish_reason":"stop"}]})"));
  // The second post again needs the test certificate to be accepted, so it would fail if the new
  // agent had gone back to the system store.
  EXPECT_EQ(c.complete({})->content, "again");
}

}  // namespace
}  // namespace quorvel::llm
