#pragma once
// Front door of the SQL front end: one statement or a whole script of SQL
// text to the engine's statements. Pure functions; no state, no catalog.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/keywords.h"
#include "sql/parser/statement.h"
#include "sql/parser/tokenizer.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// `lenient` is true for texts the engine stored or generated itself.
SqlResult<Statement> parse_statement(std::string_view sql, bool lenient);
SqlResult<std::vector<Statement>> parse_script(std::string_view sql, bool lenient);

// The general parser with the engine dialect, then with the generic dialect;
// the engine dialect's error when both fail.
std::expected<std::vector<ast::Statement>, ParserError> parse_with_fallback(std::string_view sql);
SqlError parser_error_to_sql_error(const ParserError& e);

// Cuts a script at the semicolons outside strings, quoted identifiers,
// dollar-quoted bodies and comments; pieces that are blank are dropped.
std::vector<std::string_view> split_script(std::string_view sql);

// The same cut, and whether the text ends at a statement boundary: it holds a
// semicolon and only blanks and comments follow the last one, with no string,
// quoted identifier, dollar-quoted or trigger body or block comment left open.
struct ScriptSplit {
  std::vector<std::string_view> pieces;
  bool ends_at_boundary = false;
  // The text ends inside a string, quoted identifier, dollar-quoted or
  // trigger body, or block comment.
  bool open_at_end = false;
  // Something other than blanks and comments was seen.
  bool has_statement = false;
};
ScriptSplit split_script_ends(std::string_view sql);

// The flags of split_script_ends for a text read in consecutive parts, as a
// shell reads a script line by line: each part is read once (the few bytes
// at its end that depend on what follows are read again with the next part),
// so a statement of many lines costs its length, not its length per line.
class ScriptScanner {
 public:
  // Reads `more`, which continues the text fed so far.
  void feed(std::string_view more);
  // The flags of split_script_ends for the text fed so far (its pieces are
  // not kept).
  ScriptSplit ends() const;

  // split_script_ends: a whole text, its pieces included.
  static ScriptSplit split(std::string_view sql);

 private:
  // In CREATE [OR REPLACE] [TEMP] TRIGGER, the semicolons between BEGIN and
  // its END belong to the body (CASE ... END pairs are counted so that their
  // END does not close it).
  struct TriggerBodyScan {
    enum State : std::uint8_t { kStart, kCreate, kTrigger, kOther } state = kStart;
    int depth = 0;
    void word(std::string_view w);
    bool inside_body() const { return state == kTrigger && depth > 0; }
  };
  enum class Mode : std::uint8_t { Code, Quoted, Dollar, LineComment, BlockComment };
  // Reads `text` from the current state; without `at_end`, stops before a
  // token whose reading needs bytes past the text and returns its offset.
  // Semicolons ending pieces go to `cuts` at `base` + their offset.
  std::size_t scan(std::string_view text, bool at_end, std::size_t base, std::vector<std::size_t>* cuts);
  ScriptSplit flags() const;

  Mode mode_ = Mode::Code;
  char quote_ = 0;
  bool backslash_escapes_ = false;
  std::string delimiter_;  // of the dollar-quoted body being read
  char before_ = 0;        // the byte before the next one read
  TriggerBodyScan trigger_;
  bool saw_semicolon_ = false;
  bool tail_has_content_ = false;  // a token after the last semicolon
  bool has_statement_ = false;
  std::string held_;  // the end of the text fed so far, not read yet
};

// ---- statement pre-parser ----

// REFRESH MATERIALIZED VIEW and REINDEX, read on the plain text; nullopt when
// the text is neither.
std::optional<SqlResult<Statement>> preparse_statement(std::string_view sql);
// Removes a trailing WITH NO DATA from each CREATE MATERIALIZED VIEW of the
// text; one flag per such statement, true where the clause was removed.
std::pair<std::string, std::vector<bool>> prescan_matview_no_data(std::string_view sql);
bool is_create_matview(std::string_view statement);
std::optional<std::size_t> find_trailing_with_no_data(std::string_view statement);
std::optional<std::string_view> skip_keyword(std::string_view text, Keyword keyword);

}  // namespace quorvel::sql
