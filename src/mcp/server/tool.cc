// Tool registry, tools/call and the resource registry.
#include "mcp/server/tool.h"

#include "ai/tool.h"
#include "mcp/server/memory/catalog.h"
#include "sql/json/json.h"

namespace quorvel::mcp {

namespace {

// Works on its own copy, so the descriptor's schema stays as it was. A schema that is not an
// object, such as a bare true, has no members to carry "$schema" and comes back unchanged.
JsonValue with_schema_dialect(JsonValue schema) {
  if (schema.kind() == JsonValue::Object) schema.as_object().put("$schema", json_string(kJsonSchemaDialect));
  return schema;
}

JsonValue text_item(std::string text) {
  return json_object({{"type", json_string("text")}, {"text", JsonValue::string(std::move(text))}});
}

// An unset description or mime type leaves its member out instead of writing null.
JsonValue link_item(const ResourceLink& link) {
  sql::JsonObject o;
  o.put("type", json_string("resource_link"));
  o.put("uri", json_string(link.uri));
  o.put("name", json_string(link.name));
  if (link.description) o.put("description", json_string(*link.description));
  if (link.mime_type) o.put("mimeType", json_string(*link.mime_type));
  return JsonValue::object(std::move(o));
}

}  // namespace

// The default for tools without links: the reply's content then holds the text item alone.
std::vector<ResourceLink> McpTool::resource_links(const McpToolContext&, const JsonValue&) const { return {}; }

// The map's raw pointers stay valid because tools_ owns the tools and is not changed after
// construction. Names should be distinct: for a repeated one, emplace keeps the first tool while
// order_ lists the name twice.
ToolRegistry::ToolRegistry(std::vector<std::unique_ptr<McpTool>> tools) : tools_(std::move(tools)) {
  for (const auto& t : tools_) order_.push_back(t->name());
  for (const auto& t : tools_) by_name_.emplace(t->name(), t.get());
}

const McpTool* ToolRegistry::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

JsonValue render_tool_descriptor(const McpToolDescriptor& d) {
  sql::JsonObject annotations;
  // An unset hint is omitted, so a client can tell "not stated" from false; the annotations object
  // itself is written even when empty.
  auto hint = [&](const char* key, const std::optional<bool>& v) {
    if (v) annotations.put(key, JsonValue::boolean(*v));
  };
  hint("readOnlyHint", d.read_only_hint);
  hint("destructiveHint", d.destructive_hint);
  hint("idempotentHint", d.idempotent_hint);
  hint("openWorldHint", d.open_world_hint);
  sql::JsonObject o;
  o.put("name", json_string(d.name));
  o.put("description", json_string(d.description));
  o.put("inputSchema", with_schema_dialect(d.input_schema));
  o.put("annotations", JsonValue::object(std::move(annotations)));
  if (d.output_schema) o.put("outputSchema", with_schema_dialect(*d.output_schema));
  return JsonValue::object(std::move(o));
}

JsonValue ToolRegistry::list_tools() const {
  sql::JsonArray tools;
  tools.reserve(order_.size());
  // The result of find() needs no null check here, since the constructor enters each name of
  // order_ in by_name_ too.
  for (const std::string& name : order_) tools.push_back(render_tool_descriptor(find(name)->definition()));
  return JsonValue::array(std::move(tools));
}

JsonValue structured_tool_result(JsonValue result, std::span<const ResourceLink> links) {
  sql::JsonArray content;
  // The text has to be rendered before the result is moved into "structuredContent" below.
  content.push_back(text_item(sql::render_json_text(result)));
  for (const ResourceLink& l : links) content.push_back(link_item(l));
  return json_object({{"content", JsonValue::array(std::move(content))},
                      {"structuredContent", std::move(result)},
                      {"isError", JsonValue::boolean(false)}});
}

std::uint64_t structured_tool_result_bytes(const JsonValue& result, std::span<const ResourceLink> links) {
  // The same reply around `null`, which takes 4 bytes as structured content
  // and 4 as the text string's content; the result takes its compact text,
  // then that text again with a backslash before each quote and backslash.
  const std::uint64_t around = sql::measure_json_text(structured_tool_result(JsonValue::null(), links)).bytes - 8;
  const sql::JsonTextMeasure m = sql::measure_json_text(result);
  // For {"a":1}, the structured copy takes 7 bytes and the text copy 7 plus 2 for its escaped
  // quotes, so 16 are added to the surrounding bytes.
  return around + m.bytes + m.bytes + m.quotes_and_backslashes;
}

std::variant<JsonValue, ToolCallError> ToolRegistry::call_tool(const McpToolContext& context,
                                                               const JsonValue* params) const {
  auto invalid = [](std::string m) { return ToolCallError{ToolCallError::Kind::InvalidParams, std::move(m)}; };
  // Absent params, params that are not an object and a missing name all give null here, so the one
  // check below refuses them alike.
  const JsonValue* name = params != nullptr && params->kind() == JsonValue::Object ? params->as_object().find("name")
                                                                                    : nullptr;
  if (name == nullptr || name->kind() != JsonValue::String) return invalid("tools/call requires a tool name");
  static const JsonValue kNoArguments = JsonValue::object();
  // A name was found, so params is known to be a non-null object. Absent arguments count as {},
  // while an explicit null is refused as a non-object.
  const JsonValue* arguments = params->as_object().find("arguments");
  if (arguments == nullptr) arguments = &kNoArguments;
  if (arguments->kind() != JsonValue::Object) return invalid("tools/call arguments must be an object");
  const McpTool* tool = find(name->as_string());
  if (tool == nullptr) return invalid("unknown tool: " + ai::bounded_display_text(name->as_string()));
  ToolResult r = tool->call(context, *arguments);
  if (auto* failure = std::get_if<McpToolFailure>(&r)) {
    // Only an internal failure leaves as a ToolCallError. InvalidArguments and Refused become an
    // ordinary result with "isError" true and no "structuredContent".
    if (failure->kind == McpToolFailure::Kind::Internal)
      return ToolCallError{ToolCallError::Kind::Internal, std::move(failure->message)};
    return json_object({{"content", JsonValue::array({text_item(std::move(failure->message))})},
                        {"isError", JsonValue::boolean(true)}});
  }
  JsonValue& result = std::get<JsonValue>(r);
  // The links are built from the result, so this must come before the move in the next line.
  std::vector<ResourceLink> links = tool->resource_links(context, result);
  return structured_tool_result(std::move(result), links);
}

const ToolRegistry& tool_registry() {
  static const ToolRegistry registry(make_memory_tools());
  return registry;
}

std::variant<std::vector<ResourceContent>, ResourceReadError> ResourceRegistry::read(const McpToolContext& context,
                                                                                     std::string_view uri) const {
  // Templates are asked in order, and only ResourceDeclined passes the URI on. An error, even
  // NotFound, ends the search, as does an empty content list, so a template must decline URIs that
  // belong to a later one.
  for (const auto& t : templates_) {
    ResourceReadResult r = t->read(context, uri);
    if (auto* contents = std::get_if<std::vector<ResourceContent>>(&r)) return std::move(*contents);
    if (auto* error = std::get_if<ResourceReadError>(&r)) return std::move(*error);
  }
  return ResourceReadError{ResourceReadError::Kind::InvalidParams,
                           "no resource handles uri: " + ai::bounded_display_text(uri)};
}

const ResourceRegistry& resource_registry() {
  static const ResourceRegistry registry(make_memory_resource_templates());
  return registry;
}

// Builds both registries if this is their first use. The pointers refer to function-local statics,
// so the catalog owns nothing and can be copied freely.
McpCatalog default_catalog() { return McpCatalog{&tool_registry(), &resource_registry()}; }

}  // namespace quorvel::mcp
