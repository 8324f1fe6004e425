/*
 * Checks how model calls are stored as llm_trace atoms in a belief graph and how a replay client
 * later answers from them. Small builders make requests, answers and call records;
 * persist_llm_traces accounts for a batch and writes it through the graph's trace writer, and
 * ReplayLlmClient::from_graph loads the stored traces again. Lookup goes by a hash over model id
 * and request, so the model id of the newest trace decides which older traces can still be hit.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ai/replay.h"
#include "graph_fixture.h"
#include "mem/write/remember.h"

namespace quorvel::ai::testing {
namespace {

using llm::LlmClientError;

llm::CompletionRequest request(std::string user) {
  llm::CompletionRequest r;
  r.messages.push_back(llm::ChatMessage::user(std::move(user)));
  return r;
}

// Carries a tool call and the ToolUse finish reason besides the text, so a replayed answer has to
// bring back every one of these parts.
LlmOutcome traced_answer(std::string content, std::optional<llm::Usage> usage) {
  llm::CompletionResponse r;
  r.content = std::move(content);
  r.finish_reason = llm::FinishReason::ToolUse;
  r.usage = usage;
  r.tool_calls.push_back(llm::ToolCall{"c1", "file_read", json(R"({"path":"a.txt"})")});
  return r;
}

LlmCallRecord traced_call(std::string user, LlmOutcome outcome, std::string model = "model-a") {
  return LlmCallRecord{request(std::move(user)), std::move(outcome), std::move(model), llm::in_process_identity(), 1};
}

using Traces = EachRegion;

TEST_P(Traces, TraceAtomsAndTheirReaders) {
  const BeliefGraph g = graph(region());
  EXPECT_EQ(g.llm_model_id().value(), std::nullopt);
  EXPECT_TRUE(g.load_llm_traces().value().empty());
  const std::uint64_t id = g.record_llm_call("h1", "m1", json(R"({"content":"a"})"), -0.5, std::nullopt).value();
  const mem::AtomHit h = fetch(region(), static_cast<AtomId>(id));
  EXPECT_EQ(h.kind, "llm_trace");
  EXPECT_EQ(h.text, "h1");
  EXPECT_TRUE(h.immutable);
  EXPECT_EQ(h.importance, 0.0f);
  // A negative cost is stored as given, and a missing prompt leaves the member out instead of
  // writing a null.
  EXPECT_EQ(text(*json_member(h.payload, "cost_usd")), "-0.5");
  EXPECT_EQ(json_member(h.payload, "prompt"), nullptr);
  EXPECT_EQ(text(*json_member(h.payload, "model_id")), "\"m1\"");
  // The fallback 0 makes a missing or unusable timestamp fail the comparison.
  EXPECT_GT(json_unsigned(json_member(h.payload, "recorded_at_micros")).value_or(0), 0u);
  ASSERT_TRUE(g.record_llm_call("h2", "m2", json(R"({"content":"b"})"), std::nan(""), json(R"({"node":"plan"})")));
  EXPECT_EQ(g.llm_model_id().value(), "m2");

  // A trace without a response is skipped; a newest trace without a string
  // model id hides the older ones' ids.
  mem::NewAtom odd;
  // Goes through mem::remember because record_llm_call takes a string model id and a response, so
  // it could not produce this payload.
  odd.kind = "llm_trace";
  odd.text = "h3";
  odd.immutable = true;
  odd.payload = json(R"({"model_id":7})");
  ASSERT_TRUE(mem::remember(*engine_, region(), odd, {}, nullptr));
  const auto traces = g.load_llm_traces().value();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].first, "h1");
  EXPECT_EQ(text(traces[0].second), R"({"content":"a"})");
  EXPECT_EQ(traces[1].first, "h2");
  // Two usable traces were just loaded, but h3 is newer and its model_id is the number 7. No id is
  // found, and from_graph refuses for that reason.
  EXPECT_EQ(g.llm_model_id().value(), std::nullopt);
  auto replay = ReplayLlmClient::from_graph(g);
  EXPECT_EQ(error_text(replay), "no llm_trace atoms recorded to replay");
}

TEST_P(Traces, ABatchWhoseSecondWriteFailsKeepsOneTrace) {
  const BeliefGraph g = graph(region());
  // The statements one trace write sends, counted on a first write.
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(g.record_llm_call("warm", "m", json("{}"), std::nullopt, std::nullopt));
  const long per_write = mem::testing::memory_statements_seen();

  UsageRecord usage;
  RunAccounting run{usage, RunClock::now(), g.trace_writer()};
  const PromptProvenance prompt = PromptLibrary().resolve(PromptId::Execute);
  std::vector<LlmCallRecord> batch = {traced_call("a", traced_answer("A", llm::Usage{1, 2, 0.5})),
                                      traced_call("b", traced_answer("B", llm::Usage{10, 20, 0.25})),
                                      traced_call("c", std::unexpected(LlmClientError::transport("reset")))};
  // Statements count from zero, so with N statements per write the first write uses 0 to N-1 and
  // index N is the first statement of the second write.
  mem::testing::fail_memory_statement_at(per_write);
  RunStatus r = persist_llm_traces(run, std::move(batch), prompt);
  // Disarmed before the assertions: an ASSERT that fails leaves the test at once and would carry
  // the armed failure into the next one, and the reads below need a working store.
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_FALSE(r);
  // The error hands back the whole batch, including the record already written, so 1 confirmed and
  // 3 retained overlap.
  EXPECT_EQ(r.error().text(), "failed to persist LLM traces (1 confirmed; 3 retained)");
  EXPECT_EQ(r.error().trace_persist_failure()->storage_error.kind(), BeliefGraphError::Kind::Mem);
  EXPECT_EQ(stored(region(), "llm_trace"), 2);  // the warm-up and the batch's first
  // Usage is counted for the whole batch although a write failed: 1 + 2 + 10 + 20 = 33. The
  // transport error of the third call makes the token total unknown.
  EXPECT_EQ(usage.tokens_used, 33u);
  EXPECT_FALSE(usage.tokens_known);

  // What was written replays; the stored prompt object names the prompt.
  const auto traces = g.load_llm_traces().value();
  ASSERT_EQ(traces.size(), 2u);
  // Index 0 is the warm-up trace; index 1 is the batch's first call, stored under the hash that
  // replay looks up.
  EXPECT_EQ(traces[1].first, llm::completion_request_hash("model-a", request("a")));
  const auto last = mem::fetch_last(*engine_, region(), "llm_trace").value();
  EXPECT_EQ(text(*json_member(last->payload, "prompt")), text(trace_prompt_object(prompt)));
}

TEST_P(Traces, ReplayFromTheGraph) {
  const BeliefGraph g = graph(region());
  UsageRecord usage;
  RunAccounting run{usage, RunClock::now(), g.trace_writer()};
  const PromptProvenance prompt = PromptLibrary().resolve(PromptId::Planner);
  // Order matters: the last record is the newest trace and gives the client its model id, model-a.
  std::vector<LlmCallRecord> batch = {
      traced_call("old model", traced_answer("never", std::nullopt), "model-old"),
      traced_call("plan", traced_answer("first", llm::Usage{3, 4, 0.01})),
      traced_call("plan", traced_answer("second", llm::Usage{5, 6, std::nullopt})),
      traced_call("limited", std::unexpected(LlmClientError::http(429, "slow down", 7))),
  };
  ASSERT_TRUE(persist_llm_traces(run, std::move(batch), prompt));

  auto replay = ReplayLlmClient::from_graph(g);
  ASSERT_TRUE(replay) << error_text(replay);
  const ReplayLlmClient& client = **replay;
  EXPECT_EQ(client.model_id(), "model-a");
  auto hit = client.complete(request("plan"));  // the later of two traces of one hash
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->content, "second");
  EXPECT_EQ(hit->finish_reason, llm::FinishReason::ToolUse);
  ASSERT_EQ(hit->tool_calls.size(), 1u);
  EXPECT_EQ(text(hit->tool_calls[0].arguments), R"({"path":"a.txt"})");
  ASSERT_TRUE(hit->usage);
  EXPECT_EQ(hit->usage->input_tokens, 5u);
  EXPECT_EQ(hit->usage->cost_usd, std::nullopt);
  auto limited = client.complete(request("limited"));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), LlmClientError::http(429, "slow down", 7));
  EXPECT_EQ(client.misses(), 0u);

  // Traced under another model id: loaded, never hit.
  auto old = client.complete(request("old model"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(),
            "llm backend error: replay: no recorded response for " +
                llm::completion_request_hash("model-a", request("old model")));
  EXPECT_EQ(client.misses(), 1u);

  constexpr int kThreads = 4, kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (i % 2 == 0)
          EXPECT_TRUE(client.complete(request("plan")));
        else
          EXPECT_FALSE(client.complete(request(fmt::format("unseen {}", t))));
      }
    });
  for (std::thread& t : threads) t.join();
  // Each thread makes 100 hits on even and 100 misses on odd numbers, so the count is 1 + 4 * 200
  // / 2 = 401. A lost update between threads would show as a smaller number.
  EXPECT_EQ(client.misses(), 1u + kThreads * kCalls / 2);
}

INSTANTIATE_TEST_SUITE_P(Regions, Traces, ::testing::Values("plain", "sealed"));

}  // namespace
}  // namespace quorvel::ai::testing
