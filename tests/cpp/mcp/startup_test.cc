// Server start-up: option checks, the passphrase, creating and reopening a
// database, the region and the two diagnostic lines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "mcp/server/log.h"
#include "mcp/server/startup.h"
#include "mcp_fixture.h"

namespace quorvel::mcp {
namespace {

// Runs the server with `input` on its standard input, which ends at once,
// or once `replies` lines of output were read (the end of input cancels
// what is still in flight); returns the result, the output and the
// diagnostics.
struct ServerRun {
  std::expected<void, std::string> result;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

ServerRun run(const McpServerOptions& o, std::string_view input = "", int replies = 0) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  if (replies == 0) ::close(in[1]);
  const int previous = set_diagnostic_fd(err[1]);
  ServerRun r;
  std::thread server([&] {
    r.result = run_mcp_server(o, StdioStreams{in[0], out[1]}, testing::test_catalog());
    ::close(out[1]);
  });
  if (replies > 0) {
    char c;
    while (replies > 0 && ::read(out[0], &c, 1) == 1) {
      r.out.push_back(c);
      if (c == '\n') --replies;
    }
    ::close(in[1]);
  }
  server.join();
  set_diagnostic_fd(previous);
  ::close(in[0]);
  ::close(err[1]);
  r.out += drain(out[0]);
  r.err = drain(err[0]);
  return r;
}

class McpStartup : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUORVEL_KEY", "correct horse", 1); }
  void TearDown() override { ::unsetenv("QUORVEL_KEY"); }
  McpServerOptions options() {
    McpServerOptions o;
    o.db_path = dir_.file("served.qv");
    o.embedder = "mock";
    return o;
  }
  std::string error(const McpServerOptions& o) {
    auto r = run(o);
    return r.result ? "ok" : r.result.error();
  }
  database::testing::TempDir dir_;
};

TEST_F(McpStartup, FieldChecksInOrder) {
  auto with = [&](auto change) {
    McpServerOptions o = options();
    change(o);
    return error(o);
  };
  EXPECT_EQ(with([](auto& o) { o.db_path = " "; }), "--db needs a non-empty path");
  EXPECT_EQ(with([](auto& o) { o.region = "  "; }), "--region needs a non-empty name");
  EXPECT_EQ(with([](auto& o) { o.tool_rate_limit = 0; }), "--tool-rate-limit must be a positive integer");
  EXPECT_EQ(with([](auto& o) { o.embedder = "\u3000"; }), "--embedder needs a non-empty name");
  EXPECT_EQ(with([](auto& o) { o.models_dir = " "; }), "--models-dir needs a non-empty path");
  EXPECT_EQ(with([](auto& o) { o.reranker = ""; }), "--reranker needs a non-empty name");
  EXPECT_NE(with([](auto& o) { o.reranker = "x"; }).find("--model-dir, --reranker, and --reranker-dir"),
            std::string::npos);
  EXPECT_NE(with([](auto& o) { o.models_dir = "/m"; }).find("--models-dir"), std::string::npos);
  EXPECT_TRUE(with([](auto& o) { o.embedder = "Mock"; }).starts_with("embedder 'Mock'"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("served.qv")));
}

TEST_F(McpStartup, Passphrase) {
  ::unsetenv("QUORVEL_KEY");
  EXPECT_EQ(error(options()), "set QUORVEL_KEY to the database passphrase");
  ::setenv("QUORVEL_KEY", "\xff\xfe", 1);
  EXPECT_EQ(error(options()), "set QUORVEL_KEY to the database passphrase");
  ::setenv("QUORVEL_KEY", "", 1);
  EXPECT_EQ(error(options()), "QUORVEL_KEY must not be empty");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("served.qv")));
}

TEST_F(McpStartup, CreatesThenReopensAndServes) {
  McpServerOptions o = options();
  o.region = " notes ";
  o.embedder = " mock ";
  o.tool_rate_limit = 3;
  std::string input = std::string(testing::kInitialize) + "\n" + std::string(testing::kInitialized) + "\n" +
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})" + "\n";
  ServerRun r = run(o, input, 2);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.err,
            "zezoruvud-oze: WARNING mock embedder (dim=256, metric=Cosine) - keyword-only recall, not semantic. This "
            "build has only the mock embedder, so a region created with another model cannot be served.\n"
            "zezoruvud-oze: serving region ' notes ' (encrypted, embedder=mock) from " +
                o.db_path + " (MCP stdio)\n");
  EXPECT_NE(r.out.find(R"("structuredContent":{"args":{},"region":" notes "})"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);

  // The second run opens the same file and finds the region.
  r = run(o);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_NE(r.err.find("dim=256, metric=Cosine"), std::string::npos);
  ::setenv("QUORVEL_KEY", "wrong horse", 1);
  r = run(o);
  ASSERT_FALSE(r.result);
  // A wrong passphrase says where the server takes it from.
  EXPECT_EQ(r.result.error(), "open database " + o.db_path +
                                  ": incorrect passphrase or wrong key file; set QUORVEL_KEY to the passphrase this "
                                  "database was created with (or last changed to), with its own key file beside it");
  EXPECT_EQ(r.result.error().find("horse"), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(McpStartup, PlaintextRegionAndServeErrors) {
  McpServerOptions o = options();
  o.region_mode = RegionMode::Plaintext;
  ServerRun r = run(o, "{\"jsonrpc\"");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "serve: stdio frame ended before newline delimiter");
  EXPECT_NE(r.err.find("serving region 'default' (plaintext, embedder=mock)"), std::string::npos) << r.err;

  // The mode must match an existing region; the message names the one that does.
  o.region_mode = RegionMode::Encrypted;
  EXPECT_EQ(error(o),
            "attach encrypted region 'default': region 'default' exists with encrypted=false, requested "
            "encrypted=true; the region is plaintext: --region-mode plaintext serves it");
  o.region = "vault";
  ASSERT_EQ(error(o), "ok");
  o.region_mode = RegionMode::Plaintext;
  // Opened without region keys for a plaintext region, the encrypted one fails its inspection.
  EXPECT_EQ(error(o),
            "inspect region 'vault': per-region cryptographic erasure is not enabled for this database; the region "
            "is encrypted: --region-mode encrypted serves it");
}

TEST(McpDiagnostics, OneLineEscapesWhatWouldBreakTheLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain 'text' \\ \"q\" é", "plain 'text' \\ \"q\" é"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string_view("\x00\x1b\x7f", 3), "\\u0000\\u001b\\u007f"},
      // Line breaks to Unicode-aware readers.
      {"x\u0085y\u2028z\u2029", "x\\u0085y\\u2028z\\u2029"},
      // The other C1 controls: U+009B is a terminal's CSI.
      {"a\u0080b\u009b[2Jc\u009fd\u00a0", "a\\u0080b\\u009b[2Jc\\u009fd\u00a0"},
      // Bytes that are not UTF-8 (a file name's) and a cut sequence, as \xNN:
      // a lone 0x9B is CSI to an 8-bit terminal.
      {"\xe2\x80", "\\xE2\\x80"},
      {"/tmp/\xff\x9b.db", "/tmp/\\xFF\\x9B.db"},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(one_line(text), line) << text;
}

}  // namespace
}  // namespace quorvel::mcp
