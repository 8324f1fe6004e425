/*
 * Tests the path from a model's tool call to a result or an error text. The registry finds a tool
 * by name and passes it JSON arguments; the argument readers turn those into typed values or a
 * ToolError naming the tool and the key. Error texts quote model input through the bounded display
 * helpers, and the last test drives real file, directory, command and recall code with an 8 MB
 * argument to check that the bound holds in each.
 */
#include "ai/tool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "ai/command_tool.h"
#include "ai/file_tools.h"
#include "ai/json_test_util.h"
#include "ai/memory_tools.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

using sql::JsonValue;

// A tool that ignores its arguments and returns a fixed answer. The answer is also its one allowed
// domain, so both call and permissions reveal which instance the registry holds under a name.
class EchoTool final : public AgentTool {
 public:
  EchoTool(std::string name, std::string answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  llm::ToolSpec spec() const override { return {name_, "echo", parse(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override {
    ToolPermissions p;
    p.network = NetworkPermission{{answer_}};
    return p;
  }
  ToolResult<std::string> call(const JsonValue&) override { return answer_; }

 private:
  std::string name_;
  std::string answer_;
};

TEST(AgentToolRegistry, RegistrationOrderReplacementAndUnknownNames) {
  AgentToolRegistry reg;
  reg.register_tool(std::make_unique<EchoTool>("b", "first b"));
  reg.register_tool(std::make_unique<EchoTool>("a", "a"));
  // The second "b" takes over the name: the registry still lists two tools, and the call below
  // gets the new answer.
  reg.register_tool(std::make_unique<EchoTool>("b", "second b"));
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"b", "a"}));  // the replaced tool keeps its place
  ASSERT_EQ(reg.specs().size(), 2u);
  EXPECT_EQ(reg.specs()[0].name, "b");
  EXPECT_EQ(reg.call("b", JsonValue()).value(), "second b");
  EXPECT_TRUE(reg.contains("a"));
  EXPECT_FALSE(reg.contains("c"));
  EXPECT_EQ(reg.permissions("a")->network->allow_domains, std::vector<std::string>{"a"});
  // Asking for the permissions of an unknown tool gives an empty optional, while calling it gives
  // an error of the Programming class.
  EXPECT_FALSE(reg.permissions("c").has_value());
  auto unknown = reg.call("c", JsonValue());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown tool: c");
  EXPECT_EQ(unknown.error().error_class(), ErrorClass::Programming);
}

TEST(ToolError, Texts) {
  EXPECT_EQ(ToolError::bad_arguments("t", "d").text(), "bad arguments for t: d");
  EXPECT_EQ(ToolError::failed("t", "d").text(), "tool t failed: d");
  EXPECT_EQ(ToolError::failed("t", "d").error_class(), ErrorClass::Operational);
  EXPECT_EQ(no_tool_permissions(), ToolPermissions{});
}

TEST(ArgumentReaders, StringsBoolsAndLists) {
  // One object serves all the readers: an empty string, null, a number, a boolean, a good list, a
  // mixed list and an empty list.
  const JsonValue args = parse(R"({"s":"","n":null,"k":5,"b":true,"l":["x","y"],"bad":["x",3],"e":[]})");
  EXPECT_EQ(require_string_arg(args, "s", "t").value(), "");
  // Null, a value of the wrong type and an absent key give the same message. The empty string
  // above is accepted, because only the type is checked.
  for (std::string_view key : {"n", "k", "missing"}) {
    auto r = require_string_arg(args, key, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ToolError::bad_arguments("t", "missing string '" + std::string(key) + "'"));
  }
  // A value other than an object has every key absent.
  EXPECT_EQ(require_string_arg(JsonValue(), "query", "mem_recall").error().text(),
            "bad arguments for mem_recall: missing string 'query'");
  EXPECT_EQ(optional_string_list_arg(JsonValue::array(), "l", "t").value(), std::vector<std::string>{});

  EXPECT_TRUE(optional_bool_arg(args, "b", "t").value());
  EXPECT_FALSE(optional_bool_arg(args, "missing", "t").value());
  // For optional arguments a null that is present differs from an absent key: absence gives the
  // default, null is an error.
  EXPECT_EQ(optional_bool_arg(args, "n", "t").error().detail(), "'n' must be a boolean");
  EXPECT_EQ(optional_string_list_arg(args, "l", "t").value(), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(optional_string_list_arg(args, "e", "t").value().empty());
  EXPECT_TRUE(optional_string_list_arg(args, "missing", "t").value().empty());
  // One wrong element rejects the whole list; the strings beside it are not returned.
  EXPECT_EQ(optional_string_list_arg(args, "bad", "t").error().detail(), "'bad' must be an array of strings");
  EXPECT_EQ(optional_string_list_arg(args, "s", "t").error().detail(), "'s' must be an array of strings");
}

TEST(ArgumentReaders, Numbers) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
    std::optional<float> number;
  };
  // Integers are judged by how they are written, so 5.0 and 5e0 are refused although they equal 5.
  // 18446744073709551615 is 2^64 - 1 and fits the unsigned reader only; one more fits neither
  // integer reader but is still a number. The signed limits are 2^63 - 1 and -2^63, each tested
  // with a value just past it or, on the upper side, with the larger unsigned value.
  const Case cases[] = {
      {"5", 5, 5, 5.0f},
      {"0", 0, 0, 0.0f},
      {"-1", std::nullopt, -1, -1.0f},
      {"-0", 0, 0, 0.0f},  // the reader canonicalises -0 to 0
      {"5.0", std::nullopt, std::nullopt, 5.0f},
      {"5e0", std::nullopt, std::nullopt, 5.0f},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt, 1.8446744e19f},
      {"18446744073709551616", std::nullopt, std::nullopt, 1.8446744e19f},
      {"9223372036854775807", 9223372036854775807ull, 9223372036854775807ll, 9.223372e18f},
      {"-9223372036854775808", std::nullopt, INT64_MIN, -9.223372e18f},
      {"-9223372036854775809", std::nullopt, std::nullopt, -9.223372e18f},
      {"1e300", std::nullopt, std::nullopt, std::nullopt},  // beyond a 32-bit float
      {"1e999", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const JsonValue args = parse("{\"v\":" + std::string(c.value) + "}");
    // The default of 7 must not appear: the key is present, so a bad value has to give an error
    // instead of falling back.
    auto u = optional_u64_arg(args, "v", "t", 7);
    auto i = optional_i64_arg(args, "v", "t");
    auto f = optional_number_arg(args, "v", "t");
    if (c.u64) {
      EXPECT_EQ(u.value(), *c.u64) << c.value;
    } else {
      ASSERT_FALSE(u) << c.value;
      EXPECT_EQ(u.error().detail(), "'v' must be an integer");
    }
    if (c.i64) {
      // The signed and float readers take no default. They return an optional inside the result,
      // empty when the key is absent, so the expected optional is compared whole.
      EXPECT_EQ(i.value(), c.i64) << c.value;
    } else {
      ASSERT_FALSE(i) << c.value;
      EXPECT_EQ(i.error().detail(), "'v' must be an integer");
    }
    if (c.number) {
      EXPECT_EQ(f.value(), c.number) << c.value;
    } else {
      ASSERT_FALSE(f) << c.value;
      EXPECT_EQ(f.error().detail(), "'v' must be a number");
    }
  }
  const JsonValue empty = parse("{}");
  EXPECT_EQ(optional_u64_arg(empty, "k", "t", 5).value(), 5u);
  EXPECT_FALSE(optional_i64_arg(empty, "k", "t").value().has_value());
  EXPECT_FALSE(optional_number_arg(empty, "k", "t").value().has_value());
}

TEST(DisplayTexts, LossyAndQuoted) {
  // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, encoded as EF BF BD. The literals are
  // split before "b" because a hex escape would otherwise take that letter as another digit.
  EXPECT_EQ(display_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"/srv/a", "q\"b"}), R"(["/srv/a", "q\"b"])");
}

TEST(DisplayTexts, BoundedQuotesKeepCharactersNotBytes) {
  // Exactly at the limit, so it comes back unchanged. One more character triggers the cut, and the
  // note gives the full length of 301 bytes.
  const std::string whole(kToolErrorQuoteChars, 'a');
  EXPECT_EQ(bounded_display_text(whole), whole);
  EXPECT_EQ(bounded_display_text(whole + "b"), whole + "... (301 bytes)");
  // Two-byte characters count once each, and a cut never splits one.
  std::string e_acute;
  for (std::size_t i = 0; i < kToolErrorQuoteChars + 1; ++i) e_acute += "\xC3\xA9";
  // 301 characters of two bytes make 602 bytes. The first 300 characters, 600 bytes, are kept, so
  // the limit counts characters while the note counts bytes.
  EXPECT_EQ(bounded_display_text(e_acute), e_acute.substr(0, 2 * kToolErrorQuoteChars) + "... (602 bytes)");
  EXPECT_EQ(bounded_display_text("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(bounded_quoted("q\"b"), R"("q\"b")");
  // The cut mark stands outside the closing quote, so it cannot be read as part of the quoted
  // text.
  EXPECT_EQ(bounded_quoted(whole + "b"), "\"" + whole + "\"... (301 bytes)");
}

// An argument of 8 MB, the model's own, quoted by every tool error that
// quotes model input: each shows a few hundred bytes and the full length.
TEST(ToolErrors, QuoteAHugeArgumentBounded) {
  const std::string huge(8'000'000, 'A');
  const std::string root = std::filesystem::temp_directory_path().string();
  // Adds the value to a parsed object directly, which spares building and parsing 8 MB of JSON
  // text.
  auto with = [&](std::string_view key, const std::string& value, std::string_view more = "{}") {
    JsonValue o = parse(more);
    o.as_object().put(std::string(key), JsonValue::string(value));
    return o;
  };
  JsonValue kinds = parse(R"({"query":"q","graph_depth":1})");
  kinds.as_object().put("graph_edge_kinds", parse("[]"));
  kinds.as_object().find("graph_edge_kinds")->as_array().push_back(JsonValue::string(huge));
  FileReadTool read({root});
  FileWriteTool write({root});
  ListDirTool list({root});
  RunCommandTool run({"true"}, root, 1000);
  AgentToolRegistry none;
  // The prefix has 13 characters, so the quoted argument is 8000013 bytes long and at most 287 of
  // the 300 kept characters can be an 'A'.
  const std::string in_missing_dir = "/no-such-dir/" + huge;
  struct Case {
    std::string_view name;
    std::size_t full;  // the length of the argument quoted
    std::function<std::optional<ToolError>()> call;
  };
  // Brings results with different value types to one form. A call that succeeds gives an empty
  // optional, which fails the assertion in the loop.
  auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<ToolError>(r.error()); };
  const Case cases[] = {
      {"file_read", huge.size(), [&] { return error_of(read.call(with("path", huge))); }},
      {"file_write", in_missing_dir.size(),
       [&] { return error_of(write.call(with("path", in_missing_dir, R"({"contents":""})"))); }},
      {"list_dir", huge.size(), [&] { return error_of(list.call(with("path", huge))); }},
      {"run_command", huge.size(), [&] { return error_of(run.call(with("program", huge))); }},
      {"mem_recall", huge.size(), [&] { return error_of(read_mem_recall_args(kinds)); }},
      {"unknown tool", huge.size(), [&] { return error_of(none.call(huge, JsonValue())); }},
  };
  for (const Case& c : cases) {
    std::optional<ToolError> e = c.call();
    ASSERT_TRUE(e) << c.name;
    const std::string text = e->text();
    // The failure message prints only the head of the text, so a broken bound does not pour
    // megabytes into the test log.
    EXPECT_LT(text.size(), 1000u) << c.name << ": " << text.substr(0, 200);
    EXPECT_NE(text.find(fmt::format("... ({} bytes)", c.full)), std::string::npos)
        << c.name << ": " << text.substr(0, 400);
    // The kept part is the argument's head (after "/no-such-dir/" for file_write).
    const auto kept = static_cast<std::size_t>(std::count(text.begin(), text.end(), 'A'));
    // Allows 281 to 300 kept letters. The slack of 20 covers the 13 characters that the directory
    // prefix uses up in the file_write case.
    EXPECT_TRUE(kept <= kToolErrorQuoteChars && kept + 20 > kToolErrorQuoteChars) << c.name << ": " << kept;
  }
}

}  // namespace
}  // namespace quorvel::ai
