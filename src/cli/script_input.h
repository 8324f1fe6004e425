#pragma once
// How a script's lines become statements and dot-commands. Piped input,
// .read and the init file all read through a ScriptInput, so they cut
// statements, count lines and refuse what cannot run in one way.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "cli/dot_commands.h"
#include "cli/execute.h"

namespace quorvel::cli {

class ScriptInput {
 public:
  struct Hooks {
    // Runs one statement; `where` ("near line N: ") goes before its error
    // text. False when it failed: the script goes on, having failed.
    std::function<bool(std::string_view sql, std::string_view where)> statement;
    // Runs one dot-command line (trimmed); empty where a line starting with a
    // dot is SQL like any other. Quit ends the script; Open, which no script
    // carries out, fails, reported as ".open is unavailable {place} ({path})".
    std::function<DotOutcome(std::string_view line)> command;
    // Where the script is read, for that message: "in piped input".
    std::string_view place;
    // Writes one error of the script itself; `text` follows "Error: ".
    std::function<void(std::string_view text)> report;
    // Lines starting with "--" outside a string or body are skipped (.read
    // and the init file); elsewhere they are part of the statement text.
    bool skip_comment_lines = false;
  };

  explicit ScriptInput(Hooks hooks) : hooks_(std::move(hooks)) {}

  // One line without its line feed. False once the script has stopped.
  bool feed_line(std::string_view line);
  // Every line of `text`; a last line without a line feed counts.
  bool feed_text(std::string_view text);
  // End of input. With `incomplete`, text still pending is reported as that
  // error and not run; without it, it runs as it stands, so its own error
  // says what it leaves open. Either way, input that ends inside a comment
  // or with a statement unfinished is a failure, never dropped unseen.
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
  // last piece runs too.
  void run_pending(bool at_end);
  void run_command(std::string_view line);
  void apply(Step step);
  void refuse(std::string_view text);
  // The line of the first byte of `text` (a view into the pending text) that
  // is not valid UTF-8, if any.
  std::optional<std::size_t> invalid_utf8_line(std::string_view text) const;

  Hooks hooks_;
  PendingStatement pending_;
  std::size_t line_number_ = 0;
  bool ok_ = true;
  bool stopped_ = false;
};

// The line (from 1) of the first byte of `text` that is not valid UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8_line(std::string_view text);

}  // namespace quorvel::cli
