#include "cli/script_input.h"

#include <algorithm>

#include "cli/shell.h"
#include "fmt/format.h"
#include "sql/parser/parse.h"
#include "sql/values/utf8.h"

namespace quorvel::cli {

namespace {

std::string near_line(std::size_t line) { return fmt::format("near line {}: ", line); }

bool valid_utf8(std::string_view text) { return sql::is_valid_utf8(sql::Value::as_bytes(text)); }

// A statement of the pending text: "near line N: " (the line of its first
// token) before its error, and a parser's place counted in the script. The
// first object of the script that the database already holds says how a
// dump is restored, which is what such a script most likely is.
class PendingPlace final : public ErrorPlace {
 public:
  PendingPlace(const PendingStatement& pending, std::size_t begin, bool& restore_told)
      : pending_(pending), begin_(begin), restore_told_(restore_told) {}
  std::string tell(const sql::SqlError& error) const override {
    std::string text = near_line(pending_.line_at(begin_)) +
                       place_in_script(error.text(), pending_.text(), begin_, [&](std::size_t offset) {
                         return sql::TextPosition{pending_.line_at(offset), pending_.column_at(offset)};
                       });
    using K = sql::SqlError::Kind;
    if (!restore_told_ &&
        (error.kind() == K::TableAlreadyExists || error.kind() == K::ViewAlreadyExists ||
         error.kind() == K::IndexAlreadyExists)) {
      restore_told_ = true;
      text += fmt::format(
          "; to restore a dump, run it into a new file, its passphrase read from a file: {} --create --passphrase-fd 3 "
          "NEW.qdb < dump.sql 3< passphrase.txt",
          kShellCommand);
    }
    return text;
  }

 private:
  const PendingStatement& pending_;
  std::size_t begin_;
  bool& restore_told_;
};

}  // namespace

std::string place_in_script(std::string error, std::string_view text, std::size_t begin,
                            const std::function<sql::TextPosition(std::size_t offset)>& position_of) {
  const auto at = sql::message_position(error);
  if (!at) return error;
  // Where the statement's line `at->line` starts (its first line at the
  // statement's first byte); the column counts on from there.
  std::size_t offset = begin;
  for (std::size_t line = 1; line < at->line; ++line) {
    const std::size_t nl = text.find('\n', offset);
    if (nl == std::string_view::npos) return error;
    offset = nl + 1;
  }
  const sql::TextPosition from = position_of(offset);
  return sql::with_message_position(error, {from.line, from.column + at->column - 1});
}

sql::TextPosition TextPlace::position_of(std::size_t offset) const {
  const auto lines = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
  return {static_cast<std::size_t>(lines) + 1, column_after(text_, 0, 1, offset)};
}

std::string TextPlace::tell(const sql::SqlError& error) const {
  return place_in_script(error.text(), text_, begin_, [&](std::size_t offset) { return position_of(offset); });
}

bool ScriptInput::feed_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && !stopped_) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    feed_line(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return !stopped_;
}

bool ScriptInput::feed_line(std::string_view line) {
  if (stopped_) return false;
  if (++line_number_ == 1) line = without_byte_order_mark(line);
  // Inside an open string or body every line is that text's, its bytes kept
  // as they are; elsewhere a carriage return ending the line is dropped,
  // blank lines are skipped and dot lines are commands, even while a
  // statement is pending.
  const bool inside = pending_.inside_text();
  line = pending_.without_line_end_return(line);
  if (!inside) {
    const std::string_view trimmed = trim_text(line);
    if (trimmed.empty()) return true;
    if (hooks_.command && trimmed.front() == '.') {
      if (!valid_utf8(trimmed)) {
        refuse(near_line(line_number_) + "the command is not valid UTF-8 text; it was not run");
        return !stopped_;
      }
      run_command(trimmed);
      return !stopped_;
    }
  }
  // Lines are kept as written: a multi-line string literal must read back whole.
  pending_.append_line(line, line_number_);
  if (pending_.complete()) run_pending(false);
  return !stopped_;
}

void ScriptInput::finish(std::optional<std::string_view> incomplete) {
  if (pending_.empty()) return;
  if (!pending_.has_statement() && !pending_.inside_text()) {
    pending_.clear();  // only blanks and comments
    return;
  }
  if (incomplete) {
    // Said without a line: line numbers are the statements' own errors'.
    // A trigger whose body is left open says what the parser makes of it
    // (a refused head or body statement, or the END it still wants).
    std::string text(*incomplete);
    std::vector<sql::StatementSpan> statements;
    if (const auto ends = pending_.statements(statements); ends.trigger_open && ends.tail) {
      const std::string_view sql = std::string_view(pending_.text()).substr(ends.tail->begin, ends.tail->end - ends.tail->begin);
      if (auto parsed = sql::parse_statement(sql, false); !parsed)
        text += "; " + PendingPlace(pending_, ends.tail->begin, restore_told_).tell(parsed.error());
    }
    refuse(text);
    pending_.clear();
    return;
  }
  run_pending(true);
}

void ScriptInput::run_pending(bool at_end) {
  std::vector<sql::StatementSpan> statements;
  const sql::StatementSplitter::Ends ends = pending_.statements(statements);
  const std::string& text = pending_.text();
  // After a stop (.quit in piped input) what was pending still runs whole.
  const bool after_stop = stopped_;
  for (const sql::StatementSpan& s : statements) {
    if (stopped_ && !after_stop) break;
    const std::string_view sql = std::string_view(text).substr(s.begin, s.end - s.begin);
    if (auto bad = invalid_utf8_line_start(sql)) {
      // Refused whole: a statement is stored as written or not at all.
      refuse(near_line(pending_.line_at(s.begin + *bad)) + std::string(kNotUtf8Statement));
      continue;
    }
    const PendingPlace place(pending_, s.begin, restore_told_);
    if (!hooks_.statement(sql, place)) apply(Step::Failed);
  }
  // Input that ends inside a comment still has its say.
  if (at_end && !ends.tail && ends.open_comment)
    refuse(near_line(pending_.line_at(*ends.open_comment)) +
           "the input ends inside a block comment (\"/*\" without \"*/\"); nothing after it was run");
  pending_.clear();
}

std::string_view without_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

std::optional<std::size_t> invalid_utf8_line_start(std::string_view text) {
  // A line feed is never part of a longer character: each line is checked
  // on its own, and the first that fails is the one to name.
  if (valid_utf8(text)) return std::nullopt;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (!valid_utf8(text.substr(pos, end - pos))) return pos;
    if (nl == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

void ScriptInput::run_command(std::string_view line) {
  const DotOutcome r = hooks_.command(line);
  switch (r.kind) {
    case DotOutcome::Kind::Ok: return;
    case DotOutcome::Kind::Failed: return apply(Step::Failed);
    case DotOutcome::Kind::Quit: return apply(Step::Stop);
    case DotOutcome::Kind::QuitFailed: return apply(Step::StopFailed);
    case DotOutcome::Kind::Open:
      return refuse(fmt::format(".open is unavailable {} ({})", hooks_.place, r.path));
  }
}

void ScriptInput::apply(Step step) {
  const bool failed = step == Step::Failed || step == Step::StopFailed;
  if (failed) ok_ = false;
  if (step == Step::Stop || step == Step::StopFailed) stopped_ = true;
}

void ScriptInput::refuse(std::string_view text) {
  hooks_.report(text);
  apply(Step::Failed);
}

}  // namespace quorvel::cli
