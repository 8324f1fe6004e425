#pragma once
// A small line editor over a raw-mode terminal: history, circular Tab
// completion, a history hint after the cursor, highlighting, and multi-line
// input driven by the helper's completeness verdict. Without a terminal to
// drive it reads plain lines.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/helper.h"

namespace quorvel::cli {

// Drawn at the start of every further line of a statement still being typed
// (the REPL shows it too while a statement is pending), so a missing ";" does
// not look like a hang.
inline constexpr std::string_view kContinuationPrompt = "   ...> ";

struct ReadOutcome {
  enum class Kind { Line, Interrupted, Eof, Error };
  Kind kind = Kind::Line;
  std::string text;  // the line, or the error's text
};

class LineEditor {
 public:
  static constexpr std::size_t kMaxHistory = 100;

  // Fails when the terminal cannot be examined.
  static std::expected<std::unique_ptr<LineEditor>, std::string> create(int in_fd, int out_fd);
  ~LineEditor();

  void set_helper(const ShellHelper* helper) noexcept { helper_ = helper; }
  ReadOutcome read_line(std::string_view prompt);

  // Adds an entry unless it equals the newest one; the oldest falls out.
  void add_history(std::string_view entry);
  const std::vector<std::string>& history() const noexcept { return history_; }
  // A missing or unreadable file is ignored by the caller.
  bool load_history(const std::string& path);
  // Written to a temporary file (0600) and renamed over the old one.
  bool save_history(const std::string& path) const;

  class Session;

 private:
  LineEditor(int in_fd, int out_fd, bool raw_capable, bool color);
  ReadOutcome read_plain(std::string_view prompt);
  ReadOutcome read_raw(std::string_view prompt);
  // Waits until the input is readable (false) or Ctrl-C was heard (true).
  bool wait_for_input_or_interrupt();

  int in_fd_;
  int out_fd_;
  bool raw_capable_;
  bool color_;
  const ShellHelper* helper_ = nullptr;
  std::vector<std::string> history_;
  std::string pending_input_;  // bytes read past a line in plain mode
};

}  // namespace quorvel::cli
