/*
 * Drives an agent run as a state machine: Agent::run starts in Plan and feeds each state to
 * run_step until one is Terminated, then finish_run writes the closing goal status and builds the
 * report. The steps share one RunContext, which carries the graph, the budget usage, the goal id
 * and the replan count between them. Dispatch chooses between starting a task, replanning and
 * converging; replan and converge can both lead back to Plan, and they draw on the same replan
 * allowance. A budget breach ends the run with a report, while other errors are returned without
 * one.
 */
#include <fmt/format.h>

#include "ai/run_steps.h"

namespace quorvel::ai {

namespace {

RunState terminated(Termination t) { return run_state::Terminated{t}; }

}  // namespace

// Decides by priority: too few steps left, then a requested replan, then a ready task, then a
// failed task, and otherwise convergence. Tasks that are pending but blocked, with none ready or
// failed, also end in Converge.
RunResult<RunState> dispatch_step(RunContext& context) {
  auto tasks = context.graph.tasks();
  if (!tasks) return run_fail(std::move(tasks).error());
  std::uint64_t pending = 0;
  for (const TaskEntry& t : *tasks)
    if (t.task.status == TaskStatus::Pending) ++pending;
  // Both counts are unsigned, so the comparison keeps an overrun from wrapping: a limit of 10 with
  // 12 used gives 0, not a huge number. With 3 tasks pending and 2 steps left, the next test asks
  // for a replan.
  const std::uint64_t steps_left =
      context.budget.max_steps > context.usage.steps ? context.budget.max_steps - context.usage.steps : 0;
  if (pending != 0 && steps_left < pending)
    return RunState(run_state::Replan{ReplanReason{ReplanReason::Kind::BudgetPressure, 0}});

  if (context.replan_requested) {
    // Cleared before returning, or the next dispatch would replan again for the same request. When
    // budget pressure returned first, the flag stays set for a later dispatch.
    context.replan_requested = false;
    return RunState(run_state::Replan{ReplanReason{ReplanReason::Kind::ExplicitReplan, 0}});
  }

  // Nothing is written between here and the first read, so that one list
  // serves the ready tasks and the failed ones: a task read costs a
  // decryption per task in a sealed region.
  auto ready = context.graph.next_unblocked_tasks(*tasks);
  if (!ready) return run_fail(std::move(ready).error());
  // Starts one task per dispatch; other ready tasks wait for a later one.
  if (!ready->empty()) return start_task(context, ready->front());

  // Reached only when no task is ready, so a failure does not hold up tasks that can still run.
  // The first failed task in the list becomes the reason.
  for (const TaskEntry& t : *tasks)
    if (t.task.status == TaskStatus::Failed)
      return RunState(run_state::Replan{ReplanReason{ReplanReason::Kind::TaskFailed, t.id}});
  return RunState(run_state::Converge{});
}

// Asks the model for a reflection before looking at the replan limit, so the reflection is stored
// even when the run then ends as incomplete.
RunResult<RunState> replan_step(RunContext& context, const ReplanReason& reason) {
  PromptProvenance prompt = context.config.prompt_library->resolve(PromptId::Reflect);
  llm::CompletionRequest request;
  request.messages = {llm::ChatMessage::system(prompt.text),
                      llm::ChatMessage::user(fmt::format("Situation: {}. How should the plan adapt?", reason.text()))};
  auto response = call_llm(context, std::move(request), prompt);
  if (!response) return std::unexpected(std::move(response).error());
  if (context.goal_id) {
    if (auto r = context.graph.add_reflection(Reflection{std::move(response->content), 0.5f}, *context.goal_id); !r)
      return run_fail(std::move(r).error());
  }
  // With max_replans at 2, counts 0 and 1 go on and a count of 2 ends the run. Rejected
  // convergences raise the same count.
  if (context.replans >= context.config.max_replans) return terminated(Termination::incomplete());

  ++context.replans;
  auto tasks = context.graph.tasks();
  if (!tasks) return run_fail(std::move(tasks).error());
  for (const TaskEntry& t : *tasks) {
    // Puts interrupted and failed tasks back to Pending so that they can be dispatched again; Done
    // tasks keep their result.
    if (t.task.status != TaskStatus::InProgress && t.task.status != TaskStatus::Failed) continue;
    if (auto s = context.graph.set_task_status(t.id, TaskStatus::Pending); !s) return run_fail(std::move(s).error());
  }
  return RunState(run_state::Plan{});
}

// Judges the goal's evidence and records the verdict as a check before acting on it, so accepted
// and rejected attempts both leave one. Without a goal there is nothing to judge and the run ends
// as incomplete.
RunResult<RunState> converge_step(RunContext& context) {
  if (!context.goal_id) return terminated(Termination::incomplete());
  if (!context.self_model_id) return run_fail(AgentRunError::agent("converge before self-model"));
  const AtomId goal_id = *context.goal_id;
  auto goal = context.graph.get_goal(goal_id);
  if (!goal) return run_fail(std::move(goal).error());
  if (!*goal) return run_fail(AgentRunError::agent("goal vanished"));
  auto evidence = context.graph.evidence_for_goal(goal_id);
  if (!evidence) return run_fail(std::move(evidence).error());
  auto accepted = judge_acceptance(context, **goal, *evidence);
  if (!accepted) return std::unexpected(std::move(accepted).error());

  CoInstantiationCheck check;
  check.action_id = fmt::format("converge_goal_{}", goal_id);
  check.goal_ref = static_cast<std::uint64_t>(goal_id);
  check.self_model_ref = static_cast<std::uint64_t>(*context.self_model_id);
  check.has_provenance = true;
  check.constraints_satisfied = *accepted;
  check.verdict = *accepted ? CheckVerdict::Pass : CheckVerdict::Violation;
  check.drift_count = 0;
  check.drift_bound = context.config.drift_bound;
  if (auto r = context.graph.record_check(std::move(check), static_cast<std::uint64_t>(goal_id)); !r)
    return run_fail(std::move(r).error());

  if (*accepted) {
    if (auto s = context.graph.set_goal_status(goal_id, GoalStatus::Achieved); !s)
      return run_fail(std::move(s).error());
    return terminated(Termination::success());
  }
  // A rejection goes back to planning while replans remain. Unlike replan_step, this path leaves
  // task statuses as they are.
  if (context.replans < context.config.max_replans) {
    ++context.replans;
    return RunState(run_state::Plan{});
  }
  return terminated(Termination::incomplete());
}

// Moves the state's contents into its step, so the caller must not read the old state afterwards.
// A Terminated state comes back unchanged.
RunResult<RunState> run_step(RunState state, RunContext& context) {
  return std::visit(
      [&](auto&& s) -> RunResult<RunState> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, run_state::Plan>) return plan_step(context);
        else if constexpr (std::is_same_v<S, run_state::Dispatch>) return dispatch_step(context);
        else if constexpr (std::is_same_v<S, run_state::Think>) return think_step(context, std::move(s));
        else if constexpr (std::is_same_v<S, run_state::Act>) return act_step(context, std::move(s));
        else if constexpr (std::is_same_v<S, run_state::Observe>) return observe_step(context, std::move(s));
        else if constexpr (std::is_same_v<S, run_state::Replan>) return replan_step(context, s.reason);
        else if constexpr (std::is_same_v<S, run_state::Converge>) return converge_step(context);
        else return RunState(std::move(s));
      },
      std::move(state));
}

RunResult<AgentReport> finish_run(RunContext& context, const Termination& termination) {
  AgentReport report;
  report.goal_id = context.goal_id;
  report.terminated_by = termination;
  report.budget_exceeded = termination.cap();
  // A successful run had its goal marked Achieved in converge_step, so only other endings write a
  // status here: Abandoned for exceeded drift, Active for the rest.
  if (context.goal_id && termination.kind() != Termination::Kind::Success) {
    GoalStatus status =
        termination.kind() == Termination::Kind::DriftExceeded ? GoalStatus::Abandoned : GoalStatus::Active;
    if (auto s = context.graph.set_goal_status(*context.goal_id, status); !s) return run_fail(std::move(s).error());
  }

  auto tasks = context.graph.tasks();
  if (!tasks) return run_fail(std::move(tasks).error());
  for (const TaskEntry& t : *tasks)
    if (t.task.status == TaskStatus::Done) ++report.tasks_done;

  if (context.goal_id) {
    auto evidence = context.graph.evidence_for_goal(*context.goal_id);
    if (!evidence) return run_fail(std::move(evidence).error());
    // Walks the evidence from the back, so the last "answer" entry is the one reported. Without
    // one, final_answer keeps its default.
    for (auto it = evidence->rbegin(); it != evidence->rend(); ++it)
      if (it->first == "answer") {
        report.final_answer = std::move(it->second);
        break;
      }
  }

  // Verified after the last status write. An invalid chain is reported through chain_valid; only a
  // failure to load or verify it is an error.
  auto chain = context.graph.load_and_verify_chain();
  if (!chain) return run_fail(std::move(chain).error());
  report.chain_valid = chain->valid;
  return report;
}

RunResult<AgentReport> Agent::run(std::string prompt) {
  RunContext context(std::move(prompt), llm, graph, tools, budget, config);
  RunState state = run_state::Plan{};
  for (;;) {
    refresh_wall_secs(context.usage, context.started);
    // Convergence skips this gate, so a run that spent its last step finishing a task can still
    // have its result judged. The elapsed time is refreshed just before, so the gate sees the
    // current value.
    if (!std::holds_alternative<run_state::Converge>(state)) {
      if (BudgetStatus gate = check_run_budget(context.usage, context.budget); !gate) {
        state = terminated(Termination::from_breach(gate.error()));
        break;
      }
    }
    auto next = run_step(std::move(state), context);
    if (!next) {
      // A breach raised inside a step becomes a normal termination and that step still counts as
      // used. The state was moved into run_step, so it must be assigned anew before finish_run
      // reads it.
      const BudgetBreach* breach = next.error().budget();
      if (breach == nullptr) return std::unexpected(std::move(next).error());
      state = terminated(Termination::from_breach(*breach));
      ++context.usage.steps;
      break;
    }
    ++context.usage.steps;
    state = std::move(*next);
    if (std::holds_alternative<run_state::Terminated>(state)) break;
  }
  return finish_run(context, std::get<run_state::Terminated>(state).termination);
}

}  // namespace quorvel::ai
