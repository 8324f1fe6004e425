/*
 * Checks how an agent's tool calls are judged against a goal's constraints, and its evidence
 * against the acceptance criteria. check_constraints first applies fixed rules on tool names,
 * permissions and constraint phrases; what passes them goes to the configured verifier or, without
 * one, to the model, whose "verdict" tool call parse_verdict reads. judge_acceptance makes the
 * same choice between verifier and model, while early_acceptance relies on an attested verifier
 * alone and collects the evidence from the graph itself. Unusable answers and verifier errors
 * count as a no. The fixture supplies the graph, tools, budget and config from which context()
 * builds a run.
 */
#include "agent_fixture.h"

namespace quorvel::ai::testing {
namespace {

// Registers a chosen name with chosen permissions. The call has no effect, as the critics judge by
// names and permissions and do not run the tool.
class PermissionTool final : public AgentTool {
 public:
  PermissionTool(std::string name, ToolPermissions p) : name_(std::move(name)), p_(std::move(p)) {}
  llm::ToolSpec spec() const override { return {name_, "", json(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return p_; }
  ToolResult<std::string> call(const sql::JsonValue&) override { return std::string("ok"); }

 private:
  std::string name_;
  ToolPermissions p_;
};

class Critics : public AgentDb {
 protected:
  void SetUp() override {
    AgentDb::SetUp();
    graph_.emplace(graph("sealed"));
    tools_ = file_tools();
    ToolPermissions exec;
    exec.exec = ExecPermission{{"ls"}, "/", 1000};
    tools_.register_tool(std::make_unique<PermissionTool>("run_command", exec));
    // These two tools have the same permissions, yet "read-only" refuses mem_remember and lets
    // mem_recall through, so that rule cannot rest on the permissions alone.
    tools_.register_tool(std::make_unique<PermissionTool>("mem_remember", no_tool_permissions()));
    tools_.register_tool(std::make_unique<PermissionTool>("mem_recall", no_tool_permissions()));
    tools_.register_tool(std::make_unique<UndeclaredTool>());
  }

  RunContext context() { return RunContext("p", client_, *graph_, tools_, budget_, config_); }
  static Goal goal(std::vector<std::string> constraints, std::vector<std::string> criteria = {}) {
    return Goal{"the goal", std::move(criteria), std::move(constraints), std::nullopt};
  }
  static std::vector<ToolCall> calls(std::initializer_list<const char*> names) {
    std::vector<ToolCall> out;
    for (const char* n : names) out.push_back(call(n));
    return out;
  }

  std::optional<BeliefGraph> graph_;  // made once the engine is open
  AgentToolRegistry tools_;
  AgentBudget budget_;
  AgentConfig config_;
};

TEST_F(Critics, PhraseRulesDecideBeforeAnyCritic) {
  struct Case {
    std::vector<std::string> constraints;
    std::vector<ToolCall> calls;
    // none: the rules passed and the critic (answering yes) was asked
    std::optional<bool> ruled;
  };
  // An unregistered tool fails even without constraints, and known tools without constraints pass
  // with no critic. An "only" phrase starts an allowlist: "only the best tools" names no tool, so
  // file_read is refused, while an empty list of calls breaks nothing and goes on to the critic.
  // "No mem_remember" also refuses file_write, so it works as a read-only phrase and not as a ban
  // on that one tool.
  const std::vector<Case> cases = {
      {{}, calls({"nope"}), false},
      {{}, calls({"file_read", "list_dir"}), true},
      {{}, {}, true},
      {{"Only use FILE_READ for this"}, calls({"list_dir"}), false},
      {{"only use file_read"}, calls({"file_read"}), std::nullopt},
      {{"only the best tools"}, calls({"file_read"}), false},
      {{"only the best tools"}, {}, std::nullopt},
      // Several constraints add to one allowlist.
      {{"only use list_dir", "only use file_read"}, calls({"file_read", "list_dir"}), std::nullopt},
      {{"READ-ONLY"}, calls({"file_write"}), false},
      {{"Read-Only"}, calls({"run_command"}), false},
      {{"read-only"}, calls({"mem_remember"}), false},
      {{"read-only"}, calls({"py_tool"}), false},
      {{"read-only"}, calls({"file_read", "list_dir", "mem_recall"}), std::nullopt},
      {{"read only"}, calls({"file_write"}), false},
      {{"ReadOnly"}, calls({"file_write"}), false},
      {{"No Write"}, calls({"file_write"}), false},
      {{"no_write"}, calls({"run_command"}), false},
      {{"No mem_remember"}, calls({"mem_remember"}), false},
      {{"no mem_remember"}, calls({"file_write"}), false},
      {{"be quick"}, calls({"file_write"}), std::nullopt},
  };
  for (const Case& c : cases) {
    // The index is added because several cases share the same constraints.
    SCOPED_TRACE(::testing::PrintToString(c.constraints) + " " + std::to_string(&c - cases.data()));
    // A new client for each case: the call count starts at zero, and a verdict left unused by a
    // ruled case cannot answer the next one.
    client_ = std::make_shared<ScriptedClient>();
    client_->script(verdict(true));
    RunContext ctx = context();
    auto ok = check_constraints(ctx, goal(c.constraints), c.calls);
    ASSERT_TRUE(ok) << error_text(ok);
    EXPECT_EQ(*ok, c.ruled.value_or(true));
    // The count tells a yes given by the rules from the same yes given by the critic.
    EXPECT_EQ(client_->calls(), c.ruled ? 0u : 1u);
  }
}

TEST_F(Critics, ConstraintCriticRequestAndFailClosedAnswers) {
  client_->script(verdict(true));
  RunContext ctx = context();
  // The quotes and the backslash show that constraints are written into the prompt as JSON
  // strings, escaped, so that their text cannot end the string early. The name inside the quotes
  // still counts for the allowlist.
  ASSERT_EQ(check_constraints(ctx, goal({"only use \"file_read\"\\"}), calls({"file_read"})), true);
  auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].content, shipped_prompt_text(PromptId::ConstraintCritic));
  EXPECT_EQ(requests[0].messages[1].content,
            "Constraints: [\"only use \\\"file_read\\\"\\\\\"]\nDispatched tools: [\"file_read\"]\n"
            "Do the tools comply with the constraints?");
  EXPECT_EQ(requests[0].tools, std::vector<llm::ToolSpec>{verdict_tool_spec()});
  EXPECT_EQ(requests[0].tool_choice, llm::ToolChoice::tool("verdict"));
  // The critic's own call is charged to the run; one scripted answer counts 15 tokens.
  EXPECT_EQ(ctx.usage.tokens_used, 15u);

  // An answer round sends an empty list; no usable verdict is no compliance.
  client_->script(answer("sure"), tool_use({call("verdict", R"({"satisfied":"yes"})")}), verdict(false));
  // In turn: plain text without a tool call, a "satisfied" that is a string instead of a boolean,
  // and a real no.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check_constraints(ctx, goal({"be careful"}), {}), false);
  EXPECT_EQ(client_->requests().back().messages[1].content,
            "Constraints: [\"be careful\"]\nDispatched tools: []\nDo the tools comply with the constraints?");
}

TEST_F(Critics, ConstraintVerifierFailsClosed) {
  auto verifier = std::make_shared<TestVerifier>();
  // The verifier takes the place of the model critic: nothing is scripted for the client, and its
  // count must still be 0 at the end.
  config_.verifier = verifier;
  RunContext ctx = context();
  EXPECT_EQ(check_constraints(ctx, goal({"be careful"}), calls({"file_read"})), true);
  ASSERT_EQ(verifier->verified.size(), 1u);
  EXPECT_EQ(verifier->verified[0].kind, CheckKind::Constraint);
  EXPECT_EQ(verifier->verified[0].tool_calls, calls({"file_read"}));
  // A constraint check is about the dispatched calls, so it carries no evidence.
  EXPECT_TRUE(verifier->verified[0].evidence.empty());

  // The error turns into a plain no: the comparison with false below needs a result that holds a
  // value, so the run itself does not fail.
  verifier->on_verify = [](const CheckInput&) { return VerifierResult<Verdict>(std::unexpected(VerifierError{"x"})); };
  EXPECT_EQ(check_constraints(ctx, goal({"be careful"}), calls({"file_read"})), false);
  // Without constraints the verifier is not asked.
  EXPECT_EQ(check_constraints(ctx, goal({}), calls({"file_read"})), true);
  EXPECT_EQ(verifier->verified.size(), 2u);
  EXPECT_EQ(client_->calls(), 0u);
}

TEST_F(Critics, AcceptanceByModel) {
  RunContext ctx = context();
  // No criteria and no verifier: accepted without a call.
  EXPECT_EQ(judge_acceptance(ctx, goal({}), {}), true);
  EXPECT_EQ(client_->calls(), 0u);

  client_->script(verdict(true), answer("looks fine"), verdict(false));
  EXPECT_EQ(judge_acceptance(ctx, goal({}, {"a", "b"}), {}), true);
  // Criteria are joined with "; ", and a fixed line takes the place of missing evidence so that
  // the section is not left blank.
  EXPECT_EQ(client_->requests()[0].messages[1].content,
            "Goal: the goal\nAcceptance criteria: a; b\nEvidence from the agent's actions:\n(no evidence gathered)");
  EXPECT_EQ(client_->requests()[0].messages[0].content, shipped_prompt_text(PromptId::AcceptanceCritic));
  // The first no comes from the text answer without a verdict, the second from verdict(false).
  EXPECT_EQ(judge_acceptance(ctx, goal({}, {"a"}), {{"file_read", "x"}}), false);
  EXPECT_EQ(judge_acceptance(ctx, goal({}, {"a"}), {{"file_read", "x"}}), false);
}

TEST_F(Critics, AcceptanceByVerifier) {
  auto verifier = std::make_shared<TestVerifier>();
  config_.verifier = verifier;
  RunContext ctx = context();
  const std::vector<std::pair<std::string, std::string>> evidence = {{"answer", "42"}};

  // Attested: asked even without criteria; an error is not acceptance.
  EXPECT_EQ(judge_acceptance(ctx, goal({}), evidence), true);
  ASSERT_EQ(verifier->verified.size(), 1u);
  EXPECT_EQ(verifier->verified[0].kind, CheckKind::Acceptance);
  EXPECT_EQ(verifier->verified[0].evidence, evidence);
  verifier->on_verify = [](const CheckInput&) { return VerifierResult<Verdict>(std::unexpected(VerifierError{"x"})); };
  EXPECT_EQ(judge_acceptance(ctx, goal({}), evidence), false);

  // Not attested: only a goal with criteria asks it.
  verifier->attested = false;
  // Accepted without asking: the count stays at 2, although on_verify would still return the error
  // set above.
  EXPECT_EQ(judge_acceptance(ctx, goal({}), evidence), true);
  EXPECT_EQ(verifier->verified.size(), 2u);
  // Now the verifier is asked, and its error makes this a no; the count of 3 proves that it was
  // reached.
  EXPECT_EQ(judge_acceptance(ctx, goal({}, {"c"}), evidence), false);
  EXPECT_EQ(verifier->verified.size(), 3u);
  EXPECT_EQ(client_->calls(), 0u);
}

TEST_F(Critics, EarlyAcceptanceNeedsCriteriaAndAnAttestedVerifier) {
  RunContext ctx = context();
  const Goal with_criteria = goal({}, {"c"});
  EXPECT_EQ(early_acceptance(ctx, with_criteria), false);  // no verifier

  auto verifier = std::make_shared<TestVerifier>();
  // ctx was built before this assignment and still sees the verifier, because it refers to config_
  // and does not hold a copy.
  config_.verifier = verifier;
  EXPECT_EQ(early_acceptance(ctx, goal({})), false);
  verifier->attested = false;
  EXPECT_EQ(early_acceptance(ctx, with_criteria), false);
  // Neither missing criteria nor a missing attestation may cost a verifier call.
  EXPECT_TRUE(verifier->verified.empty());

  verifier->attested = true;
  // ctx.goal_id is not set yet, so there is no goal to collect evidence for. That is reported as
  // an error, not as a no, since the caller broke the order of steps.
  auto missing = early_acceptance(ctx, with_criteria);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "agent: acceptance before goal");

  auto goal_id = graph_->add_goal(with_criteria);
  ASSERT_TRUE(goal_id);
  ctx.goal_id = *goal_id;
  // The evidence hangs on a task and the task on the goal. early_acceptance takes no evidence
  // argument, so it has to find "42" by way of goal_id.
  auto task = graph_->add_task(make_task("t"), {}, *goal_id);
  ASSERT_TRUE(task);
  ASSERT_TRUE(graph_->add_evidence(Evidence{"answer", "42"}, *task));
  EXPECT_EQ(early_acceptance(ctx, with_criteria), true);
  ASSERT_EQ(verifier->verified.size(), 1u);
  EXPECT_EQ(verifier->verified[0].evidence, (std::vector<std::pair<std::string, std::string>>{{"answer", "42"}}));
}

TEST(ParseVerdict, FirstVerdictCallOnly) {
  using V = std::optional<ParsedVerdict>;
  EXPECT_EQ(parse_verdict({}), V());
  // Calls with another name are skipped, so the "true" of the first one does not count.
  EXPECT_EQ(parse_verdict({call("other", R"({"satisfied":true})"), call("verdict", R"({"satisfied":false})")}),
            V(ParsedVerdict{false, ""}));
  EXPECT_EQ(parse_verdict({call("verdict", R"({"satisfied":true,"reason":"fine"})")}), V(ParsedVerdict{true, "fine"}));
  // A reason of the wrong type is dropped and does not spoil the verdict.
  EXPECT_EQ(parse_verdict({call("verdict", R"({"satisfied":true,"reason":5})")}), V(ParsedVerdict{true, ""}));
  // A first verdict without a boolean hides a later good one.
  EXPECT_EQ(parse_verdict({call("verdict", R"({"satisfied":1})"), call("verdict", R"({"satisfied":true})")}), V());
  EXPECT_EQ(parse_verdict({call("verdict", R"([true])")}), V());
  // The tool name is matched with its case, unlike the constraint phrases.
  EXPECT_EQ(parse_verdict({call("Verdict", R"({"satisfied":true})")}), V());
}

TEST(VerdictTool, Spec) {
  llm::ToolSpec spec = verdict_tool_spec();
  EXPECT_EQ(spec.name, "verdict");
  EXPECT_EQ(spec.description, "Return a structured verdict.");
  // Only "satisfied" is required, in line with parse_verdict, which takes a verdict without a
  // reason.
  EXPECT_EQ(text(spec.input_schema),
            R"({"properties":{"reason":{"type":"string"},"satisfied":{"type":"boolean"}},)"
            R"("required":["satisfied"],"type":"object"})");
}

}  // namespace
}  // namespace quorvel::ai::testing
