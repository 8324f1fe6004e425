#include "cli/script_input.h"

#include "fmt/format.h"
#include "sql/parser/parse.h"
#include "sql/values/utf8.h"

namespace quorvel::cli {

namespace {

// The offset of the first byte of `piece` that is neither blank nor comment.
// A block comment left open is where its statement starts: the error about
// it names the line of its "/*".
std::size_t statement_start(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    const char c = piece[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else if (piece.substr(i).starts_with("--")) {
      i = std::min(piece.find('\n', i), piece.size());
    } else if (piece.substr(i).starts_with("/*")) {
      const std::size_t end = piece.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else {
      break;
    }
  }
  return i;
}

std::string near_line(std::size_t line) { return fmt::format("near line {}: ", line); }

bool valid_utf8(std::string_view text) { return sql::is_valid_utf8(sql::Value::as_bytes(text)); }

}  // namespace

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
  ++line_number_;
  // Inside an open string or body every line is that text's, its bytes kept
  // as they are; elsewhere a carriage return ending the line is dropped,
  // blank lines (and comment lines where the rules say so) are skipped and
  // dot lines are commands, even while a statement is pending.
  const bool inside = pending_.inside_text();
  line = pending_.without_line_end_return(line);
  const std::string_view trimmed = trim_text(line);
  if (!inside) {
    if (trimmed.empty() || (hooks_.skip_comment_lines && trimmed.starts_with("--"))) return true;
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
    refuse(near_line(pending_.line_at(statement_start(pending_.text()))) + std::string(*incomplete));
    pending_.clear();
    return;
  }
  run_pending(true);
}

void ScriptInput::run_pending(bool at_end) {
  const std::string& text = pending_.text();
  const sql::ScriptSplit split = sql::split_script_ends(text);
  // After a stop (.quit in piped input) what was pending still runs whole.
  const bool after_stop = stopped_;
  for (std::size_t k = 0; k < split.pieces.size() && (after_stop || !stopped_); ++k) {
    const std::string_view piece = split.pieces[k];
    // Input that ends inside a comment still has its say: the open last piece
    // is reported even when it holds nothing but that comment.
    const bool open_tail = at_end && split.open_at_end && k + 1 == split.pieces.size();
    const bool has_statement = has_statement_text(piece);
    if (!has_statement && !open_tail) continue;
    const auto offset = static_cast<std::size_t>(piece.data() - text.data());
    const std::string where = near_line(pending_.line_at(offset + statement_start(piece)));
    if (auto bad = invalid_utf8_line(piece)) {
      // Refused whole: a statement is stored as written or not at all.
      refuse(near_line(*bad) + "the statement is not valid UTF-8 text; nothing of it was run");
      continue;
    }
    if (!has_statement) {
      refuse(where + "the input ends inside a block comment (\"/*\" without \"*/\"); nothing after it was run");
      continue;
    }
    if (!hooks_.statement(trim_text(piece), where)) apply(Step::Failed);
  }
  pending_.clear();
}

std::optional<std::size_t> first_invalid_utf8_line(std::string_view text) {
  // A line feed is never part of a longer character: each line is checked
  // on its own, and the first that fails is the one to name.
  if (valid_utf8(text)) return std::nullopt;
  std::size_t pos = 0;
  std::size_t line = 1;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (!valid_utf8(text.substr(pos, end - pos))) return line;
    if (nl == std::string_view::npos) break;
    pos = end + 1;
    ++line;
  }
  return std::nullopt;
}

std::optional<std::size_t> ScriptInput::invalid_utf8_line(std::string_view text) const {
  const auto bad = first_invalid_utf8_line(text);
  if (!bad) return std::nullopt;
  // The script line of the bad line's first byte.
  std::size_t pos = 0;
  for (std::size_t line = 1; line < *bad; ++line) pos = text.find('\n', pos) + 1;
  return pending_.line_at(static_cast<std::size_t>(text.data() + pos - pending_.text().data()));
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
