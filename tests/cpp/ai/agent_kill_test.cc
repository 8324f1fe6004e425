// An agent run killed (SIGKILL) at every key-store write and flush of its
// sealed region, which falls between the run's steps and before each of its
// commits. Reopening the files the child left gives a chain that verifies,
// and a task is never done without the answer that finished it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_fixture.h"
#include "database/db_fixture.h"
#include "database/kill_child.h"
#include "io/file_util.h"

namespace quorvel::ai::testing {
namespace {

constexpr int kNotReached = 3;
constexpr int kTasks = 3;

int g_io_events = 0;
int g_kill_at = -1;

bool kill_at_io_event(const io::IoEvent&, void*) {
  if (g_io_events++ == g_kill_at) ::raise(SIGKILL);
  return true;
}

std::string answer_for(std::string_view description) { return fmt::format("answer to {}", description); }

// Plans kTasks tasks; the first works one tool round before answering, the
// others answer at once; the acceptance verdict is yes.
llm::LlmResult<CompletionResponse> reply(const CompletionRequest& request) {
  if (request.tool_choice.name == "submit_plan") {
    std::string tasks;
    for (int i = 0; i < kTasks; ++i) tasks += fmt::format(R"({}{{"description":"question {}"}})", i ? "," : "", i);
    return plan(fmt::format(R"({{"goal":{{"prompt":"answer","acceptance_criteria":["all"]}},"tasks":[{}]}})", tasks));
  }
  if (request.tool_choice.name == "verdict") return verdict(true);
  const std::string& context = request.messages[1].content;
  const std::string description = context.substr(context.rfind("Current subtask: ") + 17);
  if (description == "question 0" && request.messages.size() == 2) return tool_use({call("lookup")});
  return answer(answer_for(description));
}

// What a stopped run leaves: a chain that verifies, and every task done
// exactly when the answer that finished it is stored. Counts the tasks seen
// done and in progress.
void expect_round_records(const BeliefGraph& graph, int& done, int& in_progress) {
  auto chain = graph.load_and_verify_chain();
  ASSERT_TRUE(chain) << error_text(chain);
  EXPECT_TRUE(chain->valid);
  auto tasks = graph.tasks();
  ASSERT_TRUE(tasks) << error_text(tasks);
  if (tasks->empty()) return;
  auto goals = mem::fetch_kind(*graph.engine(), graph.region(), "goal", std::nullopt, 10);
  ASSERT_TRUE(goals && goals->size() == 1) << error_text(goals);
  auto evidence = graph.evidence_for_goal((*goals)[0].id);
  ASSERT_TRUE(evidence) << error_text(evidence);
  for (const TaskEntry& t : *tasks) {
    const std::pair<std::string, std::string> answered{"answer", answer_for(t.task.description)};
    const bool has_answer = std::find(evidence->begin(), evidence->end(), answered) != evidence->end();
    if (t.task.status == TaskStatus::Done) {
      EXPECT_TRUE(has_answer) << t.task.description;
      ++done;
    } else {
      EXPECT_FALSE(has_answer) << t.task.description << " answered but not done";
      in_progress += t.task.status == TaskStatus::InProgress;
    }
  }
}

Agent scripted_agent(const mem::MemoryEnginePtr& engine, std::string region) {
  auto client = std::make_shared<ScriptedClient>();
  client->fallback(reply);
  AgentToolRegistry tools;
  tools.register_tool(std::make_unique<CountingTool>("lookup", 0));
  return Agent(AgentBudget{}, AgentConfig{}, BeliefGraph(engine, std::move(region)), client, std::move(tools));
}

std::shared_ptr<database::DatabaseCore> open_files(const std::string& dir, mem::MemoryEnginePtr& engine) {
  auto core = database::testing::open_db(dir + "/agent.qv", "correct horse", true);
  if (core == nullptr) return nullptr;
  auto opened = mem::MemoryEngine::open(core);
  EXPECT_TRUE(opened) << error_text(opened);
  if (!opened) return nullptr;
  engine = *opened;
  EXPECT_TRUE(engine->create_encrypted_region("sealed", mem::testing::mock()));
  return core;
}

// The child: the whole run on the database in QUORVEL_AGENT_KILL_DIR, killed
// at its QUORVEL_AGENT_KILL_POINT-th key-store write or flush.
void run_child() {
  const std::string dir = std::getenv("QUORVEL_AGENT_KILL_DIR");
  sql::register_sql_engine();
  mem::MemoryEnginePtr engine;
  auto core = open_files(dir, engine);
  ASSERT_NE(core, nullptr);
  Agent agent = scripted_agent(engine, "sealed");
  g_kill_at = std::atoi(std::getenv("QUORVEL_AGENT_KILL_POINT"));
  io::set_io_observer(&kill_at_io_event, nullptr);
  auto report = agent.run("answer the questions");
  io::set_io_observer(nullptr, nullptr);
  if (!report || report->terminated_by.text() != "success") std::_Exit(1);
  std::_Exit(kNotReached);
}

TEST(AgentKillChild, Run) {
  if (std::getenv("QUORVEL_AGENT_KILL_DIR") == nullptr) GTEST_SKIP() << "runs only as a child of the kill test";
  run_child();
}

TEST(AgentKillReopen, EveryKillLeavesAVerifiedChainAndNoDoneTaskWithoutItsAnswer) {
  sql::register_sql_engine();
  database::testing::TempDir dir;
  const std::string path = dir.path() + "/agent.qv";
  int kills = 0, with_done_task = 0, with_open_task = 0;
  for (int point = 0;; ++point) {
    SCOPED_TRACE(fmt::format("kill point {}", point));
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(f.path());
    ASSERT_NE(database::testing::create_db(path, true), nullptr);
    if (!database::testing::run_killed_child("AgentKillChild.Run",
                                             {fmt::format("QUORVEL_AGENT_KILL_DIR={}", dir.path()),
                                              fmt::format("QUORVEL_AGENT_KILL_POINT={}", point)},
                                             "QUORVEL_AGENT_KILL", kNotReached))
      break;
    ++kills;

    mem::MemoryEnginePtr engine;
    auto core = open_files(dir.path(), engine);
    ASSERT_NE(core, nullptr);
    expect_round_records(BeliefGraph(engine, "sealed"), with_done_task, with_open_task);
  }
  EXPECT_GT(kills, 10);
  EXPECT_GT(with_done_task, 0);
  EXPECT_GT(with_open_task, 0);
}

}  // namespace
}  // namespace quorvel::ai::testing

namespace quorvel::ai::testing {
namespace {

// A run stopped at each of its memory statements in turn (the statement
// fails, the run ends with that error and writes nothing after it), which
// also falls between two commits of one round.
class StoppedRun : public GraphDb {};

TEST_F(StoppedRun, EveryFailedStatementLeavesNoDoneTaskWithoutItsAnswer) {
  ASSERT_TRUE(engine_->create_encrypted_region("whole", mem::testing::mock()));
  mem::testing::fail_memory_statement_at(-1);
  auto whole = scripted_agent(engine_, "whole").run("answer the questions");
  ASSERT_TRUE(whole && whole->terminated_by.text() == "success") << error_text(whole);
  const long statements = mem::testing::memory_statements_seen();
  int done = 0, in_progress = 0, stopped = 0;
  for (long n = 0; n < statements; ++n) {
    SCOPED_TRACE(fmt::format("statement {}", n));
    const std::string region = fmt::format("stop{}", n);
    ASSERT_TRUE(engine_->create_encrypted_region(region, mem::testing::mock()));
    Agent agent = scripted_agent(engine_, region);
    mem::testing::fail_memory_statement_at(n);
    auto report = agent.run("answer the questions");
    mem::testing::fail_memory_statement_at(-1);
    stopped += !report;
    expect_round_records(agent.graph, done, in_progress);
  }
  EXPECT_GT(stopped, statements / 2);
  EXPECT_GT(done, 0);
  EXPECT_GT(in_progress, 0);
}

}  // namespace
}  // namespace quorvel::ai::testing
