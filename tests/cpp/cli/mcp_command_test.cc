/*
 * Checks how the MCP server's command line becomes options and which message a bad one gets.
 * Arguments go through parse_mcp_arguments and then check_server_options, and the first error of
 * the two is compared word for word. Accepted command lines are parsed again on their own to look
 * at the resulting fields.
 */
#include "cli/mcp_command.h"

#include <gtest/gtest.h>

namespace quorvel::cli::test {
namespace {

// Gives the first error of the two stages, or "ok" when both accept. The options are checked only
// after a successful parse, so a parse error hides whatever else is missing.
std::string failure(std::vector<std::string> args) {
  auto r = parse_mcp_arguments(args);
  if (!r) return r.error();
  auto c = mcp::check_server_options(*r);
  return c ? std::string("ok") : c.error();
}

TEST(McpCommandTest, ArgumentWalk) {
  const std::string embedder_required =
      "--embedder <name> is required; this build has only the mock embedder: pass --embedder mock (keyword-only "
      "recall)";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Several rows pin down which error wins: a lone --keys is reported as unknown although --db is
  // missing too. Position counts as well, as pull gets its own message only as the first word.
  const Case cases[] = {
      {{}, "--db <path> is required"},
      {{"--db", "x.db"}, embedder_required},
      {{"--db", "x.db", "--embedder", "   "}, "--embedder needs a non-empty name"},
      {{"--db"}, "--db needs a path"},
      {{"--db", "x", "--region"}, "--region needs a name"},
      {{"--db", "x", "--embedder"}, "--embedder needs a name"},
      {{"--db", "x", "--tool-rate-limit"}, "--tool-rate-limit needs calls per minute"},
      {{"--db", "x", "--region-mode", "Encrypted"}, "--region-mode must be encrypted|plaintext, got Encrypted"},
      {{"--db", "x", "--region-mode"}, "--region-mode must be encrypted|plaintext, got (nothing)"},
      {{"--db", "   ", "--embedder", "mock"}, "--db needs a non-empty path"},
      {{"--db", "x", "--region", " ", "--embedder", "mock"}, "--region needs a non-empty name"},
      {{"pull", "--db", "x"}, "pull: model download is not part of this build; it needs a build with model download support"},
      {{"--db", "x", "pull"}, "unknown argument: pull"},
      {{"zezoruvud-oze", "--db", "x"}, "unknown argument: zezoruvud-oze"},
      {{"--db", "x", "--db=y"}, "unknown argument: --db=y"},
      // The passphrase comes from the environment; the shell's options name it.
      {{"--db", "x", "--key", "K"},
       "unknown argument: --key; the server reads the database passphrase from the environment variable QUORVEL_KEY"},
      {{"--passphrase=K"},
       "unknown argument: --passphrase=K; the server reads the database passphrase from the environment variable "
       "QUORVEL_KEY"},
      {{"--keys"}, "unknown argument: --keys"},
      {{"--reranker", "r"}, "--reranker needs a build with semantic embeddings and reranking, which this build does not contain"},
      {{"--models-dir", "m"}, "--models-dir needs a build with model download support"},
      {{"--db", "x", "--embedder", "mock", "--allow-protected-memory-erasure"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(failure(c.args), c.expected);
  }
  // One leading plus is allowed, a second is not. 4294967296 is 2^32, one more than 32 bits hold,
  // and must be refused rather than wrap to 0.
  for (const char* bad : {"0", "-5", "", "+", "12a", "4294967296", "++1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure({"--db", "x", "--embedder", "mock", "--tool-rate-limit", bad}),
              "--tool-rate-limit must be a positive integer");
  }
  // An option takes the next argument as its value even when that looks like an option. The first
  // --db therefore swallows --region, the later --db replaces that value with b.db, and the region
  // keeps its default. Blanks around mock are trimmed.
  auto o = parse_mcp_arguments({"--db", "--region", "--embedder", " mock ", "--tool-rate-limit", "+7", "--db", "b.db",
                                "--region-mode", "plaintext"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->db_path, "b.db");
  EXPECT_EQ(o->region, "default");
  EXPECT_EQ(o->embedder, "mock");
  EXPECT_EQ(o->tool_rate_limit, 7u);
  EXPECT_EQ(o->region_mode, RegionMode::Plaintext);
  // With no second --db to replace it, the swallowed word stays as the path.
  auto d = parse_mcp_arguments({"--db", "--region", "--embedder", "mock"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->db_path, "--region");
  // The largest accepted limit, 2^32 - 1, must arrive unchanged.
  auto max = parse_mcp_arguments({"--db", "x", "--embedder", "mock", "--tool-rate-limit", "4294967295"});
  ASSERT_TRUE(max);
  EXPECT_EQ(max->tool_rate_limit, 4294967295u);
}

}  // namespace
}  // namespace quorvel::cli::test
