// Method dispatch of the MCP server.
#include "mcp/server/handler.h"

#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "ai/tool.h"
#include "database/database.h"
#include "mcp/server/handshake.h"
#include "mcp/server/log.h"
#include "mem/core/read_limits.h"
#include "sql/json/json.h"
#include "sql/session/read_budget_scope.h"

namespace quorvel::mcp {

namespace {

// An answer in the making: a result object or a complete error response.
struct Answer {
  // Exactly one of the two is set: ok() fills result, err() fills error. handle_in_scopes tests
  // error first and then dereferences result without a check, so an Answer with neither would
  // break it.
  std::optional<JsonValue> result;
  std::optional<JsonValue> error;
};

Answer ok(JsonValue result) { return Answer{std::move(result), std::nullopt}; }
Answer err(JsonValue response) { return Answer{std::nullopt, std::move(response)}; }

JsonValue server_info() {
  return json_object({{"name", json_string(kServerName)}, {"version", json_string(kServerVersion)}});
}
JsonValue capabilities() { return json_object({{"resources", JsonValue::object()}, {"tools", JsonValue::object()}}); }

// The list methods accept no cursor and ignore other members.
std::optional<std::string_view> check_list_params(const JsonValue* params) {
  if (params == nullptr) return std::nullopt;
  if (params->kind() != JsonValue::Object) return "list params must be an object";
  // The key alone is refused, whatever its value, so {"cursor": null} fails too.
  if (params->as_object().find("cursor") != nullptr) return "this list does not accept a cursor";
  return std::nullopt;
}

JsonValue contents_result(const std::vector<ResourceContent>& contents) {
  sql::JsonArray items;
  items.reserve(contents.size());
  for (const ResourceContent& c : contents)
    items.push_back(json_object(
        {{"uri", json_string(c.uri)}, {"mimeType", json_string(c.mime_type)}, {"text", json_string(c.text)}}));
  return json_object({{"contents", JsonValue::array(std::move(items))}});
}

// Reads one uri through the catalog and maps a failure to the code its generation expects. For an
// unknown uri a legacy client gets -32002 with no data, while a modern one gets -32602 with
// {"uri": ...} as data.
Answer read_resource(const JsonValue& id, const JsonValue* params, Generation generation,
                     const McpToolContext& context, const McpCatalog& catalog) {
  const JsonValue* uri = params != nullptr ? object_member(*params, "uri") : nullptr;
  if (uri == nullptr || uri->kind() != JsonValue::String)
    return err(error_response(id, kInvalidParams, "resources/read requires a uri"));
  auto r = catalog.resources->read(context, uri->as_string());
  if (auto* contents = std::get_if<std::vector<ResourceContent>>(&r)) return ok(contents_result(*contents));
  ResourceReadError& e = std::get<ResourceReadError>(r);
  const bool modern = generation == Generation::Modern;
  auto uri_data = [&]() -> std::optional<JsonValue> {
    if (!modern) return std::nullopt;
    return json_object({{"uri", *uri}});
  };
  switch (e.kind) {
    case ResourceReadError::Kind::NotFound:
      if (!modern) return err(error_response(id, kResourceNotFound, e.message));
      return err(error_response(id, kInvalidParams, e.message, uri_data()));
    case ResourceReadError::Kind::InvalidParams:
      return err(error_response(id, kInvalidParams, e.message, uri_data()));
    case ResourceReadError::Kind::Internal: return err(error_response(id, kInternalError, e.message));
    case ResourceReadError::Kind::Hidden:
      // The detail goes to the diagnostics and the client gets a fixed text, unlike the Internal
      // case above, which sends its message on.
      write_diagnostic("internal resource failure: " + e.message);
      return err(error_response(id, kInternalError, "internal resource error"));
  }
  return err(error_response(id, kInternalError, "internal resource error"));
}

void add_modern_envelope(JsonValue& result, const std::string& method);

// What the response to this request adds around a result object that has
// members: measured on a stand-in, as the same members and envelope take the
// same bytes around any such object.
std::uint64_t reply_envelope_bytes(const JsonValue& id, Generation generation, const std::string& method) {
  const JsonValue stand_in = json_object({{"content", JsonValue::array()}});
  JsonValue result = stand_in;
  if (generation == Generation::Modern) add_modern_envelope(result, method);
  return sql::measure_json_text(success_response(id, std::move(result))).bytes -
         sql::measure_json_text(stand_in).bytes;
}

// Picks the answer by exact method name. A result comes back bare: handle_in_scopes adds the
// modern envelope and the JSON-RPC wrapper afterwards. An error is already a complete response.
Answer route(const std::string& method, const JsonValue& message, const JsonValue& id, Generation generation,
             const McpToolContext& context, const McpCatalog& catalog) {
  const JsonValue* params = object_member(message, "params");
  const bool modern = generation == Generation::Modern;
  auto not_found = [&]() {
    return err(error_response(id, kMethodNotFound, "method not found: " + ai::bounded_display_text(method)));
  };
  // Checks params before build runs, so a refused request does no listing work.
  auto list = [&](auto&& build) -> Answer {
    if (auto problem = check_list_params(params)) return err(error_response(id, kInvalidParams, *problem));
    return ok(build());
  };
  // ping and initialize belong to legacy requests only; a modern request for either gets the same
  // error as an unknown method.
  if (method == "ping") return modern ? not_found() : ok(JsonValue::object());
  if (method == "initialize") {
    if (modern) return not_found();
    // The type tells the outcome: a string_view is the problem text, a string is the version the
    // client asked for, which negotiate_version may replace.
    auto checked = check_initialize_params(message);
    if (auto* problem = std::get_if<std::string_view>(&checked))
      return err(error_response(id, kInvalidParams, *problem));
    return ok(json_object({{"protocolVersion", json_string(negotiate_version(std::get<std::string>(checked)))},
                           {"capabilities", capabilities()},
                           {"serverInfo", server_info()}}));
  }
  if (method == "tools/list") return list([&] { return json_object({{"tools", catalog.tools->list_tools()}}); });
  if (method == "tools/call") {
    // context is const, so the size that depends on this request's id, generation and method goes
    // into a copy.
    McpToolContext call = context;
    call.reply_envelope_bytes = reply_envelope_bytes(id, generation, method);
    auto r = catalog.tools->call_tool(call, params);
    if (auto* result = std::get_if<JsonValue>(&r)) return ok(std::move(*result));
    ToolCallError& e = std::get<ToolCallError>(r);
    if (e.kind == ToolCallError::Kind::InvalidParams) return err(error_response(id, kInvalidParams, e.message));
    write_diagnostic("internal tool failure: " + e.message);
    return err(error_response(id, kInternalError, "internal server error"));
  }
  if (method == "resources/list")
    return list([&] { return json_object({{"resources", JsonValue::array()}}); });
  if (method == "resources/templates/list") {
    return list([&] {
      sql::JsonArray templates;
      for (const auto& t : catalog.resources->templates()) {
        ResourceTemplateInfo info = t->template_info();
        templates.push_back(json_object({{"uriTemplate", json_string(info.uri_template)},
                                         {"name", json_string(info.name)},
                                         {"description", json_string(info.description)},
                                         {"mimeType", json_string(info.mime_type)}}));
      }
      return json_object({{"resourceTemplates", JsonValue::array(std::move(templates))}});
    });
  }
  if (method == "resources/read") return read_resource(id, params, generation, context, catalog);
  // No generation test is needed: check_request_metadata refuses this method when the request
  // lacks modern metadata, so a legacy request does not get here.
  if (method == "server/discover") {
    JsonValue versions = JsonValue::array({json_string(kModernProtocolVersion), json_string(kLegacyProtocolVersion),
                                           json_string(kOlderLegacyProtocolVersion)});
    return ok(json_object({{"supportedVersions", std::move(versions)},
                           {"capabilities", capabilities()},
                           {"instructions", json_string(kServerInstructions)}}));
  }
  return not_found();
}

void add_modern_envelope(JsonValue& result, const std::string& method) {
  if (result.kind() != JsonValue::Object) return;
  sql::JsonObject& o = result.as_object();
  o.put("resultType", json_string("complete"));
  JsonValue* meta = o.find("_meta");
  // An object already under _meta is kept and gains the server info; any other kind is replaced by
  // a fresh object. The second find is needed because the first pointer was null or referred to
  // the replaced value.
  if (meta == nullptr || meta->kind() != JsonValue::Object) {
    o.put("_meta", JsonValue::object());
    meta = o.find("_meta");
  }
  meta->as_object().put("io.modelcontextprotocol/serverInfo", server_info());
  // List answers and server/discover are marked public for 3600000 ms, one hour; a resource read
  // gets 0 and private. Other methods, tools/call among them, get neither member.
  if (method == "tools/list" || method == "resources/list" || method == "resources/templates/list" ||
      method == "server/discover") {
    o.put("ttlMs", json_int(3600000));
    o.put("cacheScope", json_string("public"));
  } else if (method == "resources/read") {
    o.put("ttlMs", json_int(0));
    o.put("cacheScope", json_string("private"));
  }
}

// Checks shape, id, metadata and the modern-only members in that order, and only then routes. A
// message without an id but with a bad jsonrpc, method or params still gets an error, because
// those tests come before the id test.
std::optional<JsonValue> handle_in_scopes(const JsonValue& message, const McpToolContext& context,
                                          const McpCatalog& catalog) {
  if (message.kind() != JsonValue::Object)
    return error_response(JsonValue::null(), kInvalidRequest, "invalid request: expected an object");
  JsonValue id = echoed_id(message);
  const JsonValue* jsonrpc = object_member(message, "jsonrpc");
  if (jsonrpc == nullptr || jsonrpc->kind() != JsonValue::String || jsonrpc->as_string() != "2.0")
    return error_response(id, kInvalidRequest, "invalid request: jsonrpc must be 2.0");
  const JsonValue* method = object_member(message, "method");
  if (method == nullptr || method->kind() != JsonValue::String)
    return error_response(id, kInvalidRequest, "invalid request: missing method");
  const JsonValue* params = object_member(message, "params");
  if (params != nullptr && params->kind() != JsonValue::Object)
    return error_response(id, kInvalidRequest, "invalid request: params must be an object");
  const JsonValue* raw_id = object_member(message, "id");
  // A missing id means a notification: nothing is sent back and route is not called, whatever the
  // method. A present "id": null is not a notification and fails the next test.
  if (raw_id == nullptr) return std::nullopt;
  if (!parse_request_id(*raw_id))
    return error_response(JsonValue::null(), kInvalidRequest, "invalid request: id must be a string or integer");
  const std::string& name = method->as_string();
  auto generation = check_request_metadata(message, name, id);
  if (auto* e = std::get_if<JsonValue>(&generation)) return std::move(*e);
  const Generation g = std::get<Generation>(generation);
  if (g == Generation::Modern && (name == "tools/call" || name == "resources/read")) {
    // params can be dereferenced here: Modern is returned only when _meta was found inside an
    // object params. Both members are checked for kind only.
    const JsonValue* state = object_member(*params, "requestState");
    if (state != nullptr && state->kind() != JsonValue::String)
      return error_response(id, kInvalidParams, "requestState must be a string");
    const JsonValue* responses = object_member(*params, "inputResponses");
    if (responses != nullptr && responses->kind() != JsonValue::Object)
      return error_response(id, kInvalidParams, "inputResponses must be an object");
  }
  Answer a = route(name, message, id, g, context, catalog);
  if (a.error) return std::move(*a.error);
  // Errors return above without the envelope. result is set here because an Answer without an
  // error holds one.
  if (g == Generation::Modern) add_modern_envelope(*a.result, name);
  return success_response(std::move(id), std::move(*a.result));
}

}  // namespace

// A limit of 1000 gives h = 500 and a working budget of 16000. A limit of 0 gives h = 1, and as 16
// * 0 is below that, the working budget is 1 as well.
RequestBudgets request_budgets(std::uint64_t frame_limit) noexcept {
  const std::uint64_t h = frame_limit / 2 > 0 ? frame_limit / 2 : 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The test comes before the multiplication because unsigned overflow would wrap to a small
  // budget; up to kMax / 16 the product still fits.
  const std::uint64_t sixteen = frame_limit > kMax / 16 ? kMax : frame_limit * 16;
  return RequestBudgets{h, sixteen > h ? sixteen : h, h};
}

std::optional<JsonValue> handle_request(const JsonValue& message, core::CancelTokenPtr cancel,
                                        const JsonValue& echoed, const McpToolContext& context,
                                        std::uint64_t frame_limit, const McpCatalog& catalog) {
  try {
    // A caller without a token gets a fresh one, so the scope below is not given a null token.
    if (!cancel) cancel = std::make_shared<core::CancelToken>();
    const RequestBudgets b = request_budgets(frame_limit);
    auto working = std::make_shared<core::ReadBudget>(b.working_bytes, b.working_bytes);
    auto result = std::make_shared<core::ReadBudget>(b.result_bytes, b.per_item);
    // Entered in this order and left in reverse on every path.
    std::optional<database::CancellationScope> cancellation;
    if (context.engine) cancellation.emplace(*context.engine->db(), cancel);
    mem::ReadBudgetStackScope working_scope(mem::ReadStack::Scan, working);
    mem::ReadBudgetStackScope result_scope(mem::ReadStack::Result, result);
    // The SQL scope shares the working budget of the Scan stack, so both draw on one total rather
    // than getting one each.
    sql::ReadBudgetScope sql_scope(working);
    return handle_in_scopes(message, context, catalog);
  } catch (...) {
    // An exception from the scopes or the routing ends here. The reply uses echoed, as the id
    // worked out inside handle_in_scopes is gone by now.
    write_diagnostic("request handler panicked");
    return error_response(echoed, kInternalError, "internal server error");
  }
}

std::optional<JsonValue> handle_request(const JsonValue& message, core::CancelTokenPtr cancel,
                                        const JsonValue& echoed, const McpToolContext& context,
                                        std::uint64_t frame_limit) {
  return handle_request(message, std::move(cancel), echoed, context, frame_limit, default_catalog());
}

}  // namespace quorvel::mcp
