// JSON-RPC messages of the MCP server.
#include "mcp/protocol.h"

#include <cmath>
#include <functional>

#include "fmt/format.h"
#include "sql/json/json.h"

namespace quorvel::mcp {

std::size_t RequestIdHash::operator()(const RequestId& id) const noexcept {
  // Mixing in the kind makes the string "7" and the number 7 hash apart, although their canonical
  // text is the same.
  return std::hash<std::string>{}(id.canonical) ^ static_cast<std::size_t>(id.kind);
}

std::optional<RequestId> parse_request_id(const JsonValue& value) {
  if (value.kind() == JsonValue::String) return RequestId{RequestId::Kind::Text, value.as_string()};
  if (value.kind() != JsonValue::Number) return std::nullopt;
  const std::string& text = value.number_text();
  std::int64_t i = 0;
  std::uint64_t u = 0;
  // Integers that fit 64 bits keep their own text, which avoids the rounding a double would bring
  // to large ids.
  if (sql::json_text_to_i64(text, i) || sql::json_text_to_u64(text, u))
    return RequestId{RequestId::Kind::Number, text};
  double d = 0;
  // Other spellings must denote a whole number: 2.0 becomes "2" and so matches a plain 2, while
  // 1.5 is refused. The finite and magnitude tests must precede the cast to a 64-bit integer.
  if (!sql::json_text_to_double(text, d) || !std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxSafeInteger)
    return std::nullopt;
  return RequestId{RequestId::Kind::Number, fmt::format("{}", static_cast<std::int64_t>(d))};
}

JsonValue echoed_id(const JsonValue& message) {
  if (message.kind() != JsonValue::Object) return JsonValue::null();
  const JsonValue* id = message.as_object().find("id");
  if (id == nullptr || !parse_request_id(*id)) return JsonValue::null();
  // Returns the id as the client wrote it, not the canonical form: 2.0 is echoed as 2.0.
  return *id;
}

JsonValue json_string(std::string_view s) { return JsonValue::string(std::string(s)); }
JsonValue json_int(std::int64_t v) { return JsonValue::number(fmt::format("{}", v)); }
JsonValue json_uint(std::uint64_t v) { return JsonValue::number(fmt::format("{}", v)); }

JsonValue json_object(JsonMembers members) {
  sql::JsonObject o;
  o.reserve(members.size());
  for (const JsonMemberArg& m : members) o.push_unordered(std::string(m.key), std::move(m.value));
  // Closes the batch of unordered pushes, so it must follow the last one and precede the wrap into
  // a value.
  o.finish_unordered();
  return JsonValue::object(std::move(o));
}

JsonValue error_response(JsonValue id, std::int64_t code, std::string_view message, std::optional<JsonValue> data) {
  sql::JsonObject err;
  err.put("code", json_int(code));
  // Without data the member is absent, not null.
  if (data) err.put("data", std::move(*data));
  err.put("message", json_string(message));
  sql::JsonObject r;
  r.put("error", JsonValue::object(std::move(err)));
  r.put("id", std::move(id));
  r.put("jsonrpc", json_string("2.0"));
  return JsonValue::object(std::move(r));
}

JsonValue success_response(JsonValue id, JsonValue result) {
  sql::JsonObject r;
  r.put("id", std::move(id));
  r.put("jsonrpc", json_string("2.0"));
  r.put("result", std::move(result));
  return JsonValue::object(std::move(r));
}

std::string encode_frame(const JsonValue& response, std::uint64_t frame_limit) {
  std::string out;
  if (sql::render_json_text(response, frame_limit, out)) return out;
  JsonValue id;
  if (response.kind() == JsonValue::Object) {
    // The id is carried over to the replacement error, so the client can still match it to its
    // request.
    if (const JsonValue* v = response.as_object().find("id")) id = *v;
  }
  JsonValue data = json_object({{"maxFrameBytes", json_uint(frame_limit)},
                                {"hint", json_string("narrow the query or lower its limit")}});
  JsonValue err = error_response(std::move(id), kInternalError, "response exceeds stdio frame limit", std::move(data));
  // If even the error exceeds the limit, for example because of a very long id, it is rendered
  // without one. The returned frame can therefore be longer than frame_limit.
  if (!sql::render_json_text(err, frame_limit, out)) out = sql::render_json_text(err);
  return out;
}

}  // namespace quorvel::mcp
