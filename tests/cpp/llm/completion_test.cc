/*
 * Pins the canonical JSON text of a completion request and the hash computed from it, so that a
 * change in either shows up as a failed comparison. The requests are rendered by
 * canonical_request_json and hashed by completion_request_hash, with full_request() as the shared
 * sample. Changing that sample therefore invalidates both the literal text and the digest in the
 * golden test. The remaining tests cover the float text that a temperature needs and the spelling
 * of the enum names.
 */
#include "llm/completion.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "llm/test_server.h"

#include "sql/json/json.h"

namespace quorvel::llm {
namespace {

using testing::json;

// Unset optionals are written as null and empty lists as [], so no key disappears. The keys are in
// alphabetical order, and an untouched tool_choice reads "auto".
constexpr std::string_view kEmptyText =
    R"({"effort":null,"max_tokens":null,"messages":[],"output_schema":null,"seed":null,"stop":[],)"
    R"("temperature":null,"tool_choice":"auto","tools":[]})";

// Several inputs are out of canonical order here: the tools run b, a, b, the argument keys q, a,
// and the schema keys type, properties. The two tools named b differ only in their description,
// which lets a test see how equal names are ordered.
CompletionRequest full_request() {
  CompletionRequest r;
  r.messages.push_back(ChatMessage::system("be brief"));
  r.messages.push_back(ChatMessage::user("h\xC3\xA9llo \"q\"\n/"));
  // The number is spelled 1.50 on purpose of the hash tests: its trailing zero must survive into
  // the canonical text.
  r.messages.push_back(ChatMessage::assistant("", {ToolCall{"c1", "lookup", json(R"({"q":"x","a":1.50})")}}));
  r.messages.push_back(ChatMessage::tool("c1", "ok", true));
  r.tools.push_back(ToolSpec{"b", "second", JsonValue::object()});
  r.tools.push_back(ToolSpec{"a", "first", json(R"({"type":"object"})")});
  r.tools.push_back(ToolSpec{"b", "third", JsonValue::object()});
  r.tool_choice = ToolChoice::tool("a");
  r.max_tokens = 256;
  r.temperature = 0.7f;
  r.seed = 42;
  r.effort = Effort::High;
  r.output_schema = json(R"({"type":"object","properties":{}})");
  r.stop = {"END", "\x01"};
  return r;
}

TEST(CanonicalRequest, GoldenTextsAndHashes) {
  CompletionRequest empty;
  EXPECT_EQ(canonical_request_json(empty), kEmptyText);
  // Hashes checked against an independent BLAKE3 implementation.
  EXPECT_EQ(completion_request_hash("", empty), "3956d162d29e7d10951f3cccbd73e21707e91c9b4b5e8d97fe993b3b3ecf6408");
  // Same request, other first argument, other digest: that argument is part of what is hashed.
  EXPECT_EQ(completion_request_hash("mock", empty), "e5e476260d53fce84847d4a794475f14bd6cd6dd83033746e2ddf408d459ca17");

  // The user message is an ordinary literal because a raw one would keep \xC3\xA9 as backslash
  // text instead of two bytes. In the result those bytes stay raw, the quote and newline are
  // escaped, and the slash is left alone. The tools come out as a, b(second), b(third).
  const std::string full =
      R"({"effort":"high","max_tokens":256,"messages":[{"content":"be brief","role":"system"},)"
      "{\"content\":\"h\xC3\xA9llo \\\"q\\\"\\n/\",\"role\":\"user\"},"
      R"({"content":"","role":"assistant","tool_calls":[{"arguments":{"a":1.50,"q":"x"},"id":"c1","name":"lookup"}]},)"
      R"({"call_id":"c1","content":"ok","is_error":true,"role":"tool"}],)"
      R"("output_schema":{"properties":{},"type":"object"},"seed":42,"stop":["END","\u0001"],"temperature":0.7,)"
      R"("tool_choice":{"name":"a","type":"tool"},"tools":[{"description":"first","input_schema":{"type":"object"},)"
      R"("name":"a"},{"description":"second","input_schema":{},"name":"b"},)"
      R"({"description":"third","input_schema":{},"name":"b"}]})";
  EXPECT_EQ(canonical_request_json(full_request()), full);
  EXPECT_EQ(completion_request_hash("claude-x", full_request()),
            "2203486bae2caca9a0860b750af03059272f9077fb8ed9fcdc4751a72ce256b8");
}

TEST(CanonicalRequest, SmallForms) {
  CompletionRequest r;
  r.tool_choice = ToolChoice::any();
  EXPECT_NE(canonical_request_json(r).find(R"("tool_choice":"any")"), std::string::npos);
  r.messages.push_back(ChatMessage::assistant("hi"));
  // An assistant message without calls still carries an empty tool_calls list.
  EXPECT_NE(canonical_request_json(r).find(R"({"content":"hi","role":"assistant","tool_calls":[]})"),
            std::string::npos);
  r.messages.push_back(ChatMessage::tool("k", "", false));
  EXPECT_NE(canonical_request_json(r).find(R"("is_error":false)"), std::string::npos);
  // Control and non-ASCII characters: short escapes, \u00xx, raw bytes for the rest.
  r.messages = {ChatMessage::user(std::string("\b\t\f\r\x1f\x7f/\xE2\x82\xAC", 10))};
  // The explicit length 10 is seven single-byte characters plus the three bytes of the euro sign.
  // Byte 0x7f is not escaped, unlike 0x1f.
  EXPECT_NE(canonical_request_json(r).find("\"\\b\\t\\f\\r\\u001f\x7f/\xE2\x82\xAC\""), std::string::npos);
}

TEST(CanonicalRequest, WhatChangesTheHash) {
  CompletionRequest base = full_request();
  const std::string h = completion_request_hash("m", base);

  CompletionRequest reordered_tools = base;
  // Sorting by name brings both orders to the same list, so the hash stays.
  std::swap(reordered_tools.tools[0], reordered_tools.tools[1]);  // a, b(second), b(third)
  EXPECT_EQ(completion_request_hash("m", reordered_tools), h);

  CompletionRequest swapped_equal_names = base;
  // The input is now b(third), a, b(second). Sorting gives a, b(third), b(second), because tools
  // of equal name keep their given order, so the text differs.
  std::swap(swapped_equal_names.tools[0], swapped_equal_names.tools[2]);  // the two b tools swap
  EXPECT_NE(completion_request_hash("m", swapped_equal_names), h);

  CompletionRequest reordered_members = base;
  reordered_members.messages[2].tool_calls[0].arguments = json(R"({"a":1.50,"q":"x"})");
  reordered_members.output_schema = json(R"({"properties":{},"type":"object"})");
  EXPECT_EQ(completion_request_hash("m", reordered_members), h);

  CompletionRequest other_number_text = base;
  // 1.5 equals 1.50 as a number, but the hash covers the digits as written.
  other_number_text.messages[2].tool_calls[0].arguments = json(R"({"q":"x","a":1.5})");
  EXPECT_NE(completion_request_hash("m", other_number_text), h);

  CompletionRequest reordered_stop = base;
  std::swap(reordered_stop.stop[0], reordered_stop.stop[1]);
  EXPECT_NE(completion_request_hash("m", reordered_stop), h);

  EXPECT_NE(completion_request_hash("n", base), h);
  EXPECT_EQ(h.size(), 64u);
}

TEST(CanonicalRequest, NonFiniteTemperatureReadsAsAbsent) {
  CompletionRequest absent;
  // JSON has no spelling for NaN or infinity, so each of these must give the same null as an unset
  // temperature.
  for (float t : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    CompletionRequest r;
    r.temperature = t;
    EXPECT_EQ(canonical_request_json(r), canonical_request_json(absent));
    EXPECT_EQ(completion_request_hash("x", r), completion_request_hash("x", absent));
  }
}

// The text never uses an exponent and has at least one digit after the point. It holds the fewest
// digits that identify the float, padded with zeros: the largest float is 34028235 followed by
// zeros.
TEST(Float32Text, ShortestPositional) {
  struct Case {
    float x;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.7f, "0.7"},
      {-0.5f, "-0.5"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {100.0f, "100.0"},
      {1e-7f, "0.0000001"},
      {1.25e-6f, "0.00000125"},
      {1e12f, "1000000000000.0"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "340282350000000000000000000000000000000.0"},
  };
  // A missing result becomes "?" and fails the comparison, instead of dereferencing an empty
  // optional.
  for (const Case& c : cases) EXPECT_EQ(float32_number_text(c.x).value_or("?"), c.text) << c.text;
  // Every finite value reads back exactly, the smallest subnormal included.
  for (float x : {std::numeric_limits<float>::denorm_min(), 1.17549435e-38f, 3.3333333f, 123456.79f}) {
    std::string t = *float32_number_text(x);
    EXPECT_EQ(t.find('e'), std::string::npos) << t;
    // Parsing with strtof rounds straight to float, so equality here proves that no bit was lost.
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), x) << t;
  }
  EXPECT_FALSE(float32_number_text(std::nanf("")).has_value());
  EXPECT_TRUE(float32_json(std::numeric_limits<float>::infinity()).is_null());
}

TEST(CompletionNames, EffortAndFinishReason) {
  EXPECT_EQ(effort_name(Effort::Max), "max");
  EXPECT_EQ(effort_from_name("medium"), Effort::Medium);
  // Names are matched case-sensitively.
  EXPECT_FALSE(effort_from_name("Medium").has_value());
  EXPECT_EQ(finish_reason_name(FinishReason::ContentFilter), "content_filter");
  // The numeric value is pinned too, so reordering the enumerators would fail here.
  EXPECT_EQ(static_cast<int>(FinishReason::Error), 5);
  EXPECT_EQ(finish_reason_from_name("tool_use"), FinishReason::ToolUse);
}

}  // namespace
}  // namespace quorvel::llm
