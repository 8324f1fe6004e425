#pragma once
// The SQL tokenizer. Whitespace and comments produce no tokens; each token
// records whether whitespace or a comment preceded it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// A place in a text as the tokenizer counts it: lines from 1, and columns
// from 1 in characters.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const TextPosition&) const = default;
};
// How a parser message names its place: "at Line: {}, Column: {}", at the
// end of the message.
std::string position_text(TextPosition at);
// The place a message ends with, if it ends with one.
std::optional<TextPosition> message_position(std::string_view message);
// The message with `at` in place of the place it ends with.
std::string with_message_position(std::string_view message, TextPosition at);

std::expected<std::vector<Token>, ParserError> tokenize(std::string_view sql, const Dialect& dialect);

// Text of a token as it would be written back; a word the engine dialect
// would not read back as the same word is written quoted.
std::string token_to_string(const Token& t);

// Whether the tokenizer reads the byte as white space between tokens.
bool is_sql_space(char c) noexcept;

// Whether the engine dialect reads the text, unquoted, as one word token (its
// characters alone: the word may still be a keyword).
bool is_identifier_word(std::string_view v);

// Whether a name written bare reads back as the same name wherever a name may
// stand: one word, no ASCII upper-case letter, and none of the parser's
// keywords (sql/parser/keywords.h).
bool is_bare_identifier(std::string_view v);

// ---- statement splitter ----

// One statement of a script, as byte offsets into the whole text: `begin` is
// its first token and `end` the end of its last, so the blanks and comments
// around it and the semicolon ending it are none of its text.
struct StatementSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const StatementSpan&) const = default;
};

// Where the statements of a script end, read by this tokenizer's rules in the
// engine dialect (strings, E'' escapes, quoted identifiers, dollar quotes,
// nested block comments): a semicolon token ends a statement. A CREATE [OR
// REPLACE] [TEMP] [CONSTRAINT] TRIGGER statement, whose body may hold
// semicolons, ends by one rule:
//
//   at the first semicolon where its text so far reads as one whole trigger
//   (the parse the engine runs: engine dialect, then the fallback one); where
//   the parser refuses it, at its first semicolon if no BEGIN opens its body,
//   else at the first semicolon after the END that closes that body.
//
// The body's BEGIN is the one the parser took for it, or, where the parser
// refused the head, the first BEGIN from the place its error names: never a
// guess at which words are names. The END closing it is one that starts a
// body statement (right after a semicolon or the BEGIN), or one that follows
// an operand where a semicolon, another END or the text's end follows it;
// an END closing a CASE, or standing where a name does (after AS or '.'), is
// not, and a CREATE TRIGGER inside the body has its own BEGIN ... END. A word
// made only of Unicode white space (a no-break space) is blank, as the
// statement text is trimmed of it; white space or a byte order mark glued to
// a word is the word's for the tokenizer, but the splitter reads CREATE,
// TRIGGER, BEGIN, CASE and END on either side of it.
//
// The text may come in consecutive parts, as a shell reads a script line by
// line: each part is read once (only the few bytes at its end whose reading
// depends on what follows wait for the next part), so a string, body or
// comment that goes on over many parts is never read again from its start.
// Only a trigger statement's own text is kept, for the parser's answer.
class StatementSplitter {
 public:
  // What the text read so far says, as if it ended there.
  struct Ends {
    // A semicolon ended a statement and only blanks and comments follow.
    bool complete = false;
    // The text ends inside a string, quoted identifier, dollar-quoted
    // body or block comment, or inside a trigger statement that a
    // semicolon did not end.
    bool open = false;
    // ... the last of these: a trigger statement a semicolon did not end.
    bool trigger_open = false;
    // Some token was read: not only blanks and comments.
    bool has_statement = false;
    // The statement after the last semicolon, if it holds a token (to the
    // end of the text when it is open).
    std::optional<StatementSpan> tail;
    // Where the block comment the text ends inside began, if it does.
    std::optional<std::size_t> open_comment;
  };

  // Reads `more`, which continues the text read so far. Each statement a
  // semicolon ends goes to `ended` (if given), and the offset of each such
  // semicolon to `cuts` (if given), empty statements' included.
  void feed(std::string_view more, std::vector<StatementSpan>* ended = nullptr,
            std::vector<std::size_t>* cuts = nullptr);
  // What the end of the text would say; the statements its last bytes end
  // (those not read yet) go to `ended`, if given.
  Ends ends(std::vector<StatementSpan>* ended = nullptr) const;

  // A whole text: every statement, the last one whether or not a semicolon
  // ends it, and what its end says.
  static Ends split(std::string_view sql, std::vector<StatementSpan>* statements,
                    std::vector<std::size_t>* cuts = nullptr);

 private:
  enum class Mode : std::uint8_t { Code, Quoted, Dollar, LineComment, BlockComment };
  // Whether the statement is a CREATE TRIGGER, from its first words:
  // kCreate after CREATE (and OR, REPLACE, TEMP, TEMPORARY, CONSTRAINT),
  // kTrigger after TRIGGER, until its first semicolon; kBody once that
  // semicolon left its body open; kOther for any other statement.
  enum class Trigger : std::uint8_t { kStart, kCreate, kTrigger, kBody, kOther };
  struct Sinks {
    std::vector<StatementSpan>* ended;
    std::vector<std::size_t>* cuts;
  };

  // Reads `text` (at `base` in the whole text) from the current state.
  // Without `at_end`, stops before a token whose reading needs bytes past
  // the text and returns its offset.
  std::size_t scan(std::string_view text, std::size_t base, bool at_end, Sinks sinks);
  // A token [begin, end) of the statement; `word` is a bare word (its text
  // from `begin`), `period` a '.', `punct` a punctuation or operator
  // character.
  void token(std::size_t begin, std::size_t end, std::string_view word, bool period, char punct = 0);
  // One word of a statement (a part of a bare word between Unicode spaces),
  // at `at` in the whole text.
  void word(std::string_view w, std::size_t at);
  // A token other than a word: a '.', or punctuation `c` (0 for a number,
  // string or quoted name).
  void other_token(bool period, char c);
  void cut(std::size_t at, Sinks sinks);
  // Adds the bytes of `text` (at `base`) from `kept` to `upto` to the
  // statement's kept text, which starts at its first token.
  void keep_statement(std::string_view text, std::size_t base, std::size_t& kept, std::size_t upto);
  // Whether the trigger statement read so far goes on past the semicolon
  // now met (at `semicolon` in the whole text).
  bool trigger_goes_on(std::size_t semicolon);
  // The same at the statement's first semicolon, which finds its body's
  // BEGIN, if it has one, and counts the body from there.
  bool trigger_head_goes_on();
  // A token of a trigger's head, at `at` in the whole text: the one after a
  // BEGIN, if it follows one.
  void head_token(std::size_t at);
  Ends flags(std::size_t size) const;

  Mode mode_ = Mode::Code;
  char quote_ = 0;
  bool backslash_escapes_ = false;
  int comment_depth_ = 0;
  std::string delimiter_;  // of the dollar-quoted body being read
  Trigger trigger_ = Trigger::kStart;
  // A semicolon met in the trigger statement did not end it.
  bool trigger_open_ = false;
  // The trigger body's tokens from its BEGIN on, counted: BEGIN ... END
  // blocks open (the body's and those of CREATE TRIGGER statements inside
  // it), whether the body's END came, and the parentheses and CASEs open in
  // the statement of the body now read.
  struct BodyCount {
    int blocks = 1;
    bool closed = false;
    int parens = 0;
    int cases = 0;
    bool statement_start = true;   // the next word starts a body statement
    // No token since the body's BEGIN: an END here is read as one after an
    // operand, as a refused head may end in a BEGIN the parser read as a name.
    bool body_begin = true;
    bool name_next = false;        // the last token puts a name next (SET, AS, '(', ',', '=')
    bool case_name_next = false;   // ... one that even CASE is (after AS or '.')
    bool end_seen = false;         // an END word since the last semicolon
    // A CREATE TRIGGER statement of the body: its first words read so far,
    // and, after TRIGGER, the BEGIN of its own body still to come.
    enum class Nested : std::uint8_t { kNone, kCreate, kHead } nested = Nested::kNone;
    // An END after an operand, where no body statement ended: the block's
    // end when a semicolon, another END or the text's end follows, else a
    // name (an alias written without AS).
    bool end_pending = false;
    void close_block() {
      if (blocks > 0 && --blocks == 0) closed = true;
    }
    void settle_pending_end() {
      if (end_pending) close_block();
      end_pending = false;
    }
    // A semicolon ends the body statement: whatever it left open, the next
    // one starts afresh.
    void next_statement() {
      parens = 0;
      cases = 0;
      statement_start = true;
      name_next = false;
      case_name_next = false;
      end_seen = false;
      nested = Nested::kNone;
    }
  } count_;
  // Each BEGIN of the trigger statement before its first semicolon: where
  // it stands and where the token after it starts (npos until one came),
  // counted from the statement's first token.
  struct HeadBegin {
    std::size_t at;
    std::size_t next = std::string_view::npos;
  };
  std::vector<HeadBegin> head_begins_;
  // The parser refused the statement's text at a semicolon of it.
  bool refused_ = false;
  // The parser's last answer left it between two statements of the trigger's
  // body, and where the semicolon it ran out at stands in the statement.
  bool between_body_statements_ = false;
  std::size_t last_semicolon_ = 0;
  // The text of the statement since its first token while it may be or is a
  // trigger (shared by copies until one of them reads on).
  std::shared_ptr<std::string> statement_;
  bool after_period_ = false;
  bool saw_semicolon_ = false;
  bool has_statement_ = false;
  bool tail_has_token_ = false;     // a token since the last semicolon
  StatementSpan tail_;              // its statement so far
  std::size_t piece_start_ = 0;     // just after the last semicolon
  std::size_t open_comment_ = 0;    // where the open block comment began
  std::size_t read_ = 0;            // bytes of the whole text read (held_ follows)
  std::string held_;                // the end of the text read so far, not read yet
};
// How a name is written in SQL text so that it reads back as the same name:
// bare when `is_bare_identifier`, else between double quotes with each double
// quote doubled. Every writer of SQL text writes names through it.
std::string quote_identifier(std::string_view name);

}  // namespace quorvel::sql
