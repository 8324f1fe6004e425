/*
 * Tests how model calls become trace records and how a batch of them is persisted. An outcome is
 * turned into a response object and a cost, a prompt's provenance into a small object, and a
 * payload joins these with the model id and a time. persist_llm_traces sends one record per call,
 * in batch order, to a TraceWriter callback and adds the batch to the run's usage totals. When a
 * write fails, it returns an error that carries the calls, so they are not lost. FakeWriter plays
 * the storage and can fail at a chosen write.
 */
#include "ai/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/json_test_util.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

using llm::LlmClientError;

// Everything but the usage is fixed, so the expected texts for answers differ only in their
// "usage" part.
LlmOutcome tool_use_answer(std::optional<llm::Usage> usage) {
  llm::CompletionResponse r;
  r.content = "done";
  r.finish_reason = llm::FinishReason::ToolUse;
  r.usage = usage;
  r.tool_calls.push_back(llm::ToolCall{"c1", "read_file", *sql::parse_json_text(R"({"path":"a.txt"})")});
  return r;
}
LlmOutcome failed_call(LlmClientError e) { return std::unexpected(std::move(e)); }

TEST(TraceObjects, ResponseObjectAndCostOfEachOutcome) {
  struct Case {
    const char* name;
    LlmOutcome outcome;
    std::string_view response;
    std::optional<double> cost;
  };
  // A cost of zero is a known cost and stays 0.0, while an absent, NaN or negative one is written
  // as null and reported as unknown, with the token counts kept. Among failures, only the
  // unsupported request is marked pre_dispatch and costs a known 0.0; for the others the cost is
  // unknown, since the provider may have been reached.
  const Case cases[] = {
      {"answer with usage and cost", tool_use_answer(llm::Usage{10, 20, 0.5}),
       R"({"attempt":1,"content":"done","finish_reason":"ToolUse","tool_calls":[{"arguments":{"path":"a.txt"},)"
       R"("id":"c1","name":"read_file"}],"usage":{"cost_usd":0.5,"input_tokens":10,"output_tokens":20}})",
       0.5},
      {"answer with zero cost", tool_use_answer(llm::Usage{1, 2, 0.0}),
       R"({"attempt":1,"content":"done","finish_reason":"ToolUse","tool_calls":[{"arguments":{"path":"a.txt"},)"
       R"("id":"c1","name":"read_file"}],"usage":{"cost_usd":0.0,"input_tokens":1,"output_tokens":2}})",
       0.0},
      {"usage without cost", tool_use_answer(llm::Usage{1, 2, std::nullopt}),
       R"({"attempt":1,"content":"done","finish_reason":"ToolUse","tool_calls":[{"arguments":{"path":"a.txt"},)"
       R"("id":"c1","name":"read_file"}],"usage":{"cost_usd":null,"input_tokens":1,"output_tokens":2}})",
       std::nullopt},
      {"NaN cost", tool_use_answer(llm::Usage{1, 2, kNaN}),
       R"({"attempt":1,"content":"done","finish_reason":"ToolUse","tool_calls":[{"arguments":{"path":"a.txt"},)"
       R"("id":"c1","name":"read_file"}],"usage":{"cost_usd":null,"input_tokens":1,"output_tokens":2}})",
       std::nullopt},
      {"negative cost", tool_use_answer(llm::Usage{1, 2, -0.25}),
       R"({"attempt":1,"content":"done","finish_reason":"ToolUse","tool_calls":[{"arguments":{"path":"a.txt"},)"
       R"("id":"c1","name":"read_file"}],"usage":{"cost_usd":null,"input_tokens":1,"output_tokens":2}})",
       std::nullopt},
      {"no usage", tool_use_answer(std::nullopt),
       R"({"attempt":1,"content":"done","finish_reason":"ToolUse","tool_calls":[{"arguments":{"path":"a.txt"},)"
       R"("id":"c1","name":"read_file"}],"usage":null})",
       std::nullopt},
      {"unsupported request", failed_call(LlmClientError::unsupported_request("no tools here")),
       R"({"attempt":1,"error":{"kind":"unsupported_request","message":"no tools here"},"pre_dispatch":true,)"
       R"("usage":null})",
       0.0},
      {"backend", failed_call(LlmClientError::backend("bad json")),
       R"({"attempt":1,"error":{"kind":"backend","message":"bad json"},"pre_dispatch":false,"usage":null})",
       std::nullopt},
      {"transport", failed_call(LlmClientError::transport("timed out")),
       R"({"attempt":1,"error":{"kind":"transport","message":"timed out"},"pre_dispatch":false,"usage":null})",
       std::nullopt},
      {"http without retry-after", failed_call(LlmClientError::http(500, "oops body", std::nullopt)),
       R"({"attempt":1,"error":{"kind":"http","message":"oops body","retry_after":null,"status":500},)"
       R"("pre_dispatch":false,"usage":null})",
       std::nullopt},
      {"http with retry-after", failed_call(LlmClientError::http(429, "slow", 30)),
       R"({"attempt":1,"error":{"kind":"http","message":"slow","retry_after":30,"status":429},)"
       R"("pre_dispatch":false,"usage":null})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so key order and number form count too: keys are sorted, and a zero cost
    // prints as 0.0, not 0.
    EXPECT_EQ(text(trace_response_object(c.outcome, 1)), c.response);
    EXPECT_EQ(trace_cost(c.outcome), c.cost);
  }
  const std::string_view names[] = {"Stop", "Length", "ToolUse", "Refusal", "ContentFilter", "Error"};
  // The cast ties the names to the enumerators' order; inserting or moving a finish reason breaks
  // this check.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(finish_reason_trace_name(static_cast<llm::FinishReason>(i)), names[i]);
}

TEST(TraceObjects, PromptObjectAndPayload) {
  PromptLibrary lib;
  PromptProvenance shipped = lib.resolve(PromptId::Execute);
  // The object holds the hash and version but not the prompt's text.
  EXPECT_EQ(text(trace_prompt_object(shipped)),
            R"({"hash":")" + shipped.hash + R"(","node":"execute","source":"shipped_default","version":1})");
  lib.set_override(PromptId::ConstraintCritic, 4, "judge");
  EXPECT_EQ(text(trace_prompt_object(lib.resolve(PromptId::ConstraintCritic))),
            R"({"hash":")" + prompt_text_hash("judge") +
                R"(","node":"constraint_critic","source":"override","version":4})");

  sql::JsonValue response = *sql::parse_json_text(R"({"content":"x"})");
  // Without a prompt the "prompt" key is left out altogether, not written as null.
  EXPECT_EQ(text(llm_trace_payload("m", response, 12, 0.125, std::nullopt)),
            R"({"cost_usd":0.125,"model_id":"m","recorded_at_micros":12,"response":{"content":"x"}})");
  // The payload writes a finite cost as given, even -2.0. Dropping negative costs is the work of
  // trace_cost, which runs on the outcome earlier.
  EXPECT_EQ(text(llm_trace_payload("m", response, 12, -2.0, trace_prompt_object(shipped))),
            R"({"cost_usd":-2.0,"model_id":"m","prompt":)" + text(trace_prompt_object(shipped)) +
                R"(,"recorded_at_micros":12,"response":{"content":"x"}})");
  // An absent, NaN or infinite cost becomes null, because JSON has no way to write the last two as
  // numbers.
  for (std::optional<double> c : {std::optional<double>(), std::optional<double>(kNaN),
                                  std::optional<double>(std::numeric_limits<double>::infinity())})
    EXPECT_EQ(text(llm_trace_payload("m", sql::JsonValue::null(), 0, c, std::nullopt)),
              R"({"cost_usd":null,"model_id":"m","recorded_at_micros":0,"response":null})");
}

TEST(TraceObjects, StoredPayloadReaders) {
  sql::JsonValue payload = llm_trace_payload("m", *sql::parse_json_text(R"({"content":"x"})"), 1, 0.5, std::nullopt);
  EXPECT_EQ(llm_trace_model_id(payload), "m");
  // Asserted, not just expected, because the next line dereferences the pointer.
  ASSERT_NE(llm_trace_response(payload), nullptr);
  EXPECT_EQ(text(*llm_trace_response(payload)), R"({"content":"x"})");
  // Covers a model id of the wrong type, an empty object and two roots that are not objects. The
  // readers answer with "nothing" in their own way, an empty optional or a null pointer, and do
  // not fail.
  for (std::string_view bad : {R"({"model_id":7})", R"({})", R"("m")", "null"}) {
    sql::JsonValue v = *sql::parse_json_text(bad);
    EXPECT_EQ(llm_trace_model_id(v), std::nullopt) << bad;
    EXPECT_EQ(llm_trace_response(v), nullptr) << bad;
  }
}

// What one successful write received. Response and prompt are kept as serialized text so that
// tests can compare or search them; an empty prompt text means none was passed.
struct Written {
  std::string hash, model_id;
  std::string response;
  std::optional<double> cost;
  std::string prompt;
};

// A trace writer over a list that fails the write numbered `fail_at` (0-based).
struct FakeWriter {
  std::vector<Written> written;
  // The default of -1 never matches, since attempts starts at 0 and only grows.
  int fail_at = -1;
  // Counts failed writes too, so it can differ from the size of written.
  int attempts = 0;
  // The returned callback captures this, so the FakeWriter has to outlive the RunAccounting that
  // holds the callback.
  TraceWriter writer() {
    return [this](std::string hash, std::string model, sql::JsonValue response, std::optional<double> cost,
                  std::optional<sql::JsonValue> prompt) -> GraphResult<std::uint64_t> {
      // The comparison uses the count before the increment: with fail_at 1, the first write
      // compares 0 and passes, the second compares 1 and fails. Nothing is added to written on
      // failure.
      if (attempts++ == fail_at) return graph_fail(BeliefGraphError::mem(MemError::invalid("disk I/O error")));
      written.push_back({hash, model, text(response), cost, prompt ? text(*prompt) : ""});
      // Returns a growing id, 1 for the first stored trace, 2 for the second.
      return written.size();
    };
  }
};

// Builds a record as if a call had just finished. The model id stored here goes into the request
// hash, so a test computing an expected hash has to use the same id.
LlmCallRecord call(std::string user, LlmOutcome outcome, std::string model = "model-a") {
  llm::CompletionRequest r;
  r.messages.push_back(llm::ChatMessage::user(std::move(user)));
  return LlmCallRecord{r, std::move(outcome), std::move(model), llm::in_process_identity(), 1};
}

TEST(PersistLlmTraces, EmptyBatchWritesNothing) {
  FakeWriter w;
  UsageRecord usage;
  usage.tokens_used = 7;
  // The accounting refers to the local usage instead of copying it, so the test reads the updated
  // totals from that variable.
  RunAccounting run{usage, RunClock::now(), w.writer()};
  EXPECT_TRUE(persist_llm_traces(run, {}, PromptLibrary().resolve(PromptId::Execute)));
  EXPECT_EQ(w.attempts, 0);
  EXPECT_EQ(usage.tokens_used, 7u);
  // An empty batch adds nothing unknown, so both flags keep their initial true.
  EXPECT_TRUE(usage.tokens_known && usage.cost_known);
}

TEST(PersistLlmTraces, WritesOneTracePerCallInOrder) {
  FakeWriter w;
  UsageRecord usage;
  RunAccounting run{usage, RunClock::now(), w.writer()};
  PromptProvenance prompt = PromptLibrary().resolve(PromptId::Planner);
  std::vector<LlmCallRecord> batch = {call("a", tool_use_answer(llm::Usage{1, 2, 0.5})),
                                      call("b", failed_call(LlmClientError::unsupported_request("no")), "model-b")};
  // Both hashes are taken now because the batch is moved into the call below.
  std::string hash_a = llm::completion_request_hash("model-a", batch[0].request);
  std::string hash_b = llm::completion_request_hash("model-b", batch[1].request);
  ASSERT_TRUE(persist_llm_traces(run, std::move(batch), prompt));
  ASSERT_EQ(w.written.size(), 2u);
  EXPECT_EQ(w.written[0].hash, hash_a);
  EXPECT_EQ(w.written[0].model_id, "model-a");
  EXPECT_EQ(w.written[0].cost, 0.5);
  EXPECT_EQ(w.written[0].prompt, text(trace_prompt_object(prompt)));
  EXPECT_EQ(w.written[1].hash, hash_b);
  EXPECT_EQ(w.written[1].cost, 0.0);
  EXPECT_NE(w.written[1].response.find(R"("pre_dispatch":true)"), std::string::npos);
  EXPECT_EQ(usage.tokens_used, 3u);
  // The refused second call has a known cost of 0.0, so the total stays known at 0.5. Tokens come
  // from the first call alone, 1 + 2 = 3.
  EXPECT_TRUE(usage.cost_known);
  EXPECT_EQ(usage.cost_usd, 0.5);
}

TEST(PersistLlmTraces, FailedSecondWriteKeepsOneAndRetainsAll) {
  FakeWriter w;
  // Lets the first write through and fails the second, so the failure falls in the middle of the
  // batch.
  w.fail_at = 1;
  UsageRecord usage;
  // A start three seconds in the past gives a wall time of at least 3 without making the test
  // wait.
  RunInstant start = RunClock::now() - std::chrono::seconds(3);
  RunAccounting run{usage, start, w.writer()};
  PromptProvenance prompt = PromptLibrary().resolve(PromptId::Execute);
  std::vector<LlmCallRecord> batch = {call("a", tool_use_answer(llm::Usage{1, 2, 0.5})),
                                      call("b", tool_use_answer(llm::Usage{10, 20, 0.25})),
                                      call("c", failed_call(LlmClientError::transport("reset")))};
  // The batch is moved away, so a copy is kept to compare the retained calls with.
  std::vector<LlmCallRecord> copy = batch;
  RunStatus r = persist_llm_traces(run, std::move(batch), prompt);
  ASSERT_FALSE(r);
  // Retained means the whole batch, including the call whose trace was confirmed. Whoever handles
  // the error needs the confirmed count to tell which leading calls are already stored.
  EXPECT_EQ(r.error().text(), "failed to persist LLM traces (1 confirmed; 3 retained)");
  const TracePersistFailure* f = r.error().trace_persist_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(w.written.size(), 1u);
  EXPECT_EQ(f->confirmed, 1u);
  EXPECT_EQ(f->storage_error.text(), "disk I/O error");
  ASSERT_EQ(f->retained.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f->retained[i].call.request, copy[i].request);
    // Each retained entry carries its request, outcome, hash and prompt, enough to write the trace
    // later without asking the model again.
    EXPECT_EQ(f->retained[i].call.outcome, copy[i].outcome);
    EXPECT_EQ(f->retained[i].request_hash, llm::completion_request_hash("model-a", copy[i].request));
    EXPECT_EQ(f->retained[i].prompt, prompt);  // with its text
  }
  // The totals take in the whole batch: the transport failed_call left both unknown.
  EXPECT_FALSE(usage.tokens_known);
  EXPECT_FALSE(usage.cost_known);
  // An unknown total cost is stored as NaN instead of a partial sum that could pass for the real
  // one.
  EXPECT_TRUE(std::isnan(usage.cost_usd));
  // Tokens keep the known part, 1 + 2 + 10 + 20 = 33, and tokens_known tells that it is
  // incomplete.
  EXPECT_EQ(usage.tokens_used, 33u);
  // Whole seconds since the start, however long the persisting took.
  const auto waited = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(RunClock::now() - start).count());
  EXPECT_GE(usage.wall_secs, 3u);
  // The upper bound is read after the call returned, so it cannot be smaller than the time
  // measured inside it.
  EXPECT_LE(usage.wall_secs, waited);
  EXPECT_EQ(f->usage.wall_secs, usage.wall_secs);
  // The usage inside the error already includes the whole batch, not just the confirmed call.
  EXPECT_FALSE(f->usage.tokens_known);
}

TEST(PersistLlmTraces, FirstWriteFailingConfirmsNone) {
  FakeWriter w;
  // The very first write fails, so nothing is confirmed, yet the single call is still retained.
  w.fail_at = 0;
  UsageRecord usage;
  RunAccounting run{usage, RunClock::now(), w.writer()};
  RunStatus r =
      persist_llm_traces(run, {call("a", tool_use_answer(std::nullopt))}, PromptLibrary().resolve(PromptId::Reflect));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to persist LLM traces (0 confirmed; 1 retained)");
}

}  // namespace
}  // namespace quorvel::ai
