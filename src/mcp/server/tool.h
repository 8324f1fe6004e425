#pragma once
// The tool and resource interfaces of the MCP server, the context every call
// receives, the registry that lists and calls tools by name, and the resource
// registry that serves resources/read.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mcp/protocol.h"
#include "mem/core/engine.h"

namespace quorvel::mcp {

// The frame limit the server serves with (10 MiB).
inline constexpr std::uint64_t kStdioFrameLimit = 10485760;

// What every tool call and resource read receives. The request's cancel
// token and read budgets are not here: they are in force on the calling thread.
struct McpToolContext {
  mem::MemoryEnginePtr engine;
  std::string region;
  bool allow_protected_memory_erasure = false;
  // The transport's frame limit: what one response may hold, and from it
  // the per-item read limit (half of it) that bounds what a read returns.
  std::uint64_t frame_limit = kStdioFrameLimit;
  // What the response adds around a tools/call result (the JSON-RPC envelope
  // with this request's id, the protocol generation's metadata): with
  // structured_tool_result_bytes, a reply's exact size. Set per request.
  std::uint64_t reply_envelope_bytes = 0;
};

// A tool's failure: refusals reach the client as an error result, internal
// failures only the server's standard error.
struct McpToolFailure {
  enum class Kind : std::uint8_t { InvalidArguments = 0, Refused = 1, Internal = 2 };
  Kind kind = Kind::InvalidArguments;
  std::string message;

  static McpToolFailure invalid_arguments(std::string m) { return {Kind::InvalidArguments, std::move(m)}; }
  static McpToolFailure refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  static McpToolFailure internal(std::string m) { return {Kind::Internal, std::move(m)}; }
};

using ToolResult = std::variant<JsonValue, McpToolFailure>;

struct McpToolDescriptor {
  JsonValue input_schema;
  std::optional<JsonValue> output_schema;
  std::string name;
  std::string description;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

// Tools hold no state; all they need comes from the context.
class McpTool {
 public:
  virtual ~McpTool() = default;
  virtual std::string name() const = 0;
  virtual McpToolDescriptor definition() const = 0;
  // `arguments` is always a JSON object.
  virtual ToolResult call(const McpToolContext& context, const JsonValue& arguments) const = 0;
  virtual std::vector<ResourceLink> resource_links(const McpToolContext& context, const JsonValue& result) const;
};

// How tools/call went when it did not produce a result.
struct ToolCallError {
  enum class Kind : std::uint8_t { InvalidParams, Internal };
  Kind kind;
  std::string message;
};

// The tools in a fixed order and a map from name to tool; read-only once built.
class ToolRegistry {
 public:
  explicit ToolRegistry(std::vector<std::unique_ptr<McpTool>> tools);

  const std::vector<std::string>& names() const noexcept { return order_; }
  const McpTool* find(std::string_view name) const;
  // The rendered descriptors in registry order (tools/list "tools").
  JsonValue list_tools() const;
  // tools/call with its params (absent: none); the ToolCallResult or the error.
  std::variant<JsonValue, ToolCallError> call_tool(const McpToolContext& context, const JsonValue* params) const;

 private:
  std::vector<std::unique_ptr<McpTool>> tools_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, const McpTool*> by_name_;
};

// The server's registry, built once on first use.
const ToolRegistry& tool_registry();

// The rendering of one descriptor (with the "$schema" members added).
JsonValue render_tool_descriptor(const McpToolDescriptor& descriptor);
// {"content": [text of the compact result, then a resource_link item for each
// of `links`], "structuredContent", "isError": false}: what tools/call answers.
JsonValue structured_tool_result(JsonValue result, std::span<const ResourceLink> links = {});
// The bytes structured_tool_result(result, links) takes as compact JSON,
// counted without writing the result's text.
std::uint64_t structured_tool_result_bytes(const JsonValue& result, std::span<const ResourceLink> links);

// The JSON Schema dialect every tool schema names.
inline constexpr std::string_view kJsonSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// --- resources

struct ResourceReadError {
  enum class Kind : std::uint8_t { NotFound = 0, InvalidParams = 1, Internal = 2, Hidden = 3 };
  Kind kind;
  std::string message;
};

struct ResourceContent {
  std::string uri;
  std::string mime_type;
  std::string text;
};

// Declined: the URI is not this template's.
struct ResourceDeclined {};
using ResourceReadResult = std::variant<ResourceDeclined, std::vector<ResourceContent>, ResourceReadError>;

struct ResourceTemplateInfo {
  std::string uri_template;
  std::string name;
  std::string description;
  std::string mime_type;
};

class McpResourceTemplate {
 public:
  virtual ~McpResourceTemplate() = default;
  virtual ResourceTemplateInfo template_info() const = 0;
  virtual ResourceReadResult read(const McpToolContext& context, std::string_view uri) const = 0;
};

class ResourceRegistry {
 public:
  explicit ResourceRegistry(std::vector<std::unique_ptr<McpResourceTemplate>> templates)
      : templates_(std::move(templates)) {}
  const std::vector<std::unique_ptr<McpResourceTemplate>>& templates() const noexcept { return templates_; }
  // The first template that handles the URI decides; none: InvalidParams
  // "no resource handles uri: {}".
  std::variant<std::vector<ResourceContent>, ResourceReadError> read(const McpToolContext& context,
                                                                     std::string_view uri) const;

 private:
  std::vector<std::unique_ptr<McpResourceTemplate>> templates_;
};

// The server's resource registry, built once on first use.
const ResourceRegistry& resource_registry();

// What a server serves: its tools and resource templates. The server's own
// are the two registries above; tests hand in others.
struct McpCatalog {
  const ToolRegistry* tools = nullptr;
  const ResourceRegistry* resources = nullptr;
};
McpCatalog default_catalog();

}  // namespace quorvel::mcp
