/*
 * Checks the JSON-over-HTTP layer first through its pure functions for timeouts, Retry-After and
 * response interpretation, then over real connections through post_json. The wire tests queue a
 * canned reply with server.push before each post, and afterwards read the requests that the server
 * recorded. Failures fall into three kinds that callers can tell apart: Transport when no usable
 * response head arrived, Http for a status outside 2xx, and Backend for a 2xx whose body cannot be
 * read as JSON.
 */
#include "llm/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "llm/test_server.h"
#include "sql/json/json.h"

namespace quorvel::llm {
namespace {

using testing::TestServer;

using testing::json;

TEST(HttpTimeouts, PhaseLimits) {
  // For 120 s the first value is the limit plus 60 s, and the third is half the limit.
  EXPECT_EQ(http_timeouts(120), (HttpTimeouts{180'000, 15'000, 60'000, 120'000, 120'000}));
  EXPECT_EQ(http_timeouts(30).send_ms, 30'000u);
  // The send limit is half the whole seconds, but at least 30 s: 61 / 2 rounds down to 30, and 62
  // / 2 gives 31.
  EXPECT_EQ(http_timeouts(61).send_ms, 30'000u);
  EXPECT_EQ(http_timeouts(62).send_ms, 31'000u);
  EXPECT_EQ(http_timeouts(0), (HttpTimeouts{60'000, 15'000, 30'000, 0, 0}));
  // Adding the margin or converting to milliseconds must saturate here, since wrapping around
  // would turn a huge limit into a short one.
  EXPECT_EQ(http_timeouts(UINT64_MAX).whole_ms, UINT64_MAX);
}

TEST(RetryAfter, Spellings) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> secs;
  };
  // Accepted is a run of digits with at most one leading plus, covering the whole string. The
  // second long number is UINT64_MAX plus one and is refused rather than clamped. The date form
  // gives no value either.
  const Case cases[] = {{"30", 30},
                        {"+30", 30},
                        {"0", 0},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt},
                        {"30s", std::nullopt},
                        {"-1", std::nullopt},
                        {"+", std::nullopt},
                        {"", std::nullopt},
                        {"3 0", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.secs) << c.value;
}

TEST(InterpretHttpResponse, StatusRules) {
  auto run = [](std::uint16_t status, std::string body) {
    HttpExchange x;
    x.status = status;
    x.body = std::move(body);
    return interpret_http_response(x);
  };
  EXPECT_EQ(*run(200, R"({"a":1})"), json(R"({"a":1})"));
  EXPECT_TRUE(run(299, "[]"));
  // 199 and 300 sit just outside the success range, whose upper end 299 is checked above.
  for (std::uint16_t s : {199, 300, 404, 429, 500, 503}) {
    auto r = run(s, "nope");
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().kind(), LlmClientError::Kind::Http);
    EXPECT_EQ(r.error().status(), s);
    EXPECT_EQ(r.error().body(), "nope");
  }
  // The status was fine, so the kind is Backend, not Http. Text after a complete value, as in "[1]
  // x", also makes the body malformed.
  for (const char* bad : {"", "{", "[1] x", "nul"}) {
    auto r = run(200, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LlmClientError::Kind::Backend);
    EXPECT_TRUE(r.error().message().starts_with("malformed response body: ")) << r.error().message();
  }
  // body_error stands for a body that could not be read. Under 200 it is the failure itself; under
  // 503 the status wins, the body text becomes a placeholder, and Retry-After is still honoured.
  HttpExchange unread;
  unread.status = 200;
  unread.body_error = "boom";
  EXPECT_EQ(interpret_http_response(unread).error().text(), "llm backend error: malformed response body: boom");
  unread.status = 503;
  unread.retry_after = "+7";
  auto e = interpret_http_response(unread).error();
  EXPECT_EQ(e.body(), "<no body>");
  EXPECT_EQ(e.retry_after(), 7u);
}

TEST(InterpretHttpResponse, ErrorBodyCutByCharacters) {
  // Three bytes in UTF-8, so 500 of them are 1500 bytes and still pass uncut: the limit counts
  // characters, and a cut can't split one.
  const std::string euro = "\xE2\x82\xAC";
  std::string euros500;
  for (int i = 0; i < 500; ++i) euros500 += euro;
  struct Case {
    std::string body;
    std::string text;
  };
  // The dots appear only when something was removed. Invalid UTF-8, including a sequence that ends
  // too early, is replaced as a whole by "<no body>", while an empty body stays empty.
  const Case cases[] = {
      {std::string(500, 'a'), std::string(500, 'a')},
      {std::string(501, 'a'), std::string(500, 'a') + "..."},
      {euros500, euros500},
      {euros500 + "x", euros500 + "..."},
      {"ok\xff", "<no body>"},
      {"\xC3", "<no body>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_body_text(c.body), c.text);
}

// Members are initialized in declaration order, and url reads server.base_url(), so server must
// stay declared before it.
class HttpWireTest : public ::testing::Test {
 protected:
  TestServer server{false};
  HttpAgentPtr agent = build_http_agent(30);
  std::string url = server.base_url() + "/v1/x";

  LlmResult<JsonValue> post(std::vector<HttpHeader> headers = {}, const JsonValue& body = JsonValue::object()) {
    return post_json(*agent, url, headers, body);
  }
};

TEST_F(HttpWireTest, SendsOrderedHeadersAndAnIndentedBody) {
  server.push(testing::json_reply(R"({"ok":true})"));
  std::vector<HttpHeader> headers = {{"x-b", "2"}, {"x-a", "1"}, {"x-empty", ""}};
  auto r = post(headers, json(R"({"z":[1,{"k":"v"}],"a":null})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, json(R"({"ok":true})"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/x");
  // Headers go out in the order given, not sorted: x-b still comes before x-a.
  EXPECT_LT(q.header_index("x-b"), q.header_index("x-a"));
  EXPECT_EQ(q.header("x-empty"), "");
  // The caller passed no content-type, so this value is supplied by the transport layer.
  EXPECT_EQ(q.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(q.header("accept-encoding"), "gzip");
  EXPECT_FALSE(q.header("expect"));
  // The body is indented by two spaces, and its members are sorted: "a" comes first although the
  // input began with "z".
  EXPECT_EQ(q.body, "{\n  \"a\": null,\n  \"z\": [\n    1,\n    {\n      \"k\": \"v\"\n    }\n  ]\n}");
}

TEST_F(HttpWireTest, StatusesAndRetryAfterOnTheWire) {
  server.push(testing::http_reply(299, "[1]"));
  EXPECT_EQ(*post(), json("[1]"));

  server.push(testing::http_reply(300, "moved", {{"Location", server.base_url() + "/elsewhere"}}));
  auto moved = post();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "llm http 300: moved");
  EXPECT_EQ(server.requests().size(), 2u);  // the redirect was not followed

  // Header names match in any case, and the first of several wins: 30, not 5.
  server.push(testing::http_reply(429, "slow", {{"Retry-After", "+30"}, {"retry-after", "5"}}));
  auto slow = post();
  EXPECT_EQ(slow.error().status(), 429);
  EXPECT_EQ(slow.error().retry_after(), 30u);

  // The first header also decides when it can't be parsed. There is no fallback to the later,
  // valid 5.
  server.push(testing::http_reply(429, "slow", {{"retry-after", "30s"}, {"Retry-After", "5"}}));
  EXPECT_EQ(post().error().retry_after(), std::nullopt);

  server.push(testing::http_reply(503, "busy \xff"));
  auto busy = post();
  EXPECT_EQ(busy.error().text(), "llm http 503: <no body>");
  EXPECT_EQ(busy.error().retry_after(), std::nullopt);

  server.push(testing::http_reply(500, std::string(501, 'e')));
  EXPECT_EQ(post().error().body(), std::string(500, 'e') + "...");

  // A 1xx head is interim in HTTP, so a 199 answer alone is no response at all.
  server.push(testing::http_reply(199, "early"));
  EXPECT_EQ(post().error().kind(), LlmClientError::Kind::Transport);
}

TEST_F(HttpWireTest, GzipAndTheBodyCap) {
  server.push(testing::http_reply(200, R"({"zipped":"yes"})", {}, true));
  EXPECT_EQ(*post(), json(R"({"zipped":"yes"})"));

  // Over 10 MiB: plain, and compressed to a few kilobytes (counted after decompression).
  const std::string big = "[" + std::string(kMaxResponseBody, ' ') + "0]";
  // The text is kMaxResponseBody spaces plus three characters, so it exceeds the cap by three
  // bytes. It is valid JSON otherwise, which leaves the size as the only reason to refuse it.
  for (bool zipped : {false, true}) {
    server.push(testing::http_reply(200, big, {}, zipped));
    auto r = post();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "llm backend error: malformed response body: response body exceeds 10485760 bytes");
  }
  // With an error status, an oversized body costs only the error text; the status is still
  // reported.
  server.push(testing::http_reply(503, big));
  EXPECT_EQ(post().error().body(), "<no body>");

  // Exactly 10 MiB is still read.
  const std::string fits = "[" + std::string(kMaxResponseBody - 3, ' ') + "0]";
  // One bracket, the cap less three spaces, and two more characters add up to exactly the cap, so
  // the limit is inclusive.
  server.push(testing::http_reply(200, fits, {}, true));
  EXPECT_EQ(*post(), json("[0]"));
}

TEST_F(HttpWireTest, UnbuildableRequestsSendNothing) {
  struct Case {
    std::vector<HttpHeader> headers;
    const char* text;
  };
  // A CR LF inside a value would end the header line and start another one. The error names the
  // header but leaves out its value, which may be a credential.
  const Case cases[] = {
      {{{"x-api-key", "secret\r\nx-injected: 1"}}, "llm transport error: invalid value for header x-api-key"},
      {{{"bad name", "v"}}, "llm transport error: invalid header name"},
      {{{"", "v"}}, "llm transport error: invalid header name"},
  };
  for (const Case& c : cases) {
    auto r = post(c.headers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
  }
  for (std::string bad : {std::string("not a url"), std::string("ftp://127.0.0.1/x"), std::string()}) {
    auto r = post_json(*agent, bad, {}, JsonValue::object());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), LlmClientError::Kind::Transport) << bad;
  }
  // Covers both loops: each request was refused before anything reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransport, RefusedConnectionIsTransport) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initializer, so the system picks a free one, and getsockname
  // reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens on the port now
  auto r = post_json(*build_http_agent(5), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {},
                     JsonValue::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LlmClientError::Kind::Transport);
}

TEST(HttpTransport, AHeadThatNeverComesTimesOut) {
  TestServer server(false);
  server.push(testing::hang_reply());
  const std::uint64_t t = 2;
  auto start = std::chrono::steady_clock::now();
  auto r = post_json(*build_http_agent(t), server.base_url() + "/", {}, JsonValue::object());
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "llm transport error: timed out waiting for the response head after 2 s");
  // The lower bound shows that the call really waited for the limit and did not fail early for
  // another reason.
  EXPECT_GE(elapsed, std::chrono::seconds(t));
  EXPECT_LT(elapsed, std::chrono::seconds(t + 60));
}

TEST(HttpTransport, ABodyThatStallsAfterItsHeadIsUnreadable) {
  TestServer server(false);
  for (int status : {200, 503}) {
    // The head promises ten body bytes but only three follow, so the reader has a status and then
    // waits in vain.
    testing::CannedReply stall{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 10\r\n\r\n[1,", true};
    server.push(stall);
  }
  auto ok = post_json(*build_http_agent(2), server.base_url() + "/", {}, JsonValue::object());
  EXPECT_EQ(ok.error().text(),
            "llm backend error: malformed response body: timed out reading the response body after 2 s");
  // The same stall under 503 is reported by its status, and the timeout text is dropped.
  auto busy = post_json(*build_http_agent(2), server.base_url() + "/", {}, JsonValue::object());
  EXPECT_EQ(busy.error().text(), "llm http 503: <no body>");
}

TEST(HttpTransport, TlsVerifiedAgainstTheGivenStore) {
  TestServer server(true);
  server.push(testing::json_reply(R"({"tls":1})"));
  auto ok = post_json(*build_http_agent(10, TestServer::ca_file()), server.base_url() + "/v1", {}, JsonValue::object());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, json(R"({"tls":1})"));
  // The system store does not know the test certificate.
  auto untrusted = post_json(*build_http_agent(10), server.base_url() + "/v1", {}, JsonValue::object());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), LlmClientError::Kind::Transport);
  // The count is still one: the failed handshake ended the second attempt before a request was
  // sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel::llm
