/*
 * Declares the tools a host can call on stored atoms and edges, and a template that reads one atom
 * by its URI. Each tool class overrides name, definition and call and holds no data of its own;
 * what a call works on arrives through the McpToolContext and the arguments. The tools that also
 * override resource_links work from a result value, from which links to its atoms can be built.
 * make_descriptor and object_schema at the end are the common pieces from which the definitions
 * are put together.
 */
#pragma once
// The memory tools: stateless objects that decode a host's arguments, run
// one engine operation over the configured region and render its answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/tool.h"

namespace quorvel::mcp {

// Reading tools.
class McpMemRecallTool final : public McpTool {
 public:
  std::string name() const override;
  // Builds the descriptor as a fresh value on each request. In the writing tools the schemas
  // repeat limits that call checks itself, so a limit has to be changed in both places.
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
  // Takes the result as JSON rather than as engine hits, so the links depend on the member names
  // used when the result was rendered.
  std::vector<ResourceLink> resource_links(const McpToolContext& context, const JsonValue& result) const override;
};
class McpMemFetchTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
  std::vector<ResourceLink> resource_links(const McpToolContext& context, const JsonValue& result) const override;
};
class McpMemGetTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
  std::vector<ResourceLink> resource_links(const McpToolContext& context, const JsonValue& result) const override;
};
// Has no resource_links override, unlike the tools around it that return atoms.
class McpMemEdgesTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};
class McpMemProfileTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
  std::vector<ResourceLink> resource_links(const McpToolContext& context, const JsonValue& result) const override;
};
class McpMemSummarizeTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};

// Re-authenticates atoms of the region off disk.
class McpMemVerifyTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};

// Writing tools.
class McpMemRememberTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};
// All entries are checked before the single engine call, so one bad entry refuses the whole batch.
class McpMemRememberBatchTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};
// Changes the payload only; kind and text are read to work out how large the atom will be with its
// new payload.
class McpMemUpdateTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};
class McpMemLinkTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};
// Shares its argument decoding with mem_link, but takes neither weight nor evidence.
class McpMemUnlinkTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};

// Rebuilds an atom's similarity links and re-scores its importance.
class McpMemEvolveTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};

// Erasing tools: atoms chosen by a policy, atoms chosen by id.
class McpMemEvictTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};
class McpMemForgetTool final : public McpTool {
 public:
  std::string name() const override;
  McpToolDescriptor definition() const override;
  ToolResult call(const McpToolContext& context, const JsonValue& arguments) const override;
};

// The atom resource "memory://atom/{id}".
class AtomResourceTemplate final : public McpResourceTemplate {
 public:
  ResourceTemplateInfo template_info() const override;
  ResourceReadResult read(const McpToolContext& context, std::string_view uri) const override;
};

// Shared by the tools' descriptors: the four hints and the two schemas.
struct ToolHints {
  // The definitions fill these by position, as in {false, true, true, false} for mem_link: not
  // read-only, destructive, idempotent, not open-world. All four have the same type, so reordering
  // them would still compile and silently change the meaning of each such list. A hint that is
  // left out stays empty, which differs from false.
  std::optional<bool> read_only, destructive, idempotent, open_world;
};
// The schemas are taken by value, so callers move them in. Input comes before output and both are
// JsonValue, so swapping them would not be caught at compile time.
McpToolDescriptor make_descriptor(std::string_view name, std::string_view description, JsonValue input,
                                  JsonValue output, ToolHints hints);
// {"type": "object", "additionalProperties": false, "properties", "required"?}.
JsonValue object_schema(JsonValue properties, std::initializer_list<std::string_view> required);

}  // namespace quorvel::mcp
