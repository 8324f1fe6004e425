#pragma once
// The two generations of the protocol on one stdio connection: the legacy
// handshake ("initialize", then "notifications/initialized") and modern
// per-request metadata in params._meta; the checks of both and the gate the
// reader applies to every request before it is queued.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/protocol.h"

namespace quorvel::mcp {

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
inline constexpr std::string_view kLegacyProtocolVersion = "2025-11-25";
inline constexpr std::string_view kOlderLegacyProtocolVersion = "2025-06-18";

enum class Generation : std::uint8_t { Legacy, Modern };

// params._meta is an object holding one of the protocolVersion, clientInfo
// or clientCapabilities keys (presence only).
bool carries_modern_metadata(const JsonValue& request);

// The request's generation, or the error response (with `id`) for metadata
// that is malformed, missing or of another version.
std::variant<Generation, JsonValue> check_request_metadata(const JsonValue& request, std::string_view method,
                                                           const JsonValue& id);

// The requested protocol version, or the -32602 message.
std::variant<std::string, std::string_view> check_initialize_params(const JsonValue& request);

// The two legacy versions unchanged; anything else the newer legacy one.
std::string_view negotiate_version(std::string_view requested);

bool is_valid_implementation(const JsonValue& value);
bool is_valid_log_level(const JsonValue& value);
bool client_capabilities_well_formed(const JsonValue& value);

enum class ConnectionState : std::uint8_t { New, LegacyAwaitingInitialized, LegacyReady, Modern };

struct GateDecision {
  // Queue the request; otherwise `reply` answers it and it is dropped.
  bool forward = true;
  ConnectionState next = ConnectionState::New;
  // A legacy "initialize": the reader waits for its written outcome.
  bool await_outcome = false;
  std::optional<JsonValue> reply;
};

GateDecision connection_gate(ConnectionState state, const JsonValue& request);

// A well-formed "notifications/initialized" (no id, params absent or an
// object whose _meta, if any, is an object).
bool is_initialized_notification(const JsonValue& message);

}  // namespace quorvel::mcp
