#pragma once
// Test tools and a resource template for the MCP server, a shared memory
// engine over a fresh database, and a harness that runs the stdio transport
// over pipes and talks to it line by line.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/db_fixture.h"
#include "database/temp_dir.h"
#include "mcp/protocol.h"
#include "mcp/server/stdio.h"
#include "mcp/server/tool.h"
#include "mem/core/engine.h"
#include "sql/json/json.h"
#include "fmt/format.h"

namespace quorvel::mcp::testing {

using sql::JsonValue;

inline JsonValue parse(std::string_view text) {
  auto v = sql::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}
inline std::string render(const JsonValue& v) { return sql::render_json_text(v); }

// A gate the "block" tool waits on.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;
  void close() {
    std::lock_guard l(m);
    open = false;
    entered = 0;
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(120), [&] { return entered >= n; });
  }
};
inline Latch& latch() {
  static Latch l;
  return l;
}

// name, a result or failure chosen by name, no schema worth testing.
class TestTool final : public McpTool {
 public:
  explicit TestTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  McpToolDescriptor definition() const override {
    McpToolDescriptor d;
    d.name = name_;
    d.description = "test tool " + name_;
    d.input_schema = json_object({{"type", json_string("object")}});
    if (name_ == "echo") d.output_schema = json_object({{"type", json_string("object")}});
    d.read_only_hint = true;
    if (name_ == "echo") d.idempotent_hint = true;
    return d;
  }
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override {
    if (name_ == "refuse") return McpToolFailure::refused("atom 7 is not live in region 'r'");
    if (name_ == "explode") return McpToolFailure::internal("disk on fire");
    if (name_ == "block") {
      Latch& l = latch();
      std::unique_lock lock(l.m);
      ++l.entered;
      l.cv.notify_all();
      l.cv.wait(lock, [&] { return l.open; });
      return JsonValue::object();
    }
    if (name_ == "wait_cancel") {
      auto token = context.engine ? context.engine->db()->active_cancel_token() : nullptr;
      {
        Latch& l = latch();
        std::lock_guard lock(l.m);
        ++l.entered;
        l.cv.notify_all();
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (token && !token->is_cancelled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return json_object({{"cancelled", JsonValue::boolean(token && token->is_cancelled())}});
    }
    if (name_ == "big") {
      std::int64_t n = 0;
      const JsonValue* v = arguments.as_object().find("n");
      if (v) n = std::stoll(v->number_text());
      return json_object({{"s", JsonValue::string(std::string(static_cast<std::size_t>(n), 'x'))}});
    }
    return json_object({{"args", arguments}, {"region", json_string(context.region)}});
  }
  std::vector<ResourceLink> resource_links(const McpToolContext&, const JsonValue&) const override {
    if (name_ != "echo") return {};
    return {ResourceLink{"memory://atom/1", "atom 1", std::nullopt, "application/json"}};
  }

 private:
  std::string name_;
};

// "test://{id}": id "missing" NotFound, "bad" InvalidParams, "boom"
// Internal, "secret" Hidden, anything else one item.
class TestTemplate final : public McpResourceTemplate {
 public:
  ResourceTemplateInfo template_info() const override {
    return {"test://{id}", "test item", "a test resource", "application/json"};
  }
  ResourceReadResult read(const McpToolContext&, std::string_view uri) const override {
    if (!uri.starts_with("test://")) return ResourceDeclined{};
    std::string_view rest = uri.substr(7);
    using K = ResourceReadError::Kind;
    if (rest == "missing") return ResourceReadError{K::NotFound, "no atom with id 9"};
    if (rest == "bad") return ResourceReadError{K::InvalidParams, "invalid atom id in uri: bad"};
    if (rest == "boom") return ResourceReadError{K::Internal, "memory read limit exceeded"};
    if (rest == "secret") return ResourceReadError{K::Hidden, "key store unreadable"};
    return std::vector<ResourceContent>{{std::string(uri), "application/json", "{\"id\":1}"}};
  }
};

inline McpCatalog test_catalog() {
  static const ToolRegistry tools([] {
    std::vector<std::unique_ptr<McpTool>> v;
    for (const char* n : {"echo", "refuse", "explode", "block", "wait_cancel", "big"})
      v.push_back(std::make_unique<TestTool>(n));
    return v;
  }());
  static const ResourceRegistry resources([] {
    std::vector<std::unique_ptr<McpResourceTemplate>> v;
    v.push_back(std::make_unique<TestTemplate>());
    return v;
  }());
  return McpCatalog{&tools, &resources};
}

// One engine over one database for the whole test program.
inline mem::MemoryEnginePtr shared_engine() {
  static database::testing::TempDir dir;
  static mem::MemoryEnginePtr engine = [] {
    auto core = database::testing::create_db(dir.file("mcp.qv"), true);
    auto e = mem::MemoryEngine::open(core);
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
    return e ? *e : nullptr;
  }();
  return engine;
}

inline constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
inline constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The transport over two pipes on a thread of its own.
class Harness {
 public:
  explicit Harness(StdioServeConfig config = {}, McpCatalog catalog = test_catalog(),
                   mem::MemoryEnginePtr engine = shared_engine()) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    server_ = std::thread([this, config, catalog, engine] {
      result_ = serve_streams(engine, "r", config, StdioStreams{in_[0], out_[1]}, catalog);
      ::close(out_[1]);
      out_[1] = -1;
      done_.store(true);
    });
  }
  ~Harness() {
    close_input();
    if (out_[0] >= 0) ::close(out_[0]);
    if (server_.joinable()) server_.join();
    if (in_[0] >= 0) ::close(in_[0]);
  }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_[1], bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view line) { send_raw(std::string(line) + "\n"); }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  void close_output() {
    if (out_[0] >= 0) ::close(out_[0]);
    out_[0] = -1;
  }
  int input_fd() const { return in_[1]; }

  // The next line of output, or none after `ms` without one (or at its end).
  // The default only ends a wait for output that never comes.
  std::optional<std::string> line(int ms = 120000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next response as JSON, checked to be one compact JSON-RPC 2.0
  // response with its members in bytewise order.
  JsonValue response(int ms = 120000) {
    auto l = line(ms);
    EXPECT_TRUE(l) << "no response";
    if (!l) return JsonValue();
    JsonValue v = parse(*l);
    EXPECT_EQ(render(v), *l) << "not compact JSON in key order";
    EXPECT_EQ(v.kind(), JsonValue::Object);
    if (v.kind() != JsonValue::Object) return v;
    const auto& o = v.as_object();
    EXPECT_TRUE(o.find("jsonrpc") && render(*o.find("jsonrpc")) == "\"2.0\"") << *l;
    EXPECT_TRUE(o.find("id") != nullptr) << *l;
    EXPECT_NE(o.find("result") != nullptr, o.find("error") != nullptr) << *l;
    return v;
  }
  void legacy_handshake() {
    send(kInitialize);
    JsonValue r = response();
    ASSERT_NE(r.as_object().find("result"), nullptr) << render(r);
    send(kInitialized);
  }
  ServeResult finish() {
    close_input();
    if (server_.joinable()) server_.join();
    return result_;
  }
  bool done() const { return done_.load(); }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread server_;
  ServeResult result_;
  std::string buf_;
  std::atomic<bool> done_{false};
};

}  // namespace quorvel::mcp::testing
