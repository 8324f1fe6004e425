// Request ids, response shapes, frame encoding and the handshake checks.
#include <gtest/gtest.h>

#include "mcp/protocol.h"
#include "mcp/server/handshake.h"
#include "mcp/server/tool.h"
#include "mcp_fixture.h"

namespace quorvel::mcp {
namespace {

using testing::parse;
using testing::render;

// An id's kind counts in equality as well as its canonical text, and numbers are reduced to one
// integer spelling, so different JSON spellings of one number name the same request while a string
// of the same digits does not.
TEST(McpRequestId, KindsAndCanonicalTexts) {
  struct Case {
    const char* json;
    bool valid;
    RequestId::Kind kind;
    const char* canonical;
  };
  // Integer literals are accepted from -2^63 up to 2^64-1. A number written with a fraction or
  // exponent must be whole and at most 2^53-1, because from 2^53 on a double no longer tells
  // neighbouring integers apart: 9007199254740991.0 passes and 9007199254740992.0 fails. Negative
  // zero loses its sign and becomes "0".
  const Case cases[] = {
      {"\"\"", true, RequestId::Kind::Text, ""},
      {"\"1\"", true, RequestId::Kind::Text, "1"},
      {"7", true, RequestId::Kind::Number, "7"},
      {"-9223372036854775808", true, RequestId::Kind::Number, "-9223372036854775808"},
      {"18446744073709551615", true, RequestId::Kind::Number, "18446744073709551615"},
      {"1.0", true, RequestId::Kind::Number, "1"},
      {"2e3", true, RequestId::Kind::Number, "2000"},
      {"-0.0", true, RequestId::Kind::Number, "0"},
      {"9007199254740991.0", true, RequestId::Kind::Number, "9007199254740991"},
      {"18446744073709551616", false, {}, ""},
      {"9007199254740992.0", false, {}, ""},
      {"1.5", false, {}, ""},
      {"true", false, {}, ""},
      {"null", false, {}, ""},
      {"[1]", false, {}, ""},
      {"{\"a\":1}", false, {}, ""},
  };
  for (const Case& c : cases) {
    auto id = parse_request_id(parse(c.json));
    // This has to be an ASSERT: the lines below dereference the optional, which is empty if a case
    // marked valid was refused.
    ASSERT_EQ(id.has_value(), c.valid) << c.json;
    if (!c.valid) continue;
    EXPECT_EQ(id->kind, c.kind) << c.json;
    EXPECT_EQ(id->canonical, c.canonical) << c.json;
  }
  // Both ids have the canonical text "1"; only the kind keeps them apart.
  EXPECT_NE(*parse_request_id(parse("\"1\"")), *parse_request_id(parse("1")));
  EXPECT_EQ(*parse_request_id(parse("1.0")), *parse_request_id(parse("1")));
}

TEST(McpRequestId, EchoedIdIsTheValueAsReceived) {
  // The reply keeps the client's spelling "1.0", although the id's canonical text is "1". An id
  // that is refused or absent, or a request that is not an object, gives null.
  EXPECT_EQ(render(echoed_id(parse(R"({"id":1.0})"))), "1.0");
  EXPECT_EQ(render(echoed_id(parse(R"({"id":1.5})"))), "null");
  EXPECT_EQ(render(echoed_id(parse(R"([1])"))), "null");
  EXPECT_EQ(render(echoed_id(parse(R"({"method":"x"})"))), "null");
}

TEST(McpFrames, ResponsesInKeyOrderWithEscapes) {
  EXPECT_EQ(render(error_response(json_int(3), kServerBusy, "server is busy", json_object({{"b", json_int(1)}}))),
            R"({"error":{"code":-31998,"data":{"b":1},"message":"server is busy"},"id":3,"jsonrpc":"2.0"})");
  // Non-ASCII text passes through as its UTF-8 bytes, while control characters are escaped. A
  // newline inside a string therefore never appears raw in the frame, where it would read as the
  // delimiter between messages.
  JsonValue ok = success_response(json_string("a"), json_object({{"t", json_string("é\x01\n")}}));
  EXPECT_EQ(encode_frame(ok, 1024), "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{\"t\":\"é\\u0001\\n\"}}");
}

// json_object takes the values of its list; a named value handed to it is
// copied into the list first and stays as it was.
TEST(McpFrames, ObjectBuilderKeepsNamedValuesAndLetsLaterDuplicatesWin) {
  // Forty characters are more than the usual std::string implementations hold inline, so a value
  // wrongly moved from would show up as an empty string instead of keeping its text by luck.
  JsonValue named = json_object({{"n", json_string(std::string(40, 'v'))}});
  // Braced initialisers are evaluated left to right, so "z" receives its copy before the last
  // entry moves from the same variable. Swapping those two entries would copy a moved-from value.
  JsonValue o = json_object({{"z", named}, {"a", json_int(1)}, {"a", json_int(2)}, {"m", std::move(named)}});
  const std::string inner = R"({"n":")" + std::string(40, 'v') + R"("})";
  EXPECT_EQ(render(o), R"({"a":2,"m":)" + inner + R"(,"z":)" + inner + "}");
}

TEST(McpFrames, ExactLimitFitsOneMoreIsReplaced) {
  // The payload is long enough that the full response is larger than the error that replaces it;
  // with a short one, a limit just below the full size could be too small for the error as well.
  JsonValue r = success_response(json_int(5), json_object({{"s", json_string(std::string(600, 'x'))}}));
  const std::string full = encode_frame(r, 1 << 20);
  EXPECT_EQ(encode_frame(r, full.size()), full);
  // The limit is inclusive, so one byte less is the first size refused. The replacement keeps id
  // 5, which lets the client match the failure to its request, and reports the limit it was given.
  const std::string over = encode_frame(r, full.size() - 1);
  EXPECT_EQ(over, R"({"error":{"code":-32603,"data":{"hint":"narrow the query or lower its limit","maxFrameBytes":)" +
                      std::to_string(full.size() - 1) +
                      R"(},"message":"response exceeds stdio frame limit"},"id":5,"jsonrpc":"2.0"})");
}

TEST(McpFrames, LimitErrorWithLongestIdFitsSmallestLimit) {
  // A 256-byte id: a string of 254 characters in quotes.
  JsonValue id = json_string(std::string(254, 'i'));
  JsonValue r = success_response(id, json_object({{"s", json_string(std::string(600, 'x'))}}));
  const std::string frame = encode_frame(r, 512);
  // The error text around the id takes 168 bytes with a three-digit limit, and the id adds 256,
  // giving 424. That leaves 88 bytes spare under 512; a longer message or hint uses up that
  // margin.
  EXPECT_EQ(frame.size(), 424u);
  EXPECT_EQ(render(*parse(frame).as_object().find("id")), render(id));
}

// The count a read's gate makes of a tools/call reply is the rendering's
// length, without writing the result's text twice.
TEST(McpFrames, ToolResultBytesAreWhatTheRenderingTakes) {
  // The first result mixes characters that grow when escaped (quote, backslash, control character)
  // with multi-byte ones, so a count of source characters would not match the rendered bytes.
  const JsonValue results[] = {
      parse(R"({"hits":[{"id":1,"text":"q\"b\\s \u0001 \u00e9 \u2028"}],"provenance_truncated":false})"),
      parse("[]"), parse(R"("plain")"), parse("null")};
  // The two links leave out different optional fields, and the second needs escapes in its name
  // and description, so the count must follow both which keys are written and how their text is
  // escaped.
  const std::vector<ResourceLink> link_sets[] = {
      {},
      {ResourceLink{"memory://atom/1", "atom 1", std::nullopt, "application/json"},
       ResourceLink{"memory://atom/22", "a \"quoted\" name", std::string("d\n"), std::nullopt}}};
  for (const JsonValue& r : results)
    for (const auto& links : link_sets)
      EXPECT_EQ(structured_tool_result_bytes(r, links), render(structured_tool_result(r, links)).size()) << render(r);
}

TEST(McpHandshake, RequestMetadataChecks) {
  // The fragment is spliced between the braces of params, so an empty one means params without
  // _meta. The method under test is the separate argument, not the "x" in the body. The result is
  // either a generation name or the rendered error object.
  auto check = [](std::string_view meta, std::string_view method = "tools/list") -> std::string {
    JsonValue req = parse(std::string(R"({"jsonrpc":"2.0","id":1,"method":"x","params":{)") + std::string(meta) + "}}");
    auto r = check_request_metadata(req, method, json_int(1));
    if (auto* g = std::get_if<Generation>(&r)) return *g == Generation::Modern ? "modern" : "legacy";
    const auto& e = *std::get<JsonValue>(r).as_object().find("error");
    return render(e);
  };
  const std::string v = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities":{})";
  EXPECT_EQ(check(""), "legacy");
  // A _meta object with none of the protocol's own keys still counts as legacy, and its progress
  // token is not checked: true passes here but is refused once the modern keys are present.
  EXPECT_EQ(check(R"("_meta":{"progressToken":true})"), "legacy");
  // With no metadata at all, this method gets an error where tools/list is taken as legacy.
  EXPECT_EQ(check("", "server/discover"),
            R"({"code":-32602,"message":"request metadata requires a protocol version"})");
  EXPECT_EQ(check(R"("_meta":"x")"), R"({"code":-32602,"message":"request params._meta must be an object"})");
  // Client capabilities alone are enough to mark the request as modern, so the missing version
  // becomes an error and not a fallback to legacy.
  EXPECT_EQ(check("\"_meta\":{" + caps + "}"),
            R"({"code":-32602,"message":"request metadata requires a protocol version"})");
  // The version is judged before the capabilities: this request lacks those too, yet the error is
  // about the version and lists the supported ones.
  EXPECT_EQ(check(R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"})"),
            R"({"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},"message":"unsupported protocol version"})");
  EXPECT_EQ(check("\"_meta\":{" + v + "}"),
            R"({"code":-32602,"message":"request metadata requires client capabilities"})");
  EXPECT_EQ(check("\"_meta\":{" + v + R"(,"io.modelcontextprotocol/clientCapabilities":{"roots":1}})"),
            R"({"code":-32602,"message":"request metadata contains malformed client capabilities"})");
  EXPECT_EQ(check("\"_meta\":{" + v + "," + caps + R"(,"io.modelcontextprotocol/clientInfo":{"name":"a"}})"),
            R"({"code":-32602,"message":"client info requires string name and version fields"})");
  EXPECT_EQ(check("\"_meta\":{" + v + "," + caps + R"(,"progressToken":true})"),
            R"({"code":-32602,"message":"request metadata contains an invalid progress token"})");
  EXPECT_EQ(check("\"_meta\":{" + v + "," + caps + R"(,"io.modelcontextprotocol/logLevel":"Info"})"),
            R"({"code":-32602,"message":"request metadata contains an invalid log level"})");
  // A fractional progress token is accepted although 1.5 is refused as a request id, and the log
  // level passes in lower case where "Info" failed.
  EXPECT_EQ(check("\"_meta\":{" + v + "," + caps + R"(,"progressToken":1.5,"io.modelcontextprotocol/logLevel":"info"})"),
            "modern");
}

TEST(McpHandshake, ClientCapabilitiesAndImplementations) {
  // Known capabilities and their known members must be objects, while unknown names are ignored
  // whatever their value. An extension key needs exactly one slash with text on both sides. Each
  // dot-separated label before it starts with a letter and does not end in a hyphen, so "a.b-/c"
  // fails on its label "b-"; the name after it may not start with a hyphen or underscore.
  const std::pair<const char*, bool> caps[] = {
      {R"({})", true},
      {R"({"sampling":{"context":{},"tools":{}},"elicitation":{"form":{}},"other":5})", true},
      {R"({"sampling":{"tools":1}})", false},
      {R"({"experimental":{"a":{}}})", true},
      {R"({"experimental":{"a":1}})", false},
      {R"({"extensions":{"io.example/ui-kit_2":{}}})", true},
      {R"({"extensions":{"a-b.c9/x":{}}})", true},
      {R"({"extensions":{"9a/x":{}}})", false},
      {R"({"extensions":{"a-/x":{}}})", false},
      {R"({"extensions":{"a..b/x":{}}})", false},
      {R"({"extensions":{"a/x/y":{}}})", false},
      {R"({"extensions":{"a/_x":{}}})", false},
      {R"({"extensions":{"noslash":{}}})", false},
      {R"({"roots":{}})", true},
      {R"({"roots":true})", false},
      {R"({"sampling":{"tools":[]}})", false},
      {R"({"sampling":{"tools":{},"other":1}})", true},
      {R"({"elicitation":{"url":1}})", false},
      {R"({"experimental":{"x":{}}})", true},
      {R"({"extensions":{"alpha.beta/ui":{},"a/b":{}}})", true},
      {R"({"extensions":{"a-b.c9/n_x.y-z":{}}})", true},
      {R"({"extensions":{"/name":{}}})", false},
      {R"({"extensions":{"a/":{}}})", false},
      {R"({"extensions":{"a/-b":{}}})", false},
      {R"({"extensions":{"1a/b":{}}})", false},
      {R"({"extensions":{"a.b-/c":{}}})", false},
      {R"({"extensions":{"a./x":{}}})", false},
      {R"({"extensions":{"a/b":1}})", false},
  };
  for (auto [text, ok] : caps) EXPECT_EQ(client_capabilities_well_formed(parse(text)), ok) << text;
  // Name and version must be strings, and a title, if given, must be one too. Icons may be an
  // empty list, but an icon without src fails, as does the theme "blue".
  const std::pair<const char*, bool> infos[] = {
      {R"({"name":"a","version":"1"})", true},
      {R"({"name":"a","version":2})", false},
      {R"({"name":"a","version":"1","title":3})", false},
      {R"({"name":"a","version":"1","icons":[]})", true},
      {R"({"name":"a","version":"1","icons":[{"src":"x","sizes":["1x1"],"theme":"dark"}]})", true},
      {R"({"name":"a","version":"1","icons":[{"src":"x","theme":"blue"}]})", false},
      {R"({"name":"a","version":"1","icons":[{"sizes":[]}]})", false},
  };
  for (auto [text, ok] : infos) EXPECT_EQ(is_valid_implementation(parse(text)), ok) << text;
  EXPECT_EQ(negotiate_version("2025-06-18"), "2025-06-18");
  // The version that per-request metadata carries is not granted through initialize; like an
  // unknown one, it is answered with 2025-11-25.
  EXPECT_EQ(negotiate_version("2026-07-28"), "2025-11-25");
  EXPECT_EQ(negotiate_version("1999-01-01"), "2025-11-25");
}

TEST(McpHandshake, GateByState) {
  using S = ConnectionState;
  const std::string modern = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)") +
                             std::string(testing::kModernMeta) + "}}";
  const std::string plain = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string bad_meta = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":"x"}})";
  const std::string discover = std::string(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)") +
                               std::string(testing::kModernMeta) + "}}";
  const std::string bad_init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"a","version":2}}})";
  struct Case {
    S state;
    std::string request;
    bool forward;
    S next;
    // Set only for an accepted initialize: the request is forwarded but the state stays New, since
    // the move to the next state depends on how the handler answers.
    bool await;
    const char* message;
  };
  // The same malformed _meta is forwarded on New and LegacyReady connections, leaving the state as
  // it was, but refused on a Modern one. Discovery also leaves a connection New, whereas another
  // request with modern metadata fixes it as Modern. Between initialize and the initialized
  // notification, ping passes and tools/list does not.
  const Case cases[] = {
      {S::New, modern, true, S::Modern, false, nullptr},
      {S::New, discover, true, S::New, false, nullptr},
      {S::New, bad_meta, true, S::New, false, nullptr},
      {S::New, std::string(testing::kInitialize), true, S::New, true, nullptr},
      {S::New, bad_init, false, S::New, false, "initialize requires client info with string name and version fields"},
      {S::New, ping, false, S::New, false, "legacy stdio connections must initialize before other requests"},
      {S::LegacyAwaitingInitialized, ping, true, S::LegacyAwaitingInitialized, false, nullptr},
      {S::LegacyAwaitingInitialized, plain, false, S::LegacyAwaitingInitialized, false,
       "legacy initialization is incomplete: send notifications/initialized first"},
      {S::LegacyReady, plain, true, S::LegacyReady, false, nullptr},
      {S::LegacyReady, bad_meta, true, S::LegacyReady, false, nullptr},
      {S::LegacyReady, modern, false, S::LegacyReady, false,
       "modern request metadata is not valid on a legacy stdio connection"},
      {S::LegacyReady, std::string(testing::kInitialize), false, S::LegacyReady, false,
       "legacy initialization has already completed"},
      {S::Modern, modern, true, S::Modern, false, nullptr},
      {S::Modern, bad_meta, false, S::Modern, false, "modern stdio requests require per-request protocol metadata"},
      // Shapes the handler answers pass unchanged.
      {S::Modern, R"({"jsonrpc":"1.0","id":1,"method":"ping"})", true, S::Modern, false, nullptr},
      {S::New, R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", true, S::New, false, nullptr},
  };
  for (const Case& c : cases) {
    // The state goes in as an argument and comes back as next, so the rows do not depend on each
    // other's order.
    GateDecision d = connection_gate(c.state, parse(c.request));
    EXPECT_EQ(d.forward, c.forward) << c.request;
    EXPECT_EQ(d.next, c.next) << c.request;
    EXPECT_EQ(d.await_outcome, c.await) << c.request;
    // Rows with a null message check only the decision fields, not whether a reply is present.
    if (c.message) {
      // Stops the test before the reply is dereferenced. The comparison adds plain quotes around
      // the expected text, which works as long as no message contains a character that JSON
      // escapes.
      ASSERT_TRUE(d.reply);
      EXPECT_EQ(render(*d.reply->as_object().find("error")->as_object().find("message")),
                std::string("\"") + c.message + "\"");
    }
  }
}

}  // namespace
}  // namespace quorvel::mcp
