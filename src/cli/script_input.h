#pragma once
// How a script's lines become statements and dot-commands. Piped input,
// .read and the init file all read through a ScriptInput, so they cut
// statements, count lines and refuse what cannot run in one way; the
// one-shot SQL argument is cut by the same splitter.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/dot_commands.h"
#include "cli/execute.h"

namespace quorvel::cli {

class ScriptInput {
 public:
  struct Hooks {
    // Runs one statement (from its first token to the end of its last);
    // `place` tells its error. False when it failed: the script goes on,
    // having failed.
    std::function<bool(std::string_view sql, const ErrorPlace& place)> statement;
    // Runs one dot-command line (trimmed); empty where a line starting with a
    // dot is SQL like any other. Quit ends the script; Open, which no script
    // carries out, fails, reported as ".open is unavailable {place} ({path})".
    std::function<DotOutcome(std::string_view line)> command;
    // Where the script is read, for that message: "in piped input".
    std::string_view place;
    // Writes one error of the script itself; `text` follows "Error: ".
    std::function<void(std::string_view text)> report;
  };

  explicit ScriptInput(Hooks hooks) : hooks_(std::move(hooks)) {}

  // One line without its line feed (the first without a byte order mark).
  // False once the script has stopped.
  bool feed_line(std::string_view line);
  // Every line of `text`; a last line without a line feed counts.
  bool feed_text(std::string_view text);
  // End of input. With `incomplete`, a statement still pending is reported
  // as that error and not run; without it, what is pending runs as it
  // stands, so its own error says what it leaves open. Either way, input
  // that ends inside a comment or with a statement unfinished is a failure,
  // never dropped unseen.
  void finish(std::optional<std::string_view> incomplete);

  bool ok() const noexcept { return ok_; }
  bool stopped() const noexcept { return stopped_; }
  // The number of lines fed so far.
  std::size_t lines() const noexcept { return line_number_; }

 private:
  // What running a statement or a dot-command means for the rest of the
  // script: go on, go on having failed, stop, stop having failed.
  enum class Step { Go, Failed, Stop, StopFailed };

  // Runs the statements of the pending text; at the end of input an open
  // last one runs too.
  void run_pending(bool at_end);
  void run_command(std::string_view line);
  void apply(Step step);
  void refuse(std::string_view text);

  Hooks hooks_;
  PendingStatement pending_;
  std::size_t line_number_ = 0;
  bool restore_told_ = false;  // a statement's error said how a dump is restored
  bool ok_ = true;
  bool stopped_ = false;
};

// A UTF-8 byte order mark, which editors may write at the start of a file: a
// script's text starts after it.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
std::string_view without_byte_order_mark(std::string_view text);

// Where the line holding the first byte of `text` that is not valid UTF-8
// starts, if there is such a byte.
std::optional<std::size_t> invalid_utf8_line_start(std::string_view text);
// What follows "near line N: " for a statement refused for such bytes.
inline constexpr std::string_view kNotUtf8Statement = "the statement is not valid UTF-8 text; nothing of it was run";

// A statement at `begin` of a text of its own (the SQL argument): its
// error's parser place is counted in the text.
class TextPlace final : public ErrorPlace {
 public:
  TextPlace(std::string_view text, std::size_t begin) : text_(text), begin_(begin) {}
  std::string tell(const sql::SqlError& error) const override;
  // The line and column of byte `offset` of the text.
  sql::TextPosition position_of(std::size_t offset) const;

 private:
  std::string_view text_;
  std::size_t begin_;
};

// `error` with a parser's place in a statement ("at Line: L, Column: C",
// counted from the statement's first byte, at `begin` in `text`) counted in
// the script instead, where `position_of` tells the place of an offset of
// `text`.
std::string place_in_script(std::string error, std::string_view text, std::size_t begin,
                            const std::function<sql::TextPosition(std::size_t offset)>& position_of);

}  // namespace quorvel::cli
