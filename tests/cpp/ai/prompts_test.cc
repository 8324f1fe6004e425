/*
 * Pins the prompt library's texts, names, versions and hashes, so an edit to a shipped prompt has
 * to be repeated here. Everything goes through resolve, which returns a provenance record for an
 * id: the text, its version, its hash and whether it is an override. set_override changes what
 * resolve returns for one id in one library object; other ids and other libraries keep the shipped
 * record.
 */
#include "ai/prompts.h"

#include <set>

#include <gtest/gtest.h>

namespace quorvel::ai {
namespace {

TEST(PromptLibrary, ShippedTextsNamesAndHashes) {
  // Hashes from an independent BLAKE3 implementation over the shipped texts.
  struct Case {
    PromptId id;
    std::string_view name;
    std::string_view text;
  };
  // Five ids are compared in full. AcceptanceCritic is checked further down by its opening, its
  // ending and two phrases in between.
  const Case cases[] = {
      {PromptId::Planner, "planner",
       "You are a planner. Call submit_plan with the goal (prompt, acceptance criteria, constraints) and the FEWEST "
       "subtasks that, once done, satisfy the acceptance criteria. Decompose backward from the desired end state: a "
       "single well-scoped change is one subtask, and you add another only when it changes the end state or a later "
       "subtask depends on it. Give each subtask its dependency indices. Do not add bookkeeping subtasks "
       "(documentation, cleanup, or re-verification) that do not change the outcome - acceptance is verified "
       "separately."},
      {PromptId::Execute, "execute",
       "You are executing one subtask. Call tools as needed, or reply with the final result text."},
      {PromptId::Reflect, "reflect",
       "You are a critic. Reflect briefly on what is blocking progress and how the plan should adapt."},
      {PromptId::ConstraintCritic, "constraint_critic",
       "Judge whether the dispatched tools comply with the goal's constraints. Call verdict."},
      {PromptId::Proposer, "proposer",
       "You are a discovery proposal operator. Given a goal and the best-known artifacts, propose new candidate "
       "artifacts that may score higher. Call the propose tool once per candidate. If you cannot call a tool, reply "
       "with ONLY a JSON array of artifacts and no prose or code fences; each artifact is a complete solution "
       "object an external checker can validate."},
  };
  PromptLibrary lib;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptProvenance p = lib.resolve(c.id);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(prompt_id_name(c.id), c.name);
    EXPECT_EQ(prompt_id_from_name(c.name), c.id);
    EXPECT_EQ(p.version, 1u);
    EXPECT_FALSE(p.is_override);
    EXPECT_EQ(p.node, c.id);
    // This shows only that the hash belongs to the text. The fixed digest compared after the loop
    // would also catch a change in the hash function itself.
    EXPECT_EQ(p.hash, prompt_text_hash(c.text));
  }
  EXPECT_EQ(lib.resolve(PromptId::Execute).hash, "f1b19ca8cd1a247fda2cb33ed34fd288eb7591f8e9fd1d5a319aa87cc85a6942");
  EXPECT_EQ(prompt_id_name(PromptId::AcceptanceCritic), "acceptance_critic");
  // Name lookup is case sensitive: "planner" is found, "Planner" is not.
  EXPECT_EQ(prompt_id_from_name("Planner"), std::nullopt);

  std::string_view critic = shipped_prompt_text(PromptId::AcceptanceCritic);
  EXPECT_TRUE(critic.starts_with(
      "You are a strict acceptance critic. Decide whether the gathered evidence shows the goal's acceptance criteria "
      "are met, then call verdict with satisfied set accordingly. When the goal is verified by running tests, treat "
      "the criteria as met only if the agent's most recent test run reports success ("));
  EXPECT_TRUE(critic.ends_with("). If the evidence is missing, stale, or shows any failure, set satisfied false."));
  EXPECT_NE(critic.find("exit"), std::string_view::npos);
  EXPECT_NE(critic.find("0 failed"), std::string_view::npos);
}

TEST(PromptLibrary, OverrideReplacesOnlyItsPrompt) {
  PromptLibrary lib;
  lib.set_override(PromptId::Execute, 7, "Do the thing.");
  PromptProvenance p = lib.resolve(PromptId::Execute);
  EXPECT_EQ(p.text, "Do the thing.");
  EXPECT_EQ(p.version, 7u);
  EXPECT_TRUE(p.is_override);
  EXPECT_EQ(p.hash, prompt_text_hash("Do the thing."));
  // A fresh library supplies the shipped record for comparison. The hash follows the text, so an
  // overridden prompt can be told apart by hash alone.
  EXPECT_NE(p.hash, PromptLibrary().resolve(PromptId::Execute).hash);

  PromptProvenance reflect = lib.resolve(PromptId::Reflect);
  // Compares whole records, so an override leaking into a neighbour's text, version, hash or flag
  // would show.
  EXPECT_EQ(reflect, PromptLibrary().resolve(PromptId::Reflect));
  EXPECT_EQ(reflect.version, 1u);

  // A second override of the same id replaces the first.
  lib.set_override(PromptId::Execute, 8, "Again.");
  EXPECT_EQ(lib.resolve(PromptId::Execute).version, 8u);
  EXPECT_EQ(lib.overrides().size(), 1u);
}

TEST(PromptLibrary, TwoPlainLibrariesAgreeAndHashesAreDistinct) {
  PromptLibrary a, b;
  std::set<std::string> hashes;
  for (PromptId id : kAllPromptIds) {
    EXPECT_EQ(a.resolve(id), b.resolve(id));
    // A BLAKE3 digest of 32 bytes written as hex takes 64 characters.
    EXPECT_EQ(a.resolve(id).hash.size(), 64u);
    hashes.insert(a.resolve(id).hash);
  }
  // The set drops duplicates, so six entries mean that no two of the prompts share a hash.
  EXPECT_EQ(hashes.size(), 6u);
  // The empty text hashes to BLAKE3's published empty-input digest.
  EXPECT_EQ(prompt_text_hash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace quorvel::ai
