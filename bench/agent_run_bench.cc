// One agent run of 200 tasks over an encrypted region on a database file,
// with a zero-latency scripted client: a plan of 200 independent tasks, then
// per task one tool round (an in-memory tool) and one answer, then the
// acceptance verdict. No network. Timed: the engine's time per model call
// (from one call's return to the next call's start: the trace write and its
// gates, graph writes, the budget gates and the execute request's context
// recall), as p50 and p95, and the fraction of wall time spent outside the
// client. Target: at most 5 ms per call at p50. The same intervals are also
// given in CPU time of the running thread, which a loaded machine disturbs
// less than wall time, and the thread CPU time of each graph operation an
// interval makes, measured on the finished region.
// QUORVEL_AGENT_TASKS changes the number of tasks; QUORVEL_AGENT_PLAIN=1 runs
// over a plaintext region; QUORVEL_AGENT_SYNC=full|normal|off picks the
// database's sync mode (default full).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "ai/agent.h"
#include "database/builder.h"
#include "database/database.h"
#include "mem/core/embedder.h"
#include "mem/core/engine.h"
#include "sql/engine/engine.h"
#include "sql/json/json.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

int tasks() {
  const char* s = std::getenv("QUORVEL_AGENT_TASKS");
  const int v = s != nullptr ? std::atoi(s) : 200;
  return v > 0 ? v : 200;
}
txn::SyncMode sync_mode() {
  const char* s = std::getenv("QUORVEL_AGENT_SYNC");
  return s != nullptr ? txn::parse_sync_mode(s).value_or(txn::SyncMode::Full) : txn::SyncMode::Full;
}
bool plaintext() {
  const char* s = std::getenv("QUORVEL_AGENT_PLAIN");
  return s != nullptr && std::string(s) == "1";
}

using quorvel::bench::TempDir;

sql::JsonValue json(std::string_view text) { return *sql::parse_json_text(text); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct CallSpan {
  Clock::time_point start, end;
  double cpu_start = 0, cpu_end = 0;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Answers by the request's shape at once and times each call's start and end.
class ZeroLatencyClient final : public llm::LlmClient {
 public:
  explicit ZeroLatencyClient(int tasks) : tasks_(tasks) {}

  llm::LlmResult<llm::CompletionResponse> complete(const llm::CompletionRequest& request) const override {
    const Clock::time_point start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    llm::CompletionResponse r;
    r.usage = llm::Usage{100, 20, 0.0001};
    if (request.tool_choice.name == "submit_plan") {
      std::string plan =
          R"({"goal":{"prompt":"answer every question","acceptance_criteria":["all answered"]},"tasks":[)";
      for (int i = 0; i < tasks_; ++i)
        plan += (i != 0 ? "," : "") + std::string(R"({"description":"question )") + std::to_string(i) + R"("})";
      plan += "]}";
      r.tool_calls = {llm::ToolCall{"p", "submit_plan", json(plan)}};
      r.finish_reason = llm::FinishReason::ToolUse;
    } else if (request.tool_choice.name == "verdict") {
      r.tool_calls = {llm::ToolCall{"v", "verdict", json(R"({"satisfied":true})")}};
      r.finish_reason = llm::FinishReason::ToolUse;
    } else if (request.messages.size() == 2) {
      r.tool_calls = {llm::ToolCall{"l", "lookup", json(R"({"q":"x"})")}};
      r.finish_reason = llm::FinishReason::ToolUse;
    } else {
      r.content = "answered: " + request.messages[1].content.substr(request.messages[1].content.rfind(' ') + 1);
    }
    const Clock::time_point end = Clock::now();
    const double cpu_end = thread_cpu_ms();
    std::lock_guard lock(mu_);
    spans_.push_back(CallSpan{start, end, cpu_start, cpu_end});
    return r;
  }
  std::string_view model_id() const noexcept override { return "zero-latency"; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool capability_flag() const noexcept override { return false; }
  std::uint64_t count_tokens(std::span<const llm::ChatMessage> m) const override {
    return llm::estimate_token_count(m);
  }

  std::vector<CallSpan> spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  int tasks_;
  mutable std::mutex mu_;
  mutable std::vector<CallSpan> spans_;
};

class LookupTool final : public ai::AgentTool {
 public:
  llm::ToolSpec spec() const override { return {"lookup", "Look a fact up.", json(R"({"type":"object"})")}; }
  ai::ToolPermissions permissions() const override { return ai::no_tool_permissions(); }
  ai::ToolResult<std::string> call(const sql::JsonValue&) override { return std::string("the fact is 42"); }
};

// The thread CPU time of the graph operations one call interval makes, each
// the median of 9 on the finished region: where the time per call goes.
bool operation_costs(benchmark::State& state, const ai::BeliefGraph& graph, ai::AtomId goal,
                     const ai::AgentConfig& config) {
  auto tasks = graph.tasks();
  if (!tasks || tasks->empty()) {
    state.SkipWithError("no tasks to measure");
    return false;
  }
  const ai::AtomId task = tasks->back().id;
  auto self_model = graph.current_self_model_id();
  const std::uint64_t self_model_id = self_model && *self_model ? static_cast<std::uint64_t>(**self_model) : 0;
  bool ok = true;
  auto cost = [&](const char* name, auto&& op) {
    std::vector<double> samples;
    for (int i = 0; i < 9 && ok; ++i) {
      const double before = thread_cpu_ms();
      if (!op()) ok = false;
      samples.push_back(thread_cpu_ms() - before);
    }
    state.counters[std::string("op_cpu_ms_") + name] = quantile(samples, 0.5);
  };
  cost("add_evidence", [&] { return graph.add_evidence(ai::Evidence{"lookup", "the fact is 42"}, task).has_value(); });
  cost("record_check", [&] {
    ai::CoInstantiationCheck check;
    check.action_id = "observe_task_" + std::to_string(task);
    check.goal_ref = static_cast<std::uint64_t>(goal);
    check.self_model_ref = self_model_id;
    check.has_provenance = check.constraints_satisfied = true;
    check.verdict = ai::CheckVerdict::Pass;
    return graph.record_check(std::move(check), static_cast<std::uint64_t>(task)).has_value();
  });
  cost("record_llm_call", [&] {
    return graph.record_llm_call(std::string(64, 'a'), "zero-latency", json(R"({"content":"x"})"), 0.0, std::nullopt)
        .has_value();
  });
  cost("set_task_status", [&] { return graph.set_task_status(task, ai::TaskStatus::Done).has_value(); });
  cost("get_goal", [&] { return graph.get_goal(goal).has_value(); });
  cost("get_task", [&] { return graph.get_task(task).has_value(); });
  cost("has_provenance", [&] { return graph.has_provenance(task, goal).has_value(); });
  cost("recall_context", [&] { return graph.recall_relevant("question 7", 5, config.recall_context).has_value(); });
  // The run recalls right after writing: what a recall costs then.
  cost("evidence_then_recall", [&] {
    return graph.add_evidence(ai::Evidence{"lookup", "the fact is 42"}, task).has_value() &&
           graph.recall_relevant("question 7", 5, config.recall_context).has_value();
  });
  cost("trace_then_recall", [&] {
    return graph.record_llm_call(std::string(64, 'b'), "zero-latency", json(R"({"content":"x"})"), 0.0, std::nullopt)
               .has_value() &&
           graph.recall_relevant("question 7", 5, config.recall_context).has_value();
  });
  cost("status_then_recall", [&] {
    return graph.set_task_status(task, ai::TaskStatus::Done).has_value() &&
           graph.recall_relevant("question 7", 5, config.recall_context).has_value();
  });
  cost("tasks", [&] { return graph.tasks().has_value(); });
  cost("next_unblocked_tasks", [&] { return graph.next_unblocked_tasks().has_value(); });
  if (!ok) state.SkipWithError("a graph operation failed");
  return ok;
}

void BM_AgentRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    sql::register_sql_engine();
    database::DatabaseBuilder b(dir.path + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.region_keys = true;
    b.sync_mode = sync_mode();
    b.passphrase("bench");
    auto core = std::move(b).create();
    if (!core) return state.SkipWithError(core.error().text().c_str());
    auto engine = mem::MemoryEngine::open(*core);
    if (!engine) return state.SkipWithError(engine.error().text().c_str());
    auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::RegionMetric::Cosine);
    auto region = plaintext() ? (*engine)->create_region("agent", embedder)
                              : (*engine)->create_encrypted_region("agent", embedder);
    if (!region) return state.SkipWithError(region.error().text().c_str());

    const int n = tasks();
    auto client = std::make_shared<ZeroLatencyClient>(n);
    ai::AgentToolRegistry tools;
    tools.register_tool(std::make_unique<LookupTool>());
    ai::AgentBudget budget;
    budget.max_steps = 1'000'000;
    budget.max_tokens = 1'000'000'000;
    ai::Agent agent(budget, ai::AgentConfig{}, ai::BeliefGraph(*engine, "agent"), client, std::move(tools));
    state.ResumeTiming();

    const Clock::time_point start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    auto report = agent.run("answer the questions");
    const Clock::time_point end = Clock::now();
    const double cpu_end = thread_cpu_ms();
    if (!report) return state.SkipWithError(report.error().text().c_str());
    if (report->terminated_by.text() != "success" || report->tasks_done != static_cast<std::uint32_t>(n))
      return state.SkipWithError("the run did not finish every task");

    const auto spans = client->spans();
    Clock::duration in_client{};
    std::vector<double> engine_ms, engine_cpu_ms;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      in_client += spans[i].end - spans[i].start;
      engine_ms.push_back(ms(spans[i].start - (i == 0 ? start : spans[i - 1].end)));
      engine_cpu_ms.push_back(spans[i].cpu_start - (i == 0 ? cpu_start : spans[i - 1].cpu_end));
    }
    // The work after the last call (its trace, the converge check, the report).
    engine_ms.push_back(ms(end - spans.back().end));
    engine_cpu_ms.push_back(cpu_end - spans.back().cpu_end);
    state.counters["calls"] = static_cast<double>(spans.size());
    state.counters["engine_ms_per_call_p50"] = quantile(engine_ms, 0.5);
    state.counters["engine_ms_per_call_p95"] = quantile(engine_ms, 0.95);
    state.counters["engine_cpu_ms_per_call_p50"] = quantile(engine_cpu_ms, 0.5);
    state.counters["engine_cpu_ms_per_call_p95"] = quantile(engine_cpu_ms, 0.95);
    state.counters["outside_client_fraction"] = 1.0 - ms(in_client) / ms(end - start);
    state.counters["run_s"] = ms(end - start) / 1000.0;
    if (!operation_costs(state, agent.graph, *report->goal_id, agent.config)) return;
  }
}

}  // namespace

BENCHMARK(BM_AgentRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
