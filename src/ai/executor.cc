/*
 * Takes one task through rounds of asking the model, running the tools it calls and judging the
 * outcome. start_task opens the first round and think_step the later ones; both go through
 * execute_round and after_round, which picks Act or Observe. act_step turns the calls into
 * observations, and observe_step stores them as evidence, checks them against the goal and returns
 * the next state. States are passed by value and carry the chat history, while the graph, the
 * drift count and the replan flag live in the shared RunContext. The context needs a goal and a
 * self-model before observe_step runs.
 */
#include <fmt/format.h>

#include "ai/run_steps.h"
#include "ai/tool.h"

namespace quorvel::ai {

namespace {

// Evidence and chat history both take their text from here, so the graph and the model get the
// same wording for a failed call.
std::string observation_text(const ToolObservation& o) {
  return o.result ? *o.result : fmt::format("tool error: {}", o.result.error().text());
}

// One execute request for the task and its history so far.
RunResult<llm::CompletionResponse> execute_round(RunContext& context, const std::string& description,
                                                 const ChatHistory& history) {
  PromptProvenance prompt = context.config.prompt_library->resolve(PromptId::Execute);
  auto messages = build_execute_messages(context, description, prompt.text, history);
  if (!messages) return std::unexpected(std::move(messages).error());
  llm::CompletionRequest request;
  request.messages = std::move(*messages);
  request.tools = context.tools.specs();
  request.tool_choice = llm::ToolChoice::automatic();
  return call_llm(context, std::move(request), prompt);
}

// Tool calls win over text: when a response has both, its content travels in the turn and is not
// taken as an answer. A response without calls gets no turn, and observe_step reads that missing
// turn as the end of the task even when no answer came.
RunState after_round(llm::CompletionResponse response, ChatHistory history, AtomId task_id, std::uint32_t round) {
  if (!response.tool_calls.empty())
    return run_state::Act{ModelTurn{std::move(response.content), std::move(response.tool_calls)}, std::move(history),
                          task_id, round};
  return run_state::Observe{{}, std::move(history), std::move(response.content), std::nullopt, task_id, round};
}

}  // namespace

// Puts the system prompt first, then one user message with goal, recalled context and subtask,
// then the earlier rounds. The user message is rebuilt on each call, so recalled context may
// differ between rounds while the history stays as it was.
RunResult<std::vector<llm::ChatMessage>> build_execute_messages(RunContext& context, const std::string& description,
                                                                const std::string& prompt_text,
                                                                const ChatHistory& history) {
  std::string text;
  if (context.goal_id) {
    // An unreadable goal only loses its line.
    if (auto goal = context.graph.get_goal(*context.goal_id); goal && *goal)
      text += fmt::format("Goal: {}\n", (*goal)->prompt);
  }
  if (context.config.recall_context_k != 0) {
    auto hits = context.graph.recall_relevant(description, context.config.recall_context_k,
                                              context.config.recall_context);
    // Unlike the goal line, a failed recall ends the round with an error; finding nothing merely
    // leaves out the heading.
    if (!hits) return run_fail(std::move(hits).error());
    if (!hits->empty()) {
      text += "Relevant context:\n";
      for (const mem::AtomHit& hit : *hits) text += fmt::format("- {}\n", hit.text);
    }
  }
  text += fmt::format("Current subtask: {}", description);

  std::vector<llm::ChatMessage> messages;
  messages.reserve(2 + history.size());
  messages.push_back(llm::ChatMessage::system(prompt_text));
  messages.push_back(llm::ChatMessage::user(std::move(text)));
  messages.insert(messages.end(), history.begin(), history.end());
  return messages;
}

// Returns the total number of calls allowed, the first included. With max_tool_attempts at 3, a
// tool that neither writes nor executes may run three times; a setting of 0 is raised to 1.
std::uint32_t tool_attempts(const AgentToolRegistry& registry, const AgentConfig& config, std::string_view name) {
  const std::uint32_t retries = std::max<std::uint32_t>(config.max_tool_attempts, 1);
  if (name == "mem_remember") return 1;
  std::optional<ToolPermissions> p = registry.permissions(name);
  if (!p) return retries;
  // A tool that can change something is never repeated.
  if (p->filesystem && !p->filesystem->write.empty()) return 1;
  if (p->exec) return 1;
  return retries;
}

// Adds the assistant message with its calls before the results, because each tool message refers
// back by id to one of those calls. The last argument marks a failed result.
ChatHistory append_round_to_history(ChatHistory history, const ModelTurn& turn,
                                    const std::vector<ToolObservation>& observations) {
  history.push_back(llm::ChatMessage::assistant(turn.content, turn.tool_calls));
  for (const ToolObservation& o : observations)
    history.push_back(llm::ChatMessage::tool(o.call.id, observation_text(o), !o.result.has_value()));
  return history;
}

// The model is asked before the status changes, so a failed request leaves the task's status as it
// was. The first round has an empty history and number 0.
RunResult<RunState> start_task(RunContext& context, const TaskEntry& task) {
  auto response = execute_round(context, task.task.description, {});
  if (!response) return std::unexpected(std::move(response).error());
  if (auto s = context.graph.set_task_status(task.id, TaskStatus::InProgress); !s)
    return run_fail(std::move(s).error());
  return after_round(std::move(*response), {}, task.id, 0);
}

// The task is read again each round, so a description changed in the graph reaches the next
// request. The round number passes through unchanged; observe_step raises it.
RunResult<RunState> think_step(RunContext& context, run_state::Think state) {
  auto task = context.graph.get_task(state.task_id);
  if (!task) return run_fail(std::move(task).error());
  if (!*task) return run_fail(AgentRunError::agent("reason: task vanished"));
  auto response = execute_round(context, (*task)->description, state.history);
  if (!response) return std::unexpected(std::move(response).error());
  return after_round(std::move(*response), std::move(state.history), state.task_id, state.round);
}

// A tool failure does not end the step: it stays in its observation, so observe_step can record it
// and the model can react to it next round. Calls run one after another in the order given.
RunResult<RunState> act_step(RunContext& context, run_state::Act state) {
  std::vector<ToolObservation> observations;
  observations.reserve(state.turn.tool_calls.size());
  for (const llm::ToolCall& call : state.turn.tool_calls) {
    const std::uint32_t attempts = tool_attempts(context.tools, context.config, call.name);
    ToolResult<std::string> result = context.tools.call(call.name, call.arguments);
    // The first call counts as attempt 1, so a limit of 3 allows two repeats and a limit of 1
    // none. Only the last result is kept.
    for (std::uint32_t made = 1; !result && made < attempts; ++made)
      result = context.tools.call(call.name, call.arguments);
    observations.push_back(ToolObservation{call, std::move(result)});
  }
  return RunState(run_state::Observe{std::move(observations), std::move(state.history), std::nullopt,
                                     std::move(state.turn), state.task_id, state.round});
}

namespace {

// What a round's check found, and whether the task was set done with it.
struct RoundCheck {
  Goal goal;
  CheckVerdict verdict = CheckVerdict::Violation;
  // Stays false on the sequential road, where observe_step sets the status itself.
  bool task_done = false;
};

// Both roads build their check here, so the verdict follows from the same inputs. The caller must
// have made sure that self_model_id is set, as it is dereferenced here. drift_count is the value
// before a violation in this round is added.
CoInstantiationCheck observe_check(const RunContext& context, AtomId task_id, AtomId goal_id, bool provenance,
                                   bool constraints) {
  CoInstantiationCheck check;
  check.action_id = fmt::format("observe_task_{}", task_id);
  check.goal_ref = static_cast<std::uint64_t>(goal_id);
  check.self_model_ref = static_cast<std::uint64_t>(*context.self_model_id);
  check.has_provenance = provenance;
  check.constraints_satisfied = constraints;
  check.verdict = derive_check_verdict(provenance, constraints, context.drift_count, context.config.drift_bound);
  check.drift_count = context.drift_count;
  check.drift_bound = context.config.drift_bound;
  return check;
}

// The round's evidence and its check written in one transaction, when the
// check needs no critic and its reads find what the sequential writes would:
// reading the goal and the task's provenance before the evidence gives the
// same answers, since evidence atoms only lead to the task. None when the
// round must take the sequential road (a critic may record a model call
// between the evidence and the check, and a failed read or anchor is
// reported after the evidence is stored). A round that the check lets
// finish the task (`finishes_task`: a passing check, no early acceptance to
// ask and no replan called) also sets the task done in that transaction: the
// status the next write would give, now never on disk without its evidence.
RunResult<std::optional<RoundCheck>> evidence_and_check_at_once(RunContext& context, AtomId task_id, AtomId goal_id,
                                                               std::span<const Evidence> evidence,
                                                               const std::vector<llm::ToolCall>& dispatched,
                                                               bool finishes_task) {
  auto goal = context.graph.get_goal_anchor(goal_id);
  // A missing, unreadable or mutable goal anchor sends the round to evidence_then_check.
  if (!goal || !*goal || !(*goal)->immutable) return std::nullopt;
  const std::optional<bool> constraints = constraints_without_critic(context, (*goal)->goal, dispatched);
  if (!constraints) return std::nullopt;
  auto provenance = context.graph.has_provenance(task_id, **goal);
  if (!provenance) return std::nullopt;
  CoInstantiationCheck check = observe_check(context, task_id, goal_id, *provenance, *constraints);
  const CheckVerdict verdict = check.verdict;
  std::optional<TaskStatus> then_status;
  if (finishes_task && verdict == CheckVerdict::Pass && !early_acceptance_asks_verifier(context, (*goal)->goal))
    then_status = TaskStatus::Done;
  bool done = false;
  auto written = context.graph.add_evidence_with_check(evidence, task_id, **goal, std::move(check), then_status, &done);
  // A failed write is returned as an error and not tried again one by one; an empty result does
  // fall back.
  if (!written) return run_fail(std::move(written).error());
  if (!*written) return std::nullopt;
  return RoundCheck{std::move((*goal)->goal), verdict, done};
}

// The same writes one by one, each failure reported where it happens.
RunResult<RoundCheck> evidence_then_check(RunContext& context, AtomId task_id, AtomId goal_id,
                                          std::span<const Evidence> evidence,
                                          const std::vector<llm::ToolCall>& dispatched) {
  // Evidence goes in first, so what the tools returned is stored before a goal read, provenance
  // query or critic call can fail the round.
  for (const Evidence& e : evidence) {
    auto id = context.graph.add_evidence(e, task_id);
    if (!id) return run_fail(std::move(id).error());
  }
  auto goal = context.graph.get_goal(goal_id);
  if (!goal) return run_fail(std::move(goal).error());
  if (!*goal) return run_fail(AgentRunError::agent("goal vanished"));
  auto provenance = context.graph.has_provenance(task_id, goal_id);
  if (!provenance) return run_fail(std::move(provenance).error());
  auto constraints = check_constraints(context, **goal, dispatched);
  if (!constraints) return std::unexpected(std::move(constraints).error());
  CoInstantiationCheck check = observe_check(context, task_id, goal_id, *provenance, *constraints);
  const CheckVerdict verdict = check.verdict;
  if (auto r = context.graph.record_check(std::move(check), static_cast<std::uint64_t>(task_id)); !r)
    return run_fail(std::move(r).error());
  return RoundCheck{std::move(**goal), verdict};
}

}  // namespace

// The order of the exits matters: violation and drift come before early acceptance, then a
// requested replan, then the finished task, then the round budget. A round that meets none of
// these goes back to Think.
RunResult<RunState> observe_step(RunContext& context, run_state::Observe state) {
  if (!context.goal_id) return run_fail(AgentRunError::agent("observe before goal"));
  if (!context.self_model_id) return run_fail(AgentRunError::agent("observe before self-model"));
  const AtomId goal_id = *context.goal_id;
  const AtomId task_id = state.task_id;

  bool replan_called = false;
  bool had_failure = false;
  std::vector<llm::ToolCall> dispatched;
  std::vector<Evidence> evidence;
  dispatched.reserve(state.observations.size());
  evidence.reserve(state.observations.size() + 1);
  for (const ToolObservation& o : state.observations) {
    if (o.call.name == kRequestReplanTool) replan_called = true;
    dispatched.push_back(o.call);
    if (!o.result) had_failure = true;
    // The name is the model's: an unknown tool's is bounded as its error is.
    evidence.push_back(Evidence{bounded_display_text(o.call.name), observation_text(o)});
  }
  if (state.answer) evidence.push_back(Evidence{"answer", *state.answer});

  // The same condition decides the Done exit further down, so a change to one must be made in
  // both.
  const bool finishes_task = !replan_called && (state.answer || !state.turn);
  auto at_once = evidence_and_check_at_once(context, task_id, goal_id, evidence, dispatched, finishes_task);
  if (!at_once) return std::unexpected(std::move(at_once).error());
  RunResult<RoundCheck> round =
      *at_once ? RunResult<RoundCheck>(std::move(**at_once))
               : evidence_then_check(context, task_id, goal_id, evidence, dispatched);
  if (!round) return std::unexpected(std::move(round).error());
  const CheckVerdict verdict = round->verdict;
  const bool task_done = round->task_done;
  const Goal goal = std::move(round->goal);

  if (verdict == CheckVerdict::Violation) {
    // Raised after the check was stored, so the new count first affects the next check.
    ++context.drift_count;
    return RunState(run_state::Replan{ReplanReason{ReplanReason::Kind::CoInstViolation, task_id}});
  }
  if (verdict == CheckVerdict::Drift) return RunState(run_state::Terminated{Termination::drift_exceeded()});

  auto early = early_acceptance(context, goal);
  if (!early) return std::unexpected(std::move(early).error());
  if (*early) {
    if (auto s = context.graph.set_task_status(task_id, TaskStatus::Done); !s) return run_fail(std::move(s).error());
    return RunState(run_state::Converge{});
  }
  if (replan_called) {
    context.replan_requested = true;
    return RunState(run_state::Dispatch{});
  }
  if (state.answer || !state.turn) {
    if (task_done) return RunState(run_state::Dispatch{});
    if (auto s = context.graph.set_task_status(task_id, TaskStatus::Done); !s) return run_fail(std::move(s).error());
    return RunState(run_state::Dispatch{});
  }
  // Round numbers start at 0. With max_react_steps at 3, rounds 0 and 1 go on and round 2 fails
  // the task, as 2 + 1 >= 3. Widening to 64 bits first keeps the sum from wrapping.
  if (static_cast<std::uint64_t>(state.round) + 1 >= context.config.max_react_steps) {
    std::string error = had_failure ? "tool call failed after retries; react budget exhausted"
                                    : "react inner loop exceeded max_react_steps";
    if (auto s = context.graph.record_task_failure(task_id, std::move(error)); !s)
      return run_fail(std::move(s).error());
    return RunState(run_state::Replan{ReplanReason{ReplanReason::Kind::TaskFailed, task_id}});
  }
  // The turn is present here, because a round without one returned above.
  return RunState(run_state::Think{append_round_to_history(std::move(state.history), *state.turn, state.observations),
                                   task_id, state.round + 1});
}

}  // namespace quorvel::ai
