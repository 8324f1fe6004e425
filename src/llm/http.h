#pragma once
// One blocking HTTPS POST of a JSON body, with fixed phase time-outs, no idle
// connections, gzip, bounded bodies and the mapping of answers to client
// errors. The HTTP client library stays inside http.cc.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "llm/client.h"

namespace quorvel::llm {

// The largest body read, success JSON or error text, after decompression.
inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;
// An error body longer than this many characters is cut and gets "...".
inline constexpr std::size_t kMaxErrorBodyChars = 500;

// Phase limits in milliseconds for a time-out of T seconds.
struct HttpTimeouts {
  std::uint64_t whole_ms;    // T + 60 s, start of the call to the last body byte
  std::uint64_t connect_ms;  // 15 s
  std::uint64_t send_ms;     // max(T / 2, 30) s
  std::uint64_t head_ms;     // T s, after the request was sent
  std::uint64_t body_ms;     // T s, after the head arrived
  friend bool operator==(const HttpTimeouts&, const HttpTimeouts&) = default;
};
HttpTimeouts http_timeouts(std::uint64_t timeout_secs) noexcept;

// The HTTP client object of a network client: immutable settings, shared by
// concurrent calls; every call opens and closes its own connection.
class HttpAgent {
 public:
  HttpAgent(std::uint64_t timeout_secs, std::string ca_file)
      : timeout_secs_(timeout_secs), timeouts_(http_timeouts(timeout_secs)), ca_file_(std::move(ca_file)) {}
  std::uint64_t timeout_secs() const noexcept { return timeout_secs_; }
  const HttpTimeouts& timeouts() const noexcept { return timeouts_; }
  // Empty: the system's CA store.
  const std::string& ca_file() const noexcept { return ca_file_; }

 private:
  std::uint64_t timeout_secs_;
  HttpTimeouts timeouts_;
  std::string ca_file_;
};
using HttpAgentPtr = std::shared_ptr<const HttpAgent>;

HttpAgentPtr build_http_agent(std::uint64_t timeout_secs);
// An agent that trusts only the certificates in `ca_file` (tests aim clients
// at a local server with it; nothing reads it from the environment).
HttpAgentPtr build_http_agent(std::uint64_t timeout_secs, std::string ca_file);

using HttpHeader = std::pair<std::string, std::string>;

// Posts `body` (written with two-space indentation) to `url` with the headers
// in order, exactly once. Returns the parsed JSON of a 2xx answer; Transport
// when the request cannot be built or no response head arrives; Backend
// "malformed response body: {}" for a 2xx body that cannot be read or parsed;
// Http for every other status.
LlmResult<JsonValue> post_json(const HttpAgent& agent, std::string_view url, std::span<const HttpHeader> headers,
                               const JsonValue& body);

// What one exchange delivered once its response head was in.
struct HttpExchange {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;  // the first retry-after header, trimmed
  std::string body;
  std::optional<std::string> body_error;  // why the body could not be read whole
};
// The result of an exchange: the status rules, retry-after and body cutting.
LlmResult<JsonValue> interpret_http_response(const HttpExchange& exchange);

// Seconds of a retry-after value: visible ASCII, an optional "+" and decimal
// digits only, within 64 bits. An HTTP date gives nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept;
// An error body: "<no body>" when not UTF-8, cut to 500 characters plus "...".
std::string error_body_text(std::string_view body);

}  // namespace quorvel::llm
