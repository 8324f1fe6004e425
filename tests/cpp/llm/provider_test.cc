/*
 * Checks how the client factory turns a provider name, a model name and environment variables into
 * a configured client. The fixture clears the variables around each test, a test sets the ones it
 * needs, and build() casts the result to the concrete client so that its settings can be read.
 * Most tests only construct clients; the last one sends a request to a local TestServer to see
 * what goes over the wire. The environment is shared by the whole process, so these tests must not
 * run in parallel threads.
 */
#include "llm/provider.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "llm/claude.h"
#include "llm/mock.h"
#include "llm/openai.h"
#include "llm/test_server.h"

namespace quorvel::llm {
namespace {

// A variable that a test sets must be listed here, or its value leaks into the tests that follow
// in the same process.
constexpr const char* kVariables[] = {"QUORVEL_AI_LLM_TIMEOUT_SECS", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                      "OPENAI_BASE_URL",             "OLLAMA_BASE_URL",   "GEMINI_API_KEY",
                                      "QUORVEL_GEMINI_REASONING_EFFORT"};

// Every test starts from an environment without the factory's variables and
// leaves it that way.
class ProviderFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVariables) ::unsetenv(v);
  }
  // The last argument makes setenv replace an existing value, which the loops below rely on when
  // they set one variable again and again.
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

  template <class T>
  static std::shared_ptr<const T> build(std::string_view provider, std::string_view model) {
    // A factory error is reported with its text and gives a null pointer. A client of another
    // class also gives null, through the dynamic cast, so callers learn the concrete type as well
    // as success.
    auto c = llm_client_from_provider(provider, model);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? std::dynamic_pointer_cast<const T>(*c) : nullptr;
  }
};

TEST_F(ProviderFactoryTest, ProviderNames) {
  // Names match exactly: a capital letter or a trailing blank is enough for a refusal, and the
  // message quotes the name as given.
  for (const char* bad : {"Mock", "claude ", "", "anthropic", "OPENAI"}) {
    auto c = llm_client_from_provider(bad, "m");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(),
              std::string("unknown llm provider '") + bad + "' (valid: mock, claude, openai, ollama, gemini)");
  }
  auto mock = build<MockLlmClient>("mock", "ignored");
  ASSERT_TRUE(mock);
  // The model name passed in is dropped; the mock reports its own.
  EXPECT_EQ(mock->model_id(), "mock");
  EXPECT_EQ(mock->complete({})->content, "mock");
  EXPECT_TRUE(build<MockLlmClient>("mock", "")->complete({}));  // a fresh script each time
}

TEST_F(ProviderFactoryTest, RequiredKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude", "ANTHROPIC_API_KEY"}, {"openai", "OPENAI_API_KEY"}, {"gemini", "GEMINI_API_KEY"}};
  set("QUORVEL_GEMINI_REASONING_EFFORT", "low");
  // Each provider is tried first with its key variable unset, which must name the variable in the
  // error, and then with a byte that can't occur in UTF-8, which must fail too.
  for (const auto& [provider, variable] : cases) {
    auto missing = llm_client_from_provider(provider, "m");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::string("llm provider '") + provider + "' requires " + variable + " to be set");
    set(variable, "\xfe");
    EXPECT_FALSE(llm_client_from_provider(provider, "m"));
    set(variable, "");
    EXPECT_TRUE(llm_client_from_provider(provider, "m"));
  }
  ::unsetenv("QUORVEL_GEMINI_REASONING_EFFORT");
  // The effort variable is optional: Gemini builds with it set in the loop and without it here.
  EXPECT_TRUE(llm_client_from_provider("gemini", "m"));
  EXPECT_TRUE(llm_client_from_provider("ollama", "m"));
}

TEST_F(ProviderFactoryTest, TimeoutVariable) {
  struct Case {
    const char* value;
    std::uint64_t secs;
  };
  // One leading plus sign and leading zeros are accepted, and 0 stays 0. The largest 64-bit value,
  // 18446744073709551615, is kept, while one more overflows and falls back to the default of 120
  // seconds. Blanks, units and a minus sign also give the default, not an error.
  const Case cases[] = {{"30", 30},
                        {"+30", 30},
                        {"030", 30},
                        {"0", 0},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 120},
                        {" 30", 120},
                        {"30 ", 120},
                        {"30s", 120},
                        {"-30", 120},
                        {"+", 120},
                        {"-", 120},
                        {"", 120},
                        {"++3", 120},
                        {"\xff", 120}};
  set("ANTHROPIC_API_KEY", "k");
  for (const Case& c : cases) {
    set("QUORVEL_AI_LLM_TIMEOUT_SECS", c.value);
    // Both client classes are checked because each carries its own agent. Ollama needs no key, so
    // the Claude key is the only one set.
    EXPECT_EQ(build<ClaudeClient>("claude", "m")->agent().timeout_secs(), c.secs) << c.value;
    EXPECT_EQ(build<OpenAiCompatibleClient>("ollama", "m")->agent().timeout_secs(), c.secs) << c.value;
  }
  ::unsetenv("QUORVEL_AI_LLM_TIMEOUT_SECS");
  EXPECT_EQ(build<ClaudeClient>("claude", "m")->agent().timeout_secs(), 120u);
}

TEST_F(ProviderFactoryTest, OpenAiProfilesAndEndpoints) {
  set("OPENAI_API_KEY", "sk");
  auto gpt5 = build<OpenAiCompatibleClient>("openai", "gpt-5-mini");
  EXPECT_EQ(gpt5->base_url(), kOpenAiDefaultBaseUrl);
  EXPECT_TRUE(gpt5->profile().request_effort);
  EXPECT_TRUE(gpt5->profile().structured_outputs);
  EXPECT_TRUE(gpt5->profile().price_calls);
  EXPECT_EQ(gpt5->profile().max_tokens_field, "max_completion_tokens");
  // The same request goes to two profiles. The gpt-5-mini client accepts the low effort, while the
  // gpt-4o-mini client, whose profile has request_effort off, refuses to build the request.
  CompletionRequest low;
  low.effort = Effort::Low;
  EXPECT_TRUE(gpt5->build_chat_request(low));
  auto gpt4 = build<OpenAiCompatibleClient>("openai", "gpt-4o-mini");
  EXPECT_FALSE(gpt4->profile().request_effort);
  EXPECT_FALSE(gpt4->build_chat_request(low));

  set("OPENAI_BASE_URL", "");
  EXPECT_EQ(build<OpenAiCompatibleClient>("openai", "m")->endpoint_url(), "/chat/completions");
  set("OPENAI_BASE_URL", "https://proxy.example/v1/");
  // The trailing slash of the base is dropped before the path is joined, so the result has no
  // double slash.
  EXPECT_EQ(build<OpenAiCompatibleClient>("openai", "m")->endpoint_url(), "https://proxy.example/v1/chat/completions");
  set("OPENAI_BASE_URL", "\xff");
  // An undecodable base URL falls back to the default, unlike an undecodable key, which is an
  // error.
  EXPECT_EQ(build<OpenAiCompatibleClient>("openai", "m")->base_url(), kOpenAiDefaultBaseUrl);

  // Plain HTTP would send the key in clear: only a loopback host may have it.
  for (const char* local : {"http://127.0.0.1:8080/v1", "HTTP://localhost/v1", "http://[::1]:9/v1",
                            "http://127.1.2.3", "http://user@127.0.0.1/v1"}) {
    set("OPENAI_BASE_URL", local);
    EXPECT_TRUE(llm_client_from_provider("openai", "m")) << local;
  }
  for (const char* remote : {"http://api.example/v1", "http://127.0.0.1.example/v1", "http://localhost.evil/v1",
                             "http://127.0.0.1@evil.example/v1", "http://128.0.0.1/v1", "http://[::2]/v1"}) {
    set("OPENAI_BASE_URL", remote);
    auto c = llm_client_from_provider("openai", "m");
    ASSERT_FALSE(c) << remote;
    EXPECT_NE(c.error().find("OPENAI_BASE_URL"), std::string::npos);
  }
}

TEST_F(ProviderFactoryTest, GeminiAndOllamaProfiles) {
  set("GEMINI_API_KEY", "g");
  struct Case {
    const char* value;
    std::optional<std::string> effort;
  };
  // Trimming covers Unicode blanks as well as spaces and tabs: the fourth value has U+3000 before
  // "high" and U+00A0 after it. A value of blanks alone, or one that isn't UTF-8, leaves the
  // effort unset and the client still builds.
  const Case cases[] = {{"  low \t", "low"},
                        {"minimal", "minimal"},
                        {"   ", std::nullopt},
                        {"\xE3\x80\x80high\xC2\xA0", "high"},
                        {"", std::nullopt},
                        {"\xff", std::nullopt}};
  for (const Case& c : cases) {
    set("QUORVEL_GEMINI_REASONING_EFFORT", c.value);
    auto g = build<OpenAiCompatibleClient>("gemini", "gemini-3.5-flash");
    EXPECT_EQ(g->profile().reasoning_effort, c.effort) << c.value;
    EXPECT_EQ(g->base_url(), kGeminiBaseUrl);
    EXPECT_FALSE(g->profile().structured_outputs);
    EXPECT_TRUE(g->profile().price_calls);
  }
  auto ollama = build<OpenAiCompatibleClient>("ollama", "llama3");
  EXPECT_EQ(ollama->base_url(), kOllamaDefaultBaseUrl);
  EXPECT_FALSE(ollama->profile().price_calls);
  EXPECT_EQ(ollama->profile().max_tokens_field, "max_tokens");
}

TEST_F(ProviderFactoryTest, OllamaPostsToItsOverrideWithThePlaceholderKey) {
  testing::TestServer server(false);
  set("OLLAMA_BASE_URL", (server.base_url() + "/v1").c_str());
  // The reply must be queued before the call, since the server answers 500 when its queue is
  // empty.
  server.push(testing::json_reply(R"({"choices":[{"message":{"content":"local"},"finish_reason":"stop"}]})"));
  auto c = llm_client_from_provider("ollama", "llama3");
  ASSERT_TRUE(c);
  auto r = (*c)->complete({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "local");
  // The server records a request before it answers, so the entry is present once complete() has
  // returned; at(0) throws if there is none.
  auto q = server.requests().at(0);
  EXPECT_EQ(q.target, "/v1/chat/completions");
  EXPECT_EQ(q.header("authorization"), std::string("Bearer ") + std::string(kOllamaPlaceholderKey));
}

}  // namespace
}  // namespace quorvel::llm
