#pragma once
// The compiled-in list prices of the models the HTTP clients meet, the cost of
// a call, and the OpenAI reasoning families the provider factory needs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::llm {

// US dollars per one million tokens.
struct ModelPrice {
  double input_per_million = 0;
  double output_per_million = 0;
  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

enum class OpenAiModelFamily : std::uint8_t { Gpt5, Gpt5Mini, Other };

// By exact, case-sensitive comparison of the whole name.
OpenAiModelFamily openai_model_family(std::string_view model) noexcept;

// The first matching rule of the price table, or nothing for an unknown model.
std::optional<ModelPrice> model_price(std::string_view model) noexcept;

// input/1e6 * input price + output/1e6 * output price, in binary64, unrounded.
double call_cost_usd(const ModelPrice& price, std::uint32_t input_tokens, std::uint32_t output_tokens) noexcept;

}  // namespace quorvel::llm
