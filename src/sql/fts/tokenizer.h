#pragma once
// Document text to lexemes: NFKD, full lower-casing, word segmentation, and
// per configuration the English stop words and stemmer. Also the single-word
// normaliser that query lexemes and headlines use, and to_tsvector.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/values/schema_objects.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql::fts {

// Positions saturate here, one above the largest a TSVECTOR stores.
inline constexpr std::uint16_t kSaturatedPosition = 16384;

struct FtsToken {
  std::string text;           // empty for a stop word
  std::uint16_t position = 0; // 1..16384
  bool stop = false;
};

bool is_english_stop_word(std::string_view word) noexcept;
std::string nfkd_string(std::string_view text);
// The same polling the flag once per 256 code points.
SqlResult<std::string> nfkd_interruptible(std::string_view text, const core::CancelToken* cancel);
// Full Unicode default lower-casing (final sigma included).
std::string lowercase_string(std::string_view text);
// Whether a code point is Unicode Alphabetic or Numeric.
bool is_alphanumeric(std::uint32_t code_point) noexcept;

// A word segment of a text: byte offset and length.
struct WordSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
// The UAX #29 segments of `text` that hold an alphanumeric character; polls
// the flag once per 256 words.
SqlResult<std::vector<WordSpan>> split_words(std::string_view text, const core::CancelToken* cancel);
// The same through the ICU word-break iterator whatever the text (split_words
// segments ASCII text itself, by the same rules).
SqlResult<std::vector<WordSpan>> split_words_icu(std::string_view text, const core::CancelToken* cancel);

// One document normalised (NFKD, lower case) and split into its words, for
// callers that map words to lexemes themselves: the buffers stay with the
// object from one document to the next.
class DocumentWords {
 public:
  SqlStatus assign(std::string_view text, const core::CancelToken* cancel);
  std::span<const WordSpan> words() const noexcept { return words_; }
  std::string_view word(const WordSpan& w) const noexcept { return {lowered_.data() + w.offset, w.length}; }
  const std::string& text() const noexcept { return lowered_; }

 private:
  std::string lowered_;
  std::vector<WordSpan> words_;
};

// What a configuration makes of one word of DocumentWords: a stop word, or
// a lexeme (a view valid until the next call on this thread). A word whose
// lexeme is empty is dropped: it takes no position. Stop words and lexemes
// take positions 1, 2, ... in order, saturating at kSaturatedPosition.
struct WordLexeme {
  bool stop = false;
  std::string_view lexeme;
};
WordLexeme word_lexeme(FtsConfig config, std::string_view word);
inline std::uint16_t word_position(std::uint32_t nth) noexcept {
  return static_cast<std::uint16_t>(nth < kSaturatedPosition ? nth : kSaturatedPosition);
}

// A quick hash of a word or lexeme for the tables that tokenizing fills
// (words are short: eight bytes at a time).
inline std::uint64_t word_hash(std::string_view s) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    // The last bytes little-endian, as a short copy would load them, without
    // a call for a copy of unknown length.
    std::uint64_t v = 0;
    for (std::size_t j = 0; i + j < s.size(); ++j) v |= std::uint64_t{static_cast<std::uint8_t>(s[i + j])} << (8 * j);
    h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
  }
  return h ^ (h >> 29);
}

// The tokens of one document, for callers that tokenize many: the buffers
// stay with the object from one document to the next. Lexemes are views into
// the object, valid until the next assign.
class DocumentLexemes {
 public:
  struct Item {
    std::uint32_t at = 0, len = 0;  // the lexeme; empty for a stop word
    std::uint16_t position = 0;     // 1..16384
    bool stop = false;
  };
  // The tokens of `text` (what tokenize gives), replacing those held.
  SqlStatus assign(FtsConfig config, std::string_view text, const core::CancelToken* cancel);
  std::span<const Item> items() const noexcept { return items_; }
  std::string_view lexeme(const Item& item) const noexcept {
    const std::string& from = config_ == FtsConfig::English ? stems_ : words_.text();
    return {from.data() + item.at, item.len};
  }

 private:
  FtsConfig config_ = FtsConfig::Simple;
  DocumentWords words_;  // the text normalised and split; the simple configuration's lexemes
  std::string stems_;    // the english configuration's lexemes
  std::vector<Item> items_;
};

SqlResult<std::vector<FtsToken>> tokenize(FtsConfig config, std::string_view text);
SqlResult<std::vector<FtsToken>> tokenize_interruptible(FtsConfig config, std::string_view text,
                                                        const core::CancelToken* cancel);

// to_tsvector: the TSVECTOR of a document.
SqlResult<Value> text_to_tsvector(FtsConfig config, std::string_view text, const core::CancelToken* cancel);

// Whether text_to_tsvector would set the value's position-overflow flag: a
// word it keeps stands past the last position a TSVECTOR stores.
SqlResult<bool> text_tsvector_overflows(FtsConfig config, std::string_view text, const core::CancelToken* cancel);

// One word or query lexeme, not split: NFKD and lower-cased; under English
// none for a stop word, else its stem (possibly empty).
std::optional<std::string> normalize_word(FtsConfig config, std::string_view word);

}  // namespace quorvel::sql::fts
