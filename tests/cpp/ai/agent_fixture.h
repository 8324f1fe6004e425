/*
 * Lets a test drive a whole agent run without a real model. The test queues replies on the
 * fixture's client, an agent built by the fixture consumes them in order, and the test then reads
 * back the recorded requests and what the run left in the graph. Agents made by one fixture share
 * that client, so they also share its queue and request log. The small tools and the
 * function-backed verifier let a test choose failures and outcomes.
 */
#pragma once
// Agent runs over the graph fixture's regions: a scripted client that keeps
// every request, reply builders, small test tools and verifiers, and a temp
// tree for the real file tools.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ai/agent.h"
#include "ai/file_tools.h"
#include "ai/run_steps.h"
#include "graph_fixture.h"

namespace quorvel::ai::testing {

using llm::CompletionRequest;
using llm::CompletionResponse;
using llm::FinishReason;
using llm::ToolCall;

// Replies built below carry these defaults, so totals can be worked out: three replies report 30
// tokens in, 15 out and a cost of 0.003.
inline llm::Usage usage(std::uint32_t in = 10, std::uint32_t out = 5, std::optional<double> cost = 0.001) {
  return llm::Usage{in, out, cost};
}

inline CompletionResponse answer(std::string content) {
  return CompletionResponse{std::move(content), {}, FinishReason::Stop, usage()};
}
// An omitted id comes from the name, so call("lookup") gets "c_lookup". Two calls of one tool in
// the same reply need explicit ids to differ.
inline ToolCall call(std::string name, std::string_view args = "{}", std::string id = "") {
  if (id.empty()) id = "c_" + name;
  return ToolCall{std::move(id), std::move(name), json(args)};
}
inline CompletionResponse tool_use(std::vector<ToolCall> calls, std::string content = "") {
  return CompletionResponse{std::move(content), std::move(calls), FinishReason::ToolUse, usage()};
}
inline CompletionResponse plan(std::string_view arguments) { return tool_use({call("submit_plan", arguments)}); }
inline CompletionResponse verdict(bool satisfied) {
  return tool_use({call("verdict", satisfied ? R"({"satisfied":true})" : R"({"satisfied":false,"reason":"no"})")});
}

// Answers from a queue (a reply or a client error) and keeps each request.
// An empty queue answers with a backend error.
class ScriptedClient final : public llm::LlmClient {
 public:
  using Reply = llm::LlmResult<CompletionResponse>;
  explicit ScriptedClient(std::string model = "scripted") : model_(std::move(model)) {}

  void push(Reply reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }
  template <class... R>
  void script(R... replies) {
    (push(std::move(replies)), ...);
  }
  // Answers every request the queue does not cover.
  void fallback(std::function<Reply(const CompletionRequest&)> f) { fallback_ = std::move(f); }

  std::vector<CompletionRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  std::size_t left() const {
    std::lock_guard lock(mu_);
    return script_.size();
  }
  // The user texts of the requests whose system prompt is that prompt's.
  std::vector<std::string> user_texts(PromptId id) const {
    // Takes no lock of its own: requests() locks mu_, which is not recursive, and returns a copy
    // to walk.
    std::string system(shipped_prompt_text(id));
    std::vector<std::string> out;
    for (const CompletionRequest& r : requests())
      if (r.messages.size() >= 2 && r.messages[0].content == system) out.push_back(r.messages[1].content);
    return out;
  }

  // Records the request before choosing a reply, so calls() also counts those that end in an
  // error. With two queued replies and no fallback, a third call returns the backend error,
  // leaving calls() at 3 and left() at 0.
  Reply complete(const CompletionRequest& request) const override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (script_.empty()) {
      // Runs with mu_ held, so a fallback that calls back into push(), requests() or calls() on
      // this client would deadlock.
      if (fallback_) return fallback_(request);
      return llm::llm_fail(llm::LlmClientError::backend("script exhausted"));
    }
    Reply r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  std::string_view model_id() const noexcept override { return model_; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool capability_flag() const noexcept override { return false; }
  std::uint64_t count_tokens(std::span<const llm::ChatMessage> m) const override {
    return llm::estimate_token_count(m);
  }

 private:
  std::string model_;
  mutable std::mutex mu_;
  mutable std::deque<Reply> script_;
  mutable std::vector<CompletionRequest> requests_;
  std::function<Reply(const CompletionRequest&)> fallback_;
};

// A tool that fails its first `failures` calls, counting every call; with
// `writes` it declares a write root.
class CountingTool final : public AgentTool {
 public:
  // The registry takes the tool over, so a test reads the count through calls, which it owns and
  // must keep alive as long as the tool is called. Without it the count in the reply is 0.
  CountingTool(std::string name, int failures, bool writes = false, int* calls = nullptr)
      : name_(std::move(name)), failures_(failures), writes_(writes), calls_(calls) {}
  llm::ToolSpec spec() const override { return {name_, "test tool", json(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override {
    ToolPermissions p;
    if (writes_) p.filesystem = FilesystemPermission{{}, {"/tmp"}};
    return p;
  }
  ToolResult<std::string> call(const sql::JsonValue&) override {
    int n = calls_ != nullptr ? ++*calls_ : 0;
    // Counting comes first, so failed calls count too. With failures = 2 and a counter starting at
    // 0, calls one and two fail and the third returns "ok 3".
    if (failures_-- > 0) return tool_fail(ToolError::failed(name_, "boom"));
    return "ok " + std::to_string(n);
  }

 private:
  std::string name_;
  int failures_;
  bool writes_;
  int* calls_;
};

// A tool that declares no permissions of its own, as host-language tools do.
class UndeclaredTool final : public AgentTool {
 public:
  llm::ToolSpec spec() const override { return {"py_tool", "host tool", json(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return no_tool_permissions(); }
  ToolResult<std::string> call(const sql::JsonValue&) override { return std::string("py"); }
  // Separates a tool that says nothing about permissions from one that declares an empty set;
  // permissions() alone could look the same for both.
  bool declares_permissions() const noexcept override { return false; }
};

// A deterministic checker answering from functions; attested unless told not.
class TestVerifier : public Verifier {
 public:
  std::function<VerifierResult<Verdict>(const CheckInput&)> on_verify = [](const CheckInput&) {
    return VerifierResult<Verdict>(Verdict{true, ""});
  };
  std::function<VerifierResult<CheckScore>(const CheckInput&)> on_score = [](const CheckInput&) {
    return VerifierResult<CheckScore>(CheckScore{});
  };
  std::function<VerifierResult<bool>(const CheckInput&)> on_cross_check = [](const CheckInput&) {
    return VerifierResult<bool>(true);
  };
  bool attested = true;
  // Inputs are stored before the hook runs, so a failing check is recorded as well; cross_check
  // keeps no record.
  std::vector<CheckInput> verified;
  std::vector<CheckInput> scored;

  VerifierResult<Verdict> verify(const CheckInput& in) override {
    verified.push_back(in);
    return on_verify(in);
  }
  VerifierResult<CheckScore> score(const CheckInput& in) override {
    scored.push_back(in);
    return on_score(in);
  }
  std::optional<Attestation> attestation() override {
    return attested ? std::optional<Attestation>(Attestation{"test-checker", "1.0"}) : std::nullopt;
  }
  VerifierResult<bool> cross_check(const CheckInput& in) override { return on_cross_check(in); }
};

// A fresh directory with one file, for the file tools.
class TempTree {
 public:
  TempTree() {
    namespace fs = std::filesystem;
    std::string tmpl = fs::temp_directory_path().string() + "/qv-agent-XXXXXX";
    // mkdtemp fills in the X characters inside tmpl itself, so it needs a writable buffer.
    // canonical() then resolves symbolic links, giving tests and tools one real path to compare.
    path_ = fs::canonical(::mkdtemp(tmpl.data())).string();
    std::ofstream(path_ + "/notes.txt") << "the answer is 42";
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

class AgentDb : public GraphDb {
 protected:
  // file_read, file_write and list_dir over the temp tree.
  AgentToolRegistry file_tools() const {
    AgentToolRegistry r;
    r.register_tool(std::make_unique<FileReadTool>(std::vector<std::string>{tree_.path()}));
    r.register_tool(std::make_unique<FileWriteTool>(std::vector<std::string>{tree_.path()}));
    r.register_tool(std::make_unique<ListDirTool>(std::vector<std::string>{tree_.path()}));
    return r;
  }

  Agent make_agent(std::string region = "sealed", AgentBudget budget = {}, AgentConfig config = {}) {
    return make_agent_with(std::move(region), file_tools(), budget, std::move(config));
  }
  Agent make_agent_with(std::string region, AgentToolRegistry tools, AgentBudget budget = {},
                        AgentConfig config = {}) {
    // The agent gets a copy of the shared pointer, so replies can still be queued on client_ after
    // it is built.
    return Agent(budget, std::move(config), graph(std::move(region)), client_, std::move(tools));
  }

  // Every run leaves a chain that verifies and one trace per model call.
  void expect_run_records(const Agent& agent) {
    auto chain = agent.graph.load_and_verify_chain();
    ASSERT_TRUE(chain) << error_text(chain);
    EXPECT_TRUE(chain->valid);
    auto traces = agent.graph.load_llm_traces();
    ASSERT_TRUE(traces) << error_text(traces);
    // calls() covers every request on client_, while the traces come from this agent's graph, so
    // the counts agree only if no agent on another graph used the client.
    EXPECT_EQ(traces->size(), client_->calls());
  }

  std::vector<TaskEntry> tasks(const Agent& agent) {
    // EXPECT is used since ASSERT cannot return a value; a failed read marks the test failed and
    // yields an empty list.
    auto t = agent.graph.tasks();
    EXPECT_TRUE(t) << error_text(t);
    return t ? *t : std::vector<TaskEntry>{};
  }
  // Live atoms of a kind in one region.
  std::size_t kind_count(std::string_view region, std::string_view kind) {
    auto hits = mem::fetch_kind(*engine_, region, kind, std::nullopt, 100'000);
    EXPECT_TRUE(hits) << error_text(hits);
    return hits ? hits->size() : 0;
  }
  // An empty result means either a failed read, which also fails the test, or a goal for which no
  // status was found.
  std::optional<GoalStatus> goal_status(const Agent& agent, AtomId goal) {
    auto s = agent.graph.get_goal_status(goal);
    EXPECT_TRUE(s) << error_text(s);
    return s ? *s : std::nullopt;
  }

  TempTree tree_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
};

}  // namespace quorvel::ai::testing
