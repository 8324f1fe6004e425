/*
 * Checks how values become inverted-index entries, for full text and for GIN. Small cases compare
 * the output of inverted_index_entries with fixed strings, while the larger ones let
 * append_fts_entries fill a FlatEntries and compare it with a result built separately from
 * tokenize or normalize_word. The FlatEntries object is reused between values, so each append is
 * preceded by clear(). Cancellation is checked with a token that is cancelled before the call.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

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
    // Two bytes make one word, low byte first. Writing the bound as i + 1 < size also copes with
    // an empty value, where size - 1 would wrap round; such a lexeme prints as "dog:".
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
  // The whole word decides the order of the output: A(3) is 49155, so it follows 5 although its
  // position is lower. A lexeme without positions keeps its entry.
  EXPECT_EQ(fts(Value::tsvector(raw_tsvector({{"cat", {A(3), 5}}, {"dog", {}}})), 0), "cat:5,49155 dog:");
  EXPECT_EQ(fts(Value::integer(1), 0), "error: unsupported: FTS index requires TEXT or TSVECTOR, got INTEGER");
  EXPECT_EQ(fts(Value::text("x"), 7), "error: invalid value: unknown FTS config_id: 7");
  // One flags byte and one byte of the four-byte count are too short for a header.
  EXPECT_EQ(fts(Value::tsvector(std::vector<std::uint8_t>{0, 1}), 0),
            "error: invalid value: truncated tsvector header");

  std::string many;
  for (int i = 0; i < 300; ++i) many += "w ";
  auto r = inverted_index_entries(Value::text(many), kInvertedFts, 0, nullptr);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].value.size(), 600u);  // every position, no cap of 255

  std::string past;
  // Even i all give x0 and odd i give words of their own, so 16385 words stand before "late",
  // which puts it past 16383, the largest position that fourteen bits can hold.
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

// The flat entries of a text are its tokens grouped by lexeme, in bytewise
// lexeme order (lexemes sharing their first 8 bytes or more, bytes above
// 0x7F), each lexeme's positions ascending once; the same again when the
// buffers are reused for the next value.
TEST(InvertedEntries, FlatEntriesGroupTheTokensInBytewiseOrder) {
  const char* texts[] = {
      "abcdefghij abcdefgh abcdefghi abcdefgh abcdefgha abcdefgg ab abcdefgh",
      "\xC3\xBC" "ber uber zzz \xC3\xBC" "ber a\xC3\xBC a au \xE2\x82\xAC" "1 e1",
      "international internationally internationals international nation",
      "the running runners ran runs the running",
      "x",
      "",
  };
  for (std::uint8_t config : {0, 1}) {
    FlatEntries flat;
    for (const char* text : texts) {
      auto tokens = tokenize(static_cast<FtsConfig>(config), text);
      ASSERT_TRUE(tokens);
      // The ordered map is the expected result: std::string compares bytes as unsigned, so bytes
      // above 0x7F sort after ASCII, and the set keeps positions ascending and single.
      std::map<std::string, std::set<std::uint16_t>> want;
      for (const FtsToken& t : *tokens) {
        if (!t.stop) want[t.text].insert(t.position);
      }
      if (text == texts[1]) {
        // Split literals: no hex digit after an escape may extend it. The
        // lexemes are decomposed (u, combining diaeresis); the euro sign
        // separates, leaving "1".
        const auto positions = [&](const std::string& lexeme) {
          const auto it = want.find(lexeme);
          return it == want.end() ? std::size_t{0} : it->second.size();
        };
        EXPECT_EQ(positions("u\xCC\x88" "ber"), 2u);
        EXPECT_EQ(positions("au\xCC\x88"), 1u);
        EXPECT_EQ(positions("1"), 1u);
      }
      flat.clear();
      ASSERT_TRUE(append_fts_entries(Value::text(text), config, nullptr, flat));
      // The sizes must agree before the walk, since w advances once per entry and would otherwise
      // run past want.end().
      ASSERT_EQ(flat.entries.size(), want.size()) << text;
      auto w = want.begin();
      for (const FlatEntries::Entry& e : flat.entries) {
        EXPECT_EQ(std::string(as_view(flat.lexeme(e))), w->first) << text;
        std::vector<std::uint8_t> positions;
        for (std::uint16_t p : w->second) {
          positions.insert(positions.end(), {std::uint8_t(p & 0xFF), std::uint8_t(p >> 8)});
        }
        const auto v = flat.value(e);
        EXPECT_EQ(std::vector<std::uint8_t>(v.begin(), v.end()), positions) << w->first;
        ++w;
      }
    }
  }
}

// English words are stemmed through a per-thread memory of words seen; past
// its capacity it starts again, and every word still gets its own stem.
TEST(InvertedEntries, EnglishStemsPastTheRememberedWords) {
  std::vector<std::string> words;
  // The number i makes each word distinct, for example walkb27ing for 27. The count must stay a
  // multiple of 7000, as the inner loops read words[i] to words[i + 6999] unchecked.
  for (int i = 0; i < 70000; ++i) {
    words.push_back("walk" + std::string(1, char('a' + i % 26)) + std::to_string(i) + "ing");
  }
  FlatEntries flat;
  // The second round brings back words whose remembered stems may have been dropped in between.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < words.size(); i += 7000) {
      std::string text;
      for (std::size_t k = i; k < i + 7000; ++k) (text += words[k]) += ' ';
      flat.clear();
      ASSERT_TRUE(append_fts_entries(Value::text(text), 1, nullptr, flat));
      std::set<std::string> want;
      for (std::size_t k = i; k < i + 7000; ++k) want.insert(*normalize_word(FtsConfig::English, words[k]));
      std::set<std::string> got;
      for (const FlatEntries::Entry& e : flat.entries) got.insert(std::string(as_view(flat.lexeme(e))));
      ASSERT_EQ(got, want) << "words from " << i;
    }
  }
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
  // In a sorted list equal tokens are neighbours, so finding no equal pair shows that the repeated
  // 1 in the array gives one token.
  EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end());
  // Joining two strings keeps the digit 1 out of the hex escape.
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), std::string("\x03") + "1"), 1);
  EXPECT_EQ(show_entries(inverted_index_entries(Value::null(), kInvertedGin, 0, nullptr)), "");
  EXPECT_EQ(show_entries(inverted_index_entries(Value::integer(1), kInvertedGin, 1, nullptr)),
            "error: type mismatch: expected JSON or JSONB, got INTEGER");
  // An index kind that is neither FTS nor GIN yields no entries and no error, even for a value
  // that both of them refuse.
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
