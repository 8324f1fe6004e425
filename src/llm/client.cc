// The low-level SHA-256 interface is deprecated in OpenSSL 3, but its context
// fits the plain-bytes state the crypto layer already declares.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "llm/client.h"

#include <cstdlib>

#include <openssl/sha.h>

#include "fmt/format.h"
#include "sql/json/json.h"
#include "sql/values/utf8.h"

namespace quorvel::llm {

namespace {

// ctx() overlays OpenSSL's context on the raw bytes of Sha256State, so the build must stop if it
// would not fit.
static_assert(sizeof(SHA256_CTX) <= sizeof(crypto::Sha256State));

// Domain labels of the two identity digests (29 and 34 bytes); no other digest
// of the system uses them.
constexpr std::string_view kEndpointLabel = "quorvel/llm-client/endpoint/1";
constexpr std::string_view kWireDefaultsLabel = "quorvel/llm-client/wire-defaults/1";
// The labels are hashed into the digests, so editing one changes every identity; the length checks
// catch an accidental edit that alters the size.
static_assert(kEndpointLabel.size() == 29);
static_assert(kWireDefaultsLabel.size() == 34);

SHA256_CTX* ctx(crypto::Sha256State& s) { return reinterpret_cast<SHA256_CTX*>(s.raw); }

}  // namespace

// Appends to out without clearing it. Status 429 with text "slow down" adds "llm http 429: slow
// down"; the other kinds don't show a status.
void LlmClientError::fmt(std::string& out) const {
  switch (kind_) {
    case Kind::UnsupportedRequest: out += "llm request unsupported: "; break;
    case Kind::Backend: out += "llm backend error: "; break;
    case Kind::Http: out += ::fmt::format("llm http {}: ", status_); break;
    case Kind::Transport: out += "llm transport error: "; break;
  }
  out += text_;
}

std::string LlmClientError::text() const {
  std::string s;
  fmt(s);
  return s;
}

Sha256Stream::Sha256Stream() noexcept { SHA256_Init(ctx(state_)); }

void Sha256Stream::update(std::span<const std::uint8_t> bytes) noexcept {
  SHA256_Update(ctx(state_), bytes.data(), bytes.size());
}

void Sha256Stream::update_u64_le(std::uint64_t v) noexcept {
  std::uint8_t b[8];
  // Writes the lowest byte first whatever the host's byte order, so digests agree across machines:
  // 29 becomes 1d followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  update(std::span<const std::uint8_t>(b, 8));
}

std::string Sha256Stream::hex() const noexcept {
  // SHA256_Final alters its context, so it runs on a copy and the stream can still be updated or
  // read again.
  crypto::Sha256State copy = state_;
  std::uint8_t d[32];
  SHA256_Final(d, ctx(copy));
  return lower_hex(d, 32);
}

// The length prefix keeps field boundaries in the digest: "ab" then "c" hashes differently from
// "a" then "bc".
void sha256_update_prefixed(Sha256Stream& state, std::string_view bytes) noexcept {
  state.update_u64_le(bytes.size());
  state.update(bytes);
}

std::string sha256_hex(const Sha256Stream& state) { return state.hex(); }

LlmClientIdentity LlmClientIdentity::create(std::string_view provider, std::string_view endpoint,
                                            std::span<const WirePair> pairs) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  Sha256Stream e;
  sha256_update_prefixed(e, kEndpointLabel);
  sha256_update_prefixed(e, endpoint);
  Sha256Stream w;
  sha256_update_prefixed(w, kWireDefaultsLabel);
  // The pair count goes in ahead of the pairs, which are hashed in the order given, so reordering
  // them changes the digest.
  w.update_u64_le(pairs.size());
  for (const WirePair& p : pairs) {
    sha256_update_prefixed(w, p.first);
    sha256_update_prefixed(w, p.second);
  }
  return {std::string(provider), sha256_hex(e), sha256_hex(w)};
}

LlmClientIdentity in_process_identity() {
  static const WirePair kPairs[] = {{"wire", "completion-request-v1"}};
  return LlmClientIdentity::create("in-process", "in-process://llm-client", kPairs);
}

std::uint64_t estimate_token_count(std::span<const ChatMessage> messages) {
  std::uint64_t bytes = 0;
  for (const ChatMessage& m : messages) {
    bytes += m.content.size();
    // Tool calls count only on assistant messages, by name and rendered arguments.
    if (m.kind == ChatMessage::Kind::Assistant) {
      for (const ToolCall& c : m.tool_calls) bytes += c.name.size() + sql::render_json_text(c.arguments).size();
    }
  }
  // Takes four bytes per token, but at least one token per message: two messages of 3 bytes give 6
  // / 4 = 1, raised to 2.
  return std::max<std::uint64_t>(bytes / 4, messages.size());
}

std::expected<std::string, std::string> require_provider_env(std::string_view variable, std::string_view provider) {
  // getenv needs a terminated string, which a string_view doesn't promise, hence the copy. An
  // unset variable and a value that isn't valid UTF-8 end in the same error.
  const char* v = std::getenv(std::string(variable).c_str());
  if (v != nullptr) {
    std::string_view s(v);
    if (sql::is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())))
      return std::string(s);
  }
  return std::unexpected(fmt::format("llm provider '{}' requires {} to be set", provider, variable));
}

}  // namespace quorvel::llm
