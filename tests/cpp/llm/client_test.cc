/*
 * Tests the parts that LLM clients share: identity digests, error texts, the token estimate,
 * reading a key from the environment, and the scripted mock client. Most checks compare a returned
 * value with a fixed one. The environment test changes process-wide state and removes its variable
 * again, and the last test calls one mock from several threads.
 */
#include "llm/client.h"

#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "llm/mock.h"
#include "sql/json/json.h"

namespace quorvel::llm {
namespace {

TEST(Identity, GoldenDigests) {
  // Digests checked against an independent SHA-256 over the length-prefixed fields.
  LlmClientIdentity in = in_process_identity();
  EXPECT_EQ(in.provider, "in-process");
  EXPECT_EQ(in.endpoint_sha256, "4f01af5636bc06a184a05ec107ec268a922ea20a2827af7d464013409b3a3b76");
  EXPECT_EQ(in.wire_defaults_sha256, "38f2026c83a0a7e38447ce2de50363e763e144bbe4c357cb654ac3aedcfc6a70");

  // Pair order is part of the digest, so these entries must stay in this sequence. The 4096
  // matches the max_tokens that the request body tests expect by default.
  const WirePair claude[] = {{"wire", "anthropic-messages-v2"},
                             {"anthropic-version", "2023-06-01"},
                             {"default_max_tokens", "4096"},
                             {"structured_outputs", "json-schema-output-config-v1"}};
  LlmClientIdentity c = LlmClientIdentity::create("claude", "https://api.anthropic.com/v1/messages", claude);
  EXPECT_EQ(c.endpoint_sha256, "9f56e69ec3989232f0fe6ece07ae1766904343c8d6cf99f6a63b443dbf9b5a78");
  EXPECT_EQ(c.wire_defaults_sha256, "1735a45e0686ab96c1c8629bea8e03c946622eb0393cf26b5ea8c471cd0bb266");
}

TEST(Identity, EndpointAndPairRules) {
  const WirePair pairs[] = {{"wire", "w"}, {"k", "v"}};
  // Trailing slashes are ignored however many there are, but letter case counts, even in the host.
  auto id = [&](std::string_view ep) { return LlmClientIdentity::create("p", ep, pairs).endpoint_sha256; };
  EXPECT_EQ(id("https://h/v1"), id("https://h/v1/"));
  EXPECT_EQ(id("https://h/v1"), id("https://h/v1///"));
  EXPECT_NE(id("https://h/v1"), id("https://H/v1"));

  // Same pairs in another order: the digest must differ, so callers have to list their pairs in a
  // fixed sequence.
  const WirePair swapped[] = {{"k", "v"}, {"wire", "w"}};
  // "k" moved from the key to the start of the value: the length prefixes keep them apart.
  const WirePair moved[] = {{"wire", "w"}, {"", "kv"}};
  auto wd = [](std::span<const WirePair> p) { return LlmClientIdentity::create("p", "e", p).wire_defaults_sha256; };
  EXPECT_NE(wd(pairs), wd(swapped));
  EXPECT_NE(wd(pairs), wd(moved));
  // The identity holds only the provider and the two digests.
  EXPECT_EQ(LlmClientIdentity::create("p", "e", pairs).provider, "p");
}

TEST(LlmClientError, DisplayTexts) {
  EXPECT_EQ(LlmClientError::unsupported_request("x").text(), "llm request unsupported: x");
  EXPECT_EQ(LlmClientError::backend("mock: no scripted responses left").text(),
            "llm backend error: mock: no scripted responses left");
  LlmClientError h = LlmClientError::http(429, "slow down", 30);
  EXPECT_EQ(h.text(), "llm http 429: slow down");
  // The retry delay is kept as a separate value and does not show up in the text.
  EXPECT_EQ(h.retry_after(), 30u);
  EXPECT_EQ(LlmClientError::transport("timed out").text(), "llm transport error: timed out");
}

TEST(EstimateTokenCount, ByteLengthsOverFour) {
  using M = ChatMessage;
  // Each message is divided by four, rounded down and raised to at least one: 11 bytes give 2, 2
  // bytes give 1, and three empty messages give 3. An empty list gives 0.
  auto count = [](std::vector<ChatMessage> m) { return estimate_token_count(m); };
  EXPECT_EQ(count({}), 0u);
  EXPECT_EQ(count({M::user("12345678901")}), 2u);
  EXPECT_EQ(count({M::user("12345678")}), 2u);
  EXPECT_EQ(count({M::user("12")}), 1u);
  EXPECT_EQ(count({M::user(""), M::system(""), M::assistant("")}), 3u);
  // Bytes, not characters: four two-byte characters are two tokens.
  EXPECT_EQ(count({M::user("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")}), 2u);
  // A tool call adds its name and its compact arguments ({"a":1} is 7 bytes); ids do not count.
  auto args = sql::parse_json_text(R"({ "a" : 1 })");
  ASSERT_TRUE(args);
  EXPECT_EQ(count({M::assistant("x", {ToolCall{"long-id-not-counted", "abcdefgh", *args}})}), (1u + 8u + 7u) / 4u);
  EXPECT_EQ(count({M::tool("call-id-not-counted", "abcdefgh", false)}), 2u);
}

TEST(RequireProviderEnv, SetEmptyUnsetAndNotUtf8) {
  ::setenv("QUORVEL_TEST_LLM_KEY", "", 1);
  // A variable that is set but empty is accepted and returned as an empty string; only an unset or
  // non-UTF-8 value is refused, both with the same message.
  EXPECT_EQ(require_provider_env("QUORVEL_TEST_LLM_KEY", "claude"), std::string());
  ::setenv("QUORVEL_TEST_LLM_KEY", "k-1", 1);
  EXPECT_EQ(require_provider_env("QUORVEL_TEST_LLM_KEY", "claude"), std::string("k-1"));
  ::setenv("QUORVEL_TEST_LLM_KEY", "\xff", 1);
  EXPECT_EQ(require_provider_env("QUORVEL_TEST_LLM_KEY", "claude").error(),
            "llm provider 'claude' requires QUORVEL_TEST_LLM_KEY to be set");
  ::unsetenv("QUORVEL_TEST_LLM_KEY");
  EXPECT_EQ(require_provider_env("QUORVEL_TEST_LLM_KEY", "openai").error(),
            "llm provider 'openai' requires QUORVEL_TEST_LLM_KEY to be set");
}

TEST(MockLlmClient, DefaultScriptAnswersOnceWhateverTheRequest) {
  auto mock = MockLlmClient::with_default_script();
  // The request carries an effort and a schema to show that the mock answers from its script
  // without looking at them.
  CompletionRequest odd;
  odd.effort = Effort::Max;
  odd.output_schema = JsonValue::object();
  auto first = mock->complete(odd);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (CompletionResponse{"mock", {}, FinishReason::Stop, std::nullopt}));
  // The script holds one response, so the second call must return an error and not repeat the
  // first answer.
  auto second = mock->complete(odd);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "llm backend error: mock: no scripted responses left");
  EXPECT_EQ(mock->model_id(), "mock");
  EXPECT_FALSE(mock->capability_flag());
  EXPECT_EQ(mock->identity(), in_process_identity());
  // Each new client has its own script.
  EXPECT_TRUE(MockLlmClient::with_default_script()->complete(odd));
}

TEST(MockLlmClient, ConcurrentCallersGetDistinctResponses) {
  std::deque<CompletionResponse> script;
  // Each response carries its own number as content, which makes a duplicate or a loss detectable
  // later.
  for (int i = 0; i < 64; ++i) script.push_back(CompletionResponse{std::to_string(i), {}, FinishReason::Stop, {}});
  MockLlmClient mock("m", std::move(script));
  std::vector<std::string> seen[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads make 20 calls each, 80 in all for 64 responses, so the script runs dry and 16
      // calls fail. Each thread appends to its own vector and needs no lock.
      for (int i = 0; i < 20; ++i)
        if (auto r = mock.complete({})) seen[t].push_back(r->content);
    });
  // The vectors may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  std::size_t n = 0;
  for (auto& s : seen) {
    n += s.size();
    all.insert(s.begin(), s.end());
  }
  // Both checks are needed: the total shows that no response was lost, and the set size shows that
  // none was handed out twice.
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(all.size(), 64u);
}

}  // namespace
}  // namespace quorvel::llm
