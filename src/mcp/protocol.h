#pragma once
// The MCP server's message layer: JSON-RPC 2.0 request ids, the one response
// shape with its error codes, and the writing of a response as one frame that
// never passes the stdio frame limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/json_value.h"

namespace quorvel::mcp {

using sql::JsonValue;

// The largest integer a JSON number carries exactly (2^53 - 1).
inline constexpr double kMaxSafeInteger = 9007199254740991.0;

// The member of an object, or null for a missing key or a value that is not an object.
inline const JsonValue* object_member(const JsonValue& v, std::string_view key) {
  return v.kind() == JsonValue::Object ? v.as_object().find(key) : nullptr;
}

// JSON-RPC error codes the server sends.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kResourceNotFound = -32002;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;
inline constexpr std::int64_t kServerBusy = -31998;
inline constexpr std::int64_t kRateLimited = -31999;

// A valid request id: a text id or a number id, equal by kind and canonical
// text (so "1" and 1 differ, while 1, 1.0 and 1e0 are one id).
struct RequestId {
  enum class Kind : std::uint8_t { Text, Number };
  Kind kind = Kind::Text;
  std::string canonical;
  bool operator==(const RequestId&) const = default;
};

struct RequestIdHash {
  std::size_t operator()(const RequestId& id) const noexcept;
};

// The id rule: any string; a number that is a signed 64-bit integer or an
// unsigned 64-bit digit run (canonical: as received), or whose double value
// is integral with magnitude at most 2^53 - 1 (canonical: shortest integer
// text). Anything else is not an id.
std::optional<RequestId> parse_request_id(const JsonValue& value);

// The "id" member of an object message when it is a valid id, else null.
JsonValue echoed_id(const JsonValue& message);

// {"error": {"code", "data"?, "message"}, "id", "jsonrpc": "2.0"}.
JsonValue error_response(JsonValue id, std::int64_t code, std::string_view message,
                         std::optional<JsonValue> data = std::nullopt);
// {"id", "jsonrpc": "2.0", "result"}.
JsonValue success_response(JsonValue id, JsonValue result);

// Compact text of the response, at most `frame_limit` bytes (no newline). A
// response that does not fit is replaced by the -32603 "response exceeds
// stdio frame limit" error carrying its id; that error always fits a limit of
// at least 512 bytes with an id of at most 256.
std::string encode_frame(const JsonValue& response, std::uint64_t frame_limit);

// Small builders used throughout the server.
JsonValue json_string(std::string_view s);
JsonValue json_int(std::int64_t v);
JsonValue json_uint(std::uint64_t v);
// One member of json_object's list. The value is moved out of the list when
// the object is built, so a member made from a temporary is never copied (a
// list's elements are const; only this mutable member may be taken).
struct JsonMemberArg {
  JsonMemberArg(std::string_view k, JsonValue v) : key(k), value(std::move(v)) {}
  std::string_view key;
  mutable JsonValue value;
};
using JsonMembers = std::initializer_list<JsonMemberArg>;

// An object of the given members (later duplicates win). Takes the values
// out of `members`: a list is built into one object only.
JsonValue json_object(JsonMembers members);

}  // namespace quorvel::mcp
