#pragma once
// The one interface through which the agent runtime talks to a language
// model, the identity a client reports, the error of a call, and the helpers
// every client shares.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/mac.h"
#include "llm/completion.h"

namespace quorvel::llm {

// The error of one client call.
class LlmClientError {
 public:
  enum class Kind : std::uint8_t { UnsupportedRequest, Backend, Http, Transport };

  // Refused before anything was sent.
  static LlmClientError unsupported_request(std::string text) { return {Kind::UnsupportedRequest, std::move(text)}; }
  // The service answered, but the answer is unusable.
  static LlmClientError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  // A status outside 200 to 299, with the (cut) body and the retry-after hint.
  static LlmClientError http(std::uint16_t status, std::string body, std::optional<std::uint64_t> retry_after) {
    LlmClientError e{Kind::Http, std::move(body)};
    e.status_ = status;
    e.retry_after_ = retry_after;
    return e;
  }
  // Sending failed or no response arrived.
  static LlmClientError transport(std::string text) { return {Kind::Transport, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The text of UnsupportedRequest, Backend and Transport; the body of Http.
  const std::string& message() const noexcept { return text_; }
  const std::string& body() const noexcept { return text_; }
  std::uint16_t status() const noexcept { return status_; }
  std::optional<std::uint64_t> retry_after() const noexcept { return retry_after_; }

  // The display text: "llm request unsupported: {}", "llm backend error: {}",
  // "llm http {status}: {body}", "llm transport error: {}".
  void fmt(std::string& out) const;
  std::string text() const;

  friend bool operator==(const LlmClientError&, const LlmClientError&) = default;

 private:
  LlmClientError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::optional<std::uint64_t> retry_after_;
  std::string text_;
};

template <class T>
using LlmResult = std::expected<T, LlmClientError>;

inline std::unexpected<LlmClientError> llm_fail(LlmClientError e) { return std::unexpected(std::move(e)); }

using WirePair = std::pair<std::string, std::string>;

// Which endpoint a client talks to and with which wire defaults, as digests:
// equal identities mean the same endpoint and the same defaults. Carries no
// secret.
struct LlmClientIdentity {
  std::string provider;
  std::string endpoint_sha256;       // 64 lowercase hex characters
  std::string wire_defaults_sha256;  // 64 lowercase hex characters

  // The endpoint loses its trailing "/" characters before hashing; pairs are
  // ordered and the first is ("wire", profile name).
  static LlmClientIdentity create(std::string_view provider, std::string_view endpoint,
                                  std::span<const WirePair> pairs);
  friend bool operator==(const LlmClientIdentity&, const LlmClientIdentity&) = default;
};

// The identity of clients that answer in process (mock, replay, Python).
LlmClientIdentity in_process_identity();

// A SHA-256 state for the identity digests.
class Sha256Stream {
 public:
  Sha256Stream() noexcept;
  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  void update_u64_le(std::uint64_t v) noexcept;
  // Finishes a copy and renders it as 64 lowercase hex characters.
  std::string hex() const noexcept;

 private:
  crypto::Sha256State state_;
};

// Feeds the byte length as 8 bytes little-endian, then the bytes.
void sha256_update_prefixed(Sha256Stream& state, std::string_view bytes) noexcept;
std::string sha256_hex(const Sha256Stream& state);

// A language model behind one of several implementations. Shared by reference
// count and safe to call from several threads at once.
class LlmClient {
 public:
  virtual ~LlmClient() = default;
  virtual LlmResult<CompletionResponse> complete(const CompletionRequest& request) const = 0;
  // Fixed for the client's life.
  virtual std::string_view model_id() const noexcept = 0;
  virtual LlmClientIdentity identity() const = 0;
  // True when the client makes the provider enforce an output schema strictly.
  virtual bool capability_flag() const noexcept = 0;
  // A best-effort token count; never fails.
  virtual std::uint64_t count_tokens(std::span<const ChatMessage> messages) const = 0;
};

using LlmClientPtr = std::shared_ptr<const LlmClient>;

// Bytes of the texts (and of tool-call names and compact arguments) over 4,
// but at least one token per message.
std::uint64_t estimate_token_count(std::span<const ChatMessage> messages);

// The value of a provider's environment variable (empty allowed), or the text
// "llm provider '{provider}' requires {variable} to be set" when it is unset
// or not UTF-8.
std::expected<std::string, std::string> require_provider_env(std::string_view variable, std::string_view provider);

}  // namespace quorvel::llm
