/*
 * Builds a client from a provider name, a model name and environment variables. The factory reads
 * the time-out first, then each branch gathers its key and base URL and returns an error text if
 * one is unusable. The OpenAI, Gemini and Ollama branches meet in openai_client and differ only in
 * key, URL and profile. Environment text that is not valid UTF-8 is treated as unset by the helper
 * used for optional settings.
 */
#include "llm/provider.h"

#include <cstdlib>
#include <memory>

#include "fmt/format.h"
#include "llm/claude.h"
#include "llm/json_read.h"
#include "llm/mock.h"
#include "llm/openai.h"
#include "sql/values/utf8.h"

namespace quorvel::llm {

namespace {

bool utf8(std::string_view s) noexcept {
  return sql::is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A variable that is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8(v)) return std::nullopt;
  return std::string(v);
}

// Only s is folded to lower case, so prefix must already be lower case or its capitals never
// match.
bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_loopback_ipv4(std::string_view h) noexcept {
  int parts = 0;
  std::uint64_t first = 0;
  while (true) {
    std::size_t dot = h.find('.');
    std::string_view p = h.substr(0, dot);
    // The "+" is refused here because parse_plus_decimal would let "+1" through. The empty test
    // also rejects a trailing dot, which leaves an empty last part.
    if (p.empty() || p.size() > 3 || p.front() == '+') return false;
    std::optional<std::uint64_t> n = parse_plus_decimal(p);
    if (!n || *n > 255) return false;
    if (parts == 0) first = *n;
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  // Shortened forms fail: "127.1" has two parts, not four.
  return parts == 4 && first == 127;
}

// Unicode white space, as a trim of both ends removes it.
std::size_t white_space_len(std::string_view s, bool at_end) noexcept {
  // Entries are whole characters, so trimming by the returned length never splits one; zero ends
  // the trim loops.
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kSpaces)
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

std::string trim_unicode_space(std::string_view s) {
  while (std::size_t n = white_space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_len(s, true)) s.remove_suffix(n);
  return std::string(s);
}

std::shared_ptr<OpenAiCompatibleClient> openai_client(std::string_view model, std::string base_url, std::string key,
                                                      OpenAiProfile profile, std::uint64_t timeout) {
  auto c = std::make_shared<OpenAiCompatibleClient>(std::string(model), std::move(base_url), std::move(key),
                                                    std::move(profile), nullptr);
  // The client is constructed with a null agent, so this call has to come before it is handed out.
  c->with_timeout(timeout);
  return c;
}

}  // namespace

std::uint64_t llm_timeout_secs_from_env() {
  std::optional<std::string> v = utf8_env("QUORVEL_AI_LLM_TIMEOUT_SECS");
  if (!v) return kDefaultLlmTimeoutSecs;
  // "+30" gives 30 and "0" is passed on as 0, while "30s" or an overflowing number falls back to
  // the default.
  return parse_plus_decimal(*v).value_or(kDefaultLlmTimeoutSecs);
}

bool url_host_is_loopback(std::string_view url) noexcept {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  // The authority is cut at the first "/", "?" or "#" before looking for "@", so an "@" in a path
  // or query cannot move the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information: in "localhost@example" the host is "example", not "localhost".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // Bracketed IPv6 hosts are handled apart because their own colons would confuse the port split
  // below. Only the spelling "::1" counts as loopback.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  // The length test turns the prefix match into a full, case-insensitive comparison, so
  // "localhost.example" does not pass.
  if (host.size() == 9 && ascii_istarts_with(host, "localhost")) return true;
  return is_loopback_ipv4(host);
}

std::expected<LlmClientPtr, std::string> llm_client_from_provider(std::string_view provider, std::string_view model) {
  const std::uint64_t timeout = llm_timeout_secs_from_env();
  if (provider == "mock") return MockLlmClient::with_default_script();
  if (provider == "claude") {
    auto key = require_provider_env("ANTHROPIC_API_KEY", provider);
    if (!key) return std::unexpected(std::move(key.error()));
    return std::make_shared<ClaudeClient>(std::string(model), std::move(*key), build_http_agent(timeout));
  }
  if (provider == "openai") {
    auto key = require_provider_env("OPENAI_API_KEY", provider);
    if (!key) return std::unexpected(std::move(key.error()));
    std::string base = utf8_env("OPENAI_BASE_URL").value_or(std::string(kOpenAiDefaultBaseUrl));
    // The key travels as a bearer header: never in clear beyond this machine.
    if (ascii_istarts_with(base, "http://") && !url_host_is_loopback(base))
      return std::unexpected(std::string(
          "OPENAI_BASE_URL must use https:// unless its host is a loopback address (the API key would travel in "
          "clear)"));
    return openai_client(model, std::move(base), std::move(*key), openai_profile(model), timeout);
  }
  if (provider == "ollama") {
    std::string base = utf8_env("OLLAMA_BASE_URL").value_or(std::string(kOllamaDefaultBaseUrl));
    return openai_client(model, std::move(base), std::string(kOllamaPlaceholderKey), ollama_profile(), timeout);
  }
  if (provider == "gemini") {
    auto key = require_provider_env("GEMINI_API_KEY", provider);
    if (!key) return std::unexpected(std::move(key.error()));
    std::optional<std::string> effort;
    if (std::optional<std::string> v = utf8_env("QUORVEL_GEMINI_REASONING_EFFORT")) {
      std::string trimmed = trim_unicode_space(*v);
      // A blank variable counts as unset, so no empty effort is sent.
      if (!trimmed.empty()) effort = std::move(trimmed);
    }
    return openai_client(model, std::string(kGeminiBaseUrl), std::move(*key), gemini_profile(std::move(effort)),
                         timeout);
  }
  // Names are compared exactly, so "OpenAI" ends up here too.
  return std::unexpected(
      fmt::format("unknown llm provider '{}' (valid: mock, claude, openai, ollama, gemini)", provider));
}

}  // namespace quorvel::llm
