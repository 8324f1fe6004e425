/*
 * Finds a model's price by name and applies it to token counts. Exact gpt-5 names are settled
 * through the family lookup first; other names go through an ordered rule table, and an unmatched
 * name has no price.
 */
#include "llm/price.h"

namespace quorvel::llm {

OpenAiModelFamily openai_model_family(std::string_view model) noexcept {
  if (model == "gpt-5" || model == "gpt-5-2025-08-07") return OpenAiModelFamily::Gpt5;
  if (model == "gpt-5-mini" || model == "gpt-5-mini-2025-08-07") return OpenAiModelFamily::Gpt5Mini;
  return OpenAiModelFamily::Other;
}

std::optional<ModelPrice> model_price(std::string_view model) noexcept {
  // Families match whole names, so "gpt-5-nano" is Other, meets no rule below and stays unpriced.
  switch (openai_model_family(model)) {
    case OpenAiModelFamily::Gpt5: return ModelPrice{1.25, 10.0};
    case OpenAiModelFamily::Gpt5Mini: return ModelPrice{0.25, 2.0};
    case OpenAiModelFamily::Other: break;
  }
  struct Rule {
    std::string_view text;
    bool exact;
    ModelPrice price;
  };
  // Tried in order, first match wins: the longer prefixes come before the
  // shorter ones they overlap with.
  static constexpr Rule kRules[] = {
      {"claude-fable-5", false, {10.0, 50.0}},    {"claude-opus-4", false, {5.0, 25.0}},
      {"claude-sonnet-4", false, {3.0, 15.0}},    {"claude-haiku-4", false, {1.0, 5.0}},
      {"gpt-4o-mini", false, {0.15, 0.6}},        {"gpt-4o-2024-05-13", true, {5.0, 15.0}},
      {"gpt-4o", false, {2.5, 10.0}},             {"gemini-3.5-flash", false, {1.5, 9.0}},
  };
  // "gpt-4o-mini-x" stops at the mini rule; placed after "gpt-4o", that rule would never be
  // reached.
  for (const Rule& r : kRules)
    if (r.exact ? model == r.text : model.starts_with(r.text)) return r.price;
  return std::nullopt;
}

double call_cost_usd(const ModelPrice& price, std::uint32_t input_tokens, std::uint32_t output_tokens) noexcept {
  // At 2.5 and 10 dollars, 2000 input and 500 output tokens cost 0.005 + 0.005 = 0.01.
  return static_cast<double>(input_tokens) / 1'000'000.0 * price.input_per_million +
         static_cast<double>(output_tokens) / 1'000'000.0 * price.output_per_million;
}

}  // namespace quorvel::llm
