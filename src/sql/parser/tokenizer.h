#pragma once
// The SQL tokenizer. Whitespace and comments produce no tokens; each token
// records whether whitespace or a comment preceded it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/dialect.h"

namespace quorvel::sql {

enum class TokKind : std::uint8_t {
  Eof,
  Word,          // identifier or keyword; quote != 0 for a delimited identifier
  Number,
  String,        // '...'
  EString,       // E'...'
  UString,       // U&'...'
  NString,       // N'...'
  XString,       // X'...'
  DollarString,  // $tag$...$tag$
  Placeholder,   // $1, $name
  Op,            // operator characters: "=", "<#>", "->>", "*", ...
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Semicolon,
  Period,
  DoubleColon,
  Colon,
};

struct Token {
  TokKind kind = TokKind::Eof;
  char quote = 0;         // Word: delimiter of a quoted identifier
  bool space_before = false;
  std::uint8_t kw = 0;    // Word: keyword classes, set by the parser (kw:: bits)
  std::uint32_t line = 1, col = 1;
  std::string text;       // decoded text (identifier value, string content, operator)
  std::string tag;        // DollarString tag
};

struct ParserError {
  std::string message;
};

std::expected<std::vector<Token>, ParserError> tokenize(std::string_view sql, const Dialect& dialect);

// Text of a token as it would be written back; a word the engine dialect
// would not read back as the same word is written quoted.
std::string token_to_string(const Token& t);

// Whether the engine dialect reads the text, unquoted, as one word token (its
// characters alone: the word may still be a keyword).
bool is_identifier_word(std::string_view v);

// Whether a name written bare reads back as the same name wherever a name may
// stand: one word, no ASCII upper-case letter, and none of the parser's
// keywords (sql/parser/keywords.h).
bool is_bare_identifier(std::string_view v);

// How a name is written in SQL text so that it reads back as the same name:
// bare when `is_bare_identifier`, else between double quotes with each double
// quote doubled. Every writer of SQL text writes names through it.
std::string quote_identifier(std::string_view name);

}  // namespace quorvel::sql
