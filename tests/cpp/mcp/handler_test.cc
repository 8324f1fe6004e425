// Method dispatch, the modern envelope, tools/call and resources/read.
#include <gtest/gtest.h>

#include <unistd.h>

#include "mcp/server/handler.h"
#include "mcp/server/log.h"
#include "mcp/server/tool.h"
#include "mcp_fixture.h"

namespace quorvel::mcp {
namespace {

using testing::parse;
using testing::render;

std::string modern_params(std::string_view rest = "") {
  std::string s = "{" + std::string(testing::kModernMeta);
  if (!rest.empty()) s += "," + std::string(rest);
  return s + "}";
}

class McpHandler : public ::testing::Test {
 protected:
  // The whole response text, or "none".
  std::string handle(std::string_view message) {
    McpToolContext context{testing::shared_engine(), "r", false};
    JsonValue m = parse(message);
    auto r = handle_request(m, nullptr, echoed_id(m), context, 10485760, testing::test_catalog());
    return r ? render(*r) : "none";
  }
  std::string request(std::string_view method, std::string_view params = "", std::string_view id = "1") {
    std::string s = std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":")" +
                    std::string(method) + "\"";
    if (!params.empty()) s += ",\"params\":" + std::string(params);
    return s + "}";
  }
};

TEST_F(McpHandler, ErrorTableRows) {
  struct Case {
    std::string message;
    const char* response;
  };
  const Case cases[] = {
      {"[1,2]", R"({"error":{"code":-32600,"message":"invalid request: expected an object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "none"},
      {R"({"jsonrpc":"1.0","method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be 2.0"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":1.5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be 2.0"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3})",
       R"({"error":{"code":-32600,"message":"invalid request: missing method"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[]})",
       R"({"error":{"code":-32600,"message":"invalid request: params must be an object"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a string or integer"},"id":null,"jsonrpc":"2.0"})"},
      {request("nope"), R"({"error":{"code":-32601,"message":"method not found: nope"},"id":1,"jsonrpc":"2.0"})"},
      {request("notifications/cancelled", "{}"),
       R"({"error":{"code":-32601,"message":"method not found: notifications/cancelled"},"id":1,"jsonrpc":"2.0"})"},
      {request("ping", modern_params()),
       R"({"error":{"code":-32601,"message":"method not found: ping"},"id":1,"jsonrpc":"2.0"})"},
      {request("initialize", modern_params()),
       R"({"error":{"code":-32601,"message":"method not found: initialize"},"id":1,"jsonrpc":"2.0"})"},
      {request("initialize", "{}"),
       R"({"error":{"code":-32602,"message":"initialize requires a protocol version"},"id":1,"jsonrpc":"2.0"})"},
      {request("tools/list", R"({"cursor":null})"),
       R"({"error":{"code":-32602,"message":"this list does not accept a cursor"},"id":1,"jsonrpc":"2.0"})"},
      {request("server/discover"),
       R"({"error":{"code":-32602,"message":"request metadata requires a protocol version"},"id":1,"jsonrpc":"2.0"})"},
      {request("tools/call", modern_params(R"("requestState":1,"name":"nope")")),
       R"({"error":{"code":-32602,"message":"requestState must be a string"},"id":1,"jsonrpc":"2.0"})"},
      {request("resources/read", modern_params(R"("inputResponses":[])")),
       R"({"error":{"code":-32602,"message":"inputResponses must be an object"},"id":1,"jsonrpc":"2.0"})"},
      {request("tools/call", R"({"name":7})"),
       R"({"error":{"code":-32602,"message":"tools/call requires a tool name"},"id":1,"jsonrpc":"2.0"})"},
      {request("tools/call", R"({"name":"echo","arguments":null})"),
       R"({"error":{"code":-32602,"message":"tools/call arguments must be an object"},"id":1,"jsonrpc":"2.0"})"},
      {request("tools/call", R"({"name":"ECHO"})"),
       R"({"error":{"code":-32602,"message":"unknown tool: ECHO"},"id":1,"jsonrpc":"2.0"})"},
      {request("resources/read", R"({"uri":5})"),
       R"({"error":{"code":-32602,"message":"resources/read requires a uri"},"id":1,"jsonrpc":"2.0"})"},
      {request("resources/read", R"({"uri":"memory://atom/1"})"),
       R"({"error":{"code":-32602,"message":"no resource handles uri: memory://atom/1"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(handle(c.message), c.response) << c.message;

  // A name or URI the client sent is quoted up to 300 characters, then its size.
  const std::string name(400, 'm'), cut = std::string(300, 'm') + "... (400 bytes)";
  auto error = [&](int code, std::string_view message) {
    return fmt::format(R"({{"error":{{"code":{},"message":"{}"}},"id":1,"jsonrpc":"2.0"}})", code, message);
  };
  EXPECT_EQ(handle(request(name)), error(-32601, "method not found: " + cut));
  EXPECT_EQ(handle(request("tools/call", R"({"name":")" + name + "\"}")), error(-32602, "unknown tool: " + cut));
  EXPECT_EQ(handle(request("resources/read", R"({"uri":")" + name + "\"}")),
            error(-32602, "no resource handles uri: " + cut));
}

TEST_F(McpHandler, LegacyAndModernResults) {
  EXPECT_EQ(handle(request("ping", "", "1.0")), R"({"id":1.0,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(handle(testing::kInitialize),
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"quorvel-mem","version":"2.7.0"}}})");
  EXPECT_EQ(handle(request("resources/list")), R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})");
  EXPECT_EQ(
      handle(request("resources/list", modern_params())),
      R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quorvel-mem","version":"2.7.0"}},"cacheScope":"public","resources":[],"resultType":"complete","ttlMs":3600000}})");
  const std::string discover = handle(request("server/discover", modern_params()));
  EXPECT_NE(discover.find(R"("supportedVersions":["2026-07-28","2025-11-25","2025-06-18"])"), std::string::npos);
  EXPECT_NE(discover.find(std::string(kServerInstructions)), std::string::npos);
  EXPECT_EQ(kServerInstructions.size(), 222u);
  EXPECT_EQ(handle(request("resources/templates/list")),
            R"({"id":1,"jsonrpc":"2.0","result":{"resourceTemplates":[{"description":"a test resource","mimeType":"application/json","name":"test item","uriTemplate":"test://{id}"}]}})");
}

TEST_F(McpHandler, ToolsListAndCall) {
  const std::string list = handle(request("tools/list"));
  JsonValue tools = *parse(list).as_object().find("result")->as_object().find("tools");
  ASSERT_EQ(tools.as_array().size(), 6u);
  EXPECT_EQ(render(tools.as_array()[0]),
            R"({"annotations":{"idempotentHint":true,"readOnlyHint":true},"description":"test tool echo","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"},"name":"echo","outputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"}})");
  EXPECT_EQ(render(*tools.as_array()[1].as_object().find("name")), "\"refuse\"");
  EXPECT_EQ(tools.as_array()[1].as_object().find("outputSchema"), nullptr);

  // No arguments: the tool sees {}; the text item is the compact result.
  EXPECT_EQ(handle(request("tools/call", R"({"name":"echo"})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"args\":{},\"region\":\"r\"}","type":"text"},{"mimeType":"application/json","name":"atom 1","type":"resource_link","uri":"memory://atom/1"}],"isError":false,"structuredContent":{"args":{},"region":"r"}}})");
  EXPECT_EQ(handle(request("tools/call", R"({"name":"refuse","arguments":{"a":1}})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"atom 7 is not live in region 'r'","type":"text"}],"isError":true}})");
  // A modern tools/call gets the envelope without a cache policy.
  EXPECT_EQ(handle(request("tools/call", modern_params(R"("name":"big","arguments":{"n":2},"requestState":"s")"))),
            R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quorvel-mem","version":"2.7.0"}},"content":[{"text":"{\"s\":\"xx\"}","type":"text"}],"isError":false,"resultType":"complete","structuredContent":{"s":"xx"}}})");
}

TEST_F(McpHandler, InternalFailuresGoOnlyToStandardError) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const int previous = set_diagnostic_fd(err[1]);
  const std::string tool = handle(request("tools/call", R"({"name":"explode"})"));
  const std::string resource = handle(request("resources/read", R"({"uri":"test://secret"})"));
  set_diagnostic_fd(previous);
  ::close(err[1]);
  char buf[512];
  const ssize_t n = ::read(err[0], buf, sizeof buf);
  ::close(err[0]);
  EXPECT_EQ(tool, R"({"error":{"code":-32603,"message":"internal server error"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(resource, R"({"error":{"code":-32603,"message":"internal resource error"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "zezoruvud-oze: internal tool failure: disk on fire\n"
            "zezoruvud-oze: internal resource failure: key store unreadable\n");
}

TEST_F(McpHandler, ResourceErrorsByGeneration) {
  struct Case {
    const char* uri;
    const char* legacy;
    const char* modern;
  };
  const Case cases[] = {
      {"test://missing", R"({"code":-32002,"message":"no atom with id 9"})",
       R"({"code":-32602,"data":{"uri":"test://missing"},"message":"no atom with id 9"})"},
      {"test://bad", R"({"code":-32602,"message":"invalid atom id in uri: bad"})",
       R"({"code":-32602,"data":{"uri":"test://bad"},"message":"invalid atom id in uri: bad"})"},
      {"test://boom", R"({"code":-32603,"message":"memory read limit exceeded"})",
       R"({"code":-32603,"message":"memory read limit exceeded"})"},
  };
  for (const Case& c : cases) {
    const std::string uri = std::string(R"("uri":")") + c.uri + "\"";
    EXPECT_EQ(render(*parse(handle(request("resources/read", "{" + uri + "}"))).as_object().find("error")), c.legacy);
    EXPECT_EQ(render(*parse(handle(request("resources/read", modern_params(uri)))).as_object().find("error")),
              c.modern);
  }
  EXPECT_EQ(handle(request("resources/read", modern_params(R"("uri":"test://1")"))),
            R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quorvel-mem","version":"2.7.0"}},"cacheScope":"private","contents":[{"mimeType":"application/json","text":"{\"id\":1}","uri":"test://1"}],"resultType":"complete","ttlMs":0}})");
}

TEST(McpHandlerBudgets, DerivedFromFrameLimit) {
  RequestBudgets b = request_budgets(10485760);
  EXPECT_EQ(b.result_bytes, 5242880u);
  EXPECT_EQ(b.working_bytes, 167772160u);
  EXPECT_EQ(b.per_item, 5242880u);
  b = request_budgets(1);
  EXPECT_EQ(b.result_bytes, 1u);
  EXPECT_EQ(b.working_bytes, 16u);
  b = request_budgets(UINT64_MAX);
  EXPECT_EQ(b.working_bytes, UINT64_MAX);
}

}  // namespace
}  // namespace quorvel::mcp
