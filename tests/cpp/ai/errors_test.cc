/*
 * Pins the message, kind and class of the AI error types as tables and literal strings, so a
 * reworded message fails here. The first test drives the BeliefGraphError factories through one
 * loop. The second assigns lower-level errors to AgentRunError and checks that kind, text and
 * class survive the conversion. The tests share no state and may run in any order.
 */
#include "ai/errors.h"

#include <gtest/gtest.h>

namespace quorvel::ai {
namespace {

using G = BeliefGraphError;

TEST(BeliefGraphError, EveryTextAndClass) {
  struct Case {
    G error;
    G::Kind kind;
    std::string_view text;
    ErrorClass cls;
  };
  // Each row runs a factory and lists what it must yield. The rows cover four classes: a wrapped
  // MemError reports FromMemory, a size limit is Operational, a broken version chain is Integrity,
  // and the remaining rows are Programming. The id 18446744073709551615 is the largest unsigned
  // 64-bit value, so printing ids through a signed type would show -1 and fail.
  const Case cases[] = {
      {G::mem(MemError::region_not_found("r")), G::Kind::Mem,
       "region 'r' not found (call create_region first)", ErrorClass::FromMemory},
      {G::malformed_payload("task", "missing string 'description'"), G::Kind::MalformedPayload,
       "malformed task payload: missing string 'description'", ErrorClass::Programming},
      {G::task_not_found(12), G::Kind::TaskNotFound, "task 12 not found", ErrorClass::Programming},
      {G::graph_too_large("task", 10000), G::Kind::GraphTooLarge, "belief graph exceeds 10000 task atoms",
       ErrorClass::Operational},
      {G::self_model_exists(), G::Kind::SelfModelExists,
       "a self-model already exists; it is write-once (use supersede_self_model)", ErrorClass::Programming},
      {G::no_self_model(), G::Kind::NoSelfModel, "no self-model exists to supersede; call set_self_model first",
       ErrorClass::Programming},
      {G::self_model_not_found(9), G::Kind::SelfModelNotFound, "self-model 9 not found", ErrorClass::Programming},
      {G::goal_not_found(7), G::Kind::GoalNotFound, "goal 7 not found", ErrorClass::Programming},
      {G::goal_mutable(7), G::Kind::GoalMutable, "goal 7 is mutable; co-instantiation anchors must be immutable",
       ErrorClass::Programming},
      {G::self_model_mutable(9), G::Kind::SelfModelMutable,
       "self-model 9 is mutable; co-instantiation anchors must be immutable", ErrorClass::Programming},
      {G::self_model_chain_corrupt(), G::Kind::SelfModelChainCorrupt,
       "self-model version chain is not single-headed (corruption)", ErrorClass::Integrity},
      {G::self_model_superseded(18446744073709551615ull), G::Kind::SelfModelSuperseded,
       "self-model 18446744073709551615 is already superseded; cannot branch", ErrorClass::Programming},
      {G::eviction_refused(), G::Kind::EvictionRefused,
       "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)",
       ErrorClass::Programming},
      {G::no_traces(), G::Kind::NoTraces, "no llm_trace atoms recorded to replay", ErrorClass::Programming},
      {G::candidate_not_found(5), G::Kind::CandidateNotFound, "candidate atom 5 not found", ErrorClass::Programming},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    // The message is streamed because a bare class mismatch would not tell which row failed.
    EXPECT_EQ(c.error.error_class(), c.cls) << c.text;
  }
}

TEST(AgentRunError, TextsClassesAndConversions) {
  // The plain assignment is part of the test: it compiles only while BeliefGraphError converts
  // implicitly to AgentRunError.
  AgentRunError graph = G::graph_too_large("llm_trace", 1000000);
  EXPECT_EQ(graph.kind(), AgentRunError::Kind::Graph);
  EXPECT_EQ(graph.text(), "belief graph exceeds 1000000 llm_trace atoms");
  EXPECT_EQ(graph.error_class(), ErrorClass::Operational);

  // A MemError has no AgentRunError kind of its own here. It arrives as a graph error of kind Mem,
  // and its text passes through both layers without a prefix.
  AgentRunError mem = MemError::interrupted();
  // ASSERT rather than EXPECT, because the lines below dereference this pointer.
  ASSERT_NE(mem.graph(), nullptr);
  EXPECT_EQ(mem.graph()->kind(), G::Kind::Mem);
  EXPECT_EQ(mem.graph()->mem_error()->variant_index(), 2);
  EXPECT_EQ(mem.text(), "the operation was cancelled");
  EXPECT_EQ(mem.error_class(), ErrorClass::FromMemory);

  AgentRunError llm_error = llm::LlmClientError::http(429, "slow down", std::nullopt);
  EXPECT_EQ(llm_error.kind(), AgentRunError::Kind::Llm);
  EXPECT_EQ(llm_error.text(), "llm http 429: slow down");
  EXPECT_EQ(llm_error.error_class(), ErrorClass::Llm);

  AgentRunError budget = BudgetBreach::exceeded(BudgetKind::Tokens);
  EXPECT_EQ(budget.kind(), AgentRunError::Kind::Budget);
  EXPECT_EQ(budget.text(), "budget exceeded: Tokens");
  EXPECT_EQ(budget.error_class(), ErrorClass::Agent);

  // text() adds the "agent: " prefix, while agent_text() hands back the bare message.
  AgentRunError agent = AgentRunError::agent("planner returned no tasks");
  EXPECT_EQ(agent.text(), "agent: planner returned no tasks");
  EXPECT_EQ(*agent.agent_text(), "planner returned no tasks");
  EXPECT_EQ(agent.error_class(), ErrorClass::Agent);

  // The 1 becomes "1 confirmed" in the message, and the three default-built entries added by
  // resize become "3 retained". Only their number shows in the text. The storage error is moved in
  // with the rest and stays readable on its own.
  TracePersistFailure f{G::mem(MemError::invalid("disk full")), UsageRecord{}, 1, {}};
  f.retained.resize(3);
  AgentRunError persist = AgentRunError::trace_persist_failed(std::move(f));
  EXPECT_EQ(persist.text(), "failed to persist LLM traces (1 confirmed; 3 retained)");
  EXPECT_EQ(persist.error_class(), ErrorClass::Agent);
  EXPECT_EQ(persist.trace_persist_failure()->storage_error.text(), "disk full");
}

}  // namespace
}  // namespace quorvel::ai
