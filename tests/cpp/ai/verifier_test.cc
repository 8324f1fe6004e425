/*
 * Runs the batch cross-check that Verifier supplies against a scripted subclass, then checks the
 * texts of proposal errors and check kinds. The subclass overrides the per-input calls but not
 * cross_check_all, so the loop under test is the inherited one. Its call counter shows how far
 * that loop got.
 */
#include "ai/verifier.h"

#include <gtest/gtest.h>

namespace quorvel::ai {
namespace {

// Answers its cross-checks from a script, counting the calls.
class ScriptedVerifier final : public Verifier {
 public:
  explicit ScriptedVerifier(std::vector<VerifierResult<bool>> answers) : answers_(std::move(answers)) {}
  VerifierResult<Verdict> verify(const CheckInput&) override { return Verdict{true, ""}; }
  VerifierResult<CheckScore> score(const CheckInput&) override { return CheckScore{}; }
  std::optional<Attestation> attestation() override { return std::nullopt; }
  // The counter moves on even when the answer is an error. Past the end of the script, at()
  // throws, so a surplus call fails the test.
  VerifierResult<bool> cross_check(const CheckInput&) override { return answers_.at(calls++); }
  std::size_t calls = 0;

 private:
  std::vector<VerifierResult<bool>> answers_;
};

TEST(Verifier, CrossCheckAllStopsAtTheFirstError) {
  ScriptedVerifier none({});
  EXPECT_EQ(none.cross_check_all({}).value(), std::vector<bool>{});
  EXPECT_EQ(none.calls, 0u);

  ScriptedVerifier all({true, false, true});
  EXPECT_EQ(all.cross_check_all(std::vector<CheckInput>(3)).value(), (std::vector<bool>{true, false, true}));

  // The third answer is never used: going on past the error would make the count 3 instead of 2.
  ScriptedVerifier failing({true, std::unexpected(VerifierError{"boom"}), true});
  auto r = failing.cross_check_all(std::vector<CheckInput>(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "verifier failed: boom");
  EXPECT_EQ(failing.calls, 2u);
}

TEST(ProposeError, TextsAndCompleterFailures) {
  EXPECT_EQ(ProposeError::failed("no ideas").text(), "proposal operator failed: no ideas");
  const ProposeError refused = ProposeError::from_completer(CompleterRefusal{"budget exceeded: Wall"});
  EXPECT_EQ(refused.kind(), ProposeError::Kind::Failed);
  EXPECT_EQ(refused.text(), "proposal operator failed: budget exceeded: Wall");
  EXPECT_EQ(check_kind_name(CheckKind::Constraint), "constraint");
  EXPECT_EQ(check_kind_name(CheckKind::Acceptance), "acceptance");
  EXPECT_EQ(check_kind_name(CheckKind::Rank), "rank");
}

}  // namespace
}  // namespace quorvel::ai
