#pragma once
// Running one statement for the shell: execute, print the error or the
// formatted result, and the timer line.
#include <string>
#include <string_view>
#include <vector>

#include "cli/settings.h"
#include "core/cancel.h"
#include "sql/parser/tokenizer.h"
#include "sql/session/connection.h"

namespace quorvel::cli {

// Whether pending input forms complete statements: a semicolon ends a
// statement (sql::StatementSplitter, the engine's own reading) and only
// blanks and comments follow it.
bool is_statement_complete(std::string_view text);
// Whether pending input ends inside a string, quoted name, body or comment:
// a line added then is part of that text, whatever it starts with.
bool is_inside_text(std::string_view text);
// Whether the text holds anything to run (not only blanks and comments).
bool has_statement_text(std::string_view text);
// The statements of a text, the last one whether or not a semicolon ends it:
// each from its first token to the end of its last.
std::vector<std::string_view> statement_texts(std::string_view text);

// A statement text read line by line from a script, with where its
// statements end kept as the lines come: each line is read once, so a
// statement of many lines (a text value with many line breaks) costs its
// length, not its length once per line.
class PendingStatement {
 public:
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // is_inside_text, is_statement_complete and has_statement_text of text().
  bool inside_text() const { return splitter_.ends().open; }
  bool complete() const { return splitter_.ends().complete; }
  bool has_statement() const { return splitter_.ends().has_statement; }
  // The statements of text() (offsets into it) and what its end says: the
  // text after the last semicolon is the last statement when it holds a
  // token.
  sql::StatementSplitter::Ends statements(std::vector<sql::StatementSpan>& out) const;
  // The line without a carriage return ending it, unless that return lies
  // inside a string or body the line leaves open (then it is data).
  std::string_view without_line_end_return(std::string_view line) const;
  // Adds the line and its line break; `line_number` is the line's place in
  // its script, for line_at.
  void append_line(std::string_view line, std::size_t line_number = 0);
  // The script line holding byte `offset` of text() (0 for lines added
  // without a number).
  std::size_t line_at(std::size_t offset) const;
  // The column (from 1, in characters) of byte `offset` of text() in its
  // line. Asked at growing offsets (a script's statements in turn), the
  // columns cost the text's length once, however many statements a line holds.
  std::size_t column_at(std::size_t offset) const;
  void clear();

 private:
  std::string text_;
  // Where each added line starts in text_, with its script line: lines a
  // script skips (blank and dot-command lines) leave no trace in
  // the text but still count.
  std::vector<std::pair<std::size_t, std::size_t>> lines_;
  sql::StatementSplitter splitter_;
  // The statements a semicolon ended so far.
  std::vector<sql::StatementSpan> ended_;
  // The last column told, and the offset it was told for.
  mutable std::size_t column_offset_ = 0, column_ = 1;
};

// The column (from 1, in characters, as the tokenizer counts them) of byte
// `to` of `text`, counted on from byte `from`, whose column is `column`.
std::size_t column_after(std::string_view text, std::size_t from, std::size_t column, std::size_t to);

// Where a statement stands in the script it came from, for its error.
class ErrorPlace {
 public:
  virtual ~ErrorPlace() = default;
  // What follows "Error: " for the statement's error.
  virtual std::string tell(const sql::SqlError& error) const = 0;
};

// Runs one statement text; true when it ran and everything was written.
// Errors go to standard error as "Error: {}" (with the bold red label when
// `colored`), told by `place` when the statement comes from a script. Ctrl-C
// while it runs cancels the statement.
bool execute_and_print(sql::Connection& connection, std::string_view sql, const ShellSettings& settings,
                       bool colored = false, const ErrorPlace* place = nullptr);

// "Run Time: 0.004s" for a duration in seconds.
std::string run_time_line(double seconds);

// While it lives, Ctrl-C (under an InterruptGuard) trips its token instead
// of ending the process; a watch or scope made later stands in front of it
// until it ends. The shell watches the open of its database this way.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  bool interrupted() const noexcept;
  const core::CancelTokenPtr& token() const noexcept { return token_; }

 private:
  core::CancelTokenPtr token_;
  core::CancelToken* previous_;
};

// An InterruptWatch whose token is also the database's active cancellation
// token: statements and blocking shell commands end early instead of the
// process.
class InterruptScope {
 public:
  explicit InterruptScope(const database::DatabaseCore& db);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  bool interrupted() const noexcept { return watch_.interrupted(); }

 private:
  const database::DatabaseCore& db_;
  InterruptWatch watch_;
};

// Installs a SIGINT handler for the life of the guard that trips the token
// of the statement now running instead of ending the process.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Ctrl-C heard under an InterruptGuard while no watch held it makes this
// descriptor readable (-1 when no guard is installed): a reader waiting for
// input polls it beside its own.
int idle_interrupt_fd() noexcept;
// Takes what Ctrl-C left on that descriptor; true when there was any.
bool take_idle_interrupt() noexcept;

}  // namespace quorvel::cli
