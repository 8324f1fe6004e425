/*
 * Pins the model price table, the OpenAI family lookup and the cost formula to literal values. One
 * test feeds model names to the lookup and expects a price pair or nothing, the other checks
 * families and computed costs.
 */
#include "llm/price.h"

#include <gtest/gtest.h>

namespace quorvel::llm {
namespace {

TEST(ModelPrice, RulesInOrder) {
  struct Case {
    const char* model;
    std::optional<ModelPrice> price;
  };
  // Close names sit together to show where matching stops. "gpt-5-2025-09-01" gets nothing
  // although "gpt-5-2025-08-07" has a price, while "gpt-4o-2024-05-13-x" misses the dated 5.0/15.0
  // entry and takes the general gpt-4o price of 2.5/10.0.
  const Case cases[] = {
      {"gpt-5", ModelPrice{1.25, 10.0}},
      {"gpt-5-2025-08-07", ModelPrice{1.25, 10.0}},
      {"gpt-5-mini", ModelPrice{0.25, 2.0}},
      {"gpt-5-mini-2025-08-07", ModelPrice{0.25, 2.0}},
      {"gpt-5-2025-09-01", std::nullopt},
      {"GPT-5", std::nullopt},
      {"gpt-5-nano", std::nullopt},
      {"gpt-5-pro", std::nullopt},
      {"claude-fable-5", ModelPrice{10.0, 50.0}},
      {"claude-fable-5-1", ModelPrice{10.0, 50.0}},
      {"claude-opus-4", ModelPrice{5.0, 25.0}},
      {"claude-opus-4-1", ModelPrice{5.0, 25.0}},
      {"claude-sonnet-4-5-20250929", ModelPrice{3.0, 15.0}},
      {"claude-haiku-4-5", ModelPrice{1.0, 5.0}},
      {"claude-3-7-sonnet", std::nullopt},
      {"gpt-4o-mini", ModelPrice{0.15, 0.6}},
      {"gpt-4o-mini-2024-07-18", ModelPrice{0.15, 0.6}},
      {"gpt-4o-2024-05-13", ModelPrice{5.0, 15.0}},
      {"gpt-4o-2024-05-13-x", ModelPrice{2.5, 10.0}},
      {"gpt-4o-2024-08-06", ModelPrice{2.5, 10.0}},
      {"gpt-4o", ModelPrice{2.5, 10.0}},
      {"gemini-3.5-flash", ModelPrice{1.5, 9.0}},
      {"gemini-3.5-flash-lite", ModelPrice{1.5, 9.0}},
      {"gemini-2.5-pro", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(model_price(c.model), c.price) << c.model;
}

TEST(ModelPrice, FamiliesAndCost) {
  EXPECT_EQ(openai_model_family("gpt-5"), OpenAiModelFamily::Gpt5);
  EXPECT_EQ(openai_model_family("gpt-5-mini-2025-08-07"), OpenAiModelFamily::Gpt5Mini);
  EXPECT_EQ(openai_model_family("gpt-5-nano"), OpenAiModelFamily::Other);
  EXPECT_EQ(openai_model_family(""), OpenAiModelFamily::Other);
  // Prices are per million tokens: 1000 * 3 / 1e6 + 500 * 15 / 1e6 is 0.0105. EXPECT_EQ compares
  // doubles exactly, so reordering the arithmetic in the formula can fail this line.
  EXPECT_EQ(call_cost_usd({3.0, 15.0}, 1000, 500), 0.010499999999999999);
  EXPECT_EQ(call_cost_usd({3.0, 15.0}, 0, 0), 0.0);
  EXPECT_EQ(call_cost_usd({3.0, 15.0}, 1000, 50), 0.00375);
}

}  // namespace
}  // namespace quorvel::llm
