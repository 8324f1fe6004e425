#pragma once
// The provider factory: a ready client from a provider name and a model name,
// with keys, endpoints, a fixed Gemini effort and the time-out read from the
// process environment.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "llm/client.h"

namespace quorvel::llm {

inline constexpr std::uint64_t kDefaultLlmTimeoutSecs = 120;
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta/openai";
inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://localhost:11434/v1";
// An Ollama server checks no key; this text only fills the bearer header.
inline constexpr std::string_view kOllamaPlaceholderKey = "ollama";

// "mock", "claude", "openai", "ollama" or "gemini"; anything else fails with
// "unknown llm provider '{}' (valid: mock, claude, openai, ollama, gemini)".
std::expected<LlmClientPtr, std::string> llm_client_from_provider(std::string_view provider, std::string_view model);

// QUORVEL_AI_LLM_TIMEOUT_SECS: an optional "+" and decimal digits within 64
// bits, else 120.
std::uint64_t llm_timeout_secs_from_env();

// Whether a URL names a loopback host (localhost, 127.0.0.0/8, [::1]).
bool url_host_is_loopback(std::string_view url) noexcept;

}  // namespace quorvel::llm
