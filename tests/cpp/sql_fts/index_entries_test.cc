#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/fts/index_entries.h"
#include "sql/fts/tokenizer.h"
#include "sql/json/json_sql.h"

namespace quorvel::sql::fts::testing {
namespace {

// "lexeme:p1,p2 ..." with the stored u16 words.
std::string show_entries(const SqlResult<std::vector<InvertedEntry>>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& e : *r) {
    if (!out.empty()) out += ' ';
    out += e.token + ":";
    for (std::size_t i = 0; i + 1 < e.value.size(); i += 2) {
      if (i) out += ',';
      out += std::to_string(e.value[i] | (e.value[i + 1] << 8));
    }
  }
  return out;
}

std::string fts(const Value& v, std::uint8_t config) {
  return show_entries(inverted_index_entries(v, kInvertedFts, config, nullptr));
}

TEST(InvertedEntries, FullTextFromTextAndTsvector) {
  EXPECT_EQ(fts(Value::text("a a  a"), 0), "a:1,2,3");
  EXPECT_EQ(fts(Value::text("the of and"), 1), "");
  EXPECT_EQ(fts(Value::text("Cats chase cats"), 1), "cat:1,3 chase:2");
  EXPECT_EQ(fts(Value::null(), 0), "");
  EXPECT_EQ(fts(Value::tsvector(raw_tsvector({{"cat", {A(3), 5}}, {"dog", {}}})), 0), "cat:5,49155 dog:");
  EXPECT_EQ(fts(Value::integer(1), 0), "error: unsupported: FTS index requires TEXT or TSVECTOR, got INTEGER");
  EXPECT_EQ(fts(Value::text("x"), 7), "error: invalid value: unknown FTS config_id: 7");
  EXPECT_EQ(fts(Value::tsvector(std::vector<std::uint8_t>{0, 1}), 0),
            "error: invalid value: truncated tsvector header");

  std::string many;
  for (int i = 0; i < 300; ++i) many += "w ";
  auto r = inverted_index_entries(Value::text(many), kInvertedFts, 0, nullptr);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].value.size(), 600u);  // every position, no cap of 255

  std::string past;
  for (int i = 0; i < 16385; ++i) (past += 'x') += std::to_string(i % 2 == 0 ? 0 : i) + ' ';
  past += "late";
  auto p = inverted_index_entries(Value::text(past), kInvertedFts, 0, nullptr);
  ASSERT_TRUE(p);
  bool found = false;
  for (const auto& e : *p) {
    if (e.token == "late") {
      found = true;
      EXPECT_EQ(e.value, (std::vector<std::uint8_t>{0, 0}));  // position 16384 stored as 0
    }
  }
  EXPECT_TRUE(found);
}

TEST(InvertedEntries, GinKeysAndOtherKinds) {
  register_json_support();
  auto v = Value::json(R"({"a":[1,1,"x"],"b":"x"})");
  auto r = inverted_index_entries(v, kInvertedGin, 0, nullptr);
  ASSERT_TRUE(r);
  std::vector<std::string> tokens;
  for (const auto& e : *r) {
    tokens.push_back(e.token);
    EXPECT_TRUE(e.value.empty());
  }
  EXPECT_TRUE(std::is_sorted(tokens.begin(), tokens.end()));
  EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end());
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), std::string("\x03") + "1"), 1);
  EXPECT_EQ(show_entries(inverted_index_entries(Value::null(), kInvertedGin, 0, nullptr)), "");
  EXPECT_EQ(show_entries(inverted_index_entries(Value::integer(1), kInvertedGin, 1, nullptr)),
            "error: type mismatch: expected JSON or JSONB, got INTEGER");
  EXPECT_EQ(show_entries(inverted_index_entries(Value::integer(1), 9, 0, nullptr)), "");

  const std::vector<std::uint8_t> a{'a'}, k{1, 2};
  EXPECT_EQ(join_with_unit_separator(a, k), (std::vector<std::uint8_t>{'a', 0x1F, 1, 2}));

  core::CancelToken flag;
  flag.cancel();
  EXPECT_TRUE(inverted_index_entries(Value::text("a"), kInvertedFts, 0, &flag).error().is_interrupted());
  EXPECT_TRUE(inverted_index_entries(v, kInvertedGin, 0, &flag).error().is_interrupted());
}

}  // namespace
}  // namespace quorvel::sql::fts::testing
