// The stdio transport over raw pipes: framing, the gate on a live
// connection, queue and byte bounds, cancellation and the tool rate limit.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mcp_fixture.h"

namespace quorvel::mcp {
namespace {

using testing::Harness;
using testing::kModernMeta;
using testing::parse;
using testing::render;

std::string call(int id, std::string_view tool, std::string_view arguments = "{}") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
                     tool, arguments);
}
std::string ping(std::string_view id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id); }
std::string cancel(std::string_view id, std::string_view reason = "\"stop\"") {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{},"reason":{}}}}})",
                     id, reason);
}
std::string error_of(const JsonValue& r) {
  const JsonValue* e = r.kind() == JsonValue::Object ? r.as_object().find("error") : nullptr;
  return e ? render(*e) : "no error: " + render(r);
}
std::string id_of(const JsonValue& r) { return render(*r.as_object().find("id")); }

TEST(McpStdio, LegacySessionFramingAndRejections) {
  Harness h;
  h.send(ping("1"));
  JsonValue r = h.response();
  EXPECT_EQ(error_of(r), R"({"code":-32600,"message":"legacy stdio connections must initialize before other requests"})");
  h.send(testing::kInitialize);
  EXPECT_NE(h.response().as_object().find("result"), nullptr);
  // Before notifications/initialized only ping is served.
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(error_of(h.response()),
            R"({"code":-32600,"message":"legacy initialization is incomplete: send notifications/initialized first"})");
  h.send_raw(ping("3") + "\r\n");
  EXPECT_EQ(render(h.response()), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  h.send(testing::kInitialized);
  h.send(testing::kInitialized);  // twice: nothing changes, nothing answered
  h.send("");
  h.send("   \t");
  h.send("{not json");
  EXPECT_EQ(render(h.response()),
            R"({"error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})");
  h.send("\"\xff\"");
  EXPECT_EQ(error_of(h.response()), R"({"code":-32700,"message":"parse error: invalid JSON"})");
  h.send(std::string(129, '[') + std::string(129, ']'));
  EXPECT_EQ(error_of(h.response()), R"({"code":-32700,"message":"parse error: invalid JSON"})");
  // 128 levels parse; the handler then answers the array.
  h.send(std::string(128, '[') + std::string(128, ']'));
  EXPECT_EQ(error_of(h.response()), R"({"code":-32600,"message":"invalid request: expected an object"})");
  h.send(R"({"jsonrpc":"2.0","id":")" + std::string(255, 'i') + R"(","method":"ping"})");
  EXPECT_EQ(render(h.response()),
            R"({"error":{"code":-32600,"message":"invalid request: serialized id exceeds 256 bytes"},"id":null,"jsonrpc":"2.0"})");
  h.send(R"({"jsonrpc":"2.0","id":")" + std::string(254, 'i') + R"(","method":"ping"})");
  EXPECT_NE(h.response().as_object().find("result"), nullptr);
  h.send(testing::kInitialize);
  EXPECT_EQ(error_of(h.response()), R"({"code":-32600,"message":"legacy initialization has already completed"})");
  h.send(std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{)") + std::string(kModernMeta) + "}}");
  EXPECT_EQ(error_of(h.response()),
            R"({"code":-32600,"message":"modern request metadata is not valid on a legacy stdio connection"})");
  h.send(R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"_meta":"x"}})");
  EXPECT_EQ(error_of(h.response()), R"({"code":-32602,"message":"request params._meta must be an object"})");
  h.send(R"({"jsonrpc":"2.0","method":"notifications/other","params":{}})");
  h.send(R"({"jsonrpc":"1.0","method":"notifications/other"})");
  EXPECT_EQ(render(h.response()),
            R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be 2.0"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(h.finish());
  EXPECT_FALSE(h.line(100));
}

TEST(McpStdio, ModernConnectionKeepsItsGeneration) {
  Harness h;
  const std::string meta = std::string(kModernMeta);
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}");
  EXPECT_NE(h.response().as_object().find("result"), nullptr);
  // discover chose nothing: a legacy initialize may still follow... but a
  // modern request fixes the generation.
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + meta + "}}");
  JsonValue r = h.response();
  EXPECT_EQ(render(*r.as_object().find("result")->as_object().find("cacheScope")), "\"public\"");
  h.send(ping("3"));
  EXPECT_EQ(error_of(h.response()),
            R"({"code":-32600,"message":"modern stdio requests require per-request protocol metadata"})");
  h.send(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"_meta":"x"}})");
  EXPECT_EQ(error_of(h.response()),
            R"({"code":-32600,"message":"modern stdio requests require per-request protocol metadata"})");
  EXPECT_TRUE(h.finish());
}

TEST(McpStdio, FrameLimitExactAndOver) {
  const std::uint64_t limit = 10485760;
  auto frame_of = [](std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")";
    const std::string tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  {
    Harness h;
    h.legacy_handshake();
    h.send(frame_of(limit));
    EXPECT_EQ(render(h.response()), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    // A carriage return before the line feed counts against the limit.
    h.send_raw(frame_of(limit - 1) + "\r\n");
    EXPECT_EQ(render(h.response()), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    auto end = h.finish();
    EXPECT_TRUE(end) << end.error();
  }
  {
    Harness h;
    h.legacy_handshake();
    h.send(frame_of(limit + 1));
    auto end = h.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "stdio frame exceeds 10485760 bytes");
  }
  {
    Harness h;
    h.legacy_handshake();
    h.send_raw(ping("1"));
    auto end = h.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "stdio frame ended before newline delimiter");
    EXPECT_FALSE(h.line(100));
  }
  StdioServeConfig tiny;
  tiny.frame_limit = 511;
  Harness h(tiny);
  auto end = h.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero");
}

TEST(McpStdio, OversizedResponseBecomesLimitError) {
  StdioServeConfig config;
  config.frame_limit = 1024;
  Harness h(config);
  h.legacy_handshake();
  h.send(call(4, "big", R"({"n":2000})"));
  EXPECT_EQ(error_of(h.response()),
            R"({"code":-32603,"data":{"hint":"narrow the query or lower its limit","maxFrameBytes":1024},"message":"response exceeds stdio frame limit"})");
  EXPECT_TRUE(h.finish());
}

TEST(McpStdio, DuplicateInFlightIdAndReuse) {
  Harness h;
  h.legacy_handshake();
  testing::latch().close();
  h.send(call(7, "block"));
  ASSERT_TRUE(testing::latch().wait_entered(1));
  h.send(ping("7"));
  EXPECT_EQ(render(h.response()),
            R"({"error":{"code":-32600,"message":"invalid request: duplicate in-flight id"},"id":null,"jsonrpc":"2.0"})");
  h.send(ping("\"7\""));  // a text id is another id
  testing::latch().release();
  EXPECT_EQ(id_of(h.response()), "7");
  EXPECT_EQ(id_of(h.response()), "\"7\"");
  h.send(ping("7.0"));
  EXPECT_EQ(render(h.response()), R"({"id":7.0,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(h.finish());
}

// A client that sends its next request with the id of the reply it has just
// read must never find that id still in flight: the writer lets the id go
// before the reply leaves, not after. Ten thousand round trips (about a
// second) caught a late removal dozens of times in every run.
TEST(McpStdio, IdIsFreeOnceItsReplyIsRead) {
  Harness h;
  h.legacy_handshake();
  int refused = 0;
  for (int i = 0; i < 10000; ++i) {
    h.send(ping("7"));
    if (render(h.response()) != R"({"id":7,"jsonrpc":"2.0","result":{}})") ++refused;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(h.finish());
}

TEST(McpStdio, SeventeenthQueuedRequestIsBusy) {
  Harness h;
  h.legacy_handshake();
  testing::latch().close();
  h.send(call(100, "block"));
  ASSERT_TRUE(testing::latch().wait_entered(1));
  for (int i = 0; i < 16; ++i) h.send(ping(std::to_string(i)));
  h.send(ping("16"));
  EXPECT_EQ(render(h.response()),
            R"({"error":{"code":-31998,"data":{"maxPendingBytes":33554432,"maxPendingRequests":16,"reason":"request queue is full"},"message":"server is busy"},"id":16,"jsonrpc":"2.0"})");
  testing::latch().release();
  EXPECT_EQ(id_of(h.response()), "100");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(id_of(h.response()), std::to_string(i));
  // The refused id was never registered for long: it may be used again.
  h.send(ping("16"));
  EXPECT_EQ(render(h.response()), R"({"id":16,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(h.finish());
}

TEST(McpStdio, PendingByteBudgetRefusesBeyond32MiB) {
  Harness h;
  h.legacy_handshake();
  testing::latch().close();
  h.send(call(100, "block"));
  ASSERT_TRUE(testing::latch().wait_entered(1));
  // Four queued frames of 9 MiB: the fourth passes 32 MiB of pending bytes
  // (the running request's own frame counts too).
  const std::string pad(9 * 1024 * 1024, 'p');
  for (int i = 0; i < 4; ++i)
    h.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping","params":{{"pad":"{}"}}}})", i, pad));
  EXPECT_EQ(error_of(h.response()),
            R"({"code":-31998,"data":{"maxPendingBytes":33554432,"maxPendingRequests":16,"reason":"pending byte budget exceeded"},"message":"server is busy"})");
  testing::latch().release();
  EXPECT_EQ(id_of(h.response()), "100");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(id_of(h.response()), std::to_string(i));
  h.send(ping("3"));
  EXPECT_EQ(id_of(h.response()), "3");
  EXPECT_TRUE(h.finish());
}

TEST(McpStdio, CancellingQueuedAndRunningRequests) {
  Harness h;
  h.legacy_handshake();
  // Queued: never runs, never answered.
  testing::latch().close();
  h.send(call(1, "block"));
  ASSERT_TRUE(testing::latch().wait_entered(1));
  h.send(call(2, "echo"));
  h.send(cancel("2"));
  h.send(cancel("1", "5"));  // a reason that is not a string: ignored
  h.send(cancel("99"));      // not in flight: nothing
  // A reply of the reader itself shows it has taken the lines before.
  h.send("x");
  EXPECT_EQ(error_of(h.response()), R"({"code":-32700,"message":"parse error: invalid JSON"})");
  // The cancel freed the queued request's id at once: the worker has not
  // reached it yet, and a new request may take it.
  h.send(ping("2"));
  testing::latch().release();
  EXPECT_EQ(id_of(h.response()), "1");
  EXPECT_EQ(render(h.response()), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // Running: the tool sees its token tripped and its reply is dropped.
  testing::latch().close();
  testing::latch().release();
  h.send(call(3, "wait_cancel"));
  ASSERT_TRUE(testing::latch().wait_entered(1));
  h.send(cancel("3"));
  h.send(ping("4"));
  EXPECT_EQ(render(h.response()), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  // The cancelled id is free again.
  h.send(call(3, "echo"));
  EXPECT_EQ(id_of(h.response()), "3");
  // initialize is never cancellable; a cancellation of it is ignored (the
  // connection is ready, so it is refused by the gate anyway).
  EXPECT_TRUE(h.finish());
  EXPECT_FALSE(h.line(100));
}

TEST(McpStdio, TwentyFirstCallIsRateLimited) {
  // 20 a minute: a burst of 20 and a token back every 3 s, which leaves a
  // busy machine time for the 21 calls before the first refill.
  StdioServeConfig config;
  config.tool_rate_limit = 20;
  Harness h(config);
  h.legacy_handshake();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    h.send(call(i, i == 5 ? "refuse" : "echo"));
    EXPECT_NE(h.response().as_object().find("result"), nullptr) << i;
  }
  h.send(ping("50"));  // other methods take no token
  EXPECT_NE(h.response().as_object().find("result"), nullptr);
  h.send(call(20, "echo"));
  JsonValue r = h.response();
  const JsonValue* error = r.as_object().find("error");
  if (error == nullptr) {
    // Answered: only right when a token has come back meanwhile.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << render(r);
    GTEST_SKIP() << "the calls took longer than the refill of one token";
  }
  const JsonValue& e = *error;
  EXPECT_EQ(render(*e.as_object().find("code")), "-31999");
  EXPECT_EQ(render(*e.as_object().find("message")), "\"tool invocation rate limit exceeded\"");
  const JsonValue& data = *e.as_object().find("data");
  EXPECT_EQ(render(*data.as_object().find("burst")), "20");
  EXPECT_EQ(render(*data.as_object().find("limitPerMinute")), "20");
  const int wait = std::stoi(data.as_object().find("retryAfterMs")->number_text());
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(wait + 20));
  h.send(call(21, "echo"));
  EXPECT_NE(h.response().as_object().find("result"), nullptr);
  EXPECT_TRUE(h.finish());
}

TEST(McpStdioRateLimiter, BucketArithmetic) {
  using Clock = ToolRateLimiter::Clock;
  const Clock::time_point t0 = Clock::now();
  ToolRateLimiter one(1, t0);
  EXPECT_EQ(one.burst(), 1u);
  EXPECT_FALSE(one.check(t0));
  one.consume();
  auto wait = one.check(t0 + std::chrono::seconds(1));
  ASSERT_TRUE(wait);
  EXPECT_NEAR(static_cast<double>(*wait), 59000.0, 1.0);
  ToolRateLimiter five(5, t0);
  EXPECT_EQ(five.burst(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(five.check(t0));
    five.consume();
  }
  ASSERT_TRUE(five.check(t0));
  EXPECT_NEAR(static_cast<double>(*five.check(t0)), 12000.0, 1.0);
  EXPECT_FALSE(five.check(t0 + std::chrono::seconds(12)));
  // A clock that reads earlier adds nothing.
  ToolRateLimiter back(60, t0);
  for (int i = 0; i < 20; ++i) back.consume();
  EXPECT_EQ(back.check(t0 - std::chrono::seconds(5)), std::optional<std::uint64_t>(1000));
}

TEST(McpStdio, EndOfInputCancelsWhatIsInFlight) {
  Harness h;
  h.legacy_handshake();
  testing::latch().close();
  testing::latch().release();
  h.send(call(1, "wait_cancel"));
  ASSERT_TRUE(testing::latch().wait_entered(1));
  h.send(ping("2"));
  h.send(call(3, "echo"));
  // The reader has taken every line before this one once it answers it.
  h.send("x");
  EXPECT_EQ(error_of(h.response()), R"({"code":-32700,"message":"parse error: invalid JSON"})");
  // The running call sees its token tripped; it and the queued requests
  // are never answered, and the connection ends cleanly.
  auto end = h.finish();
  EXPECT_TRUE(end) << end.error();
  EXPECT_EQ(h.line(100), std::nullopt);
}

TEST(McpStdio, HostThatStopsReadingKeepsMemoryBounded) {
  Harness h;
  h.legacy_handshake();
  // Replies of 1 MiB each that nobody reads, sent without waiting.
  ASSERT_EQ(::fcntl(h.input_fd(), F_SETFL, O_NONBLOCK), 0);
  std::uint64_t accepted = 0;
  int id = 0;
  std::string pending;
  auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - idle_since < std::chrono::milliseconds(500) && accepted < (256u << 20)) {
    if (pending.empty()) pending = call(id++, "big", R"({"n":1048576})") + "\n";
    ssize_t n = ::write(h.input_fd(), pending.data(), pending.size());
    if (n > 0) {
      accepted += static_cast<std::uint64_t>(n);
      pending.erase(0, static_cast<std::size_t>(n));
      idle_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The reader stopped taking input: what it holds is a few queued frames,
  // not everything the host sent.
  EXPECT_LT(accepted, 4u << 20) << "requests sent: " << id;
  EXPECT_FALSE(h.done());
  // The host goes away: the connection breaks and the server ends.
  h.close_output();
  EXPECT_TRUE(h.finish());
}

}  // namespace
}  // namespace quorvel::mcp
