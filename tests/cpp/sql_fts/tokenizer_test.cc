/*
 * Checks how text becomes tokens and tsvectors under the English and Simple configurations:
 * normalisation, stop words, positions, size limits and cancellation. Several tests run two routes
 * to the same answer and require them to agree, such as the overflow predictor against the flag of
 * a built value, and the ASCII word splitter against ICU. Expected tsvectors are written as the
 * text made by show, with lexemes sorted, so the order in a table differs from the order of words
 * in the input.
 */
#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/fts/tokenizer.h"

namespace quorvel::sql::fts::testing {
namespace {

std::string tsv(FtsConfig c, std::string_view text) { return show(text_to_tsvector(c, text, nullptr)); }

// A stop word stays in the token list with empty text and its stop mark, because it uses up a
// position: "cats" is word 2 and "running" word 4.
TEST(Tokenizer, EnglishCountsStopWordsInPositions) {
  auto tokens = tokenize(FtsConfig::English, "The cats are running");
  ASSERT_TRUE(tokens);
  // The loop below indexes four tokens, so a different size has to end the test here.
  ASSERT_EQ(tokens->size(), 4u);
  const std::pair<const char*, bool> want[] = {{"", true}, {"cat", false}, {"", true}, {"run", false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*tokens)[i].text, want[i].first);
    EXPECT_EQ((*tokens)[i].stop, want[i].second);
    EXPECT_EQ((*tokens)[i].position, i + 1);
  }
}

TEST(Tokenizer, DocumentsUnderBothConfigurations) {
  // Simple keeps stop words and does not stem, so "The cats" gives both words. Punctuation inside
  // a number or word stays, while punctuation on its own makes no token and uses no position.
  struct C {
    FtsConfig config;
    const char* text;
    const char* tsvector;
  } cases[] = {
      {FtsConfig::English, "The cats are running", "'cat':2 'run':4"},
      {FtsConfig::English, "a cat", "'cat':2"},
      {FtsConfig::Simple, "The cats", "'cats':2 'the':1"},
      {FtsConfig::Simple, "\xEF\xAC\x81ne", "'fine':1"},                      // ligature fi
      {FtsConfig::Simple, "CAF\xC3\x89", "'cafe\xCC\x81':1"},                   // NFKD keeps the mark
      {FtsConfig::Simple, "hello, world!!", "'hello':1 'world':2"},
      {FtsConfig::Simple, "?! -- ...", ""},
      {FtsConfig::Simple, "", ""},
      {FtsConfig::Simple, "pi is 3.14, not 1,000", "'1,000':5 '3.14':3 'is':2 'not':4 'pi':1"},
      {FtsConfig::Simple, "O'Neil's dog", "'dog':2 'o'neil's':1"},
      {FtsConfig::Simple, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "'\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82':1"},  // final sigma
      {FtsConfig::English, "the of and", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tsv(c.config, c.text), c.tsvector) << c.text;
}

TEST(Tokenizer, RepeatsSaturationAndLongWords) {
  std::string text;
  // One lexeme at positions 1 to 300 keeps its first 255, so the last one stored is 255.
  for (int i = 0; i < 300; ++i) text += "dog ";
  auto v = text_to_tsvector(FtsConfig::Simple, text, nullptr);
  auto doc = decode_tsvector_entries(v->as_bytes());
  ASSERT_EQ(doc->entries.size(), 1u);
  ASSERT_EQ(doc->entries[0].positions.size(), 255u);
  EXPECT_EQ(doc->entries[0].positions.back(), 255);

  std::string many;
  // The inner += returns many itself, so the digits and the blank go onto the same string. All
  // 20000 words differ, giving one entry per recordable position, and words after position 16383
  // are left out.
  for (int i = 0; i < 20000; ++i) (many += 'w') += std::to_string(i) + ' ';
  auto big = text_to_tsvector(FtsConfig::Simple, many, nullptr);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->as_bytes()[0], 1);  // overflow flag
  auto entries = decode_tsvector_entries(big->as_bytes());
  EXPECT_EQ(entries->entries.size(), 16383u);

  // An overlong word is an error for the whole text, not a word cut short or skipped.
  EXPECT_EQ(show(text_to_tsvector(FtsConfig::Simple, std::string(70000, 'a'), nullptr)),
            "error: invalid value: FTS lexeme is 70000 bytes; the maximum is 65535");
}

// The overflow test without building the value answers as the value's flag.
TEST(Tokenizer, OverflowOfAWouldBeTsvector) {
  auto repeat = [](int n, const std::string& piece, const char* tail) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out + tail;
  };
  // One 3-byte character that decomposes into four Arabic words; repeated
  // without blanks, 5461 of them (16383 bytes) give 16384 words.
  const std::string ligature = "\xEF\xB7\xBA";
  // Where two ligatures touch, the last word of one joins the first word of the next, so n of them
  // give 3n + 1 words: 16384 for 5461, and 16381 for 5460. A text shorter than 16384 bytes can
  // therefore still overflow.
  struct C {
    FtsConfig config;
    std::string text;
    bool overflows;
  } cases[] = {
      {FtsConfig::Simple, repeat(16382, "cat ", "dog"), false},      // the last position
      {FtsConfig::Simple, repeat(16383, "cat ", "dog"), true},       // one past it
      {FtsConfig::English, repeat(16383, "cat ", "the of"), false},  // only stop words past it
      {FtsConfig::English, repeat(16383, "the ", "dog"), true},
      {FtsConfig::Simple, repeat(5461, ligature, ""), true},         // under 16384 bytes
      {FtsConfig::Simple, repeat(5460, ligature, ""), false},
      {FtsConfig::English, "short text", false},
  };
  for (const C& c : cases) {
    auto tsv = text_to_tsvector(c.config, c.text, nullptr);
    ASSERT_TRUE(tsv);
    // Byte 0 of the built value is the reference. The predictor must give the same answer for the
    // same text.
    EXPECT_EQ(tsv->as_bytes()[0] == 1, c.overflows) << c.text.size() << " bytes";
    auto overflows = text_tsvector_overflows(c.config, c.text, nullptr);
    ASSERT_TRUE(overflows);
    EXPECT_EQ(*overflows, c.overflows) << c.text.size() << " bytes";
  }
}

TEST(Tokenizer, NormalizeWordAndStopWords) {
  EXPECT_EQ(normalize_word(FtsConfig::English, "The"), std::nullopt);
  EXPECT_EQ(normalize_word(FtsConfig::English, "Running"), "run");
  EXPECT_EQ(normalize_word(FtsConfig::Simple, "Running"), "running");
  EXPECT_EQ(normalize_word(FtsConfig::Simple, "new york"), "new york");  // not split
  EXPECT_TRUE(is_english_stop_word("yourselves"));
  EXPECT_TRUE(is_english_stop_word("a"));
  EXPECT_FALSE(is_english_stop_word("cat"));
}

TEST(Tokenizer, HonoursTheCancellationFlag) {
  // Normalising in pieces under a flag gives the same text as in one go.
  std::string text;
  // The e carries marks that NFKD has to put in canonical order, with the dot below ahead of the
  // acutes. Cutting the text inside such a run would give a different order from normalising it
  // whole.
  for (int i = 0; i < 300; ++i) text += "Cafe\xCC\x81 \xEF\xAC\x81ne e\xCC\x81\xCC\xA3\xCC\x81 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 ";
  core::CancelToken idle;
  EXPECT_EQ(*nfkd_interruptible(text, &idle), nfkd_string(text));
  EXPECT_EQ(show(text_to_tsvector(FtsConfig::Simple, text, &idle)), show(text_to_tsvector(FtsConfig::Simple, text, nullptr)));

  core::CancelToken flag;
  // The flag is set before the calls, so even a three-word text has to notice it.
  flag.cancel();
  EXPECT_TRUE(nfkd_interruptible(text, &flag).error().is_interrupted());
  EXPECT_TRUE(text_to_tsvector(FtsConfig::English, "a b c", &flag).error().is_interrupted());
}

// ASCII text is segmented without ICU; the segments must be ICU's, including
// around the characters that join words (' . : , ; _) and line ends.
TEST(Tokenizer, AsciiWordsAreIcuWords) {
  // Takes either splitter and turns its spans into strings, so a mismatch prints the words rather
  // than offsets.
  auto spans = [](auto split, std::string_view text) {
    auto w = split(text, nullptr);
    EXPECT_TRUE(w.has_value());
    std::vector<std::string> out;
    if (w) {
      for (const WordSpan& s : *w) out.emplace_back(text.substr(s.offset, s.length));
    }
    return out;
  };
  const std::string fixed[] = {"can't stop", "e.g. a.b.c", "3.14 1,000 2;3 4:5 a:b", "snake_case __ _x x_ 1_a",
                               "end. 'quoted' a'.b x''y 1..2 a::b", "line\r\nbreak\ttab  two", ""};
  for (const std::string& text : fixed) {
    EXPECT_EQ(spans(split_words, text), spans(split_words_icu, text)) << text;
  }
  constexpr std::string_view kAlphabet = "ab1'.:,;_ -\"@/\n\r\t!?$()";
  // The fixed seed makes the 3000 texts the same on each run. It must not be zero, since the
  // xorshift steps below would then yield zero forever.
  std::uint64_t seed = 88172645463325252ull;
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    // Lengths run from 12 to 40 characters. One text in four draws from all printable ASCII, codes
    // 32 to 126, and the rest from the small alphabet, where joining characters meet letters and
    // digits far more often.
    for (int k = 0; k < 12 + n % 29; ++k) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      text += n % 4 == 0 ? static_cast<char>(32 + seed % 95) : kAlphabet[seed % kAlphabet.size()];
    }
    ASSERT_EQ(spans(split_words, text), spans(split_words_icu, text)) << text;
  }
}

}  // namespace
}  // namespace quorvel::sql::fts::testing
