// Protocol generations, request metadata and the connection gate.
#include "mcp/server/handshake.h"

#include <array>

namespace quorvel::mcp {

namespace {

// Any of the first three keys marks a request as modern, as has_modern_key tests; the log level
// key alone does not.
constexpr std::string_view kKeyProtocolVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kKeyClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kKeyClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kKeyLogLevel = "io.modelcontextprotocol/logLevel";

bool is_object(const JsonValue* v) { return v != nullptr && v->kind() == JsonValue::Object; }
bool is_string(const JsonValue* v) { return v != nullptr && v->kind() == JsonValue::String; }
// For optional members: a missing one passes, but a present one of another kind fails, so a JSON
// null does not count as absent.
bool absent_or(const JsonValue* v, JsonValue::Kind k) { return v == nullptr || v->kind() == k; }

// params._meta when params is an object holding one.
const JsonValue* meta_member(const JsonValue& request) {
  const JsonValue* params = object_member(request, "params");
  return is_object(params) ? params->as_object().find("_meta") : nullptr;
}

// Only presence counts, not the value, so a request with a broken modern key is reported as faulty
// by check_request_metadata and not taken for a legacy one. meta must already be an object.
bool has_modern_key(const JsonValue& meta) {
  const auto& o = meta.as_object();
  return o.find(kKeyProtocolVersion) || o.find(kKeyClientInfo) || o.find(kKeyClientCapabilities);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// "label(.label)*/name": labels begin with a letter, end with a letter or
// digit, hold letters, digits and '-'; the name begins and ends with a letter
// or digit and holds letters, digits, '-', '.' and '_'.
bool is_extension_identifier(std::string_view id) {
  // Exactly one slash is allowed. For "com.example/ui_1" the loop takes the labels "com" and
  // "example", and "ui_1" passes as the name, where '_' is allowed though no label may hold it.
  const std::size_t slash = id.find('/');
  if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) return false;
  std::string_view prefix = id.substr(0, slash), name = id.substr(slash + 1);
  if (prefix.empty() || name.empty()) return false;
  for (;;) {
    const std::size_t dot = prefix.find('.');
    // Without a dot, substr(0, npos) yields the whole rest, so the last label takes the same path.
    // A trailing or doubled dot leaves an empty label, which is refused before front() and back()
    // are called on it.
    std::string_view label = prefix.substr(0, dot);
    if (label.empty() || !is_ascii_letter(label.front()) || !is_ascii_alnum(label.back())) return false;
    for (char c : label)
      if (!is_ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    prefix.remove_prefix(dot + 1);
  }
  if (!is_ascii_alnum(name.front()) || !is_ascii_alnum(name.back())) return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool all_members_objects(const JsonValue& v) {
  for (const auto& m : v.as_object())
    if (m.second.kind() != JsonValue::Object) return false;
  return true;
}

JsonValue gate_error(const JsonValue& request, std::string_view message) {
  return error_response(echoed_id(request), kInvalidRequest, message);
}

}  // namespace

// Tells only whether modern keys are present; check_request_metadata judges their values.
// connection_gate sorts requests by it, so one with malformed modern metadata still counts as
// modern.
bool carries_modern_metadata(const JsonValue& request) {
  const JsonValue* meta = meta_member(request);
  return is_object(meta) && has_modern_key(*meta);
}

// Members not named here are ignored, and each named one is optional. An empty object is therefore
// well formed, and so is {"sampling": {}}, but {"sampling": null} is not.
bool client_capabilities_well_formed(const JsonValue& value) {
  if (value.kind() != JsonValue::Object) return false;
  const JsonValue* roots = object_member(value, "roots");
  if (roots && !is_object(roots)) return false;
  if (const JsonValue* sampling = object_member(value, "sampling")) {
    if (!is_object(sampling)) return false;
    if (!absent_or(object_member(*sampling, "context"), JsonValue::Object) ||
        !absent_or(object_member(*sampling, "tools"), JsonValue::Object))
      return false;
  }
  if (const JsonValue* elicitation = object_member(value, "elicitation")) {
    if (!is_object(elicitation)) return false;
    if (!absent_or(object_member(*elicitation, "form"), JsonValue::Object) ||
        !absent_or(object_member(*elicitation, "url"), JsonValue::Object))
      return false;
  }
  if (const JsonValue* experimental = object_member(value, "experimental")) {
    if (!is_object(experimental) || !all_members_objects(*experimental)) return false;
  }
  if (const JsonValue* extensions = object_member(value, "extensions")) {
    // The object test must come first, as all_members_objects and the loop read the value as an
    // object. Here the keys count too: each must be an extension identifier.
    if (!is_object(extensions) || !all_members_objects(*extensions)) return false;
    for (const auto& m : extensions->as_object())
      if (!is_extension_identifier(m.first)) return false;
  }
  return true;
}

// Shared by the optional client info of modern requests and the required one of initialize. name
// and version must be strings but may be empty.
bool is_valid_implementation(const JsonValue& value) {
  if (value.kind() != JsonValue::Object) return false;
  if (!is_string(object_member(value, "name")) || !is_string(object_member(value, "version"))) return false;
  for (std::string_view key : {"title", "description", "websiteUrl"})
    if (!absent_or(object_member(value, key), JsonValue::String)) return false;
  const JsonValue* icons = object_member(value, "icons");
  if (icons == nullptr) return true;
  if (icons->kind() != JsonValue::Array) return false;
  for (const JsonValue& icon : icons->as_array()) {
    if (icon.kind() != JsonValue::Object || !is_string(object_member(icon, "src"))) return false;
    if (!absent_or(object_member(icon, "mimeType"), JsonValue::String)) return false;
    if (const JsonValue* sizes = object_member(icon, "sizes")) {
      if (sizes->kind() != JsonValue::Array) return false;
      for (const JsonValue& s : sizes->as_array())
        if (s.kind() != JsonValue::String) return false;
    }
    if (const JsonValue* theme = object_member(icon, "theme")) {
      if (!is_string(theme) || (theme->as_string() != "dark" && theme->as_string() != "light")) return false;
    }
  }
  return true;
}

bool is_valid_log_level(const JsonValue& value) {
  static constexpr std::array<std::string_view, 8> kLevels = {"debug",    "info",     "notice", "warning",
                                                              "error",    "critical", "alert",  "emergency"};
  if (value.kind() != JsonValue::String) return false;
  for (std::string_view l : kLevels)
    if (value.as_string() == l) return true;
  return false;
}

// Returns the generation, or a complete error response that carries id. The first failing check
// decides the message. connection_gate also calls this on a new connection, just to learn the
// outcome.
std::variant<Generation, JsonValue> check_request_metadata(const JsonValue& request, std::string_view method,
                                                           const JsonValue& id) {
  auto fail = [&](std::string_view message) { return error_response(id, kInvalidParams, message); };
  const JsonValue* meta = meta_member(request);
  if (meta != nullptr && meta->kind() != JsonValue::Object) return fail("request params._meta must be an object");
  if (meta == nullptr || !has_modern_key(*meta)) {
    // This refusal is what lets route answer server/discover without testing the generation.
    if (method == "server/discover") return fail("request metadata requires a protocol version");
    return Generation::Legacy;
  }
  const JsonValue* version = object_member(*meta, kKeyProtocolVersion);
  if (!is_string(version)) return fail("request metadata requires a protocol version");
  // The version is compared before the remaining keys, so a client on another version learns that,
  // and not that its other metadata is malformed.
  if (version->as_string() != kModernProtocolVersion) {
    JsonValue supported = JsonValue::array({json_string(kModernProtocolVersion)});
    return error_response(id, kUnsupportedProtocolVersion, "unsupported protocol version",
                          json_object({{"supported", std::move(supported)}, {"requested", *version}}));
  }
  const JsonValue* caps = object_member(*meta, kKeyClientCapabilities);
  if (!is_object(caps)) return fail("request metadata requires client capabilities");
  if (!client_capabilities_well_formed(*caps)) return fail("request metadata contains malformed client capabilities");
  const JsonValue* info = object_member(*meta, kKeyClientInfo);
  if (info != nullptr && !is_valid_implementation(*info))
    return fail("client info requires string name and version fields");
  const JsonValue* progress = object_member(*meta, "progressToken");
  // A numeric token is not held to the request id rule, so 1.5 passes.
  if (progress != nullptr && progress->kind() != JsonValue::String && progress->kind() != JsonValue::Number)
    return fail("request metadata contains an invalid progress token");
  const JsonValue* level = object_member(*meta, kKeyLogLevel);
  if (level != nullptr && !is_valid_log_level(*level)) return fail("request metadata contains an invalid log level");
  return Generation::Modern;
}

// A string result is the requested version, a string_view a problem text. The literals are wrapped
// by hand because a bare one would convert to either alternative and not compile. capabilities
// need only be an object; its members are not checked.
std::variant<std::string, std::string_view> check_initialize_params(const JsonValue& request) {
  const JsonValue* params = object_member(request, "params");
  if (!is_object(params)) return std::string_view("initialize params must be an object");
  const JsonValue* version = object_member(*params, "protocolVersion");
  if (!is_string(version)) return std::string_view("initialize requires a protocol version");
  if (!is_object(object_member(*params, "capabilities")))
    return std::string_view("initialize requires client capabilities");
  const JsonValue* info = object_member(*params, "clientInfo");
  if (info == nullptr || !is_valid_implementation(*info))
    return std::string_view("initialize requires client info with string name and version fields");
  return version->as_string();
}

// Any version other than the two legacy ones is answered with kLegacyProtocolVersion and not an
// error. The returned view may point into the caller's text, so it must not outlive it.
std::string_view negotiate_version(std::string_view requested) {
  if (requested == kLegacyProtocolVersion || requested == kOlderLegacyProtocolVersion) return requested;
  return kLegacyProtocolVersion;
}

bool is_initialized_notification(const JsonValue& message) {
  if (message.kind() != JsonValue::Object) return false;
  const JsonValue* jsonrpc = object_member(message, "jsonrpc");
  const JsonValue* method = object_member(message, "method");
  // A present id, even null, rules the message out as this notification.
  if (!is_string(jsonrpc) || jsonrpc->as_string() != "2.0" || object_member(message, "id") != nullptr) return false;
  if (!is_string(method) || method->as_string() != "notifications/initialized") return false;
  const JsonValue* params = object_member(message, "params");
  if (params == nullptr) return true;
  if (!is_object(params)) return false;
  return absent_or(object_member(*params, "_meta"), JsonValue::Object);
}

// Decides by state whether a request goes on to the handler or is answered at once. It changes no
// state itself: d.next carries the proposed one and starts as the current one, so a refusal leaves
// the connection where it was.
GateDecision connection_gate(ConnectionState state, const JsonValue& request) {
  GateDecision d;
  d.next = state;
  // Only well-formed requests with a valid id meet the gate; the handler
  // answers every other shape.
  const JsonValue* id = object_member(request, "id");
  const JsonValue* jsonrpc = object_member(request, "jsonrpc");
  const JsonValue* method = object_member(request, "method");
  // This return also covers notifications, as they have no id; without it
  // notifications/initialized would be refused in LegacyAwaitingInitialized.
  if (id == nullptr || !parse_request_id(*id) || !is_string(jsonrpc) || jsonrpc->as_string() != "2.0" ||
      !is_string(method) || !absent_or(object_member(request, "params"), JsonValue::Object))
    return d;
  const std::string& name = method->as_string();
  const bool modern = carries_modern_metadata(request);
  auto refuse = [&](std::string_view message) {
    d.forward = false;
    d.reply = gate_error(request, message);
    return d;
  };
  switch (state) {
    case ConnectionState::New: {
      // A null id will do because an error built here is dropped: the handler repeats the check
      // and answers with the real id, and the connection stays New.
      auto generation = check_request_metadata(request, name, JsonValue::null());
      if (std::holds_alternative<JsonValue>(generation)) return d;
      if (std::get<Generation>(generation) == Generation::Modern) {
        // server/discover does not fix the generation, so a client may still initialize as legacy
        // after it. Any other request with valid modern metadata does, even before its method is
        // looked up.
        if (name != "server/discover") d.next = ConnectionState::Modern;
        return d;
      }
      if (name != "initialize") return refuse("legacy stdio connections must initialize before other requests");
      auto checked = check_initialize_params(request);
      // Bad params are answered here and the state stays New, so the client can send initialize
      // again.
      if (auto* message = std::get_if<std::string_view>(&checked)) {
        d.forward = false;
        d.reply = error_response(echoed_id(request), kInvalidParams, *message);
        return d;
      }
      // d.next is still New here: this function proposes no legacy state for a new connection, and
      // only flags that the outcome is awaited.
      d.await_outcome = true;
      return d;
    }
    case ConnectionState::LegacyAwaitingInitialized:
      // Of the requests that get this far, only a ping without modern keys passes in this state; a
      // second initialize is refused as well.
      if (name == "ping" && !modern) return d;
      return refuse("legacy initialization is incomplete: send notifications/initialized first");
    case ConnectionState::LegacyReady:
      // Tested before the name, so an initialize with modern keys gets this message and not the
      // next one.
      if (modern) return refuse("modern request metadata is not valid on a legacy stdio connection");
      if (name == "initialize") return refuse("legacy initialization has already completed");
      return d;
    case ConnectionState::Modern:
      // Only the presence of the keys is tested; the handler checks their values on each request.
      if (!modern) return refuse("modern stdio requests require per-request protocol metadata");
      return d;
  }
  return d;
}

}  // namespace quorvel::mcp
