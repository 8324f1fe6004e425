/*
 * Exercises a client that answers completion requests from recorded traces instead of a model. A
 * trace pairs a request hash with response JSON. On complete, the client looks up the request's
 * hash under its own model id and decodes the JSON back into an outcome; if nothing matches, it
 * counts a miss and returns a backend error. The tests cover the round trip from
 * trace_response_object, the choice between several traces, the decoder's fallbacks and the miss
 * counter under threads.
 */
#include "ai/replay.h"

#include <gtest/gtest.h>

#include <thread>

#include "ai/json_test_util.h"
#include "ai/trace.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

using llm::LlmClientError;
using sql::JsonValue;

// The user text is the one thing that varies, so different texts give requests with different
// hashes and equal texts find the same trace.
llm::CompletionRequest user_request(std::string user) {
  llm::CompletionRequest r;
  r.messages.push_back(llm::ChatMessage::user(std::move(user)));
  return r;
}

// For recordings that are expected to load. The failing case, with no model id, calls
// from_recorded directly.
std::shared_ptr<ReplayLlmClient> client(std::string model, std::vector<ReplayLlmClient::Trace> traces) {
  auto c = ReplayLlmClient::from_recorded(std::move(model), std::move(traces));
  EXPECT_TRUE(c);
  return *c;
}

TEST(ReplayLlmClient, WrittenOutcomesReplayAsRecorded) {
  llm::CompletionResponse full;
  full.content = "result";
  full.tool_calls.push_back(llm::ToolCall{"t1", "list_dir", parse(R"({"path":"."})")});
  full.finish_reason = llm::FinishReason::ContentFilter;
  // 4294967295 is the largest 32-bit unsigned value, the top of the range the decoder accepts for
  // input tokens.
  full.usage = llm::Usage{4294967295u, 7, 0.003};
  llm::CompletionResponse bare;
  bare.finish_reason = llm::FinishReason::Length;
  // Covers a full answer, a bare one and each kind of failure. The retry-after of
  // 18446744073709551615 is the 64-bit maximum, which would lose its exact value if it passed
  // through a double.
  const LlmOutcome outcomes[] = {
      full,
      bare,
      llm::llm_fail(LlmClientError::http(429, "slow down", std::nullopt)),
      llm::llm_fail(LlmClientError::http(503, "busy", 18446744073709551615ull)),
      llm::llm_fail(LlmClientError::transport("reset")),
      llm::llm_fail(LlmClientError::unsupported_request("no schema")),
      llm::llm_fail(LlmClientError::backend("garbled")),
  };
  std::vector<ReplayLlmClient::Trace> traces;
  // The index serves as the user text, giving each outcome its own hash. The hash has to be made
  // with "m", the model id the replay client is given, or the lookup would miss.
  for (std::size_t i = 0; i < std::size(outcomes); ++i)
    traces.emplace_back(llm::completion_request_hash("m", user_request(std::to_string(i))),
                        trace_response_object(outcomes[i], 1));
  auto replay = client("m", traces);
  for (std::size_t i = 0; i < std::size(outcomes); ++i)
    EXPECT_EQ(replay->complete(user_request(std::to_string(i))), outcomes[i]) << i;
  EXPECT_EQ(replay->misses(), 0u);
  // The same user_request twice gives the same answer twice.
  EXPECT_EQ(replay->complete(user_request("0")), outcomes[0]);
}

TEST(ReplayLlmClient, MissesAreCountedAndNameTheHash) {
  llm::CompletionRequest recorded = user_request("hello");
  auto replay = client("m", {{llm::completion_request_hash("m", recorded), parse(R"({"content":"hi"})")}});
  llm::CompletionRequest other = recorded;
  // Changing the temperature alone is enough to miss: the hash covers request settings as well as
  // messages.
  other.temperature = 0.5f;
  llm::LlmResult<llm::CompletionResponse> r = replay->complete(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LlmClientError::Kind::Backend);
  EXPECT_EQ(r.error().text(),
            "llm backend error: replay: no recorded response for " + llm::completion_request_hash("m", other));
  EXPECT_EQ(replay->misses(), 1u);
  EXPECT_EQ(replay->complete(recorded)->content, "hi");
  // A hit leaves the counter where the earlier miss put it.
  EXPECT_EQ(replay->misses(), 1u);
}

TEST(ReplayLlmClient, LookupUsesTheNewestModelIdAndTheLatestTrace) {
  llm::CompletionRequest q = user_request("q");
  // The trace recorded under "old" has another hash and cannot match a client named "new". Of the
  // two traces sharing a hash, the later one in the list wins, giving "second".
  auto replay = client("new", {{llm::completion_request_hash("old", q), parse(R"({"content":"old model"})")},
                               {llm::completion_request_hash("new", q), parse(R"({"content":"first"})")},
                               {llm::completion_request_hash("new", q), parse(R"({"content":"second"})")}});
  EXPECT_EQ(replay->complete(q)->content, "second");
  EXPECT_EQ(replay->model_id(), "new");
}

TEST(ReplayLlmClient, ClientOperationsAndNoTraces) {
  auto replay = client("m", {});
  EXPECT_FALSE(replay->capability_flag());
  const llm::ChatMessage messages[] = {llm::ChatMessage::user(std::string(400, 'x'))};
  EXPECT_EQ(replay->count_tokens(messages), 0u);
  EXPECT_EQ(replay->identity(), llm::in_process_identity());
  // A client with a model id but no traces is valid; its request simply misses. Without a model
  // id, as below, no client is made at all.
  EXPECT_FALSE(replay->complete(user_request("q")));
  EXPECT_EQ(replay->misses(), 1u);

  auto none = ReplayLlmClient::from_recorded(std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no llm_trace atoms recorded to replay");
}

TEST(DecodeRecordedResponse, Fallbacks) {
  struct Case {
    const char* name;
    std::string_view recorded;
    LlmOutcome expected;
  };
  using R = llm::CompletionResponse;
  using FR = llm::FinishReason;
  // The declared return type turns the failure into an LlmOutcome, so failures and plain responses
  // can fill the same field of Case.
  auto fail = [](LlmClientError e) -> LlmOutcome { return llm::llm_fail(std::move(e)); };
  // The decoder yields an outcome for each malformed record here. An "error" key makes it a
  // failure even when null or beside content; a bad status becomes 0 and a bad retry_after is
  // dropped. Usage needs both token counts as plain integers: 4294967296 is 2^32, one too large,
  // so the whole usage goes, while a bad cost loses only the cost. A tool call needs a text id and
  // a text name, so "a" and "c" remain of five, and missing arguments become null.
  const Case cases[] = {
      {"not an object", "[1]", R{}},
      {"null", "null", R{}},
      {"http 429 without retry-after", R"({"error":{"kind":"http","status":429,"message":"m"}})",
       fail(LlmClientError::http(429, "m", std::nullopt))},
      {"http with bad status and retry-after", R"({"error":{"kind":"http","status":70000,"retry_after":-1}})",
       fail(LlmClientError::http(0, "recorded provider failure", std::nullopt))},
      {"http with fractional status", R"({"error":{"kind":"http","status":429.0,"retry_after":1.5,"message":"m"}})",
       fail(LlmClientError::http(0, "m", std::nullopt))},
      {"backend without message", R"({"error":{"kind":"backend"}})",
       fail(LlmClientError::backend("recorded provider failure"))},
      {"unknown kind", R"({"error":{"kind":"quota","message":"q"}})", fail(LlmClientError::backend("q"))},
      {"kind not text", R"({"error":{"kind":1,"message":"q"}})", fail(LlmClientError::backend("q"))},
      {"error not an object", R"({"error":"boom","content":"x"})",
       fail(LlmClientError::backend("recorded provider failure"))},
      {"null error still a failure", R"({"error":null})", fail(LlmClientError::backend("recorded provider failure"))},
      {"lower-case finish reason", R"({"content":"c","finish_reason":"length"})", R{"c", {}, FR::Stop, {}}},
      {"each finish reason", R"({"finish_reason":"Refusal"})", R{"", {}, FR::Refusal, {}}},
      {"error finish reason", R"({"finish_reason":"Error"})", R{"", {}, FR::Error, {}}},
      {"content not text", R"({"content":5,"finish_reason":7})", R{}},
      {"input tokens too large", R"({"usage":{"input_tokens":4294967296,"output_tokens":1}})", R{}},
      {"fractional tokens", R"({"usage":{"input_tokens":1.5,"output_tokens":1}})", R{}},
      {"exponent tokens", R"({"usage":{"input_tokens":1e2,"output_tokens":1}})", R{}},
      {"negative cost drops only the cost", R"({"usage":{"input_tokens":3,"output_tokens":4,"cost_usd":-1}})",
       R{"", {}, FR::Stop, llm::Usage{3, 4, std::nullopt}}},
      {"string cost", R"({"usage":{"input_tokens":3,"output_tokens":4,"cost_usd":"1"}})",
       R{"", {}, FR::Stop, llm::Usage{3, 4, std::nullopt}}},
      {"zero cost kept", R"({"usage":{"input_tokens":3,"output_tokens":4,"cost_usd":0}})",
       R{"", {}, FR::Stop, llm::Usage{3, 4, 0.0}}},
      {"usage not an object", R"({"usage":[3,4]})", R{}},
      {"tool calls filtered",
       R"({"tool_calls":[{"id":"a","name":"n","arguments":{"k":1}},{"id":"b"},{"id":"c","name":"m"},7,)"
       R"({"id":1,"name":"x"}]})",
       R{"",
         {llm::ToolCall{"a", "n", parse(R"({"k":1})")}, llm::ToolCall{"c", "m", JsonValue::null()}},
         FR::Stop,
         {}}},
      {"tool calls not an array", R"({"tool_calls":{"id":"a","name":"n"}})", R{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_recorded_response(parse(c.recorded)), c.expected);
  }
}

TEST(ReplayLlmClient, ConcurrentMissesAreAllCounted) {
  llm::CompletionRequest hit = user_request("hit");
  // One client is shared by all the threads, so lookups and counter updates run concurrently.
  auto replay = client("m", {{llm::completion_request_hash("m", hit), parse(R"({"content":"ok"})")}});
  constexpr int kThreads = 8, kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Even turns hit and odd turns miss, 250 of each per thread. A thread repeats the same
      // missing request, so repeats must count too.
      for (int i = 0; i < kCalls; ++i) {
        if (i % 2 == 0)
          EXPECT_TRUE(replay->complete(hit));
        else
          EXPECT_FALSE(replay->complete(user_request(std::to_string(t))));
      }
    });
  // Joining first makes the count final: 8 * 500 / 2 = 2000 misses.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(replay->misses(), static_cast<std::uint32_t>(kThreads * kCalls / 2));
}

}  // namespace
}  // namespace quorvel::ai
